#include "render_gl/gl_surface_words.h"

#include <immintrin.h>

namespace {

int s_avx2 = -1, s_avx512 = -1;  // not yet asked

bool avx2(void)
{
    if (s_avx2 < 0) s_avx2 = __builtin_cpu_supports("avx2") ? 1 : 0;
    return s_avx2 == 1;
}

bool avx512_supported(void) { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"); }

bool avx512(void)
{
    if (s_avx512 < 0) s_avx512 = avx512_supported() ? 1 : 0;
    return s_avx512 == 1;
}

// Four texels as words in the low halves of the lanes.
inline __m128i decode4(__m128i p)
{
    const __m128i five = _mm_set1_epi32(31);
    const __m128i r = _mm_and_si128(_mm_srli_epi32(p, 3), five);
    const __m128i g = _mm_slli_epi32(_mm_and_si128(_mm_srli_epi32(p, 11), five), 5);
    const __m128i b = _mm_slli_epi32(_mm_and_si128(_mm_srli_epi32(p, 19), five), 10);
    const __m128i a = _mm_slli_epi32(_mm_srli_epi32(p, 31), 15);
    return _mm_or_si128(_mm_or_si128(r, g), _mm_or_si128(b, a));
}

// The first sub-pixels of VRAM pixels x .. x + 3 at scale 1 or 2.
inline __m128i texels4(const uint32_t* row, int x, int k)
{
    if (k == 1) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
    const __m128 a = _mm_loadu_ps(reinterpret_cast<const float*>(row + 2 * x));
    const __m128 b = _mm_loadu_ps(reinterpret_cast<const float*>(row + 2 * x + 4));
    return _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
}

inline void words8_sse2(const uint32_t* row, int x, int k, uint16_t* out)
{
    __m128i lo = decode4(texels4(row, x, k)), hi = decode4(texels4(row, x + 4, k));
    // Words below 0x10000 sign-extended from bit 15, so the saturating pack keeps them.
    lo = _mm_srai_epi32(_mm_slli_epi32(lo, 16), 16);
    hi = _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packs_epi32(lo, hi));
}

// Rows of 8 words or more end with a step over the last 8, which may cover
// words the steps before wrote (with the same values).
void row_sse2(const uint32_t* row, int k, int w, uint16_t* out)
{
    int x = 0;
    for (; x + 8 <= w; x += 8) words8_sse2(row, x, k, out);
    if (x < w) words8_sse2(row, w - 8, k, out);
}

#define GL_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Eight texels as words in the lanes: the channels' top five bits (and
// alpha's top bit) kept in place in their bytes, then red + 32 green and
// blue + 32 alpha summed per half, then the halves joined.
GL_AVX2 __m256i decode8(__m256i p)
{
    const __m256i t = _mm256_and_si256(_mm256_srli_epi32(p, 3), _mm256_set1_epi32(0x101F1F1F));
    const __m256i halves = _mm256_maddubs_epi16(t, _mm256_set1_epi32(0x02012001));
    return _mm256_madd_epi16(halves, _mm256_set1_epi32(1024 << 16 | 1));
}

// The first sub-pixels of VRAM pixels x .. x + 7 at scale 1 or 2.
GL_AVX2 __m256i texels8(const uint32_t* row, int x, int k)
{
    if (k == 1) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
    const __m256 a = _mm256_loadu_ps(reinterpret_cast<const float*>(row + 2 * x));
    const __m256 b = _mm256_loadu_ps(reinterpret_cast<const float*>(row + 2 * x + 8));
    // Lanes x+0 x+1 x+4 x+5 | x+2 x+3 x+6 x+7, put in order by 64-bit pairs.
    const __m256 e = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_permute4x64_epi64(_mm256_castps_si256(e), _MM_SHUFFLE(3, 1, 2, 0));
}

GL_AVX2 void words16_avx2(const uint32_t* row, int x, int k, uint16_t* out)
{
    const __m256i lo = decode8(texels8(row, x, k)), hi = decode8(texels8(row, x + 8, k));
    // The pack works per 128-bit half: lo 0-3, hi 0-3, lo 4-7, hi 4-7.
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), words);
}

// As row_sse2, 16 words a step.
__attribute__((target("avx2"))) void row_avx2(const uint32_t* row, int k, int w, uint16_t* out)
{
    int x = 0;
    for (; x + 16 <= w; x += 16) words16_avx2(row, x, k, out);
    if (x < w) words16_avx2(row, w - 16, k, out);
}

#define GL_AVX512 __attribute__((target("avx512f,avx512bw"), always_inline)) inline

// decode8 over sixteen texels.
GL_AVX512 __m512i decode16(__m512i p)
{
    // The zero-masked forms: the plain ones start from an undefined vector,
    // which this compiler reports as used uninitialised.
    const __m512i t = _mm512_and_si512(_mm512_maskz_srli_epi32(0xFFFF, p, 3), _mm512_set1_epi32(0x101F1F1F));
    const __m512i halves = _mm512_maddubs_epi16(t, _mm512_set1_epi32(0x02012001));
    return _mm512_madd_epi16(halves, _mm512_set1_epi32(1024 << 16 | 1));
}

// Sixteen words a step: at scale 2 the even texels of two loads picked in
// order by one permute; the words (below 0x10000) truncated from their lanes.
template <int K>
GL_AVX512 void words16_avx512(const uint32_t* row, int x, uint16_t* out)
{
    __m512i p;
    if (K == 1) {
        p = _mm512_loadu_si512(row + x);
    } else {
        const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        p = _mm512_permutex2var_epi32(_mm512_loadu_si512(row + 2 * x), even, _mm512_loadu_si512(row + 2 * x + 16));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm512_maskz_cvtepi32_epi16(0xFFFF, decode16(p)));
}

// As row_avx2, one loop for each scale.
template <int K>
__attribute__((target("avx512f,avx512bw"))) void row_avx512(const uint32_t* row, int w, uint16_t* out)
{
    int x = 0;
    for (; x + 16 <= w; x += 16) words16_avx512<K>(row, x, out);
    if (x < w) words16_avx512<K>(row, w - 16, out);
}

}  // namespace

void surface_row_words(const uint32_t* row, int k, int w, uint16_t* out)
{
    if (k <= 2 && w >= 16 && avx512()) return k == 1 ? row_avx512<1>(row, w, out) : row_avx512<2>(row, w, out);
    if (k <= 2 && w >= 16 && avx2()) return row_avx2(row, k, w, out);
    if (k <= 2 && w >= 8) return row_sse2(row, k, w, out);
    for (int x = 0; x < w; ++x) out[x] = surface_word(row[(size_t)x * k]);
}

void surface_words_allow_avx2(bool allowed)
{
    s_avx2 = allowed && __builtin_cpu_supports("avx2") ? 1 : 0;
    s_avx512 = 0;
}

void surface_words_allow_avx512(bool allowed) { s_avx512 = allowed && avx512_supported() ? 1 : 0; }
