// The translated-function contract on fixture functions: the load-credit
// model, calls and returns through pc, resume addresses, unaligned words.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tests/kit/fixture_fn.h"

namespace {

std::vector<uint64_t> g_probe;
// Stores the running cycle total, not a cost. Each cost is the gap between two neighbouring
// probes, so a fixture needs one probe before its first instruction and one after each instruction
// it measures.
#define PROBE() g_probe.push_back(psx_get_cycle_count())

// Cycles charged by each instruction between probes.
std::vector<uint64_t> costs()
{
    std::vector<uint64_t> d;
    // Starts at 1 because n probes bound n - 1 instructions; with no probe or a single one the
    // result is empty.
    for (size_t i = 1; i < g_probe.size(); i++) d.push_back(g_probe[i] - g_probe[i - 1]);
    return d;
}

class Contract : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("PSX_ICACHE", "0", 1);  // fetches cost nothing here; the cache has its own tests
        qfix::boot(&c);
        // Puts the next service at cycle 1,073,741,824, while these fixtures charge a few dozen
        // cycles at most, so no device work mixes into the measured costs.
        psx_next_service_cycle = 1u << 30;
        g_probe.clear();
        c.gpr[4] = 0x80001000;  // a0: a RAM word
        psx_write_word(0x80001000, 41);
    }
    CPUState c;
};

// lw t0; four instructions that leave t0 alone; one that reads t0; jr ra.
void fx_load_then_use(CPUState* ctx)
{
    FX_BEGIN(ctx, 80010000);
    FX_START();
    FX_BLOCK(80010000);
    PROBE();
    FX_LW(80010000, 8, 0, 4);
    PROBE();
    FX_ADDIU(80010004, 9, 0, 1);  // delay slot of the load
    PROBE();
    FX_ADDIU(80010008, 10, 0, 2);
    PROBE();
    FX_ADDIU(8001000C, 11, 0, 3);
    PROBE();
    FX_ADDIU(80010010, 12, 0, 4);
    PROBE();
    // Adds the loaded 41 to the 1 that the delay slot put in t1, which gives the 42 expected in
    // v0.
    FX_ADDU(80010014, 2, 8, 9);  // reads t0
    PROBE();
    FX_JR(80010018, 31);
    PROBE();
    FX_NOP(8001001C);
    PROBE();
    FX_LEAVE();
    FX_END();
}

TEST_F(Contract, LoadChargesItsLatencyThenItsTargetCarriesCredits)
{
    qfix::Table t;
    t.add(0x80010000, fx_load_then_use);
    const qfix::RunResult r = qfix::run(&c, t, 0x80010000);
    EXPECT_EQ(r.dispatches, 1);
    EXPECT_EQ(r.missed_pc, 0u);
    EXPECT_EQ(c.gpr[2], 42u);
    // load 1 + 7; delay slot 1; three credits; the reader spends one and
    // clears the last; then credits are gone.
    EXPECT_EQ(costs(), (std::vector<uint64_t>{8, 1, 0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(c.load_credit[8], 0);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
    EXPECT_EQ(g_psx_cyc_batch, 0u) << "the outermost epilogue flushes";
    EXPECT_EQ(psx_cycle_count, 11u);
}

void fx_two_loads(CPUState* ctx)
{
    FX_BEGIN(ctx, 80010100);
    FX_START();
    FX_BLOCK(80010100);
    PROBE();
    FX_LW(80010100, 8, 0, 4);
    PROBE();
    FX_LW(80010104, 9, 0, 4);  // reads nothing the first load wrote
    PROBE();
    // Sits in the second load's delay slot and costs 1. The next nop is free because it spends one
    // of t1's credits, which is why 4 remain of the 5 at the end.
    FX_NOP(80010108);
    PROBE();
    FX_NOP(8001010C);
    PROBE();
    FX_LEAVE();
    FX_END();
}

TEST_F(Contract, BackToBackLoadsCancelTheFirstLoadsCredits)
{
    qfix::Table t;
    t.add(0x80010100, fx_two_loads);
    c.gpr[31] = 0;
    qfix::run(&c, t, 0x80010100);
    // second load: 1 + 5; its delay slot 1; then its own credits.
    EXPECT_EQ(costs(), (std::vector<uint64_t>{8, 6, 1, 0}));
    EXPECT_EQ(c.load_credit[8], 0) << "the first load's credits never became usable";
    EXPECT_EQ(c.load_credit[9], 4);
}

// Loads t0 twice with nothing between, so the second load finds its own target still pending. The
// first load's credits then go to neither register: slots 0 and 8 both stay at 0.
TEST_F(Contract, LoadIntoThePendingRegisterCommitsToSlotZero)
{
    psx_next_service_cycle = 1u << 30;
    // Makes the steps charge the batch as they would inside a translated function. The steps are
    // called directly here, with no FX_BEGIN or FX_END around them, so the test sets the flag and
    // clears it again itself.
    g_psx_cyc_bb_defer = 1;
    psx_cyc_load_word(&c, 0x80001000, 8, FX_R(4));
    psx_cyc_load_word(&c, 0x80001000, 8, FX_R(4));
    EXPECT_EQ(c.load_last_target, 0);
    EXPECT_EQ(c.load_credit[0], 0);
    EXPECT_EQ(c.load_credit[8], 0);
    EXPECT_EQ(psx_get_cycle_count(), 8u + 6u);
    g_psx_cyc_bb_defer = 0;
}

TEST_F(Contract, FastLoadsLeaveUnmappedSegmentsToTheAccessors)
{
    // Gives physical 0x100 a nonzero word. A fast load that merely masked the segment bits off
    // 0xC0000100 would return 5; going through the accessors gives 0 and counts one ignored read
    // per load.
    psx_write_word(0x80000100, 5);
    const uint64_t kseg2 = g_kseg2_ignored_reads;
    EXPECT_EQ(psx_cyc_load_word(&c, 0xC0000100, 8, 0), 0u) << "not the RAM word at physical 0x100";
    EXPECT_EQ(psx_cyc_load_half(&c, 0xC0000100, 8, 0), 0u);
    EXPECT_EQ(g_kseg2_ignored_reads, kseg2 + 2);
}

TEST(ContractEnv, LoadDelayOffChargesNothingAndLeavesCredits)
{
    setenv("PSX_LOAD_DELAY", "0", 1);
    CPUState c;
    qfix::boot(&c);
    psx_write_word(0x80000040, 0x12345678);
    // Seeds a credit at the current index so that a timing step taken by mistake would show, for
    // instance as 3 dropping to 2. The pending target must likewise stay at 32, the value for no
    // load pending.
    c.load_credit[5] = 3;
    c.load_credit_index = 5;
    EXPECT_EQ(psx_cyc_load_word(&c, 0x80000040, 8, FX_R(4)), 0x12345678u);
    EXPECT_EQ(psx_cyc_load_half(&c, 0x80000042, 8, FX_R(4)), 0x1234u);
    EXPECT_EQ(psx_get_cycle_count(), 0u);
    EXPECT_EQ(c.load_credit[5], 3);
    EXPECT_EQ(c.load_credit_index, 5);
    EXPECT_EQ(c.load_pending_target, 32);
}

// A: calls B, then returns v0 = v1 + 1. B: v1 = 5.
void fx_caller(CPUState* ctx)
{
    FX_BEGIN(ctx, 80020000);
    // The jal at 80020008 links to the instruction after its delay slot, 80020008 + 8 = 80020010.
    // Listing that address lets the function be entered again there when the callee returns.
    FX_RESUME(80020010);
    FX_START();
    FX_BLOCK(80020000);
    FX_ADDIU(80020000, 29, 29, -8);
    FX_SW(80020004, 31, 0, 29);
    FX_JAL(80020008, 80030000);
    FX_NOP(8002000C);
    FX_LEAVE();
    FX_BLOCK(80020010);
    // The jal replaced ra with 80020010, so the caller's own return address has to come back from
    // the stack. Without this load the jr below would go to the resume address again.
    FX_LW(80020010, 31, 0, 29);
    FX_ADDIU(80020014, 2, 3, 1);
    FX_JR(80020018, 31);
    FX_ADDIU(8002001C, 29, 29, 8);
    FX_LEAVE();
    FX_END();
}

// Starts nonzero so that the 0 checked later can only have been written by the callee.
uint32_t g_callee_saw_pc = 1;
uint32_t g_callee_saw_ra = 0;
void fx_callee(CPUState* ctx)
{
    // Both values are taken before FX_BEGIN, so they show the state exactly as the callee was
    // entered with it.
    g_callee_saw_pc = ctx->pc;
    g_callee_saw_ra = ctx->gpr[31];
    FX_BEGIN(ctx, 80030000);
    FX_START();
    FX_BLOCK(80030000);
    FX_JR(80030000, 31);
    FX_ADDIU(80030004, 3, 0, 5);
    FX_LEAVE();
    FX_END();
}

TEST_F(Contract, CallsAndReturnsTravelThroughPcNotTheNativeStack)
{
    qfix::Table t;
    t.add(0x80020000, fx_caller, {0x80020010});
    t.add(0x80030000, fx_callee);
    c.gpr[29] = 0x801FFF00;
    c.gpr[31] = 0;
    // The caller alone: it leaves with pc = the callee and ra = its resume address.
    c.pc = 0;
    fx_caller(&c);
    EXPECT_EQ(c.pc, 0x80030000u);
    EXPECT_EQ(c.gpr[31], 0x80020010u);
    EXPECT_EQ(g_psx_last_fn_entry, 0x80020000u);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);

    // The direct call above lowered sp by 8 and left ra at the resume address. Both are set back
    // so the full run starts clean and its final jr ra yields pc 0, which ends it.
    c.gpr[29] = 0x801FFF00;
    c.gpr[31] = 0;
    const qfix::RunResult r = qfix::run(&c, t, 0x80020000);
    EXPECT_EQ(r.dispatches, 3);  // caller, callee, caller resumed
    EXPECT_EQ(r.missed_pc, 0u);
    EXPECT_EQ(g_callee_saw_pc, 0u) << "entries are called with pc 0";
    EXPECT_EQ(g_callee_saw_ra, 0x80020010u);
    EXPECT_EQ(c.gpr[2], 6u);
    EXPECT_EQ(c.gpr[29], 0x801FFF00u);
    EXPECT_EQ(c.pc, 0u);
    EXPECT_EQ(psx_read_word(0x801FFEF8), 0u) << "the saved ra was 0";
    EXPECT_EQ(g_debug_last_store_pc, 0x80020004u);
}

// Entering at an address not named by FX_RESUME must not skip code. The stack pointer proves it:
// 0x801FFF00 - 8 = 0x801FFEF8 only if the very first instruction ran.
TEST_F(Contract, UnlistedResumeAddressStartsAtTheTop)
{
    c.gpr[29] = 0x801FFF00;
    c.pc = 0x80020014;  // inside the function, not a resume address
    fx_caller(&c);
    EXPECT_EQ(c.pc, 0x80030000u) << "ran from the first instruction up to the call";
    EXPECT_EQ(c.gpr[29], 0x801FFEF8u);
}

TEST_F(Contract, UnalignedWordMergesAreLittleEndian)
{
    psx_write_word(0x80000100, 0x44332211);
    const uint32_t old = 0xAABBCCDD;
    const uint32_t lwl[4] = {0x11BBCCDD, 0x2211CCDD, 0x332211DD, 0x44332211};
    const uint32_t lwr[4] = {0x44332211, 0xAA443322, 0xAABB4433, 0xAABBCC44};
    for (uint32_t k = 0; k < 4; k++) {
        // Memory holds the bytes 11 22 33 44 in address order. At k = 1, lwl puts bytes 1 and 0 in
        // the top half and keeps CCDD, giving 2211CCDD; lwr puts bytes 3 to 1 in the low three
        // bytes and keeps AA, giving AA443322.
        EXPECT_EQ(psx_lwl(&c, 0x80000100 + k, old, 8, 0), lwl[k]) << k;
        EXPECT_EQ(psx_lwr(&c, 0x80000100 + k, old, 8, 0), lwr[k]) << k;
    }
    const uint32_t swl[4] = {0x443322AA, 0x4433AABB, 0x44AABBCC, 0xAABBCCDD};
    const uint32_t swr[4] = {0xAABBCCDD, 0xBBCCDD11, 0xCCDD2211, 0xDD332211};
    for (uint32_t k = 0; k < 4; k++) {
        // Each store changes the word, so it is restored before every one. At k = 1, swl writes
        // the register's top bytes AA and BB to addresses 1 and 0, giving 4433AABB; swr writes
        // BBCCDD to addresses 3 to 1, giving BBCCDD11.
        psx_write_word(0x80000100, 0x44332211);
        psx_swl(&c, 0x80000100 + k, old);
        EXPECT_EQ(psx_read_word(0x80000100), swl[k]) << k;
        psx_write_word(0x80000100, 0x44332211);
        psx_swr(&c, 0x80000100 + k, old);
        EXPECT_EQ(psx_read_word(0x80000100), swr[k]) << k;
    }
}

// In C++, dividing by zero and 0x80000000 / -1 are undefined and may trap on the host, so the
// operations need defined results. By zero, hi keeps the dividend and lo is all ones, or 1 for a
// negative signed dividend. Ordinary signed division truncates toward zero: -7 / 2 gives -3,
// remainder -1.
TEST_F(Contract, DivisionCornerCasesDoNotTrap)
{
    struct Case {
        bool is_signed;
        uint32_t n, d, lo, hi;
    } cases[] = {
        {true, 7, 0, 0xFFFFFFFF, 7},
        {true, 0, 0, 0xFFFFFFFF, 0},
        {true, 0xFFFFFFF9, 0, 1, 0xFFFFFFF9},
        {false, 7, 0, 0xFFFFFFFF, 7},
        {true, 0x80000000, 0xFFFFFFFF, 0x80000000, 0},
        {true, 0xFFFFFFF9, 2, 0xFFFFFFFD, 0xFFFFFFFF},
        {false, 0xFFFFFFF9, 2, 0x7FFFFFFC, 1},
    };
    for (const Case& k : cases) {
        if (k.is_signed)
            psx_op_div(&c, k.n, k.d);
        else
            psx_op_divu(&c, k.n, k.d);
        EXPECT_EQ(c.lo, k.lo) << k.n << "/" << k.d;
        EXPECT_EQ(c.hi, k.hi) << k.n << "/" << k.d;
    }
}

}  // namespace
