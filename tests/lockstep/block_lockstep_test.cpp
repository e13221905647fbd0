// Block lockstep at the block leaders of instrumented native code: each block
// is replayed in the interpreter when the next leader starts, and a block
// whose memory traffic differs is reported once, with the trace around it.
#include <cstdio>
#include <cstdlib>

#include "cpu/interpreter.h"
#include "tests/lockstep/lockstep_machine.h"

namespace qls {
namespace {

class BlockLockstep : public Machine {
protected:
    void SetUp() override
    {
        Machine::SetUp();
        ls_set_window(0, 100);
    }
    const LsBlockDivergence& div() { return *ls_block_divergence(); }
};

TEST_F(BlockLockstep, AgreeingBlocksAreCheckedAtTheNextLeader)
{
    call_caller();
    // The caller's first block and kSum's three (the fall-through of its
    // branch starts one); the caller's resume block is still recording (no
    // leader has followed it yet).
    EXPECT_EQ(div().blocks_checked, 4u);
    EXPECT_EQ(g_ls_mode, 1);
    call_caller();
    EXPECT_EQ(div().blocks_checked, 9u);
    EXPECT_EQ(div().found, 0) << block_json();
    EXPECT_EQ(psx_read_word(kData + 8), kSumV0);
    EXPECT_EQ(g_ls_replay_active, 0);
    // Register differences are not a block's business: only its traffic is.
    set_flaw(Flaw::Reg);
    call_sum();
    EXPECT_EQ(div().found, 0);
}

TEST_F(BlockLockstep, EachTrafficDifferenceIsCaughtInItsBlock)
{
    struct Case {
        Flaw flaw;
        uint32_t block, kind, pc, addr, expected, actual, checked;
    } cases[] = {
        {Flaw::ReadAddr, kSum, LS_BLOCK_READ_ADDR, kSum + 4, kData + 4, kData + 4, kData + 8, 1},
        {Flaw::WriteValue, kSum, LS_BLOCK_WRITE_VAL, kSum + 0xC, kData + 8, kSumV0, kSumV0 + 1, 1},
        // The block at +18 recorded its lbu; the interpreted sb finds nothing.
        {Flaw::MissingWrite, kSum + 0x18, LS_BLOCK_TRACE_EXHAUSTED, kSum + 0x1C, 0, 1, 1, 2},
        // The replay reaches the next leader with the extra read left over.
        {Flaw::ExtraEarly, kSum + 0x18, LS_BLOCK_COMPILED_EXTRA_OPS, kSum + 0x20, kData + 2, 3, 2, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(ls_block_kind_name(k.kind));
        EXPECT_EXIT(
            {
                set_flaw(k.flaw);
                s_frame_count = 42;
                call_sum();
                const LsBlockDivergence& d = div();
                const bool ok = d.found == 1 && d.kind == k.kind && d.frame == 42 && d.block == (k.block & 0x1FFFFFFF) &&
                                d.pc == k.pc && d.addr == k.addr && d.expected == k.expected &&
                                d.actual == k.actual && d.blocks_checked == k.checked && g_ls_mode == 0;
                if (!ok) fprintf(stderr, "%s\n", block_json().c_str());
                exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(BlockLockstep, AnInstructionTheReplayCannotRunIsNoDivergence)
{
    c.gpr[31] = kRet;
    EXPECT_EQ(run_from(&c, kOdd, kRet), 1);
    call_sum();
    // kOdd's block stopped at its reserved word; kSum's first two blocks agreed.
    EXPECT_EQ(div().blocks_checked, 3u);
    EXPECT_EQ(div().found, 0) << block_json();
    EXPECT_EQ(g_unsupported_seen, 0) << "the interpreter's record is put back";
}

TEST_F(BlockLockstep, TheFirstDivergenceStaysAndItsJsonNamesIt)
{
    // Before anything was found the report says so, with the window.
    EXPECT_EQ(block_json(), "{\"found\":0,\"kind\":\"none\",\"frame\":0,\"block\":\"0x00000000\",\"pc\":\"0x00000000\","
                            "\"addr\":\"0x00000000\",\"interp_expected\":\"0x00000000\",\"compiled_actual\":"
                            "\"0x00000000\",\"reg\":0,\"blocks_checked\":0,\"window\":[0,100],\"div_idx\":0,\"trace\":[]}");
    set_flaw(Flaw::ReadAddr);
    s_frame_count = 3;
    call_sum();
    ASSERT_EQ(div().kind, (uint32_t)LS_BLOCK_READ_ADDR);
    // Nothing more is recorded or checked.
    set_flaw(Flaw::WriteValue);
    call_caller();
    EXPECT_EQ(div().kind, (uint32_t)LS_BLOCK_READ_ADDR);
    EXPECT_EQ(div().blocks_checked, 1u);
    EXPECT_EQ(g_ls_mode, 0);

    const std::string text = block_json();
    EXPECT_EQ(text,
              "{\"found\":1,\"kind\":\"read-addr\",\"frame\":3,\"block\":\"0x00020000\",\"pc\":\"0x80020004\","
              "\"addr\":\"0x80140004\",\"interp_expected\":\"0x80140004\",\"compiled_actual\":\"0x80140008\","
              "\"reg\":0,\"blocks_checked\":1,\"window\":[0,100],\"div_idx\":1,"
              "\"trace\":[\"R4:80140000=11223344\",\"R4:80140008=00000099\",\"W4:80140008=112233DD\"]}");
    parse(text);
}

TEST_F(BlockLockstep, WindowAndRecordOnly)
{
    // Outside the window nothing is recorded, and a pending recording ends.
    ls_set_window(5, 9);
    s_frame_count = 4;
    call_sum();
    EXPECT_EQ(g_ls_mode, 0);
    EXPECT_EQ(div().blocks_checked, 0u);
    s_frame_count = 5;
    call_sum();
    EXPECT_EQ(div().blocks_checked, 2u);
    ASSERT_EQ(g_ls_mode, 1) << "kSum's last block is recording";
    s_frame_count = 10;
    call_sum();
    EXPECT_EQ(g_ls_mode, 0);
    EXPECT_EQ(div().blocks_checked, 2u);
    // Closing the window ends a pending recording too.
    s_frame_count = 6;
    call_sum();
    ls_set_window(0, 0);
    EXPECT_EQ(g_ls_mode, 0);
    EXPECT_EQ(ls_shadow_record_begin(), 1) << "the trace is free for the shadow check";
    ls_shadow_abort();

    // Record-only counts blocks without replaying them.
    ls_set_window(0, 100);
    ls_set_record_only(1);
    set_flaw(Flaw::WriteValue);
    call_caller();
    EXPECT_EQ(div().blocks_checked, 8u);
    EXPECT_EQ(div().found, 0);
}

TEST_F(BlockLockstep, CodeOutsideGameRamAndObservedCodeIsNotRecorded)
{
    ls_at_leader(0x1FC00000u, &c);  // ROM
    EXPECT_EQ(g_ls_mode, 0);
    ls_at_leader(0x8000u, &c);  // the kernel's area
    EXPECT_EQ(g_ls_mode, 0);
    ls_at_leader(kSum & 0x1FFFFFFF, nullptr);
    EXPECT_EQ(g_ls_mode, 0);
    g_ls_dirty_observe = 1;
    call_sum();
    EXPECT_EQ(g_ls_mode, 0);
    EXPECT_EQ(div().blocks_checked, 0u);
    g_ls_dirty_observe = 0;
    // A function lockstep armed meanwhile owns the leaders.
    ls_func_set_window(0, 100);
    call_sum();
    EXPECT_EQ(div().blocks_checked, 0u);
    EXPECT_EQ(ls_func_divergence()->segments_checked, 1u);
}

}  // namespace
}  // namespace qls
