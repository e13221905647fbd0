// Software triangles: the fill rule, shared edges, colour interpolation,
// the textured pixel rule, texel fetch through windows and CLUTs, blending,
// mask bits, the bilinear filter and the high-resolution pass.
#include <gtest/gtest.h>

#include "gpu/sw_raster.h"
#include "tests/gpu/sw_fixture.h"

namespace {

constexpr uint16_t kWhite = 0x7FFF;
constexpr uint16_t kPage15 = 0x100 | 8;  // 15-bit texels at x 512
constexpr uint16_t kPage8 = 0x080 | 8;
constexpr uint16_t kPage4 = 0x000 | 8;

// One row of 15-bit texels at the page's origin (x 512, y 0).
void put_texels(std::vector<uint16_t>& vram, std::initializer_list<uint16_t> texels, int row = 0)
{
    int u = 0;
    for (uint16_t v : texels) vram[row * 1024 + 512 + u++] = v;
}

// A textured triangle whose row 0 maps texel u to pixel x (u = x), 32 wide.
void ramp_triangle(uint16_t page, uint16_t clut_x = 0, uint16_t clut_y = 500)
{
    sw_draw_textured_triangle(0, 0, 0, 0, 32, 0, 32, 0, 0, 2, 0, 0, clut_x, clut_y, page);
}

TEST_F(SwTest, TopLeftFillRuleAtOneAndTwoTimes)
{
    use_scale(2);
    sw_draw_flat_triangle(0, 0, 4, 0, 0, 4, kWhite);
    EXPECT_EQ(picture(0, 0, 6, 6), (Picture{"####..", "###...", "##....", "#.....", "......", "......"}));
    EXPECT_EQ(count_set(), 10);
    EXPECT_EQ(picture(0, 0, 9, 9, true),
              (Picture{"########.", "#######..", "######...", "#####....", "####.....", "###......", "##.......",
                       "#........", "........."}));
    EXPECT_EQ(count_set(true), 36);
}

TEST_F(SwTest, SharedEdgesWriteEveryPixelOnce)
{
    // Additive blending of red 1: a pixel drawn twice reads 2, a gap 0.
    sw_set_semi_transparency(1, 1);
    struct Quad {
        int x[4], y[4];  // convex, in order around
    };
    const Quad quads[] = {
        {{10, 40, 40, 10}, {10, 10, 30, 30}},      // axis-aligned
        {{100, 157, 141, 93}, {5, 17, 66, 49}},    // slanted
        {{200, 260, 233, 201}, {100, 101, 150, 149}},
        {{300, 301, 399, 302}, {10, 200, 105, 11}},  // long slivers
    };
    for (const Quad& q : quads) {
        sw_draw_flat_triangle(q.x[0], q.y[0], q.x[1], q.y[1], q.x[2], q.y[2], 1);
        sw_draw_flat_triangle(q.x[0], q.y[0], q.x[2], q.y[2], q.x[3], q.y[3], 1);
    }
    // A fan around one vertex.
    const int cx = 600, cy = 300, fx[] = {640, 620, 580, 560, 575, 625}, fy[] = {300, 340, 345, 300, 262, 260};
    for (int k = 0; k < 6; ++k) sw_draw_flat_triangle(cx, cy, fx[k], fy[k], fx[(k + 1) % 6], fy[(k + 1) % 6], 1);

    // Within each shape's columns every row is one run (no gap), and no
    // pixel reads 2 (no double write).
    const int spans[5][2] = {{10, 40}, {93, 157}, {200, 260}, {300, 399}, {560, 640}};
    for (int y = 0; y < 512; ++y) {
        for (const auto& span : spans) {
            int runs = 0;
            for (int x = span[0]; x <= span[1]; ++x) {
                ASSERT_LE(at(x, y), 1) << "drawn twice at " << x << "," << y;
                if (at(x, y) && !at(x - 1, y)) ++runs;
            }
            ASSERT_LE(runs, 1) << "gap in row " << y << " from x " << span[0];
        }
    }
    EXPECT_EQ(picture(9, 9, 33, 22)[0], std::string(33, '.'));
    for (int y = 10; y < 30; ++y)
        EXPECT_EQ(picture(9, y, 33, 1)[0], "." + std::string(30, '#') + "..") << y;
}

TEST_F(SwTest, GouraudInterpolatesWithoutDithering)
{
    sw_draw_gouraud_triangle(0, 0, 0x001F, 8, 0, 0x03E0, 0, 8, 0x7C00);
    EXPECT_EQ(at(0, 0), 0x001F);
    EXPECT_EQ(at(7, 0), 4 | 27 << 5);
    // Without dithering two pixels of equal position in the span differ only
    // by interpolation: a row of constant colour stays constant.
    std::fill(vram.begin(), vram.end(), 0);
    sw_draw_gouraud_triangle(0, 0, 0x0210, 64, 0, 0x0210, 0, 64, 0x0210);
    for (int x = 0; x < 60; ++x) ASSERT_EQ(at(x, 3), 0x0210) << x;
}

// A texture drawn one texel per pixel under a sloped edge: every pixel takes
// the triangle's coordinate at that pixel, so a texel column stays one
// straight pixel column even where rows start on fractions of a pixel.
TEST_F(SwTest, TexturedRowsTakeTheCoordinateAtEachPixel)
{
    for (int v = 0; v < 48; ++v)
        for (int u = 0; u < 96; ++u) vram[v * 1024 + 512 + u] = u == 40 ? 0x001F : kWhite;
    // u = x and v = y over the whole triangle; the left edge runs 2/3 of a
    // pixel per row, the right one 2/3 the other way.
    sw_draw_textured_triangle(50, 0, 50, 0, 80, 45, 80, 45, 20, 45, 20, 45, 0, 0, kPage15);
    for (int y = 16; y < 45; ++y) {
        EXPECT_EQ(at(40, y), 0x001F) << y;
        EXPECT_EQ(at(41, y), kWhite) << y;
    }
    // The same at twice the resolution: texel 40 covers columns 80 and 81.
    use_scale(2);
    for (int v = 0; v < 48; ++v)
        for (int u = 0; u < 96; ++u) vram[v * 1024 + 512 + u] = u == 40 ? 0x001F : kWhite;
    sw_draw_textured_triangle(50, 0, 50, 0, 80, 45, 80, 45, 20, 45, 20, 45, 0, 0, kPage15);
    for (int y = 32; y < 90; ++y) {
        EXPECT_EQ(hr(79, y), kWhite) << y;
        EXPECT_EQ(hr(80, y), 0x001F) << y;
        EXPECT_EQ(hr(81, y), 0x001F) << y;
        EXPECT_EQ(hr(82, y), kWhite) << y;
    }
}

// A Gouraud quad (0,0) red, (32,0) green, (0,32) blue, (32,32) white drawn
// as its two halves: shaded from all four corners it is the bilinear blend
// (at the centre half of each), where each half on its own would leave red
// out of the lower right half and white out of the upper left one.
TEST_F(SwTest, ShadedQuadsTakeTheirColoursFromAllFourCorners)
{
    const int32_t x[4] = {0, 32, 0, 32}, y[4] = {0, 0, 32, 32};
    const uint32_t c24[4] = {0x0000FF, 0x00FF00, 0xFF0000, 0xFFFFFF};
    const uint16_t c15[4] = {0x001F, 0x03E0, 0x7C00, 0x7FFF};
    auto gouraud = [&](const int* h) {
        sw_draw_gouraud_triangle(x[h[0]], y[h[0]], c15[h[0]], x[h[1]], y[h[1]], c15[h[1]], x[h[2]], y[h[2]], c15[h[2]]);
    };
    const int halves[2][3] = {{0, 1, 2}, {2, 1, 3}};
    sw_set_quad_shading(1, x, y, c24);
    for (const int* h : halves) gouraud(h);
    sw_set_quad_shading(0, nullptr, nullptr, nullptr);
    // Row 16: left end red 16 blue 15, right end red 15 green 31 blue 15.
    EXPECT_EQ(at(16, 16), 16 | 15 << 5 | 15 << 10);
    EXPECT_EQ(at(15, 16), 16 | 14 << 5 | 15 << 10);  // the other half, the same rule
    // Without the quad the lower right half has no red.
    for (const int* h : halves) gouraud(h);
    EXPECT_EQ(at(16, 16) & 31, 0);
    // Only a strictly convex quad is taken: a bow-tie keeps the halves' own
    // shading, and so does a triangle that is not one of the halves.
    const int32_t bow_x[4] = {0, 32, 32, 0};
    std::fill(vram.begin(), vram.end(), 0);
    sw_set_quad_shading(1, bow_x, y, c24);
    gouraud(halves[1]);
    EXPECT_EQ(at(16, 16) & 31, 0);
    auto other = [&](bool quad) {
        std::fill(vram.begin(), vram.end(), 0);
        sw_set_quad_shading(quad, x, y, c24);
        sw_draw_gouraud_triangle(0, 0, 0x001F, 32, 0, 0x03E0, 32, 32, 0x7FFF);
        sw_set_quad_shading(0, nullptr, nullptr, nullptr);
        return vram;
    };
    EXPECT_TRUE(other(true) == other(false));

    // Textured: white texels modulated by the corner colours, the centre
    // 15.5 in each channel (15, so 31 * 15 / 16 = 29).
    for (int v = 0; v < 32; ++v)
        for (int u = 0; u < 32; ++u) vram[v * 1024 + 512 + u] = kWhite;
    sw_set_quad_shading(1, x, y, c24);
    for (const int* h : halves)
        sw_draw_shaded_textured_triangle(x[h[0]], y[h[0]], x[h[0]], y[h[0]], c24[h[0]], x[h[1]], y[h[1]], x[h[1]], y[h[1]],
                                         c24[h[1]], x[h[2]], y[h[2]], x[h[2]], y[h[2]], c24[h[2]], 0, 0, kPage15, 0);
    sw_set_quad_shading(0, nullptr, nullptr, nullptr);
    EXPECT_EQ(at(16, 16), 29 | 29 << 5 | 29 << 10);
}

TEST_F(SwTest, FlatAndZeroAreaTrianglesDrawNothing)
{
    sw_draw_flat_triangle(0, 5, 10, 5, 20, 5, kWhite);
    put_texels(vram, {kWhite, kWhite});
    sw_set_precise_triangle(1, 0, 0, 0, 0, 0, 0);
    sw_set_perspective_triangle(1, 1, 1, 1);
    sw_draw_textured_triangle(0, 0, 0, 0, 5, 5, 1, 0, 10, 10, 0, 0, 0, 0, kPage15);  // collinear
    EXPECT_EQ(count_set(), 2);
    EXPECT_EQ(sw::g_precise_valid, 0);
    EXPECT_EQ(sw::g_perspective_valid, 0);
}

TEST_F(SwTest, TexturedPixelRule)
{
    put_texels(vram, {0x0000, 0x8000, 0x801F, 0x001F});
    for (int x = 0; x < 4; ++x) at(x, 10) = 0x0842;
    sw_draw_textured_rect(0, 10, 4, 1, 0, 0, 0, 0, kPage15);
    // Transparent keeps, black with bit 15 draws black, bit 15 is not copied.
    EXPECT_EQ(at(0, 10), 0x0842);
    EXPECT_EQ(at(1, 10), 0x0000);
    EXPECT_EQ(at(2, 10), 0x001F);
    EXPECT_EQ(at(3, 10), 0x001F);

    for (int x = 0; x < 4; ++x) at(x, 11) = 0x0842;
    sw_set_semi_transparency(1, 0);
    sw_set_mask_bits(1, 0);
    sw_draw_textured_rect(0, 11, 4, 1, 0, 0, 0, 0, kPage15);
    // Only texels with bit 15 blend; set-mask marks every written pixel.
    EXPECT_EQ(at(0, 11), 0x0842);
    EXPECT_EQ(at(1, 11), 0x8421);
    EXPECT_EQ(at(2, 11), 0x8000 | (((2 + 31) >> 1) | 1 << 5 | 1 << 10));
    EXPECT_EQ(at(3, 11), 0x801F);
}

TEST_F(SwTest, ModulationScalesTexelsAndRawSkipsIt)
{
    put_texels(vram, {10 | 20 << 5 | 30 << 10});
    sw_set_color_modulation(64, 255, 128, 0);  // factors 8, 31, 16
    sw_draw_textured_rect(0, 0, 1, 1, 0, 0, 0, 0, kPage15);
    EXPECT_EQ(at(0, 0), 5 | 31 << 5 | 30 << 10);
    sw_set_color_modulation(64, 255, 128, 1);
    sw_draw_textured_rect(1, 0, 1, 1, 0, 0, 0, 0, kPage15);
    EXPECT_EQ(at(1, 0), 10 | 20 << 5 | 30 << 10);
}

TEST_F(SwTest, BlendModes)
{
    const uint16_t b = 10 | 20 << 5 | 30 << 10, f = 31 | 8 << 5 | 4 << 10;
    const uint16_t want[4] = {
        static_cast<uint16_t>(20 | 14 << 5 | 17 << 10),
        static_cast<uint16_t>(31 | 28 << 5 | 31 << 10),
        static_cast<uint16_t>(0 | 12 << 5 | 26 << 10),
        static_cast<uint16_t>(17 | 22 << 5 | 31 << 10),
    };
    for (int mode = 0; mode < 4; ++mode) {
        at(0, mode) = b;
        sw_set_semi_transparency(1, mode);
        sw_draw_flat_rect(0, mode, 1, 1, f);
        EXPECT_EQ(at(0, mode), want[mode]) << "mode " << mode;
        at(1, mode) = 0;
        sw_draw_flat_rect(1, mode, 1, 1, kWhite);  // white over black
    }
    EXPECT_EQ(at(1, 2), 0);
    EXPECT_EQ(at(1, 3), 7 | 7 << 5 | 7 << 10);
    EXPECT_EQ(sw::blend_pixels(0x7FFF, 0x7FFF, 1) & 0x8000, 0);
}

TEST_F(SwTest, MaskCheckKeepsMarkedPixels)
{
    at(1, 0) = 0x8001;
    at(1, 1) = 0x8001;
    put_texels(vram, {kWhite, kWhite, kWhite});
    sw_set_mask_bits(0, 1);
    sw_draw_flat_triangle(0, 0, 3, 0, 0, 3, 0x1234);
    sw_draw_textured_rect(0, 1, 3, 1, 0, 0, 0, 0, kPage15);
    EXPECT_EQ(at(0, 0), 0x1234);
    EXPECT_EQ(at(1, 0), 0x8001);
    EXPECT_EQ(at(1, 1), 0x8001);
    EXPECT_EQ(at(2, 1), kWhite);
}

TEST_F(SwTest, TextureWindowAndClutDepths)
{
    for (int u = 0; u < 32; ++u) at(512 + u, 0) = static_cast<uint16_t>(u + 1);
    sw_set_texture_window(1 | 1 << 10);  // mask x 1, offset x 1: bit 3 of u forced on
    ramp_triangle(kPage15);
    EXPECT_EQ(at(3, 0), 12);   // u 3 fetches texel 11
    EXPECT_EQ(at(12, 0), 13);  // u 12 fetches texel 12
    sw_set_texture_window(0);

    // 4-bit: u 5 reads column base + 1, nibble 1, then CLUT entry clut_x + 2.
    at(513, 1) = 0x4321;
    for (int i = 0; i < 16; ++i) at(100 + i, 500) = static_cast<uint16_t>(0x100 + i);
    sw_draw_textured_rect(0, 10, 1, 1, 5, 1, 100, 500, kPage4);
    EXPECT_EQ(at(0, 10), 0x102);
    // 8-bit: u 3 reads column base + 1, high byte.
    at(513, 2) = 0x2A15;
    for (int i = 0; i < 256; ++i) at(i, 501) = static_cast<uint16_t>(0x1000 + i);
    sw_draw_textured_rect(1, 10, 1, 1, 3, 2, 0, 501, kPage8);
    EXPECT_EQ(at(1, 10), 0x102A);
    // A CLUT that runs past column 1023 wraps to column 0.
    for (int i = 0; i < 16; ++i) at((1020 + i) & 1023, 502) = static_cast<uint16_t>(0x200 + i);
    at(512, 3) = 0x0006;  // u 0 -> index 6 -> column 1026 & 1023 = 2
    sw_draw_textured_rect(2, 10, 1, 1, 0, 3, 1020, 502, kPage4);
    EXPECT_EQ(at(2, 10), 0x206);
}

// The vectorised path of plain textured triangles against the scalar path
// (perspective weights of 1 and neutral shading give the same coordinates).
TEST_F(SwTest, FastTexturedPathMatchesTheGeneralOne)
{
    uint32_t seed = 7;
    for (uint16_t& p : vram) {
        seed = seed * 1664525u + 1013904223u;
        p = static_cast<uint16_t>(seed >> 16);
    }
    const std::vector<uint16_t> start = vram;
    struct Case {
        uint16_t page, clut_x;
        uint32_t window;
    };
    const Case cases[] = {{kPage4, 0, 0}, {kPage8, 16, 0}, {kPage15, 0, 0}, {kPage4, 1016, 0},
                          {kPage8, 900, 0x3 | 0x2 << 5 | 0x15 << 10 | 0x0B << 15}, {0x10 | 0x100 | 15, 0, 0x1F}};
    for (const Case& c : cases) {
        auto draw = [&](int mode) {
            vram = start;
            sw_set_texture_window(c.window);
            if (mode == 1) sw_set_perspective_triangle(1, 1, 1, 1);
            if (mode == 2)
                sw_draw_shaded_textured_triangle(20, 30, 3, 250, 0x808080, 300, 60, 200, 10, 0x808080, 90, 400, 40,
                                                 120, 0x808080, c.clut_x, 480, c.page, 0);
            else
                sw_draw_textured_triangle(20, 30, 3, 250, 300, 60, 200, 10, 90, 400, 40, 120, c.clut_x, 480, c.page);
            return vram;
        };
        const std::vector<uint16_t> fast = draw(0);
        EXPECT_TRUE(fast == draw(1)) << "page " << c.page << " clut " << c.clut_x;
        EXPECT_TRUE(fast == draw(2)) << "page " << c.page << " clut " << c.clut_x;
        EXPECT_FALSE(fast == start);
    }
}

// The same for shaded and modulated textures under every pixel rule: blending
// (mode 1 and 2), mask set and check, raw texels.
TEST_F(SwTest, FastModulatedPathsMatchTheGeneralOne)
{
    uint32_t seed = 11;
    for (uint16_t& p : vram) {
        seed = seed * 1664525u + 1013904223u;
        p = static_cast<uint16_t>(seed >> 16);
        if ((seed >> 8) % 7 == 0) p = 0;  // some transparent texels
    }
    const std::vector<uint16_t> start = vram;
    for (int rule = 0; rule < 16; ++rule) {
        const bool blend = rule & 1, check = rule & 2, set = rule & 4, raw = rule & 8;
        for (uint16_t page : {kPage4, kPage15}) {
            auto draw = [&](bool general, bool shaded) {
                vram = start;
                sw_set_semi_transparency(blend, rule & 1 ? 1 : 2);
                sw_set_mask_bits(set, check);
                sw_set_color_modulation(200, 40, 128, raw);
                if (general) sw_set_perspective_triangle(1, 1, 1, 1);
                if (shaded)
                    sw_draw_shaded_textured_triangle(20, 30, 3, 250, 0xFF2010, 300, 60, 200, 10, 0x10FF80, 90, 400, 40,
                                                     120, 0x4040F0, 16, 480, page, raw);
                else
                    sw_draw_textured_triangle(20, 30, 3, 250, 300, 60, 200, 10, 90, 400, 40, 120, 16, 480, page);
                return vram;
            };
            for (bool shaded : {false, true})
                EXPECT_TRUE(draw(false, shaded) == draw(true, shaded)) << "rule " << rule << " page " << page
                                                                       << " shaded " << shaded;
        }
    }
}

TEST_F(SwTest, BilinearFilter)
{
    using sw::TexSource;
    put_texels(vram, {0x001F, 0x03E0, 0x0000, 0x801F, 0x001F});
    put_texels(vram, {0x001F, 0x03E0, 0x0000, 0x801F, 0x001F}, 1);
    const TexSource src = TexSource::make(kPage15, 0, 0);
    sw::g_uv_lim[0] = sw::g_uv_lim[1] = 0;
    sw::g_uv_lim[2] = sw::g_uv_lim[3] = 255;
    // At a texel's centre only the texel itself counts.
    EXPECT_EQ(sw::texel_fetch_bilinear(src, 0.5f, 0.5f), 0x001F);
    // Half way between red and green, both rows alike.
    EXPECT_EQ(sw::texel_fetch_bilinear(src, 1.0f, 0.5f), 15 | 15 << 5);
    // A transparent neighbour contributes nothing; a transparent base texel
    // makes the sample transparent.
    EXPECT_EQ(sw::texel_fetch_bilinear(src, 1.9f, 0.5f), 0x03E0);
    EXPECT_EQ(sw::texel_fetch_bilinear(src, 2.5f, 0.5f), 0x0000);
    // Bit 15 when the masked texels weigh at least half.
    EXPECT_EQ(sw::texel_fetch_bilinear(src, 4.0f, 0.5f), 0x801F);
    EXPECT_EQ(sw::texel_fetch_bilinear(src, 4.1f, 0.5f), 0x001F);

    // Through a rectangle the sample sits 0.484375 right of the texel
    // origin at scale 1, 4/256 short of the next texel's centre: the second
    // pixel is green with 4/256 of red. The first pixel's left neighbour
    // (texel -1) wraps to 255 and is clamped to the rectangle's last texel,
    // green, with the same weight.
    sw_set_texture_filter(1);
    sw_draw_textured_rect(0, 20, 2, 1, 0, 0, 0, 0, kPage15);
    EXPECT_EQ(at(0, 20), 30);
    EXPECT_EQ(at(1, 20), 0 | 30 << 5);
    EXPECT_EQ(sw::g_uv_lim[0], 0);
    EXPECT_EQ(sw::g_uv_lim[2], 1);
}

TEST_F(SwTest, TexelClampOfTrianglesFollowsTheGradient)
{
    sw_set_texture_filter(1);
    put_texels(vram, {kWhite});
    // u grows with x only: the far end is one texel short.
    sw_draw_textured_triangle(0, 100, 10, 0, 20, 100, 30, 0, 0, 120, 10, 8, 0, 0, kPage15);
    EXPECT_EQ(sw::g_uv_lim[0], 10);
    EXPECT_EQ(sw::g_uv_lim[2], 29);
    EXPECT_EQ(sw::g_uv_lim[1], 0);
    EXPECT_EQ(sw::g_uv_lim[3], 7);
    // With perspective the whole range stands.
    sw_set_perspective_triangle(1, 0.5f, 0.5f, 0.5f);
    sw_draw_textured_triangle(0, 100, 10, 0, 20, 100, 30, 0, 0, 120, 10, 8, 0, 0, kPage15);
    EXPECT_EQ(sw::g_uv_lim[2], 30);
    EXPECT_EQ(sw::g_uv_lim[3], 8);
}

TEST_F(SwTest, PerspectiveWeightsCorrectTheCoordinates)
{
    for (int u = 0; u < 64; ++u) at(512 + u, 0) = static_cast<uint16_t>(u + 1);
    // Right end four times nearer: half way across the screen the texture
    // is four fifths of the way (u = 64 * 4s / ((1 - s) + 4s) = 51.2 at s = 1/2).
    const uint32_t counted = sw_perspective_triangle_count();
    sw_set_perspective_triangle(1, 1.0f, 4.0f, 1.0f);
    EXPECT_EQ(sw_perspective_triangle_count(), counted + 1);
    sw_draw_textured_triangle(0, 0, 0, 0, 64, 0, 64, 0, 0, 2, 0, 0, 0, 0, kPage15);
    EXPECT_EQ(at(32, 0), 52);
    EXPECT_EQ(sw::g_perspective_valid, 0);
    // A weight <= 0 is no request and is not counted.
    EXPECT_EQ(sw_set_perspective_triangle(1, 1.0f, 0.0f, 1.0f), 0);
    EXPECT_EQ(sw_perspective_triangle_count(), counted + 1);
}

TEST_F(SwTest, HighResolutionPassUsesPreciseVertices)
{
    for (int s : {2, 3}) {
        use_scale(s);
        // Left edge at 1.5 pixels: 3 at scale 2, 4.5 rounds to 5 at scale 3.
        sw_set_precise_triangle(1, 0x18000, 0, 10 << 16, 0, 0x18000, 10 << 16);
        sw_draw_flat_triangle(1, 0, 10, 0, 1, 10, kWhite);
        const int edge = s == 2 ? 3 : 5;
        EXPECT_EQ(hr(edge - 1, 0), 0) << s;
        EXPECT_EQ(hr(edge, 0), kWhite) << s;
        // VRAM keeps the integer vertices.
        EXPECT_EQ(at(0, 0), 0);
        EXPECT_EQ(at(1, 0), kWhite);
        // One triangle only: the next is placed at S times its integers.
        sw_draw_flat_triangle(100, 0, 110, 0, 100, 10, kWhite);
        EXPECT_EQ(hr(100 * s, 0), kWhite);
        EXPECT_EQ(hr(100 * s - 1, 0), 0);
    }
}

TEST_F(SwTest, FaithfulModeIsAStrictOneTimesRaster)
{
    const uint32_t counted = sw_perspective_triangle_count();
    EXPECT_EQ(sw_set_texture_filter(2), 1);
    EXPECT_EQ(sw_texture_filter(), 1);
    EXPECT_EQ(sw_set_faithful_authority(1), 0);
    EXPECT_EQ(sw_texture_filter(), 0);
    EXPECT_EQ(sw_set_precise_triangle(1, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(sw_set_perspective_triangle(1, 1, 1, 1), 0);
    EXPECT_EQ(sw_perspective_triangle_count(), counted + 1);  // counted all the same
    EXPECT_EQ(sw_set_faithful_authority(0), 1);
    EXPECT_EQ(sw_faithful_authority(), 0);
}

TEST_F(SwTest, TrianglesClipToTheDrawAreaAndReportDirtyRows)
{
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    sw_set_draw_area(2, 3, 5, 4);
    sw_draw_flat_triangle(0, 0, 20, 0, 0, 20, kWhite);
    EXPECT_EQ(picture(0, 0, 8, 6), (Picture{"........", "........", "........", "..####..", "..####..", "........"}));
    EXPECT_EQ(gpu_vram_dirty_row_count(), 2u);
    EXPECT_EQ(gpu_vram_dirty_mask()[0], 0x18u);
    gpu_vram_dirty_set_tracking(0);
    sw_set_draw_area(7, 0, 3, 511);  // inverted: nothing
    sw_draw_flat_triangle(0, 10, 20, 10, 0, 30, kWhite);
    EXPECT_EQ(count_set(), 8);
}

}  // namespace
