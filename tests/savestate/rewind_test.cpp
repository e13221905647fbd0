// Rewind on a machine without a guest: the settings and their environment,
// the start line and the allocation failure, the overlay's keys with scripted
// times, the toggle's notices and the slide. Captures are taken at a made-up
// safe point (any non-zero pc is dispatchable without a back end).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "savestate/host_osd.h"
#include "savestate/rewind.h"
#include "tests/savestate/state_kit.h"

namespace {

constexpr uint32_t kPc = 0x80010000u;

struct Env {
    const char* rewind = nullptr;
    const char* interval = nullptr;
    const char* fmv = nullptr;
    const char* depth = nullptr;
};

void set_env(const char* name, const char* value)
{
    if (value) setenv(name, value, 1);
    else unsetenv(name);
}

void apply(const Env& e)
{
    set_env("PSX_REWIND", e.rewind);
    set_env("PSX_REWIND_INTERVAL", e.interval);
    set_env("PSX_REWIND_FMV_INTERVAL", e.fmv);
    set_env("PSX_REWIND_DEPTH", e.depth);
}

// Start-up's order: enabled, depth, interval, configure; returns the line printed.
std::string start(int enabled, int depth, int interval)
{
    psx_rewind_reset_for_test();
    psx_rewind_set_enabled(enabled);
    psx_rewind_set_depth(depth);
    psx_rewind_set_interval(interval);
    testing::internal::CaptureStderr();
    psx_rewind_configure(qstate::kBios, qstate::kEntry);
    return testing::internal::GetCapturedStderr();
}

std::string notice(uint32_t* ms = nullptr) { return host_osd_last_notice(ms); }

// n captures, one per frame.
void capture(CPUState* cpu, int n)
{
    for (int i = 0; i < n; i++) {
        psx_rewind_note_frame();
        ASSERT_EQ(psx_rewind_capture_due(), 1);
        psx_rewind_poll(cpu, kPc);
        ASSERT_EQ(psx_rewind_capture_due(), 0) << "taken";
    }
}

}  // namespace

TEST(Rewind, SettingsTheEnvironmentAndTheStartLine)
{
    struct Case {
        const char* what;
        Env env;
        int enabled, depth, interval;
        const char* line;  // "" when rewind stays off
    } cases[] = {
        {"defaults", {}, 1, 50, 15, "quarrin: rewind on (interval=15 fmv=4 depth=50 ~12.5s) — F8 / View / L3\n"},
        {"off by setting", {}, 0, 50, 15, ""},
        {"PSX_REWIND=0 wins over the setting", {"0"}, 1, 50, 15, ""},
        {"PSX_REWIND=1 over the setting", {"1"}, 0, 50, 15, "quarrin: rewind on (interval=15 fmv=4 depth=50 ~12.5s)"},
        {"empty PSX_REWIND leaves the setting", {""}, 0, 50, 15, ""},
        {"depth 3 counts as 4, then snaps", {"1", nullptr, nullptr, "3"}, 1, 200, 15, "depth=50 "},
        {"depth 75 ties to the smaller", {"1", nullptr, nullptr, "75"}, 1, 200, 15, "depth=50 "},
        {"depth 201 is 200", {"1", nullptr, nullptr, "201"}, 1, 50, 15, "depth=200 ~50.0s"},
        {"negative depth is 200", {"1", nullptr, nullptr, "-5"}, 1, 50, 15, "depth=200 "},
        {"interval 100 is 60, then 15", {"1", "100"}, 1, 50, 4, "(interval=15 "},
        {"interval 10 ties to 8", {"1", "10"}, 1, 50, 15, "(interval=8 fmv=4 depth=50 ~6.7s)"},
        {"interval 0 is 1", {"1", "0"}, 1, 50, 15, "(interval=1 "},
        {"fmv 0 is 1", {"1", nullptr, "0"}, 1, 50, 15, " fmv=1 "},
        {"fmv 17 is 16, not snapped", {"1", nullptr, "17"}, 1, 50, 15, " fmv=16 "},
        {"fmv 7 stays 7", {"1", nullptr, "7"}, 1, 50, 15, " fmv=7 "},
        {"the settings snap too", {}, 1, 120, 13, "(interval=12 fmv=4 depth=100 ~20.0s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        apply(c.env);
        const std::string line = start(c.enabled, c.depth, c.interval);
        if (!*c.line) {
            EXPECT_EQ(line, "");
            EXPECT_EQ(psx_rewind_enabled(), 0);
        } else {
            EXPECT_NE(line.find(c.line), std::string::npos) << line;
            EXPECT_EQ(line.rfind("quarrin: rewind on (", 0), 0u) << line;
            EXPECT_EQ(psx_rewind_enabled(), 1);
        }
    }

    // The environment's word stands against later calls; without it the
    // setting follows at once.
    apply({"1"});
    start(1, 50, 15);
    psx_rewind_set_enabled(0);
    EXPECT_EQ(psx_rewind_enabled(), 1) << "PSX_REWIND=1";
    apply({});
    start(1, 50, 15);
    psx_rewind_set_enabled(0);
    EXPECT_EQ(psx_rewind_enabled(), 0);

    // The setters answer the snapped value.
    EXPECT_EQ(psx_rewind_set_depth(75), 50);
    EXPECT_EQ(psx_rewind_set_depth(126), 150);
    EXPECT_EQ(psx_rewind_set_depth(1000), 200);
    EXPECT_EQ(psx_rewind_set_interval(10), 8);
    EXPECT_EQ(psx_rewind_set_interval(0), 1);
    EXPECT_EQ(psx_rewind_set_interval(14), 15);
    psx_rewind_reset_for_test();
}

TEST(Rewind, AnAllocationFailureLeavesRewindOffForTheRun)
{
    apply({});
    psx_rewind_reset_for_test();
    psx_rewind_set_enabled(1);
    psx_rewind_fail_alloc_for_test();
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_rewind_configure(qstate::kBios, qstate::kEntry), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "quarrin: rewind alloc failed — disabled\n");
    EXPECT_EQ(psx_rewind_enabled(), 0);
    EXPECT_EQ(psx_rewind_configure(qstate::kBios, qstate::kEntry), 0) << "off for the run";
    psx_rewind_note_frame();
    EXPECT_EQ(psx_rewind_capture_due(), 0);
    EXPECT_EQ(psx_rewind_toggle(), 0);
    EXPECT_EQ(notice(), "Rewind is off — enable it in Settings");
    psx_rewind_reset_for_test();
}

TEST(Rewind, OverlayKeysRepeatNoticesAndSlide)
{
    qstate::Machine m;
    apply({});
    start(1, 50, 1);
    uint32_t ms = 0;

    // Toggle texts.
    psx_rewind_reset_for_test();
    EXPECT_EQ(psx_rewind_toggle(), 0);
    EXPECT_EQ(notice(&ms), "Rewind is off — enable it in Settings");
    EXPECT_EQ(ms, 1800u);
    start(1, 50, 1);
    EXPECT_EQ(psx_rewind_toggle(), 1);
    EXPECT_EQ(notice(&ms), "Rewind (no snaps yet)");
    EXPECT_EQ(ms, 1200u);
    EXPECT_EQ(psx_rewind_accept(), 0) << "nothing to load";
    EXPECT_EQ(psx_rewind_toggle(), 1);
    EXPECT_EQ(psx_rewind_is_open(), 0);

    capture(&m.cpu, 20);
    ASSERT_EQ(psx_rewind_count(), 20u);
    EXPECT_EQ(psx_rewind_tick_at(0), 1u);
    EXPECT_EQ(psx_rewind_tick_at(19), 20u);
    EXPECT_EQ(psx_rewind_selection(), 19) << "on the newest";
    ASSERT_EQ(psx_rewind_toggle(), 1);
    EXPECT_EQ(notice(&ms), "Rewind");
    EXPECT_EQ(ms, 1200u);

    // While open the frame counter stands and nothing falls due.
    const uint32_t frame = psx_rewind_frame();
    psx_rewind_note_frame();
    EXPECT_EQ(psx_rewind_frame(), frame);
    EXPECT_EQ(psx_rewind_capture_due(), 0);

    // Left at index 0 stays there.
    psx_rewind_move(-100);
    EXPECT_EQ(psx_rewind_selection(), 0);
    psx_rewind_nav_held(0, 0, 0, 0, 900);  // the keys held at opening are released
    psx_rewind_nav_held(1, 0, 0, 0, 950);
    EXPECT_EQ(psx_rewind_selection(), 0);
    psx_rewind_nav_held(0, 0, 0, 0, 960);

    // Right held for a second after the first step.
    std::vector<uint32_t> moved;
    int sel = psx_rewind_selection();
    for (uint32_t t = 1000; t <= 2000; t += 10) {
        psx_rewind_nav_held(0, 1, 0, 0, t);
        if (psx_rewind_selection() != sel) moved.push_back(t - 1000);
        sel = psx_rewind_selection();
    }
    std::vector<uint32_t> want = {0};
    for (uint32_t t = 280; t <= 1000; t += 70) want.push_back(t);
    EXPECT_EQ(moved, want);
    EXPECT_EQ(psx_rewind_selection(), (int)want.size());
    psx_rewind_nav_held(0, 0, 0, 0, 2010);

    // Cancel wins over accept in one call.
    psx_rewind_nav_held(0, 0, 1, 1, 2020);
    EXPECT_EQ(psx_rewind_is_open(), 0);
    EXPECT_EQ(psx_rewind_load_pending(), 0);

    // Opening while accept is held loads nothing until it is pressed again.
    psx_rewind_nav_held(0, 0, 1, 0, 2030);  // closed: ignored
    ASSERT_EQ(psx_rewind_toggle(), 1);
    psx_rewind_nav_held(0, 0, 1, 0, 2040);
    psx_rewind_nav_held(0, 0, 1, 0, 2050);
    EXPECT_EQ(psx_rewind_is_open(), 1);
    EXPECT_EQ(psx_rewind_load_pending(), 0);
    psx_rewind_nav_held(0, 0, 0, 0, 2060);
    psx_rewind_nav_held(0, 0, 1, 0, 2070);
    EXPECT_EQ(psx_rewind_is_open(), 0);
    EXPECT_EQ(psx_rewind_load_pending(), 1);
    // A load without a CPU record does nothing more than close.
    psx_rewind_poll(nullptr, kPc);
    EXPECT_EQ(psx_rewind_load_pending(), 0);
    EXPECT_EQ(psx_rewind_count(), 20u);

    // The slide: 0, 0.75 and exactly 1 at 0, 90 and 180 ms after the first tick.
    for (int i = 0; i < 20; i++) psx_rewind_present_tick(3000 + i * 10);  // the close slides out
    EXPECT_EQ(psx_rewind_slide(), 0.0f);
    EXPECT_EQ(psx_rewind_needs_present(), 0);
    ASSERT_EQ(psx_rewind_toggle(), 1);
    EXPECT_EQ(psx_rewind_needs_present(), 1);
    psx_rewind_present_tick(5000);
    EXPECT_EQ(psx_rewind_slide(), 0.0f);
    psx_rewind_present_tick(5090);
    EXPECT_FLOAT_EQ(psx_rewind_slide(), 0.75f);
    psx_rewind_present_tick(5180);
    EXPECT_EQ(psx_rewind_slide(), 1.0f);
    ASSERT_EQ(psx_rewind_cancel(), 1);
    EXPECT_EQ(psx_rewind_cancel(), 0) << "already closed";
    psx_rewind_present_tick(6000);
    EXPECT_EQ(psx_rewind_slide(), 1.0f);
    psx_rewind_present_tick(6090);
    EXPECT_FLOAT_EQ(psx_rewind_slide(), 0.25f);
    psx_rewind_present_tick(6180);
    EXPECT_EQ(psx_rewind_slide(), 0.0f);
    EXPECT_EQ(psx_rewind_needs_present(), 0);
    // A clock reading 0 at the first tick starts from there, not at the end.
    ASSERT_EQ(psx_rewind_toggle(), 1);
    psx_rewind_present_tick(0);
    EXPECT_EQ(psx_rewind_slide(), 0.0f);
    psx_rewind_present_tick(91);
    EXPECT_FLOAT_EQ(psx_rewind_slide(), 0.75f);

    psx_rewind_shutdown();
    EXPECT_EQ(psx_rewind_count(), 0u);
    EXPECT_EQ(psx_rewind_enabled(), 0);
    psx_rewind_reset_for_test();
}

TEST(Rewind, AFullTableDropsItsOldestAsTheRingDoes)
{
    qstate::Machine m;
    apply({});
    start(1, 50, 1);
    capture(&m.cpu, 53);
    ASSERT_EQ(psx_rewind_count(), 50u);
    EXPECT_EQ(psx_rewind_tick_at(0), 4u);
    EXPECT_EQ(psx_rewind_tick_at(49), 53u);
    EXPECT_EQ(psx_rewind_selection(), 49);
    EXPECT_EQ(psx_rewind_thumb_at(50), nullptr);
    // A blanked display gives an all-zero picture (the machine never enabled it).
    const uint32_t* px = psx_rewind_thumb_at(49);
    ASSERT_NE(px, nullptr);
    uint32_t any = 0;
    for (int i = 0; i < REWIND_THUMB_W * REWIND_THUMB_H; i++) any |= px[i];
    EXPECT_EQ(any, 0u);
    // A depth set later sizes the storage at the next configure only.
    EXPECT_EQ(psx_rewind_set_depth(200), 200);
    capture(&m.cpu, 3);
    EXPECT_EQ(psx_rewind_count(), 50u);
    psx_rewind_reset_for_test();
}
