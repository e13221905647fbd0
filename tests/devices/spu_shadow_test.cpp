// The float shadow mix: its switch, its verifier, and the replacement of the
// normal mix while engaged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tests/kit/spu_fixture.h"

using namespace spu_test;

namespace {

constexpr int kWindowFrames = 64 * 1024;

// A tone whose loudness swells slowly, so that the envelopes vary.
float swelling_tone(int i)
{
    return 0.3f * (0.6f + 0.4f * std::sin(i * 0.0003f)) * std::sin(i * 0.07f);
}

// Feeds one window; returns the last non-zero judgement.
int feed_window(ShadowVerifier& v, int& t, float shadow_scale, bool shadow_silent = false)
{
    int result = 0;
    for (int k = 0; k < kWindowFrames; ++k, ++t) {
        const float x = swelling_tone(t);
        const float s = shadow_silent ? 0.0f : x * shadow_scale * v.gain;
        const int r = shadow_verifier_judge(&v, x, x, s, s);
        if (r) result = r;
    }
    return result;
}

}  // namespace

TEST(SpuShadow, SwitchFollowsTheEnvironmentOverTheSetting)
{
    struct Case {
        const char* env;  // null: unset
        int cfg;
        bool on;
    };
    const Case cases[] = {
        {nullptr, 1, true}, {nullptr, 0, false}, {"", 1, false}, {"0", 1, false}, {"no", 1, false},
        {"on", 0, true},    {"t", 0, true},      {"Yes", 0, true}, {"1", 0, true}, {"Off", 0, true},
    };
    for (const Case& c : cases) {
        if (c.env) setenv("PSX_AUDIO_SHADOW", c.env, 1);
        else unsetenv("PSX_AUDIO_SHADOW");
        EXPECT_EQ(spu_shadow_set_enabled(c.cfg), c.cfg);
        EXPECT_EQ(spu_shadow_enabled(), c.on) << (c.env ? c.env : "(unset)") << " cfg " << c.cfg;
    }
    unsetenv("PSX_AUDIO_SHADOW");
}

TEST(SpuShadow, VerifierEngagesDegradesAndDoublesTheWindowsNeeded)
{
    ShadowVerifier v;
    shadow_verifier_init(&v);
    EXPECT_EQ(v.gain, 1.0f);
    EXPECT_EQ(v.good_needed, 1u);
    int t = 0;
    EXPECT_EQ(feed_window(v, t, 1.0f), 1);
    EXPECT_TRUE(v.engaged);
    EXPECT_NEAR(v.last_correlation, 1.0f, 1e-3);
    EXPECT_NEAR(v.last_level_ratio, 1.0f, 1e-3);

    // Three bad windows (silent shadow) disengage it once.
    EXPECT_EQ(feed_window(v, t, 1.0f, true), 2);
    EXPECT_EQ(feed_window(v, t, 1.0f, true), 2);
    EXPECT_TRUE(v.engaged);
    EXPECT_EQ(feed_window(v, t, 1.0f, true), 2);
    EXPECT_FALSE(v.engaged);
    EXPECT_EQ(v.degradations, 1);
    EXPECT_EQ(v.good_needed, 2u);
    EXPECT_NE(std::string(v.reason).find("(driver variant or unsupported feature)"), std::string::npos);

    // Now two good windows are needed, then four after the next degradation.
    feed_window(v, t, 1.0f);
    EXPECT_FALSE(v.engaged);
    feed_window(v, t, 1.0f);
    EXPECT_TRUE(v.engaged);
    for (int i = 0; i < 3; ++i) feed_window(v, t, 1.0f, true);
    EXPECT_EQ(v.good_needed, 4u);
    for (int i = 0; i < 3; ++i) feed_window(v, t, 1.0f);
    EXPECT_FALSE(v.engaged);
    feed_window(v, t, 1.0f);
    EXPECT_TRUE(v.engaged);
    // The number needed stops at 16.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3; ++i) feed_window(v, t, 1.0f, true);
        const uint32_t need = v.good_needed;
        for (uint32_t i = 0; i < need; ++i) feed_window(v, t, 1.0f);
        ASSERT_TRUE(v.engaged);
    }
    EXPECT_EQ(v.good_needed, 16u);
}

TEST(SpuShadow, SilenceIsNeverJudged)
{
    ShadowVerifier v;
    shadow_verifier_init(&v);
    for (int i = 0; i < 4 * kWindowFrames; ++i) ASSERT_EQ(shadow_verifier_judge(&v, 0, 0, 0, 0), 0);
    EXPECT_FALSE(v.engaged);
}

TEST(SpuShadow, GainCalibratesOnAConsistentLevelRatio)
{
    ShadowVerifier v;
    shadow_verifier_init(&v);
    int t = 0;
    // The shadow is half as loud: three consistent measurements set the gain to 2.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(feed_window(v, t, 0.5f), 0) << "calibration windows are not judged";
    EXPECT_TRUE(v.calibrated);
    EXPECT_NEAR(v.gain, 2.0f, 0.01f);
    EXPECT_EQ(feed_window(v, t, 0.5f), 1);
    EXPECT_TRUE(v.engaged);
}

TEST(SpuShadow, EngagedShadowReplacesTheMixAndDegradesOnceWhenItCannotFollow)
{
    setenv("PSX_AUDIO_SHADOW", "1", 1);
    reset();
    ASSERT_TRUE(spu_shadow_enabled());
    // A square-ish tone that swells and fades with a repeating sustain.
    std::vector<int> nib(28);
    for (int i = 0; i < 28; ++i) nib[i] = i < 14 ? 5 : 11;
    put_block(0x1000, 0x01, 7, nib);
    setup_voice(0, 0x1000, 0x1000, 0x0400, 0x2A0F, 0x0000);
    spu_write(vreg(0, 0), 0x1000);
    spu_write(vreg(0, 1), 0x1000);
    spu_write(kMainL, 0x3FFF);
    spu_write(kMainR, 0x3FFF);
    spu_write(kCtrl, 0x8001);
    spu_write(kCdVolL, 0x7FFF);
    spu_write(kCdVolR, 0x7FFF);
    int retrigger = 0;
    auto run = [&](int frames, bool cd_noise) {
        for (int done = 0; done < frames; done += 1024) {
            if (++retrigger % 20 == 0) key_on(0);  // keeps the envelope moving
            if (cd_noise) {
                std::vector<int16_t> f(2048);
                for (size_t i = 0; i < f.size(); ++i) f[i] = (int16_t)((i * 7919 + retrigger * 104729) % 60000 - 30000);
                spu_cd_audio_push(f.data(), 1024);
            }
            render(1024);
        }
    };
    key_on(0);
    run(2 * kWindowFrames, false);
    SpuShadowInfo info;
    spu_shadow_get_info(&info);
    EXPECT_EQ(info.enabled, 1u);
    ASSERT_EQ(info.engaged, 1u) << "correlation " << info.last_correlation << " ratio " << info.last_level_ratio;
    EXPECT_EQ(spu_shadow_tap_count(), 1024u);

    // Engaged: the output is the shadow mix, close to but not equal to the normal one.
    const std::vector<uint8_t> state = snapshot();
    const std::vector<uint8_t> ram(spu_get_ram(), spu_get_ram() + SPU_RAM_BYTES);
    const std::vector<int16_t> shadowed = render(512);
    ASSERT_EQ(spu_snapshot_read(state.data(), (uint32_t)state.size()), 1);
    std::memcpy(spu_get_ram(), ram.data(), ram.size());
    spu_shadow_set_enabled(0);
    unsetenv("PSX_AUDIO_SHADOW");
    const std::vector<int16_t> canon = render(512);
    setenv("PSX_AUDIO_SHADOW", "1", 1);
    spu_shadow_set_enabled(1);
    // The cubic interpolation runs two samples ahead of the Gaussian one, so
    // compare levels, not samples.
    int differ = 0;
    double shadow_level = 0, level = 0;
    for (size_t i = 0; i < canon.size(); ++i) {
        differ += shadowed[i] != canon[i];
        shadow_level += std::fabs(shadowed[i]);
        level += std::fabs(canon[i]);
    }
    EXPECT_GT(differ, 0);
    EXPECT_NEAR(shadow_level / level, 1.0, 0.2);

    // Loud CD audio that the shadow does not carry: it degrades, saying so once.
    testing::internal::CaptureStderr();
    run(6 * kWindowFrames, true);
    const std::string err_text = testing::internal::GetCapturedStderr();
    spu_shadow_get_info(&info);
    EXPECT_EQ(info.engaged, 0u);
    EXPECT_EQ(info.degradations, 1u);
    const std::string line = "[spu_shadow] DEGRADED: reverting to canon SPU mix — shadow/canon correlation ";
    ASSERT_NE(err_text.find(line), std::string::npos) << err_text;
    EXPECT_EQ(err_text.find(line), err_text.rfind(line)) << "printed once";
    EXPECT_NE(std::string(info.last_reason).find("level ratio"), std::string::npos);
}
