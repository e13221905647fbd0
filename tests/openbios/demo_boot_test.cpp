// The demo disc booted from reset on our BIOS, headless: the intro, the boot
// from CD, then the demo's picture, sound and pad handling.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "devices/sio/pad_slots.h"
#include "runtime/game_code.h"
#include "tests/openbios/boot_support.h"

namespace {

constexpr uint32_t kFrames = 240;     // the golden picture's frame
constexpr uint32_t kPressFrom = 200;  // RIGHT held from here on
constexpr uint16_t kRight = 0xFFFFu & ~0x0020u;
constexpr uint32_t kAudioFramesPerVideoFrame = 735;

// Mean x of the pixels brighter than the demo's background (the cube and
// the sprites), in the middle band of the screen where the text is not.
double bright_centroid_x(const qtest::DisplayPicture& p)
{
    double sum = 0;
    uint64_t n = 0;
    for (uint32_t y = 24; y + 24 < p.height; y++)
        for (uint32_t x = 0; x < p.width; x++) {
            const uint8_t* c = &p.rgb[((size_t)y * p.width + x) * 3];
            if (c[0] + c[1] + c[2] > 200) {
                sum += x;
                n++;
            }
        }
    return n ? sum / (double)n : -1;
}

TEST(DemoBoot, ScreenAfterBootMatchesTheGoldenPicture)
{
    qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, qboot::demo_options());
    ASSERT_EQ(boot.run(kFrames), kFrames);
    // The intro (90 frames) and the disc reads come first.
    EXPECT_GT(boot.game_started_frame(), 90u);
    EXPECT_LT(boot.game_started_frame(), 180u);
    EXPECT_TRUE(qboot::matches_golden(qtest::ConsoleBoot::picture(), "demo_frame240"));
    // The demo's text in RAM is the one translated into its game image, so
    // its code runs natively.
    EXPECT_TRUE(psx_game_text_native_ok(boot.game_entry()));
}

TEST(DemoBoot, SpuPlaysTheSampleAndTheMusic)
{
    qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, qboot::demo_options());
    boot.run(kFrames);
    const auto& audio = boot.audio();
    const size_t start = (size_t)boot.game_started_frame() * kAudioFramesPerVideoFrame;
    ASSERT_GT(audio.size(), start + 60 * kAudioFramesPerVideoFrame);
    // Nothing sounds before the demo runs: the BIOS keeps the SPU silent.
    EXPECT_EQ(qtest::peak_level(std::vector<int16_t>(audio.begin(), audio.begin() + (long)start * 2)), 0);
    // The demo's sample starts with its first frame, the music soon after.
    EXPECT_GT(qtest::peak_level(audio, start), 4000);
    // Frames 40..80 of the demo: the sample has died away, the CD-DA track plays on.
    const std::vector<int16_t> later(audio.begin() + (long)(start + 40 * kAudioFramesPerVideoFrame) * 2,
                                     audio.begin() + (long)(start + 80 * kAudioFramesPerVideoFrame) * 2);
    EXPECT_GT(qtest::peak_level(later), 1000);
}

TEST(DemoBoot, PadPressMovesTheCube)
{
    // The picture without the press, from a boot of its own (before this
    // process boots).
    const std::string unpressed = qboot::in_child([](std::string* out) {
        qtest::ConsoleBoot b(&OpenBIOS_psx_bios_backend, qboot::demo_options());
        b.run(kFrames);
        *out = std::to_string(bright_centroid_x(qtest::ConsoleBoot::picture()));
    });
    char* end = nullptr;
    const double unpressed_x = std::strtod(unpressed.c_str(), &end);
    ASSERT_TRUE(end && *end == 0 && unpressed_x > 0) << unpressed;

    qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, qboot::demo_options());
    boot.run(kFrames, [](uint32_t frame) {
        if (frame == kPressFrom) sio_set_pad_state_slot(0, kRight);
    });
    const qtest::DisplayPicture pressed = qtest::ConsoleBoot::picture();
    EXPECT_FALSE(qboot::matches_golden(pressed, "demo_frame240"));
    // RIGHT moves the cube 3 pixels a frame, 40 frames long.
    EXPECT_GT(bright_centroid_x(pressed), unpressed_x + 40) << "unpressed at " << unpressed_x;
}

TEST(DemoBoot, BootSkipReachesTheDemoSooner)
{
    const std::string skipped = qboot::in_child([](std::string* out) {
        qtest::ConsoleBoot b(&OpenBIOS_psx_bios_backend, qboot::demo_options(true));
        b.run(150);
        *out = std::to_string(b.game_started_frame());
    });
    qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, qboot::demo_options(false));
    boot.run(150);
    const uint32_t with_intro = boot.game_started_frame();
    char* end = nullptr;
    const uint32_t without = (uint32_t)std::strtoul(skipped.c_str(), &end, 10);
    ASSERT_TRUE(end && *end == 0 && without > 0) << skipped;
    ASSERT_GT(with_intro, 0u);
    // The intro is 90 frames long.
    EXPECT_LE(without + 85, with_intro) << "with the intro " << with_intro << ", skipped " << without;
}

}  // namespace
