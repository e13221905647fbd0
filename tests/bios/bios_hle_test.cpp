// BIOS-call emulation: the plan, the tiers against the image's anchors, the B0
// event functions on an EvCB table in guest RAM with their results and cycle
// charges, the handler call of DeliverEvent, the boot skip and the call ring.
#include <gtest/gtest.h>

#include "cpu/exec_phase.h"
#include "runtime/bios_dispatch.h"
#include "runtime/bios_hle.h"
#include "runtime/cycles.h"
#include "runtime/fntrace.h"
#include "runtime/memory.h"
#include "tests/bios/bios_test_support.h"
#include "tests/kit/bios_fixture.h"

namespace {

using qfix::BiosNote;
using Log = std::vector<BiosNote>;

TEST(BiosHlePlan, TiersFollowTheRequestsAndTheAnchors)
{
    struct Case {
        PsxHlePlanInput in;  // call, keep intro, boot skip, deliver ret, shell, entry known
        PsxHlePlan want;     // call on, boot skip on, call unavailable, boot skip unavailable
    } cases[] = {
        {{0, 0, 0, 1, 1, 1}, {0, 0, 0, 0}},
        {{1, 0, 0, 1, 1, 1}, {1, 1, 0, 0}},  // kernel calls imply the boot skip
        {{1, 1, 0, 1, 1, 1}, {1, 0, 0, 0}},  // unless the intro is kept
        {{1, 1, 1, 1, 1, 1}, {1, 1, 0, 0}},  // an explicit boot skip still counts
        {{1, 0, 0, 0, 1, 1}, {0, 1, 1, 0}},  // no DeliverEvent anchor
        {{0, 0, 1, 1, 0, 1}, {0, 0, 0, 1}},  // no shell entry
        {{0, 0, 1, 1, 1, 0}, {0, 0, 0, 0}},  // boot skip needs the game's entry
        {{1, 0, 0, 1, 0, 0}, {1, 0, 0, 0}},
    };
    // The plan is worked out from its six inputs alone, so no back end is activated here. The two
    // tiers are judged separately: with no DeliverEvent anchor the kernel calls are reported
    // unavailable, yet the boot skip they imply still comes on.
    for (const Case& k : cases) {
        PsxHlePlan p;
        psx_bios_hle_plan(&p, &k.in);
        // The rows have no names, so a failure prints the row's index, counted from 0.
        EXPECT_EQ(p.call_hle_on, k.want.call_hle_on) << &k - cases;
        EXPECT_EQ(p.boot_skip_on, k.want.boot_skip_on) << &k - cases;
        EXPECT_EQ(p.call_hle_unavailable, k.want.call_hle_unavailable) << &k - cases;
        EXPECT_EQ(p.boot_skip_unavailable, k.want.boot_skip_unavailable) << &k - cases;
    }
}

TEST(BiosHleConfigure, AnImageWithoutTheDeliverEventAnchorHasNoKernelCallTier)
{
    ASSERT_EQ(psx_bios_activate(&QFIX_player_bios_backend), 1);
    // The arguments are the kernel-call tier and the boot skip. Unlike the plan, this call does
    // not derive the second from the first: with the tier refused and no boot skip asked for, no
    // hook is left installed.
    psx_bios_hle_configure(1, 0);
    EXPECT_EQ(psx_bios_hle_enabled(), 0);
    EXPECT_EQ(g_psx_bios_hle_hook, nullptr);
    EXPECT_STREQ(psx_bios_hle_backend_name(), "LLE (recompiled BIOS)");
    psx_bios_hle_configure(1, 1);
    EXPECT_EQ(psx_bios_hle_boot_skip_enabled(), 1);
    EXPECT_EQ(g_psx_bios_hle_hook, &bios_hle_dispatch) << "the boot skip alone installs the hook";

    ASSERT_EQ(psx_bios_activate(&QFIX_psx_bios_backend), 1);
    // Activating a back end removes the hook the previous configuration installed, so configuring
    // has to come after activation.
    EXPECT_EQ(g_psx_bios_hle_hook, nullptr);
    psx_bios_hle_configure(1, 0);
    EXPECT_EQ(psx_bios_hle_enabled(), 1);
    EXPECT_STREQ(psx_bios_hle_backend_name(), "HLE (LLE fallback)");
}

constexpr uint32_t kRet = 0x80011230u;
constexpr uint32_t kTable = 0x80001000u;  // 16 blocks
constexpr uint32_t kBlocks = 16;
// Every event call in these tests that looks for a match uses this pair; a block must carry both
// values to be delivered.
constexpr uint32_t kClass = 0xF0000003u, kSpec = 0x20u;

class BiosHle : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qfix::bios_fixture_boot(&c)) GTEST_SKIP() << "the fixture BIOS ROM was not built";
        psx_bios_hle_configure(1, 0);
        // Words 0x120 and 0x124 of guest RAM, written here through the uncached segment, tell the
        // event functions where the table is and how long it is. The length is in bytes, not
        // blocks: 16 * 28 = 448.
        psx_write_word(0xA0000120, kTable);
        psx_write_word(0xA0000124, kBlocks * 28);
    }
    // The field is a byte offset into the 28-byte block: 0 class, 4 status, 8 spec, 12 mode, 16
    // handler. For example block(3, 4) reads 0x80001000 + 84 + 4 = 0x80001058.
    uint32_t block(uint32_t i, uint32_t field) const { return psx_read_word(kTable + 28 * i + field); }
    // Status values used here: 0 free, 0x1000 waiting (also what disabling leaves), 0x2000
    // enabled, 0x4000 ready. Mode 0x1000 calls the handler on delivery, mode 0x2000 marks the
    // block ready instead.
    void set_block(uint32_t i, uint32_t cls, uint32_t status, uint32_t spec, uint32_t mode, uint32_t handler)
    {
        const uint32_t b = kTable + 28 * i;
        psx_write_word(b, cls);
        psx_write_word(b + 4, status);
        psx_write_word(b + 8, spec);
        psx_write_word(b + 12, mode);
        psx_write_word(b + 16, handler);
    }
    // A B0 call as a game makes it (through the vector), returning v0; its cycle charge in *cycles.
    uint32_t b0(uint32_t fn, uint32_t a0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0, uint64_t* cycles = nullptr)
    {
        // The function number travels in t1, the arguments in a0 to a3.
        c.gpr[9] = fn;
        c.gpr[4] = a0;
        c.gpr[5] = a1;
        c.gpr[6] = a2;
        c.gpr[7] = a3;
        c.gpr[31] = kRet;
        // A filler in v0, so that a call which never writes its result cannot pass on a leftover
        // value.
        c.gpr[2] = 0xBAD;
        const uint64_t before = psx_get_cycle_count();
        psx_dispatch_call(&c, 0x800000B0, kRet);
        if (cycles) *cycles = psx_get_cycle_count() - before;
        // A pc of 0 is how a finished guest call shows; anything else means it stopped partway.
        EXPECT_EQ(c.pc, 0u);
        return c.gpr[2];
    }
    CPUState c;
};

TEST_F(BiosHle, EventFunctionsRunOnTheGuestTableWithTheirResultsAndCycleCosts)
{
    // Blocks 0 to 2 are taken by another class, so the search has to pass them and stop at block
    // 3. The handle is 0xF1000000 plus the index, hence 0xF1000003.
    for (uint32_t i = 0; i < 3; i++) set_block(i, 0xF4000001, 0x2000, 4, 0x2000, 0);
    uint64_t cyc = 0;

    EXPECT_EQ(b0(8, kClass, kSpec, 0x2000, 0, &cyc), 0xF1000003u) << "OpenEvent takes the first free block";
    // 40 plus 6 for each block looked at, the chosen one included: blocks 0 to 3 give 64.
    EXPECT_EQ(cyc, 40u + 6 * 4);
    EXPECT_EQ(block(3, 0), kClass);
    EXPECT_EQ(block(3, 4), 0x1000u) << "opened: waiting";
    EXPECT_EQ(block(3, 8), kSpec);
    EXPECT_EQ(block(3, 12), 0x2000u);

    EXPECT_EQ(b0(12, 0xF1000003, 0, 0, 0, &cyc), 1u) << "EnableEvent";
    EXPECT_EQ(cyc, 40u);
    EXPECT_EQ(block(3, 4), 0x2000u);

    EXPECT_EQ(b0(7, kClass, kSpec, 0, 0, &cyc), 0u) << "DeliverEvent";
    // Delivery walks the whole table and is charged for all 16 blocks whatever matches: 36 + 192 =
    // 228.
    EXPECT_EQ(cyc, 36u + 12 * kBlocks);
    EXPECT_EQ(block(3, 4), 0x4000u) << "mode 0x2000: ready";
    EXPECT_EQ(block(0, 4), 0x2000u) << "another class is not touched";

    EXPECT_EQ(b0(11, 0xF1000003, 0, 0, 0, &cyc), 1u) << "TestEvent of a ready block";
    EXPECT_EQ(cyc, 40u);
    // Testing uses up the ready state and puts the block back to enabled, so one delivery gives a
    // single 1.
    EXPECT_EQ(block(3, 4), 0x2000u);
    EXPECT_EQ(b0(11, 0xF1000003), 0u) << "a second TestEvent";

    EXPECT_EQ(b0(13, 0xF1000003, 0, 0, 0, &cyc), 1u) << "DisableEvent";
    EXPECT_EQ(block(3, 4), 0x1000u);
    b0(7, kClass, kSpec);
    EXPECT_EQ(block(3, 4), 0x1000u) << "a disabled block is not delivered";

    // Block 5 was never filled in, so its status is still 0.
    EXPECT_EQ(b0(12, 0xF1000005), 1u) << "EnableEvent of a free block answers 1";
    EXPECT_EQ(block(5, 4), 0u) << "and changes nothing";

    EXPECT_EQ(b0(9, 0xF1000003, 0, 0, 0, &cyc), 1u) << "CloseEvent";
    EXPECT_EQ(cyc, 36u);
    EXPECT_EQ(block(3, 4), 0u);

    EXPECT_TRUE(qfix::bios_log().empty()) << "no translated BIOS code ran";
}

TEST_F(BiosHle, OpenEventOnAFullTableAnswersMinusOne)
{
    // Any status other than 0 makes a block count as taken, so the search runs to the end and is
    // charged for 16 blocks: 40 + 96 = 136.
    for (uint32_t i = 0; i < kBlocks; i++) set_block(i, 1, 0x1000, 1, 0x2000, 0);
    uint64_t cyc = 0;
    EXPECT_EQ(b0(8, kClass, kSpec, 0x2000, 0, &cyc), 0xFFFFFFFFu);
    EXPECT_EQ(cyc, 40u + 6 * kBlocks);
}

TEST_F(BiosHle, APendingBatchIsChargedWithTheCall)
{
    // Ten cycles are still in the batch and not yet in the counter. The call must add them along
    // with its own 40 and leave both batch variables at 0, or they would be lost or counted twice.
    g_psx_cyc_batch = 10;
    g_psx_cyc_batch_limit = 64;
    c.gpr[9] = 12;
    c.gpr[4] = 0xF1000000;
    const uint64_t before = psx_cycle_count;
    // The hook is called directly, so it gets the physical vector 0xB0 and no dispatcher charges
    // are mixed in.
    ASSERT_EQ(bios_hle_dispatch(&c, 0xB0), 1);
    EXPECT_EQ(psx_cycle_count - before, 10u + 40);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_psx_cyc_batch_limit, 0u);
}

TEST_F(BiosHle, DeliverEventCallsEachMatchingHandlerAsANestedGuestCall)
{
    set_block(2, kClass, 0x2000, kSpec, 0x1000, 0xBFC00200);
    set_block(6, kClass, 0x2000, kSpec, 0x1000, 0xBFC00200);
    set_block(7, kClass, 0x2000, kSpec, 0x1000, 0);  // no handler: nothing to call
    set_block(8, kClass, 0x1000, kSpec, 0x1000, 0xBFC00200);  // waiting, not enabled
    // A recognisable value that the handler calls must put back when they are done.
    g_exec_phase = 5;
    EXPECT_EQ(b0(7, kClass, kSpec), 0u);
    EXPECT_EQ(psx_read_word(0x80020000), 2u) << "the handler ran once per enabled block";
    // Each log entry is a row address and the resume address it was entered at, 0 meaning from the
    // start.
    EXPECT_EQ(qfix::bios_log(), (Log{{0x1FC00200, 0}, {0x1FC00200, 0}}))
        << "each call ended at the DeliverEvent return point without running the kernel there";
    EXPECT_EQ(block(2, 4), 0x2000u) << "mode 0x1000 blocks stay enabled";
    EXPECT_EQ(c.gpr[31], kRet) << "ra restored";
    EXPECT_EQ(g_exec_phase, 5) << "phase restored";
    EXPECT_EQ(g_psx_dispatch_depth, 0);
}

TEST_F(BiosHle, CallsOutsideTheTierRunAsTranslatedBiosCode)
{
    struct Case {
        const char* what;
        uint32_t fn, table_size;
    } cases[] = {
        {"WaitEvent", 10, kBlocks * 28},
        {"another B0 function", 0x3F, kBlocks * 28},
        {"a table below one block", 12, 27},
        {"a table above the plausible size", 12, 0x1C01C},
    };
    for (const Case& k : cases) {
        psx_write_word(0xA0000124, k.table_size);
        qfix::bios_log_clear();
        EXPECT_EQ(b0(k.fn, 0xF1000000), k.fn) << k.what << ": the B handler answers t1";
        EXPECT_EQ(qfix::bios_log(), (Log{{0x540, 0}})) << k.what;
        // The sequence number is the one the next record will get, so the latest record is one
        // below it.
        const PsxHleRecord* r = psx_hle_ring_entry(psx_hle_ring_seq() - 1);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->kind, PSX_HLE_OBSERVED) << k.what;
        EXPECT_EQ(r->function, k.fn) << k.what;
    }
    // The size is made valid again, so that only the null table address can cause the refusal.
    psx_write_word(0xA0000124, kBlocks * 28);
    psx_write_word(0xA0000120, 0);
    EXPECT_EQ(b0(12, 0xF1000000), 12u) << "no table";
}

TEST_F(BiosHle, TheBootSkipAnswersTheShellCallOnceAndNotAfterTheGameStarted)
{
    psx_bios_hle_configure(0, 1);
    EXPECT_EQ(psx_bios_hle_boot_turbo_active(), 1);
    c.gpr[31] = kRet;
    psx_dispatch_call(&c, 0x80030000, kRet);
    EXPECT_EQ(c.gpr[2], 0u) << "the shell call returned 0 at once";
    EXPECT_TRUE(qfix::bios_log().empty());
    const PsxHleRecord* r = psx_hle_ring_entry(psx_hle_ring_seq() - 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kind, PSX_HLE_BOOT_SKIP);
    EXPECT_EQ(r->vector, 0x30000u);

    // The first call used up the skip; the shell's own code answers 0x5E, which tells the two
    // apart.
    psx_dispatch_call(&c, 0x80030000, kRet);
    EXPECT_EQ(c.gpr[2], 0x5Eu) << "the second call runs the shell";
    EXPECT_EQ(qfix::bios_log(), (Log{{0x1FC18000, 0}}));

    psx_bios_hle_configure(0, 1);  // configuring re-arms it
    // With the skip armed again, only the started flag can keep it from answering the next call.
    fntrace_restore_game_started(1);
    EXPECT_EQ(psx_bios_hle_boot_turbo_active(), 0);
    qfix::bios_log_clear();
    psx_dispatch_call(&c, 0x80030000, kRet);
    EXPECT_EQ(c.gpr[2], 0x5Eu) << "not once the game has started";
    EXPECT_EQ(qfix::bios_log(), (Log{{0x1FC18000, 0}}));
}

TEST_F(BiosHle, RepeatedIdenticalCallsCoalesceInTheRing)
{
    // The record's tcb is found through two pointers: the word at 0x108 gives 0x80000200, and the
    // word there gives 0x8000E100.
    psx_write_word(0x80000108, 0x80000200);
    psx_write_word(0x80000200, 0x8000E100);
    c.gpr[31] = kRet;
    c.gpr[9] = 0x3F;
    c.gpr[4] = 1;
    const uint64_t seq0 = psx_hle_ring_seq();
    psx_dispatch_call(&c, 0xA0, kRet);
    psx_dispatch_call(&c, 0xA0, kRet);
    // The second call matches the first record in every compared field, so it raises the repeat
    // count and moves the last cycle, and no new sequence number is used.
    ASSERT_EQ(psx_hle_ring_seq(), seq0 + 1);
    const PsxHleRecord* r = psx_hle_ring_entry(seq0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->repeat, 2u);
    EXPECT_EQ(r->vector, 0xA0u);
    EXPECT_EQ(r->function, 0x3Fu);
    EXPECT_EQ(r->a0, 1u);
    EXPECT_EQ(r->ra, kRet);
    EXPECT_EQ(r->tcb, 0x8000E100u);
    EXPECT_EQ(r->kind, PSX_HLE_OBSERVED);
    EXPECT_GT(r->last_cycle, r->first_cycle);
    EXPECT_EQ(qfix::bios_log(), (Log{{0x520, 0}, {0x520, 0}})) << "A0 calls run as translated code";

    // A different call comes in between, so the repeat must be found further back than the newest
    // record.
    c.gpr[4] = 2;
    psx_dispatch_call(&c, 0xC0, kRet);
    c.gpr[4] = 1;
    psx_dispatch_call(&c, 0xA0, kRet);
    EXPECT_EQ(psx_hle_ring_seq(), seq0 + 2) << "one of the last eight records matches";
    EXPECT_EQ(psx_hle_ring_entry(seq0)->repeat, 3u);
}

TEST_F(BiosHle, TheRingKeepsTheLatestRecords)
{
    c.gpr[9] = 0;
    for (uint32_t i = 0; i < PSX_HLE_RING_SIZE + 5; i++) {
        // A different a0 each time keeps the calls from being merged into one record.
        c.gpr[4] = i;
        bios_hle_dispatch(&c, 0xA0);
    }
    const uint64_t seq = psx_hle_ring_seq();
    // This exact count also needs the sequence to start at 0 for this test.
    ASSERT_EQ(seq, PSX_HLE_RING_SIZE + 5u);
    EXPECT_EQ(psx_hle_ring_entry(seq), nullptr) << "not written yet";
    EXPECT_EQ(psx_hle_ring_entry(seq - PSX_HLE_RING_SIZE - 1), nullptr) << "overwritten";
    const PsxHleRecord* oldest = psx_hle_ring_entry(seq - PSX_HLE_RING_SIZE);
    ASSERT_NE(oldest, nullptr);
    EXPECT_EQ(oldest->seq, seq - PSX_HLE_RING_SIZE);
    // Records 0 to 4 gave up their slots to the last five calls, so the oldest one left is number
    // 5, made with a0 = 5.
    EXPECT_EQ(oldest->a0, 5u);
}

}  // namespace
