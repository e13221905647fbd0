// The ZIP reader of the archive installer: the end record, the central
// directory and each entry's data, read from an archive held whole in memory.
// Sizes, method and checksum come from the central directory only; local
// headers are used for where the payload starts. Every offset and size is
// checked against the archive before it is used, and the sum of the expanded
// sizes against the limit before anything is allocated.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace QuarrinV4 {

struct ZipEntry {
    std::string name;  // as stored, with every backslash replaced by '/'
    uint16_t method = 0;
    uint32_t crc32 = 0;
    uint32_t compressed_size = 0;
    uint32_t uncompressed_size = 0;
    uint32_t local_header_offset = 0;
    bool directory = false;  // the name is not empty and ends with '/'
};

constexpr uint32_t kZipMaxEntries = 4096;
// The largest sum of the expanded sizes of all entries: 256 MiB.
constexpr uint64_t kZipMaxExpandedSize = 0x10000000;

// Finds the end record and walks the central directory into `entries`,
// refusing encrypted entries, methods other than stored and deflate, unsafe
// names (see safe_archive_name; a byte below 0x20 is refused too) and an
// expanded total above the limit. Then the archive root must hold a file
// named exactly "manifest.toml".
bool read_zip_directory(const std::vector<uint8_t>& archive, std::vector<ZipEntry>& entries,
                        std::string* error = nullptr);

// The data of a file entry, checked against the entry's CRC-32. A stored
// entry's data is the payload inside the archive (no copy); a deflated one is
// decoded into `buffer`. `data`/`size` point at the result.
bool read_zip_entry_data(const std::vector<uint8_t>& archive, const ZipEntry& entry, std::vector<uint8_t>& buffer,
                         const uint8_t*& data, size_t& size, std::string* error = nullptr);

}  // namespace QuarrinV4
