// The mix renders voice by voice while no interrupt can fire and sample by
// sample otherwise; both orders must give the same samples, state and events.
#include <gtest/gtest.h>

#include <random>

#include "devices/spu/audio_trace.h"
#include "devices/spu/spu_internal.h"
#include "runtime/interrupts.h"
#include "tests/kit/spu_fixture.h"

using namespace spu_test;

namespace {

struct Rendered {
    std::vector<int16_t> out;
    std::vector<uint8_t> state;
    std::vector<uint8_t> ram;
    std::vector<SpuEvent> events;
    std::vector<uint64_t> counts;  // output statistics and the trace taps
};

std::vector<uint64_t> counts()
{
    SpuDebugInfo d;
    spu_debug_info(&d);
    AudioTraceStats t;
    audio_trace_get_stats(&t);
    std::vector<uint64_t> c = {d.nonzero_frames, d.last_peak, d.peak, d.cd_underflow, d.render_frames};
    for (int k = 0; k < AUDIO_TAP_COUNT; ++k) c.insert(c.end(), {t.total[k], t.nonzero[k], t.loud[k], (uint64_t)t.peak[k]});
    return c;
}

Rendered render_busy(bool arm_irq)
{
    busy_setup();
    // A one-shot voice that ends mid-chunk, a voice keyed off later, and a
    // silent voice whose sweep still steps.
    put_block(0x1100, 0x12, 1, {1, 5, 9, 13, 2, 6});
    put_block(0x1110, 0x00, 0, {});
    setup_voice(6, 0x1100, 0x1110, 0x0E00, 0x0F0F, 0x1FC0);
    setup_voice(7, 0x1010, 0x1000, 0x1400, 0x00FF, 0x1FC3);
    spu_write(vreg(8, 0), 0x8000 | 12);
    spu_write(kKonLo, (1u << 6) | (1u << 7));
    spu_write(kIrqAddr, 0x40000 / 8);  // never reached: arming it only changes the order
    if (arm_irq) spu_write(kCtrl, spu_read(kCtrl) | 0x40);
    Rendered r;
    for (int n : {1, 300, 2048, 1500, 17, 2048, 3000}) {
        const std::vector<int16_t> part = render(n);
        r.out.insert(r.out.end(), part.begin(), part.end());
        if (n == 300) key_off(7);
    }
    EXPECT_EQ((i_stat >> 9) & 1, 0u);
    spu_write(kCtrl, spu_read(kCtrl) & ~0x40u);
    r.state = snapshot();
    r.ram.assign(spu_get_ram(), spu_get_ram() + SPU_RAM_BYTES);
    r.events.resize(4096);
    r.events.resize(spu_event_get(r.events.data(), 4096));
    return r;
}

}  // namespace

TEST(SpuRenderOrder, VoiceMajorAndSampleMajorAgreeExactly)
{
    const Rendered a = render_busy(false), b = render_busy(true);
    ASSERT_EQ(a.out.size(), b.out.size());
    for (size_t i = 0; i < a.out.size(); ++i) ASSERT_EQ(a.out[i], b.out[i]) << "sample " << i;
    EXPECT_EQ(a.state, b.state);
    EXPECT_TRUE(a.ram == b.ram);
    ASSERT_EQ(a.events.size(), b.events.size());
    ASSERT_GT(a.events.size(), 100u);
    for (size_t i = 0; i < a.events.size(); ++i) {
        EXPECT_EQ(a.events[i].seq, b.events[i].seq);
        EXPECT_EQ(a.events[i].kind, b.events[i].kind) << i;
        EXPECT_EQ(a.events[i].voice, b.events[i].voice) << i;
        EXPECT_EQ(a.events[i].address, b.events[i].address) << i;
    }
    SpuVoiceState v;
    spu_get_voice_state(6, &v);
    EXPECT_EQ(v.active, 0u) << "the one-shot ended";
    spu_get_voice_state(7, &v);
    EXPECT_EQ(v.active, 0u) << "the released voice ended";
}

namespace {

// A random scene: sample blocks with every header and flag form, 24 voices with
// random pitches, envelopes and volume modes, noise and reverb masks, CD audio.
// Renders in uneven calls with key-offs and key-ons between them.
Rendered render_random(uint32_t seed, bool arm_irq, int rev_start = -1)
{
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    reset();
    audio_trace_init();
    uint8_t* ram = spu_get_ram();
    constexpr uint32_t kLo = 0x2000, kHi = 0x30000;
    for (uint32_t a = kLo; a < kHi; a += 16) {
        ram[a] = (uint8_t)rng();
        const uint32_t r = pick(20);
        ram[a + 1] = a + 16 == kHi ? 3 : (r < 14 ? 0 : (r < 16 ? 4 : (r < 18 ? 1 : 3)));
        for (int i = 2; i < 16; ++i) ram[a + i] = (uint8_t)rng();
    }
    for (int k = 0; k < 32; ++k) spu_write(kReverbRegs + 2 * k, (uint16_t)rng());
    // The work area sits above the samples, or (now and then) over them so the
    // voice-by-voice order must step aside.
    if (rev_start >= 0) spu_write(kRevStart, (uint16_t)rev_start);
    else spu_write(kRevStart, (uint16_t)(pick(4) ? 0x40000 / 8 + pick(0x7000) : kLo / 8 + pick(0x5000)));
    spu_write(kRevOutL, (uint16_t)rng());
    spu_write(kRevOutR, (uint16_t)rng());
    auto volume = [&]() -> uint16_t {
        return pick(3) ? (uint16_t)(rng() & 0x7FFF) : (uint16_t)(0x8000 | (rng() & 0x7FFF));
    };
    for (int v = 0; v < SPU_VOICE_COUNT; ++v) {
        const uint32_t start = kLo + 16 * pick((kHi - kLo) / 16);
        const uint32_t rep = kLo + 16 * pick((kHi - kLo) / 16);
        const uint16_t pitch = pick(8) == 0 ? (uint16_t)(pick(2) ? 0 : 0xFFFF) : (uint16_t)rng();
        setup_voice(v, start, rep, pitch, (uint16_t)rng(), (uint16_t)rng());
        spu_write(vreg(v, 0), volume());
        spu_write(vreg(v, 1), volume());
    }
    spu_write(kNoiseLo, pick(3) ? 0 : (uint16_t)rng());
    spu_write(kNoiseLo + 2, pick(2) ? 0 : (uint16_t)(rng() & 0xFF));
    spu_write(kReverbLo, (uint16_t)rng());
    spu_write(kReverbLo + 2, (uint16_t)(rng() & 0xFF));
    spu_write(kMainL, volume());
    spu_write(kMainR, volume());
    spu_write(kCdVolL, (uint16_t)rng());
    spu_write(kCdVolR, (uint16_t)rng());
    spu_write(kIrqAddr, 0x1800 / 8);  // below the samples, above the capture buffers: never reached
    const uint16_t ctrl = (uint16_t)(0x8000 | (rng() & 0x3F85));
    spu_write(kCtrl, arm_irq ? ctrl | 0x40 : ctrl);
    std::vector<int16_t> cd(4000 * 2);
    for (auto& s : cd) s = (int16_t)rng();
    spu_cd_audio_push(cd.data(), (int)(cd.size() / 2));
    spu_write(kKonLo, (uint16_t)rng() | 1);
    spu_write(kKonLo + 2, (uint16_t)(rng() & 0xFF));
    Rendered r;
    for (int call = 0; call < 12; ++call) {
        const int n = pick(4) ? 1 + (int)pick(3000) : 1 + (int)pick(5);
        const std::vector<int16_t> part = render(n);
        r.out.insert(r.out.end(), part.begin(), part.end());
        const uint32_t what = pick(4);
        if (what == 0) key_off((int)pick(SPU_VOICE_COUNT));
        if (what == 1) key_on((int)pick(SPU_VOICE_COUNT));
    }
    EXPECT_EQ((i_stat >> 9) & 1, 0u);
    spu_write(kCtrl, spu_read(kCtrl) & ~0x40u);
    r.state = snapshot();
    r.ram.assign(spu_get_ram(), spu_get_ram() + SPU_RAM_BYTES);
    r.events.resize(16384);
    r.events.resize(spu_event_get(r.events.data(), 16384));
    r.counts = counts();
    return r;
}

}  // namespace

TEST(SpuRenderOrder, RandomScenesAgreeInBothOrders)
{
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE(seed);
        const Rendered a = render_random(seed, false), b = render_random(seed, true);
        // Voice by voice again, each block decoded at its fetch as on
        // processors without the vector unit.
        spu_set_decode_ahead(0);
        const Rendered c = render_random(seed, false);
        spu_set_decode_ahead(1);
        EXPECT_TRUE(a.out == c.out);
        EXPECT_EQ(a.state, c.state);
        EXPECT_TRUE(a.ram == c.ram);
        ASSERT_EQ(a.out.size(), b.out.size());
        size_t first = 0;
        while (first < a.out.size() && a.out[first] == b.out[first]) ++first;
        EXPECT_EQ(first, a.out.size()) << "first differing sample";
        EXPECT_EQ(a.state, b.state);
        EXPECT_TRUE(a.ram == b.ram);
        EXPECT_EQ(a.counts, b.counts);
        ASSERT_EQ(a.events.size(), b.events.size());
        for (size_t i = 0; i < a.events.size(); ++i) {
            ASSERT_EQ(a.events[i].kind, b.events[i].kind) << i;
            ASSERT_EQ(a.events[i].voice, b.events[i].voice) << i;
            ASSERT_EQ(a.events[i].address, b.events[i].address) << i;
            ASSERT_EQ(a.events[i].frame, b.events[i].frame) << i;
        }
    }
}

// Small work areas: the current address and the slots wrap to the area's
// start every few hundred steps, inside the calls.
TEST(SpuRenderOrder, SmallReverbAreasAgreeInBothOrders)
{
    const int starts[] = {0xFFFF, 0xFFFE, 0xFFF0, 0xFF00, 0xFE37, 0xF800};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(starts[i]);
        const Rendered a = render_random(100 + i, false, starts[i]), b = render_random(100 + i, true, starts[i]);
        EXPECT_TRUE(a.out == b.out);
        EXPECT_EQ(a.state, b.state);
        EXPECT_TRUE(a.ram == b.ram);
        EXPECT_EQ(a.counts, b.counts);
    }
}

// Digests of random scenes (samples, state, sound RAM, statistics and events)
// as the plain sample-by-sample mixer rendered them before the block-wise
// paths existed: every later speed-up must leave them as they are.
TEST(SpuRenderOrder, RandomScenesKeepTheirRecordedDigests)
{
    static const struct {
        uint32_t seed;
        uint64_t digest;
    } kScenes[] = {
        {1, 0xbdb27ade48236801ull}, {2, 0xd873cdbd9615cab2ull}, {3, 0x53b06603fd522de4ull}, {4, 0xbb2f6a3152cb23e3ull},
        {5, 0xa2c7764218fdaff9ull}, {6, 0xb7e18e45ad878e41ull}, {7, 0x79c5036d6771bc47ull}, {8, 0x80c85f47b63db0b1ull},
        {9, 0x53633beb047e6341ull}, {10, 0x3e1c7d35d603e8d2ull}, {11, 0x23d7ba7e8a44fbcdull}, {12, 0x2e867efe51cc0d24ull},
        {13, 0xe3c081b3527a489eull}, {14, 0x317eb2fe17c9a6fdull}, {15, 0x593cdde60eab3f3dull}, {16, 0x1b69e0120c72da1aull},
    };
    for (const auto& s : kScenes) {
        const Rendered a = render_random(s.seed * 7919, false);
        uint64_t h = 1469598103934665603ull;  // FNV-1a
        auto mix = [&](const void* p, size_t n) {
            for (size_t i = 0; i < n; ++i) {
                h ^= static_cast<const uint8_t*>(p)[i];
                h *= 1099511628211ull;
            }
        };
        mix(a.out.data(), a.out.size() * 2);
        mix(a.state.data(), a.state.size());
        mix(a.ram.data(), a.ram.size());
        mix(a.counts.data(), a.counts.size() * 8);
        for (const SpuEvent& e : a.events) {
            mix(&e.kind, 1);
            mix(&e.voice, 1);
            mix(&e.address, 4);
            mix(&e.frame, 4);
        }
        EXPECT_EQ(h, s.digest) << "scene " << s.seed;
    }
}

namespace {

// No voice playing: CD audio (its reverb input on), capture, main volumes
// (one sweeping), a voice whose volume would sweep if it played, and the
// reverb in one of its forms. Rendered in uneven calls.
Rendered render_idle(uint16_t rev_start, uint16_t ctrl, uint16_t rev_out, bool arm_irq)
{
    reset();
    audio_trace_init();
    std::mt19937 rng(rev_start ^ ctrl ^ rev_out);
    for (int k = 0; k < 32; ++k) spu_write(kReverbRegs + 2 * k, (uint16_t)rng());
    spu_write(kReverbRegs + 2 * 12, 0x40);  // the left comb 1 reads 0x200 past the current address
    spu_write(kReverbRegs + 2 * 3, 0x5000);
    uint8_t* ram = spu_get_ram();
    for (uint32_t a = 0x1000; a < 0x80000; ++a) ram[a] = (uint8_t)rng();  // tails the reverb may read
    spu_write(kRevStart, rev_start);
    spu_write(kRevOutL, rev_out);
    spu_write(kRevOutR, rev_out);
    spu_write(vreg(5, 0), 0x8000 | 0x1234);
    spu_write(kMainL, 0x8000 | 0x0567);
    spu_write(kMainR, 0x3000);
    spu_write(kCdVolL, 0x6000);
    spu_write(kCdVolR, 0x5000);
    // Never reached by the capture buffers or these scenes' reverb slots: arming it only changes the order.
    spu_write(kIrqAddr, rev_start >= 0x1000 ? 0x1800 / 8 : 0x7FFF8 / 8);
    spu_write(kCtrl, arm_irq ? ctrl | 0x40 : ctrl);
    std::vector<int16_t> cd(3000 * 2);
    for (auto& s : cd) s = (int16_t)rng();
    spu_cd_audio_push(cd.data(), (int)(cd.size() / 2));
    Rendered r;
    for (int n : {1, 700, 3, 2048, 255, 1000}) {
        const std::vector<int16_t> part = render(n);
        r.out.insert(r.out.end(), part.begin(), part.end());
    }
    EXPECT_EQ((i_stat >> 9) & 1, 0u);
    spu_write(kCtrl, spu_read(kCtrl) & ~0x40u);
    r.state = snapshot();
    r.ram.assign(spu_get_ram(), spu_get_ram() + SPU_RAM_BYTES);
    r.counts = counts();
    return r;
}

}  // namespace

// Chunks without a playing voice render their tail stage by stage where the
// reverb cannot see the capture buffers or cannot matter; the result is the
// sample-by-sample one.
TEST(SpuRenderOrder, IdleChunksAgreeInBothOrders)
{
    struct Scene {
        uint16_t rev_start, ctrl, rev_out;
    };
    const Scene scenes[] = {
        {0, 0xC005, 0},           // the work area over the capture buffers, reverb silent
        {0, 0xC085, 0},           // the same with reverb writes on
        {0, 0xC005, 0x4000},      // and heard
        {0x200, 0xC085, 0x4000},  // the work area above the capture buffers
        {0xF000, 0xC005, 0},
    };
    for (const Scene& s : scenes) {
        SCOPED_TRACE(testing::Message() << std::hex << "start " << s.rev_start << " ctrl " << s.ctrl << " out "
                                        << s.rev_out);
        const Rendered a = render_idle(s.rev_start, s.ctrl, s.rev_out, false);
        const Rendered b = render_idle(s.rev_start, s.ctrl, s.rev_out, true);
        ASSERT_EQ(a.out.size(), b.out.size());
        size_t first = a.out.size();
        for (size_t i = 0; i < a.out.size() && first == a.out.size(); ++i)
            if (a.out[i] != b.out[i]) first = i;
        EXPECT_EQ(first, a.out.size()) << "first differing sample";
        EXPECT_EQ(a.state, b.state);
        EXPECT_TRUE(a.ram == b.ram);
        EXPECT_EQ(a.counts, b.counts);
    }
}
