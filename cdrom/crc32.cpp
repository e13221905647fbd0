#include "cdrom/crc32.h"

#include <array>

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

}  // namespace

extern "C" uint32_t crc32_update(uint32_t crc, const void* data, uint64_t size)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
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

extern "C" uint32_t crc32_compute(const void* data, uint64_t size)
{
    return ~crc32_update(0xFFFFFFFFu, data, size);
}
