// Voice engine on hand-made ADPCM blocks: decoding, loop flags, ENDX, key
// on/off, ADSR phases and rates, volume sweeps, interpolation and noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "devices/spu/spu_internal.h"
#include "tests/kit/spu_fixture.h"

using namespace spu_test;

namespace {

// ADSR that holds the level still once in sustain (sustain rate 127).
constexpr uint16_t kSustainHold = 0x1FC0;

uint16_t level_of(int v) { return spu_read(vreg(v, 6)); }

// A looping block of silence keeps a voice alive for envelope tests.
void silent_loop_voice(int v, uint16_t adsr1, uint16_t adsr2)
{
    put_block(0x1000, 0x00, 7, {});
    setup_voice(v, 0x1000, 0x1000, 0x1000, adsr1, adsr2);
    spu_write(kCtrl, 0x8000);
    key_on(v);
}

}  // namespace

TEST(SpuVoice, DecodesBlocksWithEveryFilterAndShiftCarryingHistory)
{
    reset();
    // shift 0 filter 0; shift 4 filter 1; shift 12 filter 2; shift 13 (acts as 12) filter 3;
    // filter 4 shift 8; a header above 79 (filter 0) with shift 15 (acts as 12).
    const uint8_t headers[] = {0x00, 0x14, 0x2C, 0x3D, 0x48, 0x5F};
    const int f0[5] = {0, 60, 115, 98, 122}, f1[5] = {0, 0, -52, -55, -60};
    const int n_blocks = sizeof headers;
    for (int b = 0; b < n_blocks; ++b) {
        std::vector<int> nib(28);
        for (int i = 0; i < 28; ++i) nib[i] = (i * 5 + 3 * b + 1) & 0xF;
        put_block(0x1000 + 16 * b, headers[b], 0, nib);
    }
    setup_voice(0, 0x1000, 0x1000, 0x1000, 0x0000, kSustainHold);
    spu_write(kCtrl, 0x8000);
    key_on(0);

    int h0 = 0, h1 = 0;
    int16_t prev_last3[3] = {0, 0, 0};
    for (int b = 0; b < n_blocks; ++b) {
        render(b == 0 ? 1 : 28);  // the fetch of block b happens on this frame
        const VoiceRecord r = voice_record(0);
        const int hdr = headers[b];
        int shift = hdr & 0xF;
        if (shift > 11) shift = 12;
        const int filter = hdr > 79 ? 0 : hdr >> 4;
        for (int i = 0; i < 28; ++i) {
            const int nib = (i * 5 + 3 * b + 1) & 0xF;
            int s = ((sext4(nib) * 4096) >> shift) + ((f0[filter] * h0 + f1[filter] * h1 + 32) >> 6);
            s = std::clamp(s, -0x8000, 0x7FFF);
            h1 = h0;
            h0 = s;
            ASSERT_EQ(r.samples[i], s) << "block " << b << " sample " << i;
        }
        for (int i = 0; i < 3; ++i) EXPECT_EQ(r.history[i], prev_last3[i]) << "block " << b;
        for (int i = 0; i < 3; ++i) prev_last3[i] = r.samples[25 + i];
        EXPECT_EQ(r.adpcm_hist[0], h0);
        EXPECT_EQ(r.adpcm_hist[1], h1);
        EXPECT_EQ(r.cur_addr, 0x1010u + 16 * b);
    }
}

TEST(SpuVoice, KeyOnFetchesAtTheEvenStartAddress)
{
    reset();
    put_block(0x1000, 0, 0, {1, 2, 3});
    setup_voice(5, 0x1000, 0x1000, 0x1000, 0, kSustainHold);
    spu_write(vreg(5, 3), 0x0201);  // the low bit is ignored
    spu_write(kCtrl, 0x8000);
    key_on(5);
    EXPECT_EQ(count_events(SPU_EV_KEY_ON, 5), 1);
    render(1);
    const VoiceRecord r = voice_record(5);
    EXPECT_EQ(r.cur_addr, 0x1010u);
    EXPECT_EQ(r.sample_index, 1);
    EXPECT_EQ(r.samples[0], 1 * 4096);
}

TEST(SpuVoice, LoopEndWithoutRepeatPlaysTheBlockThenStopsTheVoice)
{
    reset();
    std::vector<int> nib(28, 3);
    put_block(0x1000, 0, 1, nib);  // end, no repeat
    put_block(0x2000, 0, 0, {7, 7, 7});
    setup_voice(2, 0x1000, 0x2000, 0x1000, 0x0000, kSustainHold);
    spu_write(kCtrl, 0x8000);
    key_on(2);
    EXPECT_EQ(spu_read(kEndxLo), 0);
    render(1);
    EXPECT_EQ(spu_read(kEndxLo), 1u << 2) << "ENDX is set when the end block is decoded";
    render(27);
    SpuVoiceState st;
    spu_get_voice_state(2, &st);
    EXPECT_EQ(st.active, 1u) << "the block plays to its last sample";
    EXPECT_EQ(st.sample_index, 28);
    render(1);
    spu_get_voice_state(2, &st);
    EXPECT_EQ(st.active, 0u) << "inactive in the sample of the next fetch";
    EXPECT_EQ(st.adsr_level, 0);
    EXPECT_EQ(st.adsr_phase, 3);
    EXPECT_EQ(st.cur_addr, 0x2010u) << "the repeat block was fetched";
    EXPECT_EQ(count_events(SPU_EV_LOOP_END, 2), 1);
    EXPECT_EQ(count_events(SPU_EV_LOOP_REPEAT, 2), 0);

    // Key on clears the end flag again.
    key_on(2);
    EXPECT_EQ(spu_read(kEndxLo), 0);
}

TEST(SpuVoice, LoopEndWithRepeatLoopsAndLoopStartRewritesTheRepeatRegister)
{
    reset();
    put_block(0x1000, 0, 0, {1});
    put_block(0x1010, 0, 4, {2});  // loop start
    put_block(0x1020, 0, 3, {3});  // end + repeat
    setup_voice(17, 0x1000, 0x3000, 0x1000, 0x0000, kSustainHold);
    spu_write(kCtrl, 0x8000);
    key_on(17);
    render(1 + 28);  // second block fetched
    EXPECT_EQ(spu_read(vreg(17, 7)), 0x1010 / 8) << "loop start rewrites the repeat register";
    EXPECT_EQ(spu_read(kEndxHi), 0);
    render(28);  // third block (end + repeat) fetched
    EXPECT_EQ(spu_read(kEndxHi), 1u << 1) << "ENDX bit of voice 17";
    render(28);  // jumps to the repeat address (the loop-start block)
    const VoiceRecord r = voice_record(17);
    EXPECT_EQ(r.active, 1u);
    EXPECT_EQ(r.cur_addr, 0x1020u);
    EXPECT_EQ(r.samples[0], 2 * 4096);
    EXPECT_EQ(count_events(SPU_EV_LOOP_REPEAT, 17), 1);
}

TEST(SpuVoice, KeyOffReleasesActiveVoicesOnly)
{
    reset();
    silent_loop_voice(0, 0x0000, kSustainHold);
    render(10);
    key_off(0);
    key_off(1);  // not active: ignored
    EXPECT_EQ(count_events(SPU_EV_KEY_OFF), 1);
    SpuVoiceState st;
    spu_get_voice_state(0, &st);
    EXPECT_EQ(st.adsr_phase, 3);
    EXPECT_GT(st.adsr_level, 0) << "the level stays at key off";
}

// One ADSR case: registers, how long to watch, and the expected level after
// each rendered frame computed from the rate rules.
struct AdsrCase {
    const char* name;
    uint16_t adsr1, adsr2;
    int frames;
    int key_off_after;  // -1: never
    std::function<std::vector<int>(int)> expected;
};

// Linear or exponential envelope with fixed increment/step below and above
// 0x6000 (the exponential-increase special cases), limit 0x7FFF.
std::vector<int> rise(int frames, int inc_lo, int step_lo, int inc_hi, int step_hi)
{
    std::vector<int> out;
    int level = 0, counter = 0;
    for (int f = 0; f < frames; ++f) {
        const bool hi = level >= 0x6000;
        counter += hi ? inc_hi : inc_lo;
        if (counter & 0x8000) {
            counter = 0;
            level = std::min(level + (hi ? step_hi : step_lo), 0x7FFF);
        }
        out.push_back(level);
    }
    return out;
}

class SpuAdsr : public ::testing::TestWithParam<AdsrCase> {};

TEST_P(SpuAdsr, LevelFollowsTheRateRules)
{
    const AdsrCase& c = GetParam();
    reset();
    silent_loop_voice(0, c.adsr1, c.adsr2);
    const std::vector<int> want = c.expected(c.frames);
    for (int f = 0; f < c.frames; ++f) {
        if (f == c.key_off_after) key_off(0);
        render(1);
        ASSERT_EQ(level_of(0), want[f]) << c.name << " after frame " << f + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, SpuAdsr,
    ::testing::Values(
        // Attack rate 0: increment 0x8000, step 7 << 11 every sample.
        AdsrCase{"attack_linear_r0", 0x00FF, kSustainHold, 3, -1,
                 [](int n) { return rise(n, 0x8000, 7 << 11, 0x8000, 7 << 11); }},
        // Rate 52: shift 13, increment 0x8000 >> 2, step 7.
        AdsrCase{"attack_linear_r52", (52 << 8) | 0xFF, kSustainHold, 400, -1,
                 [](int n) { return rise(n, 0x2000, 7, 0x2000, 7); }},
        // Rate 127 never steps.
        AdsrCase{"attack_top_rate", 0x7F00 | 0xFF, kSustainHold, 2000, -1,
                 [](int n) { return std::vector<int>(n, 0); }},
        // Exponential, rate 32 (< 40): step 7 << 3, divided by 4 at and above 0x6000.
        AdsrCase{"attack_exp_r32", 0x8000 | (32 << 8) | 0xFF, kSustainHold, 1000, -1,
                 [](int n) { return rise(n, 0x8000, 56, 0x8000, 14); }},
        // Exponential, rate 41 (40..43): step 6 << 1 halved, increment 0x4000 above 0x6000.
        AdsrCase{"attack_exp_r41", 0x8000 | (41 << 8) | 0xFF, kSustainHold, 4000, -1,
                 [](int n) { return rise(n, 0x8000, 12, 0x4000, 6); }},
        // The edges of the exponential-increase rules: 39 (step 4 << 2, divided by 4),
        // 40 and 43 (step 7 << 1 and 4 << 1, halved, increment 0x4000), 44 (increment
        // 0x8000 >> 0, step 7, increment divided by 4).
        AdsrCase{"attack_exp_r39", 0x8000 | (39 << 8) | 0xFF, kSustainHold, 3000, -1,
                 [](int n) { return rise(n, 0x8000, 16, 0x8000, 4); }},
        AdsrCase{"attack_exp_r40", 0x8000 | (40 << 8) | 0xFF, kSustainHold, 3000, -1,
                 [](int n) { return rise(n, 0x8000, 14, 0x4000, 7); }},
        AdsrCase{"attack_exp_r43", 0x8000 | (43 << 8) | 0xFF, kSustainHold, 4000, -1,
                 [](int n) { return rise(n, 0x8000, 8, 0x4000, 4); }},
        AdsrCase{"attack_exp_r44", 0x8000 | (44 << 8) | 0xFF, kSustainHold, 5000, -1,
                 [](int n) { return rise(n, 0x8000, 7, 0x2000, 7); }},
        // Exponential, rate 48 (>= 44): increment 0x4000, shifted right by 2 above 0x6000.
        AdsrCase{"attack_exp_r48", 0x8000 | (48 << 8) | 0xFF, kSustainHold, 12000, -1,
                 [](int n) { return rise(n, 0x4000, 7, 0x1000, 7); }},
        // A level of 0x7FFF in attack switches to decay and steps in the same sample:
        // decay shift 0 halves the level (step = level * -16384 >> 15), sustain level 3.
        AdsrCase{"attack_to_decay_to_sustain", 0x0003, kSustainHold, 8, -1,
                 [](int) { return std::vector<int>{14336, 28672, 0x7FFF, 16383, 8191, 8191, 8191, 8191}; }},
        // Decay shift 9 lands exactly on sustain level 14's boundary (0x7800) and keeps
        // decaying: only a level below (sustain level + 1) x 0x800 starts the sustain.
        AdsrCase{"decay_boundary", 0x009E, kSustainHold, 80, -1,
                 [](int n) {
                     std::vector<int> v{14336, 28672, 0x7FFF};
                     int level = 0x7FFF;
                     bool sustain = false;
                     while ((int)v.size() < n) {
                         if (!sustain) level += (level * (-8 << 2)) >> 15;
                         if (level < 0x7800) sustain = true;
                         v.push_back(level);
                     }
                     return v;
                 }},
        // Sustain decreasing linear at rate 48 (increment 0x4000, step -8), after decay to 16383.
        AdsrCase{"sustain_linear_down", 0x000F, 0x4000 | (48 << 6), 40, -1,
                 [](int n) {
                     std::vector<int> v{14336, 28672, 0x7FFF, 16383};
                     int level = 16383, counter = 0;
                     while ((int)v.size() < n) {
                         counter += 0x4000;
                         if (counter & 0x8000) {
                             counter = 0;
                             level -= 8;
                         }
                         v.push_back(level);
                     }
                     return v;
                 }},
        // Sustain decreasing exponential at rate 0: step = level * (-8 << 11) >> 15.
        AdsrCase{"sustain_exp_down", 0x000F, 0xC000, 20, -1,
                 [](int n) {
                     std::vector<int> v{14336, 28672, 0x7FFF, 16383};
                     int level = 16383;
                     while ((int)v.size() < n) {
                         level = std::max(0, level + ((level * (-8 << 11)) >> 15));
                         v.push_back(level);
                     }
                     return v;
                 }},
        // Sustain increasing linear rate 0 saturates at 0x7FFF.
        AdsrCase{"sustain_up_saturates", 0x000F, 0x0000, 8, -1,
                 [](int) { return std::vector<int>{14336, 28672, 0x7FFF, 16383, 30719, 0x7FFF, 0x7FFF, 0x7FFF}; }},
        // Release linear shift 5 (rate 20): -8 << 6 every sample down to 0.
        AdsrCase{"release_linear", 0x000F, kSustainHold | 5, 40, 4,
                 [](int n) {
                     std::vector<int> v{14336, 28672, 0x7FFF, 16383};
                     int level = 16383;
                     while ((int)v.size() < n) {
                         level = std::max(0, level - 512);
                         v.push_back(level);
                     }
                     return v;
                 }},
        // Release exponential shift 0: the level halves (rounding down) to 0.
        AdsrCase{"release_exp", 0x000F, kSustainHold | 0x20, 24, 4,
                 [](int n) {
                     std::vector<int> v{14336, 28672, 0x7FFF, 16383};
                     int level = 16383;
                     while ((int)v.size() < n) {
                         level = std::max(0, level + ((level * (-8 << 11)) >> 15));
                         v.push_back(level);
                     }
                     return v;
                 }}),
    [](const ::testing::TestParamInfo<AdsrCase>& i) { return std::string(i.param.name); });

TEST(SpuVoice, ReleaseToZeroEndsTheVoiceAndTopReleaseNeverSteps)
{
    reset();
    silent_loop_voice(0, 0x000F, kSustainHold | 0);  // release shift 0
    render(4);
    key_off(0);
    render(20);
    SpuVoiceState st;
    spu_get_voice_state(0, &st);
    EXPECT_EQ(st.active, 0u);

    reset();
    silent_loop_voice(1, 0x000F, kSustainHold | 31);  // release shift 31: top rate
    render(4);
    key_off(1);
    render(40000);
    spu_get_voice_state(1, &st);
    EXPECT_EQ(st.active, 1u);
    EXPECT_EQ(st.adsr_level, 16383);
}

TEST(SpuVoice, KeyOffAtLevelZeroEndsTheVoiceWhateverTheReleaseRate)
{
    reset();
    silent_loop_voice(0, 0x7FFF, kSustainHold | 31);  // attack never rises, release never steps
    render(10);
    key_off(0);
    render(1);
    SpuVoiceState st;
    spu_get_voice_state(0, &st);
    EXPECT_EQ(st.active, 0u);
}

TEST(SpuVoice, PitchUsesOnlyTheLow14Bits)
{
    reset();
    put_block(0x1000, 0, 7, {});
    setup_voice(0, 0x1000, 0x1000, 0x4000, 0, kSustainHold);
    spu_write(kCtrl, 0x8000);
    key_on(0);
    render(50);
    VoiceRecord r = voice_record(0);
    EXPECT_EQ(r.sample_index, 0);
    EXPECT_EQ(r.pitch_counter, 0u);

    spu_write(vreg(0, 2), 0x0C00);
    render(4);  // 4 x 0xC00 = 3 samples
    r = voice_record(0);
    EXPECT_EQ(r.sample_index, 3);
    EXPECT_EQ(r.pitch_counter, 0u);
}

TEST(SpuVoice, SweepsStepTheMainVolumeWithTheirRates)
{
    reset();
    spu_write(kCtrl, 0x8000);
    // Linear increase at rate 0: +14336 per sample up to 0x7FFF.
    spu_write(kMainL, 0x8000);
    // Negative phase: the same magnitudes, negated.
    spu_write(kMainR, 0x9000);
    const int up[] = {14336, 28672, 0x7FFF, 0x7FFF};
    for (int want : up) {
        render(1);
        EXPECT_EQ((int16_t)spu_read(kMainL), want);
        EXPECT_EQ((int16_t)spu_read(kMainR), -want);
    }
    // Exponential decrease at rate 0 from 0x7FFE (fixed value 0x3FFF first).
    spu_write(kMainL, 0x3FFF);
    EXPECT_EQ((int16_t)spu_read(kMainL), 0x7FFE);
    spu_write(kMainL, 0xE000);
    int level = 0x7FFE;
    for (int i = 0; i < 20; ++i) {
        render(1);
        level = std::max(0, level + ((level * (-8 << 11)) >> 15));
        ASSERT_EQ((int16_t)spu_read(kMainL), level) << i;
    }
    // Rate 127 holds.
    spu_write(kMainL, 0x3000);
    spu_write(kMainL, 0x807F);
    render(5000);
    EXPECT_EQ((int16_t)spu_read(kMainL), 0x6000);
}

TEST(SpuVoice, GaussianInterpolationUsesTheHardwareTable)
{
    // The table as published: 512 entries whose four weights sum to about 0x7F80.
    EXPECT_EQ(spu_gauss_table[0], -1);
    EXPECT_EQ(spu_gauss_table[0x100], 4871);
    EXPECT_EQ(spu_gauss_table[0x1FF], 22963);
    for (int i = 0; i < 256; ++i) {
        const int s = spu_gauss_table[i] + spu_gauss_table[0xFF - i] + spu_gauss_table[0x100 + i] +
                      spu_gauss_table[0x1FF - i];
        ASSERT_GE(s, 0x7F7F);
        ASSERT_LE(s, 0x7F81);
        // The mix relies on this: an interpolated sample never leaves 16 bits.
        const int a = std::abs(spu_gauss_table[i]) + std::abs(spu_gauss_table[0xFF - i]) +
                      std::abs(spu_gauss_table[0x100 + i]) + std::abs(spu_gauss_table[0x1FF - i]);
        ASSERT_LE(a, 0x8000);
    }

    // Voice 1's output lands in its capture buffer (0x800 + 2 x sample).
    reset();
    std::vector<int> nib(28);
    for (int i = 0; i < 28; ++i) nib[i] = (i * 7 + 2) & 0xF;
    put_block(0x1000, 0x02, 0, nib);  // shift 2, filter 0
    const uint16_t pitch = 0x0C00;
    // Attack 0, decay 0, sustain level 15, sustain up rate 0: levels as in the ADSR cases.
    setup_voice(1, 0x1000, 0x1000, pitch, 0x000F, 0x0000);
    spu_write(kCtrl, 0x8000);
    key_on(1);
    const int frames = 30;
    render(frames);

    std::vector<int> s(3, 0);  // three history samples, then the block
    for (int i = 0; i < 28; ++i) s.push_back((sext4(nib[i]) * 4096) >> 2);
    const int levels[] = {0, 14336, 28672, 0x7FFF, 16383, 30719};
    const uint8_t* ram = spu_get_ram();
    uint32_t counter = 0;
    int n = 0;
    for (int f = 0; f < frames; ++f) {
        const int i = (counter >> 4) & 0xFF;
        const int16_t* g = spu_gauss_table;
        const int raw = (g[0xFF - i] * s[n] + g[0x1FF - i] * s[n + 1] + g[0x100 + i] * s[n + 2] + g[i] * s[n + 3]) >> 15;
        const int level = f < 6 ? levels[f] : 0x7FFF;
        const int want = std::clamp((raw * level) >> 15, -0x8000, 0x7FFF);
        const int16_t got = (int16_t)(ram[0x800 + 2 * f] | (ram[0x801 + 2 * f] << 8));
        ASSERT_EQ(got, want) << "frame " << f;
        counter += pitch;
        n += counter >> 12;
        counter &= 0xFFF;
        if (n >= 25) break;  // stay inside the first block
    }
}

TEST(SpuVoice, NoiseFollowsItsShiftAndStep)
{
    for (const uint16_t bits : {(uint16_t)0x0000, (uint16_t)0x2300, (uint16_t)0x3C00, (uint16_t)0x0D00}) {
        reset();
        const uint16_t ctrl = 0x8000 | bits;
        spu_write(kCtrl, ctrl);
        const int step = 4 + ((ctrl >> 8) & 3);
        const int reload = 0x20000 >> ((ctrl >> 10) & 0xF);
        int timer = 0;
        uint16_t lfsr = 0;
        for (int f = 0; f < 3000; ++f) {
            render(1);
            timer -= step;
            if (timer < 0) {
                const int in = ((lfsr >> 15) ^ (lfsr >> 12) ^ (lfsr >> 11) ^ (lfsr >> 10) ^ 1) & 1;
                lfsr = (uint16_t)((lfsr << 1) | in);
                timer += reload;
                if (timer < 0) timer += reload;
            }
            SpuGlobalState g;
            spu_get_global_state(&g);
            ASSERT_EQ(g.noise_lfsr, lfsr) << "ctrl " << std::hex << ctrl << " frame " << std::dec << f;
        }
    }
}

TEST(SpuVoice, NoiseVoicesPlayTheGeneratorLevel)
{
    reset();
    put_block(0x1000, 0, 7, {});
    setup_voice(1, 0x1000, 0x1000, 0x1000, 0x000F, 0x0000);
    spu_write(kNoiseLo, 1u << 1);
    spu_write(kCtrl, 0x8000 | 0x3F00);  // fastest noise: changes every sample
    key_on(1);
    render(6);  // the level is 0x7FFF from the seventh sample on
    SpuGlobalState g;
    spu_get_global_state(&g);
    const int16_t lfsr_before = (int16_t)g.noise_lfsr;
    render(1);
    const uint8_t* ram = spu_get_ram();
    const int16_t got = (int16_t)(ram[0x800 + 12] | (ram[0x801 + 12] << 8));
    EXPECT_EQ(got, (lfsr_before * 0x7FFF) >> 15) << "the voice sees the generator before this sample's step";
}

// The mixer decodes the blocks a chunk will need for many voices at once;
// each voice's run must come out as the formula gives it, block after block,
// whatever the number of voices and the lengths of their runs.
TEST(SpuVoice, BlocksDecodedSideBySideFollowTheFormula)
{
    reset();
    std::mt19937 rng(7);
    uint8_t* ram = spu_get_ram();
    constexpr int kBlocks = 64;
    for (int i = 0; i < kBlocks * 16; ++i) ram[0x1000 + i] = (uint8_t)rng();
    // Loud blocks on the strongest filter push the sum past 16 bits both ways.
    for (int b = 0; b < 8; ++b) {
        ram[0x1000 + 16 * b] = 0x40;
        for (int i = 2; i < 16; ++i) ram[0x1000 + 16 * b + i] = b & 1 ? 0x77 : 0x88;
    }
    const int f0[5] = {0, 60, 115, 98, 122}, f1[5] = {0, 0, -52, -55, -60};
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        const int n = 1 + (int)(rng() % SPU_VOICE_COUNT);
        std::vector<std::vector<uint32_t>> addr(n);
        std::vector<std::vector<int16_t>> out(n);
        std::vector<SpuBlockRun> runs(n);
        for (int v = 0; v < n; ++v) {
            const int count = (int)(rng() % 14);
            for (int k = 0; k < count; ++k) addr[v].push_back(0x1000 + 16 * (uint32_t)(rng() % kBlocks));
            out[v].resize(28 * count + 4);
            runs[v] = SpuBlockRun{addr[v].data(), count, (int16_t)rng(), (int16_t)rng(), out[v].data()};
        }
        if (!spu_adpcm_decode_runs(runs.data(), n)) GTEST_SKIP() << "decoded one by one on this processor";
        for (int v = 0; v < n; ++v) {
            int h0 = runs[v].hist0, h1 = runs[v].hist1;
            for (int k = 0; k < runs[v].count; ++k) {
                const uint8_t* b = ram + addr[v][k];
                const int shift = std::min(b[0] & 0xF, 12), filter = b[0] > 79 ? 0 : b[0] >> 4;
                for (int i = 0; i < 28; ++i) {
                    const int nib = (b[2 + i / 2] >> (i & 1 ? 4 : 0)) & 0xF;
                    int s = ((sext4(nib) * 4096) >> shift) + ((f0[filter] * h0 + f1[filter] * h1 + 32) >> 6);
                    s = std::clamp(s, -0x8000, 0x7FFF);
                    h1 = h0;
                    h0 = s;
                    ASSERT_EQ(out[v][28 * k + i], s) << "voice " << v << " block " << k << " sample " << i;
                }
            }
        }
    }
}
