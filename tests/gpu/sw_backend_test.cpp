// The software back end's VRAM operations, scale, read-outs, rectangles and
// lines, called directly.
#include <gtest/gtest.h>

#include "gpu/gr_backend.h"
#include "gpu/sw_raster.h"
#include "gpu/vram_dirty.h"
#include "tests/gpu/sw_fixture.h"

namespace {

// All three 5-bit channels at 31, with the mask bit (bit 15) clear.
constexpr uint16_t kWhite = 0x7FFF;
constexpr uint16_t kPage15 = 0x100 | 8;  // 15-bit texels at x 512

TEST_F(SwTest, FillWrapsAndIgnoresDrawAreaAndMask)
{
    use_scale(2);
    sw_set_draw_area(100, 100, 200, 200);
    sw_set_mask_bits(1, 1);
    at(1021, 5) = 0x8000;
    // Eight columns from 1020 are 1020 to 1023 and then 0 to 3, so two rows make 16 pixels, or 64
    // on the surface at scale 2. The masked pixel at 1021 is overwritten, and the value arrives
    // without bit 15 although mask setting is on.
    sw_fill_rect(1020, 5, 8, 2, 0x1234);
    for (int x : {1020, 1021, 1023, 0, 3}) EXPECT_EQ(at(x, 5), 0x1234) << x;
    EXPECT_EQ(at(4, 5), 0);
    EXPECT_EQ(at(1019, 6), 0);
    EXPECT_EQ(count_set(), 16);
    // The high-resolution blocks wrap the same way.
    EXPECT_EQ(hr(2046, 10), 0x1234);
    EXPECT_EQ(hr(7, 13), 0x1234);
    EXPECT_EQ(hr(8, 13), 0);
    EXPECT_EQ(count_set(true), 64);
    // An empty or negative size fills nothing, so the count stays at 16.
    sw_fill_rect(0, 0, 0, 5, kWhite);
    sw_fill_rect(0, 0, 5, -1, kWhite);
    EXPECT_EQ(count_set(), 16);
}

// Widths that end inside and on a run of eight pixels, with and without the
// wrap past column 1023: every column of the row is the fill's or untouched.
TEST_F(SwTest, FillCoversExactlyItsColumnsAtEveryWidth)
{
    struct Row {
        int x, w;
    };
    const Row rows[] = {{0, 1024}, {0, 2000}, {3, 8}, {5, 9}, {7, 23}, {1000, 37}, {1017, 15}, {1023, 1}, {1016, 8}};
    for (const Row& r : rows) {
        for (int x = 0; x < 1024; ++x) at(x, 7) = 0x0101;
        sw_fill_rect(r.x, 7, r.w, 1, 0x4321);
        for (int x = 0; x < 1024; ++x) {
            // The distance from the start, taken modulo 1024, handles the wrap: for a start of
            // 1000 and width 37, column 12 gives 36 and is inside, column 13 gives 37 and is not.
            const bool inside = r.w >= 1024 || ((x - r.x) & 1023) < r.w;
            ASSERT_EQ(at(x, 7), inside ? 0x4321 : 0x0101) << "fill at " << r.x << " width " << r.w << ", column " << x;
        }
        EXPECT_EQ(at(r.x, 6), 0);
        EXPECT_EQ(at(r.x, 8), 0);
    }
}

TEST_F(SwTest, CopyHonoursMaskBitsAndMovesOverlappingRows)
{
    for (int x = 0; x < 16; ++x) at(10 + x, 0) = static_cast<uint16_t>(x + 1);
    sw_set_draw_area(500, 500, 501, 501);  // copies are not clipped
    // Source and destination overlap by 15 pixels. Copying one pixel at a time from the left would
    // spread the first value, 1, over the whole row.
    sw_copy_rect(10, 0, 11, 0, 16, 1);
    for (int x = 0; x < 16; ++x) EXPECT_EQ(at(11 + x, 0), x + 1) << x;
    EXPECT_EQ(at(10, 0), 1);

    at(40, 1) = 0x8005;
    at(30, 1) = 7;
    at(31, 1) = 8;
    // The first argument sets bit 15 on written pixels, the second protects pixels that already
    // have it: 0x8005 survives, while 8 arrives as 0x8008.
    sw_set_mask_bits(1, 1);
    sw_copy_rect(30, 1, 40, 1, 2, 1);
    EXPECT_EQ(at(40, 1), 0x8005);
    EXPECT_EQ(at(41, 1), 0x8008);
}

TEST_F(SwTest, CopyMovesHighResolutionBlocksAndTestsTheMaskOnVram)
{
    use_scale(2);
    sw_fill_rect(0, 0, 2, 1, 0x0011);
    sw_draw_flat_rect(0, 0, 1, 1, 0x0022);  // changes the block of (0, 0)
    // Written straight into VRAM, so the surface block of this pixel stays 0. A copy that tested
    // the surface for the mask would overwrite the block.
    at(10, 0) = 0x8000;
    sw_vram_write(11, 0, 0x0001);
    sw_set_mask_bits(0, 1);
    sw_copy_rect(0, 0, 10, 0, 2, 1);
    EXPECT_EQ(at(10, 0), 0x8000);
    EXPECT_EQ(hr(20, 0), 0x0000);  // block of a masked VRAM pixel is left alone
    EXPECT_EQ(at(11, 0), 0x0011);
    EXPECT_EQ(hr(22, 1), 0x0011);
    sw_copy_rect(0, 0, 20, 5, 1, 1);
    EXPECT_EQ(hr(40, 10), 0x0022);
    EXPECT_EQ(hr(41, 11), 0x0022);
}

TEST_F(SwTest, ScaleAndItsSurface)
{
    // Scales above 4 are cut to 4, which gives a surface of 4096 x 2048. Scales 0 and 1 both mean
    // no surface: the pointer is null and the width reported is VRAM's own 1024.
    sw_renderer_set_scale(7);
    EXPECT_EQ(sw_renderer_scale(), 4);
    int w = 0, h = 0;
    const uint16_t* s = sw_hires_surface(&w, &h);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(w, 4096);
    EXPECT_EQ(h, 2048);
    EXPECT_EQ(count_set(true), 0);
    for (int k : {0, 1}) {
        sw_renderer_set_scale(k);
        EXPECT_EQ(sw_renderer_scale(), 1);
        EXPECT_EQ(sw_hires_surface(&w, &h), nullptr);
        EXPECT_EQ(w, 1024);
    }
    // Reset keeps the scale and the texel clamp, resets the draw state.
    sw_renderer_set_scale(2);
    sw::g_uv_lim[2] = 17;
    sw_set_draw_area(5, 5, 6, 6);
    sw_set_mask_bits(1, 1);
    sw_renderer_init(vram.data());
    EXPECT_EQ(sw_renderer_scale(), 2);
    EXPECT_EQ(sw::g_uv_lim[2], 17);
    EXPECT_EQ(sw::g_mask_set_bit, 0);
    int x1, y1, x2, y2;
    sw_get_draw_area(&x1, &y1, &x2, &y2);
    EXPECT_EQ(x2, 1023);
    EXPECT_EQ(y2, 511);
    // Each coordinate is clamped on its own and the corners are not put in order: 600 becomes 511
    // and -1 becomes 0, so the area ends above its start.
    sw_set_draw_area(-5, 600, 2000, -1);
    sw_get_draw_area(&x1, &y1, &x2, &y2);
    EXPECT_EQ(x1, 0);
    EXPECT_EQ(y1, 511);
    EXPECT_EQ(x2, 1023);
    EXPECT_EQ(y2, 0);
}

TEST_F(SwTest, TransfersGiveOneResultOnEveryPath)
{
    std::vector<uint16_t> src(1024 * 512);
    // Bits 16 to 31 of the product scatter the values, so neighbouring pixels differ and a
    // misplaced row or column shows up.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint16_t>(i * 2654435761u >> 16);
    for (int scale : {1, 2}) {
        use_scale(scale);
        std::fill(vram.begin(), vram.end(), 0);
        sw_vram_transfer_in(0, 0, 1024, 512, src.data());
        EXPECT_TRUE(vram == src);
        if (scale == 2) {
            EXPECT_EQ(hr(2047, 1023), src.back());
        }
        // A rectangle inside VRAM and one that wraps at both edges.
        sw_vram_transfer_in(100, 200, 3, 2, src.data());
        // Starts at another offset in the source than the rectangle before it, so the two cannot
        // be mistaken for each other. It covers columns 1022, 1023, 0 and rows 511, 0.
        sw_vram_transfer_in(1022, 511, 3, 2, src.data() + 10);
        const int xs[] = {1022, 1023, 0}, ys[] = {511, 0};
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(at(100 + i, 200 + j), src[j * 3 + i]);
                EXPECT_EQ(at(xs[i], ys[j]), src[10 + j * 3 + i]);
                if (scale == 2) {
                    EXPECT_EQ(hr(2 * xs[i] + 1, 2 * ys[j] + 1), src[10 + j * 3 + i]);
                }
            }
        std::vector<uint16_t> out(6);
        sw_vram_transfer_out(1022, 511, 3, 2, out.data());
        EXPECT_EQ(out, std::vector<uint16_t>(src.begin() + 10, src.begin() + 16));
        // An empty rectangle and a null source have no expectation of their own; they pass by
        // returning.
        sw_vram_transfer_in(0, 0, 0, 5, src.data());
        sw_vram_transfer_in(0, 0, 5, 5, nullptr);
    }
    // Reads come from VRAM, never from the surface.
    sw_draw_flat_rect(0, 0, 1, 1, 0x0123);
    at(0, 0) = 0x0456;
    // Single reads and writes wrap in both directions: (1024, 512) is (0, 0), and (-1, -1) is
    // (1023, 511).
    EXPECT_EQ(sw_vram_read(1024, 512), 0x0456);
    sw_vram_write(-1, -1, 0x0777);
    EXPECT_EQ(at(1023, 511), 0x0777);
    EXPECT_EQ(hr(2046, 1022), 0x0777);
}

TEST_F(SwTest, DisplayReadOut)
{
    at(0, 0) = kWhite;
    at(1, 0) = 0x8000;
    at(2, 0) = 1;
    at(3, 0) = 16;
    at(1023, 1) = 0x03E0;
    uint32_t out[2][8] = {};
    // The pitch is in bytes and the result is the number of pixels written. A level c widens to c
    // << 3 | c >> 2, so 1 gives 0x08 and 16 gives 0x84; red lands in bits 16 to 23, and the mask
    // bit does not show.
    EXPECT_EQ(sw_render_display(&out[0][0], 32, 0, 0, 4, 1), 4);
    EXPECT_EQ(out[0][0], 0xFFFFFFFFu);
    EXPECT_EQ(out[0][1], 0xFF000000u);
    EXPECT_EQ(out[0][2], 0xFF080000u);
    EXPECT_EQ(out[0][3], 0xFF840000u);
    // Rows follow the pitch; columns wrap at the right edge.
    EXPECT_EQ(sw_render_display(&out[0][0], 32, 1023, 0, 2, 2), 4);
    EXPECT_EQ(out[0][1], 0xFFFFFFFFu);
    EXPECT_EQ(out[1][0], 0xFF00FF00u);
    EXPECT_EQ(sw_render_display(&out[0][0], 32, 0, 0, 0, 2), 0);

    use_scale(2);
    std::vector<uint32_t> big(640 * 480, 0);
    // The output grows with the scale: 320 x 240 at scale 2 writes 640 x 480 = 307200 pixels, at
    // scale 1 only 76800.
    EXPECT_EQ(sw_render_display_hires(big.data(), 640 * 4, 0, 0, 320, 240), 307200);
    EXPECT_EQ(big.back(), 0xFF000000u);
    use_scale(1);
    EXPECT_EQ(sw_render_display_hires(big.data(), 640 * 4, 0, 0, 320, 240), 76800);
}

TEST_F(SwTest, RectanglesClipWhileFillsWrap)
{
    sw_draw_flat_rect(1020, 0, 8, 1, kWhite);
    EXPECT_EQ(picture(1016, 0, 8, 1)[0], "....####");
    EXPECT_EQ(at(0, 0), 0);
    sw_set_draw_area(0, 10, 1023, 11);
    // Of 100 rows only 10 and 11 lie in the draw area, whose bounds are inclusive: 2 x 2 pixels on
    // top of the 4 before make 8.
    sw_draw_flat_rect(0, 5, 2, 100, kWhite);
    EXPECT_EQ(count_set(), 8);
    sw_draw_flat_rect(0, 20, 0, 5, kWhite);
    EXPECT_EQ(count_set(), 8);
}

TEST_F(SwTest, TexturedRectangles)
{
    for (int u = 0; u < 32; ++u) at(512 + u, 0) = at(512 + u, 1) = static_cast<uint16_t>(u + 1);
    sw_draw_textured_rect(0, 10, 0, 4, 0, 0, 0, 0, kPage15);
    sw_draw_textured_rect(0, 10, 4, 0, 0, 0, 0, 0, kPage15);
    EXPECT_EQ(count_set(), 64);
    // Texture coordinates repeat within the page.
    sw_draw_textured_rect(0, 10, 4, 1, 254, 0, 0, 0, kPage15);
    EXPECT_EQ(at(2, 10), 1);
    sw_set_texture_filter(1);
    sw_draw_textured_rect(0, 20, 16, 1, 0, 0, 0, 0, kPage15);
    // Sixteen pixels from u 0 sample texels 0 to 15, the limits found in entries 0 and 2.
    EXPECT_EQ(sw::g_uv_lim[0], 0);
    EXPECT_EQ(sw::g_uv_lim[2], 15);
    sw_set_texture_filter(0);

    // Scaled: each texel covers 2 x 2 pixels; a reversed range mirrors.
    sw_draw_textured_rect_scaled(100, 100, 32, 32, 0, 0, 16, 16, 0, 0, kPage15);
    EXPECT_EQ(at(100, 100), 1);
    EXPECT_EQ(at(101, 101), 1);
    EXPECT_EQ(at(102, 100), 2);
    EXPECT_EQ(at(131, 100), 16);
    // The end of the range is exclusive: u runs 8, 7, 6, 5 over the four pixels, and each texel
    // holds u + 1, hence 9 down to 6.
    sw_draw_textured_rect_scaled(200, 100, 4, 1, 8, 0, 4, 1, 0, 0, kPage15);
    EXPECT_EQ(at(200, 100), 9);
    EXPECT_EQ(at(203, 100), 6);
}

TEST_F(SwTest, TexturedRectanglesAtTwiceTheResolution)
{
    use_scale(2);
    for (int v = 0; v < 16; ++v)
        for (int u = 0; u < 16; ++u) at(512 + u, v) = static_cast<uint16_t>(1 + u + 16 * v);
    sw_draw_textured_rect(0, 300, 16, 16, 0, 0, 0, 0, kPage15);
    for (int i = 0; i < 32; ++i)
        for (int j = 0; j < 32; ++j) ASSERT_EQ(hr(j, 600 + i), 1 + j / 2 + 16 * (i / 2)) << j << "," << i;
    EXPECT_EQ(hr(32, 600), 0);
    EXPECT_EQ(hr(0, 632), 0);
}

TEST_F(SwTest, Lines)
{
    // Both end points are plotted and the minor coordinate is rounded to the nearest: y is 1/3 at
    // x 1 and stays 0, 2/3 at x 2 and becomes 1.
    sw_draw_line(0, 0, 3, 1, kWhite);
    EXPECT_EQ(picture(0, 0, 5, 2), (Picture{"##...", "..##."}));
    sw_draw_line(7, 7, 7, 7, kWhite);
    EXPECT_EQ(count_set(), 5);
    sw_draw_shaded_line(0, 10, 0, 31, 10, 31);
    for (int k = 0; k <= 31; ++k) EXPECT_EQ(at(k, 10), k) << k;
    // No wrap: points off VRAM are dropped.
    sw_draw_line(-1, 20, 1024, 20, kWhite);
    EXPECT_EQ(at(1023, 20), kWhite);
    EXPECT_EQ(at(0, 20), kWhite);
    // In a linear VRAM index, x -1 of row 20 would land on (1023, 19) and x 1024 on (0, 21), so
    // these two must stay empty.
    EXPECT_EQ(at(1023, 19), 0);
    EXPECT_EQ(at(0, 21), 0);
}

TEST_F(SwTest, LinesAtTwiceTheResolution)
{
    use_scale(2);
    sw_draw_line(-1, 0, 1, 0, kWhite);
    EXPECT_EQ(picture(0, 0, 5, 2, true), (Picture{"####.", "####."}));
    EXPECT_EQ(hr(2047, 0), 0);
    // Check-mask: VRAM and each surface pixel are tested on their own.
    sw_fill_rect(10, 10, 1, 1, 0x8000);
    sw_vram_write(20, 10, 0);
    int w, h;
    uint16_t* s = const_cast<uint16_t*>(sw_hires_surface(&w, &h));
    // Plants a mask bit in one of the four surface pixels of (20, 10) while VRAM there is clear;
    // the line must fill the other three and leave this one.
    s[20 * w + 41] = 0x8000;
    sw_set_mask_bits(0, 1);
    sw_draw_line(10, 10, 10, 10, kWhite);
    sw_draw_line(20, 10, 20, 10, kWhite);
    EXPECT_EQ(at(10, 10), 0x8000);
    EXPECT_EQ(hr(20, 20), 0x8000);
    EXPECT_EQ(at(20, 10), kWhite);
    EXPECT_EQ(hr(40, 20), kWhite);
    EXPECT_EQ(hr(41, 20), 0x8000);
    EXPECT_EQ(hr(41, 21), kWhite);
}

// Callers other than the GP0 layer (the OpenGL back end, tools) may pass
// anything: sizes and coordinates no command can produce stay harmless.
TEST_F(SwTest, OutOfRangeArgumentsStayInsideVram)
{
    at(3, 0) = 0x0123;
    sw_copy_rect(0, 0, 0, 1, 5000, 1);  // one row holds 1024 pixels
    EXPECT_EQ(at(3, 1), 0x0123);
    // The two triangles and the line all cross VRAM, yet none leaves a pixel: such extents are
    // dropped, not clipped. The count of 2 is the pixel set above and its copy.
    sw_draw_flat_triangle(-(1 << 30), 0, 1 << 30, 0, 0, 1 << 30, kWhite);
    sw_draw_gouraud_triangle(0, 0, 1, 2000000000, 5, 2, 5, 2000000000, 3);
    sw_draw_line(-(1 << 30), 7, 1 << 30, 7, kWhite);
    EXPECT_EQ(count_set(), 2);
    sw_fill_rect(0, 0, 1 << 30, 1 << 30, 0x0001);
    EXPECT_EQ(count_set(), 1024 * 512);
}

TEST_F(SwTest, SoftwareTableFillsEverySlot)
{
    const void* const* slot = reinterpret_cast<const void* const*>(&SW_BACKEND);
    for (int i = 1; i < 40; ++i) EXPECT_NE(slot[i], nullptr) << i;
    // Non-null entries alone would not reveal two functions swapped between slots; the two display
    // read-outs, for one, are called with the same argument list.
    EXPECT_EQ(SW_BACKEND.render_display, &sw_render_display);
    EXPECT_EQ(SW_BACKEND.render_display_hires, &sw_render_display_hires);
    EXPECT_EQ(SW_BACKEND.draw_textured_rect_scaled, &sw_draw_textured_rect_scaled);
    EXPECT_EQ(SW_BACKEND.vram_read, &sw_vram_read);
}

}  // namespace
