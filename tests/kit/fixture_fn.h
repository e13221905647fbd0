// Hand-written C++ functions that keep the translated-function contract, for
// tests (and demos) where translated guest code would run.
//
// A fixture function mirrors a guest function instruction by instruction.
// Addresses are written as bare hex digits (80010000), registers and
// immediates as numbers:
//
//   static void fx_sum(CPUState* c)
//   {
//       FX_BEGIN(c, 80010000);
//       FX_RESUME(80010010);            // every resume address (return after a call)
//       FX_START();
//       FX_BLOCK(80010000);
//       FX_LW(80010000, 4, 0, 29);      // lw   a0, 0(sp)
//       FX_ADDIU(80010004, 2, 4, 1);    // addiu v0, a0, 1
//       FX_JAL(80010008, 80020000);     // jal  0x80020000
//       FX_NOP(8001000C);               //  (delay slot)
//       FX_LEAVE();                     // block exit: flush, interrupt check, pc = callee
//       FX_BLOCK(80010010);             // resumed here when the callee returns
//       FX_JR(80010010, 31);            // jr   ra
//       FX_NOP(80010014);
//       FX_LEAVE();
//       FX_END();
//   }
//
// Branches read their condition before the delay slot; FX_BRANCH(target, fall)
// exits the block and continues at a local label, FX_BRANCH_OUT(fall) leaves
// the function with pc = target when taken. Every code path ends in FX_LEAVE,
// FX_FALLTHROUGH or a taken FX_BRANCH_OUT, and FX_END is the epilogue.
//
// qfix::Table and qfix::run are a minimal table walk for tests of single
// functions: they map guest addresses (entries and resume addresses) to
// fixture functions and dispatch pc until the guest code returns to pc 0,
// taking a handler's RFE escape after each step as the dispatcher does.
// qfix::install_dispatch makes a table the active back end's dispatcher, so
// that psx_dispatch (exception delivery) reaches it. Tests of real dispatch
// use the fixture BIOS back end (bios_fixture.h).
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "runtime/bios_registry.h"
#include "runtime/traps.h"
#include "runtime/translated_unit.h"

#define FX_R(r) (1u << ((r) & 31))
#define FX_A(hex) 0x##hex##u

// --- Function boundary ---
#define FX_BEGIN(ctx, entry)              \
    CPUState* const fx_c = (ctx);         \
    psx_fn_enter();                       \
    const uint32_t fx_resume = fx_c->pc;  \
    fx_c->pc = 0;                         \
    uint32_t fx_entry = FX_A(entry);      \
    uint32_t fx_blk = 0;                  \
    uint32_t fx_target = 0, fx_fall = 0;  \
    bool fx_taken = false;                \
    (void)fx_resume;                      \
    (void)fx_target;                      \
    (void)fx_fall;                        \
    (void)fx_taken
#define FX_RESUME(addr) \
    if (fx_resume == FX_A(addr)) goto fx_L##addr
// Starting at the top (pc 0 or an unlisted resume address).
#define FX_START() g_psx_last_fn_entry = fx_entry
#define FX_END()                       \
    fx_out : __attribute__((unused)); \
    psx_fn_leave();                    \
    return

// --- Blocks ---
// FX_LEADER(ctx, addr), when a test defines it before including this header,
// runs at every block start (an instrumented translation's block-leader hook).
#ifndef FX_LEADER
#define FX_LEADER(ctx, addr) ((void)0)
#endif
#define FX_BLOCK(addr)                 \
    fx_L##addr : __attribute__((unused)); \
    fx_blk = FX_A(addr);               \
    FX_LEADER(fx_c, fx_blk);           \
    psx_icache_fetch(fx_c, fx_blk)
// Instruction fetch: one call per 16-byte line entered inside a block.
#define FX_FETCH(pc)                                                               \
    do {                                                                           \
        if ((FX_A(pc) & 15u) == 0 && FX_A(pc) != fx_blk) psx_icache_fetch(fx_c, FX_A(pc)); \
    } while (0)
#define FX_SET(r, v)               \
    do {                           \
        fx_c->gpr[(r)] = (v);      \
        fx_c->gpr[0] = 0;          \
    } while (0)

// --- Instructions: fetch, timing step, effect ---
// Any non-load instruction: mask = registers read or written.
#define FX_OP(pc, mask, ...)         \
    do {                             \
        FX_FETCH(pc);                \
        psx_cyc_step(fx_c, (mask));  \
        __VA_ARGS__;                 \
    } while (0)
#define FX_NOP(pc) FX_OP(pc, 0)
#define FX_ADDIU(pc, rt, rs, imm) \
    FX_OP(pc, FX_R(rt) | FX_R(rs), FX_SET(rt, fx_c->gpr[rs] + (uint32_t)(int32_t)(int16_t)(imm)))
#define FX_ORI(pc, rt, rs, imm) FX_OP(pc, FX_R(rt) | FX_R(rs), FX_SET(rt, fx_c->gpr[rs] | ((imm) & 0xFFFFu)))
#define FX_LUI(pc, rt, imm) FX_OP(pc, FX_R(rt), FX_SET(rt, (uint32_t)(imm) << 16))
#define FX_ADDU(pc, rd, rs, rt) \
    FX_OP(pc, FX_R(rd) | FX_R(rs) | FX_R(rt), FX_SET(rd, fx_c->gpr[rs] + fx_c->gpr[rt]))
#define FX_SUBU(pc, rd, rs, rt) \
    FX_OP(pc, FX_R(rd) | FX_R(rs) | FX_R(rt), FX_SET(rd, fx_c->gpr[rs] - fx_c->gpr[rt]))
#define FX_SLL(pc, rd, rt, sa) FX_OP(pc, FX_R(rd) | FX_R(rt), FX_SET(rd, fx_c->gpr[rt] << ((sa) & 31)))

// Loads take their step inside the unit helper; mask = the base register.
#define FX_LOAD_(pc, rt, off, base, expr)                                                    \
    do {                                                                                     \
        FX_FETCH(pc);                                                                        \
        const uint32_t fx_ea = fx_c->gpr[base] + (uint32_t)(int32_t)(int16_t)(off);          \
        FX_SET(rt, expr);                                                                    \
    } while (0)
#define FX_LW(pc, rt, off, base) FX_LOAD_(pc, rt, off, base, psx_cyc_load_word(fx_c, fx_ea, rt, FX_R(base)))
#define FX_LHU(pc, rt, off, base) FX_LOAD_(pc, rt, off, base, psx_cyc_load_half(fx_c, fx_ea, rt, FX_R(base)))
#define FX_LH(pc, rt, off, base) \
    FX_LOAD_(pc, rt, off, base, (uint32_t)(int32_t)(int16_t)psx_cyc_load_half(fx_c, fx_ea, rt, FX_R(base)))
#define FX_LBU(pc, rt, off, base) FX_LOAD_(pc, rt, off, base, psx_cyc_load_byte(fx_c, fx_ea, rt, FX_R(base)))
#define FX_LB(pc, rt, off, base) \
    FX_LOAD_(pc, rt, off, base, (uint32_t)(int32_t)(int8_t)psx_cyc_load_byte(fx_c, fx_ea, rt, FX_R(base)))

// Stores: step, last store pc, then the context's accessor.
#define FX_STORE_(pc, rt, off, base, acc)                                                          \
    FX_OP(pc, FX_R(rt) | FX_R(base), g_debug_last_store_pc = FX_A(pc);                            \
          fx_c->acc(fx_c->gpr[base] + (uint32_t)(int32_t)(int16_t)(off), fx_c->gpr[rt]))
#define FX_SW(pc, rt, off, base) FX_STORE_(pc, rt, off, base, write32)
#define FX_SH(pc, rt, off, base) FX_STORE_(pc, rt, off, base, write16)
#define FX_SB(pc, rt, off, base) FX_STORE_(pc, rt, off, base, write8)

// Coprocessor 0 moves and RFE (which then notes the escape for the dispatcher).
#define FX_MFC0(pc, rt, rd) FX_OP(pc, FX_R(rt), FX_SET(rt, fx_c->cop0[(rd)]))
#define FX_MTC0(pc, rt, rd) FX_OP(pc, FX_R(rt), fx_c->cop0[(rd)] = fx_c->gpr[rt])
#define FX_RFE(pc)                                                                  \
    FX_OP(pc, 0, fx_c->cop0[PSX_COP0_SR] = psx_op_rfe_sr(fx_c->cop0[PSX_COP0_SR]); \
          psx_rfe_mark_escape())

// Multiply/divide: results at once, the wait charged at MFHI/MFLO.
#define FX_MULT(pc, rs, rt) FX_OP(pc, FX_R(rs) | FX_R(rt), psx_op_mult(fx_c, fx_c->gpr[rs], fx_c->gpr[rt]))
#define FX_MULTU(pc, rs, rt) FX_OP(pc, FX_R(rs) | FX_R(rt), psx_op_multu(fx_c, fx_c->gpr[rs], fx_c->gpr[rt]))
#define FX_DIV(pc, rs, rt) FX_OP(pc, FX_R(rs) | FX_R(rt), psx_op_div(fx_c, fx_c->gpr[rs], fx_c->gpr[rt]))
#define FX_DIVU(pc, rs, rt) FX_OP(pc, FX_R(rs) | FX_R(rt), psx_op_divu(fx_c, fx_c->gpr[rs], fx_c->gpr[rt]))
#define FX_MFHI(pc, rd) FX_OP(pc, FX_R(rd), FX_SET(rd, psx_op_mfhi(fx_c)))
#define FX_MFLO(pc, rd) FX_OP(pc, FX_R(rd), FX_SET(rd, psx_op_mflo(fx_c)))

// SYSCALL: the call sees its own address in pc; 1 means leave, the
// dispatcher continues at pc.
#define FX_SYSCALL(addr)                       \
    FX_OP(addr, 0, fx_c->pc = FX_A(addr);      \
          if (psx_syscall(fx_c, 0)) goto fx_out)

// --- Control transfer (the delay slot follows as the next instruction) ---
#define FX_BRANCH_IF_(pc, mask, cond, target) \
    FX_OP(pc, mask, fx_taken = (cond); fx_target = FX_A(target); fx_fall = FX_A(pc) + 8)
#define FX_BEQ(pc, rs, rt, target) \
    FX_BRANCH_IF_(pc, FX_R(rs) | FX_R(rt), fx_c->gpr[rs] == fx_c->gpr[rt], target)
#define FX_BNE(pc, rs, rt, target) \
    FX_BRANCH_IF_(pc, FX_R(rs) | FX_R(rt), fx_c->gpr[rs] != fx_c->gpr[rt], target)
#define FX_BLEZ(pc, rs, target) FX_BRANCH_IF_(pc, FX_R(rs), (int32_t)fx_c->gpr[rs] <= 0, target)
#define FX_BGTZ(pc, rs, target) FX_BRANCH_IF_(pc, FX_R(rs), (int32_t)fx_c->gpr[rs] > 0, target)
#define FX_J(pc, target) FX_BRANCH_IF_(pc, 0, true, target)
// JAL writes the link register at once (the delay slot sees it).
#define FX_JAL(pc, callee) \
    FX_OP(pc, FX_R(31), fx_target = FX_A(callee); fx_taken = true; FX_SET(31, FX_A(pc) + 8))
#define FX_JR(pc, rs) FX_OP(pc, FX_R(rs), fx_target = fx_c->gpr[rs]; fx_taken = true)
#define FX_JALR(pc, rd, rs) \
    FX_OP(pc, FX_R(rs) | FX_R(rd), fx_target = fx_c->gpr[rs]; fx_taken = true; FX_SET(rd, FX_A(pc) + 8))

// After the delay slot of a branch to a label of this function.
#define FX_BRANCH(target, fall)                               \
    psx_block_exit(fx_c, fx_taken ? fx_target : fx_fall);     \
    if (fx_taken) goto fx_L##target;                          \
    FX_BLOCK(fall)
// After the delay slot of a branch into another function.
#define FX_BRANCH_OUT(fall)                                   \
    psx_block_exit(fx_c, fx_taken ? fx_target : fx_fall);     \
    if (fx_taken) {                                           \
        fx_c->pc = fx_target;                                 \
        goto fx_out;                                          \
    }                                                         \
    FX_BLOCK(fall)
// After the delay slot of JAL/JALR/JR/J out of the function: pc = target, leave.
#define FX_LEAVE()                        \
    do {                                  \
        psx_block_exit(fx_c, fx_target);  \
        fx_c->pc = fx_target;             \
        goto fx_out;                      \
    } while (0)
// Running off the end into the next guest function (no flush, no check).
#define FX_FALLTHROUGH(next)     \
    do {                         \
        fx_c->pc = FX_A(next);   \
        goto fx_out;             \
    } while (0)

namespace qfix {

using FixtureFn = void (*)(CPUState*);

// Dispatch rows: one per entry (called with pc 0) and one per resume address
// (called with pc = that address).
class Table {
public:
    void add(uint32_t entry, FixtureFn fn, std::initializer_list<uint32_t> resumes = {})
    {
        rows_.push_back({entry, fn, false});
        for (uint32_t r : resumes) rows_.push_back({r, fn, true});
    }
    struct Row {
        uint32_t addr;
        FixtureFn fn;
        bool resume;
    };
    const Row* find(uint32_t pc) const
    {
        for (const Row& r : rows_)
            if (r.addr == pc) return &r;
        return nullptr;
    }

private:
    std::vector<Row> rows_;
};

struct RunResult {
    int dispatches = 0;
    uint32_t missed_pc = 0;  // non-zero: no row for this pc
};

// A freshly booted core: guest time at 0, the context initialised, RAM zero.
inline void boot(CPUState* c)
{
    psx_cycles_reset_for_boot();
    psx_cpu_state_init(c);
    std::memset(g_psx_ram, 0, g_psx_ram_size);
}

// Dispatches from `pc` until the guest code returns (pc 0), a pc has no row,
// or max_dispatches calls have been made.
inline RunResult run(CPUState* c, const Table& t, uint32_t pc, int max_dispatches = 1000000)
{
    RunResult r;
    while (pc != 0 && r.dispatches < max_dispatches) {
        const Table::Row* row = t.find(pc);
        if (!row) {
            r.missed_pc = pc;
            break;
        }
        c->pc = row->resume ? pc : 0;
        row->fn(c);
        r.dispatches++;
        psx_rfe_escape_check(c);
        pc = c->pc;
    }
    c->pc = pc;
    return r;
}

inline const Table* g_dispatch_table = nullptr;

inline void dispatch_fixture(CPUState* c, uint32_t pc) { run(c, *g_dispatch_table, pc); }

// psx_dispatch runs `t` (null: no back end). The table must outlive its use.
inline void install_dispatch(const Table* t)
{
    static const PsxBiosImage image = {};
    static const PsxBiosBackend backend = {&image, dispatch_fixture, nullptr, nullptr, 0, nullptr, 0};
    g_dispatch_table = t;
    psx_bios_active = t ? &backend : nullptr;
}

}  // namespace qfix
