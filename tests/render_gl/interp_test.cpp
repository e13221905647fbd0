// Frame interpolation: the schedule and the flip tracker as pure functions
// (ticks of a 1 MHz counter), the configuration and its lines, and captures
// and blended presents in a test window.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "render_gl/frame_interp.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_renderer.h"
#include "render_gl/gl_state.h"
#include "tests/render_gl/gl_test_kit.h"

namespace {

constexpr double kF = 1e6;

struct Present {
    uint64_t due;
    float alpha;
};

std::vector<Present> drain(FrameInterpSchedule& s, double now)
{
    std::vector<Present> out;
    Present p{};
    while (frame_interpolation_schedule_next(&s, now, &p.due, &p.alpha)) out.push_back(p);
    return out;
}

TEST(FrameInterpSchedule, SixtyToOneTwentyGivesTwoPresentsPerInterval)
{
    FrameInterpSchedule s{};
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1000, kF, 60, 120), 1);
    std::vector<Present> p = drain(s, 1000);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].due, 9333u);  // 1000 + 1e6 / 120
    EXPECT_FLOAT_EQ(p[0].alpha, 0.5f);
    EXPECT_EQ(p[1].due, 17667u);  // the phase end, 1000 + 1e6 / 60
    EXPECT_FLOAT_EQ(p[1].alpha, 1.0f);
    EXPECT_EQ(frame_interpolation_schedule_end(&s), 17667u);

    // The next interval starts at the previous end without a gap.
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 17700, kF, 60, 120), 1);
    EXPECT_DOUBLE_EQ(s.start, 1000 + kF / 60);
    p = drain(s, 17700);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].due, 26000u);
    EXPECT_FLOAT_EQ(p[0].alpha, 0.5f);
    EXPECT_EQ(p[1].due, 34333u);
    EXPECT_FLOAT_EQ(p[1].alpha, 1.0f);
}

TEST(FrameInterpSchedule, RefusalsRestartsAndDroppedPresents)
{
    FrameInterpSchedule s{};
    struct Bad {
        double f, src, tgt;
    } bad[] = {{0, 60, 120}, {kF, 0.5, 120}, {kF, 2000, 2000}, {kF, 60, 1001}, {kF, 60, 50},
               {kF, NAN, 120}, {kF, 60, INFINITY}, {0.5, 1, 1}};
    for (const Bad& b : bad) {
        frame_interpolation_schedule_begin(&s, 1000, kF, 60, 120);
        EXPECT_EQ(frame_interpolation_schedule_begin(&s, 1000, b.f, b.src, b.tgt), 0) << b.src << " " << b.tgt;
        EXPECT_EQ(s.interval, 0.0) << "a refused phase clears the schedule";
        EXPECT_EQ(frame_interpolation_schedule_end(&s), 0u);
    }
    EXPECT_EQ(frame_interpolation_schedule_begin(nullptr, 0, kF, 60, 120), 0);

    // More than four source intervals after the last end: a restart from now.
    const double S = kF / 60;
    frame_interpolation_schedule_begin(&s, 1000, kF, 60, 120);
    const double end = s.end;
    frame_interpolation_schedule_begin(&s, end + 4 * S + 1, kF, 60, 120);
    EXPECT_DOUBLE_EQ(s.start, end + 4 * S + 1);
    EXPECT_DOUBLE_EQ(s.next, end + 4 * S + 1 + kF / 120);
    // Within four intervals the phase continues from the end, with the
    // presents already past dropped: a late caller gets the one due now.
    const double I = kF / 120;
    frame_interpolation_schedule_begin(&s, 1000, kF, 60, 120);
    const double now = 1000 + S + I + 1;
    frame_interpolation_schedule_begin(&s, now, kF, 60, 120);
    EXPECT_DOUBLE_EQ(s.start, 1000 + S);
    EXPECT_DOUBLE_EQ(s.next, 1000 + 3 * I);
    const std::vector<Present> late = drain(s, now);
    ASSERT_EQ(late.size(), 2u);
    EXPECT_EQ(late[0].due, (uint64_t)std::llround(now)) << "never before now";
    EXPECT_NEAR(late[0].alpha, 0.5, 1e-3);
    EXPECT_FLOAT_EQ(late[1].alpha, 1.0f);
}

// The host loop on a simulated clock: each guest frame costs `work`, each
// present `cost` after its due tick, and the end of the phase is waited for,
// as the interval presentation does. Counts over `frames` guest frames.
struct LoopRun {
    int phases = 0, presents = 0, empty = 0;
    double seconds = 0;
};

LoopRun host_loop(int frames, double work, double cost)
{
    FrameInterpSchedule s{};
    double now = 1000;
    LoopRun r;
    for (int i = 0; i < frames; ++i) {
        now += work;
        if (!frame_interpolation_schedule_begin(&s, now, kF, 60, 120)) break;
        ++r.phases;
        int here = 0;
        uint64_t due = 0;
        float alpha = 0;
        while (frame_interpolation_schedule_next(&s, now, &due, &alpha)) {
            if ((double)due > now) now = (double)due;
            now += cost;
            ++here;
        }
        const double end = (double)frame_interpolation_schedule_end(&s);
        if (end > now) now = end;
        r.presents += here;
        r.empty += here == 0;
    }
    r.seconds = (now - 1000) / kF;
    return r;
}

TEST(FrameInterpSchedule, ASlowRunKeepsPresenting)
{
    // A guest frame plus its presents that no longer fit the source interval:
    // phases fall behind the chain (by less than the restart's four
    // intervals) and every slot has passed. Each still shows its newest frame.
    const double S = kF / 60;
    struct Case {
        double work, cost;
        int per_phase;  // presents at least per phase
    } cases[] = {
        {0.1 * S, 0.1 * S, 2},  // cheap: both in-between frames, on the source rate
        {0.6 * S, 0.3 * S, 1},  // the guest keeps its rate, one blend no longer fits
        {0.9 * S, 0.4 * S, 1},  // the guest is slowed by the presents
        {1.3 * S, 0.1 * S, 1},  // the guest alone is slower than its rate
        {0.5 * S, 1.2 * S, 1},  // one present costs more than an interval
    };
    for (const Case& c : cases) {
        const LoopRun r = host_loop(600, c.work, c.cost);
        EXPECT_EQ(r.phases, 600);
        EXPECT_EQ(r.empty, 0) << "work " << c.work / S << " S, cost " << c.cost / S << " S";
        EXPECT_GE(r.presents, c.per_phase * r.phases) << "work " << c.work / S << " S, cost " << c.cost / S << " S";
    }
    // On time the guest runs at the source rate with two presents a frame.
    const LoopRun cheap = host_loop(600, 0.1 * S, 0.1 * S);
    EXPECT_NEAR(cheap.phases / cheap.seconds, 60.0, 0.1);
    EXPECT_EQ(cheap.presents, 2 * cheap.phases);

    // One phase wholly past (less than four intervals behind): its one present
    // is the newest frame, served at once.
    FrameInterpSchedule s{};
    frame_interpolation_schedule_begin(&s, 1000, kF, 60, 120);
    const double late = 1000 + 2 * S + kF / 120 + 1;
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, late, kF, 60, 120), 1);
    EXPECT_DOUBLE_EQ(s.end, 1000 + 2 * S) << "the phase still continues the chain";
    const std::vector<Present> p = drain(s, late);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_FLOAT_EQ(p[0].alpha, 1.0f);
    EXPECT_LE((double)p[0].due, late) << "due already: no wait";
}

TEST(FrameInterpSchedule, PhaseRangeClampedAndPresentsNotBeforeNow)
{
    FrameInterpSchedule s{};
    ASSERT_EQ(frame_interpolation_schedule_begin_phase(&s, 0 + 1, kF, 30, 120, 0.5, 0.2), 1);
    EXPECT_EQ(s.alpha_start, 0.5);
    EXPECT_EQ(s.alpha_end, 0.5) << "the end alpha is never below the start";
    frame_interpolation_schedule_reset(&s);
    frame_interpolation_schedule_begin_phase(&s, 1, kF, 30, 120, -1, 2);
    EXPECT_EQ(s.alpha_start, 0.0);
    EXPECT_EQ(s.alpha_end, 1.0);
    // A late caller gets the present at now, with the alpha of now.
    uint64_t due = 0;
    float alpha = 0;
    ASSERT_EQ(frame_interpolation_schedule_next(&s, 1 + kF / 60, &due, &alpha), 1);
    EXPECT_EQ(due, (uint64_t)std::llround(1 + kF / 60));
    EXPECT_FLOAT_EQ(alpha, 0.5f);
}

TEST(FrameInterpSchedule, DueAndConsume)
{
    FrameInterpSchedule s{};
    uint64_t due = 0;
    EXPECT_EQ(frame_interpolation_schedule_due(&s, 0, 0, &due), 0);
    frame_interpolation_schedule_begin(&s, 1000, kF, 60, 120);
    const double I = kF / 120;
    EXPECT_EQ(frame_interpolation_schedule_due(&s, 1000, 1e9, &due), 0) << "not yet";
    EXPECT_EQ(frame_interpolation_schedule_due(&s, 1000 + I, 1e9, &due), 1);
    EXPECT_EQ(due, 9333u);
    EXPECT_EQ(frame_interpolation_schedule_due(&s, 1000 + I, 1000, &due), 0) << "the limit is not reached";
    // Both past three slots: skip to the last one not after either.
    EXPECT_EQ(frame_interpolation_schedule_due(&s, 1000 + 3.5 * I, 1000 + 2.5 * I, &due), 1);
    EXPECT_EQ(due, (uint64_t)std::llround(1000 + 2 * I));
    frame_interpolation_schedule_consume(&s);
    EXPECT_DOUBLE_EQ(s.next, 1000 + 3 * I);
}

TEST(FrameFlipTracker, CadenceTwoAndItsPhases)
{
    FrameFlipTracker t;
    frame_flip_tracker_reset(&t);
    EXPECT_EQ(t.cadence, 1u);
    double lo = -1, hi = -1;
    // Flips at vblanks 0, 2, 4: the cadence becomes 2 at the second flip.
    struct Step {
        int fresh;
        uint32_t since;
        double lo, hi;
        uint32_t cadence;
    } steps[] = {
        {1, 0, 0.0, 1.0, 1}, {0, 1, 1.0, 1.0, 1}, {1, 0, 0.0, 0.5, 2},
        {0, 1, 0.5, 1.0, 2}, {1, 0, 0.0, 0.5, 2}, {0, 1, 0.5, 1.0, 2},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(frame_flip_tracker_vblank(&t, s.fresh, &lo, &hi), s.since);
        EXPECT_DOUBLE_EQ(lo, s.lo);
        EXPECT_DOUBLE_EQ(hi, s.hi);
        EXPECT_EQ(t.cadence, s.cadence);
    }
    EXPECT_EQ(t.flips, 3u);
    // A long pause caps the cadence at 4; since saturates.
    for (int i = 0; i < 70000; ++i) frame_flip_tracker_vblank(&t, 0, &lo, &hi);
    EXPECT_EQ(t.since, 65535u);
    frame_flip_tracker_vblank(&t, 1, &lo, &hi);
    EXPECT_EQ(t.cadence, 4u);
    EXPECT_EQ(frame_flip_tracker_vblank(nullptr, 1, &lo, &hi), 0u);
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(hi, 1.0);
    t = FrameFlipTracker{0, 0, 0};
    frame_flip_tracker_vblank(&t, 0, &lo, &hi);
    EXPECT_EQ(t.cadence, 1u) << "a cadence of 0 becomes 1";

    EXPECT_EQ(frame_flip_is_new_frame(0, 0, 0, 5, 6, 5, 6), 0);
    EXPECT_EQ(frame_flip_is_new_frame(0, 0, 0, 5, 7, 5, 6), 1) << "the display origin moved";
    EXPECT_EQ(frame_flip_is_new_frame(0, 0, 1, 5, 6, 5, 6), 1);
    EXPECT_EQ(frame_flip_is_new_frame(0, 1, 0, 5, 6, 5, 6), 1);
    EXPECT_EQ(frame_flip_is_new_frame(1, 0, 0, 5, 6, 5, 6), 1);

    EXPECT_EQ(render_pass_ema(0, 8), 8.0);
    EXPECT_EQ(render_pass_ema(8, 4), 7.0);
    EXPECT_EQ(render_pass_ema(8, -1), 8.0);
    EXPECT_EQ(render_pass_ema(8, NAN), 8.0);
}

std::string configure(int enable, double host, double target, double source, int blend)
{
    testing::internal::CaptureStdout();
    gl_renderer_set_interpolation(enable, host, target, source, blend);
    return testing::internal::GetCapturedStdout();
}

TEST(GlInterpolation, ConfigurationLines)
{
    EXPECT_EQ(configure(1, 144, 120, 59.94, 0),
              "quarrin: GL temporal frame blending enabled: 120.0 presents/s from 59.940 guest frames/s on the render "
              "thread (linear blend; no motion vectors)\n");
    EXPECT_EQ(configure(1, 0, 50, 60, 1),
              "quarrin: GL temporal frame blending enabled: 60.0 presents/s from 60.000 guest frames/s on the render "
              "thread (change-adaptive blend; no motion vectors)\n")
        << "a target below the source is raised to it";
    EXPECT_EQ(configure(1, 120, 0, 30, 2),
              "quarrin: GL temporal frame blending enabled: 120.0 presents/s from 30.000 guest frames/s on the render "
              "thread (hold, in-between frames from render passes; no motion vectors)\n");
    EXPECT_EQ(configure(1, 60, 120, 0.5, 0), "quarrin: GL temporal frame blending disabled (host 60.0 Hz)\n");
    EXPECT_EQ(configure(1, 60, 120, 2000, 0), "quarrin: GL temporal frame blending disabled (host 60.0 Hz)\n");
    EXPECT_EQ(configure(0, 0, 0, 59.94, 0), "quarrin: GL temporal frame blending disabled (host 0.0 Hz)\n");
    int enabled = -1;
    double target = -1;
    gl_renderer_interpolation_diag(&enabled, nullptr, nullptr, nullptr, &target, nullptr);
    EXPECT_EQ(enabled, 0);
    EXPECT_EQ(target, 0.0);

    configure(1, 60, 120, 60, 0);
    testing::internal::CaptureStdout();
    gl_renderer_set_interpolation_source(1);
    gl_renderer_set_interpolation_source(1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "quarrin: GL temporal blending follows guest frame flips (flip-aware source)\n");
    EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 0) << "no context";
}

// A small window with interpolation at 60 -> 120 on a 64 x 16 display.
struct InterpWindow {
    qgl::Renderer r{true, 128, 96};
    bool start()
    {
        if (!r.win.ok() || r.start() != 1) return false;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 64; ++x) r.at(x, y) = qgl::px(31, 0, 0);
        r.upload(0, 0, 64, 16);
        configure(1, 120, 120, 60, 0);
        return true;
    }
};

TEST(GlInterpolation, EveryVblankCapturesAndPresentsTwice)
{
    InterpWindow w;
    QTEST_REQUIRE_GL(w.r.win);
    ASSERT_TRUE(w.start()) << w.r.output;
    EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 1);
    uint64_t swaps0 = 0;
    gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &swaps0);
    const uint64_t ring0 = gl_renderer_present_ring_total();
    // The first interval restarts the schedule: both of its presents come.
    // Later ones drop the presents the caller came too late for (on a loaded
    // machine a capture can take longer than an interval), never add one.
    uint64_t per[3] = {}, swaps = swaps0;
    for (uint64_t& n : per) {
        gl_renderer_present_vram(0, 0, 64, 16, 0, 1);
        uint64_t now = 0;
        gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &now);
        n = now - swaps;
        swaps = now;
    }
    int valid = 0;
    uint64_t captures = 0;
    gl_renderer_interpolation_diag(nullptr, nullptr, &valid, nullptr, nullptr, nullptr);
    gl_renderer_interpolation_source_diag(nullptr, nullptr, &captures, nullptr);
    EXPECT_EQ(valid, 2);
    EXPECT_EQ(captures, 3u) << "every vblank captures, changed or not";
    EXPECT_EQ(per[0], 2u) << "two presents per guest interval";
    EXPECT_LE(per[1], 2u);
    EXPECT_LE(per[2], 2u);
    GlPresentRecord rec{};
    ASSERT_EQ(gl_renderer_present_ring_get(ring0, &rec), 1);
    EXPECT_EQ(rec.path, 4);
    EXPECT_EQ(rec.w, 64);
    EXPECT_EQ(s_last_present_path, 0);

    // Suspended: the presenters show frames normally and own no cadence.
    gl_renderer_set_interpolation_suspended(1);
    EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 0);
    gl_renderer_present_probe_take(nullptr, nullptr, nullptr, nullptr);
    gl_renderer_invalidate_present();
    gl_renderer_present_vram(0, 0, 64, 16, 0, 1);
    uint64_t probe_swaps = 0;
    gl_renderer_present_probe_take(nullptr, &probe_swaps, nullptr, nullptr);
    EXPECT_EQ(probe_swaps, 1u);
    gl_renderer_interpolation_diag(nullptr, nullptr, &valid, nullptr, nullptr, nullptr);
    EXPECT_EQ(valid, 0) << "suspension resets the history";
}

TEST(GlInterpolation, FlipSourceCountsDuplicateVblanks)
{
    InterpWindow w;
    QTEST_REQUIRE_GL(w.r.win);
    ASSERT_TRUE(w.start()) << w.r.output;
    testing::internal::CaptureStdout();
    gl_renderer_set_interpolation_source(1);
    testing::internal::GetCapturedStdout();
    // The counters run for the process: counted from here.
    uint64_t swaps0 = 0, captures0 = 0, dups0 = 0;
    gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &swaps0);
    gl_renderer_interpolation_source_diag(nullptr, nullptr, &captures0, &dups0);
    gl_renderer_present_vram(0, 0, 64, 16, 0, 1);  // the first frame
    gl_renderer_present_vram(0, 0, 64, 16, 0, 1);  // nothing new: a duplicate
    uint64_t captures = 0, dups = 0, swaps = 0;
    gl_renderer_interpolation_source_diag(nullptr, nullptr, &captures, &dups);
    gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &swaps);
    EXPECT_EQ(captures - captures0, 1u);
    EXPECT_EQ(dups - dups0, 1u);
    EXPECT_GE(swaps - swaps0, 2u);
    EXPECT_LE(swaps - swaps0, 4u);
    // A flip to another buffer is a new frame.
    gl_renderer_present_vram(0, 16, 64, 16, 0, 1);
    gl_renderer_interpolation_source_diag(nullptr, nullptr, &captures, &dups);
    EXPECT_EQ(captures - captures0, 2u);
    int cadence = 0;
    gl_renderer_interpolation_source_diag(nullptr, &cadence, nullptr, nullptr);
    EXPECT_EQ(cadence, 2);
}

}  // namespace
