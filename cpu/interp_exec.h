// The interpreter's fast path, inlined into its drivers: while no hook of any
// kind is attached (no pending kernel load, no mod instruction hook, no clamp
// or widescreen site, no PGXP, no lockstep replay), an ALU, shift or
// immediate instruction needs exactly the execution record, the fetch
// timing, the timing step and its result. Everything else goes to
// exec_one_fetched. Not for use outside cpu/.
#pragma once
#include <cstdint>

#include "cpu/dirty_ram_dispatch.h"
#include "cpu/interp_internal.h"
#include "cpu/interp_sites.h"
#include "cpu/interpreter.h"
#include "cpu/ls_shadow.h"
#include "cpu/pgxp.h"
#include "gpu/ws_sites.h"
#include "mods/interp_hooks.h"
#include "runtime/cycles.h"
#include "runtime/icache.h"
#include "runtime/translated_unit.h"

namespace interp {

// Nothing but the plain semantics applies to an ALU instruction now, and a
// cycle goes into the open batch the way psx_cyc_charge would put it there.
// These flags change only inside calls out of the fast path (device service,
// interrupt polls, nested guest code), so drivers may keep the answer until
// then.
inline bool plain_state()
{
    return (s_ld_pend.armed | (uint32_t)g_psx_mod_instruction_hooks | (uint32_t)g_psx_draw_distance_clamp_live |
            (uint32_t)g_ls_replay_active | (uint32_t)g_ws_interp_hooks | (uint32_t)g_pgxp_active |
            (uint32_t)psx_in_device_service | (uint32_t)g_event_step_conservative |
            (g_psx_cyc_local_acc != nullptr ? 1u : 0u)) == 0;
}

// The record of executed code: one bit per RAM word, one per page.
__attribute__((always_inline)) inline void note_executed(uint32_t pc)
{
    const uint32_t p = pc & 0x1FFFFFFF;
    if ((pc & 3) == 0 && p < g_psx_ram_size) {
        uint32_t& word = g_dirty_ram_exec_pc_bitmap[p >> 7];
        const uint32_t bit = 1u << ((pc >> 2) & 31);
        if (!(word & bit)) {
            word |= bit;
            g_dirty_ram_exec_page_bitmap[p >> 17] |= 1u << ((pc >> 12) & 31);
        }
    }
}

// Instruction-fetch timing (frozen during a lockstep replay).
__attribute__((always_inline)) inline void fetch_timing(CPUState* c, uint32_t pc)
{
    if (g_ls_replay_active) return;
    const int32_t ic = g_psx_icache_active;
    if (ic < 0)
        psx_icache_fetch(c, pc);
    else if (ic > 0 && g_psx_icache_tv[(pc >> 2) & 0x3FF] != pc)
        psx_icache_fetch_miss(c, pc);
}

// One cycle, exactly as psx_cyc_charge (1) would charge it: into the open
// batch while it stays below its limit, else through the full path.
__attribute__((always_inline)) inline void charge_one()
{
    const uint32_t b = g_psx_cyc_batch;
    const uint32_t special = (uint32_t)psx_in_device_service | (uint32_t)g_event_step_conservative |
                             (uint32_t)g_ls_replay_active | (g_psx_cyc_local_acc != nullptr ? 1u : 0u);
    if (b != 0 && b + 1 < g_psx_cyc_batch_limit && special == 0) {
        g_psx_cyc_batch = b + 1;
        return;
    }
    psx_unit_charge(1);
}

// The timing step of every instruction but the loads: spend a credit or charge
// a cycle, drop the credits of the touched registers, commit the pending target.
__attribute__((always_inline)) inline void credit_step(CPUState* c, uint32_t mask)
{
    uint8_t& credit = c->load_credit[c->load_credit_index];
    if (credit)
        credit--;
    else if (!g_ls_replay_active)
        charge_one();
    for (uint32_t m = mask & ~1u; m; m &= m - 1) c->load_credit[__builtin_ctz(m)] = 0;
    const uint8_t p = c->load_pending_target;
    c->load_credit[p] = (uint8_t)c->load_commit_credit;
    c->load_last_target = p;
    c->load_credit_index |= (uint8_t)(p & 31);
    c->load_pending_target = 32;
}

// SPECIAL functions that only compute into rd: the shifts and the ALU group.
constexpr uint64_t kPlainSpecial = (1ull << 0x00) | (1ull << 0x02) | (1ull << 0x03) | (1ull << 0x04) |
                                   (1ull << 0x06) | (1ull << 0x07) | (0xFFull << 0x20) | (1ull << 0x2A) |
                                   (1ull << 0x2B);

inline bool is_plain_alu(uint32_t w)
{
    const uint32_t op = w >> 26;
    return op == 0 ? ((kPlainSpecial >> (w & 63)) & 1) != 0 : (op >= 0x08 && op <= 0x0F);
}

// In the plain state, the work every instruction does before its effect: the
// execution record, the fetch timing and the timing step for an instruction
// touching registers x, y and z (r0 stands for none: its credit is kept, slot
// 32, never spent, absorbs the store). *outcall is set when it called out (a
// cache refill, a cycle that closed the batch), after which the plain state
// must be asked again. Every value is read before the first store: the build
// lets any store alias any load.
__attribute__((always_inline)) inline void plain_step(CPUState* c, uint32_t pc, uint32_t x, uint32_t y, uint32_t z,
                                                      bool* outcall)
{
    const uint32_t p = pc & 0x1FFFFFFF;
    if ((pc & 3) == 0 && p < g_psx_ram_size) {
        const uint32_t bit = 1u << ((pc >> 2) & 31);
        const uint32_t word = g_dirty_ram_exec_pc_bitmap[p >> 7];
        if (__builtin_expect(!(word & bit), 0)) {
            g_dirty_ram_exec_pc_bitmap[p >> 7] = word | bit;
            g_dirty_ram_exec_page_bitmap[p >> 17] |= 1u << ((pc >> 12) & 31);
        }
    }
    const int32_t ic = g_psx_icache_active;
    if (__builtin_expect(ic != 0, 1)) {
        if (ic < 0) {
            psx_icache_fetch(c, pc);
            *outcall = true;
        } else if (__builtin_expect(g_psx_icache_tv[(pc >> 2) & 0x3FF] != pc, 0)) {
            psx_icache_fetch_miss(c, pc);
            *outcall = true;
        }
    }
    const uint32_t idx = c->load_credit_index;
    const uint8_t credit = c->load_credit[idx];
    const uint8_t pend = c->load_pending_target;
    const uint8_t commit = (uint8_t)c->load_commit_credit;
    if (credit) {
        c->load_credit[idx] = (uint8_t)(credit - 1);
    } else {
        const uint32_t b = g_psx_cyc_batch;
        if (b != 0 && b + 1 < g_psx_cyc_batch_limit) {
            g_psx_cyc_batch = b + 1;
        } else {
            psx_cyc_charge(1);
            *outcall = true;
        }
    }
    c->load_credit[x ? x : 32] = 0;
    c->load_credit[y ? y : 32] = 0;
    c->load_credit[z ? z : 32] = 0;
    c->load_credit[pend] = commit;
    c->load_last_target = pend;
    c->load_credit_index = (uint8_t)(idx | (pend & 31u));
    c->load_pending_target = 32;
}

// In the plain state: executes w when it is an ALU, shift or immediate
// instruction; false (nothing done) otherwise.
__attribute__((always_inline)) inline bool exec_alu_plain(CPUState* c, uint32_t pc, uint32_t w, bool* outcall)
{
    const uint32_t op = w >> 26;
    const uint32_t rs = (w >> 21) & 31, rt = (w >> 16) & 31;
    uint32_t r, dest, touched;
    if (op == 0) {
        const uint32_t fn = w & 63;
        if (!((kPlainSpecial >> fn) & 1)) return false;
        const uint32_t rd = (w >> 11) & 31, sa = (w >> 6) & 31;
        const uint32_t a = c->gpr[rs], b = c->gpr[rt];
        dest = rd;
        touched = fn < 4 ? rt : rs;  // shifts by sa touch rt and rd only
        switch (fn) {
        case 0x00: r = b << sa; break;
        case 0x02: r = b >> sa; break;
        case 0x03: r = (uint32_t)((int32_t)b >> sa); break;
        case 0x04: r = b << (a & 31); break;
        case 0x06: r = b >> (a & 31); break;
        case 0x07: r = (uint32_t)((int32_t)b >> (a & 31)); break;
        case 0x20:
        case 0x21: r = a + b; break;
        case 0x22:
        case 0x23: r = a - b; break;
        case 0x24: r = a & b; break;
        case 0x25: r = a | b; break;
        case 0x26: r = a ^ b; break;
        case 0x27: r = ~(a | b); break;
        case 0x2A: r = (int32_t)a < (int32_t)b ? 1u : 0u; break;
        default: r = a < b ? 1u : 0u; break;
        }
    } else if (op >= 0x08 && op <= 0x0F) {
        const uint32_t a = c->gpr[rs];
        const uint32_t imm = op >= 0x0C ? (w & 0xFFFFu) : (uint32_t)(int32_t)(int16_t)w;
        dest = rt;
        touched = op == 0x0F ? rt : rs;  // LUI touches rt only
        switch (op) {
        case 0x08:
        case 0x09: r = a + imm; break;
        case 0x0A: r = (int32_t)a < (int32_t)imm ? 1u : 0u; break;
        case 0x0B: r = a < imm ? 1u : 0u; break;
        case 0x0C: r = a & imm; break;
        case 0x0D: r = a | imm; break;
        case 0x0E: r = a ^ imm; break;
        default: r = imm << 16; break;
        }
    } else {
        return false;
    }
    plain_step(c, pc, touched, rt, dest, outcall);
    c->gpr[dest] = r;
    c->gpr[0] = 0;
    return true;
}

// In the plain state: a conditional branch (BEQ, BNE, BLEZ, BGTZ, BLTZ, BGEZ)
// with its delay slot, which must be an ALU instruction too; ctx->pc is set to
// where execution continues. False (nothing done) for anything else.
__attribute__((always_inline)) inline bool exec_branch_plain(CPUState* c, uint32_t pc, uint32_t w, bool* outcall)
{
    const uint32_t op = w >> 26;
    const uint32_t rs = (w >> 21) & 31, rt = (w >> 16) & 31;
    if (!((op >= 0x04 && op <= 0x07) || (op == 0x01 && rt <= 1))) return false;
    uint32_t off;
    if (!fetch_offset(pc + 4, &off)) return false;
    const uint32_t slot = ram_word(off);
    if (!is_plain_alu(slot)) return false;
    const uint32_t a = c->gpr[rs], b = c->gpr[rt];
    bool taken;
    switch (op) {
    case 0x01: taken = rt ? (int32_t)a >= 0 : (int32_t)a < 0; break;
    case 0x04: taken = a == b; break;
    case 0x05: taken = a != b; break;
    case 0x06: taken = (int32_t)a <= 0; break;
    default: taken = (int32_t)a > 0; break;
    }
    plain_step(c, pc, rs, op >= 0x06 || op == 0x01 ? 0 : rt, 0, outcall);
    if (*outcall && !plain_state()) {
        exec_delay_slot(c, pc + 4);
    } else {
        exec_alu_plain(c, pc + 4, slot, outcall);
        g_dirty_ram_insns_run++;
    }
    c->pc = taken ? pc + 4 + ((uint32_t)(int32_t)(int16_t)w << 2) : pc + 8;
    return true;
}

// In the plain state, with no load pending: runs ALU instructions from *pv on
// its page of RAM (at or above 0x10000, a page the caller knows is dirty), as
// long as each falls through to the next word of the same page and that word
// is not `ret`, at most `budget` of them. *pv is left at the first instruction
// not taken. Returns how many ran; *outcall as for plain_step. The timing
// state stays in registers over the run: with no load pending a plain step
// leaves the credit index, the pending target and the last target as they are.
inline uint32_t run_plain(CPUState* c, uint32_t* pv, uint32_t ret, uint32_t budget, bool* outcall)
{
    uint32_t v = *pv;
    uint32_t off;
    if (c->load_pending_target != 32 || !fetch_offset(v, &off) || off < 0x10000 || (v & 3)) return 0;
    const uint8_t* page = g_psx_ram + (off & ~0xFFFu);
    const uint32_t idx = c->load_credit_index;
    const int32_t ic = g_psx_icache_active;
    const uint32_t limit = g_psx_cyc_batch_limit;
    const uint32_t ram_size = g_psx_ram_size;
    uint32_t batch = g_psx_cyc_batch;
    // With every credit spent, plain steps only charge: no credit can appear.
    uint64_t q[4];
    __builtin_memcpy(q, c->load_credit, 32);
    const bool no_credits = (q[0] | q[1] | q[2] | q[3]) == 0;  // slot 32 is never spent
    uint32_t n = 0;
    bool first = true;
    while (n < budget) {
        uint32_t w;
        __builtin_memcpy(&w, page + (v & 0xFFC), 4);
        const uint32_t vn = v + 4;
        if (!is_plain_alu(w) || (vn & 0xFFF) == 0 || vn == ret) break;
        const uint32_t op = w >> 26;
        const uint32_t rs = (w >> 21) & 31, rt = (w >> 16) & 31;
        uint32_t r, dest, touched;
        if (op == 0) {
            const uint32_t fn = w & 63, rd = (w >> 11) & 31, sa = (w >> 6) & 31;
            const uint32_t a = c->gpr[rs], b = c->gpr[rt];
            dest = rd;
            touched = fn < 4 ? rt : rs;
            switch (fn) {
            case 0x00: r = b << sa; break;
            case 0x02: r = b >> sa; break;
            case 0x03: r = (uint32_t)((int32_t)b >> sa); break;
            case 0x04: r = b << (a & 31); break;
            case 0x06: r = b >> (a & 31); break;
            case 0x07: r = (uint32_t)((int32_t)b >> (a & 31)); break;
            case 0x20:
            case 0x21: r = a + b; break;
            case 0x22:
            case 0x23: r = a - b; break;
            case 0x24: r = a & b; break;
            case 0x25: r = a | b; break;
            case 0x26: r = a ^ b; break;
            case 0x27: r = ~(a | b); break;
            case 0x2A: r = (int32_t)a < (int32_t)b ? 1u : 0u; break;
            default: r = a < b ? 1u : 0u; break;
            }
        } else {
            const uint32_t a = c->gpr[rs];
            const uint32_t imm = op >= 0x0C ? (w & 0xFFFFu) : (uint32_t)(int32_t)(int16_t)w;
            dest = rt;
            touched = op == 0x0F ? rt : rs;
            switch (op) {
            case 0x08:
            case 0x09: r = a + imm; break;
            case 0x0A: r = (int32_t)a < (int32_t)imm ? 1u : 0u; break;
            case 0x0B: r = a < imm ? 1u : 0u; break;
            case 0x0C: r = a & imm; break;
            case 0x0D: r = a | imm; break;
            case 0x0E: r = a ^ imm; break;
            default: r = imm << 16; break;
            }
        }
        // Execution record.
        const uint32_t p = v & 0x1FFFFFFF;
        if (p < ram_size) {
            const uint32_t bit = 1u << ((v >> 2) & 31);
            const uint32_t word = g_dirty_ram_exec_pc_bitmap[p >> 7];
            if (__builtin_expect(!(word & bit), 0)) {
                g_dirty_ram_exec_pc_bitmap[p >> 7] = word | bit;
                g_dirty_ram_exec_page_bitmap[p >> 17] |= 1u << ((v >> 12) & 31);
            }
        }
        bool out = false;
        // Fetch timing.
        if (ic < 0 || (ic > 0 && g_psx_icache_tv[(v >> 2) & 0x3FF] != v)) {
            g_psx_cyc_batch = batch;
            if (ic < 0)
                psx_icache_fetch(c, v);
            else
                psx_icache_fetch_miss(c, v);
            batch = g_psx_cyc_batch;
            out = true;
        }
        // Timing step.
        const uint8_t credit = no_credits ? 0 : c->load_credit[idx];
        if (credit) {
            c->load_credit[idx] = (uint8_t)(credit - 1);
        } else if (!out && batch != 0 && batch + 1 < limit) {
            batch++;
        } else {
            g_psx_cyc_batch = batch;
            psx_cyc_charge(1);
            batch = g_psx_cyc_batch;
            out = true;
        }
        if (!no_credits) {
            c->load_credit[touched ? touched : 32] = 0;
            c->load_credit[rt ? rt : 32] = 0;
            c->load_credit[dest ? dest : 32] = 0;
        }
        if (first) {
            c->load_credit[32] = (uint8_t)c->load_commit_credit;
            c->load_last_target = 32;
            first = false;
        }
        c->gpr[dest] = r;
        c->gpr[0] = 0;
        n++;
        v = vn;
        if (out) {
            *outcall = true;
            break;
        }
    }
    g_psx_cyc_batch = batch;
    g_dirty_ram_insns_run += n;
    *pv = v;
    return n;
}

// exec_one_fetched with the fast path inlined.
__attribute__((always_inline)) inline int exec_one(CPUState* c, uint32_t pc, uint32_t w, uint32_t* next)
{
    bool outcall = false;
    if (plain_state() && exec_alu_plain(c, pc, w, &outcall)) {
        *next = pc + 4;
        return 0;
    }
    return exec_one_fetched(c, pc, w, next);
}

}  // namespace interp
