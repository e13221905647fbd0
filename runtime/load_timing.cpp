/*
 * Charges guest cycles for a load by the address it reads and keeps the per-register credits that
 * let later steps go uncharged. psx_cyc_load_timing is the full step: it spends a credit or a
 * cycle, settles the load that was pending, then hands over to psx_cyc_readmem, which charges the
 * access and leaves the new target pending for the next step. The load functions run the timing
 * before they fetch the data, so a device register is read at the later guest time. Settings are
 * read from the environment on first use, with -1 marking them unread.
 */
#include "runtime/load_timing.h"
#include "runtime/load_timing_internal.h"

#include <cstdlib>
#include <cstring>

#include "cpu/ls_shadow.h"
#include "debug/debug_server.h"
#include "overlay/data_shard.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/dma.h"
#include "runtime/memory.h"

extern "C" {

int32_t g_psx_load_delay = -1;
int32_t g_psx_poll_proof = -1;

}

namespace {

int32_t s_mmio_wait = -1;  // PSX_MMIO_WAIT

bool flag_unless_zero(const char* name)
{
    const char* v = std::getenv(name);
    return !(v && v[0] == '0');
}

bool mmio_wait_on()
{
    if (s_mmio_wait < 0) s_mmio_wait = flag_unless_zero("PSX_MMIO_WAIT") ? 1 : 0;
    return s_mmio_wait != 0;
}

uint32_t poll_proof()
{
    // Unset, empty and non-positive values all give 0. The clamp keeps the stored count from
    // turning negative, which would read as not yet loaded.
    if (g_psx_poll_proof < 0) {
        const char* v = std::getenv("PSX_POLL_PROOF");
        const long n = (v && *v) ? std::strtol(v, nullptr, 10) : 0;
        g_psx_poll_proof = n > 0 ? (int32_t)(n > 0x7FFFFFFF ? 0x7FFFFFFF : n) : 0;
    }
    return (uint32_t)g_psx_poll_proof;
}

bool in(uint32_t p, uint32_t lo, uint32_t hi) { return p >= lo && p <= hi; }

// Extra cycles by physical address: RAM gets 3 at any width, a word at 0x1F801C00 gets 36 but a
// halfword or byte there 16, and a word at 0x1F801800 gets 24 against 6 for a byte. PSX_MMIO_WAIT
// switches off the I/O part only.
uint32_t wait_states(uint32_t p, uint32_t width)
{
    if (p < 0x800000) return 3;
    if (!in(p, 0x1F801000, 0x1F802FFF) || !mmio_wait_on()) return 0;
    if (in(p, 0x1F801C00, 0x1F801FFF)) return width == 4 ? 36 : 16;
    if (in(p, 0x1F801800, 0x1F80180F)) return 6 * width;
    if (in(p, 0x1F801000, 0x1F801023) || in(p, 0x1F801040, 0x1F80105F) || in(p, 0x1F801070, 0x1F801077) ||
        in(p, 0x1F801080, 0x1F8010FF) || in(p, 0x1F801100, 0x1F80113F) || in(p, 0x1F801810, 0x1F801817) ||
        in(p, 0x1F801820, 0x1F801827))
        return 1;
    return 0;
}

// A direct RAM read is exact only while nothing observes loads.
bool direct_ram_ok(uint32_t addr)
{
    return g_ls_mode == 0 && g_ls_replay_active == 0 && addr < 0xC0000000u && g_ds_recording == 0 &&
           g_ram_read_watch_active == 0 && g_dma_exec_depth <= 0 && (addr & 0x1FFFFFFF) <= 0x7FFFFF;
}

}  // namespace

extern "C" {

int psx_load_delay_enabled(void)
{
    if (g_psx_load_delay < 0) g_psx_load_delay = flag_unless_zero("PSX_LOAD_DELAY") ? 1 : 0;
    return g_psx_load_delay;
}

void psx_cyc_readmem(CPUState* ctx, uint32_t phys, uint32_t width, uint32_t base, uint32_t target)
{
    // Drops the credit of the register the index names. When one load directly follows another,
    // that is the credit the earlier load has just been given.
    ctx->load_credit[ctx->load_credit_index] = 0;
    ctx->load_credit_index = 0;
    if ((phys & 0x1FFFFC00) == 0x1F800000) {
        ctx->load_commit_credit = 0;
        ctx->load_pending_target = (uint8_t)target;
        return;
    }
    const uint32_t cost = base + wait_states(phys, width);
    // The credit leaves out the 2 extra cycles. A RAM word load with base 2 earns 2 + 3 = 5, and
    // is charged 7 when load_last_target is 32, otherwise 5.
    ctx->load_commit_credit = cost;
    psx_advance_cycles(cost + (ctx->load_last_target == 32 ? 2 : 0));
    ctx->load_pending_target = (uint8_t)target;
    if (phys <= 0x7FFFFF && g_ls_replay_active == 0) {
        const uint32_t pp = poll_proof();
        if (pp == 0) return;
        // The counter is bumped directly only if the sum neither wraps nor passes the fast limit;
        // otherwise psx_advance_cycles has to do it. These cycles come after the credit is set, so
        // they never enter it.
        const uint64_t after = psx_cycle_count + pp;
        if (!g_event_step_conservative && g_psx_cycle_fast_limit != 0 && after >= psx_cycle_count &&
            after <= g_psx_cycle_fast_limit)
            psx_cycle_count = after;
        else
            psx_advance_cycles(pp);
    }
}

void psx_cyc_load_timing(CPUState* ctx, uint32_t addr, uint32_t width, uint32_t target, uint32_t mask)
{
    if (!psx_load_delay_enabled()) return;
    uint8_t& credit = ctx->load_credit[ctx->load_credit_index];
    if (credit)
        credit--;
    else
        psx_cyc_charge(1);
    // Registers named in mask lose their credit; bit 0 is left out, so entry 0 is not cleared
    // here.
    for (uint32_t m = mask & ~1u; m; m &= m - 1) ctx->load_credit[__builtin_ctz(m)] = 0;
    const uint32_t p = ctx->load_pending_target;
    // A new load into the register still pending sends the old credit to entry 0 instead. A
    // pending target of 32 means none, so load_credit needs an entry 32 too.
    const uint32_t d = target == p ? 0 : p;
    ctx->load_credit[d] = (uint8_t)ctx->load_commit_credit;
    ctx->load_last_target = (uint8_t)d;
    ctx->load_credit_index |= (uint8_t)(d & 31);
    ctx->load_pending_target = 32;
    psx_cyc_readmem(ctx, addr & 0x1FFFFFFF, width, 2, target);
}

uint32_t psx_cyc_load_word_slow(CPUState* ctx, uint32_t addr, uint32_t target, uint32_t mask)
{
    psx_cyc_load_timing(ctx, addr, 4, target, mask);
    return psx_read_word(addr);
}

uint32_t psx_cyc_load_half_slow(CPUState* ctx, uint32_t addr, uint32_t target, uint32_t mask)
{
    psx_cyc_load_timing(ctx, addr, 2, target, mask);
    return psx_read_half(addr);
}

uint32_t psx_cyc_load_byte(CPUState* ctx, uint32_t addr, uint32_t target, uint32_t mask)
{
    psx_cyc_load_timing(ctx, addr, 1, target, mask);
    if (direct_ram_ok(addr)) return g_psx_ram[(addr & 0x1FFFFFFF) & g_psx_ram_mask];
    return psx_read_byte(addr);
}

uint32_t psx_cyc_lwc2_read(CPUState* ctx, uint32_t addr)
{
    psx_cyc_readmem(ctx, addr & 0x1FFFFFFF, 4, 1, 32);
    const uint32_t off = (addr & 0x1FFFFFFF) & g_psx_ram_mask;
    // The bound keeps all four bytes inside visible RAM: with 2 MiB the last offset taken is
    // 0x1FFFFC.
    if (direct_ram_ok(addr) && off <= g_psx_ram_mask - 3) {
        uint32_t v;
        std::memcpy(&v, g_psx_ram + off, 4);
        return v;
    }
    return psx_read_word(addr);
}

void psx_cyc_load_word_timing_only(CPUState* ctx, uint32_t addr, uint32_t target, uint32_t mask)
{
    psx_cyc_load_timing(ctx, addr, 4, target, mask);
}

}  // extern "C"
