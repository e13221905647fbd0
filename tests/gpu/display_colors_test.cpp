// The display colour table: screen kinds, the pass-through expansion, the
// colour model's black and white points, and when the display rebuilds it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gpu/display_colors.h"
#include "gpu/gpu.h"

namespace {

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

Rgb map(const ColorLut* lut, uint32_t c)
{
    Rgb v{};
    color_lut_map555(lut, c, &v.r, &v.g, &v.b);
    return v;
}

TEST(DisplayColors, ScreenKindNames)
{
    int kind = 9;
    EXPECT_EQ(screen_kind_from_name("CRT", &kind), 0);
    EXPECT_EQ(screen_kind_from_name("", &kind), 0);
    EXPECT_EQ(screen_kind_from_name(nullptr, &kind), 0);
    EXPECT_EQ(kind, 9);
    EXPECT_EQ(screen_kind_from_name("trinitron", &kind), 1);
    EXPECT_EQ(kind, 3);
    EXPECT_EQ(screen_kind_from_name("raw", &kind), 1);
    EXPECT_EQ(kind, 0);
}

TEST(DisplayColors, PassThroughTable)
{
    ColorLut* lut = color_lut_create(nullptr);
    ASSERT_NE(lut, nullptr);
    EXPECT_EQ(color_lut_is_passthrough(lut), 1);
    EXPECT_EQ(map(lut, 0x7FFF), (Rgb{255, 255, 255}));
    EXPECT_EQ(map(lut, 0x0001), (Rgb{8, 0, 0}));
    EXPECT_EQ(map(lut, 0x8000 | 16 << 5), (Rgb{0, 132, 0}));
    color_lut_destroy(lut);
    EXPECT_EQ(color_lut_is_passthrough(nullptr), 0);
    color_lut_destroy(nullptr);
}

TEST(DisplayColors, ModelBlackAndWhitePoints)
{
    struct Case {
        int kind;
        uint8_t black, white;
    };
    for (const Case& c : {Case{SCREEN_CRT, 13, 246}, Case{SCREEN_COMPOSITE, 29, 244}, Case{SCREEN_TRINITRON, 7, 249}}) {
        const ColorLutConfig cfg = {c.kind, -1.0, 0};
        ColorLut* lut = color_lut_create(&cfg);
        ASSERT_NE(lut, nullptr);
        EXPECT_EQ(color_lut_is_passthrough(lut), 0);
        EXPECT_EQ(map(lut, 0), (Rgb{c.black, c.black, c.black})) << c.kind;
        EXPECT_EQ(map(lut, 0x7FFF), (Rgb{c.white, c.white, c.white})) << c.kind;
        // The phosphors are not the output primaries: pure red leaks into
        // the other channels or loses saturation, so it is no plain scale.
        const Rgb red = map(lut, 31);
        EXPECT_GT(red.r, red.g);
        color_lut_destroy(lut);
    }
    // A stronger gamma darkens mid-tones; Display P3 output moves red.
    const ColorLutConfig soft = {SCREEN_CRT, 0.0, 0}, hard = {SCREEN_CRT, 1.0, 0}, p3 = {SCREEN_CRT, 0.0, 1};
    ColorLut* a = color_lut_create(&soft);
    ColorLut* b = color_lut_create(&hard);
    ColorLut* c = color_lut_create(&p3);
    EXPECT_GT(map(a, 16 | 16 << 5 | 16 << 10).r, map(b, 16 | 16 << 5 | 16 << 10).r);
    EXPECT_NE(map(a, 31).r, map(c, 31).r);
    color_lut_destroy(a);
    color_lut_destroy(b);
    color_lut_destroy(c);
}

// The display side, through gpu_display_pixel_rgb.
uint8_t white_red()
{
    gpu_get_vram()[0] = 0x7FFF;
    GpuDisplayInfo d{};
    uint8_t r, g, b;
    gpu_display_pixel_rgb(&d, 0, 0, &r, &g, &b);
    return r;
}

TEST(DisplayColors, TableIsBuiltOncePerConfiguration)
{
    unsetenv("PSX_SCREEN");
    EXPECT_EQ(white_red(), 248);  // raw: no table, plain shift
    EXPECT_EQ(gpu_display_color_lut(), nullptr);
    gpu_set_screen_kind(SCREEN_COMPOSITE);
    const uint32_t builds = gpu_display_color_lut_builds();
    EXPECT_EQ(white_red(), 244);
    EXPECT_EQ(gpu_display_color_lut_builds(), builds + 1);
    gpu_set_screen_kind(SCREEN_COMPOSITE);
    EXPECT_EQ(white_red(), 244);
    EXPECT_EQ(gpu_display_color_lut_builds(), builds + 1);
    gpu_set_screen_kind(SCREEN_TRINITRON);
    EXPECT_EQ(gpu_display_color_lut_builds(), builds + 1);  // built on the next read
    EXPECT_EQ(white_red(), 249);
    EXPECT_EQ(gpu_display_color_lut_builds(), builds + 2);
    gpu_set_screen_kind(7);  // out of range: raw
    EXPECT_EQ(white_red(), 248);
    EXPECT_EQ(gpu_display_color_lut(), nullptr);
}

TEST(DisplayColors, EnvironmentOverridesTheConfiguredKind)
{
    setenv("PSX_SCREEN", "crt", 1);
    gpu_set_screen_kind(SCREEN_COMPOSITE);  // forces a build on the next read
    gpu_set_screen_kind(SCREEN_RAW);
    EXPECT_EQ(white_red(), 246);
    setenv("PSX_SCREEN", "Trinitron", 1);  // not a kind: the configuration holds
    gpu_set_screen_kind(SCREEN_TRINITRON);
    gpu_set_screen_kind(SCREEN_RAW);
    EXPECT_EQ(white_red(), 248);
    unsetenv("PSX_SCREEN");
}

}  // namespace
