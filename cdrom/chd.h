// Reader for CHD version 5 images (compressed hunks of 2448-byte CD frames or
// any other data): header, hunk map, metadata and hunk decompression with the
// CD codecs (cdzl, cdlz, cdzs, cdfl), the generic zlib, lzma and zstd codecs
// and uncompressed images. Every decoded hunk is checked against its CRC-16.
#pragma once
#include <cstdint>
#include <string>

extern "C" {

enum chd_error : int {
    CHDERR_NONE = 0,
    CHDERR_OUT_OF_MEMORY = 2,
    CHDERR_INVALID_FILE = 3,
    CHDERR_INVALID_PARAMETER = 4,
    CHDERR_INVALID_DATA = 5,
    CHDERR_FILE_NOT_FOUND = 6,
    CHDERR_REQUIRES_PARENT = 7,
    CHDERR_READ_ERROR = 9,
    CHDERR_CODEC_ERROR = 11,
    CHDERR_HUNK_OUT_OF_RANGE = 13,
    CHDERR_DECOMPRESSION_ERROR = 14,
    CHDERR_UNSUPPORTED_VERSION = 17,
    CHDERR_METADATA_NOT_FOUND = 19,
    CHDERR_UNSUPPORTED_FORMAT = 25,
    CHDERR_HUNK_CRC_MISMATCH = 26,
};

constexpr int CHD_OPEN_READ = 1;

constexpr uint32_t chd_make_tag(char a, char b, char c, char d)
{
    return (uint32_t)(uint8_t)a << 24 | (uint32_t)(uint8_t)b << 16 | (uint32_t)(uint8_t)c << 8 | (uint8_t)d;
}
constexpr uint32_t CHD_CDROM_TRACK_METADATA2_TAG = chd_make_tag('C', 'H', 'T', '2');
constexpr uint32_t CHD_CDROM_TRACK_METADATA_TAG = chd_make_tag('C', 'H', 'T', 'R');
constexpr uint32_t CHD_METADATA_ANY_TAG = 0;

constexpr uint32_t CHD_CODEC_NONE = 0;
constexpr uint32_t CHD_CODEC_ZLIB = chd_make_tag('z', 'l', 'i', 'b');
constexpr uint32_t CHD_CODEC_LZMA = chd_make_tag('l', 'z', 'm', 'a');
constexpr uint32_t CHD_CODEC_ZSTD = chd_make_tag('z', 's', 't', 'd');
constexpr uint32_t CHD_CODEC_CD_ZLIB = chd_make_tag('c', 'd', 'z', 'l');
constexpr uint32_t CHD_CODEC_CD_LZMA = chd_make_tag('c', 'd', 'l', 'z');
constexpr uint32_t CHD_CODEC_CD_ZSTD = chd_make_tag('c', 'd', 'z', 's');
constexpr uint32_t CHD_CODEC_CD_FLAC = chd_make_tag('c', 'd', 'f', 'l');

constexpr uint32_t CHD_CD_FRAME_BYTES = 2448;  // 2352 sector bytes + 96 subcode bytes
constexpr uint32_t CHD_CD_SECTOR_BYTES = 2352;

struct chd_header {
    uint32_t length;          // header bytes (124)
    uint32_t version;         // 5
    uint32_t compression[4];  // codec FourCCs; all 0 for an uncompressed image
    uint64_t logical_bytes;
    uint64_t map_offset;
    uint64_t meta_offset;
    uint32_t hunk_bytes;
    uint32_t unit_bytes;
    uint32_t hunk_count;
    uint64_t unit_count;
    uint8_t sha1[20];
    uint8_t raw_sha1[20];
    uint8_t parent_sha1[20];
};

// How one hunk is stored, for tools and tests that inspect an image.
struct chd_hunk_entry {
    uint8_t type;       // 0-3 codec slot, 4 uncompressed, 5 copy of another hunk, 6 parent, 7 zeros
    uint32_t length;    // stored bytes
    uint64_t offset;    // file offset (type 5: the hunk it copies)
    uint16_t crc;       // CRC-16 of the decoded hunk (types 0-4)
    bool has_crc;
};

struct chd_file;

// Opens an image read-only. Images that need a parent are refused
// (CHDERR_REQUIRES_PARENT); `parent` must be null.
chd_error chd_open(const char* path, int mode, chd_file* parent, chd_file** out);
void chd_close(chd_file* chd);
const chd_header* chd_get_header(chd_file* chd);
// Copies entry `index` of the metadata with `tag` (0: any tag) into `output`,
// at most `output_len` bytes; `result_len` receives the entry's full length.
chd_error chd_get_metadata(chd_file* chd, uint32_t tag, uint32_t index, void* output, uint32_t output_len,
                           uint32_t* result_len, uint32_t* result_tag, uint8_t* result_flags);
// Decodes hunk `hunk` (hunk_bytes bytes) into `buffer`. A hunk whose bytes do
// not match its CRC fails with CHDERR_HUNK_CRC_MISMATCH.
chd_error chd_read(chd_file* chd, uint32_t hunk, void* buffer);
chd_error chd_get_hunk_entry(chd_file* chd, uint32_t hunk, chd_hunk_entry* out);
const char* chd_error_string(chd_error err);

// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF), as used by the map and the hunks.
uint16_t chd_crc16(const void* data, uint64_t size);

}

namespace PS1::chd {

// chd_open of an image for reading, saying in `why` (may be null) what is
// wrong with an image it refuses, naming the part of the file at fault: a
// clause that follows the image's name, e.g. "is truncated inside its hunk
// map" or "has a damaged header (...)". Empty on success.
chd_error open_explained(const char* path, chd_file** out, std::string* why);

// What a failed chd_read says about the hunk, as a clause that follows the
// hunk's name: "is damaged (its data fail their CRC check)" ...
std::string read_failure_clause(chd_error e);

}  // namespace PS1::chd
