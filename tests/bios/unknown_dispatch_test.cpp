// Dispatch targets without code: the trampolines that are followed, the
// passes, the fail-fast halt and its survive mode, the misaligned report, and
// the bail ledger.
#include <cstdlib>

#include <gtest/gtest.h>

#include "cpu/dirty_ram_dispatch.h"
#include "runtime/cpu_state.h"
#include "runtime/dispatch.h"
#include "runtime/memory.h"
#include "runtime/scheduler.h"
#include "runtime/unknown_dispatch.h"
#include "tests/kit/guest_memory.h"

namespace {

// Checks what psx_unknown_dispatch does with a target that has no translated code. It reads the
// guest words there and follows a known jump sequence by setting pc, hands back pc 0 to return to
// the caller, or ends the process. The fixture tests plant instructions with code(), by default at
// this address, and then read pc, the registers and the global counters. Paths that end the
// process run as death tests which boot memory inside the child. The ledger tests need no guest
// memory: they record bails and read back the top entry.
constexpr uint32_t kAt = 0x80040000u;

class UnknownDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        qtest::boot_memory(dir);
        psx_cpu_state_init(&c);
        // Not zero, so that a pc of 0 in the tests below cannot be a copied return address.
        c.gpr[31] = 0x80012340;
    }
    // Writes consecutive words and leaves what follows untouched, so instructions from an earlier
    // call can remain behind a shorter sequence.
    void code(std::initializer_list<uint32_t> words, uint32_t at = kAt)
    {
        for (uint32_t w : words) {
            psx_write_word(at, w);
            at += 4;
        }
    }
    qtest::TempDir dir;
    CPUState c;
};

TEST_F(UnknownDispatch, TrampolinesAreFollowedWithoutRunningTheirDelaySlot)
{
    // The two lui cases differ in how the low half 0xFFF0 is extended: addiu takes it as -16 and
    // gives 0x80010000 - 16 = 0x8000FFF0, while ori takes it unsigned and gives 0x8001FFF0. The j
    // case encodes the target divided by four in 26 bits, and the top four bits come from where
    // the jump stands.
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        uint32_t want;
    } cases[] = {
        {"jr t3", {0x01600008, 0x240B0001}, 0x80055550},
        {"j 0x80012340", {0x08000000 | (0x80012340u >> 2 & 0x03FFFFFF), 0}, 0x80012340},
        {"lui/addiu with a negative low half", {0x3C088001, 0x2508FFF0, 0x01000008}, 0x8000FFF0},
        {"lui/ori", {0x3C088001, 0x3508FFF0, 0x01000008}, 0x8001FFF0},
        // lui t0,0x8005; addiu t0,t0,0x100; sll t1,a0,2; addu t0,t0,t1; lw t0,8(t0); jr t0
        {"jump table", {0x3C088005, 0x25080100, 0x00044880, 0x01094021, 0x8D080008, 0x01000008}, 0x80077770},
        {"jump table with a nop before the jump", {0x3C088005, 0x25080100, 0x00044880, 0x01094021, 0x8D080008, 0,
                                                   0x01000008}, 0x80077770},
    };
    for (const Case& k : cases) {
        // Register 11 is t3, the target of the jr case. The word after that jump is li t3, 1,
        // which would leave 1 here if it ran.
        c.gpr[11] = 0x80055550;
        // Register 4 is a0, the table index: shifted left by two it gives 12, and 0x80050100 + 12
        // = 0x8005010C holds the expected target.
        c.gpr[4] = 3;
        psx_write_word(0x80050100 + 4 * 3, 0x80077770);  // the load's own offset is not added
        psx_write_word(0x80050108 + 4 * 3, 0xDEAD0000);
        // Seven zero words cover the longest case, so no case sees the tail of the one before it.
        code({0, 0, 0, 0, 0, 0, 0});
        for (size_t i = 0; i < k.words.size(); i++) psx_write_word(kAt + 4 * (uint32_t)i, k.words[i]);
        // A value no case expects, so a pc that was never written is noticed.
        c.pc = 0x1234;
        psx_unknown_dispatch(&c, kAt, kAt & 0x1FFFFFFF);
        EXPECT_EQ(c.pc, k.want) << k.what;
        EXPECT_EQ(c.gpr[11], 0x80055550u) << k.what << ": the delay slot did not run";
    }
}

TEST_F(UnknownDispatch, TheKernelCallStubContinuesAtItsVectorWithItsFunctionNumber)
{
    code({0x240A00B0, 0x01400008, 0x24090017});  // li t2, 0xB0; jr t2; li t1, 0x17
    psx_unknown_dispatch(&c, kAt, kAt & 0x1FFFFFFF);
    EXPECT_EQ(c.pc, 0xB0u);
    // In this sequence the delay slot does count: it loads the function number into t1, register
    // 9, which the kernel's vector needs.
    EXPECT_EQ(c.gpr[9], 0x17u);

    code({0x240800A0, 0x01000008, 0x24000017});  // the delay slot writes r0: it stays 0
    psx_unknown_dispatch(&c, kAt, kAt & 0x1FFFFFFF);
    EXPECT_EQ(c.pc, 0xA0u);
    EXPECT_EQ(c.gpr[0], 0u);

    // Loads t0 but jumps through t1, so the address it would reach is not known from these words.
    code({0x240800A0, 0x01200008});  // jr of another register: no stub
    // Without survive mode the unmatched target would end the whole test process.
    setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
    psx_unknown_dispatch(&c, kAt, kAt & 0x1FFFFFFF);
    EXPECT_EQ(c.pc, 0u);
}

TEST_F(UnknownDispatch, SurviveModeReturnsToTheCallerAsIfTheFunctionWereEmpty)
{
    setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
    code({0x00000000, 0, 0});
    c.pc = 0x1234;
    // Reset first, so that the 4 read below is known to come from this call.
    g_pc0_reason = 0;
    psx_unknown_dispatch(&c, kAt, kAt & 0x1FFFFFFF);
    EXPECT_EQ(c.pc, 0u);
    EXPECT_EQ(g_pc0_reason, 4u);
}

TEST_F(UnknownDispatch, AddressZeroAndTheSkippedAddressReturnAtOnce)
{
    c.pc = 0x1234;
    psx_unknown_dispatch(&c, 0, 0);
    EXPECT_EQ(c.pc, 0u);
    // The same reason code as a target given up on in survive mode, but here without setting the
    // switch.
    EXPECT_EQ(g_pc0_reason, 4u);

    g_pc0_reason = 0;
    c.pc = 0x1234;
    psx_unknown_dispatch(&c, 0x80000E10, 0xE10);
    EXPECT_EQ(c.pc, 0u);
    EXPECT_EQ(g_pc0_reason, 0u) << "passed over without a record";
}

TEST_F(UnknownDispatch, TheSentinelOutsideAnExceptionResumesAtTheAsynchronousPc)
{
    // A resume address other than zero is what selects this path; it becomes the new pc and is
    // also kept in g_sentinel_reach_async.
    g_async_rfe_resume_pc = 0x80045670;
    psx_unknown_dispatch(&c, 0x80000048, 0x48);
    EXPECT_EQ(c.pc, 0x80045670u);
    EXPECT_EQ(g_sentinel_reach_traps, 1u);
    EXPECT_EQ(g_sentinel_reach_async, 0x80045670u);
    EXPECT_EQ(g_async_rfe_fire_count, 1u);

    // Without one it is an address like any other: here, a register jump.
    g_async_rfe_resume_pc = 0;
    code({0x01600008}, 0x80000048);
    c.gpr[11] = 0x80012000;
    psx_unknown_dispatch(&c, 0x80000048, 0x48);
    EXPECT_EQ(c.pc, 0x80012000u);
    // Reaching the sentinel is counted both times, a resume just the first time.
    EXPECT_EQ(g_sentinel_reach_traps, 2u);
    EXPECT_EQ(g_async_rfe_fire_count, 1u);
}

TEST(UnknownDispatchDeath, AnUnrecognisedTargetHaltsByDefault)
{
    qtest::TempDir dir;
    // The temporary folder belongs to the parent, because the child leaves through exit and would
    // not run the destructor. The expected text is a regular expression, hence the escaped
    // parenthesis.
    EXPECT_EXIT(
        {
            qtest::boot_memory(dir);
            CPUState c;
            psx_cpu_state_init(&c);
            c.gpr[31] = 0x80012340;
            c.gpr[4] = 0x11;
            c.gpr[5] = 0x22;
            psx_unknown_dispatch(&c, 0x80040000, 0x40000);
        },
        ::testing::ExitedWithCode(1),
        "FAIL-FAST unknown dispatch: addr=0x80040000 phys=0x00040000 ra=0x80012340 a0=0x00000011 a1=0x00000022 — "
        "see psx_last_run_report.json\n\\(recompiler discovery gap");
}

TEST(UnknownDispatchDeath, AnEmptySwitchStillMeansFailFast)
{
    qtest::TempDir dir;
    // Set in the child, so the parent's environment stays as it was. An empty value is not "0" and
    // must not turn the halt off.
    EXPECT_EXIT(
        {
            setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "", 1);
            qtest::boot_memory(dir);
            CPUState c;
            psx_cpu_state_init(&c);
            psx_unknown_dispatch(&c, 0x80040000, 0x40000);
        },
        ::testing::ExitedWithCode(1), "FAIL-FAST unknown dispatch");
}

TEST(UnknownDispatchDeath, AMisalignedTargetIsReportedWithWhereItsValueLivesInRam)
{
    qtest::TempDir dir;
    // The report scans RAM twice, for the target as given and for its aligned form (0x80040002
    // with the low two bits cleared is 0x80040000). One planted word for each shows which scan
    // found it. The tail is empty because the child dispatches directly, with nothing recorded
    // before.
    EXPECT_EXIT(
        {
            setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);  // fatal whatever the switch says
            qtest::boot_memory(dir);
            CPUState c;
            psx_cpu_state_init(&c);
            c.gpr[31] = 0x80012340;
            psx_write_word(0x80001000, 0x80040002);
            psx_write_word(0x80002000, 0x80040000);
            psx_unknown_dispatch(&c, 0x80040002, 0x40002);
        },
        ::testing::ExitedWithCode(1),
        "DISPATCH FATAL: misaligned target 0x80040002\n  aligned form: 0x80040000\n  physical:     0x00040002\n"
        ".*\\$ra:          0x80012340.*dispatch_tail \\(last 0 of 0\\):\n"
        "\n  RAM scan for 0x80040002:\n    RAM\\[0x80001000\\] = 0x80040002\n"
        "\n  RAM scan for 0x80040000:\n    RAM\\[0x80002000\\] = 0x80040000\n");
}

TEST(Dispatchable, ZeroAndTheSentinelAreNot)
{
    EXPECT_EQ(psx_is_dispatchable(0), 0);
    // The sentinel is compared as a full 32-bit address: with its segment bits it is refused, and
    // plain 0x48 is accepted.
    EXPECT_EQ(psx_is_dispatchable(0x80000048), 0);
    EXPECT_EQ(psx_is_dispatchable(0x80010000), 1);
    EXPECT_EQ(psx_is_dispatchable(0x00000048), 1);
}

TEST(BailLedger, CountsByKeyAndFoldsAFullProbeIntoTheHomeSlot)
{
    // Start at 1 so that the zeros read from an empty ledger must have been written by the call.
    uint32_t ra = 1, pc = 1, ssp = 1, gsp = 1, unique = 1;
    uint64_t count = 1;
    psx_bail_ledger_top(&ra, &pc, &ssp, &gsp, &count, &unique);
    EXPECT_EQ(count, 0u) << "empty";
    EXPECT_EQ(ra, 0u);
    EXPECT_EQ(unique, 0u);

    psx_bail_record(0x80011000, 0x801FFF00, 0x80022000, 0x801FFE00);
    EXPECT_EQ(g_bail_first_site_ra, 0x80011000u);
    EXPECT_EQ(g_bail_first_wild_pc, 0x80022000u);
    EXPECT_EQ(g_bail_first_site_sp, 0x801FFF00u);
    EXPECT_EQ(g_bail_first_guest_sp, 0x801FFE00u);
    // The key is the site address with the wild pc, so other stack values still count as the same
    // bail and raise its count to 2.
    psx_bail_record(0x80011000, 0, 0x80022000, 0);
    psx_bail_record(0x90000000, 0, 0x1, 0);
    EXPECT_EQ(g_bail_first_site_ra, 0x80011000u) << "the first bail stays latched";
    psx_bail_ledger_top(&ra, &pc, &ssp, &gsp, &count, &unique);
    EXPECT_EQ(ra, 0x80011000u);
    EXPECT_EQ(pc, 0x80022000u);
    EXPECT_EQ(ssp, 0x801FFF00u) << "the stacks of the first occurrence";
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(unique, 2u);
    psx_bail_ledger_top(nullptr, nullptr, nullptr, nullptr, &count, nullptr);
    EXPECT_EQ(count, 2u);
}

TEST(BailLedger, AKeyFindingSixteenOtherKeysCountsInItsHomeSlot)
{
    // Site addresses 1024 apart with the same wild pc share one home slot.
    for (uint32_t k = 0; k < 16; k++) psx_bail_record(0x10000 + k * 1024, 0, 0x20000, 0);
    // Its probe finds sixteen slots taken by other keys, so it adds to the entry of 0x10000: that
    // count goes from 1 to 2 and the number of distinct keys stays at 16.
    psx_bail_record(0x10000 + 16 * 1024, 0, 0x20000, 0);
    uint32_t ra = 0, unique = 0;
    uint64_t count = 0;
    psx_bail_ledger_top(&ra, nullptr, nullptr, nullptr, &count, &unique);
    EXPECT_EQ(unique, 16u);
    EXPECT_EQ(count, 2u) << "the home slot absorbed the seventeenth key";
    EXPECT_EQ(ra, 0x10000u);
}

}  // namespace
