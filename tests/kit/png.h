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

// Writes 8-bit pixels (3 channels RGB or 4 RGBA, rows top to bottom, tightly
// packed) as a compressed PNG, for reference pictures kept in the repository
// (the program's own writer stores its pixels uncompressed). False on failure.
bool write_png(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height, int channels);

}  // namespace qtest
