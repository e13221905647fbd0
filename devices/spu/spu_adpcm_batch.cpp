// ADPCM blocks of many voices decoded side by side. A block's samples chain
// through the filter history, so one voice decodes one sample at a time; eight
// voices in the lanes of a vector make eight samples per step of that chain.
#include <algorithm>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "devices/spu/spu_internal.h"

namespace {

#if defined(__x86_64__)
// The filter pairs (f0 in the low half, f1 in the high) of filters 0-4.
constexpr int32_t pair(int f0, int f1) { return (int32_t)(((uint32_t)(uint16_t)f0) | ((uint32_t)(uint16_t)f1 << 16)); }
constexpr int32_t kCoef[5] = {pair(0, 0), pair(60, 0), pair(115, -52), pair(98, -55), pair(122, -60)};
const uint8_t kZeroBlock[16] = {};

#define SPU_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline

// Eight lanes' state: the history pairs (newest in the low half of each
// 32-bit lane, for the multiply-add against (f0, f1)) and the newest samples
// (halfwords 0-3 and 8-11, the layout of a pack).
struct Lanes {
    __m256i pair, newest;
};

struct Round {
    __m256i coef;      // (f0, f1) per lane
    __m256i bias[28];  // t x 4096 >> shift, x 64, + 32, per lane
};

// The constant part of each step of one round: the nibbles of the eight
// blocks, transposed so that each step reads one vector.
SPU_AVX2 void prepare(const uint8_t* const blk[8], Round& r)
{
    __m128i row[8];
    for (int l = 0; l < 8; ++l) row[l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk[l]));

    // Bytes by position: g[p / 2] holds byte p of the eight blocks in its low
    // (p even) or high half.
    __m128i e[8], g[8];
    for (int h = 0; h < 2; ++h) {
        const __m128i a0 = _mm_unpacklo_epi8(row[4 * h], row[4 * h + 1]);
        const __m128i a1 = _mm_unpackhi_epi8(row[4 * h], row[4 * h + 1]);
        const __m128i b0 = _mm_unpacklo_epi8(row[4 * h + 2], row[4 * h + 3]);
        const __m128i b1 = _mm_unpackhi_epi8(row[4 * h + 2], row[4 * h + 3]);
        e[4 * h + 0] = _mm_unpacklo_epi16(a0, b0);
        e[4 * h + 1] = _mm_unpackhi_epi16(a0, b0);
        e[4 * h + 2] = _mm_unpacklo_epi16(a1, b1);
        e[4 * h + 3] = _mm_unpackhi_epi16(a1, b1);
    }
    for (int q = 0; q < 4; ++q) {
        g[2 * q] = _mm_unpacklo_epi32(e[q], e[4 + q]);
        g[2 * q + 1] = _mm_unpackhi_epi32(e[q], e[4 + q]);
    }

    // The headers, all lanes at once: shift (12 above 11), filter (0 for a
    // header above 79) and its (f0, f1) pair.
    const __m256i head = _mm256_cvtepu8_epi32(g[0]);
    const __m256i shift = _mm256_min_epu32(_mm256_and_si256(head, _mm256_set1_epi32(0xF)), _mm256_set1_epi32(12));
    const __m256i filter =
        _mm256_andnot_si256(_mm256_cmpgt_epi32(head, _mm256_set1_epi32(79)), _mm256_srli_epi32(head, 4));
    const __m256i pairs = _mm256_setr_epi32(kCoef[0], kCoef[1], kCoef[2], kCoef[3], kCoef[4], 0, 0, 0);
    r.coef = _mm256_permutevar8x32_epi32(pairs, filter);
    // (t << 28 | 32 << (10 + shift)) >> (10 + shift) = t x 4096 >> shift, x 64, + 32, exactly.
    const __m256i sh = _mm256_add_epi32(shift, _mm256_set1_epi32(10));
    const __m256i hv = _mm256_sllv_epi32(_mm256_set1_epi32(32), sh);
    const __m256i top = _mm256_set1_epi32((int32_t)0xF0000000);
    for (int p = 2; p < 16; ++p) {
        const __m128i bytes = (p & 1) ? _mm_srli_si128(g[p / 2], 8) : g[p / 2];
        const __m256i x = _mm256_cvtepu8_epi32(bytes);
        const __m256i lo = _mm256_slli_epi32(x, 28);
        const __m256i hi = _mm256_and_si256(_mm256_slli_epi32(x, 24), top);
        r.bias[2 * (p - 2)] = _mm256_srav_epi32(_mm256_or_si256(lo, hv), sh);
        r.bias[2 * (p - 2) + 1] = _mm256_srav_epi32(_mm256_or_si256(hi, hv), sh);
    }
}

// One step of the chain: (f0 x newest + f1 x older + bias) >> 6, saturated
// to 16 bits by the pack. Returns the eight samples in order.
SPU_AVX2 __m128i step(Lanes& s, const Round& r, int i)
{
    const __m256i x = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(s.pair, r.coef), r.bias[i]), 6);
    const __m256i cur = _mm256_packs_epi32(x, x);
    s.pair = _mm256_unpacklo_epi16(cur, s.newest);
    s.newest = cur;
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(cur, _MM_SHUFFLE(3, 1, 2, 0)));
}

// Rows 0-7 of a step-major block of eight lanes into one vector per lane.
SPU_AVX2 void transpose8(const __m128i* in, __m128i* out)
{
    __m128i t[8], u[8];
    for (int k = 0; k < 4; ++k) {
        t[2 * k] = _mm_unpacklo_epi16(in[2 * k], in[2 * k + 1]);
        t[2 * k + 1] = _mm_unpackhi_epi16(in[2 * k], in[2 * k + 1]);
    }
    for (int h = 0; h < 2; ++h) {
        u[4 * h + 0] = _mm_unpacklo_epi32(t[4 * h], t[4 * h + 2]);
        u[4 * h + 1] = _mm_unpackhi_epi32(t[4 * h], t[4 * h + 2]);
        u[4 * h + 2] = _mm_unpacklo_epi32(t[4 * h + 1], t[4 * h + 3]);
        u[4 * h + 3] = _mm_unpackhi_epi32(t[4 * h + 1], t[4 * h + 3]);
    }
    for (int k = 0; k < 4; ++k) {
        out[2 * k] = _mm_unpacklo_epi64(u[k], u[4 + k]);
        out[2 * k + 1] = _mm_unpackhi_epi64(u[k], u[4 + k]);
    }
}

struct Group {
    SpuBlockRun* run[8];  // null for an unused lane
    int rounds;           // blocks of the longest run
    Lanes s;
};

SPU_AVX2 void start_group(Group& g)
{
    alignas(32) int32_t pair[8], newest[8];
    for (int l = 0; l < 8; ++l) {
        const SpuBlockRun* r = g.run[l];
        const int16_t h0 = r ? r->hist0 : 0, h1 = r ? r->hist1 : 0;
        pair[l] = (int32_t)((uint32_t)(uint16_t)h0 | ((uint32_t)(uint16_t)h1 << 16));
        newest[l] = h0;
    }
    g.s.pair = _mm256_load_si256(reinterpret_cast<const __m256i*>(pair));
    const __m256i n = _mm256_load_si256(reinterpret_cast<const __m256i*>(newest));
    g.s.newest = _mm256_packs_epi32(n, n);
}

// Round k of G groups at once: their chains are independent, so their steps
// overlap.
template <int G>
SPU_AVX2 void run_round(Group* groups, int k)
{
    alignas(32) static Round r[3];
    alignas(16) static __m128i out[3][32];
    for (int gi = 0; gi < G; ++gi) {
        const uint8_t* blk[8];
        for (int l = 0; l < 8; ++l) {
            const SpuBlockRun* run = groups[gi].run[l];
            blk[l] = run && k < run->count ? g_spu_ram + run->addr[k] : kZeroBlock;
        }
        prepare(blk, r[gi]);
    }
    Lanes s[G];
    for (int gi = 0; gi < G; ++gi) s[gi] = groups[gi].s;
    for (int i = 0; i < 28; ++i) {
#pragma GCC unroll 3
        for (int gi = 0; gi < G; ++gi) out[gi][i] = step(s[gi], r[gi], i);
    }
    // Where lanes without a block this round go. A block's last four stores
    // run into the next block, which the next round writes over.
    alignas(16) static int16_t spare[32];
    for (int gi = 0; gi < G; ++gi) {
        groups[gi].s = s[gi];
        for (int i = 28; i < 32; ++i) out[gi][i] = _mm_setzero_si128();
        int16_t* dst[8];
        for (int l = 0; l < 8; ++l) {
            SpuBlockRun* run = groups[gi].run[l];
            dst[l] = run && k < run->count ? run->out + 28 * k : spare;
        }
        for (int q = 0; q < 4; ++q) {
            __m128i lane[8];
            transpose8(out[gi] + 8 * q, lane);
            for (int l = 0; l < 8; ++l) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[l] + 8 * q), lane[l]);
        }
    }
}

[[gnu::target("avx2")]] void decode_runs_avx2(SpuBlockRun* runs, int n)
{
    // Longest runs first, so a group's lanes run out at about the same time.
    SpuBlockRun* order[SPU_VOICE_COUNT];
    int m = 0;
    for (int i = 0; i < n && m < SPU_VOICE_COUNT; ++i)
        if (runs[i].count > 0) order[m++] = &runs[i];
    std::sort(order, order + m, [](const SpuBlockRun* a, const SpuBlockRun* b) { return a->count > b->count; });
    Group groups[3];
    const int ng = (m + 7) / 8;
    for (int gi = 0; gi < ng; ++gi) {
        for (int l = 0; l < 8; ++l) groups[gi].run[l] = 8 * gi + l < m ? order[8 * gi + l] : nullptr;
        groups[gi].rounds = groups[gi].run[0]->count;
        start_group(groups[gi]);
    }
    for (int k = 0; ng > 0 && k < groups[0].rounds; ++k) {
        int g = 1;
        while (g < ng && groups[g].rounds > k) ++g;
        if (g == 3) run_round<3>(groups, k);
        else if (g == 2) run_round<2>(groups, k);
        else run_round<1>(groups, k);
    }
}
#endif

}  // namespace

int spu_adpcm_decode_runs(SpuBlockRun* runs, int n)
{
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        decode_runs_avx2(runs, n);
        return 1;
    }
#endif
    (void)runs;
    (void)n;
    return 0;
}
