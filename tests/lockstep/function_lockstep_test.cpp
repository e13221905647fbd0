// Function lockstep around translated game functions run by the dirty-RAM
// dispatch: agreeing functions are checked segment by segment, every kind of
// disagreement is caught with its details, and the replay leaves guest
// memory and guest time exactly as the native run left them.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/interpreter.h"
#include "runtime/game_code.h"
#include "tests/kit/mips_asm.h"
#include "tests/lockstep/lockstep_machine.h"

namespace qls {
namespace {

class FunctionLockstep : public Machine {
protected:
    void SetUp() override
    {
        Machine::SetUp();
        ls_func_set_window(0, 100);
    }
    const LsFuncDivergence& div() { return *ls_func_divergence(); }
};

TEST_F(FunctionLockstep, AgreeingFunctionsPassSegmentBySegment)
{
    call_caller();
    // The caller up to its call, kSum, the caller from its resume address.
    EXPECT_EQ(div().segments_checked, 3u);
    EXPECT_EQ(div().found, 0u) << func_json();
    EXPECT_EQ(psx_read_word(kData + 8), kSumV0);
    EXPECT_EQ(c.gpr[3], kSumV0 + 1);
    call_caller();
    EXPECT_EQ(div().segments_checked, 6u);
    EXPECT_EQ(g_ls_mode, 0);
    EXPECT_EQ(g_ls_replay_active, 0);
}

TEST_F(FunctionLockstep, EachDisagreementIsCaughtWithItsDetails)
{
    struct Case {
        Flaw flaw;
        uint32_t kind, pc, addr, expected, actual, reg;
    } cases[] = {
        {Flaw::ReadAddr, LS_FUNC_READ_ADDR, kSum + 4, kData + 4, kData + 4, kData + 8, 0},
        {Flaw::WriteValue, LS_FUNC_WRITE_VAL, kSum + 0xC, kData + 8, kSumV0, kSumV0 + 1, 0},
        {Flaw::Reg, LS_FUNC_GPR, kRet, 0, kSumV0 + 1, kSumV0 + 2, 3},
        // lw, lw, sw, lbu, sb and the extra read: five of six consumed.
        {Flaw::ExtraRead, LS_FUNC_TRACE_LEFTOVER, kRet, kData + 2, 6, 5, 0},
        // lw, lw, sw, lbu recorded; the interpreted sb finds nothing.
        {Flaw::MissingWrite, LS_FUNC_TRACE_EXHAUSTED, kSum + 0x1C, 0, 4, 4, 0},
        {Flaw::KusegReturn, LS_FUNC_PC, kRet, 0, kRet, kRet & 0x1FFFFFFF, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(ls_func_kind_name(k.kind));
        // The first divergence stays latched for the life of the process, so
        // each case runs in a fresh one.
        EXPECT_EXIT(
            {
                set_flaw(k.flaw);
                s_frame_count = 42;
                call_sum();
                const LsFuncDivergence& d = div();
                const bool ok = d.found == 1 && d.kind == k.kind && d.frame == 42 && d.entry == kSum &&
                                d.pc == k.pc && d.addr == k.addr && d.expected == k.expected &&
                                d.actual == k.actual && d.reg == k.reg && d.segments_checked == 1;
                if (!ok) fprintf(stderr, "%s\n", func_json().c_str());
                exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(FunctionLockstep, InstructionsTheReplayCannotRunAreReportedNotRun)
{
    struct Case {
        const char* what;
        uint32_t word, a0, kind, pc, expected, actual, reg;
    } cases[] = {
        {"reserved opcode", kReservedWord, kData, LS_FUNC_UNSUPPORTED, kOdd + 4, kReservedWord, 0, 0},
        // Any other call would reach the guest's handler or switch threads.
        {"system call", qasm::syscall(), kData, LS_FUNC_UNSUPPORTED, kOdd + 4, qasm::syscall(), 0, 0},
        // Entering a critical section only changes the context: it is replayed
        // (and here sets v0, which the native body left alone).
        {"critical section", qasm::syscall(), 1, LS_FUNC_GPR, kRet, 0, 3, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EXIT(
            {
                place_game(k.word);
                c.gpr[4] = k.a0;
                c.gpr[31] = kRet;
                run_from(&c, kOdd, kRet);
                const LsFuncDivergence& d = div();
                const bool ok = d.found == 1 && d.kind == k.kind && d.entry == kOdd && d.pc == k.pc &&
                                d.expected == k.expected && d.actual == k.actual && d.reg == k.reg &&
                                g_unsupported_seen == 0 && c.gpr[2] == 3;
                if (!ok) fprintf(stderr, "%s\n", func_json().c_str());
                exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(FunctionLockstep, TheFirstDivergenceStaysAndItsJsonNamesIt)
{
    set_flaw(Flaw::WriteValue);
    s_frame_count = 7;
    call_sum();
    ASSERT_EQ(div().kind, (uint32_t)LS_FUNC_WRITE_VAL);
    // Nothing is armed any more: a second, different flaw leaves the record alone.
    set_flaw(Flaw::ReadAddr);
    call_sum();
    EXPECT_EQ(div().kind, (uint32_t)LS_FUNC_WRITE_VAL);
    EXPECT_EQ(div().segments_checked, 1u);

    const std::string text = func_json();
    EXPECT_EQ(text.rfind("{\"found\":1,\"kind\":\"write-val\",\"frame\":7,\"entry\":\"0x80020000\","
                         "\"pc\":\"0x8002000C\",\"addr\":\"0x80140008\",\"interp_expected\":\"0x11223349\","
                         "\"compiled_actual\":\"0x1122334A\",\"reg\":0,\"segments_checked\":1,",
                         0),
              0u)
        << text;
    const qtest::Json j = parse(text);
    EXPECT_EQ(j["window"][0].num, 0);
    EXPECT_EQ(j["window"][1].num, 100);
    EXPECT_EQ(j["trace_ops"].num, 5);
    EXPECT_EQ(j["replay_ops"].num, 3) << "the replay stopped at the store";
    EXPECT_EQ(j["div_idx"].num, 3);
    ASSERT_EQ(j["trace"].items.size(), 5u);
    EXPECT_EQ(j["trace"][0].str, "R4:80140000=11223344");
    EXPECT_EQ(j["trace"][2].str, "W4:80140008=1122334A");
    EXPECT_EQ(j["trace"][4].str, "W1:8014000C=00000044");
    // A small buffer keeps what fits and is still closed.
    char small[200];
    std::memset(small, 'x', sizeof small);
    const int n = ls_get_func_json(small, 120);
    ASSERT_GE(n, 2);
    EXPECT_LT(n, 120);
    EXPECT_EQ(std::string(small + n - 2), "]}");
    EXPECT_EQ(small[120], 'x');
}

TEST_F(FunctionLockstep, ReplayLeavesMemoryAndGuestTimeAsTheNativeRunLeftThem)
{
    // The native code writes v0 + 1; the interpreted replay would write v0.
    set_flaw(Flaw::WriteValue);
    ls_func_set_window(0, 0);
    call_caller();
    const uint64_t cycles_off = psx_get_cycle_count();
    const CPUState off = c;
    const uint64_t stores_off = g_guest_store_count;

    SetUp();
    set_flaw(Flaw::WriteValue);
    call_caller();
    ASSERT_EQ(div().found, 1u);
    EXPECT_EQ(psx_read_word(kData + 8), kSumV0 + 1);
    EXPECT_EQ(psx_get_cycle_count(), cycles_off);
    EXPECT_EQ(g_guest_store_count - stores_off, stores_off) << "the replay stored nothing";
    EXPECT_EQ(std::memcmp(c.gpr, off.gpr, sizeof c.gpr), 0);
}

TEST_F(FunctionLockstep, SkippedCallsAreCountedByWhy)
{
    // Outside the frame window [5, 9].
    ls_func_set_window(5, 9);
    for (uint64_t frame : {4u, 5u, 9u, 10u}) {
        s_frame_count = frame;
        call_sum();
    }
    EXPECT_EQ(div().skipped_disabled, 2u);
    EXPECT_EQ(div().segments_checked, 2u);
    // A native function that never reaches a block leader.
    s_frame_count = 6;
    c.gpr[31] = kRet;
    EXPECT_EQ(run_from(&c, kPlain, kRet), 1);
    EXPECT_EQ(div().skipped_unhandled, 1u);
    // An exception delivered meanwhile, and a trace that overflowed.
    set_flaw(Flaw::Exception);
    call_sum();
    EXPECT_EQ(div().skipped_irq, 1u);
    set_flaw(Flaw::Flood);
    call_sum();
    EXPECT_EQ(div().skipped_overflow, 1u);
    // Another user holds the trace.
    set_flaw(Flaw::None);
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    call_sum();
    EXPECT_EQ(div().skipped_conflict, 1u);
    ASSERT_EQ(ls_shadow_record_end(nullptr, nullptr), 1);
    // The shadow check cannot start while function lockstep runs.
    set_flaw(Flaw::NestedShadow);
    call_sum();
    EXPECT_EQ(g_nested_record_begin, 0);
    EXPECT_EQ(g_nested_replay_begin, 0);
    EXPECT_EQ(div().segments_checked, 3u);
    EXPECT_EQ(div().found, 0u) << func_json();
}

TEST_F(FunctionLockstep, RecordOnlyCountsWithoutReplaying)
{
    ls_func_set_record_only(1);
    set_flaw(Flaw::WriteValue);
    call_caller();
    EXPECT_EQ(div().segments_checked, 3u);
    EXPECT_EQ(div().found, 0u);
}

TEST_F(FunctionLockstep, ArmedAndEvaluatedThroughTheFreeFunctions)
{
    // The same steps as around a dispatch: enter, leaders, exit.
    set_flaw(Flaw::Reg);
    c.gpr[4] = kData;
    c.gpr[31] = kRet;
    ls_func_enter(kSum, &c);
    c.pc = 0;
    ASSERT_EQ(psx_dispatch_game_compiled(&c, kSum), 1);
    ls_func_exit(kCaller, &c, 1);  // not the function that was armed
    EXPECT_EQ(div().skipped_conflict, 1u);
    ls_func_enter(kSum, &c);
    c.gpr[4] = kData;
    c.gpr[31] = kRet;
    c.pc = 0;
    ASSERT_EQ(psx_dispatch_game_compiled(&c, kSum), 1);
    ls_func_exit(kSum, &c, 1);
    EXPECT_EQ(div().kind, (uint32_t)LS_FUNC_GPR);
    EXPECT_EQ(div().reg, 3u);
}

}  // namespace
}  // namespace qls
