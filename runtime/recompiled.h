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

// The instruction fetch of a block start or a new 16-byte line: the tag check
// stays in the unit, the model runs only on a miss (or before its first use),
// after the locally counted cycles have gone into the batch.
PSX_UNIT_INLINE void psx_unit_fetch_local(CPUState* c, uint32_t a, uint32_t& n)
{
    const int32_t on = g_psx_icache_active;
    if (on > 0) {
        if (g_psx_icache_tv[(a >> 2) & 0x3FF] != a) {
            psx_unit_charge_local(n);
            psx_icache_fetch_miss(c, a);
        }
    } else if (on < 0) {
        psx_unit_charge_local(n);
        psx_icache_fetch(c, a);
    }
}

// The fetch of a word inside the line the previous fetch entered: a hit while
// every cached line's valid words run on to its end, which is all a refill
// leaves. A line with a gap (an isolated-cache store, a restored state) makes
// every word check the cache, as the interpreter's fetch does.
PSX_UNIT_INLINE void psx_unit_fetch_in_line(CPUState* c, uint32_t a, uint32_t& n)
{
    if (__builtin_expect(g_psx_icache_unsound_lines != 0, 0)) psx_unit_fetch_local(c, a, n);
}

// Precise-geometry hooks: one flag test while PGXP is off.
static inline void psx_unit_pgxp_alu(CPUState* c, uint32_t insn, uint32_t r, uint32_t a, uint32_t b)
{
    if (g_pgxp_active) psx_pgxp_alu(c, insn, r, a, b);
}
static inline void psx_unit_pgxp_load(CPUState* c, uint32_t insn, uint32_t addr, uint32_t v)
{
    if (g_pgxp_active) psx_pgxp_load(c, insn, addr, v);
}
static inline void psx_unit_pgxp_store(CPUState* c, uint32_t insn, uint32_t addr, uint32_t v)
{
    if (g_pgxp_active) psx_pgxp_store(c, insn, addr, v);
}
static inline void psx_unit_pgxp_muldiv(CPUState* c, uint32_t insn, uint32_t hi, uint32_t lo, uint32_t rs, uint32_t rt)
{
    if (g_pgxp_active) psx_pgxp_muldiv(c, insn, hi, lo, rs, rt);
}
static inline void psx_unit_pgxp_cop2(CPUState* c, uint32_t insn, uint32_t v, uint32_t addr)
{
    if (g_pgxp_active) psx_pgxp_cop2(c, insn, v, addr);
}

// MFC0/CFC0: the coprocessor register arrives through the load-delay model,
// like a load that charges nothing (the same rule as the interpreter's).
static inline void psx_unit_mfc0(CPUState* c, uint32_t rt, uint32_t value)
{
    if (rt) c->gpr[rt] = value;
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
