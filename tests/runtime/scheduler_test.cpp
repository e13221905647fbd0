// The run loop, the guest-thread switch in both modes, the system calls and
// the traps, on fixture guest code.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fiber.h"
#include "runtime/cycles.h"
#include "runtime/dispatch.h"
#include "runtime/exception.h"
#include "runtime/fatal.h"
#include "runtime/fiber_threads.h"
#include "runtime/host_fiber.h"
#include "runtime/interrupts.h"
#include "runtime/scheduler.h"
#include "runtime/traps.h"
#include "tests/kit/fixture_fn.h"
#include "tests/kit/paths.h"

namespace {

// Kernel layout of the fixtures: process record, TCB table.
constexpr uint32_t kPcb = 0x80000200;
// Each TCB takes 0xC0 bytes, so tcb(1) is 0x800010C0 and tcb(2) is 0x80001180.
constexpr uint32_t kTable = 0x80001000;
constexpr uint32_t kChangeTh = 0x80030000;  // a0 = 3; syscall; jr ra
constexpr uint32_t tcb(int i) { return kTable + 0xC0u * (uint32_t)i; }

// What the fixture threads push, in the order they ran. It is global because guest functions only
// receive a CPUState, so SetUp has to empty it for each test.
std::vector<uint32_t> g_trace;

// The guest side of a thread switch. The caller puts the target TCB in a1 and jumps here with ra
// behind its own call. A switched-out caller continues at that ra and not in this function, which
// is why there is no resume entry for 80030008.
void fx_change_th(CPUState* ctx)
{
    FX_BEGIN(ctx, 80030000);
    FX_START();
    FX_BLOCK(80030000);
    FX_ADDIU(80030000, 4, 0, 3);
    FX_SYSCALL(80030004);
    FX_JR(80030008, 31);
    FX_NOP(8003000C);
    FX_LEAVE();
    FX_END();
}

// Each test gets a booted CPU, a dispatch table that already knows ChangeThread, and an empty
// trace. A test then adds its own guest functions, writes the kernel records with threads() if it
// needs threads, and enters through psx_scheduler_run or calls a runtime function directly.
class Sched : public ::testing::Test {
protected:
    CPUState c;
    qfix::Table table;

    void SetUp() override
    {
        setenv("PSX_ICACHE", "0", 1);
        qfix::boot(&c);
        interrupts_init();
        // The interrupt code keeps a pointer into c, and googletest builds a new fixture object
        // for each test, so the pointer must be set again each time.
        psx_irq_set_cause_ptr(&c.cop0[PSX_COP0_CAUSE]);
        table.add(kChangeTh, fx_change_th);
        // The table is handed over by address, so functions that a test adds after SetUp are still
        // found.
        qfix::install_dispatch(&table);
        g_trace.clear();
    }

    // n TCBs, thread 0 current; thread i starts at entry[i] with sp and a1 set.
    void threads(int n, const std::vector<uint32_t>& entries)
    {
        // The word at 0x108 leads to the process record, whose first word is the current TCB. The
        // words at 0x110 and 0x114 give the table's start and its size in bytes, 0x180 for two
        // threads.
        psx_write_word(0x108, kPcb);
        psx_write_word(kPcb, tcb(0));
        psx_write_word(0x110, kTable);
        psx_write_word(0x114, 0xC0u * (uint32_t)n);
        for (int i = 0; i < n; i++) {
            psx_write_word(tcb(i), PSX_TCB_IN_USE);
            // With fewer entries than threads the last entry serves the rest: forty threads given
            // one address all start there. The list must not be empty, or size() - 1 wraps around.
            psx_write_word(tcb(i) + 0x88, entries[(size_t)i < entries.size() ? i : entries.size() - 1]);
            // Stacks lie 0x1000 bytes apart going down: thread 0 starts at 0x801FF000, thread 1 at
            // 0x801FE000.
            psx_write_word(tcb(i) + 8 + 4 * 29, 0x801FF000 - 0x1000u * (uint32_t)i);  // sp
            // Each thread starts with its own TCB in a1, from which fx_chain computes the next
            // one.
            psx_write_word(tcb(i) + 8 + 4 * 5, tcb(i));                               // a1
            // The restore shifts the interrupt-enable pairs back by one place, so 0x404 becomes
            // 0x401 in the running thread.
            psx_write_word(tcb(i) + 0x94, 0x404);  // SR as saved: interrupts on after the restore
        }
    }
};

// --- The run loop ---

void fx_reset(CPUState* ctx)
{
    FX_BEGIN(ctx, BFC00000);
    FX_START();
    FX_BLOCK(BFC00000);
    FX_ADDIU(BFC00000, 2, 0, 0x55);
    FX_JR(BFC00004, 0);  // returns to pc 0
    FX_NOP(BFC00008);
    FX_LEAVE();
    FX_END();
}

// Without threads() there is no current TCB, so the loop starts from c.pc. A function that returns
// with pc 0 has nowhere to continue, and the loop reports this as the guest having returned.
TEST_F(Sched, ResetFunctionReturningPcZeroEndsTheRun)
{
    table.add(0xBFC00000, fx_reset);
    ASSERT_EQ(c.pc, 0xBFC00000u) << "no thread at cold boot: the boot pc runs";
    EXPECT_EQ(psx_scheduler_run(&c), 0);
    EXPECT_EQ(c.gpr[2], 0x55u);
    EXPECT_EQ(g_in_scheduler_run, 0);
    EXPECT_EQ(g_sched_escape.code, (uint32_t)SCHED_ESCAPE_GUEST_RETURNED);
}

// Charges guest time, then asks for a resume at 0x80060000 (a savestate load).
void fx_loader(CPUState* ctx)
{
    FX_BEGIN(ctx, 80070000);
    FX_START();
    FX_BLOCK(80070000);
    // The 40 cycles are still pending in the batch when the resume leaves this frame for good, so
    // the block needs no exit of its own.
    FX_OP(80070000, 0, psx_cyc_charge(40); psx_scheduler_resume_at(0x80060000));
    FX_END();
}

void fx_resumed(CPUState* ctx)
{
    FX_BEGIN(ctx, 80060000);
    FX_START();
    FX_BLOCK(80060000);
    // The nesting count seen here should cover this function alone. Had the abandoned loader frame
    // stayed counted, the value would be above 1.
    FX_OP(80060000, 0, g_trace.push_back(g_psx_cyc_bb_defer));
    FX_JR(80060004, 0);
    FX_NOP(80060008);
    FX_LEAVE();
    FX_END();
}

// The loader never unwinds, so the loop itself has to put right what that frame left behind: the
// nesting count and the charged but uncommitted cycles. The count is read before the run because
// only the difference shows whether the 40 cycles were dropped.
TEST_F(Sched, ResumeAtRunsThePcOnAFreshStackAndDropsTheBatch)
{
    table.add(0x80070000, fx_loader);
    table.add(0x80060000, fx_resumed);
    c.pc = 0x80070000;
    const uint64_t before = psx_get_cycle_count();
    EXPECT_EQ(psx_scheduler_run(&c), 0);
    ASSERT_EQ(g_trace.size(), 1u);
    EXPECT_EQ(g_trace[0], 1u) << "the abandoned frame's nesting count was reset before the resume";
    EXPECT_LT(psx_get_cycle_count() - before, 40u) << "the pending batch is dropped";
    // The note of the resume outlives the run, so both the flag and the pc can still be asked for
    // here.
    EXPECT_EQ(psx_scheduler_top_level_resume_active(), 1);
    EXPECT_EQ(psx_compiled_irq_resume_pc(), 0x80060000u);
}

TEST_F(Sched, ResumeAtAnUndispatchablePcHalts)
{
    // EXPECT_EXIT runs its statement in a child process that shares the working directory.
    // Changing to a temporary directory first lets the parent read the crash note the child wrote.
    qtest::TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EXIT(psx_scheduler_resume_at(PSX_EXC_SENTINEL), ::testing::ExitedWithCode(1),
                "savestate restore: non-dispatchable resume PC 0x80000048");
    EXPECT_EQ(qtest::read_file(dir.file("psx_crash.txt")), "savestate restore: non-dispatchable resume PC 0x80000048\n");
}

// With no run loop active there is nothing to escape to, so the request returns to its caller and
// the flag stays set until it is cleared.
TEST_F(Sched, LobbyRequestOutsideTheLoopOnlySetsTheFlag)
{
    psx_request_return_to_lobby();
    EXPECT_EQ(psx_return_to_lobby_requested(), 1);
    psx_clear_return_to_lobby();
    EXPECT_EQ(psx_return_to_lobby_requested(), 0);
}

// --- Two threads ping-pong through ChangeThread ---

constexpr int kRounds = 200;

// s0 = 0; loop: trace tag + s0; ChangeThread(a1 = other); s0++; until s0 = kRounds; return.
#define PING_THREAD(name, base, tag, other)                                            \
    void name(CPUState* ctx)                                                           \
    {                                                                                  \
        FX_BEGIN(ctx, base##0000);                                                     \
        FX_RESUME(base##0014);                                                         \
        FX_START();                                                                    \
        FX_BLOCK(base##0000);                                                          \
        FX_ADDIU(base##0000, 16, 0, 0);                                                \
        FX_BLOCK(base##0004);                                                          \
        FX_OP(base##0004, FX_R(16), g_trace.push_back((tag) + fx_c->gpr[16]));         \
        FX_OP(base##0008, FX_R(5), FX_SET(5, (other)));                                \
        FX_JAL(base##000C, 80030000);                                                  \
        FX_NOP(base##0010);                                                            \
        FX_LEAVE();                                                                    \
        FX_BLOCK(base##0014);                                                          \
        FX_ADDIU(base##0014, 16, 16, 1);                                               \
        FX_ADDIU(base##0018, 8, 0, kRounds);                                           \
        FX_BNE(base##001C, 16, 8, base##0004);                                         \
        FX_NOP(base##0020);                                                            \
        FX_BRANCH(base##0004, base##0024);                                             \
        FX_JR(base##0024, 0);                                                          \
        FX_NOP(base##0028);                                                            \
        FX_LEAVE();                                                                    \
        FX_END();                                                                      \
    }
// The base is pasted into the addresses: 8001 gives the entry 0x80010000 and the resume point
// 0x80010014. The round counter lives in s0, so the trace counts up correctly only if every switch
// saves and restores that register. A pushes 0xA000 to 0xA0C7 for its 200 rounds, B pushes 0xB000
// to 0xB0C7.
PING_THREAD(fx_thread_a, 8001, 0xA000, tcb(1))
PING_THREAD(fx_thread_b, 8002, 0xB000, tcb(0))

// The same program in HLE mode and in fiber mode (PSX_HLE_SCHEDULER=0).
class PingPong : public Sched, public ::testing::WithParamInterface<bool> {};

// Thread A starts and gives way after each push, so the pushes must alternate strictly, whether a
// switch swaps register contexts or fibers. A is the first to reach 200 rounds, since B's last
// ChangeThread brings it back, and A's return ends the run while B is still suspended.
TEST_P(PingPong, SameTraceInBothModes)
{
    const bool fibers = GetParam();
    // The mode is settled the first time it is asked for, so the variable has to be set before the
    // query on the next line.
    if (fibers) setenv("PSX_HLE_SCHEDULER", "0", 1);
    ASSERT_EQ(psx_hle_scheduler_enabled(), fibers ? 0 : 1);
    // The third argument lists further addresses at which the function can be entered. Without
    // 0x80010014, a switch back to A could not be dispatched to the instruction after its call.
    table.add(0x80010000, fx_thread_a, {0x80010014});
    table.add(0x80020000, fx_thread_b, {0x80020014});
    threads(2, {0x80010000, 0x80020000});
    // Only growth is compared below, so fibers that exist before the run do not matter.
    const uint64_t live = host_fiber_live_count();

    EXPECT_EQ(psx_scheduler_run(&c), 0);

    std::vector<uint32_t> expected;
    for (int i = 0; i < kRounds; i++) {
        expected.push_back(0xA000 + i);
        expected.push_back(0xB000 + i);
    }
    EXPECT_EQ(g_trace, expected);
    // The last ChangeThread left B waiting right after its call.
    EXPECT_EQ(psx_read_word(tcb(1) + 0x88), 0x80020014u);
    if (fibers) {
        // Fibers are counted apart from threads: two threads ran, yet only B needed a new fiber,
        // because A stayed on the one that called the loop.
        EXPECT_EQ(host_fiber_live_count() - live, 1u) << "one fiber for B; A runs on the thread's own";
        EXPECT_EQ(psx_host_threads_used(), 2u);
        EXPECT_EQ(psx_sched_current_tcb(&c), tcb(0));
    } else {
        EXPECT_EQ(host_fiber_live_count(), live);
        EXPECT_EQ(g_sched_return_tcb, 0u) << "B's end brought nothing back: the return switch was consumed";
    }
}

// Naming the running thread as the target is completed in place in both modes. The result 0 with
// pc 0 is the same answer that CriticalSections expects from a call that needs no transfer of
// control.
TEST_P(PingPong, ChangeThreadToTheRunningThreadSwitchesNothing)
{
    if (GetParam()) setenv("PSX_HLE_SCHEDULER", "0", 1);
    threads(2, {0x80010000});
    c.gpr[4] = 3;
    c.gpr[5] = tcb(0);
    c.gpr[PSX_REG_RA] = 0x80010014;
    c.pc = 0x80030004;
    // The 9 is a marker: it survives in HLE mode, whereas fiber mode records reason 1 even though
    // nothing is switched.
    g_pc0_reason = 9;
    EXPECT_EQ(psx_syscall(&c, 0), 0);
    EXPECT_EQ(c.pc, 0u);
    EXPECT_EQ(psx_sched_current_tcb(&c), tcb(0));
    EXPECT_EQ(g_pc0_reason, GetParam() ? 1u : 9u);
}

// The parameter is the mode itself: false gives the test suffix Hle, true gives Fibers.
INSTANTIATE_TEST_SUITE_P(Modes, PingPong, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fibers" : "Hle"; });

// Every thread runs the same code: ChangeThread to the next TCB.
void fx_chain(CPUState* ctx)
{
    FX_BEGIN(ctx, 80050000);
    FX_RESUME(8005000C);
    FX_START();
    FX_BLOCK(80050000);
    // Thread i enters with a1 = tcb(i), so adding 0xC0 names tcb(i + 1). Each call thus starts a
    // thread that has not run yet and leaves the caller suspended, which keeps its fiber in use.
    FX_ADDIU(80050000, 5, 5, 0xC0);
    FX_JAL(80050004, 80030000);
    FX_NOP(80050008);
    FX_LEAVE();
    FX_BLOCK(8005000C);
    FX_JR(8005000C, 0);
    FX_NOP(80050010);
    FX_LEAVE();
    FX_END();
}

// Forty TCBs are more than the fiber table can serve, so the chain meets that limit while a1 still
// points inside the TCB table. With fewer TCBs it could run off the table's end first and take the
// fallback for an invalid target instead.
TEST_F(Sched, TheThirtyThirdFiberThreadEndsTheRun)
{
    setenv("PSX_HLE_SCHEDULER", "0", 1);
    setenv("PSX_FIBER_STACK_KB", "0", 1);  // 256 KiB
    table.add(0x80050000, fx_chain, {0x8005000C});
    threads(40, {0x80050000});
    qtest::TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // The whole run takes place in the child process, so neither its fibers nor its exit touch
    // this one.
    EXPECT_EXIT(psx_scheduler_run(&c), ::testing::ExitedWithCode(1), "BIOS thread fiber table full");
    EXPECT_EQ(qtest::read_file(dir.file("psx_crash.txt")), "BIOS thread fiber table full\n");
}

// --- Fiber mode: a finished thread restarts; its old fiber is never resumed ---

// M: ChangeThread(T); trace; return.
void fx_m(CPUState* ctx)
{
    FX_BEGIN(ctx, 80080000);
    FX_RESUME(8008000C);
    FX_START();
    FX_BLOCK(80080000);
    FX_OP(80080000, FX_R(5), FX_SET(5, tcb(1)));
    FX_JAL(80080004, 80030000);
    FX_NOP(80080008);
    FX_LEAVE();
    FX_BLOCK(8008000C);
    FX_OP(8008000C, 0, g_trace.push_back(0x3001));
    FX_JR(80080010, 0);
    FX_NOP(80080014);
    FX_LEAVE();
    FX_END();
}

// T: trace; ChangeThread(U); trace; return.
void fx_t(CPUState* ctx)
{
    FX_BEGIN(ctx, 80090000);
    FX_RESUME(80090010);
    FX_START();
    FX_BLOCK(80090000);
    FX_OP(80090000, 0, g_trace.push_back(0x7000));
    FX_OP(80090004, FX_R(5), FX_SET(5, tcb(2)));
    FX_JAL(80090008, 80030000);
    FX_NOP(8009000C);
    FX_LEAVE();
    FX_BLOCK(80090010);
    FX_OP(80090010, 0, g_trace.push_back(0x7001));
    FX_JR(80090014, 0);
    FX_NOP(80090018);
    FX_LEAVE();
    FX_END();
}

// U: trace; ChangeThread(T); trace; ChangeThread(T); trace; return.
void fx_u(CPUState* ctx)
{
    FX_BEGIN(ctx, 800A0000);
    FX_RESUME(800A0010);
    FX_RESUME(800A0020);
    FX_START();
    FX_BLOCK(800A0000);
    FX_OP(800A0000, 0, g_trace.push_back(0x5000));
    FX_OP(800A0004, FX_R(5), FX_SET(5, tcb(1)));
    FX_JAL(800A0008, 80030000);
    FX_NOP(800A000C);
    FX_LEAVE();
    FX_BLOCK(800A0010);
    FX_OP(800A0010, 0, g_trace.push_back(0x5001));
    FX_OP(800A0014, FX_R(5), FX_SET(5, tcb(1)));
    FX_JAL(800A0018, 80030000);
    FX_NOP(800A001C);
    FX_LEAVE();
    FX_BLOCK(800A0020);
    FX_OP(800A0020, 0, g_trace.push_back(0x5002));
    FX_JR(800A0024, 0);
    FX_NOP(800A0028);
    FX_LEAVE();
    FX_END();
}

// A thread that returns loses its host stack, so a later switch to it must build a new fiber from
// the TCB rather than continue the old one. The three guest functions are arranged so that T ends
// twice, and U ends after the fiber that first entered it has been destroyed.
TEST_F(Sched, FinishedFiberThreadRestartsAndItsOldFiberIsNeverResumed)
{
    setenv("PSX_HLE_SCHEDULER", "0", 1);
    table.add(0x80080000, fx_m, {0x8008000C});
    table.add(0x80090000, fx_t, {0x80090010});
    table.add(0x800A0000, fx_u, {0x800A0010, 0x800A0020});
    threads(3, {0x80080000, 0x80090000, 0x800A0000});
    const uint64_t live = host_fiber_live_count();
    EXPECT_EQ(psx_scheduler_run(&c), 0);
    // T ends and hands back to U, which entered it last; U enters T again: T
    // starts afresh from its TCB (after its ChangeThread) on a new fiber and
    // ends again. U was entered from T's first fiber, which is gone now: U's
    // end goes to the main fiber, which resumes M after its call.
    const std::vector<uint32_t> expected = {0x7000, 0x5000, 0x7001, 0x5001, 0x7001, 0x5002, 0x3001};
    EXPECT_EQ(g_trace, expected);
    EXPECT_EQ(host_fiber_live_count() - live, 2u) << "U's fiber and T's second one; T's first was destroyed";
    EXPECT_EQ(psx_sched_current_tcb(&c), tcb(0));
}

// --- Fiber mode: an escape to the loop from a thread's fiber ---

int g_t_runs = 0;

// T: the first time, a savestate load (resume at 0x800C0000); after that, trace and return.
void fx_t_loader(CPUState* ctx)
{
    FX_BEGIN(ctx, 800B0000);
    FX_START();
    FX_BLOCK(800B0000);
    // The counter goes up before the jump, so the second run takes the other path. The resume does
    // not come back, hence the first run leaves no 0x7100 in the trace.
    FX_OP(800B0000, 0, if (g_t_runs++ == 0) psx_scheduler_resume_at(0x800C0000); g_trace.push_back(0x7100));
    FX_JR(800B0004, 0);
    FX_NOP(800B0008);
    FX_LEAVE();
    FX_END();
}

// The resumed code (on the loop's own stack), as M: ChangeThread(T); trace; return.
void fx_after_load(CPUState* ctx)
{
    FX_BEGIN(ctx, 800C0000);
    FX_RESUME(800C000C);
    FX_START();
    FX_BLOCK(800C0000);
    // The escape happened while T was the current thread. Without making thread 0 current again,
    // ChangeThread(tcb(1)) would name the running thread and switch nothing.
    FX_OP(800C0000, FX_R(5), psx_sched_set_current_tcb(fx_c, tcb(0)); FX_SET(5, tcb(1)));
    FX_JAL(800C0004, 80030000);
    FX_NOP(800C0008);
    FX_LEAVE();
    FX_BLOCK(800C000C);
    FX_OP(800C000C, 0, g_trace.push_back(0x3100));
    FX_JR(800C0010, 0);
    FX_NOP(800C0014);
    FX_LEAVE();
    FX_END();
}

// M enters T, and T jumps to the loop from its own fiber. The resumed code then enters T again; T
// never called ChangeThread, so its TCB still holds the entry 0x800B0000. M's suspended frame is
// given up too, which is why its 0x3001 is missing from the trace.
TEST_F(Sched, EscapeFromAFiberThreadLeavesNoFiberToResume)
{
    setenv("PSX_HLE_SCHEDULER", "0", 1);
    table.add(0x80080000, fx_m, {0x8008000C});
    table.add(0x800B0000, fx_t_loader);
    table.add(0x800C0000, fx_after_load, {0x800C000C});
    threads(2, {0x80080000, 0x800B0000});
    const uint64_t live = host_fiber_live_count();
    EXPECT_EQ(psx_scheduler_run(&c), 0);
    // T's first fiber was abandoned by the jump; T runs again on a new one and
    // hands back to the resumed code, which ends the run.
    EXPECT_EQ(g_trace, (std::vector<uint32_t>{0x7100, 0x3100}));
    EXPECT_EQ(host_fiber_live_count() - live, 1u) << "the abandoned fiber was destroyed";
    EXPECT_EQ(psx_fiber_current(), psx_fiber_convert_thread()) << "the loop's fiber runs";
    // Neither abandoned frame returned through the dispatcher, so the depth they had built up must
    // have been reset by other means.
    EXPECT_EQ(g_psx_dispatch_depth, 0);
}

// --- System calls ---

TEST_F(Sched, CriticalSections)
{
    // Bit 0 is the global interrupt enable and 0x400 one line's mask bit. Entering clears only bit
    // 0 and reports in v0 whether interrupts were on; leaving sets both bits, even from an SR of
    // 0.
    c.cop0[PSX_COP0_SR] = 0x401;
    c.gpr[4] = 1;
    // A value the call cannot produce, so the 1 found afterwards must have been written by it.
    c.gpr[2] = 0xDEAD;
    EXPECT_EQ(psx_syscall(&c, 0), 0);
    EXPECT_EQ(c.gpr[2], 1u) << "interrupts were enabled";
    EXPECT_EQ(c.cop0[PSX_COP0_SR], 0x400u);
    EXPECT_EQ(c.pc, 0u);
    EXPECT_EQ(g_pc0_reason, 3u);
    EXPECT_EQ(psx_syscall(&c, 0), 0);
    EXPECT_EQ(c.gpr[2], 0u) << "a second enter finds them disabled";
    c.gpr[4] = 2;
    c.gpr[2] = 0xBEEF;
    c.cop0[PSX_COP0_SR] = 0;
    EXPECT_EQ(psx_syscall(&c, 0), 0);
    EXPECT_EQ(c.cop0[PSX_COP0_SR], 0x401u);
    EXPECT_EQ(c.gpr[2], 0xBEEFu) << "leave writes no result";
}

uint32_t g_seen_cause, g_seen_epc, g_seen_sr;
void fx_vector(CPUState* ctx)
{
    // Copies the registers as a handler finds them on entry, then ends through pc 0. One body is
    // registered at both vector addresses, as it makes no difference which one was taken.
    FX_BEGIN(ctx, BFC00180);
    FX_START();
    FX_BLOCK(BFC00180);
    FX_OP(BFC00180, 0, g_seen_cause = fx_c->cop0[PSX_COP0_CAUSE]; g_seen_epc = fx_c->cop0[PSX_COP0_EPC];
          g_seen_sr = fx_c->cop0[PSX_COP0_SR]);
    FX_JR(BFC00184, 0);
    FX_NOP(BFC00188);
    FX_LEAVE();
    FX_END();
}

// Codes other than the critical sections and ChangeThread go to the guest's own handler. The BEV
// bit of SR, 0x00400000, picks the ROM vector 0xBFC00180; without it the RAM vector 0x80000080 is
// used.
TEST_F(Sched, OtherSyscallsEnterTheExceptionVector)
{
    table.add(0xBFC00180, fx_vector);
    table.add(0x80000080, fx_vector);
    psx_write_word(0x80000080, 0x3C1A0000);  // the kernel installed its handler
    for (const bool bev : {true, false}) {
        SCOPED_TRACE(bev ? "BEV" : "RAM vector");
        // Cleared so that the second pass cannot succeed on the value the first one left.
        g_seen_epc = 0;
        c.cop0[PSX_COP0_SR] = (bev ? 0x00400000u : 0u) | 0x401;
        // The stale code is 0x30 >> 2 = 12. Entry must replace it with 8, the code for a system
        // call, while leaving the pending bit 0x400 alone.
        c.cop0[PSX_COP0_CAUSE] = 0x400 | 0x30;  // IP2 pending, a stale exception code
        c.gpr[4] = 5;
        c.pc = 0x80010100;
        EXPECT_EQ(psx_syscall(&c, 0), 1);
        EXPECT_EQ(g_seen_epc, 0x80010100u) << "EPC is the SYSCALL itself";
        EXPECT_EQ((g_seen_cause >> 2) & 0x1F, 8u);
        EXPECT_EQ(g_seen_cause & 0x400, 0x400u) << "the pending line stays";
        // Pushing moves the low six bits of SR up by two: 0x01 becomes 0x04, which leaves
        // interrupts off inside the handler.
        EXPECT_EQ(g_seen_sr & 0x3F, 0x04u) << "the interrupt-enable pairs pushed";
    }
}

// A bad target must not lose the caller. Its context is saved with ra as the resume pc and then
// restored, so it continues as if the switch had come straight back.
TEST_F(Sched, ChangeThreadOutsideTheTableFallsBackToTheCallersContext)
{
    threads(2, {0x80010000});
    c.gpr[PSX_REG_RA] = 0x80010014;
    c.gpr[16] = 0x1234;
    c.gpr[4] = 3;
    // For two threads the table is 0x180 bytes long, so offset 0x1000 is well past its end.
    c.gpr[5] = kTable + 0x1000;  // outside the table
    c.pc = 0x80030004;
    EXPECT_EQ(psx_syscall(&c, 0), 1);
    EXPECT_EQ(c.pc, 0x80010014u) << "the caller resumes after its ChangeThread";
    EXPECT_EQ(c.gpr[16], 0x1234u) << "with its own registers";
    EXPECT_EQ(psx_sched_current_tcb(&c), tcb(0));

    // No current thread at all: a return from the exception state.
    psx_write_word(kPcb, 0);
    c.cop0[PSX_COP0_EPC] = 0x80012000;
    // The return shifts the pairs down by two bits: 0x0C becomes 0x03. The target pc comes from
    // EPC, as there is no TCB to take one from.
    c.cop0[PSX_COP0_SR] = 0x0000000C;  // previous pair: enabled, user
    EXPECT_EQ(psx_syscall(&c, 0), 1);
    EXPECT_EQ(c.pc, 0x80012000u);
    EXPECT_EQ(c.cop0[PSX_COP0_SR], 0x00000003u);
}

TEST_F(Sched, ChangeThreadToAThreadNotInUseKeepsTheCaller)
{
    threads(2, {0x80010000});
    // Must follow threads(), which marks every TCB as in use. The address itself is valid, so only
    // the status word makes this target unusable.
    psx_write_word(tcb(1), PSX_TCB_FREE);
    c.gpr[PSX_REG_RA] = 0x80010014;
    c.gpr[4] = 3;
    c.gpr[5] = tcb(1);
    EXPECT_EQ(psx_syscall(&c, 0), 1);
    EXPECT_EQ(c.pc, 0x80010014u);
    EXPECT_EQ(psx_sched_current_tcb(&c), tcb(0));
}

TEST_F(Sched, ContextSaveAndRestoreRoundTrip)
{
    threads(1, {0x80010000});
    // Every register gets a value of its own, so a slot saved or restored at the wrong offset
    // shows up. Register 0 is left out because it is fixed at zero.
    for (int r = 1; r < 32; r++) c.gpr[r] = 0x100u + (uint32_t)r;
    c.hi = 0x11;
    c.lo = 0x22;
    c.cop0[PSX_COP0_SR] = 0x40000401;
    c.cop0[PSX_COP0_CAUSE] = 0x20;
    psx_save_context_to_tcb(&c, tcb(0), 0x80010040);
    // Only the low six bits move, 0x01 to 0x04; the other bits of SR are stored unchanged. The
    // restore undoes the shift and gives 0x40000401 again.
    EXPECT_EQ(psx_read_word(tcb(0) + 0x94), 0x40000404u) << "SR stored as an exception entry pushes it";
    EXPECT_EQ(psx_read_word(tcb(0) + 8 + 4 * 26), 0u) << "k0 is not saved";
    CPUState d = c;
    for (uint32_t& g : d.gpr) g = 0;
    EXPECT_EQ(psx_restore_context_from_tcb(&d, tcb(0)), 0x80010040u);
    for (int r = 1; r < 32; r++) {
        if (r != 26) {
            EXPECT_EQ(d.gpr[r], c.gpr[r]) << r;
        }
    }
    // The restore needs a register to hold the pc it continues at, so k0's old value of 0x11A is
    // lost.
    EXPECT_EQ(d.gpr[26], 0x80010040u) << "k0 holds the resume pc";
    EXPECT_EQ(d.hi, 0x11u);
    EXPECT_EQ(d.lo, 0x22u);
    EXPECT_EQ(d.cop0[PSX_COP0_SR], 0x40000401u);
    // The save and the restore each add one entry to the ring, so the entry at index 1 belongs to
    // the restore.
    EXPECT_EQ(g_thread_ctx_ring_seq, 2u);
    EXPECT_EQ(g_thread_ctx_ring[1].kind, 1);
    // The address lies inside the table, but validity also requires its offset to be a multiple of
    // 0xC0.
    EXPECT_EQ(psx_tcb_valid(&c, tcb(0) + 4), 0) << "not on a block boundary";
}

// --- Traps ---

struct TrapCase {
    // One way to halt the program and the exact line it must leave in psx_crash.txt. The trap is a
    // plain function pointer, so the lambdas cannot capture and get the CPU as an argument.
    const char* name;
    void (*trap)(CPUState*);
    const char* note;
};

TEST_F(Sched, TrapsLeaveTheirNote)
{
    const TrapCase cases[] = {
        {"break", [](CPUState* c) { psx_break(c, 0x1C00, 0x80010000); }, "BREAK @ PC=0x80010000, code=0x01C00"},
        {"overflow",
         [](CPUState* c) {
             c->pc = 0x80010010;
             psx_arith_overflow(c);
         },
         "OVERFLOW @ PC=0x80010010"},
        {"syscall without handler",
         [](CPUState* c) {
             // No handler word was written at 0x80000080 here, unlike in
             // OtherSyscallsEnterTheExceptionVector, so the call has nowhere to go and halts.
             c->gpr[4] = 0;
             c->pc = 0x8001ABC0;
             psx_syscall(c, 0);
         },
         "SYSCALL 0 with no handler @ PC=0x8001ABC0"},
    };
    for (const TrapCase& t : cases) {
        SCOPED_TRACE(t.name);
        // A new directory for each case keeps one case from reading the note of the case before
        // it.
        qtest::TempDir dir;
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        // The trap changes c only in the child process, so every case starts from the same CPU
        // state.
        EXPECT_EXIT(t.trap(&c), ::testing::ExitedWithCode(1), "");
        EXPECT_EQ(qtest::read_file(dir.file("psx_crash.txt")), std::string(t.note) + "\n");
    }
}

TEST_F(Sched, UnalignedAccessReportsTheWatchedTable)
{
    // Fills eleven words, 0x800DFEE0 to 0x800DFF08, with values that carry their index. The note
    // must then list them in order, ending with [10]=0xC0DE000A.
    for (uint32_t i = 0; i <= 10; i++) psx_write_word(0x800DFEE0 + 4 * i, 0xC0DE0000 + i);
    c.gpr[PSX_REG_RA] = 0x80012000;
    qtest::TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EXIT(psx_unaligned_access(&c, 0x80100002, 0x80010020), ::testing::ExitedWithCode(1), "");
    const std::string note = qtest::read_file(dir.file("psx_crash.txt"));
    // A search limited to position 0 succeeds only if the note begins with this text.
    EXPECT_EQ(note.rfind("ADEL: addr=0x80100002 PC=0x80010020 ra=0x80012000", 0), 0u) << note;
    EXPECT_NE(note.find("(hit #1)\n  Callback table at 0x800DFEE0: [0]=0xC0DE0000"), std::string::npos) << note;
    EXPECT_NE(note.find(" [10]=0xC0DE000A\n  Mask="), std::string::npos) << note;
}

// A trip needs ra to be 1 now and to have been something else before. The first trip is kept: the
// third call would qualify too, but the recorded site stays 8 and the earlier ra stays 0x80012000.
TEST_F(Sched, RaTripwireLatchesOnce)
{
    c.gpr[PSX_REG_RA] = 1;
    c.gpr[PSX_REG_SP] = 0x801FFF00;
    psx_ra_tripwire(&c, 1, 0x80010000, 7);  // ra was already 1: no trip
    EXPECT_EQ(g_ra_tw_latched, 0u);
    psx_ra_tripwire(&c, 0x80012000, 0x80010004, 8);
    psx_ra_tripwire(&c, 0x80013000, 0x80010008, 9);
    EXPECT_EQ(g_ra_tw_latched, 1u);
    EXPECT_EQ(g_ra_tw_site, 8u);
    EXPECT_EQ(g_ra_tw_prev_ra, 0x80012000u);
    EXPECT_EQ(g_ra_tw_sp, 0x801FFF00u);
}

// The variable wins over the default given in code, and the answer is then kept: changing the
// variable after the first query has no effect.
TEST(SchedMode, EnvironmentDecidesOnceOverTheDefault)
{
    setenv("PSX_HLE_SCHEDULER", "1", 1);
    psx_hle_scheduler_set_default(0);
    EXPECT_EQ(psx_hle_scheduler_enabled(), 1);
    setenv("PSX_HLE_SCHEDULER", "0", 1);
    EXPECT_EQ(psx_hle_scheduler_enabled(), 1) << "decided at the first question";
}

// Removing the variable first matters, since a value inherited from the shell would win over the
// default.
TEST(SchedMode, DefaultRulesWithoutTheEnvironment)
{
    unsetenv("PSX_HLE_SCHEDULER");
    psx_hle_scheduler_set_default(0);
    EXPECT_EQ(psx_hle_scheduler_enabled(), 0);
}

}  // namespace
