// Which of 32 general registers differ between two sets, a bit each: what
// the lap skip compares a lap's registers with, sixteen bytes at a time.
#pragma once
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

inline uint32_t psx_gpr_changes(const uint32_t* a, const uint32_t* b)
{
    uint32_t mask = 0;
#if defined(__SSE2__)
    for (int i = 0; i < 8; i++) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 4 * i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 4 * i));
        mask |= (uint32_t)(~_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(x, y))) & 15) << (4 * i);
    }
#else
    for (int r = 0; r < 32; r++) mask |= (uint32_t)(a[r] != b[r]) << r;
#endif
    return mask;
}
