// The access trace through the guest memory functions and the shadow
// ownership the overlay loader uses: a recording replays exactly, a replay
// never writes memory, and every way a replay can differ is reported.
#include <cstring>

#include "tests/kit/mips_asm.h"
#include "tests/lockstep/lockstep_machine.h"

namespace qls {
namespace {

using Trace = Machine;

// Gathers the six answers of ls_shadow_replay_end so that a test can compare them one by one. The
// kinds stay raw numbers: in the tests below 1 goes with a read whose address or size differs, 2
// with a write to another address, 3 with a write of another value, and 0 with a replay that met
// no differing access.
struct ReplayEnd {
    int ok;
    uint32_t consumed, kind, pc, addr, expected, actual;
};
ReplayEnd end_replay()
{
    // Zeroed first, so the fields hold 0 even where the call leaves an output alone.
    ReplayEnd e{};
    e.ok = ls_shadow_replay_end(&e.consumed, &e.kind, &e.pc, &e.addr, &e.expected, &e.actual);
    return e;
}

// The recorded run: a word store, a word load, a halfword store.
void record_three()
{
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    psx_write_word(kData + 16, 0xAABBCCDDu);
    EXPECT_EQ(psx_read_word(kData), kWord0);
    psx_write_half(kData + 20, 0x1234);
    uint32_t n = 0;
    int exc = -1;
    ASSERT_EQ(ls_shadow_record_end(&n, &exc), 1);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(exc, 0);
}

TEST_F(Trace, ShadowRoundTripAnswersFromTheTraceAndNeverWritesMemory)
{
    record_three();
    EXPECT_EQ(psx_read_word(kData + 16), 0xAABBCCDDu) << "recording performs the accesses";
    // Memory moves on; the replay must see the recorded values and change nothing.
    psx_host_write_word(kData, 0x55555555u);
    // Both stored words are cleared so that a store performed by the replay would show: 0xAABBCCDD
    // would be back at kData + 16.
    psx_host_write_word(kData + 16, 0);
    psx_host_write_word(kData + 20, 0);
    // Taken after the host writes, so that only the replayed stores could move it.
    const uint64_t stores = g_guest_store_count;
    ASSERT_EQ(ls_shadow_replay_begin(), 1);
    EXPECT_EQ(g_ls_mode, 2);
    EXPECT_EQ(g_ls_replay_active, 1);
    psx_write_word(kData + 16, 0xAABBCCDDu);
    // Memory holds 0x55555555 by now, so kWord0 can only come from the trace.
    EXPECT_EQ(psx_read_word(kData), kWord0);
    psx_write_half(kData + 20, 0x1234);
    const ReplayEnd e = end_replay();
    EXPECT_EQ(e.ok, 1);
    EXPECT_EQ(e.consumed, 3u);
    EXPECT_EQ(e.kind, 0u);
    EXPECT_EQ(g_ls_mode, 0);
    EXPECT_EQ(g_ls_replay_active, 0);
    EXPECT_EQ(g_guest_store_count, stores);
    EXPECT_EQ(psx_read_word(kData + 16), 0u);
    EXPECT_EQ(psx_read_word(kData + 20), 0u);
    EXPECT_EQ(psx_read_word(kData), 0x55555555u);
}

TEST_F(Trace, EveryReplayDifferenceIsReported)
{
    enum Step { Same, ReadHalf, WrongValue, WrongAddr, OneMore };
    struct Case {
        const char* what;
        int steps;      // how many of the three recorded accesses the replay repeats
        Step last;      // and how the last one differs
        int ok;
        // "expected" is what the replay did and "actual" what the recording holds: replaying
        // 0xAABBCCDE over a recorded 0xAABBCCDD gives them in that order. A differing value still
        // consumes its entry (consumed 1), a differing address does not (consumed 0). Too few or
        // too many accesses give ok 0 with kind 0 and no details.
        uint32_t consumed, kind, addr, expected, actual, read_result;
    } cases[] = {
        {"one access fewer", 2, Same, 0, 2, 0, 0, 0, 0, kWord0},
        {"read of size 2 at the right address", 2, ReadHalf, 0, 1, 1, kData, kData, kData, 0},
        {"write of another value", 1, WrongValue, 0, 1, 3, kData + 16, 0xAABBCCDEu, 0xAABBCCDDu, 0},
        {"write to another address", 1, WrongAddr, 0, 0, 2, kData + 24, kData + 24, kData + 16, 0},
        {"one access more", 3, OneMore, 0, 3, 0, 0, 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        record_three();
        // Starting again in each round also shows that a failed replay gives up its ownership when
        // it ends.
        ASSERT_EQ(ls_shadow_replay_begin(), 1);
        uint32_t read = 0;
        if (k.last == WrongValue) {
            psx_write_word(kData + 16, 0xAABBCCDEu);
        } else if (k.last == WrongAddr) {
            psx_write_word(kData + 24, 0xAABBCCDDu);
        } else {
            psx_write_word(kData + 16, 0xAABBCCDDu);
            read = k.last == ReadHalf ? psx_read_half(kData) : psx_read_word(kData);
            if (k.steps == 3) psx_write_half(kData + 20, 0x1234);
            // The trace is used up after three accesses, so this byte read has no entry to answer
            // it.
            if (k.last == OneMore) read = psx_read_byte(kData);
        }
        // Only ReadHalf and OneMore read at the point of difference, and such a read answers 0.
        // The two wrong writes never read, so their 0 is the initial value.
        if (k.last != Same) {
            EXPECT_EQ(read, k.read_result);
        }
        const ReplayEnd e = end_replay();
        EXPECT_EQ(e.ok, k.ok);
        EXPECT_EQ(e.consumed, k.consumed);
        EXPECT_EQ(e.kind, k.kind);
        EXPECT_EQ(e.addr, k.addr);
        EXPECT_EQ(e.expected, k.expected);
        EXPECT_EQ(e.actual, k.actual);
    }
}

TEST_F(Trace, AReplayThroughTheDispatcherReportsTheInterpretedPc)
{
    // The native kSum recorded, then its guest code changed (the second load
    // reads a0+8), so that the dispatch interprets it for the replay.
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    call_sum();
    uint32_t n = 0;
    ASSERT_EQ(ls_shadow_record_end(&n, nullptr), 1);
    // Two loads, the word store, then lbu and sb: t1 is 5, so the branch over the byte copy is not
    // taken.
    EXPECT_EQ(n, 5u);
    psx_host_write_word(kSum + 4, qasm::lw(9, 8, 4));
    const uint64_t stores = g_guest_store_count;
    ASSERT_EQ(ls_shadow_replay_begin(), 1);
    // Set up by hand because call_sum insists on exactly one dispatch, which an interpreted run
    // need not keep to.
    c.gpr[4] = kData;
    c.gpr[31] = kRet;
    EXPECT_GE(run_from(&c, kSum, kRet), 1);
    const ReplayEnd e = end_replay();
    EXPECT_EQ(e.ok, 0);
    EXPECT_EQ(e.kind, 1u);
    EXPECT_EQ(e.pc, kSum + 4);
    EXPECT_EQ(e.addr, kData + 8);
    EXPECT_EQ(e.expected, kData + 8);
    EXPECT_EQ(e.actual, kData + 4);
    // Just the first load matched; the second differs in its address and is not consumed.
    EXPECT_EQ(e.consumed, 1u);
    EXPECT_EQ(g_guest_store_count, stores);
}

TEST_F(Trace, A65537thAccessOverflowsAndTheRecordingIsNotReplayed)
{
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    // i runs from 0 to 65536, one access more than the trace holds. The hook hands back the value
    // it was given even for the access that no longer fits.
    for (uint32_t i = 0; i < 65537; i++) EXPECT_EQ(ls_read_hook(kData, 4, i), i);
    uint32_t n = 0;
    EXPECT_EQ(ls_shadow_record_end(&n, nullptr), 0);
    EXPECT_EQ(n, 65536u);
    EXPECT_EQ(ls_shadow_replay_begin(), 0);
    EXPECT_EQ(g_ls_mode, 0);
}

TEST_F(Trace, AStoreThatBypassesTheTraceMakesTheRecordingUnreplayable)
{
    // A store while the cache is isolated reaches only the cache tags.
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    c.cop0[PSX_COP0_SR] |= 0x10000;
    psx_write_word(kData, 0);
    // Cleared again before the read below, which has to reach RAM to show that the 0 never got
    // there.
    c.cop0[PSX_COP0_SR] &= ~0x10000u;
    EXPECT_EQ(ls_shadow_record_end(nullptr, nullptr), 0);
    EXPECT_EQ(ls_shadow_replay_begin(), 0);
    EXPECT_EQ(psx_read_word(kData), kWord0);
    // Outside a shadow recording the call changes nothing.
    ls_shadow_record_unreplayable();
    // A normal recording right afterwards can be replayed, so neither the isolated store nor the
    // stray call leaves a mark on the next one.
    record_three();
    EXPECT_EQ(ls_shadow_replay_begin(), 1);
    ls_shadow_abort();
}

TEST_F(Trace, OwnershipRefusesNestingAndAbortFreesOnlyItsOwn)
{
    EXPECT_EQ(ls_shadow_record_end(nullptr, nullptr), 0) << "nothing to end";
    EXPECT_EQ(ls_shadow_replay_end(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    EXPECT_EQ(ls_shadow_record_begin(), 0);
    EXPECT_EQ(ls_shadow_replay_begin(), 0);
    ls_note_exception_entry();
    int exc = 0;
    // The exception is only reported: the recording still ends with 1 and can be replayed, and the
    // caller decides what to do with it.
    EXPECT_EQ(ls_shadow_record_end(nullptr, &exc), 1);
    EXPECT_EQ(exc, 1) << "an exception delivered during the recording is reported";
    ASSERT_EQ(ls_shadow_replay_begin(), 1);
    EXPECT_EQ(ls_shadow_replay_begin(), 0);
    EXPECT_EQ(ls_shadow_record_begin(), 0);
    EXPECT_EQ(ls_shadow_record_end(nullptr, nullptr), 0) << "a replay is not a recording";
    ls_shadow_abort();
    EXPECT_EQ(g_ls_mode, 0);
    EXPECT_EQ(g_ls_replay_active, 0);
    EXPECT_EQ(ls_shadow_record_begin(), 1);
    ls_shadow_abort();
    EXPECT_EQ(g_ls_mode, 0);
    // Another user's recording (block lockstep) is not the loader's to drop.
    ls_set_window(0, 10);
    // The mask turns 0x80020000 into the physical address 0x00020000. Frame 0 from SetUp lies
    // inside the window 0 to 10, so this leader starts a block recording.
    ls_at_leader(kSum & 0x1FFFFFFF, &c);
    ASSERT_EQ(g_ls_mode, 1);
    ls_shadow_abort();
    EXPECT_EQ(g_ls_mode, 1);
    EXPECT_EQ(ls_shadow_record_begin(), 0) << "a block recording is pending";
}

TEST_F(Trace, SuppressedAccessesAreNotRecorded)
{
    EXPECT_EQ(ls_suppress_end(), 0);
    EXPECT_EQ(g_ls_suppress_record, 0) << "never below 0";
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    ls_suppress_begin();
    ls_suppress_begin();
    (void)psx_read_word(kData);
    // Suppression nests, and the answer is the depth still open. The reads at depth 2 and depth 1
    // are both left out; only the read of kData + 4 at depth 0 counts, hence n is 1.
    EXPECT_EQ(ls_suppress_end(), 1);
    (void)psx_read_word(kData);
    EXPECT_EQ(ls_suppress_end(), 0);
    (void)psx_read_word(kData + 4);
    uint32_t n = 0;
    EXPECT_EQ(ls_shadow_record_end(&n, nullptr), 1);
    EXPECT_EQ(n, 1u);
}

TEST_F(Trace, KindNamesAndOutOfRangeKinds)
{
    EXPECT_STREQ(ls_func_kind_name(LS_FUNC_TRACE_LEFTOVER), "trace-leftover");
    EXPECT_STREQ(ls_func_kind_name(LS_FUNC_UNSUPPORTED), "unsupported");
    // The count is the first value past the last kind, so it checks the edge of the name table, as
    // 99 below checks a value far outside.
    EXPECT_STREQ(ls_func_kind_name(LS_FUNC_KIND_COUNT), "none");
    EXPECT_STREQ(ls_block_kind_name(LS_BLOCK_COMPILED_EXTRA_OPS), "compiled-extra-ops");
    EXPECT_STREQ(ls_block_kind_name(LS_BLOCK_PATH_CAP), "path-cap");
    EXPECT_STREQ(ls_block_kind_name(99), "none");
}

}  // namespace
}  // namespace qls
