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
#include "runtime/traps.h"
#include "runtime/translated_unit.h"
#include "runtime/unknown_dispatch.h"

// The instruction fetch of a block start or a new 16-byte line: the tag check
// stays in the unit, the model runs only on a miss (or before its first use).
static inline void psx_unit_fetch(CPUState* c, uint32_t a)
{
    const int32_t on = g_psx_icache_active;
    if (on > 0) {
        if (g_psx_icache_tv[(a >> 2) & 0x3FF] != a) psx_icache_fetch_miss(c, a);
    } else if (on < 0) {
        psx_icache_fetch(c, a);
    }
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
