// A program written for the older pad call: it starts the pads with B(15h)
// PAD_init2 and waits for the word the kernel fills at every vblank before
// it draws anything. On our BIOS it draws once Cross is held.
#include <gtest/gtest.h>

#include "devices/sio/pad_slots.h"
#include "tests/kit/paths.h"
#include "tests/openbios/boot_support.h"
#include "tests/openbios/probe_support.h"

namespace {

// The share of the picture's pixels that are the program's green.
double green_share(const qtest::DisplayPicture& p)
{
    if (p.width == 0) return 0;
    uint64_t n = 0;
    for (size_t i = 0; i + 2 < p.rgb.size(); i += 3)
        if (p.rgb[i] < 16 && p.rgb[i + 1] > 150 && p.rgb[i + 2] < 16) n++;
    return (double)n / (p.width * (double)p.height);
}

TEST(LegacyPad, AProgramWaitingOnTheOldPadWordDrawsOnceCrossIsHeld)
{
    qtest::TempDir dir;
    qtest::ConsoleBootOptions o;
    o.bios_path = qboot::kBiosBin;
    o.disc_path = qprobe::make_disc(dir.path(), {"pad_legacy", {}, {}});
    o.boot_skip = true;
    qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, o);
    constexpr uint32_t kPress = 60;
    double before = -1;
    uint32_t width_before = 0;
    boot.run(kPress + 20, [&](uint32_t frame) {
        if (frame != kPress) return;
        const qtest::DisplayPicture p = qtest::ConsoleBoot::picture();
        width_before = p.width;
        before = green_share(p);
        sio_set_pad_state_slot(0, 0xFFFFu & ~0x4000u);  // Cross
    });
    EXPECT_EQ(width_before, 320u) << "the program has set up its display";
    EXPECT_EQ(before, 0.0) << "it waits for the pad word first";
    EXPECT_GT(green_share(qtest::ConsoleBoot::picture()), 0.95);
}

}  // namespace
