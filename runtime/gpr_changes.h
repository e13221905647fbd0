// Which of 32 general registers differ between two sets, a bit each: what
// the lap skip compares a lap's registers with, sixteen bytes at a time.
#pragma once
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

inline uint32_t psx_gpr_changes(const uint32_t* a, const uint32_t* b)
{
#if defined(__SSE2__)
    // Four registers' equalities a vector, narrowed (signed saturation keeps
    // 0 and -1) to one byte a register: sixteen registers a byte mask.
    auto eq = [&](int i) {
        return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 4 * i)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 4 * i)));
    };
    auto sixteen = [&](int i) {
        return (uint32_t)_mm_movemask_epi8(
            _mm_packs_epi16(_mm_packs_epi32(eq(i), eq(i + 1)), _mm_packs_epi32(eq(i + 2), eq(i + 3))));
    };
    return ~(sixteen(0) | sixteen(4) << 16);
#else
    uint32_t mask = 0;
    for (int r = 0; r < 32; r++) mask |= (uint32_t)(a[r] != b[r]) << r;
    return mask;
#endif
}
