// AVX2 building blocks of the software rasteriser's batched paths: texture
// word addresses eight lanes at a time, 4-bit CLUT entries by byte shuffles
// and sixteen textured pixels per store. (Gathers are avoided: on many hosts
// they are slower than loading the words one by one.) Only functions marked
// with the AVX2 target use them, and only when sw::avx2_usable() says the
// host runs them; the rest of the build stays at the baseline instruction
// set. Everything here has internal linkage, so no AVX2 code can stand in
// for a baseline copy of a shared inline function.
#pragma once
#include <cstdint>

#include <immintrin.h>

#include "gpu/sw_raster.h"

#define SW_AVX2 __attribute__((target("avx2")))
#define SW_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace {
namespace avx {

// The texture page, window and CLUT of one draw as lane constants.
struct Gather {
    __m256i and_u, or_u, and_v, or_v;
    __m256i base_x, base_row;  // base_row: base_y * 1024
    __m256i base;              // base_row + base_x
    __m256i clut_x, clut_row;  // clut_row: clut_y * 1024
    __m256i clut_lo, clut_hi;  // 4-bit CLUT: low and high bytes of the 16 entries
};

// Taken when the pass starts: the draw does not write its own CLUT (see
// TexSource::feeds_back), so the entries stay fixed for the whole pass.
SW_AVX2_INLINE void make_gather(const sw::TexSource& s, Gather* g)
{
    g->and_u = _mm256_set1_epi32(static_cast<int>(s.and_u & 255u));
    g->or_u = _mm256_set1_epi32(static_cast<int>(s.or_u));
    g->and_v = _mm256_set1_epi32(static_cast<int>(s.and_v & 255u));
    g->or_v = _mm256_set1_epi32(static_cast<int>(s.or_v));
    g->base_x = _mm256_set1_epi32(static_cast<int>(s.base_x));
    g->base_row = _mm256_set1_epi32(static_cast<int>(s.base_y * 1024));
    g->base = _mm256_set1_epi32(static_cast<int>(s.base_y * 1024 + s.base_x));
    g->clut_x = _mm256_set1_epi32(static_cast<int>(s.clut_x & 1023u));
    g->clut_row = _mm256_set1_epi32(static_cast<int>(s.clut_y * 1024));
    if (s.depth == 0 && !s.clut_wraps) {
        const __m128i w0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.clut_ptr));
        const __m128i w1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.clut_ptr + 8));
        const __m128i low = _mm_set1_epi16(0xFF);
        g->clut_lo = _mm256_broadcastsi128_si256(_mm_packus_epi16(_mm_and_si128(w0, low), _mm_and_si128(w1, low)));
        g->clut_hi = _mm256_broadcastsi128_si256(_mm_packus_epi16(_mm_srli_epi16(w0, 8), _mm_srli_epi16(w1, 8)));
        return;
    }
    alignas(32) uint8_t lo[32] = {}, hi[32] = {};
    if (s.depth == 0)
        for (uint32_t i = 0; i < 16; ++i) {
            const uint16_t e = s.clut(i);
            lo[i] = lo[i + 16] = static_cast<uint8_t>(e);
            hi[i] = hi[i + 16] = static_cast<uint8_t>(e >> 8);
        }
    g->clut_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
    g->clut_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
}

// The VRAM index of the texture word of eight lanes and the place of their
// CLUT index within it, as texel_fetch forms them: for 8-bit texels the
// shift, for 4-bit texels the factor 1 << (12 - shift) that moves the
// nibble to the top of its 16-bit word (see clut4_16); nothing for 15-bit
// texels.
template <int kDepth>
SW_AVX2_INLINE void texel_words8(const Gather& g, __m256i u, __m256i v, int32_t* index, int32_t* shift)
{
    u = _mm256_or_si256(_mm256_and_si256(u, g.and_u), g.or_u);
    v = _mm256_or_si256(_mm256_and_si256(v, g.and_v), g.or_v);
    __m256i col;
    if constexpr (kDepth == 2) {
        col = u;
    } else if constexpr (kDepth == 1) {
        col = _mm256_srli_epi32(u, 1);
        _mm256_store_si256(reinterpret_cast<__m256i*>(shift),
                           _mm256_slli_epi32(_mm256_and_si256(u, _mm256_set1_epi32(1)), 3));
    } else {
        _mm256_store_si256(reinterpret_cast<__m256i*>(shift),
                           _mm256_srlv_epi32(_mm256_set1_epi32(1 << 12),
                                             _mm256_slli_epi32(_mm256_and_si256(u, _mm256_set1_epi32(3)), 2)));
        // The 64 words of a 4-bit page row start at column 960 at most, so
        // they never wrap past column 1023: the page's origin is one constant.
        _mm256_store_si256(reinterpret_cast<__m256i*>(index),
                           _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(v, 10), _mm256_srli_epi32(u, 2)), g.base));
        return;
    }
    col = _mm256_and_si256(_mm256_add_epi32(col, g.base_x), _mm256_set1_epi32(1023));
    _mm256_store_si256(reinterpret_cast<__m256i*>(index),
                       _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(v, 10), g.base_row), col));
}

// 4-bit CLUT look-up of sixteen lanes: w the texture words, mul each lane's
// factor from texel_words8. The low 16 bits of w * mul hold the nibble in
// their top four; both bytes of a lane then index the CLUT's low and high
// bytes, and each byte keeps its own half.
SW_AVX2_INLINE __m256i clut4_16(const Gather& g, __m256i w, __m256i mul)
{
    const __m256i nib = _mm256_srli_epi16(_mm256_mullo_epi16(w, mul), 12);
    const __m256i both = _mm256_mullo_epi16(nib, _mm256_set1_epi16(0x0101));
    return _mm256_blendv_epi8(_mm256_shuffle_epi8(g.clut_lo, both), _mm256_shuffle_epi8(g.clut_hi, both),
                              _mm256_set1_epi16(int16_t(0xFF00)));
}

// Two sets of eight 32-bit lanes (values 0..65535) as sixteen 16-bit lanes in order.
SW_AVX2_INLINE __m256i pack16(__m256i a, __m256i b)
{
    return _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
}

// trunc(l + d * s), a colour channel at s pixels from the span's first
// pixel (value l, step d). The result is 0..31 without the clamp of the
// scalar rule: every covered pixel lies inside the shape, so the value stays
// within rounding distance of the corners' 0..31, and truncation only leaves
// 0..31 beyond -1 or 32.
SW_AVX2_INLINE __m256i channel8(__m256 l, __m256 d, __m256 s)
{
    return _mm256_cvttps_epi32(_mm256_add_ps(l, _mm256_mul_ps(d, s)));
}

// The textured pixel rule without blending or mask check on sixteen lanes,
// as sw::textured8.
template <bool kModulate>
SW_AVX2_INLINE __m256i textured16(__m256i texel, __m256i dest, __m256i mr, __m256i mg, __m256i mb, __m256i set)
{
    const __m256i m31 = _mm256_set1_epi16(31);
    __m256i c;
    if constexpr (kModulate) {
        const __m256i r = _mm256_min_epi16(_mm256_srli_epi16(_mm256_mullo_epi16(_mm256_and_si256(texel, m31), mr), 4), m31);
        const __m256i g = _mm256_min_epi16(
            _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_and_si256(_mm256_srli_epi16(texel, 5), m31), mg), 4), m31);
        const __m256i b = _mm256_min_epi16(
            _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_and_si256(_mm256_srli_epi16(texel, 10), m31), mb), 4), m31);
        c = _mm256_or_si256(r, _mm256_or_si256(_mm256_slli_epi16(g, 5), _mm256_slli_epi16(b, 10)));
    } else {
        c = _mm256_and_si256(texel, _mm256_set1_epi16(0x7FFF));
    }
    c = _mm256_or_si256(c, set);
    return _mm256_blendv_epi8(c, dest, _mm256_cmpeq_epi16(texel, _mm256_setzero_si256()));
}

// The pixel offsets of half h of a run of sixteen. 4-bit runs take them
// interleaved by fours (0-3, 8-11 | 4-7, 12-15) so that _mm256_packus_epi32
// of the two halves, working within 128-bit lanes, yields pixels in order
// without a cross-lane permute; index and shift arrays then hold that order.
template <int kDepth>
SW_AVX2_INLINE __m256i run_lanes(int h)
{
    if constexpr (kDepth == 0)
        return h ? _mm256_setr_epi32(4, 5, 6, 7, 12, 13, 14, 15) : _mm256_setr_epi32(0, 1, 2, 3, 8, 9, 10, 11);
    else
        return h ? _mm256_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15) : _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
}

// Two halves from run_lanes<kDepth> (values 0..65535) as sixteen 16-bit lanes in pixel order.
template <int kDepth>
SW_AVX2_INLINE __m256i pack_run(__m256i a, __m256i b)
{
    if constexpr (kDepth == 0) return _mm256_packus_epi32(a, b);
    else return pack16(a, b);
}

// channel8 of a run of sixteen (halves s0, s1 from run_lanes) stored as 16-bit lanes.
template <int kDepth>
SW_AVX2_INLINE void channel16(uint16_t* out, __m256 l, __m256 d, __m256 s0, __m256 s1)
{
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), pack_run<kDepth>(channel8(l, d, s0), channel8(l, d, s1)));
}

// Pixels per block of the batched paths: the texture word addresses (and
// colours) of a whole block are worked out before its texels are fetched.
constexpr int kBlock = 128;

// Lanes 0..n-1 of sixteen.
SW_AVX2_INLINE __m256i first_lanes16(int n)
{
    return _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<int16_t>(n)),
                              _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// A run of sixteen lanes whose texture words lie within eight words of each
// other in one VRAM row, at the same distances on every row of a rectangle:
// its words come from one sixteen-byte load (first: the lane whose word comes
// first, -1 when the run is fetched lane by lane; pick: byte k of the run's
// texels is byte pick[k] of the eight words, for both halves).
struct WordRun {
    alignas(32) uint8_t pick[32];
    int32_t first;
};

// The runs of sixteen of lanes index[0..n) (n a multiple of sixteen).
SW_AVX2_INLINE void plan_word_runs(const int32_t* index, int n, WordRun* runs)
{
    for (int r = 0; r < n / 16; ++r) {
        const __m256i x0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(index + 16 * r));
        const __m256i x1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(index + 16 * r + 8));
        const __m256i mn8 = _mm256_min_epi32(x0, x1), mx8 = _mm256_max_epi32(x0, x1);
        __m128i mn = _mm_min_epi32(_mm256_castsi256_si128(mn8), _mm256_extracti128_si256(mn8, 1));
        __m128i mx = _mm_max_epi32(_mm256_castsi256_si128(mx8), _mm256_extracti128_si256(mx8, 1));
        mn = _mm_min_epi32(mn, _mm_shuffle_epi32(mn, 0x4E));
        mx = _mm_max_epi32(mx, _mm_shuffle_epi32(mx, 0x4E));
        mn = _mm_min_epi32(mn, _mm_shuffle_epi32(mn, 0xB1));
        mx = _mm_max_epi32(mx, _mm_shuffle_epi32(mx, 0xB1));
        const int32_t lo = _mm_cvtsi128_si32(mn);
        if (_mm_cvtsi128_si32(mx) - lo >= 8) {
            runs[r].first = -1;
            continue;
        }
        const __m256i lov = _mm256_set1_epi32(lo);
        const uint32_t at = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(x0, lov)))) |
                            static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(x1, lov)))) << 8;
        runs[r].first = __builtin_ctz(at);
        // Lane k's bytes of the eight words: 2d and 2d + 1, d its word's distance from the first.
        const __m256i b = _mm256_slli_epi16(pack16(_mm256_sub_epi32(x0, lov), _mm256_sub_epi32(x1, lov)), 1);
        const __m256i pick = _mm256_add_epi16(_mm256_or_si256(b, _mm256_slli_epi16(b, 8)), _mm256_set1_epi16(0x0100));
        _mm256_store_si256(reinterpret_cast<__m256i*>(runs[r].pick), pick);
    }
}

// Fetches the texels of a block of n pixels (index, shift from
// texel_words8, for whole runs of sixteen, kInterleaved: in the order of
// run_lanes<0>, without word runs) and writes them through the
// textured rule p. Texture words (and 8-bit CLUT entries) are loaded lane
// by lane straight into registers, in pixel order. With
// kPerPixel the factors come from f (three rows of kBlock), else from p.
// Without blending or mask check runs of sixteen are written by
// textured16 (a last, shorter run too when room, the pixels up to the end of
// the target row, holds sixteen: the pixels past the run keep their
// values); otherwise pixel by pixel in order.
template <int kDepth, bool kPerPixel, class Put, bool kInterleaved = false>
SW_AVX2_INLINE void finish_block(uint16_t* out, int n, int room, const int32_t* index, const int32_t* shift,
                                 const uint16_t (*f)[kBlock], const sw::TexSource& src, const Gather& g, const Put& p,
                                 const WordRun* runs = nullptr, int32_t index_delta = 0)
{
    alignas(32) uint16_t tx[kBlock];
    const uint16_t* const vram = src.vram;
    // Texel k of the run at i: the texture word, or for 8-bit texels its CLUT entry.
    auto word = [&](const int32_t* x, const int32_t* sh, int k) -> int {
        if constexpr (kDepth == 1) return src.clut((static_cast<uint32_t>(vram[x[k] + index_delta]) >> sh[k]) & 255u);
        else return vram[x[k] + index_delta];
    };
    __m256i m[3];
    if constexpr (!kPerPixel) {
        m[0] = _mm256_set1_epi16(static_cast<int16_t>(p.mr));
        m[1] = _mm256_set1_epi16(static_cast<int16_t>(p.mg));
        m[2] = _mm256_set1_epi16(static_cast<int16_t>(p.mb));
    }
    const __m256i set = _mm256_set1_epi16(static_cast<int16_t>(p.set));
    for (int i = 0; i < n; i += 16) {
        const int32_t* x = index + i;
        const int32_t* sh = shift + i;
        __m256i texels;
        const WordRun* r = kDepth != 1 && !kInterleaved && runs ? runs + i / 16 : nullptr;
        if (r && r->first >= 0 && x[r->first] + index_delta <= 1024 * 512 - 8) {
            const __m256i words = _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(vram + x[r->first] + index_delta)));
            texels = _mm256_shuffle_epi8(words, _mm256_load_si256(reinterpret_cast<const __m256i*>(r->pick)));
        } else {
            // Pixel k's lane: interleaved runs hold pixels 4-7 at 8-11 and 8-11 at 4-7.
            constexpr auto at = [](int k) { return kInterleaved ? (k & 3) | (k & 4) << 1 | (k & 8) >> 1 : k; };
            __m128i a = _mm_cvtsi32_si128(word(x, sh, at(0))), b = _mm_cvtsi32_si128(word(x, sh, at(8)));
#define SW_LANE(k)                                   \
    a = _mm_insert_epi16(a, word(x, sh, at(k)), k); \
    b = _mm_insert_epi16(b, word(x, sh, at(k + 8)), k);
            SW_LANE(1) SW_LANE(2) SW_LANE(3) SW_LANE(4) SW_LANE(5) SW_LANE(6) SW_LANE(7)
#undef SW_LANE
            texels = _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
        }
        if constexpr (kDepth == 0) {
            // The factors in pixel order: interleaved runs come in order from the in-lane pack alone.
            const __m256i m0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(shift + i));
            const __m256i m1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(shift + i + 8));
            texels = clut4_16(g, texels, kInterleaved ? _mm256_packus_epi32(m0, m1) : pack16(m0, m1));
        }
        if (!Put::blend && !Put::check && (n - i >= 16 || room - i >= 16)) {
            if constexpr (kPerPixel)
                for (int k = 0; k < 3; ++k) m[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(f[k] + i));
            __m256i* o = reinterpret_cast<__m256i*>(out + i);
            const __m256i dest = _mm256_loadu_si256(o);
            __m256i c = textured16<Put::modulate>(texels, dest, m[0], m[1], m[2], set);
            if (n - i < 16) c = _mm256_blendv_epi8(dest, c, first_lanes16(n - i));
            _mm256_storeu_si256(o, c);
            continue;
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(tx + i), texels);
        for (int j = i; j < n && j < i + 16; ++j) {
            if constexpr (kPerPixel) p(out + j, tx[j], f[0][j], f[1][j], f[2][j]);
            else p(out + j, tx[j]);
        }
    }
}

}  // namespace avx
}  // namespace
