// CRC-32 as zlib, PNG and Ethernet define it (reflected polynomial 0xEDB88320).
#pragma once
#include <cstdint>

extern "C" {

// Continues the CRC register over `size` bytes. No inversion is applied: start
// from 0xFFFFFFFF and complement the last result for the standard check value,
// or chain raw values where a digest only needs to be stable.
uint32_t crc32_update(uint32_t crc, const void* data, uint64_t size);

// The standard CRC-32 of one buffer: ~crc32_update(0xFFFFFFFF, data, size).
uint32_t crc32_compute(const void* data, uint64_t size);

}
