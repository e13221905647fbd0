// The whole audio path into SDL's disk driver: a tone in an SPU voice, pumped
// for a given guest time, through the resampling ring (or the legacy queue),
// comes out as a stream whose length matches that time and whose pitch is
// the tone's.
#include <gtest/gtest.h>

#include <SDL.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "devices/spu/spu.h"
#include "frontend/host_audio.h"
#include "runtime/cycles.h"
#include "tests/kit/spu_fixture.h"
#include "tests/kit/paths.h"

using namespace spu_test;

namespace {

constexpr uint64_t kNtscFrameCycles = 564480;  // 735 SPU samples
constexpr double kToneHz = 44100.0 / 28;      // one 28-sample block per period

// A square wave: a looping block of 14 high and 14 low samples, full envelope.
void tone_voice()
{
    spu_init();
    std::vector<int> nib(28);
    for (int i = 0; i < 28; ++i) nib[i] = i < 14 ? 7 : 9;  // +7 and -7
    put_block(0x1000, 0x00, 7, nib);
    setup_voice(0, 0x1000, 0x1000, 0x1000, 0x00FF, 0x1FC0);
    spu_write(kMainL, 0x3FFF);
    spu_write(kMainR, 0x3FFF);
    spu_write(kCtrl, 0x8000);
    key_on(0);
}

std::vector<int16_t> read_stream(const std::string& path)
{
    const std::string bytes = qtest::read_file(path);
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

struct Span {
    size_t first = 0, last = 0;  // frames, inclusive
    bool found = false;
};

Span sound_span(const std::vector<int16_t>& s)
{
    Span sp;
    for (size_t f = 0; f < s.size() / 2; ++f)
        if (s[2 * f] || s[2 * f + 1]) {
            if (!sp.found) sp.first = f;
            sp.last = f;
            sp.found = true;
        }
    return sp;
}

class DiskAudio : public ::testing::Test {
protected:
    qtest::TempDir dir;
    std::string path;

    void SetUp() override
    {
        path = dir.file("stream.raw");
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "2", 1);  // ms per 1,024-frame buffer: faster than real time
    }

    // Pumps `vblanks` frames of guest time, waits until the device has played
    // it out and a tail of silence, then closes the device.
    std::vector<int16_t> play(int vblanks, size_t expected_frames)
    {
        const uint32_t dev = psx_host_audio_start(44100);
        EXPECT_NE(dev, 0u) << SDL_GetError();
        tone_voice();
        // The pumps below run faster than real time; holding the device's
        // lock (recursive, as the pump takes it too) keeps a loaded machine's
        // audio thread from pulling between two pumps and underrunning.
        SDL_LockAudioDevice(dev);
        psx_cycle_count = 0;
        sdl_audio_pump(false);
        sdl_audio_fadein_left = AUDIO_FADE_FRAMES;
        for (int i = 0; i < vblanks; ++i) {
            psx_cycle_count += kNtscFrameCycles;
            sdl_audio_pump(false);
        }
        SDL_UnlockAudioDevice(dev);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::vector<int16_t> s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            s = read_stream(path);
            const Span sp = sound_span(s);
            if (sp.found && sp.last - sp.first + 1 >= expected_frames * 9 / 10 && s.size() / 2 > sp.last + 8820)
                break;
        }
        psx_host_audio_shutdown();
        SDL_Quit();
        return read_stream(path);
    }
};

double tone_frequency(const std::vector<int16_t>& s, const Span& sp)
{
    const size_t from = sp.first + 2000, to = sp.last - 500;
    int crossings = 0;
    for (size_t f = from + 1; f <= to; ++f) crossings += (s[2 * f - 2] < 0) != (s[2 * f] < 0);
    return crossings / 2.0 / ((double)(to - from) / 44100.0);
}

}  // namespace

TEST_F(DiskAudio, RingPathPlaysTheGuestTimeRenderedAtTheTonesPitch)
{
    unsetenv("QUARRIN_AUDIO_LEGACY");
    const int vblanks = 15;
    const size_t rendered = (size_t)vblanks * 735;  // 250 ms: fits the ring without overflow
    const std::vector<int16_t> s = play(vblanks, rendered);
    const Span sp = sound_span(s);
    ASSERT_TRUE(sp.found);
    // The ring starts with its read position 15 frames in and ends with a
    // 3 ms fade of the last frame; the rate control may stretch by 0.5 %.
    const double span = (double)(sp.last - sp.first + 1);
    EXPECT_NEAR(span, (double)rendered, rendered * 0.015) << "frames of sound";
    EXPECT_NEAR(tone_frequency(s, sp), kToneHz, kToneHz * 0.01);
    int peak = 0;
    for (int16_t v : s) peak = std::max(peak, std::abs((int)v));
    EXPECT_GT(peak, 20000);
}

TEST_F(DiskAudio, LegacyQueuePlaysExactlyTheFramesRenderedWithTheStartFade)
{
    setenv("QUARRIN_AUDIO_LEGACY", "1", 1);
    const int vblanks = 10;  // 29,400 bytes: below the 200 ms queue limit
    const size_t rendered = (size_t)vblanks * 735;
    const std::vector<int16_t> s = play(vblanks, rendered);
    // The device may have started pulling between two pumps and padded its
    // buffer with silence; the frames of sound themselves are all there.
    std::vector<int16_t> tone;
    for (size_t f = 0; f < s.size() / 2; ++f)
        if (s[2 * f] || s[2 * f + 1]) tone.insert(tone.end(), {s[2 * f], s[2 * f + 1]});
    const size_t frames = tone.size() / 2;
    EXPECT_LE(frames, rendered);
    EXPECT_GE(frames, rendered - 4) << "only the silent first samples of the attack and fade are lost";
    EXPECT_NEAR(tone_frequency(tone, Span{0, frames - 1, true}), kToneHz, kToneHz * 0.01);
    // The start fade: quiet at first, full after 1,764 frames.
    auto level = [&](size_t from, size_t n) {
        double sum = 0;
        for (size_t f = from; f < from + n; ++f) sum += std::abs((int)tone[2 * f]);
        return sum / n;
    };
    const double full = level(3000, 280);
    EXPECT_LT(level(0, 56), 0.05 * full);
    EXPECT_NEAR(level(882 - 14, 28), 0.5 * full, 0.05 * full);
    EXPECT_NEAR(level(1764, 280), full, 0.01 * full);
}
