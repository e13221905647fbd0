// Surface texels (RGBA8 in the VRAM encoding) back into VRAM words, as the
// pack program converts them: each channel's byte >> 3, bit 15 from alpha's
// top bit.
#pragma once
#include <cstdint>

inline uint16_t surface_word(uint32_t texel)
{
    return (uint16_t)((texel >> 3 & 31u) | (texel >> 11 & 31u) << 5 | (texel >> 19 & 31u) << 10 | (texel >> 31) << 15);
}

// The words of `w` VRAM pixels from a surface row at scale k: the first
// sub-pixel of each k-wide block, row[x * k].
void surface_row_words(const uint32_t* row, int k, int w, uint16_t* out);

// Test seam: false keeps the baseline path where the host has AVX2.
void surface_words_allow_avx2(bool allowed);
