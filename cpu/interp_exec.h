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
#include "cpu/interp_quiet_poll.h"
#include "cpu/interp_sites.h"
#include "cpu/interpreter.h"
#include "cpu/ls_shadow.h"
#include "cpu/pgxp.h"
#include "gpu/ws_sites.h"
#include "mods/interp_hooks.h"
#include "runtime/cycles.h"
#include "runtime/dispatch.h"
#include "runtime/exception.h"
#include "runtime/interrupts.h"
#include "overlay/overlay_loader.h"
#include "runtime/icache.h"
#include "runtime/icache_lines.h"
#include "runtime/translated_unit.h"

namespace interp {

// Nothing but the plain semantics applies to an ALU instruction now, and a
// cycle goes into the open batch the way psx_cyc_charge would put it there.
// These flags change only inside calls out of the fast path (device service,
// interrupt polls, nested guest code), so drivers may keep the answer until
// then.
inline bool plain_state()
{
    return (s_ld_pend.armed | (uint32_t)PSX_MOD_INSTRUCTION_GATE | (uint32_t)g_psx_draw_distance_clamp_live |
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

// In the plain state: charges n cycles when psx_cyc_charge (n) would only add
// them to the open batch or open a batch that does not commit at once, exactly
// as it would; false (nothing done) when the charge must take the full path.
__attribute__((always_inline)) inline bool charge_in_batch(uint32_t n)
{
    const uint32_t b = g_psx_cyc_batch;
    if (b != 0) {
        if (b + n >= g_psx_cyc_batch_limit) return false;
        g_psx_cyc_batch = b + n;
        return true;
    }
    if (g_psx_cyc_bb_defer > 0 || psx_next_service_cycle <= psx_cycle_count) return false;
    const uint64_t ahead = psx_next_service_cycle - psx_cycle_count;
    const uint32_t limit = ahead < 64 ? (uint32_t)ahead : 64u;
    if (n >= limit) return false;
    g_psx_cyc_batch_limit = limit;
    g_psx_cyc_batch = n;
    return true;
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

// Whether a conditional branch is taken: BLTZ/BGEZ (op 1, rt 0 or 1), BEQ, BNE, BLEZ, BGTZ, on the values of
// rs (a) and rt (b). Every fast path decides it here, so they cannot drift from one another.
__attribute__((always_inline)) inline bool cond_branch_taken(uint32_t op, uint32_t rt, uint32_t a, uint32_t b)
{
    switch (op) {
    case 0x01: return rt ? (int32_t)a >= 0 : (int32_t)a < 0;
    case 0x04: return a == b;
    case 0x05: return a != b;
    case 0x06: return (int32_t)a <= 0;
    default: return (int32_t)a > 0;
    }
}

inline bool is_plain_alu(uint32_t w)
{
    const uint32_t op = w >> 26;
    return op == 0 ? ((kPlainSpecial >> (w & 63)) & 1) != 0 : (op >= 0x08 && op <= 0x0F);
}

// What the timing step read of the load slots before its first store.
struct PlainStepHead {
    uint32_t idx;
    uint8_t pend, commit;
};

// The first half of every plain instruction's work: the execution record, the
// fetch timing and the cycle the instruction takes (from its load credit or
// the batch). kAligned: the caller knows pc is word-aligned. kFetch false: the
// caller knows the word is recorded and cached (or the cache model off), so
// the record and the fetch would do nothing. *outcall is set when it called
// out (a cache refill, a cycle that closed the batch). Every value is read
// before the first store: the build lets any store alias any load.
template <bool kAligned = false, bool kFetch = true>
__attribute__((always_inline)) inline PlainStepHead plain_step_head(CPUState* c, uint32_t pc, bool* outcall)
{
    const uint32_t p = pc & 0x1FFFFFFF;
    if (kFetch && (kAligned || (pc & 3) == 0) && p < g_psx_ram_size) {
        const uint32_t bit = 1u << ((pc >> 2) & 31);
        const uint32_t word = g_dirty_ram_exec_pc_bitmap[p >> 7];
        if (__builtin_expect(!(word & bit), 0)) {
            g_dirty_ram_exec_pc_bitmap[p >> 7] = word | bit;
            g_dirty_ram_exec_page_bitmap[p >> 17] |= 1u << ((pc >> 12) & 31);
        }
    }
    const int32_t ic = kFetch ? g_psx_icache_active : 0;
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
    const PlainStepHead h = {idx, c->load_pending_target, (uint8_t)c->load_commit_credit};
    if (credit) {
        c->load_credit[idx] = (uint8_t)(credit - 1);
    } else if (!charge_in_batch(1)) {
        psx_cyc_charge(1);
        *outcall = true;
    }
    return h;
}

// The second half: the pending load lands and the next slot is chosen.
__attribute__((always_inline)) inline void plain_step_tail(CPUState* c, const PlainStepHead& h)
{
    c->load_credit[h.pend] = h.commit;
    c->load_last_target = h.pend;
    c->load_credit_index = (uint8_t)(h.idx | (h.pend & 31u));
    c->load_pending_target = 32;
}

// In the plain state, the work every instruction does before its effect, for
// an instruction touching registers x, y and z (r0 stands for none: slot 32,
// never spent, absorbs the store and gets its value back).
template <bool kFetch = true>
__attribute__((always_inline)) inline void plain_step(CPUState* c, uint32_t pc, uint32_t x, uint32_t y, uint32_t z,
                                                      bool* outcall)
{
    const PlainStepHead h = plain_step_head<false, kFetch>(c, pc, outcall);
    const uint8_t keep = c->load_credit[32];
    c->load_credit[x ? x : 32] = 0;
    c->load_credit[y ? y : 32] = 0;
    c->load_credit[z ? z : 32] = 0;
    c->load_credit[32] = keep;
    plain_step_tail(c, h);
}

// The result of an ALU, shift or immediate instruction and the register it
// writes; false for anything else.
__attribute__((always_inline)) inline bool alu_result(const CPUState* c, uint32_t w, uint32_t* result,
                                                      uint32_t* dest)
{
    const uint32_t op = w >> 26;
    uint32_t r;
    if (op == 0) {
        const uint32_t fn = w & 63;
        if (!((kPlainSpecial >> fn) & 1)) return false;
        const uint32_t a = c->gpr[(w >> 21) & 31], b = c->gpr[(w >> 16) & 31], sa = (w >> 6) & 31;
        *dest = (w >> 11) & 31;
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
        const uint32_t a = c->gpr[(w >> 21) & 31];
        const uint32_t imm = op >= 0x0C ? (w & 0xFFFFu) : (uint32_t)(int32_t)(int16_t)w;
        *dest = (w >> 16) & 31;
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
    *result = r;
    return true;
}

// In the plain state: executes w when it is an ALU, shift or immediate
// instruction; false (nothing done) otherwise. The result is worked out
// before the step, which may commit a pending load the instruction must not see.
__attribute__((always_inline)) inline bool exec_alu_plain(CPUState* c, uint32_t pc, uint32_t w, bool* outcall)
{
    uint32_t r, dest;
    if (!alu_result(c, w, &r, &dest)) return false;
    const uint32_t op = w >> 26;
    const uint32_t rs = (w >> 21) & 31, rt = (w >> 16) & 31;
    // Shifts by sa touch rt and rd only, LUI rt only.
    const uint32_t touched = op == 0 ? ((w & 63) < 4 ? rt : rs) : (op == 0x0F ? rt : rs);
    plain_step(c, pc, touched, rt, dest, outcall);
    c->gpr[dest] = r;
    c->gpr[0] = 0;
    return true;
}

// An aligned LB, LBU, LH, LHU, LW, SB, SH or SW outside the kernel's
// load-delay areas: what exec_mem_plain runs (its address from rs now).
__attribute__((always_inline)) inline bool mem_plain_applies(const CPUState* c, uint32_t pc, uint32_t w)
{
    const uint32_t op = w >> 26;
    if (op < 0x20 || op > 0x2B || !((0xB3Bu >> (op - 0x20)) & 1)) return false;  // 20 21 23 24 25 28 29 2B
    const uint32_t rt = (w >> 16) & 31;
    const uint32_t addr = c->gpr[(w >> 21) & 31] + (uint32_t)(int32_t)(int16_t)w;
    const uint32_t width_mask = (op & 3) == 3 ? 3u : ((op & 3) == 1 ? 1u : 0u);
    if (addr & width_mask) return false;
    return !(op < 0x28 && rt != 0 && ((pc & 0x1FF80000u) == 0x1FC00000u || (pc & 0x1FFF0000u) == 0));
}

__attribute__((always_inline)) inline bool exec_mem_plain(CPUState* c, uint32_t pc, uint32_t w, bool* outcall);

// In the plain state: a conditional branch (BEQ, BNE, BLEZ, BGTZ, BLTZ, BGEZ)
// with its delay slot, which must be an ALU instruction or a load or store
// that exec_mem_plain runs; ctx->pc is set to where execution continues.
// False (nothing done) for anything else.
__attribute__((always_inline)) inline bool exec_branch_plain(CPUState* c, uint32_t pc, uint32_t w, bool* outcall)
{
    const uint32_t op = w >> 26;
    const uint32_t rs = (w >> 21) & 31, rt = (w >> 16) & 31;
    if (!((op >= 0x04 && op <= 0x07) || (op == 0x01 && rt <= 1))) return false;
    uint32_t off;
    if (!fetch_offset(pc + 4, &off)) return false;
    const uint32_t slot = ram_word(off);
    const bool alu_slot = is_plain_alu(slot);
    if (!alu_slot && !mem_plain_applies(c, pc + 4, slot)) return false;  // the branch writes no register
    const uint32_t a = c->gpr[rs], b = c->gpr[rt];
    const bool taken = cond_branch_taken(op, rt, a, b);
    plain_step(c, pc, rs, op >= 0x06 || op == 0x01 ? 0 : rt, 0, outcall);
    if (*outcall && !plain_state()) {
        exec_delay_slot(c, pc + 4);
    } else if (alu_slot) {
        exec_alu_plain(c, pc + 4, slot, outcall);
        g_dirty_ram_insns_run++;
    } else if (exec_mem_plain(c, pc + 4, slot, outcall)) {
        g_dirty_ram_insns_run++;
    } else {
        exec_delay_slot(c, pc + 4);
    }
    c->pc = taken ? pc + 4 + ((uint32_t)(int32_t)(int16_t)w << 2) : pc + 8;
    return true;
}

// The execution record of the words [from, to) of one page: one bit per word,
// the page's bit.
inline void mark_executed(uint32_t from, uint32_t to, bool record)
{
    if (!record || from >= to) return;
    const uint32_t p0 = from & 0x1FFFFFFF, p1 = (to & 0x1FFFFFFF) - 1;
    for (uint32_t w = p0 >> 7; w <= p1 >> 7; w++) {
        const uint32_t lo = w == (p0 >> 7) ? (p0 >> 2) & 31 : 0, hi = w == (p1 >> 7) ? (p1 >> 2) & 31 : 31;
        g_dirty_ram_exec_pc_bitmap[w] |= (uint32_t)((2ull << hi) - (1ull << lo));
    }
    g_dirty_ram_exec_page_bitmap[p0 >> 17] |= 1u << ((p0 >> 12) & 31);
}

// What a run of plain instructions ended with.
struct PlainRun {
    uint32_t top;     // top-level instructions executed (a branch with its slot counts once)
    bool outcall;     // it called out: the plain state must be asked again
    bool branched;    // it ended with a branch: ctx->pc is where execution continues
};

// What the dispatch lets a run of plain instructions do at a branch.
struct PlainLoop {
    bool allowed;     // transfers may stay in the run (entry above the kernel, the page's dirty map current)
    uint64_t count;   // the dispatch's instruction count when the run starts
};

// In the plain state, with no load pending and no credit left: runs ALU
// instructions from *pv on its page of RAM (at or above 0x10000, a page the
// caller knows is dirty), as long as each falls through to the next word of
// the same page and that word is not `ret`, at most `budget` top-level
// instructions. A conditional branch whose delay slot is such an instruction
// too is executed with its slot; when its target stays on the page and the
// dispatch's transfer would only poll quietly and continue (`loop`), the
// run does that itself and goes on there, else the run ends with it (*pv
// left at the branch). Otherwise *pv is left at the first instruction not
// taken. With nothing pending and no credit, a plain step only charges its
// cycle, so the timing state stays in registers.
// What run_plain needs of the timing state: no load pending, no credit left
// (slot 32 is never spent). Kept inline so that a refusal costs no call.
__attribute__((always_inline)) inline bool plain_run_timing(const CPUState* c)
{
    uint64_t q[4];
    __builtin_memcpy(q, c->load_credit, 32);
    return c->load_pending_target == 32 && (q[0] | q[1] | q[2] | q[3]) == 0;
}

inline PlainRun run_plain(CPUState* c, uint32_t* pv, uint32_t ret, uint32_t budget, const PlainLoop& loop)
{
    PlainRun out = {0, false, false};
    const uint32_t v0 = *pv;
    uint32_t off;
    if (!plain_run_timing(c) || !fetch_offset(v0, &off) || off < 0x10000 || (v0 & 3) || budget == 0) return out;
    const int32_t ic = g_psx_icache_active;
    // The run checks the cache only where a line or a stretch begins, which
    // holds for cached fetches alone: uncached code (KSEG1) misses at every
    // word, and is left to the step that checks each one.
    if (ic != 0 && v0 >= 0xA0000000u) return out;
    // Past the first word only a new line can need the cache model, while
    // every line's valid words run on to its end; else every word is checked.
    uint32_t line = g_psx_icache_unsound_lines != 0 ? 0u : 15u;
    const uint8_t* page = g_psx_ram + (off & ~0xFFFu);
    const uint32_t page_base = v0 & ~0xFFFu;
    // Transfers stay in the run on its page only, so whether a function-entry
    // hook lies on that page is asked once (tables are built only between runs).
    const bool entry_hooked = PSX_MOD_FUNCTION_ENTRY_GATE_AT(v0);
    const bool stays = loop.allowed && !entry_hooked;  // transfers may stay in the run
    // With ret off the page, every end is the page's last word.
    const bool ret_on_page = ret - page_base < 0x1000;
    // The first pc not executed sequentially from `from`: the last word of the
    // page (its successor lies on the next page) or the word before ret.
    auto end_from = [&](uint32_t from) {
        uint32_t e = page_base + 0xFFC;
        if (ret - from - 4 < e - from) e = ret - 4;
        return e;
    };
    uint32_t end = end_from(v0);
    uint32_t limit = g_psx_cyc_batch_limit;
    uint32_t batch = g_psx_cyc_batch;
    uint32_t v = v0;
    uint32_t seg = v0;     // where execution last entered the page (its fetch is checked)
    uint32_t marked = v0;  // executed words not yet recorded: [marked, max(hull, v))
    uint32_t hull = v0;
    uint32_t uncounted = 0;  // guest instructions not yet in g_dirty_ram_insns_run
    const bool record = (v0 & 0x1FFFFFFF) < g_psx_ram_size;
    // The last quiet poll (see QuietPoll): the run ends at any call out, so
    // it stays known for the rest of the run.
    QuietPoll polls = {};
    // The last transfer target found to hold no overlay candidate (1: none);
    // the loader's candidates change only through calls, which end the run.
    uint32_t no_candidate = 1;

// Records the executed words up to END (exclusive) and restarts the record there.
#define QUARRIN_PLAIN_MARK(END)                                           \
    do {                                                                  \
        const uint32_t end_ = (END) > hull ? (END) : hull;                \
        if (record) mark_executed(marked, end_, true);                    \
        marked = hull = (END);                                            \
    } while (0)

// The fetch timing and the cycle of the instruction at PC inside run_plain;
// QUIET becomes false when they called out (the run ends after this instruction).
#define QUARRIN_PLAIN_STEP(PC, QUIET)                                                             \
    do {                                                                                          \
        const uint32_t pc_ = (PC);                                                                \
        if (__builtin_expect(ic != 0 && (pc_ == seg || (pc_ & line) == 0), 0) &&                  \
            (ic < 0 || g_psx_icache_tv[(pc_ >> 2) & 0x3FF] != pc_)) {                             \
            QUARRIN_PLAIN_MARK(pc_ + 4);                                                          \
            g_psx_cyc_batch = batch;                                                              \
            if (ic < 0)                                                                           \
                psx_icache_fetch(c, pc_);                                                         \
            else                                                                                  \
                psx_icache_fetch_miss(c, pc_);                                                    \
            batch = g_psx_cyc_batch;                                                              \
            limit = g_psx_cyc_batch_limit;                                                        \
            QUIET = false;                                                                        \
        }                                                                                         \
        if (__builtin_expect(QUIET && batch != 0 && batch + 1 < limit, 1)) {                      \
            batch++;                                                                              \
        } else if (QUIET && batch == 0 && g_psx_cyc_bb_defer <= 0 &&                              \
                   psx_next_service_cycle > psx_cycle_count + 1) {                                \
            /* psx_cyc_charge (1) opening a batch that does not commit at once */                 \
            const uint64_t ahead_ = psx_next_service_cycle - psx_cycle_count;                     \
            limit = ahead_ < 64 ? (uint32_t)ahead_ : 64u;                                         \
            g_psx_cyc_batch_limit = limit;                                                        \
            batch = 1;                                                                            \
        } else {                                                                                  \
            QUARRIN_PLAIN_MARK(pc_ + 4);                                                          \
            g_psx_cyc_batch = batch;                                                              \
            const uint64_t before_ = psx_cycle_count;                                             \
            psx_cyc_charge(1);                                                                    \
            batch = g_psx_cyc_batch;                                                              \
            limit = g_psx_cyc_batch_limit;                                                        \
            /* a charge that only opened a batch committed nothing: no device ran */              \
            if (psx_cycle_count != before_) QUIET = false;                                        \
        }                                                                                         \
    } while (0)

// Whether the fetch at PC needs the cache model (a refill or the model's first use).
#define QUARRIN_PLAIN_FETCH_DUE(PC) \
    (ic != 0 && ((PC) == seg || ((PC) & line) == 0) && (ic < 0 || g_psx_icache_tv[((PC) >> 2) & 0x3FF] != (PC)))

    while (out.top < budget) {
        if (v == end) break;
        uint32_t w = 0;
        bool fetched = false;  // w holds the word at v, which is no ALU instruction
        // A stretch of ALU instructions whose cycles only go into the open
        // batch and whose fetches need no refill: nothing but their results.
        if (batch != 0 && batch + 1 < limit) {
            uint32_t n = limit - 1 - batch;
            if (n > (end - v) / 4) n = (end - v) / 4;
            if (n > budget - out.top) n = budget - out.top;
            const uint32_t from = v;
            if (n != 0 && !QUARRIN_PLAIN_FETCH_DUE(v)) {
                for (;;) {
                    uint32_t r, dest;
                    __builtin_memcpy(&w, page + (v & 0xFFC), 4);
                    if (!alu_result(c, w, &r, &dest)) {
                        fetched = true;
                        break;
                    }
                    c->gpr[dest] = r;
                    c->gpr[0] = 0;
                    v += 4;
                    if (--n == 0) break;
                    if ((v & line) == 0 && ic != 0 && (ic < 0 || g_psx_icache_tv[(v >> 2) & 0x3FF] != v)) break;
                }
            }
            const uint32_t k = (v - from) / 4;
            batch += k;
            out.top += k;
            uncounted += k;
            if (k != 0 && !fetched) continue;
        }
        if (!fetched) {
            __builtin_memcpy(&w, page + (v & 0xFFC), 4);
            uint32_t r = 0, dest = 0;
            if (alu_result(c, w, &r, &dest)) {
                bool quiet = true;
                QUARRIN_PLAIN_STEP(v, quiet);
                c->gpr[dest] = r;
                c->gpr[0] = 0;
                v += 4;
                out.top++;
                uncounted++;
                if (__builtin_expect(!quiet, 0)) {
                    out.outcall = true;
                    break;
                }
                continue;
            }
        }
        // A conditional branch with a plain delay slot (the slot is on this page: v < end).
        const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31;
        if (!((op >= 0x04 && op <= 0x07) || (op == 0x01 && rt <= 1))) break;
        uint32_t slot;
        __builtin_memcpy(&slot, page + ((v + 4) & 0xFFC), 4);
        if (!is_plain_alu(slot)) break;
        const uint32_t a = c->gpr[rs], b = c->gpr[rt];
        const bool taken = cond_branch_taken(op, rt, a, b);
        bool quiet = true;
        if (batch != 0 && batch + 2 < limit && !QUARRIN_PLAIN_FETCH_DUE(v) && !QUARRIN_PLAIN_FETCH_DUE(v + 4)) {
            batch += 2;  // both steps only fill the open batch
        } else {
            QUARRIN_PLAIN_STEP(v, quiet);
            QUARRIN_PLAIN_STEP(v + 4, quiet);
        }
        uint32_t r = 0, dest = 0;
        alu_result(c, slot, &r, &dest);
        c->gpr[dest] = r;
        c->gpr[0] = 0;
        const uint32_t vn = taken ? v + 4 + ((uint32_t)(int32_t)(int16_t)w << 2) : v + 8;
        c->pc = vn;
        out.top++;
        uncounted += 2;
        // The dispatch's transfer, when it would only poll quietly and go on
        // here: nothing to leave for, the same page, no hook, no debugger poll due.
        // The same page and aligned (v is) in one test.
        if (quiet && stays && ((vn ^ v) & 0x1FFFF003u) == 0 && vn != ret && ((loop.count + out.top) & 4095) != 0 &&
            (g_psx_call_bail | g_rfe_escape_pending) == 0 &&
            (vn == no_candidate || !overlay_loader_is_candidate(vn & 0x1FFFFFFF))) {
            no_candidate = vn;
            g_psx_cyc_batch = batch;
            g_dirty_ram_insns_run += uncounted;
            uncounted = 0;
            const int polled = quiet_poll(c, vn, polls);
            if (polled != 0) {
                if (polled == 2) s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
                batch = g_psx_cyc_batch;
                limit = g_psx_cyc_batch_limit;
                line = g_psx_icache_unsound_lines != 0 ? 0u : 15u;
                // The executed words stay one range unless the target lies outside it.
                const uint32_t reach = v + 8 > hull ? v + 8 : hull;
                if (vn >= marked && vn <= reach) {
                    hull = reach;
                } else {
                    QUARRIN_PLAIN_MARK(v + 8);
                    marked = hull = vn;
                }
                v = seg = vn;
                if (ret_on_page) end = end_from(vn);
                continue;
            }
        }
        v += 8;
        out.branched = true;
        out.outcall = !quiet;
        break;
    }
#undef QUARRIN_PLAIN_STEP
#undef QUARRIN_PLAIN_FETCH_DUE
    if (out.branched) {
        QUARRIN_PLAIN_MARK(v);
        v -= 8;
    } else {
        QUARRIN_PLAIN_MARK(v);
    }
#undef QUARRIN_PLAIN_MARK
    if (out.top) {
        // The commit of the first step: no target was pending.
        c->load_credit[32] = (uint8_t)c->load_commit_credit;
        c->load_last_target = 32;
    }
    g_psx_cyc_batch = batch;
    g_dirty_ram_insns_run += uncounted;
    *pv = v;
    return out;
}

// In the plain state: an aligned LB, LBU, LH, LHU, LW, SB, SH or SW outside
// the kernel's load-delay areas, with the same timing as the full path (the
// load functions take their own step). False (nothing done) for anything
// else, which the full path then runs (and raises the address errors). A load
// or store may reach devices, so it always counts as a call out.
__attribute__((always_inline)) inline bool exec_mem_plain(CPUState* c, uint32_t pc, uint32_t w, bool* outcall)
{
    if (!mem_plain_applies(c, pc, w)) return false;
    const uint32_t op = w >> 26;
    const uint32_t rs = (w >> 21) & 31, rt = (w >> 16) & 31;
    const uint32_t addr = c->gpr[rs] + (uint32_t)(int32_t)(int16_t)w;
    *outcall = true;
    // Execution record and fetch timing as every instruction has them.
    const uint32_t p = pc & 0x1FFFFFFF;
    if (p < g_psx_ram_size) {
        const uint32_t bit = 1u << ((pc >> 2) & 31);
        if (!(g_dirty_ram_exec_pc_bitmap[p >> 7] & bit)) {
            g_dirty_ram_exec_pc_bitmap[p >> 7] |= bit;
            g_dirty_ram_exec_page_bitmap[p >> 17] |= 1u << ((pc >> 12) & 31);
        }
    }
    const int32_t ic = g_psx_icache_active;
    if (ic < 0)
        psx_icache_fetch(c, pc);
    else if (ic > 0 && g_psx_icache_tv[(pc >> 2) & 0x3FF] != pc)
        psx_icache_fetch_miss(c, pc);
    const uint32_t mask = 1u << rs;
    uint32_t v;
    switch (op) {
    case 0x20: v = (uint32_t)(int32_t)(int8_t)psx_cyc_load_byte(c, addr, rt, mask); break;
    case 0x24: v = psx_cyc_load_byte(c, addr, rt, mask) & 0xFFu; break;
    case 0x21: v = (uint32_t)(int32_t)(int16_t)psx_cyc_load_half(c, addr, rt, mask); break;
    case 0x25: v = psx_cyc_load_half(c, addr, rt, mask) & 0xFFFFu; break;
    case 0x23: v = psx_cyc_load_word(c, addr, rt, mask); break;
    default: {
        credit_step(c, mask | (1u << rt));
        g_debug_last_store_pc = pc;
        const uint32_t value = c->gpr[rt];
        if (op == 0x28)
            c->write8(addr, value & 0xFFu);
        else if (op == 0x29)
            c->write16(addr, value & 0xFFFFu);
        else
            c->write32(addr, value);
        return true;
    }
    }
    c->gpr[rt] = v;
    c->gpr[0] = 0;
    return true;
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
