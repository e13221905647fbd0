// The rollback engine and admission scheduler without netplay: the answers a
// single-player run relies on.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/cpu_state.h"
#include "savestate/rollback.h"

// Pins the constants that the rollback and scheduler functions return when no peer is connected,
// so that a caller can use them unconditionally. The one function here with real work copies a CPU
// record and clears the copy's pc; the others answer a fixed value or hand back their argument.
TEST(Rollback, FixedAnswersOfASinglePlayerRun)
{
    CPUState src{};
    for (int i = 0; i < 32; i++) src.gpr[i] = 0x1000u + (uint32_t)i;
    src.pc = 0x80012340u;
    src.load_commit_credit = 7;
    CPUState dst;
    // Filled with a pattern first, so that any byte the copy skips differs in the memcmp below.
    std::memset(&dst, 0xAB, sizeof dst);
    static_assert(sizeof(CPUState) == 632, "the digest copies the whole record");
    psx_netplay_rb_cpu_for_present_digest(&dst, &src);
    // Clearing the source after the call turns it into the expected value.
    src.pc = 0;
    EXPECT_EQ(std::memcmp(&dst, &src, sizeof dst), 0) << "a whole copy with the pc cleared";
    psx_netplay_rb_cpu_for_present_digest(nullptr, &src);
    psx_netplay_rb_cpu_for_present_digest(&dst, nullptr);

    EXPECT_EQ(np_sched_real_delay_enabled(), 1);
    EXPECT_EQ(np_sched_wire_for_sim(1234u), 1234u);
    const char* text = nullptr;
    EXPECT_EQ(np_sched_on_remote_miss(1, 2, 3, 4, 5, &text), 1);
    EXPECT_STREQ(text, "stub");
    EXPECT_EQ(np_sched_on_remote_miss(1, 2, 3, 4, 5, nullptr), 1);
    EXPECT_STREQ(np_sched_admit_stall_tag(), "");

    // What the callers of this build read.
    uint32_t pc = 0x5555u;
    EXPECT_EQ(psx_netplay_rb_recover_null_pc(&src, &pc), 0);
    // The preset value shows that answer 0 also means the output was not written.
    EXPECT_EQ(pc, 0x5555u);
    EXPECT_EQ(psx_netplay_rb_sticky_bb_pc(), 0u);
    EXPECT_EQ(psx_netplay_rb_active() | psx_netplay_rb_is_resimulating() | psx_netplay_rb_tip_holding() |
                  psx_netplay_rb_fmv_media_active() | psx_netplay_rb_media_kf_busy(),
              0);
    EXPECT_EQ(psx_netplay_rb_boot_dig0_mismatch_since_ms(), 0u);
    EXPECT_EQ(psx_netplay_rb_episode_target() | psx_netplay_rb_confirmed_remaining() |
                  psx_netplay_rb_take_replay_ticks(),
              0u);
}
