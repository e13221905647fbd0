// Reading reference pictures (PNG) in tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qtest {

struct Rgba8Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;  // width * height * 4, rows top to bottom
    const uint8_t* at(int x, int y) const { return &rgba[((size_t)y * width + x) * 4]; }
};

// Decodes a PNG file as 8-bit RGBA; fails the test (and returns an empty
// image) when it cannot be read.
Rgba8Image read_png(const std::string& path);

}  // namespace qtest
