// The MDEC's arithmetic: the exact IDCT and the colour conversion, each as a
// scalar definition and a vectorised form that must agree bit for bit.
// Internal to the decoder; the benchmarks and tests use it directly.
#pragma once
#include <cstdint>

namespace mdec_kernels {

// Samples and coefficients of one 8x8 block. Coefficients are held transposed
// (index 8*horizontal frequency + vertical frequency); samples after the IDCT
// are row-major (index 8*row + column).
struct alignas(16) Block {
    int16_t v[64];
};

// The IDCT matrix as the decoder stores it: entry 8*position + frequency is
// the uploaded entry (frequency row, position column) shifted right by 3.
// `lanes` is the same matrix laid out for the vectorised kernel; prepare()
// fills it and must be called whenever `table` changes.
struct alignas(16) IdctPlan {
    int16_t table[64];
    int16_t lanes[8][8];
    void prepare();
};

// Output of one 8-pixel colour row.
struct RowFlags {
    bool is_signed;  // signed samples instead of value + 128
    bool bit15;      // 15-bit only: set bit 15
};

using IdctFn = void (*)(Block& block, const IdctPlan& plan);
// y8: eight luminance samples; cr4/cb4: the four chroma samples under them
// (each covers two pixels). Writes 24 bytes (R, G, B) or 16 bytes (8 pixels).
using Row24Fn = void (*)(const int16_t* y8, const int16_t* cr4, const int16_t* cb4, uint8_t* out, RowFlags f);
using Row15Fn = void (*)(const int16_t* y8, const int16_t* cr4, const int16_t* cb4, uint8_t* out, RowFlags f);

struct Kernels {
    const char* name;
    IdctFn idct;
    Row24Fn row24;
    Row15Fn row15;
};

// The scalar definitions.
void idct_scalar(Block& block, const IdctPlan& plan);
void row24_scalar(const int16_t* y8, const int16_t* cr4, const int16_t* cb4, uint8_t* out, RowFlags f);
void row15_scalar(const int16_t* y8, const int16_t* cr4, const int16_t* cb4, uint8_t* out, RowFlags f);

// The same result when the 63 AC coefficients are zero.
void idct_dc_only(Block& block, const IdctPlan& plan);

#if defined(__SSE2__)
void idct_sse2(Block& block, const IdctPlan& plan);
void row24_sse2(const int16_t* y8, const int16_t* cr4, const int16_t* cb4, uint8_t* out, RowFlags f);
void row24_ssse3(const int16_t* y8, const int16_t* cr4, const int16_t* cb4, uint8_t* out, RowFlags f);  // needs SSSE3
void row15_sse2(const int16_t* y8, const int16_t* cr4, const int16_t* cb4, uint8_t* out, RowFlags f);
#endif

const Kernels& scalar_kernels();
// The fastest kernels this host runs (the scalar ones where nothing better exists).
const Kernels& simd_kernels();

// The kernels the decoder uses: simd_kernels() unless select(false) was called.
const Kernels& active_kernels();
void select_kernels(bool simd);

// Compares `candidate` with the scalar definitions on built-in data: DC-only
// and pseudo-random blocks under a test matrix, then unsigned and signed
// pseudo-random colour rows. On the first difference it writes the block or
// row (input, both results) to `report` (when not null, up to `size` bytes)
// and returns 0; returns 1 when everything agrees.
int self_check(const Kernels& candidate, char* report, uint32_t size);
// self_check(); on a difference prints the report on standard error and ends
// the run through psx_fatal_halt.
void check_or_halt(const Kernels& candidate);

// One whole decode stage for the benchmarks: colour conversion of a decoded
// macroblock (blocks Cr, Cb, Y1..Y4) into 16x16 pixels, 768 bytes at 24 bits
// or 512 bytes at 15 bits.
void macroblock_to_rgb24(const Kernels& k, const Block* blocks6, uint8_t* out, RowFlags f);
void macroblock_to_rgb15(const Kernels& k, const Block* blocks6, uint8_t* out, RowFlags f);

}  // namespace mdec_kernels
