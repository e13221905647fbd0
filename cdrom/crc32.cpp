#include "cdrom/crc32.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t kPoly = 0xEDB88320u;

// Slice 0 is the byte-wise table; slice k advances slice k-1 by one more zero
// byte, so eight input bytes fold into the register with eight look-ups.
// Built at compile time: no first-call race between threads.
constexpr std::array<std::array<uint32_t, 256>, 8> make_tables()
{
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
        t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (int i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr auto s_table8 = make_tables();

inline uint32_t load_le32(const unsigned char* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint32_t update_slicing8(uint32_t crc, const unsigned char* p, uint64_t size)
{
    const auto& t = s_table8;
    while (size >= 8) {
        const uint32_t lo = crc ^ load_le32(p);
        const uint32_t hi = load_le32(p + 4);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        size -= 8;
    }
    while (size--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return crc;
}

#if defined(__x86_64__)
// Carry-less multiplication folding (four 128-bit lanes, then one, then a
// Barrett reduction) for processors with PCLMULQDQ: the same register value
// as the table method, several times faster on whole disc images. `size` is
// a multiple of 16 and at least 64.
#define QUARRIN_CLMUL __attribute__((target("pclmul,sse4.1")))

QUARRIN_CLMUL inline __m128i load128(const unsigned char* q)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

// x folded forward over 128 (k3k4) or 512 (k1k2) bits, then XORed with the next data.
QUARRIN_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

QUARRIN_CLMUL uint32_t update_clmul(uint32_t crc, const unsigned char* p, uint64_t size)
{
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i mask32 = _mm_setr_epi32(-1, 0, -1, 0);

    __m128i x1 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128((int)crc));
    __m128i x2 = load128(p + 16), x3 = load128(p + 32), x4 = load128(p + 48);
    p += 64;
    size -= 64;
    while (size >= 64) {
        x1 = fold(x1, k1k2, load128(p));
        x2 = fold(x2, k1k2, load128(p + 16));
        x3 = fold(x3, k1k2, load128(p + 32));
        x4 = fold(x4, k1k2, load128(p + 48));
        p += 64;
        size -= 64;
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    while (size >= 16) {
        x1 = fold(x1, k3k4, load128(p));
        p += 16;
        size -= 16;
    }
    // 128 -> 64 -> 32 bits, then Barrett reduction.
    __m128i x = _mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x10), _mm_srli_si128(x1, 8));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, mask32), k5, 0x00), _mm_srli_si128(x, 4));
    __m128i r = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), poly, 0x10);
    r = _mm_clmulepi64_si128(_mm_and_si128(r, mask32), poly, 0x00);
    return (uint32_t)_mm_extract_epi32(_mm_xor_si128(x, r), 1);
}

bool have_clmul()
{
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}
#endif

}  // namespace

extern "C" uint32_t crc32_update(uint32_t crc, const void* data, uint64_t size)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
    if (size >= 64 && have_clmul()) {
        const uint64_t bulk = size & ~(uint64_t)15;
        crc = update_clmul(crc, p, bulk);
        p += bulk;
        size -= bulk;
    }
#endif
    return update_slicing8(crc, p, size);
}

extern "C" uint32_t crc32_compute(const void* data, uint64_t size)
{
    return ~crc32_update(0xFFFFFFFFu, data, size);
}
