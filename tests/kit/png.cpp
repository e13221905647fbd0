#include "tests/kit/png.h"

#include <zlib.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "frontend/png_writer.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>

namespace qtest {

Rgba8Image read_png(const std::string& path)
{
    Rgba8Image img;
    int channels = 0;
    unsigned char* px = stbi_load(path.c_str(), &img.width, &img.height, &channels, 4);
    if (!px) {
        ADD_FAILURE() << "cannot read " << path << ": " << stbi_failure_reason();
        img.width = img.height = 0;
        return img;
    }
    img.rgba.assign(px, px + (size_t)img.width * img.height * 4);
    stbi_image_free(px);
    return img;
}

bool write_png(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height, int channels)
{
    if (width == 0 || height == 0 || (channels != 3 && channels != 4)) return false;
    const size_t row = (size_t)width * channels;
    std::vector<uint8_t> rows;
    rows.reserve((row + 1) * height);
    for (uint32_t y = 0; y < height; y++) {
        rows.push_back(0);  // no filter
        rows.insert(rows.end(), pixels + y * row, pixels + (y + 1) * row);
    }
    uLongf zlen = compressBound((uLong)rows.size());
    std::vector<uint8_t> z(zlen);
    if (compress2(z.data(), &zlen, rows.data(), (uLong)rows.size(), 9) != Z_OK) return false;
    uint8_t ihdr[13] = {};
    for (int i = 0; i < 4; i++) {
        ihdr[i] = (uint8_t)(width >> (24 - 8 * i));
        ihdr[4 + i] = (uint8_t)(height >> (24 - 8 * i));
    }
    ihdr[8] = 8;                       // bits per channel
    ihdr[9] = channels == 4 ? 6 : 2;  // RGBA or RGB
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    bool ok = std::fwrite(kSignature, 1, 8, f) == 8;
    ok = ok && png_chunk(f, "IHDR", ihdr, sizeof ihdr);
    ok = ok && png_chunk(f, "IDAT", z.data(), zlen);
    ok = ok && png_chunk(f, "IEND", nullptr, 0);
    return std::fclose(f) == 0 && ok;
}

}  // namespace qtest
