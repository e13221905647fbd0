// Kernel tables, their selection and the macroblock colour stage.
#include "devices/mdec/kernels.h"

namespace mdec_kernels {

namespace {

// Binds each IDCT to matching row converters and picks a set at run time; the macroblock stage
// then builds 16x16 pixels by calling the chosen row function twice per line. The decoder asks for
// the active set at each decode, so a new selection takes effect from the next one.
const Kernels k_scalar = {"scalar", idct_scalar, row24_scalar, row15_scalar};

#if defined(__SSE2__)
const Kernels k_sse2 = {"sse2", idct_sse2, row24_sse2, row15_sse2};
const Kernels k_ssse3 = {"ssse3", idct_sse2, row24_ssse3, row15_sse2};
#endif

const Kernels* best()
{
#if defined(__SSE2__)
    static const Kernels* k = __builtin_cpu_supports("ssse3") ? &k_ssse3 : &k_sse2;
    return k;
#else
    return &k_scalar;
#endif
}

// While this is null, active_kernels falls back on best().
const Kernels* s_active = nullptr;

template <int BytesPerPixel, typename RowFn>
void convert(RowFn row, const Block* b, uint8_t* out, RowFlags f)
{
    // Y1 top-left, Y2 top-right, Y3 bottom-left, Y4 bottom-right; chroma at half resolution.
    for (int yy = 0; yy < 16; ++yy) {
        const int16_t* cr = &b[0].v[8 * (yy >> 1)];
        const int16_t* cb = &b[1].v[8 * (yy >> 1)];
        const Block& left = b[2 + (yy >> 3) * 2];
        const Block& right = b[3 + (yy >> 3) * 2];
        uint8_t* line = out + yy * 16 * BytesPerPixel;
        row(&left.v[8 * (yy & 7)], cr, cb, line, f);
        row(&right.v[8 * (yy & 7)], cr + 4, cb + 4, line + 8 * BytesPerPixel, f);
    }
}

}  // namespace

const Kernels& scalar_kernels() { return k_scalar; }
const Kernels& simd_kernels() { return *best(); }

const Kernels& active_kernels() { return s_active ? *s_active : *best(); }
void select_kernels(bool simd) { s_active = simd ? best() : &k_scalar; }

void macroblock_to_rgb24(const Kernels& k, const Block* blocks6, uint8_t* out, RowFlags f)
{
    convert<3>(k.row24, blocks6, out, f);
}

void macroblock_to_rgb15(const Kernels& k, const Block* blocks6, uint8_t* out, RowFlags f)
{
    convert<2>(k.row15, blocks6, out, f);
}

}  // namespace mdec_kernels
