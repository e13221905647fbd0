// What every translated guest function (and anything standing in for one)
// includes: the globals of the contract, and private per-unit copies of the
// timing step, the RAM fast loads and the unaligned-word merges, so that the
// common case never leaves the unit.
//
// The contract in short:
//  - a translated function takes the CPUState and returns nothing; pc on entry
//    is 0 (start) or one of its resume addresses; pc is 0 while it runs; pc on
//    return is where guest execution continues (0 = returned from this dispatch);
//  - prologue psx_fn_enter(), epilogue psx_fn_leave() on every way out;
//  - one timing step per executed instruction before its effect (loads do it
//    inside their helper); psx_icache_fetch at each block start and at every
//    instruction on a 16-byte boundary;
//  - stores set g_debug_last_store_pc and go through the context's accessors;
//  - every block exit flushes the batch and calls psx_check_interrupts_at with
//    the next guest address; calls, returns and jumps out of the function set
//    pc and leave, so guest calls never grow the native stack.
#pragma once
#include <cstdint>
#include <cstring>

#include "cpu/ls_shadow.h"
#include "debug/debug_server.h"
#include "devices/sio/sio.h"
#include "overlay/data_shard.h"
#include "overlay/overlay_loader.h"
#include "runtime/bios_image.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/cycles_internal.h"
#include "runtime/exception.h"
#include "runtime/icache.h"
#include "runtime/interrupts.h"
#include "runtime/load_timing.h"
#include "runtime/dirty_ram_internal.h"
#include "runtime/dma.h"
#include "runtime/memory.h"
#include "runtime/memory_internal.h"
#include "runtime/stalls.h"

extern "C" {

extern uint32_t g_psx_last_fn_entry;    // guest address of the last translated function started
extern int32_t g_psx_precise_slice;     // offer every game block to the precise-slice interpreter
extern uint32_t g_debug_last_store_pc;  // guest address of the last store instruction
extern int32_t g_psx_cps_mode;          // the linked translated code follows the continuation rule

// The game image's glue marks the continuation rule before main runs.
void psx_cps_mark_game_ctor(void);

}  // extern "C"

// Each BIOS image's unit marks the continuation rule with a static
// constructor of its own: PSX_CPS_MARK_CTOR(psx_cps_mark_bios_ctor).
#define PSX_CPS_MARK_CTOR(name) \
    __attribute__((constructor)) static void name(void) { g_psx_cps_mode = 1; }

// The helpers below are the per-instruction work of translated code: always
// inlined, so that the common case never pays a call.
#define PSX_TU_INLINE static inline __attribute__((always_inline))

// --- Charging ---

// psx_cyc_charge with its common case (inside a translated function, nothing
// attached, no replay) kept in the unit: one add into the batch.
PSX_TU_INLINE void psx_unit_charge(uint32_t n)
{
    if (g_psx_cyc_bb_defer > 0 && !g_psx_cyc_local_acc && !psx_in_device_service && !g_event_step_conservative &&
        !g_ls_replay_active) {
        const uint32_t s = g_psx_cyc_batch + n;
        if (s >= n) {
            g_psx_cyc_batch = s;
            return;
        }
    }
    psx_cyc_charge(n);
}

// Steps 1-2 of the timing step: spend a credit or charge a cycle; registers
// the instruction touches lose their credits.
PSX_TU_INLINE void psx_unit_step_spend(CPUState* c, uint32_t mask)
{
    uint8_t& credit = c->load_credit[c->load_credit_index];
    if (credit)
        credit--;
    else
        psx_unit_charge(1);
    for (uint32_t m = mask & ~1u; m; m &= m - 1) c->load_credit[__builtin_ctz(m)] = 0;
}

// One timing step, once per executed non-load instruction, before its effect.
// mask: bit r for every register the instruction reads or writes.
PSX_TU_INLINE void psx_cyc_step(CPUState* c, uint32_t mask)
{
    psx_unit_step_spend(c, mask);
    const uint8_t p = c->load_pending_target;
    c->load_credit[p] = (uint8_t)c->load_commit_credit;
    c->load_last_target = p;
    c->load_credit_index |= (uint8_t)(p & 31);
    c->load_pending_target = 32;
}

// --- RAM fast loads ---

// The timing of a RAM load: its step, the commit of the previous load, and
// 7 cycles (5 when a load was pending); its target then carries 5 credits.
PSX_TU_INLINE void psx_unit_ram_load_timing(CPUState* c, uint32_t target, uint32_t mask)
{
    psx_unit_step_spend(c, mask);
    const uint8_t p = c->load_pending_target;
    const uint8_t d = target == p ? 0 : p;
    c->load_credit[d] = (uint8_t)c->load_commit_credit;
    c->load_last_target = d;
    const uint8_t e = (uint8_t)((d & 31) | c->load_credit_index);
    c->load_pending_target = 32;
    c->load_credit[e] = 0;
    c->load_credit_index = 0;
    c->load_commit_credit = 5;
    psx_unit_charge(5u | ((uint32_t)(c->load_last_target >> 4) & 2u));
    c->load_pending_target = (uint8_t)target;
}

// Off the RAM fast path: another region, a recorder, or an unmapped segment.
PSX_TU_INLINE bool psx_unit_load_is_slow(uint32_t addr)
{
    return g_ls_mode != 0 || g_ds_recording != 0 || (addr & 0x1FFFFFFF) >= 0x800000 || addr >= 0xC0000000u;
}

PSX_TU_INLINE bool psx_unit_load_delay_on()
{
    if (g_psx_load_delay < 0) psx_load_delay_enabled();
    return g_psx_load_delay != 0;
}

// LW. The caller stores the value into the target register.
PSX_TU_INLINE uint32_t psx_cyc_load_word(CPUState* c, uint32_t addr, uint32_t target, uint32_t mask)
{
    if (psx_unit_load_is_slow(addr)) return psx_cyc_load_word_slow(c, addr, target, mask);
    if (psx_unit_load_delay_on()) psx_unit_ram_load_timing(c, target, mask);
    uint32_t v;
    std::memcpy(&v, g_psx_ram + ((addr & 0x1FFFFFFF) & g_psx_ram_mask & ~3u), 4);
    return v;
}

// LH/LHU: the halfword zero-extended (the caller sign-extends for LH).
PSX_TU_INLINE uint32_t psx_cyc_load_half(CPUState* c, uint32_t addr, uint32_t target, uint32_t mask)
{
    if (psx_unit_load_is_slow(addr)) return psx_cyc_load_half_slow(c, addr, target, mask);
    if (psx_unit_load_delay_on()) psx_unit_ram_load_timing(c, target, mask);
    uint16_t v;
    std::memcpy(&v, g_psx_ram + ((addr & 0x1FFFFFFF) & g_psx_ram_mask & ~1u), 2);
    return v;
}

// --- Unaligned words (little-endian) ---

static inline uint32_t psx_lwl(CPUState* c, uint32_t addr, uint32_t old, uint32_t target, uint32_t mask)
{
    const uint32_t w = psx_cyc_load_word(c, addr & ~3u, target, mask);
    switch (addr & 3) {
    case 0: return (old & 0x00FFFFFFu) | (w << 24);
    case 1: return (old & 0x0000FFFFu) | (w << 16);
    case 2: return (old & 0x000000FFu) | (w << 8);
    default: return w;
    }
}

static inline uint32_t psx_lwr(CPUState* c, uint32_t addr, uint32_t old, uint32_t target, uint32_t mask)
{
    const uint32_t w = psx_cyc_load_word(c, addr & ~3u, target, mask);
    switch (addr & 3) {
    case 0: return w;
    case 1: return (old & 0xFF000000u) | (w >> 8);
    case 2: return (old & 0xFFFF0000u) | (w >> 16);
    default: return (old & 0xFFFFFF00u) | (w >> 24);
    }
}

// SWL/SWR: no timing step of their own (the caller's step covers the instruction).
static inline void psx_swl(CPUState* c, uint32_t addr, uint32_t value)
{
    const uint32_t a = addr & ~3u;
    const uint32_t w = c->read32(a);
    uint32_t r;
    switch (addr & 3) {
    case 0: r = (w & 0xFFFFFF00u) | (value >> 24); break;
    case 1: r = (w & 0xFFFF0000u) | (value >> 16); break;
    case 2: r = (w & 0xFF000000u) | (value >> 8); break;
    default: r = value; break;
    }
    c->write32(a, r);
}

static inline void psx_swr(CPUState* c, uint32_t addr, uint32_t value)
{
    const uint32_t a = addr & ~3u;
    const uint32_t w = c->read32(a);
    uint32_t r;
    switch (addr & 3) {
    case 0: r = value; break;
    case 1: r = (w & 0x000000FFu) | (value << 8); break;
    case 2: r = (w & 0x0000FFFFu) | (value << 16); break;
    default: r = (w & 0x00FFFFFFu) | (value << 24); break;
    }
    c->write32(a, r);
}

// --- Stores ---

// SW/SH/SB through the context's accessor, with its common case kept in the
// unit: the standard accessor, a RAM address, nothing recording, replaying or
// flushing in front of the store, the cache not isolated and no store guard
// or watched word that could apply. That case does what the accessor does for
// RAM (count, notes to the parity trace, the card watch and the code-write
// observers, then the store); anything else takes the accessor.
// own_flush: the cycle flush of the overlay module the store belongs to, which
// has nothing to flush (its code hands its cycles to the batch before every
// store): while it is the pending flush, calling it would change nothing.
template <uint32_t W>
PSX_TU_INLINE bool psx_unit_store_is_direct(const CPUState* c, uint32_t addr, void (*own_flush)(void) = nullptr)
{
    void (*const accessor)(uint32_t, uint32_t) = W == 4 ? c->write32 : (W == 2 ? c->write16 : c->write8);
    void (*const standard)(uint32_t, uint32_t) = W == 4 ? psx_write_word : (W == 2 ? psx_write_half : psx_write_byte);
    const uint32_t p = addr & 0x1FFFFFFF;
    void (*const flush)(void) = g_overlay_flush_pending_cycles;
    return !(accessor != standard || p >= 0x800000 || addr >= 0xC0000000u || (flush && flush != own_flush) ||
             g_psx_render_pass_active || g_ls_mode != 0 || (W != 1 && g_ds_recording) ||
             (psx_mem_sr_ptr && (*psx_mem_sr_ptr & 0x10000)) ||
             (W == 4 && (psx_bios_image.crc32 == PSX_BIOS_SCPH1001_CRC32 || (p & g_psx_ram_mask) == 0x79D44)));
}

// The common case itself, once psx_unit_store_is_direct said it applies.
template <uint32_t W>
PSX_TU_INLINE void psx_unit_store_direct(uint32_t addr, uint32_t value)
{
    const uint32_t v = W == 4 ? value : (W == 2 ? (value & 0xFFFFu) : (value & 0xFFu));
    const uint32_t o = (addr & 0x1FFFFFFF) & g_psx_ram_mask;
    g_guest_store_count++;
    parity_trace_note_write(o, W, (g_dma_exec_depth > 0 && g_dma_initiator_pc != 0) ? g_dma_initiator_pc : g_debug_last_store_pc);
    if (g_card_data_writes_armed) card_data_writes_check(o, v, (uint8_t)W);
    psx_note_ram_store(o, v, W);
    if constexpr (W == 4) psx_mem_wr32(psx_mem_ram + o, v);
    if constexpr (W == 2) psx_mem_wr16(psx_mem_ram + o, (uint16_t)v);
    if constexpr (W == 1) psx_mem_ram[o] = (uint8_t)v;
}

template <uint32_t W>
PSX_TU_INLINE void psx_unit_store(CPUState* c, uint32_t addr, uint32_t value, void (*own_flush)(void) = nullptr)
{
    if (__builtin_expect(!psx_unit_store_is_direct<W>(c, addr, own_flush), 0)) {
        (W == 4 ? c->write32 : (W == 2 ? c->write16 : c->write8))(addr, value);
        return;
    }
    psx_unit_store_direct<W>(addr, value);
}

// --- Function boundary ---

// Prologue: one more translated function on the native stack.
static inline void psx_fn_enter(void) { g_psx_cyc_bb_defer++; }

// Epilogue, on every way out: only the outermost function flushes.
static inline void psx_fn_leave(void)
{
    int32_t v = g_psx_cyc_bb_defer;
    if (v > 0) {
        v--;
        g_psx_cyc_bb_defer = v;
        if (v == 0) psx_cyc_batch_flush();
    }
}

// Block exit: commit the batch, then let a due interrupt in (one call).
static inline void psx_block_exit(CPUState* c, uint32_t next) { psx_block_exit_check(c, next); }

// --- Instruction classes with timing or corner cases ---

// psx_muldiv_set and psx_muldiv_stall with their common case in the unit: the
// batch committed as psx_cyc_batch_flush commits it, then the readiness stamp
// set, or what is left of the wait charged as psx_advance_cycles charges it.
PSX_TU_INLINE void psx_unit_muldiv_set(CPUState* c, uint32_t latency)
{
    psx_cyc_batch_flush_inline();
    c->muldiv_ready_cycle = psx_cycle_count + latency;
}

// The wait itself, once the batch is committed. quiet: the batch is known
// empty and conservative stepping and replay known off.
PSX_TU_INLINE void psx_unit_muldiv_wait(CPUState* c, bool quiet)
{
    const uint64_t ready = c->muldiv_ready_cycle;
    const uint64_t d = ready > psx_cycle_count ? ready - psx_cycle_count : 0;
    if (d == 0) return;
    if (d == 1) {
        c->muldiv_ready_cycle -= 1;
        return;
    }
    uint8_t& credit = c->load_credit[c->load_credit_index];
    credit = d >= credit ? 0 : (uint8_t)(credit - d);
    if (__builtin_expect(!quiet && (g_psx_cyc_batch != 0 || g_event_step_conservative != 0 || g_ls_replay_active != 0),
                         0)) {
        psx_advance_cycles((uint32_t)d);
        return;
    }
    psx_cycle_count += (uint32_t)d;
    if (psx_cycles_service_due()) psx_devices_service_to_now();
}

PSX_TU_INLINE void psx_unit_muldiv_stall(CPUState* c)
{
    psx_cyc_batch_flush_inline();
    psx_unit_muldiv_wait(c, false);
}

// psx_mult_latency_s/u in the unit: 7 below magnitude 0x800, 10 below
// 0x100000, else 14 (the magnitude of a negative operand is its complement).
PSX_TU_INLINE uint32_t psx_unit_mult_latency_u(uint32_t x)
{
    const uint32_t m = x | 0x400;
    return m < 0x800 ? 7 : (m < 0x100000 ? 10 : 14);
}

PSX_TU_INLINE uint32_t psx_unit_mult_latency_s(int32_t x)
{
    return psx_unit_mult_latency_u((uint32_t)x ^ (uint32_t)(x >> 31));
}

// The results of MULT/MULTU/DIV/DIVU and their latency; the timing is the
// caller's (psx_op_mult and the others below, or generated code's own).
// The multiplier's time depends on the magnitude of rs, as on the console.
static inline uint32_t psx_op_mult_value(CPUState* c, uint32_t rs, uint32_t rt)
{
    const int64_t p = (int64_t)(int32_t)rs * (int64_t)(int32_t)rt;
    c->lo = (uint32_t)p;
    c->hi = (uint32_t)((uint64_t)p >> 32);
    return psx_unit_mult_latency_s((int32_t)rs);
}

static inline uint32_t psx_op_multu_value(CPUState* c, uint32_t rs, uint32_t rt)
{
    const uint64_t p = (uint64_t)rs * rt;
    c->lo = (uint32_t)p;
    c->hi = (uint32_t)(p >> 32);
    return psx_unit_mult_latency_u(rs);
}

// Zero divisor: HI = dividend, LO = -1 for a dividend >= 0, +1 for a negative
// one. 0x80000000 / -1 must not trap the host: LO = 0x80000000, HI = 0.
static inline uint32_t psx_op_div_value(CPUState* c, uint32_t rs, uint32_t rt)
{
    const int32_t n = (int32_t)rs, d = (int32_t)rt;
    if (d == 0) {
        c->hi = rs;
        c->lo = n >= 0 ? 0xFFFFFFFFu : 1u;
    } else if (rs == 0x80000000u && d == -1) {
        c->lo = 0x80000000u;
        c->hi = 0;
    } else {
        c->lo = (uint32_t)(n / d);
        c->hi = (uint32_t)(n % d);
    }
    return 37;
}

static inline uint32_t psx_op_divu_value(CPUState* c, uint32_t rs, uint32_t rt)
{
    if (rt == 0) {
        c->hi = rs;
        c->lo = 0xFFFFFFFFu;
    } else {
        c->lo = rs / rt;
        c->hi = rs % rt;
    }
    return 37;
}

static inline void psx_op_mult(CPUState* c, uint32_t rs, uint32_t rt)
{
    psx_unit_muldiv_set(c, psx_op_mult_value(c, rs, rt));
}

static inline void psx_op_multu(CPUState* c, uint32_t rs, uint32_t rt)
{
    psx_unit_muldiv_set(c, psx_op_multu_value(c, rs, rt));
}

static inline void psx_op_div(CPUState* c, uint32_t rs, uint32_t rt)
{
    psx_unit_muldiv_set(c, psx_op_div_value(c, rs, rt));
}

static inline void psx_op_divu(CPUState* c, uint32_t rs, uint32_t rt)
{
    psx_unit_muldiv_set(c, psx_op_divu_value(c, rs, rt));
}

static inline uint32_t psx_op_mfhi(CPUState* c)
{
    psx_unit_muldiv_stall(c);
    return c->hi;
}

static inline uint32_t psx_op_mflo(CPUState* c)
{
    psx_unit_muldiv_stall(c);
    return c->lo;
}

// RFE pops the interrupt-enable/mode stack: bits 3..2 to 1..0 and 5..4 to
// 3..2; the oldest pair (5..4) stays as it was, as on the console.
static inline uint32_t psx_op_rfe_sr(uint32_t sr) { return (sr & ~0x0Fu) | ((sr >> 2) & 0x0Fu); }
