// ZIP archives for the installer's tests, written entry by entry. Each entry
// is stored or deflated (raw DEFLATE through zlib), and every header field can
// be overridden, so a test can build exactly the broken archive it needs.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

namespace qtest {

// Raw DEFLATE (no zlib wrapper) of `data` through zlib's deflate.
std::string raw_deflate(const std::string& data, int level = Z_DEFAULT_COMPRESSION, int strategy = Z_DEFAULT_STRATEGY);
// zlib's raw inflate of a whole stream into exactly `expected` bytes (the
// test's reference decoder); empty optional when zlib refuses the stream.
std::optional<std::string> zlib_raw_inflate(const std::string& stream, size_t expected);

// Sample contents, the same for the same seed: uniformly random bytes; runs,
// short periods and copies with a few changed bytes (long matches at every
// distance, overlapping ones included); and text-like words and numbers.
std::string random_data(size_t n, uint32_t seed);
std::string repetitive_data(size_t n, uint32_t seed);
std::string text_data(size_t n, uint32_t seed);

struct ZipKitEntry {
    std::string name;  // the name bytes as stored; a folder ends with '/'
    std::string data;  // the uncompressed content
    bool deflate = false;
    int level = Z_DEFAULT_COMPRESSION;

    // Overrides of what the writer would put in the headers. The fields go to
    // both the local and the central header unless said otherwise.
    std::optional<uint16_t> flags;
    std::optional<uint16_t> method;
    std::optional<uint32_t> crc32;
    std::optional<uint32_t> compressed_size;
    std::optional<uint32_t> uncompressed_size;
    std::optional<uint16_t> name_length;          // central header only
    std::optional<uint32_t> local_header_offset;  // central header only
    std::optional<std::string> payload;           // bytes after the local header instead of the encoded data
    std::string extra;                            // central header's extra field
    std::string comment;                          // central header's entry comment

    static ZipKitEntry file(std::string name, std::string data, bool deflate = false);
    static ZipKitEntry folder(std::string name);
};

struct ZipKit {
    std::vector<ZipKitEntry> entries;
    std::string comment;  // after the end record
    // Overrides of the end record.
    std::optional<uint16_t> entry_count;  // both entry counts
    std::optional<uint32_t> directory_size;
    std::optional<uint32_t> directory_offset;

    ZipKit& add(ZipKitEntry e)
    {
        entries.push_back(std::move(e));
        return *this;
    }
    std::string bytes() const;
    void write(const std::string& path) const;
};

}  // namespace qtest
