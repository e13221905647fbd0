#include "cdrom/sector_codes.h"

#include <array>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace PS1 {
namespace {

constexpr std::array<uint32_t, 256> make_edc_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t x = i;
        for (int b = 0; b < 8; ++b) x = (x & 1) ? (x >> 1) ^ 0xD8018001u : x >> 1;
        t[i] = x;
    }
    return t;
}
constexpr auto s_edc = make_edc_table();

// GF(2^8) over x^8 + x^4 + x^3 + x^2 + 1 with generator 2.
struct Gf {
    uint8_t exp[255];
    uint8_t log[256];
};

constexpr Gf make_gf()
{
    Gf g{};
    uint32_t v = 1;
    for (int i = 0; i < 255; ++i) {
        g.exp[i] = (uint8_t)v;
        g.log[v] = (uint8_t)i;
        v <<= 1;
        if (v & 0x100) v ^= 0x11D;
    }
    return g;
}
constexpr Gf s_gf = make_gf();

constexpr uint8_t gf_div_exp(uint8_t a, int b)
{
    return a == 0 ? 0 : s_gf.exp[((int)s_gf.log[a] - b + 255 * 2) % 255];
}

// product[j][i]: the contribution of data byte i at position j of a codeword
// to its two parity bytes (high byte: first parity, low byte: second).
using ProductTable = std::array<std::array<uint16_t, 256>, 43>;

constexpr ProductTable make_products()
{
    ProductTable t{};
    for (int j = 0; j < 43; ++j) {
        uint8_t xx = s_gf.exp[44 - j];
        const uint8_t yy = gf_div_exp(xx ^ 1, 0x19);
        xx = gf_div_exp(xx, 0x01);
        xx = gf_div_exp(xx ^ 1, 0x18);
        const int lx = s_gf.log[xx], ly = s_gf.log[yy];
        t[j][0] = 0;
        for (int i = 1; i < 256; ++i)
            t[j][i] = (uint16_t)(s_gf.exp[(lx + s_gf.log[i]) % 255] | s_gf.exp[(ly + s_gf.log[i]) % 255] << 8);
    }
    return t;
}
constexpr ProductTable s_product = make_products();

constexpr size_t kEccData = 0x00C;
constexpr size_t kEccP = 0x81C;
constexpr size_t kEccQ = 0x8C8;

// One pass over the codewords of one parity kind (P: columns, Q: diagonals),
// both byte planes at once.
void parity(uint8_t* s, size_t dst, int count, int j0, size_t step1, size_t step2)
{
    const size_t limit = dst;
    size_t src = kEccData;
    for (int n = 0; n < count; ++n) {
        const size_t base = src;
        uint16_t x = 0, y = 0;
        for (int j = j0; j < 43; ++j) {
            x ^= s_product[j][s[src]];
            y ^= s_product[j][s[src + 1]];
            src += step1;
            if (step1 == 2 * 44 && src >= limit) src -= 2 * 1118;
        }
        s[dst] = (uint8_t)(x >> 8);
        s[dst + 1] = (uint8_t)(y >> 8);
        s[dst + 2 * count] = (uint8_t)x;
        s[dst + 2 * count + 1] = (uint8_t)y;
        dst += 2;
        src = base + step2;
    }
}

#if defined(__x86_64__)
// The parity of all codewords of one kind at once, sixteen bytes to a vector:
// a product by a constant is two 16-entry look-ups, one per nibble. Far fewer
// steps than a look-up per byte, and 2.7 KiB of tables instead of 22 KiB, which
// matters when a CD image's decompressor has just filled the cache.
#define QUARRIN_SSSE3 __attribute__((target("ssse3")))

struct NibbleTables {
    // Factor j: [0] and [1] the first parity's products of a low and a high
    // nibble, [2] and [3] the second's.
    alignas(16) uint8_t t[43][4][16];
};

constexpr NibbleTables make_nibble_tables()
{
    NibbleTables n{};
    for (int j = 0; j < 43; ++j)
        for (int i = 0; i < 16; ++i) {
            n.t[j][0][i] = (uint8_t)(s_product[j][i] >> 8);
            n.t[j][1][i] = (uint8_t)(s_product[j][i << 4] >> 8);
            n.t[j][2][i] = (uint8_t)s_product[j][i];
            n.t[j][3][i] = (uint8_t)s_product[j][i << 4];
        }
    return n;
}
constexpr NibbleTables s_nibbles = make_nibble_tables();

// Q's diagonals: element j of diagonal n is word 43 * ((n + j) % 26) + j of
// the 1118 data and P words. Byte offsets by j, in 32 lanes (6 unused).
struct QOffsets {
    uint16_t at[43][32];
};

constexpr QOffsets make_q_offsets()
{
    QOffsets q{};
    for (int j = 0; j < 43; ++j)
        for (int n = 0; n < 26; ++n) q.at[j][n] = (uint16_t)(2 * (43 * ((n + j) % 26) + j));
    return q;
}
constexpr QOffsets s_q_offsets = make_q_offsets();

// Adds the products of `v` by factor j's two constants to `first` and `second`.
QUARRIN_SSSE3 inline void mul_acc(int j, __m128i v, __m128i& first, __m128i& second)
{
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(v, nibble), hi = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
    const auto table = [j](int k) { return _mm_load_si128(reinterpret_cast<const __m128i*>(s_nibbles.t[j][k])); };
    first = _mm_xor_si128(first, _mm_xor_si128(_mm_shuffle_epi8(table(0), lo), _mm_shuffle_epi8(table(1), hi)));
    second = _mm_xor_si128(second, _mm_xor_si128(_mm_shuffle_epi8(table(2), lo), _mm_shuffle_epi8(table(3), hi)));
}

QUARRIN_SSSE3 inline int word_at(const uint8_t* p)
{
    uint16_t w;
    std::memcpy(&w, p, 2);
    return w;
}

// Up to eight words of `words` at the offsets `at`, gathered in a register.
template <int kCount>
QUARRIN_SSSE3 inline __m128i gather(const uint8_t* words, const uint16_t* at)
{
    __m128i v = _mm_cvtsi32_si128(word_at(words + at[0]));
    v = _mm_insert_epi16(v, word_at(words + at[1]), 1);
    if constexpr (kCount > 2) {
        v = _mm_insert_epi16(v, word_at(words + at[2]), 2);
        v = _mm_insert_epi16(v, word_at(words + at[3]), 3);
        v = _mm_insert_epi16(v, word_at(words + at[4]), 4);
        v = _mm_insert_epi16(v, word_at(words + at[5]), 5);
        v = _mm_insert_epi16(v, word_at(words + at[6]), 6);
        v = _mm_insert_epi16(v, word_at(words + at[7]), 7);
    }
    return v;
}

// Both parity rows of `kWords` codewords of words (two byte planes each), at
// `dst` and `dst + 2 * kWords`; `element(j, v)` gives vector v of element j
// of every codeword.
template <int kWords, typename Element>
QUARRIN_SSSE3 inline void parity_vectors(uint8_t* dst, int j0, Element element)
{
    constexpr int kVectors = (2 * kWords + 15) / 16;
    __m128i first[kVectors], second[kVectors];
    for (int v = 0; v < kVectors; ++v) first[v] = second[v] = _mm_setzero_si128();
    for (int j = j0; j < 43; ++j)
        for (int v = 0; v < kVectors; ++v) mul_acc(j, element(j, v), first[v], second[v]);
    alignas(16) uint8_t out[2][kVectors * 16];
    for (int v = 0; v < kVectors; ++v) {
        _mm_store_si128(reinterpret_cast<__m128i*>(out[0] + 16 * v), first[v]);
        _mm_store_si128(reinterpret_cast<__m128i*>(out[1] + 16 * v), second[v]);
    }
    std::memcpy(dst, out[0], 2 * kWords);
    std::memcpy(dst + 2 * kWords, out[1], 2 * kWords);
}

QUARRIN_SSSE3 void ecc_vectors(uint8_t* s)
{
    const uint8_t* words = s + kEccData;
    // P's codewords are the columns of 24 rows of 43 words: row k holds
    // element 19 + k of each. A row's last vector reads 10 bytes past it,
    // still inside the sector.
    parity_vectors<43>(s + kEccP, 19, [words](int j, int v) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 86 * (j - 19) + 16 * v));
    });
    parity_vectors<26>(s + kEccQ, 0, [words](int j, int v) {
        const uint16_t* at = s_q_offsets.at[j] + 8 * v;
        return v < 3 ? gather<8>(words, at) : gather<2>(words, at);
    });
}

bool have_ssse3()
{
    static const bool yes = __builtin_cpu_supports("ssse3");
    return yes;
}
#endif

void put_le32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

void write_subheaders(uint8_t* s, const uint8_t sub[4], bool form2)
{
    std::memcpy(s + 0x10, sub, 4);
    s[0x12] = form2 ? (uint8_t)(s[0x12] | 0x20) : (uint8_t)(s[0x12] & ~0x20);
    std::memcpy(s + 0x14, s + 0x10, 4);
}

}  // namespace

void cd_write_sync_header(uint8_t* s, uint32_t lba, uint8_t mode)
{
    s[0] = 0;
    std::memset(s + 1, 0xFF, 10);
    s[11] = 0;
    const uint32_t a = lba + kLbaToAbsolute;
    s[12] = to_bcd(a / 75 / 60);
    s[13] = to_bcd((a / 75) % 60);
    s[14] = to_bcd(a % 75);
    s[15] = mode;
}

uint32_t cd_edc(const uint8_t* p, size_t n)
{
    uint32_t crc = 0;
    while (n--) crc = (crc >> 8) ^ s_edc[(crc ^ *p++) & 0xFF];
    return crc;
}

void cd_ecc_generate(uint8_t* s)
{
    // Mode 2 Form 1 parity is computed over a zero header.
    uint8_t header[4];
    const bool mode2 = s[0x0F] == 2;
    if (mode2) {
        std::memcpy(header, s + 0x0C, 4);
        std::memset(s + 0x0C, 0, 4);
    }
#if defined(__x86_64__)
    if (have_ssse3()) {
        ecc_vectors(s);
    } else
#endif
    {
        parity(s, kEccP, 43, 19, 2 * 43, 2);
        parity(s, kEccQ, 26, 0, 2 * 44, 2 * 43);
    }
    if (mode2) std::memcpy(s + 0x0C, header, 4);
}

void cd_encode_mode1(uint8_t* s, uint32_t lba, const uint8_t* user)
{
    cd_write_sync_header(s, lba, 1);
    std::memcpy(s + 0x10, user, kUserSectorBytes);
    put_le32(s + 0x810, cd_edc(s, 0x810));
    std::memset(s + 0x814, 0, 8);
    cd_ecc_generate(s);
}

void cd_encode_mode2_form1(uint8_t* s, uint32_t lba, const uint8_t sub[4], const uint8_t* user)
{
    cd_write_sync_header(s, lba, 2);
    write_subheaders(s, sub, false);
    std::memcpy(s + 0x18, user, kUserSectorBytes);
    put_le32(s + 0x818, cd_edc(s + 0x10, 0x808));
    cd_ecc_generate(s);
}

void cd_encode_mode2_form2(uint8_t* s, uint32_t lba, const uint8_t sub[4], const uint8_t* user)
{
    cd_write_sync_header(s, lba, 2);
    write_subheaders(s, sub, true);
    std::memcpy(s + 0x18, user, kForm2UserBytes);
    put_le32(s + 0x92C, cd_edc(s + 0x10, 0x91C));
}

uint16_t cd_subq_crc(const uint8_t* q)
{
    uint16_t crc = 0;
    for (int i = 0; i < 10; ++i) {
        crc ^= (uint16_t)(q[i] << 8);
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return (uint16_t)~crc;
}

}  // namespace PS1
