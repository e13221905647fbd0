// 64-bit FNV-1a from this runtime's own start value 0x14650FB0739D0383 (not
// the published offset basis): the content hash that names overlay capture
// files and keys translated strings. Stored names depend on it, so the start
// value and the prime never change.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

enum : uint64_t { FNV1A64_START = 0x14650FB0739D0383ull, FNV1A64_PRIME = 0x100000001B3ull };

// Continues the hash over `size` bytes: h = (h XOR byte) * prime, modulo 2^64.
uint64_t fnv1a64_update(uint64_t h, const void* data, size_t size);
// The hash of one buffer from the start value.
uint64_t fnv1a64(const void* data, size_t size);

}
