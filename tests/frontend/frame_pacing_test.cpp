#include "frontend/frame_pacing.h"

#include "runtime/video_timing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

constexpr double kNtsc = 16.683350016683352;

// A clock the pacer sleeps on: every read advances it a little, a sleep
// advances it by the sleep. One tick is a microsecond.
struct FakeClock {
    static uint64_t now_us;
    static std::vector<uint32_t> sleeps;
    static uint64_t read()
    {
        now_us += 5;
        return now_us;
    }
    static void sleep(uint32_t ms)
    {
        sleeps.push_back(ms);
        now_us += (uint64_t)ms * 1000;
    }
    static PacerClock clock() { return PacerClock{read, 1000000, sleep}; }
};
uint64_t FakeClock::now_us = 1000000;
std::vector<uint32_t> FakeClock::sleeps;

// One pacer call; whether it slept or spun, and where the clock ended.
bool waited(FramePacer& p, double period)
{
    const size_t sleeps = FakeClock::sleeps.size();
    const uint64_t before = FakeClock::now_us;
    frame_pacer_wait_on(p, period, FakeClock::clock());
    return FakeClock::sleeps.size() != sleeps || FakeClock::now_us - before > 20;
}

void reset_cadence()
{
    g_guest_frame_period_ms = kNtsc;
    g_frame_period_ms = kNtsc;
    g_host_refresh_hz = 0;
    g_host_refresh_display_idx = -2;
    g_host_refresh_last_probe_ms = 0;
    g_video_vsync = 1;
    g_present_vsync_disabled = 0;
    g_frame_interpolation = 0;
}

}  // namespace

TEST(FramePacer, CadenceLateCallsAndRestart)
{
    FramePacer p;
    const uint64_t step = 16683;  // ticks of one NTSC period
    EXPECT_FALSE(waited(p, kNtsc));  // the first call starts the cadence
    EXPECT_EQ(p.deadline, FakeClock::now_us + step);
    const uint64_t first_deadline = p.deadline;

    EXPECT_TRUE(waited(p, kNtsc));  // an on-time call waits for its deadline
    EXPECT_GE(FakeClock::now_us, first_deadline);
    EXPECT_LT(FakeClock::now_us, first_deadline + 50);
    EXPECT_EQ(p.deadline, first_deadline + step);
    // The sleep is whole milliseconds, one short of the deadline.
    ASSERT_FALSE(FakeClock::sleeps.empty());
    EXPECT_EQ(FakeClock::sleeps.back(), 15u);

    // Three periods late: four calls return at once (catching up), the fifth waits.
    FakeClock::now_us = p.deadline + 3 * step;
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(waited(p, kNtsc)) << i;
    EXPECT_TRUE(waited(p, kNtsc));

    // Thirteen periods late: at once, and the cadence restarts from now.
    EXPECT_EQ(p.restarts, 0u) << "neither the first call nor a late one is a restart";
    FakeClock::now_us = p.deadline + 13 * step;
    EXPECT_FALSE(waited(p, kNtsc));
    EXPECT_EQ(p.deadline, FakeClock::now_us + step);
    EXPECT_EQ(p.restarts, 1u);
    // The stall that moved the cadence (the fake clock ticks on each read).
    EXPECT_GE(p.stalled_ticks, 13 * step);
    EXPECT_LT(p.stalled_ticks, 13 * step + 50);
    EXPECT_TRUE(waited(p, kNtsc));
}

TEST(FramePacer, SleepRule)
{
    const uint64_t f = 1000000;
    EXPECT_EQ(frame_pacing_sleep_ms(100, 100, f, 20000), 0u);
    EXPECT_EQ(frame_pacing_sleep_ms(200, 100, f, 20000), 0u);
    EXPECT_EQ(frame_pacing_sleep_ms(0, 100000, 0, 20000), 0u);
    EXPECT_EQ(frame_pacing_sleep_ms(0, 1999, f, 20000), 0u);   // under 2 ms: spin only
    EXPECT_EQ(frame_pacing_sleep_ms(0, 2000, f, 20000), 1u);
    EXPECT_EQ(frame_pacing_sleep_ms(0, 16683, f, 20000), 15u);
    EXPECT_EQ(frame_pacing_sleep_ms(0, 90000, f, 16683), 15u);  // never beyond one step
}

TEST(DisplayCadence, PanelWithinTwoPercentOwnsTheCadence)
{
    struct Case {
        double panel;
        double period;
        int vsync_owns;
        const char* line;
    } cases[] = {
        {60.0, 1000.0 / 60.0, 1, "quarrin: sync-to-host-refresh: pacing to 60.0 Hz panel (16.6667 ms/frame)\n"},
        {60.5, 1000.0 / 60.5, 1, "quarrin: sync-to-host-refresh: pacing to 60.5 Hz panel (16.5289 ms/frame)\n"},
        {61.2, kNtsc, 0, "quarrin: host panel 61.2 Hz does not match guest cadence; keeping 59.94 Hz pacing\n"},
        {75.0, kNtsc, 0, "quarrin: host panel 75.0 Hz does not match guest cadence; keeping 59.94 Hz pacing\n"},
        {0.0, kNtsc, 0, "quarrin: host refresh unknown; keeping 59.94 Hz pacing\n"},
    };
    for (const Case& c : cases) {
        reset_cadence();
        CaptureStdout();
        host_display_cadence_update(1, c.panel, 5000, 1, 1);
        EXPECT_EQ(GetCapturedStdout(), c.line);
        EXPECT_NEAR(g_frame_period_ms, c.period, 1e-9) << c.panel;
        EXPECT_EQ(psx_present_vsync_owns_cadence(), c.vsync_owns) << c.panel;
        EXPECT_EQ(present_effective_swap_interval(), c.vsync_owns) << c.panel;
        EXPECT_EQ(present_should_wall_pace(), 1);  // the pacer runs either way
    }
    // Vsync switched off by setting, or for good after slow presents.
    reset_cadence();
    CaptureStdout();
    host_display_cadence_update(1, 60.0, 5000, 1, 1);
    GetCapturedStdout();
    g_video_vsync = 0;
    EXPECT_EQ(psx_present_vsync_owns_cadence(), 0);
    g_video_vsync = 1;
    g_present_vsync_disabled = 1;
    EXPECT_EQ(psx_present_vsync_owns_cadence(), 0);
    g_present_vsync_disabled = 0;
    g_frame_interpolation = 1;
    EXPECT_EQ(psx_present_vsync_owns_cadence(), 0);
}

TEST(DisplayCadence, ProbeLimitsAndSmallChanges)
{
    reset_cadence();
    CaptureStdout();
    host_display_cadence_update(1, 60.0, 5000, 0, 0);
    EXPECT_NE(GetCapturedStdout(), "");
    // Within a second on the same display: nothing, even with a new rate.
    CaptureStdout();
    host_display_cadence_update(1, 75.0, 5500, 1, 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(g_host_refresh_hz, 60.0);
    // A change of 0.04 Hz is ignored, 0.06 Hz is applied.
    CaptureStdout();
    host_display_cadence_update(1, 60.04, 7000, 0, 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(g_host_refresh_hz, 60.0);
    CaptureStdout();
    host_display_cadence_update(1, 60.06, 9000, 0, 0);
    EXPECT_NE(GetCapturedStdout(), "");
    EXPECT_DOUBLE_EQ(g_host_refresh_hz, 60.06);
    // Another display is probed at once.
    CaptureStdout();
    host_display_cadence_update(2, 75.0, 9100, 0, 0);
    EXPECT_NE(GetCapturedStdout(), "");
    EXPECT_EQ(g_host_refresh_display_idx, 2);
    EXPECT_NEAR(g_frame_period_ms, kNtsc, 1e-9);
}

TEST(DisplayCadence, GuestStandardSetsThePeriod)
{
    reset_cadence();
    CaptureStdout();
    sync_guest_cadence_to_video_standard();  // nothing changed yet
    EXPECT_EQ(GetCapturedStdout(), "");
    psx_video_timing_set_pal(1);
    CaptureStdout();
    sync_guest_cadence_to_video_standard();
    EXPECT_EQ(GetCapturedStdout(), "quarrin: guest video standard PAL: pacing 50.00 Hz\n");
    EXPECT_EQ(g_frame_period_ms, 20.0);
    EXPECT_EQ(g_guest_frame_period_ms, 20.0);
    psx_video_timing_set_pal(0);
    CaptureStdout();
    sync_guest_cadence_to_video_standard();
    EXPECT_EQ(GetCapturedStdout(), "quarrin: guest video standard NTSC: pacing 59.94 Hz\n");
    EXPECT_DOUBLE_EQ(g_frame_period_ms, kNtsc);
    // A mod that owns the vblank rate keeps its periods.
    g_mod_native_vblank_rate = 1;
    g_frame_period_ms = 8.0;
    psx_video_timing_set_pal(1);
    CaptureStdout();
    sync_guest_cadence_to_video_standard();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(g_frame_period_ms, 8.0);
    g_mod_native_vblank_rate = 0;
}

TEST(DisplayCadence, CadenceLog)
{
    struct Case {
        double panel, period;
        int vsync;
        const char* line;
    } cases[] = {
        {60.0, 1000.0 / 60.0, 1,
         "quarrin: present cadence: driver vsync (60.0 Hz panel; wall-clock cap 16.6667 ms/frame)\n"},
        {60.0, 0, 1, "quarrin: present cadence: uncapped (no pacer, no vsync)\n"},
        {60.0, kNtsc, 0, "quarrin: present cadence: wall-clock pacer (16.6834 ms/frame)\n"},
        {0.0, kNtsc, 1,
         "quarrin: present cadence: wall-clock pacer (16.6834 ms/frame); driver vsync off (host refresh unknown)\n"},
        {75.0, kNtsc, 1,
         "quarrin: present cadence: wall-clock pacer (16.6834 ms/frame); driver vsync off on 75 Hz panel\n"},
    };
    for (const Case& c : cases) {
        reset_cadence();
        g_host_refresh_hz = c.panel;
        g_frame_period_ms = c.period;
        g_video_vsync = c.vsync;
        CaptureStdout();
        log_present_cadence();
        EXPECT_EQ(GetCapturedStdout(), c.line);
    }
}
