// Video timing: the standard switch, the vblank event in the catch-up loop,
// and the SPU sample event that pumps audio in the middle of a frame.
#include <cstdlib>

#include <gtest/gtest.h>

#include "devices/spu/spu.h"
#include "runtime/cycles.h"
#include "runtime/interrupts.h"
#include "runtime/video_timing.h"
#include "tests/kit/paths.h"
#include "tests/sio/sio_fixture.h"

namespace {

// Moves the emulated cycle clock by exact amounts and compares vblank counts, audio pumps,
// interrupt status and the distance to the next event with hand-worked numbers. The VideoTiming
// cases install count_pump as the mid-frame pump, so g_pumps shows how often the service loop
// called it. The environment cases ask for the sample distance at cycle 0 under two settings. The
// CardHold cases keep a memory-card exchange open so that a due vblank has to wait. Clock and
// device state outlives a call, so resets come before the first advance.
int g_pumps = 0;
void count_pump() { g_pumps++; }

class VideoTiming : public ::testing::Test {
protected:
    void SetUp() override
    {
        psx_cycles_reset_for_boot();
        interrupts_init();
        spu_init();
        g_pumps = 0;
    }
    static void enable_spu_irq() { spu_write(0x1F801DAA, 0x0040); }
    static void run(uint32_t cycles)
    {
        // Advancing alone need not bring the devices up to date when no deadline has been reached;
        // the explicit service does, so a test can read the counters straight away.
        psx_advance_cycles(cycles);
        psx_devices_service_to_now();
    }
};

TEST_F(VideoTiming, SwitchesBetweenNtscAndPal)
{
    EXPECT_EQ(psx_video_timing_is_pal(), 0);
    EXPECT_EQ(g_psx_vblank_cycles, 564480u);
    // A line is the frame divided by its line count, rounded down: 564480 / 263 gives 2146, and
    // for PAL 677376 / 314 gives 2157.
    EXPECT_EQ(g_psx_hblank_cycles, 2146u);
    EXPECT_EQ(g_psx_lines_per_frame, 263u);
    const int gen = psx_video_timing_generation();
    EXPECT_EQ(psx_video_timing_set_pal(0), 0);
    EXPECT_EQ(psx_video_timing_generation(), gen);
    // The argument is a flag: 5 selects PAL, and the later 1 is no change. The call returns 1, and
    // the generation rises, when the standard really switches.
    EXPECT_EQ(psx_video_timing_set_pal(5), 1);
    EXPECT_EQ(psx_video_timing_is_pal(), 1);
    EXPECT_EQ(g_psx_vblank_cycles, 677376u);
    EXPECT_EQ(g_psx_hblank_cycles, 2157u);
    EXPECT_EQ(g_psx_lines_per_frame, 314u);
    EXPECT_EQ(psx_video_timing_generation(), gen + 1);
    EXPECT_EQ(psx_video_timing_set_pal(1), 0);
    EXPECT_EQ(psx_video_timing_generation(), gen + 1);

    // The vblank period follows the standard.
    run(677376 - 1);
    EXPECT_EQ(g_vblank_raise_count, 0u);
    EXPECT_EQ(interrupts_cycles_to_vblank(), 1u);
    run(1);
    EXPECT_EQ(g_vblank_raise_count, 1u);
    EXPECT_EQ(interrupts_cycles_to_vblank(), 677376u);
}

TEST_F(VideoTiming, ACatchUpOverTwoFramesRaisesTwoVblanksAndKeepsTheRemainder)
{
    psx_set_midframe_audio_pump(count_pump);
    // A masked vblank is no event for cycles_to_next_event, so the 564475 expected below needs bit
    // 0 set.
    i_mask = 1;
    run(2 * 564480 + 5);
    EXPECT_EQ(g_vblank_raise_count, 2u);
    EXPECT_EQ(g_pumps, 2) << "after each vblank (the SPU sample event is off: SPUCNT bit 6 clear)";
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 5u);
    EXPECT_EQ(i_stat & 1, 1u);
    EXPECT_EQ(cycles_to_next_event(), 564480u - 5);
    i_mask = 0;
    EXPECT_EQ(cycles_to_next_event(), 0xFFFFFFFFu) << "vblank masked";
}

TEST_F(VideoTiming, SampleEventDistanceAtAndAfterABoundary)
{
    EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), 0xFFFFFFFFu) << "no pump";
    psx_set_midframe_audio_pump(count_pump);
    EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), 0xFFFFFFFFu) << "SPUCNT bit 6 clear";
    // The first query failed on both conditions yet raised only this counter: the pump is tested
    // before SPUCNT, and the first failure ends the query.
    EXPECT_EQ(g_spu_sample_pump_null_rejects, 1u);
    EXPECT_EQ(g_spu_sample_ctrl_rejects, 1u);
    enable_spu_irq();
    ASSERT_EQ(spu_ctrl_read() & 0x40, 0x40);
    run(1536);
    // 1536 is 2 * 768, exactly on a boundary, where the distance is a whole period and not 0.
    EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), 768u);
    run(1);
    EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), 767u);
}

TEST_F(VideoTiming, ThePumpRunsOncePerSampleBoundaryWhileSpuIrqIsEnabled)
{
    psx_set_midframe_audio_pump(count_pump);
    enable_spu_irq();
    run(10);  // the deadline now follows the sample event
    for (int i = 0; i < 30; i++) psx_advance_cycles(100);
    psx_devices_service_to_now();
    EXPECT_EQ(g_pumps, 3) << "boundaries 768, 1536, 2304 in 3,010 cycles";
    EXPECT_EQ(g_spu_sample_service_pumps, 3u);
    spu_write(0x1F801DAA, 0);
    run(768 * 4);
    EXPECT_EQ(g_pumps, 3);
}

TEST(VideoTimingEnv, SampleEventsOffOnlyForExactlyZero)
{
    setenv("PSX_SPU_SAMPLE_EVENTS", "0", 1);
    psx_cycles_reset_for_boot();
    spu_init();
    spu_write(0x1F801DAA, 0x0040);
    psx_set_midframe_audio_pump(count_pump);
    EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), 0xFFFFFFFFu);
    // The pump and SPUCNT bit 6 are both in place, so the environment setting is the one reason
    // left to refuse.
    EXPECT_EQ(g_spu_sample_mode_rejects, 1u);
}

TEST(VideoTimingEnv, DoubleZeroLeavesSampleEventsOn)
{
    setenv("PSX_SPU_SAMPLE_EVENTS", "00", 1);
    psx_cycles_reset_for_boot();
    spu_init();
    spu_write(0x1F801DAA, 0x0040);
    psx_set_midframe_audio_pump(count_pump);
    EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), 768u);
}

// The vblank waits while a memory-card exchange keeps making progress.
class CardHold : public siotest::SioTest {
protected:
    void SetUp() override
    {
        SioTest::SetUp();
        memcard_init_slots(tmp_.path().c_str(), nullptr);
        psx_cycles_reset_for_boot();
        interrupts_init();
    }
    qtest::TempDir tmp_;
};

TEST_F(CardHold, VblankIsHeldDuringACardExchangeThatProgresses)
{
    select(0);
    for (uint8_t b : {0x81, 0x52, 0x00, 0x00}) send(b);
    ASSERT_EQ(sio_card_protocol_active(), 1);
    psx_advance_cycles(g_psx_vblank_cycles - 100);
    send(0x00);  // progress shortly before the vblank falls due
    psx_advance_cycles(200);
    psx_devices_service_to_now();
    EXPECT_EQ(g_vblank_raise_count, 0u) << "held";
    EXPECT_EQ(interrupts_cycles_to_vblank(), 0u) << "due";
    EXPECT_EQ(i_stat & 1, 0u);
    deselect();
    ASSERT_EQ(sio_card_protocol_active(), 0);
    psx_advance_cycles(1);
    EXPECT_EQ(g_vblank_raise_count, 1u) << "raised once the exchange ended";
    // 564480 - 100 + 200 + 1 is 564581, or 101 past the due point: the wait counts towards the
    // next period.
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 101u) << "the remainder carries over";
}

TEST_F(CardHold, AStalledExchangeHoldsTheVblankForTenFramesAtMost)
{
    select(0);
    for (uint8_t b : {0x81, 0x52, 0x00, 0x00}) send(b);
    psx_advance_cycles(1);  // the service sees the progress
    // 1 + 10 * 564480 - 2 is one cycle short of ten frames, so the single cycle below reaches the
    // limit while the card is still selected.
    psx_advance_cycles(10 * g_psx_vblank_cycles - 2);
    psx_devices_service_to_now();
    EXPECT_EQ(g_vblank_raise_count, 0u);
    psx_advance_cycles(1);
    EXPECT_GE(g_vblank_raise_count, 1u) << "ten frames without progress";
    EXPECT_EQ(sio_card_protocol_active(), 1);
}

}  // namespace
