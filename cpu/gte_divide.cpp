/*
 * Approximates h / z as a 16.16 quotient from a table of reciprocal seeds refined by two multiply
 * steps. Ratios of 2 or more take an early exit that reports overflow.
 */
#include "cpu/gte_divide.h"

#include <array>
#include <cstddef>

namespace Quarrin::GTE {
namespace {

// Entry i = max(0, (0x40000 / (i + 0x100) + 1) / 2 - 0x101); the last entry
// repeats entry 255 (0).
constexpr std::array<uint8_t, 257> make_div_table()
{
    std::array<uint8_t, 257> t{};
    for (int i = 0; i < 257; ++i) {
        const int v = (0x40000 / (i + 0x100) + 1) / 2 - 0x101;
        t[static_cast<size_t>(i)] = static_cast<uint8_t>(v > 0 ? v : 0);
    }
    return t;
}

constexpr std::array<uint8_t, 257> s_gte_div_table = make_div_table();

static_assert(s_gte_div_table[0] == 0xFF && s_gte_div_table[1] == 0xFD && s_gte_div_table[0x80] == 0x54 &&
              s_gte_div_table[255] == 0 && s_gte_div_table[256] == 0);

}  // namespace

uint8_t gte_div_table_entry(unsigned i)
{
    return i < s_gte_div_table.size() ? s_gte_div_table[i] : 0;
}

uint32_t gte_divide(uint32_t h, uint32_t z, bool* overflow)
{
    if (!(h < 2 * z)) {
        *overflow = true;
        return 0x1FFFF;
    }
    // z is 1..0xFFFF here (h < 2z excludes 0): normalise it to 0x8000..0xFFFF.
    const int shift = __builtin_clz(z) - 16;
    const uint64_t n = static_cast<uint64_t>(h) << shift;
    uint32_t d = z << shift;
    // Rounding to the nearest table step can reach index 256 (d = 0xFFC0), hence the 257th entry.
    // For h = z = 1, d is 0x8000 and u 0x200; d becomes 0x10000, then 0x20000, and q 0x10000.
    const uint32_t u = s_gte_div_table[((d & 0x7FC0) + 0x40) >> 7] + 0x101u;
    d = (0x2000080u - d * u) >> 8;
    d = (0x0000080u + d * u) >> 8;
    const uint64_t q = (n * d + 0x8000) >> 16;
    // Rounding may pass the limit; this clamp leaves *overflow alone.
    return q > 0x1FFFF ? 0x1FFFFu : static_cast<uint32_t>(q);
}

}  // namespace Quarrin::GTE
