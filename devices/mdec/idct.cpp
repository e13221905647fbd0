// The exact IDCT: its scalar definition, the DC-only shortcut and the SSE2 form.
//
// Two separable passes with 32-bit sums over the stored matrix T (entry
// 8*position + frequency, already divided by 8):
//   pass 1 (columns): p(y,u) = (sum_v T[8y+v] * F[8u+v] + 0x4000) >> 15, low 16 bits
//   pass 2 (rows):    s(y,x) = sext24(sum_u T[8x+u] * p(y,u) + 0x4000) >> 15, clamped to -128..127
// |T| <= 4096 and |F| <= 16384 bound every pass-1 sum by 2^29, so its result
// always fits 16 bits and no partial sum overflows 32 bits.
#include "devices/mdec/kernels.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mdec_kernels {

namespace {

inline int32_t sext24(uint32_t v) { return (int32_t)(v << 8) >> 8; }

inline int16_t clamp_sample(int32_t v) { return (int16_t)std::clamp(v, -128, 127); }

}  // namespace

void IdctPlan::prepare()
{
    // lanes[2i+h] pairs the matrix rows of frequencies 2i and 2i+1 for the
    // positions 4h..4h+3: (T(pos,2i), T(pos,2i+1)) for each position, which
    // multiplies against a broadcast pair of inputs in one madd.
    for (int i = 0; i < 4; ++i)
        for (int h = 0; h < 2; ++h)
            for (int j = 0; j < 4; ++j)
                for (int e = 0; e < 2; ++e)
                    lanes[2 * i + h][2 * j + e] = table[8 * (4 * h + j) + 2 * i + e];
}

void idct_scalar(Block& b, const IdctPlan& plan)
{
    const int16_t* t = plan.table;
    int16_t p[64];  // p[8y+u]
    for (int y = 0; y < 8; ++y)
        for (int u = 0; u < 8; ++u) {
            uint32_t sum = 0;
            for (int v = 0; v < 8; ++v) sum += (uint32_t)(t[8 * y + v] * b.v[8 * u + v]);
            p[8 * y + u] = (int16_t)((int32_t)(sum + 0x4000) >> 15);
        }
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            uint32_t sum = 0;
            for (int u = 0; u < 8; ++u) sum += (uint32_t)(t[8 * x + u] * p[8 * y + u]);
            b.v[8 * y + x] = clamp_sample(sext24(sum + 0x4000) >> 15);
        }
}

void idct_dc_only(Block& b, const IdctPlan& plan)
{
    const int16_t* t = plan.table;
    const int32_t dc = b.v[0];
    int16_t p[8];
    for (int y = 0; y < 8; ++y) p[y] = (int16_t)((t[8 * y] * dc + 0x4000) >> 15);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            b.v[8 * y + x] = clamp_sample(sext24((uint32_t)(t[8 * x] * p[y]) + 0x4000) >> 15);
}

#if defined(__SSE2__)

namespace {

// out(j) = sum_v in(v) * T(j,v) for the eight positions j, as two vectors of
// four 32-bit sums.
inline void row_sums(__m128i in, const __m128i* k, __m128i& lo, __m128i& hi)
{
    const __m128i b0 = _mm_shuffle_epi32(in, 0x00);
    const __m128i b1 = _mm_shuffle_epi32(in, 0x55);
    const __m128i b2 = _mm_shuffle_epi32(in, 0xAA);
    const __m128i b3 = _mm_shuffle_epi32(in, 0xFF);
    lo = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(b0, k[0]), _mm_madd_epi16(b1, k[2])),
                       _mm_add_epi32(_mm_madd_epi16(b2, k[4]), _mm_madd_epi16(b3, k[6])));
    hi = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(b0, k[1]), _mm_madd_epi16(b1, k[3])),
                       _mm_add_epi32(_mm_madd_epi16(b2, k[5]), _mm_madd_epi16(b3, k[7])));
}

inline void transpose8(__m128i r[8])
{
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

}  // namespace

void idct_sse2(Block& b, const IdctPlan& plan)
{
    __m128i k[8];
    for (int i = 0; i < 8; ++i) k[i] = _mm_load_si128((const __m128i*)plan.lanes[i]);
    const __m128i round = _mm_set1_epi32(0x4000);
    const __m128i zero = _mm_setzero_si128();
    __m128i* rows = (__m128i*)b.v;

    // Pass 1: row u of the coefficients gives p(., u) over the positions y.
    __m128i q[8];
    for (int u = 0; u < 8; ++u) {
        const __m128i in = _mm_load_si128(rows + u);
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(in, zero)) == 0xFFFF) {
            q[u] = zero;  // (0 + 0x4000) >> 15 == 0
            continue;
        }
        __m128i lo, hi;
        row_sums(in, k, lo, hi);
        lo = _mm_srai_epi32(_mm_add_epi32(lo, round), 15);
        hi = _mm_srai_epi32(_mm_add_epi32(hi, round), 15);
        q[u] = _mm_packs_epi32(lo, hi);  // exact: the results fit 16 bits
    }
    transpose8(q);  // q[y] = p(y, .)

    // Pass 2: row y of p gives the samples of row y.
    const __m128i lo_clamp = _mm_set1_epi16(-128), hi_clamp = _mm_set1_epi16(127);
    for (int y = 0; y < 8; ++y) {
        __m128i lo, hi;
        row_sums(q[y], k, lo, hi);
        // sext24(x) >> 15 == (x << 8) >> 23
        lo = _mm_srai_epi32(_mm_slli_epi32(_mm_add_epi32(lo, round), 8), 23);
        hi = _mm_srai_epi32(_mm_slli_epi32(_mm_add_epi32(hi, round), 8), 23);
        const __m128i s = _mm_packs_epi32(lo, hi);  // -256..255: exact
        _mm_store_si128(rows + y, _mm_max_epi16(_mm_min_epi16(s, hi_clamp), lo_clamp));
    }
}

#endif  // __SSE2__

}  // namespace mdec_kernels
