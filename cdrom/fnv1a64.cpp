/*
 * Hashes bytes in order, so feeding a buffer in consecutive pieces gives the same result as one
 * call.
 */
#include "cdrom/fnv1a64.h"

extern "C" {

uint64_t fnv1a64_update(uint64_t h, const void* data, size_t size)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; i++) h = (h ^ p[i]) * FNV1A64_PRIME;
    return h;
}

uint64_t fnv1a64(const void* data, size_t size) { return fnv1a64_update(FNV1A64_START, data, size); }

}
