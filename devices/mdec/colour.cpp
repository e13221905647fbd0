// Colour conversion of one row of eight pixels: scalar definition and the
// SSE2/SSSE3 forms.
//
//   R = Y + ((359*Cr + 128) >> 8)
//   G = Y + ((((-88*Cb) & ~31) - 183*Cr + 128) >> 8)
//   B = Y + ((454*Cb + 128) >> 8)
// Each sum wraps to 9 bits (bit 8 is the sign), then clamps to -128..127.
// 24-bit: one byte per component, value + 128 (or its low byte when signed).
// 15-bit: c5 = min(((u & 0xFC) + 4) >> 3, 31) of u = value + 128, packed
// R | G << 5 | B << 10, then XOR 0x8000 for bit 15 and XOR 0x4210 when signed.
#include "devices/mdec/kernels.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

namespace mdec_kernels {

namespace {

inline int component(int y, int chroma_term)
{
    const int sum = y + chroma_term;
    const int wrapped = ((sum & 0x1FF) ^ 0x100) - 0x100;
    return std::clamp(wrapped, -128, 127);
}

inline int red_term(int cr) { return (359 * cr + 128) >> 8; }
inline int green_term(int cr, int cb) { return (((-88 * cb) & ~31) - 183 * cr + 128) >> 8; }
inline int blue_term(int cb) { return (454 * cb + 128) >> 8; }

inline uint16_t pack15(int r, int g, int b, RowFlags f)
{
    auto c5 = [](int v) { return std::min((((v + 128) & 0xFC) + 4) >> 3, 31); };
    uint16_t px = (uint16_t)(c5(r) | c5(g) << 5 | c5(b) << 10);
    if (f.bit15) px ^= 0x8000;
    if (f.is_signed) px ^= 0x4210;
    return px;
}

}  // namespace

void row24_scalar(const int16_t* y8, const int16_t* cr4, const int16_t* cb4, uint8_t* out, RowFlags f)
{
    const int bias = f.is_signed ? 0 : 128;
    for (int x = 0; x < 8; ++x) {
        const int cr = cr4[x >> 1], cb = cb4[x >> 1], y = y8[x];
        out[3 * x + 0] = (uint8_t)(component(y, red_term(cr)) + bias);
        out[3 * x + 1] = (uint8_t)(component(y, green_term(cr, cb)) + bias);
        out[3 * x + 2] = (uint8_t)(component(y, blue_term(cb)) + bias);
    }
}

void row15_scalar(const int16_t* y8, const int16_t* cr4, const int16_t* cb4, uint8_t* out, RowFlags f)
{
    for (int x = 0; x < 8; ++x) {
        const int cr = cr4[x >> 1], cb = cb4[x >> 1], y = y8[x];
        const uint16_t px = pack15(component(y, red_term(cr)), component(y, green_term(cr, cb)),
                                   component(y, blue_term(cb)), f);
        out[2 * x] = (uint8_t)px;
        out[2 * x + 1] = (uint8_t)(px >> 8);
    }
}

#if defined(__SSE2__)

namespace {

// The three components of the row as signed, clamped 16-bit lanes.
inline void components_sse2(const int16_t* y8, const int16_t* cr4, const int16_t* cb4, __m128i& r,
                            __m128i& g, __m128i& b)
{
    const __m128i y = _mm_loadu_si128((const __m128i*)y8);
    const __m128i cr = _mm_loadl_epi64((const __m128i*)cr4);
    const __m128i cb = _mm_loadl_epi64((const __m128i*)cb4);
    const __m128i ones = _mm_set1_epi16(1);

    // Chroma terms for the four chroma samples, in 32-bit lanes.
    const __m128i rt = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(cr, ones), _mm_set1_epi32(128 << 16 | 359)), 8);
    const __m128i bt = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(cb, ones), _mm_set1_epi32(128 << 16 | 454)), 8);
    const __m128i cb88 = _mm_and_si128(_mm_mullo_epi16(cb, _mm_set1_epi16(-88)), _mm_set1_epi16(~31));
    const __m128i gt = _mm_srai_epi32(
        _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(cr, cb88), _mm_set1_epi32(1 << 16 | (uint16_t)-183)),
                      _mm_set1_epi32(128)),
        8);

    // Each chroma term covers two pixels.
    auto widen = [](__m128i t32) {
        const __m128i t16 = _mm_packs_epi32(t32, t32);
        return _mm_unpacklo_epi16(t16, t16);
    };
    const __m128i lo = _mm_set1_epi16(-128), hi = _mm_set1_epi16(127);
    auto finish = [&](__m128i term) {
        __m128i s = _mm_add_epi16(y, widen(term));
        s = _mm_srai_epi16(_mm_slli_epi16(s, 7), 7);  // wrap to 9 bits
        return _mm_max_epi16(_mm_min_epi16(s, hi), lo);
    };
    r = finish(rt);
    g = finish(gt);
    b = finish(bt);
}

inline void bytes24_sse2(const int16_t* y8, const int16_t* cr4, const int16_t* cb4, RowFlags f, __m128i& rg,
                         __m128i& bb)
{
    __m128i r, g, b;
    components_sse2(y8, cr4, cb4, r, g, b);
    const __m128i flip = _mm_set1_epi8(f.is_signed ? 0 : (char)0x80);  // +128 on a signed byte
    rg = _mm_xor_si128(_mm_packs_epi16(r, g), flip);
    bb = _mm_xor_si128(_mm_packs_epi16(b, b), flip);
}

}  // namespace

void row24_sse2(const int16_t* y8, const int16_t* cr4, const int16_t* cb4, uint8_t* out, RowFlags f)
{
    __m128i rg, bb;
    bytes24_sse2(y8, cr4, cb4, f, rg, bb);
    alignas(16) uint8_t c[32];
    _mm_store_si128((__m128i*)c, rg);
    _mm_store_si128((__m128i*)(c + 16), bb);
    for (int x = 0; x < 8; ++x) {
        out[3 * x + 0] = c[x];
        out[3 * x + 1] = c[8 + x];
        out[3 * x + 2] = c[16 + x];
    }
}

__attribute__((target("ssse3"))) void row24_ssse3(const int16_t* y8, const int16_t* cr4, const int16_t* cb4,
                                                  uint8_t* out, RowFlags f)
{
    __m128i rg, bb;
    bytes24_sse2(y8, cr4, cb4, f, rg, bb);
    // rg holds R0..R7 G0..G7, bb holds B0..B7 twice.
    const __m128i rg0 = _mm_setr_epi8(0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5);
    const __m128i bb0 = _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
    const __m128i rg1 = _mm_setr_epi8(13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i bb1 = _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1);
    _mm_storeu_si128((__m128i*)out, _mm_or_si128(_mm_shuffle_epi8(rg, rg0), _mm_shuffle_epi8(bb, bb0)));
    _mm_storel_epi64((__m128i*)(out + 16), _mm_or_si128(_mm_shuffle_epi8(rg, rg1), _mm_shuffle_epi8(bb, bb1)));
}

void row15_sse2(const int16_t* y8, const int16_t* cr4, const int16_t* cb4, uint8_t* out, RowFlags f)
{
    __m128i r, g, b;
    components_sse2(y8, cr4, cb4, r, g, b);
    const __m128i bias = _mm_set1_epi16(128), mask = _mm_set1_epi16(0xFC);
    const __m128i four = _mm_set1_epi16(4), max5 = _mm_set1_epi16(31);
    auto c5 = [&](__m128i v) {
        v = _mm_and_si128(_mm_add_epi16(v, bias), mask);
        return _mm_min_epi16(_mm_srli_epi16(_mm_add_epi16(v, four), 3), max5);
    };
    __m128i px = _mm_or_si128(c5(r), _mm_or_si128(_mm_slli_epi16(c5(g), 5), _mm_slli_epi16(c5(b), 10)));
    const uint16_t flip = (uint16_t)((f.bit15 ? 0x8000 : 0) ^ (f.is_signed ? 0x4210 : 0));
    px = _mm_xor_si128(px, _mm_set1_epi16((short)flip));
    _mm_storeu_si128((__m128i*)out, px);
}

#endif  // __SSE2__

}  // namespace mdec_kernels
