// The VRAM test pattern frame-driver shows, shared with the tests that check
// what reached the window: eight vertical colour bars over the top half, and
// a fine checker with a gradient in the bottom half, in 15-bit VRAM colours.
#pragma once
#include <cstdint>

namespace frame_driver {

constexpr int kDisplayW = 320, kDisplayH = 240;

inline uint16_t rgb15(int r, int g, int b) { return (uint16_t)(r | g << 5 | b << 10); }

// Bar i of 8, as 5-bit channels.
inline uint16_t bar_colour(int i)
{
    static const uint16_t k[8] = {rgb15(31, 31, 31), rgb15(31, 31, 0), rgb15(0, 31, 31), rgb15(0, 31, 0),
                                  rgb15(31, 0, 31),  rgb15(31, 0, 0),  rgb15(0, 0, 31),  rgb15(6, 3, 1)};
    return k[i & 7];
}

inline uint16_t pattern_pixel(int x, int y)
{
    if (y < kDisplayH / 2) return bar_colour(x * 8 / kDisplayW);
    const int c = (x + y) & 1 ? 31 : (x * 31 / (kDisplayW - 1));
    return rgb15(c, (y * 31 / (kDisplayH - 1)), 31 - c);
}

// A VRAM colour as the software back end reads it out (each channel widened).
inline uint32_t argb_of(uint16_t c)
{
    auto w = [](int v) { return (uint32_t)((v << 3) | (v >> 2)); };
    return 0xFF000000u | w(c & 31) << 16 | w((c >> 5) & 31) << 8 | w((c >> 10) & 31);
}

}  // namespace frame_driver
