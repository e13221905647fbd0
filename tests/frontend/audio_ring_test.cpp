// The resampling ring: configuration errors, the start fill and fade-in,
// overflow and underrun, the controller's bounds, and resampling itself.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "frontend/audio_ring.h"

namespace {

RabConfig cfg(double in, double out)
{
    RabConfig c;
    rab_config_defaults(&c);
    c.input_rate = in;
    c.output_rate = out;
    return c;
}

void push_constant(RabState& s, int frames, int16_t value)
{
    std::vector<int16_t> f((size_t)frames * 2, value);
    rab_push(&s, f.data(), (uint32_t)frames);
}

struct Ring {
    RabState s;
    explicit Ring(const RabConfig& c) { EXPECT_EQ(rab_init(&s, &c), RAB_OK); }
    ~Ring() { rab_free(&s); }
};

}  // namespace

TEST(AudioRing, DefaultsAndConfigurationErrors)
{
    RabConfig c;
    rab_config_defaults(&c);
    EXPECT_EQ(c.channels, 2u);
    EXPECT_EQ(c.input_rate, 48000.0);
    EXPECT_EQ(c.output_rate, 48000.0);
    EXPECT_EQ(c.taps, 32u);
    EXPECT_EQ(c.phases, 512u);
    EXPECT_EQ(c.target_ms, 180.0);
    EXPECT_EQ(c.max_ms, 280.0);
    EXPECT_EQ(c.max_adjust, 0.005);

    RabState s;
    struct Case {
        void (*edit)(RabConfig&);
        int code;
    };
    const Case cases[] = {
        {[](RabConfig& x) { x.channels = 3; }, RAB_ERR_CHANNELS},
        {[](RabConfig& x) { x.channels = 0; }, RAB_ERR_CHANNELS},
        {[](RabConfig& x) { x.taps = 2; }, RAB_ERR_TAPS},
        {[](RabConfig& x) { x.taps = 31; }, RAB_ERR_TAPS},
        {[](RabConfig& x) { x.phases = 15; }, RAB_ERR_PHASES},
        {[](RabConfig& x) { x.input_rate = 0; }, RAB_ERR_RATE},
        {[](RabConfig& x) { x.output_rate = -1; }, RAB_ERR_RATE},
        {[](RabConfig& x) { x.output_rate = NAN; }, RAB_ERR_RATE},
    };
    for (const Case& k : cases) {
        // A fresh copy of the valid defaults leaves one bad field per case, so the code returned
        // can only come from that field.
        RabConfig x = c;
        k.edit(x);
        EXPECT_EQ(rab_init(&s, &x), k.code);
    }
    EXPECT_EQ(rab_init(nullptr, &c), RAB_ERR_NULL);
    EXPECT_EQ(rab_init(&s, nullptr), RAB_ERR_NULL);
    ASSERT_EQ(rab_init(&s, &c), RAB_OK);
    rab_free(&s);
}

TEST(AudioRing, SilentUntilTheTargetFillThenFadesInOver3ms)
{
    Ring r(cfg(44100, 44100));
    std::vector<int16_t> out(2 * 64);
    // 180 ms at 44,100 Hz is 7,938 frames beyond the initial read position of 15.
    push_constant(r.s, 7952, 10000);
    rab_pull(&r.s, out.data(), 64);
    for (int16_t v : out) ASSERT_EQ(v, 0);
    RabStats st;
    rab_get_stats(&r.s, &st);
    EXPECT_EQ(st.underruns, 0u) << "not counted before the start";
    // The first push left 7,952 - 15 = 7,937 frames, one short of the start. This single frame
    // reaches 7,938 only if the silent pull consumed nothing.
    push_constant(r.s, 1, 10000);
    std::vector<int16_t> fade(2 * 200);
    rab_pull(&r.s, fade.data(), 200);
    const double frames_3ms = 44100 * 0.003;
    for (int i = 0; i < 200; ++i) {
        // The gain rises by 1/132.3 per frame: frame 0 is about 76, frame 65 about 4,989, and from
        // frame 132 on it is clamped to the full 10,000.
        const double g = std::min(1.0, (i + 1) / frames_3ms);
        ASSERT_NEAR(fade[2 * i], 10000 * g, 2.0) << "frame " << i;
        ASSERT_EQ(fade[2 * i], fade[2 * i + 1]);
    }
}

TEST(AudioRing, AFullRingDropsAsManyOldFramesAsItAdds)
{
    Ring r(cfg(44100, 44100));
    // The ring holds its length less one frame beyond the read position.
    const int64_t room = r.s.ring_len - 1 + (r.s.half - 1);
    push_constant(r.s, (int)room, 1);
    RabStats st;
    rab_get_stats(&r.s, &st);
    EXPECT_EQ(st.overflow_drops, 0u);
    // The ring is now exactly full, so these 100 frames must displace 100 old ones and the fill
    // stays at ring_len - 1.
    push_constant(r.s, 100, 2);
    rab_get_stats(&r.s, &st);
    EXPECT_EQ(st.overflow_drops, 100u);
    EXPECT_EQ(st.pushed, (uint64_t)room + 100);
    EXPECT_NEAR(rab_fill_ms(&r.s), (r.s.ring_len - 1) * 1000.0 / 44100, 1e-9);
}

TEST(AudioRing, UnderrunRepeatsTheLastFrameFadingOutAndRecoversAtOnce)
{
    Ring r(cfg(44100, 44100));
    push_constant(r.s, 8000, 8000);
    std::vector<int16_t> out(2 * 400);
    for (int i = 0; i < 79; ++i) rab_pull(&r.s, out.data(), 100);  // 7,900 of about 7,969 frames
    EXPECT_NEAR(out[2 * 99], 8000, 2);
    RabStats st;
    rab_get_stats(&r.s, &st);
    EXPECT_EQ(st.underruns, 0u);
    // About 69 playable frames remain, so some 331 of these 400 are underruns. The bounds leave
    // room for the controller, which alters how fast input is used up.
    rab_pull(&r.s, out.data(), 400);
    rab_get_stats(&r.s, &st);
    EXPECT_GE(st.underruns, 300u);
    EXPECT_LE(st.underruns, 340u);
    for (int i = 1; i < 400; ++i) ASSERT_LE(out[2 * i], out[2 * i - 2]) << "fading at " << i;
    EXPECT_GT(out[2 * 100], 0) << "the last frame is repeated while it fades";
    EXPECT_EQ(out[2 * 399], 0) << "silent after 3 ms";
    push_constant(r.s, 100, 8000);  // far below the target fill: plays at once
    rab_pull(&r.s, out.data(), 50);
    EXPECT_GT(out[2 * 49], 0);
}

TEST(AudioRing, AdjustmentStaysWithinItsBoundAndSlewLimit)
{
    Ring r(cfg(44100, 44100));
    std::vector<int16_t> out(2 * 441);
    push_constant(r.s, 13000, 1000);  // full: the fill error asks for the largest speed-up
    RabStats st;
    double prev = 0;
    for (int step = 1; step <= 200; ++step) {  // two seconds of output, 10 ms per pull
        // About 441 frames leave per pull, so 600 keep the ring full and the error saturated: at
        // 280 ms, 0.02 x (280 - 180) / 180 is 0.0111, above the 0.005 bound.
        push_constant(r.s, 600, 1000);
        rab_pull(&r.s, out.data(), 441);
        rab_get_stats(&r.s, &st);
        ASSERT_LE(std::fabs(st.adjust - prev), 0.0075 * 0.01 + 1e-12) << "slew at step " << step;
        ASSERT_LE(std::fabs(st.adjust), 0.005 + 1e-12);
        if (step == 50) {
            EXPECT_NEAR(st.adjust, 0.0075 * 0.5, 1e-9) << "slew-limited swing";
        }
        prev = st.adjust;
    }
    EXPECT_NEAR(st.adjust, 0.005, 1e-12) << "a full swing takes two thirds of a second";
    // Starved below the target it slows down instead.
    Ring q(cfg(44100, 44100));
    push_constant(q.s, 8200, 1000);
    for (int step = 0; step < 200; ++step) {
        push_constant(q.s, 300, 1000);
        rab_pull(&q.s, out.data(), 441);
    }
    rab_get_stats(&q.s, &st);
    EXPECT_LT(st.adjust, 0);
    EXPECT_GE(st.adjust, -0.005 - 1e-12);
}

TEST(AudioRing, ProportionalControlSettlesOnTheFillError)
{
    Ring r(cfg(44100, 44100));
    std::vector<int16_t> out(2 * 441);
    const double held_frames = 8394;  // 190.3 ms: outside the 1 ms deadband
    for (int step = 0; step < 300; ++step) {
        // Top up to the same fill before every pull.
        const double held = (double)r.s.written - r.s.read_pos;
        // The first round pushes 8,394 + 15 frames because the read position starts ahead of the
        // written count. Rounding shifts the fill by at most half a frame, far inside the final
        // tolerance.
        push_constant(r.s, (int)std::llround(held_frames - held), 0);
        rab_pull(&r.s, out.data(), 441);
    }
    const double fill = held_frames * 1000 / 44100;
    RabStats st;
    rab_get_stats(&r.s, &st);
    // For 190.34 ms this is 0.02 x 10.34 / 180, about 0.00115. The slew limit allows that within
    // some 16 pulls, so 300 leave ample time to settle.
    EXPECT_NEAR(st.adjust, 0.02 * (fill - 180.0) / 180.0, 2e-5) << "kp x the relative fill error";
}

TEST(AudioRing, ResamplesToTheDeviceRateKeepingThePitch)
{
    Ring r(cfg(44100, 48000));
    const int in_frames = 44100;
    std::vector<int16_t> in((size_t)in_frames * 2);
    for (int i = 0; i < in_frames; ++i) in[2 * i] = in[2 * i + 1] = (int16_t)(12000 * std::sin(2 * M_PI * 1000.0 * i / 44100));
    std::vector<int16_t> out(2 * 1024);
    std::vector<int16_t> all;
    int fed = 0;
    while (fed < in_frames) {
        const int n = std::min(512, in_frames - fed);
        rab_push(&r.s, in.data() + 2 * fed, (uint32_t)n);
        fed += n;
        // Playback needs 7,938 frames beyond the read position, so pulling waits until 9,216 are
        // fed. Each round then adds 512 input frames and uses about 470 (512 x 44100 / 48000),
        // which keeps the ring from running dry.
        if (fed > 9000) {
            rab_pull(&r.s, out.data(), 512);
            all.insert(all.end(), out.begin(), out.begin() + 1024);
        }
    }
    // Count zero crossings over the steady part (after the fade-in).
    int crossings = 0;
    const size_t from = 2 * 1000, frames = all.size() / 2 - 1000;
    // Steps by two to follow the left channel alone. A sine changes sign twice per cycle, hence
    // the halving below.
    for (size_t i = from + 2; i < all.size(); i += 2) crossings += (all[i - 2] < 0) != (all[i] < 0);
    const double seconds = frames / 48000.0;
    // The 1% margin covers the controller, which may shift the pitch by up to 0.5%.
    EXPECT_NEAR(crossings / 2.0 / seconds, 1000.0, 1000.0 * 0.01);
}
