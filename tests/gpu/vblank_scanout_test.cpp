// The vblank tick, the deferred present, and the display read-outs in 15-bit
// and 24-bit modes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gpu/display_capture.h"
#include "gpu/display_colors.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "runtime/interrupts.h"

namespace {

// Each test starts from a freshly initialised GPU with the raw screen kind, so colours are plain
// shifts of the VRAM bits until a test selects another kind. The call counter is static because
// the vblank callback is a plain function with no fixture pointer, so SetUp has to zero it.
class VblankTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gpu_init();
        gpu_set_screen_kind(SCREEN_RAW);
        calls = 0;
        gpu_set_vblank_callback(nullptr);
    }
    static inline int calls = 0;
    static void count_call() { ++calls; }
    // VRAM is 1024 halfwords per line. The helper below views the same line as 2048 bytes, the
    // unit that 24-bit pixels are counted in.
    static uint16_t& px(int x, int y) { return gpu_get_vram()[y * 1024 + x]; }
    static uint8_t* bytes(int y) { return reinterpret_cast<uint8_t*>(&px(0, y)); }
};

TEST_F(VblankTest, InterlaceFieldFollowsTheLineFlag)
{
    gpu_write_gp1(0x08000020);  // interlace on
    for (int k = 0; k < 4; ++k) {
        gpu_vblank_tick();
        const uint32_t s = gpu_read_gpustat();
        // With interlace on, bit 13 must be the inverse of bit 31 after every tick, whichever
        // field the loop starts on.
        EXPECT_EQ((s >> 13) & 1, ((s >> 31) & 1) ^ 1) << k;
    }
    gpu_write_gp1(0x08000000);
    for (int k = 0; k < 3; ++k) {
        gpu_vblank_tick();
        EXPECT_EQ((gpu_read_gpustat() >> 13) & 1, 0u);
    }
}

TEST_F(VblankTest, TickPublishesStatisticsAndAgesSplitEvidence)
{
    // The Y offset is an 11-bit signed field starting at bit 11, so -5 is sent as 0x7FB and must
    // be sign-extended to come back as -5.
    gpu_write_gp0(0xE5000000u | (uint32_t(-5) & 0x7FF) << 11);
    gpu_write_gp0(0xE5000000u | 7u << 11);
    gpu_vblank_tick();
    EXPECT_EQ(gpu::g_doff_min_last, -5);
    EXPECT_EQ(gpu::g_doff_max_last, 7);
    EXPECT_EQ(gpu::g_doff_cnt_last, 2u);
    gpu_vblank_tick();  // a frame without E5 keeps them
    EXPECT_EQ(gpu::g_doff_min_last, -5);
    EXPECT_EQ(gpu::g_doff_cnt_last, 2u);
    EXPECT_EQ(gpu::g_doff_cnt_this, 0u);

    // Evidence on the left only: its age restarts at 0, while the right side stays at 255, the
    // value for not seen recently.
    gpu::split_trace_this = gpu::SplitTrace{1, 0, 320, 240};
    gpu_vblank_tick();
    EXPECT_EQ(gpu::split_recent_left_age, 0);
    EXPECT_EQ(gpu::split_recent_right_age, 255);
    for (int k = 1; k <= 300; ++k) {
        gpu_vblank_tick();
        // The age saturates at 255 instead of wrapping, so an old split can't look fresh again.
        ASSERT_EQ(gpu::split_recent_left_age, k < 255 ? k : 255) << k;
    }
    // Another display size forgets the ages.
    gpu::split_trace_this = gpu::SplitTrace{0, 1, 320, 240};
    gpu_vblank_tick();
    EXPECT_EQ(gpu::split_recent_right_age, 0);
    // The right age was 0 one tick earlier, so plain ageing would give 1; 255 shows that the width
    // change from 320 to 256 reset it.
    gpu::split_trace_this = gpu::SplitTrace{0, 0, 256, 240};
    gpu_vblank_tick();
    EXPECT_EQ(gpu::split_recent_right_age, 255);
    EXPECT_EQ(gpu::split_recent_display_w, 256u);
}

TEST_F(VblankTest, TickRaisesTheInterruptAndRunsTheHostFrame)
{
    i_stat = 0;
    // Status reads come first so that the zero poll count after the tick means a reset.
    for (int k = 0; k < 5; ++k) gpu_read_gpustat();
    gpu_vblank_tick();
    EXPECT_EQ(i_stat & 1, 1u);
    EXPECT_EQ(gpu::gpustat_poll_count, 0u);
    EXPECT_EQ(calls, 0);
    gpu_set_vblank_callback(count_call);
    gpu_vblank_tick();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(gpu_vblank_present_pending(), 0);
}

TEST_F(VblankTest, DeferredPresentRunsOncePerOwedFrame)
{
    gpu_set_vblank_callback(count_call);
    gpu_vblank_flush_present();
    EXPECT_EQ(calls, 0);
    gpu_vblank_arm_deferred_present();
    EXPECT_EQ(gpu_vblank_present_pending(), 1);
    gpu_vblank_flush_present();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(gpu_vblank_present_pending(), 0);
    // Clearing cancels the owed present, so the flush that follows leaves the count at 1.
    gpu_vblank_arm_deferred_present();
    gpu_vblank_clear_deferred_present();
    gpu_vblank_flush_present();
    EXPECT_EQ(calls, 1);

    // A present that owes another runs again; one that flushes from inside
    // does not re-enter.
    static int depth = 0, runs = 0;
    // The first run arms another present, and its inner flush returns without running it. The
    // outer flush then finds it owed and runs the callback a second time. Depth is never lowered,
    // so the second run arms nothing and the loop ends at two.
    gpu_set_vblank_callback([] {
        ++runs;
        if (++depth == 1) gpu_vblank_arm_deferred_present();
        gpu_vblank_flush_present();
    });
    gpu_vblank_arm_deferred_present();
    gpu_vblank_flush_present();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(gpu_vblank_present_pending(), 0);
}

TEST_F(VblankTest, NetplayHoldsPresentsAtTwoGameAddresses)
{
    using gpu::present_held_for_netplay;
    // A nonzero first argument holds by itself. Otherwise the cases fit a rule where the first
    // nonzero address decides: the last argument holds when the two before it are zero, but not
    // behind 0x80010000.
    EXPECT_TRUE(present_held_for_netplay(1, 0, 0, 0));
    EXPECT_TRUE(present_held_for_netplay(0, 0x8006CD54, 0x80010000, 0));
    EXPECT_TRUE(present_held_for_netplay(0, 0, 0x800768C8, 0x80010000));
    EXPECT_TRUE(present_held_for_netplay(0, 0, 0, 0x8006CD54));
    EXPECT_FALSE(present_held_for_netplay(0, 0x80010000, 0x8006CD54, 0x8006CD54));
    EXPECT_FALSE(present_held_for_netplay(0, 0, 0, 0));
}

TEST_F(VblankTest, FifteenBitPixels)
{
    px(5, 7) = 0x7FFF;
    px(0, 0) = 0x0001;
    GpuDisplayInfo d{};
    // Both axes wrap: 1020 + 9 = 1029 becomes 5 and 500 + 19 = 519 becomes 7. The later read at
    // (4, 12) lands exactly on (0, 0).
    d.vram_x = 1020;
    d.vram_y = 500;
    uint8_t r, g, b;
    gpu_display_pixel_rgb(&d, 9, 19, &r, &g, &b);  // wraps to (5, 7)
    EXPECT_EQ(r, 248);
    EXPECT_EQ(g, 248);
    EXPECT_EQ(b, 248);
    gpu_display_pixel_rgb(&d, 4, 12, &r, &g, &b);
    EXPECT_EQ(r, 8);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 9, 19), 0xFFF8F8F8u);
    // Through the colour table when one is active.
    gpu_set_screen_kind(SCREEN_CRT);
    gpu_display_pixel_rgb(&d, 9, 19, &r, &g, &b);
    EXPECT_EQ(r, 246);
    EXPECT_EQ(b, 246);
}

TEST_F(VblankTest, TwentyFourBitPixelsAndRows)
{
    // Neighbouring bytes get different values, so a read that is off by one byte shows up.
    for (int i = 0; i < 2048; ++i) bytes(3)[i] = static_cast<uint8_t>(i * 7 + 1);
    GpuDisplayInfo d{};
    d.depth24 = 1;
    d.vram_x = 1000;
    d.vram_y = 3;
    uint8_t r, g, b;
    // Pixel 15 starts at byte 1000 * 2 + 15 * 3 = 2045 and uses the last three bytes of the line.
    // Pixel 16 would start at 2048, and it reads black instead of wrapping.
    gpu_display_pixel_rgb(&d, 15, 0, &r, &g, &b);
    EXPECT_EQ(r, bytes(3)[2045]);
    EXPECT_EQ(b, bytes(3)[2047]);
    gpu_display_pixel_rgb(&d, 16, 0, &r, &g, &b);
    EXPECT_EQ(r | g | b, 0);
    gpu_set_screen_kind(SCREEN_CRT);  // not applied in 24-bit mode
    gpu_display_pixel_rgb(&d, 0, 0, &r, &g, &b);
    EXPECT_EQ(r, bytes(3)[2000]);
    EXPECT_EQ(g, bytes(3)[2001]);

    std::vector<uint32_t> row(700, 0x12345678);
    // Only two bytes remain from halfword 1023, less than one pixel, so the whole row must be
    // overwritten with opaque black.
    d.vram_x = 1023;
    gpu_depth24_present_row(&d, 0, row.data(), 700);
    for (uint32_t p : row) ASSERT_EQ(p, 0xFF000000u);
    d.vram_x = 0;
    d.vram_y = 0;
    gpu_depth24_present_row(&d, 3, row.data(), 700);
    EXPECT_EQ(row[0], 0xFF000000u | bytes(3)[0] << 16 | bytes(3)[1] << 8 | bytes(3)[2]);
    // A line holds 682 whole pixels (2048 / 3), so 681 is the last one and the two leftover bytes
    // are not shown.
    EXPECT_EQ(row[681], 0xFF000000u | bytes(3)[2043] << 16 | bytes(3)[2044] << 8 | bytes(3)[2045]);
    for (int k = 682; k < 700; ++k) ASSERT_EQ(row[k], 0xFF000000u) << k;
    row[0] = 1;
    gpu_depth24_present_row(&d, 3, row.data(), 0);
    EXPECT_EQ(row[0], 1u);
}

TEST_F(VblankTest, TwentyFourBitUploadSpanAndPresentHold)
{
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 320), 320u);  // 15-bit: unchanged
    gpu_write_gp1(0x08000010);                       // 24-bit
    gpu_write_gp1(0x07000000 | 256 << 10 | 16);
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 320), 0u);
    gpu_write_gp0(0xA0000000);
    gpu_write_gp0(0x00000000);
    // One line of 300 halfwords, sent as 150 words, is 600 bytes or 200 pixels. Starting at
    // halfword 100 leaves 400 bytes, which round down to 133.
    gpu_write_gp0(0x00010000 | 300);
    for (int i = 0; i < 150; ++i) gpu_write_gp0(0);
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 320), 200u);
    EXPECT_EQ(gpu_depth24_rgb_limit(100, 320), 133u);
    EXPECT_EQ(gpu_depth24_rgb_limit(300, 320), 0u);
    gpu_depth24_upload_span_reset();
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 320), 0u);
    // A height change starts a three-frame hold.
    gpu_write_gp1(0x07000000 | 240 << 10 | 16);
    EXPECT_EQ(gpu_depth24_present_hold_tick(), 1);
    EXPECT_EQ(gpu_depth24_present_hold_tick(), 1);
    // Loading a savestate ends the hold after two of its three frames.
    gpu_depth24_on_savestate_loaded();
    EXPECT_EQ(gpu_depth24_present_hold_tick(), 0);
    EXPECT_EQ(gpu_display_is_depth24(), 1);
}

TEST_F(VblankTest, CapturesOfTheDisplayAndVram)
{
    uint32_t w = 1, h = 1;
    EXPECT_EQ(gpu_capture_display_size(&w, &h), 1);  // 256 x 240 after power-on
    EXPECT_EQ(w, 256u);
    EXPECT_EQ(h, 240u);
    // The display now starts at VRAM (100, 10), so the halfword set at (101, 10) is its second
    // pixel.
    gpu_write_gp1(0x05000000 | 10 << 10 | 100);
    px(101, 10) = 0x7FFF;
    px(1023, 511) = 0x001F;
    std::vector<uint8_t> rgb(w * h * 3);
    EXPECT_EQ(gpu_capture_display_rgb(rgb.data(), static_cast<uint32_t>(rgb.size() - 1)), 0);
    ASSERT_EQ(gpu_capture_display_rgb(rgb.data(), static_cast<uint32_t>(rgb.size())), 1);
    EXPECT_EQ(rgb[3], 248);  // (1, 0) of the display
    EXPECT_EQ(rgb[0], 0);
    std::vector<uint8_t> all(GPU_CAPTURE_VRAM_BYTES);
    EXPECT_EQ(gpu_capture_vram_rgb(all.data(), GPU_CAPTURE_VRAM_BYTES - 1), 0);
    ASSERT_EQ(gpu_capture_vram_rgb(all.data(), GPU_CAPTURE_VRAM_BYTES), 1);
    // The VRAM capture expands 31 to 255, whereas the display capture gives 248.
    EXPECT_EQ(all[(10 * 1024 + 101) * 3 + 2], 255);
    EXPECT_EQ(all.end()[-3], 255);
    EXPECT_EQ(all.end()[-1], 0);
    char err[128] = "";
    EXPECT_EQ(gpu_capture_vram_png("/nonexistent-dir/v.png", err, sizeof err), 0);
    EXPECT_STREQ(err, "cannot write /nonexistent-dir/v.png: No such file or directory");
    gpu_write_gp1(0x07000000 | 310 << 10 | 300);  // a range below the picture: no lines
    EXPECT_EQ(gpu_capture_display_size(&w, &h), 0);
    EXPECT_EQ(gpu_capture_display_rgb(rgb.data(), static_cast<uint32_t>(rgb.size())), 0);
    EXPECT_EQ(gpu_capture_display_png("shot.png", err, sizeof err), 0);
    EXPECT_STREQ(err, "shot.png: nothing is displayed");
    EXPECT_EQ(gpu_capture_hires_png("shot.png", nullptr, 0), 0);
}

}  // namespace
