/*
 * Checks that the resolution and aspect-ratio setting parsers take only whole, in-range strings,
 * and preloads each output so that a refusal which wrote to it would show.
 */
#include "config/video_values.h"

#include <string>

#include <gtest/gtest.h>

TEST(InternalResolution, AcceptsPresetsAndLineCounts)
{
    // Names match regardless of case. The result -1 stands for the display and 1 for native, so
    // the smallest plain line count is 2.
    const struct {
        const char* text;
        int32_t lines;
    } ok[] = {{"720p", 720},     {"720", 720},   {"1080P", 1080},  {"5K", 2880},    {"4k", 2160},
              {"display", -1},   {"DISPLAY", -1}, {"Native", 1},   {"8640", 8640}, {"2", 2},
              {"0000000000720", 720}, {"8k", 4320}, {"1440p", 1440}};
    for (const auto& c : ok) {
        int32_t out = 12345;
        EXPECT_EQ(psx_ir_parse(c.text, &out), 1) << c.text;
        EXPECT_EQ(out, c.lines) << c.text;
    }
    for (const char* bad : {"1", "0", "8641", "99999999999", "+720", " 720", "720 ", "1080 p", "", "720q", "-1",
                            "nativ", "native "}) {
        int32_t out = 12345;
        EXPECT_EQ(psx_ir_parse(bad, &out), 0) << bad;
        EXPECT_EQ(out, 12345) << bad;
    }
    int32_t out = 7;
    EXPECT_EQ(psx_ir_parse(nullptr, &out), 0);
    EXPECT_EQ(out, 7);
}

TEST(InternalResolution, PresetTable)
{
    // Comparing addresses pins the table order as well as the lookup, and ASSERT stops the test
    // before the next line could dereference null.
    ASSERT_EQ(psx_ir_preset_for_lines(2160), &k_psx_ir_presets[4]);
    EXPECT_STREQ(psx_ir_preset_for_lines(2160)->label, "4K");
    EXPECT_STREQ(psx_ir_preset_for_lines(-1)->label, "Match display");
    EXPECT_STREQ(psx_ir_preset_for_lines(1)->key, "native");
    EXPECT_EQ(psx_ir_preset_for_lines(1000), nullptr);
}

TEST(AspectRatio, AcceptsAndRefuses)
{
    const struct {
        const char* text;
        int32_t num, den;
    } ok[] = {{"4:3", 4, 3}, {"16:9", 16, 9}, {"21:9", 21, 9}, {"32:9", 32, 9}, {" 16: 9", 16, 9}, {"+16:9", 16, 9},
              {"99:74", 99, 74}, {"08:06", 8, 6}};
    for (const auto& c : ok) {
        int32_t n = 0, d = 0;
        EXPECT_TRUE(QuarrinV4::parse_aspect_ratio(c.text, &n, &d)) << c.text;
        EXPECT_EQ(n, c.num) << c.text;
        EXPECT_EQ(d, c.den) << c.text;
    }
    // 100:75 equals 4:3 yet is refused, so the terms are limited as well as the ratio, where 5:4
    // is too narrow and 33:9 too wide. A blank may precede a number but not follow it.
    for (const char* bad : {"5:4", "99:99", "33:9", "100:75", "0:0", ":9", "16:", "169", "16:9:1", "16 :9", "16:9 ", "-16:9",
                            "16:-9", "", "a:b", "99999999999:9", "16.0:9"}) {
        int32_t n = -1, d = -1;
        EXPECT_FALSE(QuarrinV4::parse_aspect_ratio(bad, &n, &d)) << bad;
        EXPECT_EQ(n, -1);
        EXPECT_EQ(d, -1);
    }
}
