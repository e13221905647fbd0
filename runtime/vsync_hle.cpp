// The vblank query's replacement. The body below is the routine's path for a
// negative mode (guest/tests/vsync_query.s), instruction for instruction as
// its translation runs it: the same timing steps with the same register
// masks, the same fetches, the stack frame stored and reloaded through the
// same store path, and the block exits at offsets 0x40, 0x130 and the return
// address. The two hardware reads (GPU status into s0, root counter 1 into
// v0) keep their timing but read nothing: on this path neither value
// survives (s0 is reloaded from the frame, v0 becomes the count), so the
// devices need not be brought up to date for them.
//
// It charges, loads and stores through the per-unit helpers of
// translated_unit.h, as translated code does; the horizon jump uses the
// common psx_advance_cycles.
#include "runtime/vsync_hle.h"

#include <cstdio>

#include "cdrom/cdrom.h"
#include "cpu/interpreter.h"
#include "runtime/translated_unit.h"

namespace {

constexpr uint32_t kGpuStat = 0x1F801814;
constexpr uint32_t kTimer1Count = 0x1F801110;
constexpr uint32_t kMaxSites = 48;
constexpr uint32_t kHorizonMin = 65;          // a horizon closer than this is not worth a jump...
constexpr uint32_t kHorizonNone = 0xFFFFFFFE;  // ...and the CD-ROM's answer above this means none
constexpr uint32_t kHorizonMax = 1200000;

// Registers of the routine.
enum : uint32_t { V0 = 2, A0 = 4, T0 = 8, T1 = 9, T2 = 10, T3 = 11, T5 = 13, S0 = 16, S1 = 17, SP = 29, RA = 31 };
constexpr uint32_t bit(uint32_t r) { return 1u << r; }

uint32_t s_cfg_func = 0, s_cfg_counter = 0, s_cfg_gpustat_ptr = 0, s_cfg_timer1_ptr = 0, s_cfg_timer1_cache = 0;
int32_t s_enabled = 1, s_horizon_enabled = 1, s_extra_horizon_enabled = 1, s_horizon_any = 0;

struct Sites {
    uint32_t addr[kMaxSites];
    uint32_t count;
    bool has(uint32_t a) const
    {
        for (uint32_t i = 0; i < count; i++)
            if (addr[i] == a) return true;
        return false;
    }
    void add(uint32_t a)
    {
        if (a != 0 && !has(a) && count < kMaxSites) addr[count++] = a;
    }
};
Sites s_horizon_sites = {}, s_extra_horizon_sites = {};

uint64_t s_calls = 0, s_handled = 0, s_fallback_mode = 0, s_fallback_diagnostic = 0, s_fallback_layout = 0;
uint64_t s_horizon_hits = 0, s_horizon_cycles = 0, s_extra_horizon_hits = 0, s_extra_horizon_cycles = 0;

// lui r, %hi(addr): the upper half rounded for the signed low half that follows.
uint32_t hi_of(uint32_t addr) { return (addr + 0x8000u) & 0xFFFF0000u; }

void set(CPUState* c, uint32_t r, uint32_t v) { c->gpr[r] = v; }

// One non-load instruction: its timing step before its effect.
void op(CPUState* c, uint32_t mask) { psx_cyc_step(c, mask); }
// lw target, var: its step inside the load, the value from RAM.
void load(CPUState* c, uint32_t target, uint32_t base, uint32_t addr)
{
    set(c, target, psx_cyc_load_word(c, addr, target, bit(base)));
}
// sw reg, off(sp).
void store(CPUState* c, uint32_t at, uint32_t reg, uint32_t off)
{
    op(c, bit(reg) | bit(SP));
    g_debug_last_store_pc = at;
    psx_unit_store<4>(c, c->gpr[SP] + off, c->gpr[reg]);
}
void fetch(CPUState* c, uint32_t addr) { psx_icache_fetch(c, addr); }

// While the CD-ROM loads, a listed call site first jumps to the next event.
void horizon_jump(uint32_t ra)
{
    const bool listed = s_horizon_sites.has(ra);
    const bool extra = !listed && s_extra_horizon_sites.has(ra);
    if (!s_horizon_enabled || !cdrom_load_in_progress() ||
        !(s_horizon_any || listed || (extra && s_extra_horizon_enabled)))
        return;
    // The devices answer from where they were last brought up to date, and a
    // register write reaches the service deadline only at the next sync:
    // bring them to now, so that the jump is measured from here and the
    // event is serviced on its own cycle.
    psx_devices_mmio_sync();
    uint32_t g = cycles_to_next_event();
    if (g < kHorizonMin) {
        const uint32_t cd = cdrom_cycles_to_irq(0xFFFFFFFFu);
        if (cd >= kHorizonMin && cd <= kHorizonNone) g = cd;
    }
    if (g < kHorizonMin || g > kHorizonMax) return;
    psx_advance_cycles(g);
    if (extra) {
        s_extra_horizon_hits++;
        s_extra_horizon_cycles += g;
    } else {
        s_horizon_hits++;
        s_horizon_cycles += g;
    }
}

// The routine for a negative mode, from its entry to its return.
void run_body(CPUState* c, uint32_t f, uint32_t counter, uint32_t gpustat_ptr, uint32_t timer1_ptr,
              uint32_t timer1_cache)
{
    psx_fn_enter();
    // 0x00: prologue, the frame and the two hardware reads
    fetch(c, f);
    op(c, bit(SP));
    set(c, SP, c->gpr[SP] - 32);
    store(c, f + 0x04, RA, 24);
    store(c, f + 0x08, S1, 20);
    store(c, f + 0x0C, S0, 16);
    fetch(c, f + 0x10);
    op(c, bit(S1) | bit(A0));
    set(c, S1, c->gpr[A0]);
    op(c, bit(T0));
    set(c, T0, hi_of(gpustat_ptr));
    load(c, T0, T0, gpustat_ptr);
    op(c, bit(T1));
    set(c, T1, hi_of(timer1_ptr));
    fetch(c, f + 0x20);
    psx_cyc_load_word_timing_only(c, c->gpr[T0], S0, bit(T0));  // GPU status
    set(c, S0, 0);
    load(c, T1, T1, timer1_ptr);
    op(c, bit(T2));
    set(c, T2, hi_of(timer1_cache));
    psx_cyc_load_word_timing_only(c, c->gpr[T1], V0, bit(T1));  // root counter 1
    set(c, V0, 0);
    fetch(c, f + 0x30);
    load(c, T3, T2, timer1_cache);
    op(c, bit(V0));
    set(c, V0, c->gpr[V0] & 0xFFFFu);
    op(c, bit(S1));  // bgez s1: not taken
    op(c, 0);        // (delay slot)
    psx_block_exit(c, f + 0x40);
    // 0x40: the vblank count
    fetch(c, f + 0x40);
    op(c, bit(T5));
    set(c, T5, hi_of(counter));
    load(c, V0, T5, counter);
    op(c, 0);  // b 0x130
    op(c, 0);  // (delay slot)
    psx_block_exit(c, f + 0x130);
    // 0x130: epilogue
    fetch(c, f + 0x130);
    const uint32_t sp = c->gpr[SP];
    load(c, RA, SP, sp + 24);
    load(c, S1, SP, sp + 20);
    load(c, S0, SP, sp + 16);
    op(c, bit(RA));  // jr ra
    const uint32_t ra = c->gpr[RA];
    fetch(c, f + 0x140);
    op(c, bit(SP));  // (delay slot)
    set(c, SP, sp + 32);
    psx_block_exit(c, ra);
    c->pc = ra;
    psx_fn_leave();
}

}  // namespace

extern "C" {

void psx_vsync_query_hle_configure(uint32_t func, uint32_t counter, uint32_t gpustat_ptr, uint32_t timer1_ptr,
                                   uint32_t timer1_cache)
{
    s_cfg_func = func;
    s_cfg_counter = counter;
    s_cfg_gpustat_ptr = gpustat_ptr;
    s_cfg_timer1_ptr = timer1_ptr;
    s_cfg_timer1_cache = timer1_cache;
}

int psx_vsync_query_hle_try(CPUState* ctx, uint32_t pc)
{
    if (s_cfg_func == 0 || pc != s_cfg_func) return 0;
    return psx_vsync_query_hle_enter(ctx, s_cfg_func, s_cfg_counter, s_cfg_gpustat_ptr, s_cfg_timer1_ptr,
                                     s_cfg_timer1_cache);
}

int psx_vsync_query_hle_enter(CPUState* ctx, uint32_t func, uint32_t counter, uint32_t gpustat_ptr,
                              uint32_t timer1_ptr, uint32_t timer1_cache)
{
    s_calls++;
    if (!s_enabled || ctx->gpr[A0] != 0xFFFFFFFFu) {
        s_fallback_mode++;
        return 0;
    }
    if (g_precise_mode) {
        s_fallback_diagnostic++;
        return 0;
    }
    if (ctx->read32(gpustat_ptr) != kGpuStat || ctx->read32(timer1_ptr) != kTimer1Count) {
        s_fallback_layout++;
        return 0;
    }
    s_handled++;
    horizon_jump(ctx->gpr[RA]);
    run_body(ctx, func, counter, gpustat_ptr, timer1_ptr, timer1_cache);
    return 1;
}

int psx_vsync_query_hle_set_enabled(int on) { return s_enabled = on != 0; }
int psx_vsync_query_hle_set_horizon_enabled(int on) { return s_horizon_enabled = on != 0; }
int psx_vsync_query_hle_set_extra_horizon_enabled(int on) { return s_extra_horizon_enabled = on != 0; }
int psx_vsync_query_hle_set_horizon_any(int on) { return s_horizon_any = on != 0; }

void psx_vsync_query_hle_add_event_horizon_site(uint32_t ret_addr) { s_horizon_sites.add(ret_addr); }
void psx_vsync_query_hle_add_extra_event_horizon_site(uint32_t ret_addr) { s_extra_horizon_sites.add(ret_addr); }

int psx_vsync_query_hle_stats_json(char* buf, int size)
{
    typedef unsigned long long ull;
    return std::snprintf(buf, buf && size > 0 ? (size_t)size : 0,
                         "\"enabled\":%d,\"horizon_enabled\":%d,\"extra_horizon_enabled\":%d,\"horizon_any\":%d,"
                         "\"calls\":%llu,\"handled\":%llu,\"fallback_mode\":%llu,\"fallback_diagnostic\":%llu,"
                         "\"fallback_layout\":%llu,\"horizon_sites\":%u,\"horizon_hits\":%llu,"
                         "\"horizon_cycles\":%llu,\"extra_horizon_sites\":%u,\"extra_horizon_hits\":%llu,"
                         "\"extra_horizon_cycles\":%llu",
                         s_enabled, s_horizon_enabled, s_extra_horizon_enabled, s_horizon_any, (ull)s_calls,
                         (ull)s_handled, (ull)s_fallback_mode, (ull)s_fallback_diagnostic, (ull)s_fallback_layout,
                         s_horizon_sites.count, (ull)s_horizon_hits, (ull)s_horizon_cycles,
                         s_extra_horizon_sites.count, (ull)s_extra_horizon_hits, (ull)s_extra_horizon_cycles);
}

void psx_vsync_query_hle_horizon_totals(uint64_t* hits, uint64_t* cycles)
{
    if (hits) *hits = s_horizon_hits + s_extra_horizon_hits;
    if (cycles) *cycles = s_horizon_cycles + s_extra_horizon_cycles;
}

}  // extern "C"
