// Surface texels back into VRAM words: the word of one texel, and whole rows
// at each scale on the vector paths and the baseline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render_gl/gl_surface_words.h"

namespace {

// Checks surface_word() against a table, then uses it as the reference for surface_row_words(),
// which converts a row at a time. The row test repeats the same input with vector code off, with
// AVX2 allowed, and with AVX-512 allowed too.
TEST(SurfaceWords, ChannelTopBitsAndAlphaTopBitMakeTheWord)
{
    struct Case {
        uint32_t texel;  // alpha, blue, green, red from the high byte
        uint16_t word;
    };
    // 0x00081018 has red 0x18, green 0x10 and blue 0x08; shifted down by 3 they are 3, 2 and 1,
    // giving 3 + (2 << 5) + (1 << 10) = 0x0443.
    const Case cases[] = {
        {0x00000000, 0x0000}, {0xFF0000F8, 0x801F}, {0x00F80000, 0x7C00}, {0x0000F800, 0x03E0},
        {0x7F070707, 0x0000}, {0x80000000, 0x8000}, {0xFFFFFFFF, 0xFFFF}, {0x00081018, 0x0443},
    };
    for (const Case& c : cases) EXPECT_EQ(surface_word(c.texel), c.word) << std::hex << c.texel;
}

TEST(SurfaceWords, RowsGiveEachBlocksFirstSubPixelOnEveryPath)
{
    std::vector<uint32_t> row(3 * 1024 + 64);
    uint32_t seed = 12345;
    for (uint32_t& t : row) t = seed = seed * 1103515245u + 12345u;
    const char* const paths[] = {"baseline ", "avx2 ", "avx512 "};
    for (int path = 0; path < 3; ++path) {
        surface_words_allow_avx2(path > 0);
        surface_words_allow_avx512(path > 1);
        for (const int k : {1, 2, 3})
            for (const int w : {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 40, 1024}) {
                SCOPED_TRACE(paths[path] + std::to_string(k) + "x, " + std::to_string(w) + " wide");
                // The extra last element is a marker that shows a write beyond w.
                std::vector<uint16_t> out(w + 1, 0x5A5A);
                surface_row_words(row.data(), k, w, out.data());
                int wrong = 0, first = -1;
                for (int x = 0; x < w; ++x)
                    if (out[x] != surface_word(row[(size_t)x * k]) && wrong++ == 0) first = x;
                EXPECT_EQ(wrong, 0) << "first at " << first;
                EXPECT_EQ(out[w], 0x5A5A) << "written past the row";
            }
    }
    // The switches are global, so both paths are allowed again.
    surface_words_allow_avx2(true);
    surface_words_allow_avx512(true);
}

}  // namespace
