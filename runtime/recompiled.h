// What the recompiler's generated units include (tools/recompiler): the
// contract helpers of translated_unit.h, every runtime service a translated
// instruction can call, and the few per-unit helpers that only generated code
// uses. Everything here is inline so that the common case stays in the unit.
#pragma once
#include <cstdint>

#include "cpu/gte.h"
#include "cpu/gte_enhance.h"
#include "cpu/pgxp.h"
#include "cpu/precise_slice.h"
#include "runtime/exception.h"
#include "runtime/game_code.h"
#include "runtime/icache.h"
#include "runtime/icache_lines.h"
#include "runtime/traps.h"
#include "runtime/translated_unit.h"
#include "runtime/unknown_dispatch.h"

// Instruction counting for measurements: a build that defines
// PSX_RECOMP_COUNT_INSNS adds every block's length to g_psx_recomp_insns
// (which that build defines); otherwise blocks count nothing.
#ifdef PSX_RECOMP_COUNT_INSNS
extern "C" uint64_t g_psx_recomp_insns;
#define PSX_RECOMP_COUNT(n) (g_psx_recomp_insns += (n))
#else
#define PSX_RECOMP_COUNT(n) ((void)0)
#endif

// Lockstep instrumentation: a build that defines PSX_RECOMP_LOCKSTEP hands
// every block start to the lockstep checker (cpu/ls_shadow.h), which records
// and replays blocks and functions against the interpreter; otherwise block
// starts cost nothing.
#ifdef PSX_RECOMP_LOCKSTEP
#define PSX_RECOMP_LEADER(c, a) ls_at_leader((a) & 0x1FFFFFFFu, (c))
#else
#define PSX_RECOMP_LEADER(c, a) ((void)0)
#endif

#define PSX_UNIT_INLINE static inline __attribute__((always_inline))

// --- Charging inside a straight run ---
// The steps of a run count the cycles they charge in a local of the function;
// the count goes into the batch before anything that could look at guest time.
// Inside a translated function the batch has no limit, so this adds up to the
// same batch as a charge per step.
PSX_UNIT_INLINE void psx_unit_charge_local(uint32_t& n)
{
    if (n) {
        psx_unit_charge(n);
        n = 0;
    }
}

// Steps 1-2 of the timing step with the cycle counted locally.
PSX_UNIT_INLINE void psx_unit_spend_local(CPUState* c, uint32_t mask, uint32_t& n)
{
    uint8_t& credit = c->load_credit[c->load_credit_index];
    if (credit)
        credit--;
    else
        n++;
    for (uint32_t m = mask & ~1u; m; m &= m - 1) c->load_credit[__builtin_ctz(m)] = 0;
}

// The whole step (psx_cyc_step) with the cycle counted locally.
PSX_UNIT_INLINE void psx_unit_step_local(CPUState* c, uint32_t mask, uint32_t& n)
{
    psx_unit_spend_local(c, mask, n);
    const uint8_t p = c->load_pending_target;
    if (__builtin_expect(p == 32, 1)) {
        // Nothing pending: the commit fills the "no register" slot; the index stays.
        c->load_credit[32] = (uint8_t)c->load_commit_credit;
        c->load_last_target = 32;
        return;
    }
    c->load_credit[p] = (uint8_t)c->load_commit_credit;
    c->load_last_target = p;
    c->load_credit_index |= (uint8_t)(p & 31);
    c->load_pending_target = 32;
}

// The step right after another one: no load is pending, so the commit only
// fills the "no register" slot and notes that nothing was committed.
PSX_UNIT_INLINE void psx_unit_step_none_pending(CPUState* c, uint32_t mask, uint32_t& n)
{
    psx_unit_spend_local(c, mask, n);
    c->load_credit[32] = (uint8_t)c->load_commit_credit;
    c->load_last_target = 32;
}

// The step after two steps with nothing between that touched the load state:
// its commit would store exactly what is already there.
PSX_UNIT_INLINE void psx_unit_step_steady(CPUState* c, uint32_t mask, uint32_t& n) { psx_unit_spend_local(c, mask, n); }

// The globals a straight run tests at every instruction, held in a local of
// the function: read at the first test after a label or a call out, and again
// on every path that calls out of the unit. The program is built without
// strict aliasing, so a global read after a store to the context would
// otherwise be read again from memory at every instruction.
struct PsxUnitFlags {
    int32_t pgxp;      // g_pgxp_active
    uint32_t unsound;  // g_psx_icache_unsound_lines
    int32_t icache;    // g_psx_icache_active
};

PSX_UNIT_INLINE void psx_unit_flags_load_pgxp(PsxUnitFlags& f) { f.pgxp = g_pgxp_active; }

PSX_UNIT_INLINE void psx_unit_flags_load_icache(PsxUnitFlags& f)
{
    f.unsound = g_psx_icache_unsound_lines;
    f.icache = g_psx_icache_active;
}

// After a call out on a helper's own path: every group again.
PSX_UNIT_INLINE void psx_unit_flags_load(PsxUnitFlags& f)
{
    psx_unit_flags_load_pgxp(f);
    psx_unit_flags_load_icache(f);
}

// The instruction fetch of a block start or a new 16-byte line: the tag check
// stays in the unit, the model runs only on a miss (or before its first use),
// after the locally counted cycles have gone into the batch.
PSX_UNIT_INLINE void psx_unit_fetch_local(CPUState* c, uint32_t a, uint32_t& n, PsxUnitFlags& f)
{
    if (f.icache > 0) {
        if (__builtin_expect(g_psx_icache_tv[(a >> 2) & 0x3FF] != a, 0)) {
            psx_unit_charge_local(n);
            psx_icache_fetch_miss(c, a);
            psx_unit_flags_load(f);
        }
    } else if (f.icache < 0) {
        psx_unit_charge_local(n);
        psx_icache_fetch(c, a);
        psx_unit_flags_load(f);
    }
}

// The fetch of a word inside the line the previous fetch entered: a hit while
// every cached line's valid words run on to its end, which is all a refill
// leaves. A line with a gap (an isolated-cache store, a restored state) makes
// every word check the cache, as the interpreter's fetch does.
PSX_UNIT_INLINE void psx_unit_fetch_in_line(CPUState* c, uint32_t a, uint32_t& n, PsxUnitFlags& f)
{
    if (__builtin_expect(f.unsound != 0, 0)) psx_unit_fetch_local(c, a, n, f);
}

// LW, LH, LHU with the RAM case timed into the local count: the same steps
// and charges as psx_cyc_load_word/half, the cycles handed to the batch with
// the rest of the run. Any other case hands the count over first and takes
// the contract helper.
PSX_UNIT_INLINE void psx_unit_ram_load_local(CPUState* c, uint32_t target, uint32_t mask, uint32_t& n)
{
    if (__builtin_expect(c->load_pending_target == 32 && target != 32, 1)) {
        // Nothing pending (as every step leaves it): the commit fills only the
        // "no register" slot, and the credit at the index, spent first, ends
        // cleared, so only whether there was one counts.
        const uint32_t i = c->load_credit_index;
        n += (c->load_credit[i] == 0 ? 1u : 0u) + 7u;
        for (uint32_t m = mask & ~1u; m; m &= m - 1) c->load_credit[__builtin_ctz(m)] = 0;
        c->load_credit[32] = (uint8_t)c->load_commit_credit;
        c->load_last_target = 32;
        c->load_credit[i] = 0;
        c->load_credit_index = 0;
        c->load_commit_credit = 5;
        c->load_pending_target = (uint8_t)target;
        return;
    }
    psx_unit_spend_local(c, mask, n);
    const uint8_t p = c->load_pending_target;
    const uint8_t d = target == p ? 0 : p;
    c->load_credit[d] = (uint8_t)c->load_commit_credit;
    c->load_last_target = d;
    const uint8_t e = (uint8_t)((d & 31) | c->load_credit_index);
    c->load_pending_target = 32;
    c->load_credit[e] = 0;
    c->load_credit_index = 0;
    c->load_commit_credit = 5;
    n += 5u | ((uint32_t)(d >> 4) & 2u);
    c->load_pending_target = (uint8_t)target;
}

PSX_UNIT_INLINE bool psx_unit_load_is_local(uint32_t addr)
{
    return !psx_unit_load_is_slow(addr) && g_psx_load_delay > 0;
}

PSX_UNIT_INLINE uint32_t psx_unit_load_word(CPUState* c, uint32_t addr, uint32_t target, uint32_t mask, uint32_t& n,
                                            PsxUnitFlags& f)
{
    if (__builtin_expect(!psx_unit_load_is_local(addr), 0)) {
        psx_unit_charge_local(n);
        const uint32_t v = psx_cyc_load_word(c, addr, target, mask);
        psx_unit_flags_load(f);
        return v;
    }
    psx_unit_ram_load_local(c, target, mask, n);
    uint32_t v;
    std::memcpy(&v, g_psx_ram + ((addr & 0x1FFFFFFF) & g_psx_ram_mask & ~3u), 4);
    return v;
}

PSX_UNIT_INLINE uint32_t psx_unit_load_half(CPUState* c, uint32_t addr, uint32_t target, uint32_t mask, uint32_t& n,
                                            PsxUnitFlags& f)
{
    if (__builtin_expect(!psx_unit_load_is_local(addr), 0)) {
        psx_unit_charge_local(n);
        const uint32_t v = psx_cyc_load_half(c, addr, target, mask);
        psx_unit_flags_load(f);
        return v;
    }
    psx_unit_ram_load_local(c, target, mask, n);
    uint16_t v;
    std::memcpy(&v, g_psx_ram + ((addr & 0x1FFFFFFF) & g_psx_ram_mask & ~1u), 2);
    return v;
}

// Precise-geometry hooks: one test of the local flag while PGXP is off.
#define PSX_UNIT_PGXP_HOOK(name, params, args)                    \
    PSX_UNIT_INLINE void psx_unit_pgxp_##name params               \
    {                                                             \
        if (__builtin_expect(f.pgxp != 0, 0)) {                   \
            psx_pgxp_##name args;                                 \
            psx_unit_flags_load(f);                               \
        }                                                         \
    }
PSX_UNIT_PGXP_HOOK(alu, (CPUState* c, PsxUnitFlags& f, uint32_t insn, uint32_t r, uint32_t a, uint32_t b),
                   (c, insn, r, a, b))
PSX_UNIT_PGXP_HOOK(load, (CPUState* c, PsxUnitFlags& f, uint32_t insn, uint32_t addr, uint32_t v), (c, insn, addr, v))
PSX_UNIT_PGXP_HOOK(store, (CPUState* c, PsxUnitFlags& f, uint32_t insn, uint32_t addr, uint32_t v), (c, insn, addr, v))
PSX_UNIT_PGXP_HOOK(muldiv, (CPUState* c, PsxUnitFlags& f, uint32_t insn, uint32_t hi, uint32_t lo, uint32_t rs, uint32_t rt),
                   (c, insn, hi, lo, rs, rt))
PSX_UNIT_PGXP_HOOK(cop2, (CPUState* c, PsxUnitFlags& f, uint32_t insn, uint32_t v, uint32_t addr), (c, insn, v, addr))
#undef PSX_UNIT_PGXP_HOOK

// --- MULT/DIV and MFHI/MFLO with the local count ---
// Their timing begins by committing the batch; the locally counted cycles go
// into the batch just before. Both in one where the common case holds
// (psx_unit_charge's, then psx_cyc_batch_flush_inline's, the same effects):
// returns 0 when it did neither (the caller hands over and commits the
// general way), 1 when done with nothing else run (the batch empty and
// conservative stepping and replay still off), 2 when done and devices were
// serviced.
PSX_UNIT_INLINE int psx_unit_charge_commit_local(uint32_t& n)
{
    if (__builtin_expect(g_psx_cyc_bb_defer > 0 && !g_psx_cyc_local_acc && !psx_in_device_service &&
                             !g_event_step_conservative && !g_ls_replay_active,
                         1)) {
        const uint32_t b = g_psx_cyc_batch + n;
        if (__builtin_expect(b >= n, 1)) {
            n = 0;
            if (b == 0) return 1;
            g_psx_cyc_batch = 0;
            g_psx_cyc_batch_limit = 0;
            psx_cycle_count += b;
            if (!psx_cycles_service_due()) return 1;
            psx_devices_service_to_now();
            return 2;
        }
    }
    psx_unit_charge_local(n);
    return 0;
}

// psx_unit_charge_local, then psx_unit_muldiv_set.
PSX_UNIT_INLINE void psx_unit_muldiv_set_local(CPUState* c, uint32_t latency, uint32_t& n)
{
    if (psx_unit_charge_commit_local(n))
        c->muldiv_ready_cycle = psx_cycle_count + latency;
    else
        psx_unit_muldiv_set(c, latency);
}

// psx_unit_charge_local, then psx_unit_muldiv_stall.
PSX_UNIT_INLINE void psx_unit_muldiv_stall_local(CPUState* c, uint32_t& n)
{
    const int r = psx_unit_charge_commit_local(n);
    if (r == 0)
        psx_unit_muldiv_stall(c);
    else
        psx_unit_muldiv_wait(c, r == 1);
}

PSX_UNIT_INLINE void psx_op_mult_local(CPUState* c, uint32_t rs, uint32_t rt, uint32_t& n)
{
    psx_unit_muldiv_set_local(c, psx_op_mult_value(c, rs, rt), n);
}

PSX_UNIT_INLINE void psx_op_multu_local(CPUState* c, uint32_t rs, uint32_t rt, uint32_t& n)
{
    psx_unit_muldiv_set_local(c, psx_op_multu_value(c, rs, rt), n);
}

PSX_UNIT_INLINE void psx_op_div_local(CPUState* c, uint32_t rs, uint32_t rt, uint32_t& n)
{
    psx_unit_muldiv_set_local(c, psx_op_div_value(c, rs, rt), n);
}

PSX_UNIT_INLINE void psx_op_divu_local(CPUState* c, uint32_t rs, uint32_t rt, uint32_t& n)
{
    psx_unit_muldiv_set_local(c, psx_op_divu_value(c, rs, rt), n);
}

PSX_UNIT_INLINE uint32_t psx_op_mfhi_local(CPUState* c, uint32_t& n)
{
    psx_unit_muldiv_stall_local(c, n);
    return c->hi;
}

PSX_UNIT_INLINE uint32_t psx_op_mflo_local(CPUState* c, uint32_t& n)
{
    psx_unit_muldiv_stall_local(c, n);
    return c->lo;
}

// MFC0/CFC0: the coprocessor register arrives through the load-delay model,
// like a load that charges nothing (the same rule as the interpreter's): it
// ends the credits being spent, which keeps "a load is pending implies credit
// index 0" true.
static inline void psx_unit_mfc0(CPUState* c, uint32_t rt, uint32_t value)
{
    if (rt) c->gpr[rt] = value;
    c->load_credit[c->load_credit_index] = 0;
    c->load_credit_index = 0;
    c->load_commit_credit = 0;
    c->load_pending_target = (uint8_t)rt;
}

// MTC0/CTC0: of CAUSE only the two software-interrupt bits are writable.
static inline void psx_unit_mtc0(CPUState* c, uint32_t rd, uint32_t value)
{
    if (rd == PSX_COP0_CAUSE)
        c->cop0[PSX_COP0_CAUSE] = (c->cop0[PSX_COP0_CAUSE] & ~0x300u) | (value & 0x300u);
    else
        c->cop0[rd & 31] = value;
}
