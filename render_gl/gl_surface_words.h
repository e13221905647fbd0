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

// Test seams: false keeps the baseline path where the host has AVX2, true
// takes the AVX2 path (either way not the AVX-512 one); then true takes the
// AVX-512 path where the host has it.
void surface_words_allow_avx2(bool allowed);
void surface_words_allow_avx512(bool allowed);
