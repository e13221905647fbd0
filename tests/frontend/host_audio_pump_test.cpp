// The audio pump's frame and carry arithmetic, its resync and sink paths,
// and the legacy-mode switch (no audio device: the SPU still renders).
#include <gtest/gtest.h>

#include <cstdlib>

#include "devices/spu/audio_trace.h"
#include "devices/spu/spu.h"
#include "frontend/host_audio.h"
#include "runtime/cycles.h"

namespace {

// Running total of frames the SPU has rendered; spu_init sets it back to zero, so tests compare
// differences or start from a fresh SPU.
uint64_t rendered()
{
    SpuDebugInfo d;
    spu_debug_info(&d);
    return d.render_frames;
}

// Advances guest time and pumps; returns the frames the SPU rendered.
uint64_t pump_after(uint64_t cycles, bool discard = false)
{
    const uint64_t before = rendered();
    psx_cycle_count += cycles;
    sdl_audio_pump(discard);
    return rendered() - before;
}

// Starts each test with no frames rendered and no cycles carried: the resync request makes the
// first pump only take the base, so the next 768 cycles give exactly one frame.
class Pump : public ::testing::Test {
protected:
    void SetUp() override
    {
        spu_init();
        audio_trace_init();
        psx_cycle_count = 5000000;
        g_audio_cycle_resync = 1;  // a known cycle base, whatever ran before
        sdl_audio_pump(false);
        ASSERT_EQ(rendered(), 0u);
    }
};

}  // namespace

// Each test runs in a process of its own: this is the process's first pump.
TEST(PumpStart, TheFirstCallOnlyTakesTheCycleBase)
{
    spu_init();
    psx_cycle_count = 123456789;
    sdl_audio_pump(false);
    EXPECT_EQ(rendered(), 0u);
    EXPECT_EQ(pump_after(768 * 3), 3u);
}

// A frame costs 768 cycles and the remainder is kept between calls. 160 carried + 607 = 767 gives
// nothing, and one more cycle completes a frame. Later 767 + 564,480 = 735 x 768 + 767, so the
// carry passes through a whole video frame unchanged.
TEST_F(Pump, RendersOneFramePer768CyclesKeepingTheCarry)
{
    EXPECT_EQ(pump_after(100000), 130u);  // 130 x 768 = 99,840: 160 cycles carried
    EXPECT_EQ(pump_after(607), 0u);       // 767 in hand
    EXPECT_EQ(pump_after(1), 1u);         // exactly 768
    EXPECT_EQ(pump_after(767), 0u);
    EXPECT_EQ(pump_after(564480), 735u) << "one NTSC frame; 767 still carried";
    EXPECT_EQ(pump_after(1), 1u);
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    // The calls that rendered 130, 1, 735 and 1 frames; those that rendered nothing are not
    // logged.
    EXPECT_EQ(st.pump_calls, 4u) << "calls with frames due log a pump event";
}

// The gap is worth 88,200 frames plus 500 cycles. Had the 500 survived, the next 300 would make
// 800 and render a frame; instead it takes 300 + 468 = 768.
TEST_F(Pump, ALongGapRendersAtMost2048FramesAndDropsTheRest)
{
    EXPECT_EQ(pump_after(2ull * 44100 * 768 + 500), 2048u);
    EXPECT_EQ(pump_after(300), 0u) << "the carry was dropped with the backlog";
    EXPECT_EQ(pump_after(468), 1u);
}

// The cycle count is unsigned, so a plain difference would wrap to a huge gap. A surviving carry
// of 500 would show at the 767 step, as 1,267 cycles hold a frame.
TEST_F(Pump, GuestTimeGoingBackwardsRestartsTheBase)
{
    EXPECT_EQ(pump_after(500), 0u);
    psx_cycle_count -= 1000000;  // e.g. a state restored without a resync request
    EXPECT_EQ(pump_after(0), 0u) << "not a wrapped, enormous gap";
    EXPECT_EQ(pump_after(767), 0u) << "the carry went with the old base";
    EXPECT_EQ(pump_after(1), 1u);
}

// The request is used up by one pump, which drops the 10,000,000 cycles instead of rendering them.
TEST_F(Pump, ResyncRestartsTheCycleBaseWithoutRendering)
{
    g_audio_unmute_resync = 0;
    g_audio_cycle_resync = 1;
    EXPECT_EQ(pump_after(10000000), 0u);
    EXPECT_EQ(g_audio_cycle_resync, 0);
    EXPECT_EQ(g_audio_unmute_resync, 1) << "the ring's underrun baseline is to be retaken";
    EXPECT_EQ(pump_after(768), 1u);
}

// Discarded frames are still rendered, so the SPU advances with guest time; only the sink counter
// tells them apart.
TEST_F(Pump, TheSinkRendersAndDiscardsAndTheGateRulesTheMidFramePump)
{
    const uint64_t sink_before = g_audio_sink_frames;
    EXPECT_EQ(pump_after(768 * 10, true), 10u);
    EXPECT_EQ(g_audio_sink_frames - sink_before, 10u);
    AudioTraceEvent ev;
    ASSERT_EQ(audio_trace_events_get(&ev, 1), 1u);
    EXPECT_EQ(ev.kind, AUDIO_EV_DISCARD);
    EXPECT_EQ(ev.value, 10);

    // Gate 1 leaves the four frames due, and the gate 2 call then renders them into the sink: 10 +
    // 4 = 14. Gate 0 renders without discarding, so the sink stays at 14.
    s_audio_gate = 1;
    psx_cycle_count += 768 * 4;
    uint64_t before = rendered();
    sdl_audio_pump_midframe();
    EXPECT_EQ(rendered(), before) << "gate 1: nothing";
    s_audio_gate = 2;
    sdl_audio_pump_midframe();
    EXPECT_EQ(rendered(), before + 4);
    EXPECT_EQ(g_audio_sink_frames - sink_before, 14u);
    s_audio_gate = 0;
    psx_cycle_count += 768;
    before = rendered();
    sdl_audio_pump_midframe();
    EXPECT_EQ(rendered(), before + 1);
    EXPECT_EQ(g_audio_sink_frames - sink_before, 14u);
}

// The outputs start at values the call should not report, so a result of zero shows that it was
// written.
TEST(PumpStats, WithoutADeviceTheLegacyFiguresAreReported)
{
    double fill = -1, target = -1, adjust = -1;
    uint64_t under = 1, over = 1;
    int legacy = -1, rate = -1;
    EXPECT_EQ(psx_audio_out_stats(&fill, &target, &under, &over, &adjust, &legacy, &rate), 0);
    EXPECT_EQ(fill, 0.0);
    EXPECT_EQ(target, 0.0);
    EXPECT_EQ(over, 0u);
}

struct LegacyCase {
    const char* value;  // null: unset
    bool legacy;
};

class LegacySwitch : public ::testing::TestWithParam<LegacyCase> {};

// The variable is flipped after the first call to prove the answer is cached, which also means
// each case needs a process that has not asked before.
TEST_P(LegacySwitch, IsReadOnceFromTheEnvironment)
{
    const LegacyCase& c = GetParam();
    if (c.value) setenv("QUARRIN_AUDIO_LEGACY", c.value, 1);
    else unsetenv("QUARRIN_AUDIO_LEGACY");
    EXPECT_EQ(audio_legacy_mode(), c.legacy);
    setenv("QUARRIN_AUDIO_LEGACY", c.legacy ? "0" : "1", 1);
    EXPECT_EQ(audio_legacy_mode(), c.legacy) << "cached";
}

// Unset, empty and both values starting with 0 mean off; "yes" turns it on without being a number.
INSTANTIATE_TEST_SUITE_P(Values, LegacySwitch,
                         ::testing::Values(LegacyCase{nullptr, false}, LegacyCase{"", false},
                                           LegacyCase{"0", false}, LegacyCase{"0x", false},
                                           LegacyCase{"1", true}, LegacyCase{"yes", true}));
