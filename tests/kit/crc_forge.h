// Files with a chosen CRC-32: four bytes at an offset are rewritten so that
// the CRC-32 of the whole buffer becomes the target (CRC-32 is linear, so the
// four bytes that lead there can be solved for exactly).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qtest {

// Rewrites bytes[offset .. offset + 4) so that CRC-32(bytes) == target.
// False when the four bytes do not fit the buffer.
bool forge_crc32(std::vector<uint8_t>& bytes, size_t offset, uint32_t target);

}  // namespace qtest
