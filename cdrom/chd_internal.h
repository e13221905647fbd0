// Pieces of the CHD reader shared between its files.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cdrom/chd.h"

namespace PS1::chd {

enum HunkType : uint8_t {
    kCodec0 = 0,        // 0..3: compressed with codec slot n
    kUncompressed = 4,
    kSelf = 5,          // a copy of the hunk named by `offset`
    kParent = 6,
    kZeros = 7,         // no data stored (uncompressed map entry 0)
};

// Ordered for size: a map can hold millions of entries.
struct MapEntry {
    uint64_t offset = 0;
    uint32_t length = 0;
    uint16_t crc = 0;
    uint8_t type = kZeros;
    bool has_crc = false;
};

// chd_crc16 continued from `crc` over more bytes (chd_crc16 starts at 0xFFFF).
uint16_t crc16_update(uint16_t crc, const void* data, uint64_t size);

// Decodes the compressed map (header and bitstream at `map`) into one entry per hunk.
chd_error decode_compressed_map(const uint8_t* map, size_t map_size, const chd_header& h,
                                std::vector<MapEntry>& out);

// One codec instance, reused across hunks. `decompress` turns `in` into
// exactly `out_size` bytes.
class Codec {
public:
    virtual ~Codec() = default;
    virtual chd_error decompress(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) = 0;
};

// Null for a FourCC the reader does not know.
std::unique_ptr<Codec> make_codec(uint32_t fourcc, uint32_t hunk_bytes);

}  // namespace PS1::chd
