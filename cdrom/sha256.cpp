/*
 * Computes SHA-256 digests, either piecemeal through a context or in one call. Update joins new
 * input to the partial block left by earlier calls, compresses whole 64-byte blocks and keeps the
 * remainder; final pads that remainder and writes the state out as bytes. Runs of whole blocks may
 * go to the processor's SHA instructions, while blocks completed in the context's buffer take the
 * portable rounds. Both routes keep the state in the same A..H word order between calls, so one
 * message can mix them.
 */
#include "cdrom/sha256.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Kept in round order without gaps: the portable rounds index it by round and the SHA instruction
// path loads four neighbours at a time from K[4 * g].
constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must lie in 1..31, since n = 0 would shift a 32-bit value by 32, which is undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void block(uint32_t h[8], const uint8_t* p)
{
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 |
               (uint32_t)p[4 * i + 3];
    // Each new word depends on those 2, 7, 15 and 16 places back, so the first sixteen must be
    // filled before this loop and the order must ascend.
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The rounds work on copies because the incoming state is added back at the end.
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The shift runs from the last variable to the first so that each takes its neighbour's
        // old value. t1 and t2 are computed beforehand from the old values.
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

// Blocks one after another: the portable rounds, or the processor's SHA
// instructions where it has them (several times faster, which fingerprinting
// whole disc images needs).
#if defined(__x86_64__)
__attribute__((target("sha,sse4.1"))) void blocks_sha_ni(uint32_t h[8], const uint8_t* p, uint64_t count)
{
    // Reverses the bytes within each 32-bit lane: message bytes 61 62 63 80 load as 0x80636261 and
    // become 0x61626380.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The rounds instruction keeps the state as ABEF and CDGH.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)&h[0]), 0xB1);  // CDAB
    __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)&h[4]), 0x1B);  // HGFE
    // Must come before the blend below, which overwrites the E and F words still held in cdgh.
    __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);
    cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);
    for (; count > 0; --count, p += 64) {
        const __m128i abef_in = abef, cdgh_in = cdgh;
        // A ring of the latest sixteen schedule words, four to a vector.
        __m128i w[4];
        for (int i = 0; i < 4; ++i) w[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(p + 16 * i)), byte_swap);
        for (int g = 0; g < 16; ++g) {
            if (g >= 4) {
                // W[t] for four t at once from the previous sixteen words.
                __m128i& x0 = w[g & 3];
                // For g = 4, x0..x3 hold W0-3, W4-7, W8-11 and W12-15. The alignr picks W9-12, the
                // words seven places back, and x0 is overwritten with W16-19.
                const __m128i x1 = w[(g + 1) & 3], x2 = w[(g + 2) & 3], x3 = w[(g + 3) & 3];
                x0 = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(x0, x1), _mm_alignr_epi8(x3, x2, 4)), x3);
            }
            __m128i m = _mm_add_epi32(w[g & 3], _mm_loadu_si128((const __m128i*)&K[4 * g]));
            // Does two rounds with the low two words of m and returns the new ABEF, while the old
            // ABEF serves as the new CDGH. The second call swaps the roles back, so the names are
            // right again after four rounds.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, m);
            m = _mm_shuffle_epi32(m, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, m);
        }
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }
    // Undoes the ABEF/CDGH packing, so h is back in A..H order for the portable rounds or the
    // digest.
    tmp = _mm_shuffle_epi32(abef, 0x1B);   // FEBA
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1);  // DCHG
    _mm_storeu_si128((__m128i*)&h[0], _mm_blend_epi16(tmp, cdgh, 0xF0));
    _mm_storeu_si128((__m128i*)&h[4], _mm_alignr_epi8(cdgh, tmp, 8));
}

bool g_portable_only = false;

// The processor test runs once and is cached; the override is read on each call, so switching it
// affects the next run of blocks.
bool have_sha_ni()
{
    static const bool yes = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
    return yes && !g_portable_only;
}
#endif

void blocks(uint32_t h[8], const uint8_t* p, uint64_t count)
{
#if defined(__x86_64__)
    if (have_sha_ni()) return blocks_sha_ni(h, p, count);
#endif
    for (; count > 0; --count, p += 64) block(h, p);
}

}  // namespace

extern "C" void psx_sha256_init(psx_sha256_ctx* ctx)
{
    std::memcpy(ctx->state, kInitial, sizeof kInitial);
    ctx->total = 0;
    ctx->buffered = 0;
}

extern "C" void psx_sha256_update(psx_sha256_ctx* ctx, const void* data, uint64_t len)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    ctx->total += len;
    // Tops up an earlier partial block first. With 20 bytes held and 100 arriving, 44 complete the
    // block and the other 56 are buffered.
    if (ctx->buffered) {
        uint64_t take = 64 - ctx->buffered;
        if (take > len) take = len;
        std::memcpy(ctx->buffer + ctx->buffered, p, take);
        ctx->buffered += take;
        p += take;
        len -= take;
        if (ctx->buffered < 64) return;
        block(ctx->state, ctx->buffer);
        ctx->buffered = 0;
    }
    blocks(ctx->state, p, len / 64);
    p += len / 64 * 64;
    len %= 64;
    if (len) std::memcpy(ctx->buffer, p, len);
    ctx->buffered = len;
}

extern "C" void psx_sha256_final(psx_sha256_ctx* ctx, uint8_t out[32])
{
    const uint64_t bits = ctx->total * 8;
    uint64_t n = ctx->buffered;
    // At most 63 bytes are held between calls, so the marker byte fits.
    ctx->buffer[n++] = 0x80;
    // The length needs the last 8 bytes. With 55 bytes held, n is 56 and one block is enough; with
    // 56 held, n is 57 and the length moves to a second block.
    if (n > 56) {
        std::memset(ctx->buffer + n, 0, 64 - n);
        block(ctx->state, ctx->buffer);
        n = 0;
    }
    std::memset(ctx->buffer + n, 0, 56 - n);
    for (int i = 0; i < 8; ++i) ctx->buffer[56 + i] = (uint8_t)(bits >> (56 - 8 * i));
    block(ctx->state, ctx->buffer);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = (uint8_t)(ctx->state[i] >> (24 - 8 * j));
    ctx->buffered = 0;
}

extern "C" void psx_sha256_compute(const void* data, uint64_t len, uint8_t out[32])
{
    psx_sha256_ctx ctx;
    psx_sha256_init(&ctx);
    psx_sha256_update(&ctx, data, len);
    psx_sha256_final(&ctx, out);
}

extern "C" void psx_sha256_use_portable_for_tests(int on)
{
#if defined(__x86_64__)
    g_portable_only = on != 0;
#else
    (void)on;
#endif
}
