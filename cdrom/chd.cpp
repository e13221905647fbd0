// CHD v5 container: header, map, metadata list and hunk reads.
#include "cdrom/chd.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include <fmt/format.h>

#include "cdrom/chd_internal.h"

using namespace PS1::chd;

namespace {

// Opens a CHD v5 image and delivers its hunks by number. open_explained measures the file, then
// reads the header, creates the codecs and loads the map, in an order where later steps use header
// fields; a failure frees the half-built handle. chd_read looks a hunk up in the map and fills the
// caller's buffer from zeros, another hunk, stored bytes or a codec. Metadata are listed on first
// request and kept. Calls on one handle share its stream position and scratch buffer, so they must
// not run at the same time.
constexpr uint32_t kHeaderBytes = 124;
// These limits bound what a damaged header or list can make the reader allocate or walk.
constexpr uint32_t kMaxHunkBytes = 16u << 20;
constexpr uint32_t kMaxHunks = 1u << 26;
constexpr uint32_t kMaxMetadataEntries = 1u << 16;
constexpr int kMaxSelfChain = 16;

// Reads n big-endian bytes, at most 8; a longer run would push the first ones out of the result.
uint64_t be(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// Slice k: the CRC of byte i followed by k zero bytes, so eight bytes fold
// into the register with eight look-ups.
constexpr std::array<std::array<uint16_t, 256>, 8> make_crc16_tables()
{
    std::array<std::array<uint16_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t c = (uint16_t)(i << 8);
        // Bitwise CRC with polynomial 0x1021, highest bit first; slice 0 is the ordinary one-byte
        // table.
        for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? (uint16_t)((c << 1) ^ 0x1021) : (uint16_t)(c << 1);
        t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (int i = 0; i < 256; ++i) t[k][i] = (uint16_t)(t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8];
    return t;
}
constexpr auto s_crc16 = make_crc16_tables();

}  // namespace

// One entry of the metadata list: where it is and what its header says.
struct MetadataEntry {
    // Position of the entry's 16-byte header; the payload begins right after it.
    uint64_t offset;
    uint32_t tag;
    uint32_t length;
    uint8_t flags;
};

struct chd_file {
    std::ifstream in;
    // Set before the first read_at, which refuses reads beyond it.
    uint64_t file_size = 0;
    chd_header header{};
    std::vector<MapEntry> map;
    // In the order of the header's compression codes, since a map entry's type is the index here.
    // A zero code leaves its slot null.
    std::unique_ptr<Codec> codecs[4];
    // Grows to the largest stored hunk met so far and is reused between reads.
    std::vector<uint8_t> packed;  // one stored hunk
    // The metadata list, walked once on first use: look-ups by index would
    // otherwise walk it from the start each time (tens of thousands of
    // entries before each of 99 tracks).
    std::vector<MetadataEntry> metadata;
    bool metadata_walked = false;
    chd_error metadata_end = CHDERR_METADATA_NOT_FOUND;  // what a look-up past the list returns

    bool read_at(uint64_t offset, void* dst, size_t n)
    {
        // Compares by subtraction because offset + n could wrap for offsets taken from a damaged
        // file.
        if (offset > file_size || n > file_size - offset) return false;
        // seekg fails while an earlier error is still flagged, so one short read would otherwise
        // spoil the ones after it.
        in.clear();
        in.seekg((std::streamoff)offset);
        in.read(static_cast<char*>(dst), (std::streamsize)n);
        const bool ok = (size_t)in.gcount() == n;
        in.clear();
        return ok;
    }
};

namespace {

// A refusal and, for the player, why: a clause that follows the image's name.
chd_error refuse(chd_error e, std::string* why, std::string clause)
{
    // A null why means that the caller wants just the code.
    if (why) *why = std::move(clause);
    return e;
}

std::string truncated_header(const chd_file& f)
{
    return fmt::format("is truncated inside its header (the file holds {} of its {} bytes)", f.file_size, kHeaderBytes);
}

chd_error parse_header(chd_file& f, std::string* why)
{
    uint8_t raw[kHeaderBytes];
    // Magic, length and version are read first, so that an image of another version with a shorter
    // header is reported by its version and not as truncated.
    if (!f.read_at(0, raw, 16)) return refuse(CHDERR_INVALID_FILE, why, truncated_header(f));
    if (std::memcmp(raw, "MComprHD", 8) != 0)
        return refuse(CHDERR_INVALID_FILE, why, "is not a CHD image (it does not begin with a CHD header)");
    chd_header& h = f.header;
    h.length = (uint32_t)be(raw + 8, 4);
    h.version = (uint32_t)be(raw + 12, 4);
    if (h.version != 5)
        return refuse(CHDERR_UNSUPPORTED_VERSION, why,
                      fmt::format("is a CHD of version {}; only version 5 images can be read", h.version));
    if (h.length != kHeaderBytes)
        return refuse(CHDERR_INVALID_FILE, why,
                      fmt::format("has a damaged header (it gives its length as {} bytes)", h.length));
    if (!f.read_at(0, raw, kHeaderBytes)) return refuse(CHDERR_INVALID_FILE, why, truncated_header(f));
    for (int i = 0; i < 4; ++i) h.compression[i] = (uint32_t)be(raw + 16 + 4 * i, 4);
    h.logical_bytes = be(raw + 0x20, 8);
    h.map_offset = be(raw + 0x28, 8);
    h.meta_offset = be(raw + 0x30, 8);
    h.hunk_bytes = (uint32_t)be(raw + 0x38, 4);
    h.unit_bytes = (uint32_t)be(raw + 0x3C, 4);
    std::memcpy(h.raw_sha1, raw + 0x40, 20);
    std::memcpy(h.sha1, raw + 0x54, 20);
    std::memcpy(h.parent_sha1, raw + 0x68, 20);
    // A hunk must be a whole number of units. The zero tests come first, as both sizes are
    // divisors here and below.
    if (!h.hunk_bytes || h.hunk_bytes > kMaxHunkBytes || !h.unit_bytes || h.hunk_bytes % h.unit_bytes)
        return refuse(CHDERR_INVALID_FILE, why,
                      fmt::format("has a damaged header (hunks of {} bytes in units of {})", h.hunk_bytes, h.unit_bytes));
    // Rounds up so that a partial last hunk counts: 100,000 bytes in hunks of 19,584 give 6, the
    // last holding 2,080 bytes of data.
    const uint64_t hunks = (h.logical_bytes + h.hunk_bytes - 1) / h.hunk_bytes;
    if (hunks > kMaxHunks)
        return refuse(CHDERR_INVALID_FILE, why, fmt::format("has a damaged header (it claims {} hunks)", hunks));
    h.hunk_count = (uint32_t)hunks;
    h.unit_count = (h.logical_bytes + h.unit_bytes - 1) / h.unit_bytes;
    // One non-zero byte in the parent's SHA-1 is enough to mark a difference image.
    for (uint8_t b : h.parent_sha1)
        if (b)
            return refuse(CHDERR_REQUIRES_PARENT, why,
                          "is a difference image that needs its parent CHD, and parent images are not read");
    return CHDERR_NONE;
}

// A single non-zero codec code means that the map itself is stored in the compressed form.
bool compressed(const chd_header& h)
{
    return h.compression[0] || h.compression[1] || h.compression[2] || h.compression[3];
}

chd_error read_map(chd_file& f, std::string* why)
{
    const chd_header& h = f.header;
    const char* truncated = "is truncated inside its hunk map";
    if (!compressed(h)) {
        // Checked before the vector is sized, so a false hunk count cannot ask for more memory
        // than the file could fill.
        if ((uint64_t)h.hunk_count * 4 > f.file_size) return refuse(CHDERR_INVALID_FILE, why, truncated);
        std::vector<uint8_t> raw((size_t)h.hunk_count * 4);
        if (!f.read_at(h.map_offset, raw.data(), raw.size())) return refuse(CHDERR_INVALID_FILE, why, truncated);
        f.map.assign(h.hunk_count, MapEntry{});
        for (uint32_t i = 0; i < h.hunk_count; ++i) {
            // The stored value counts hunks, not bytes: 3 with hunks of 4,096 bytes means offset
            // 12,288. A 0 leaves the entry at its defaults. No CRC is set in this form.
            const uint64_t v = be(&raw[(size_t)i * 4], 4);
            MapEntry& e = f.map[i];
            if (v) {
                e.type = kUncompressed;
                e.offset = v * h.hunk_bytes;
                e.length = h.hunk_bytes;
            }
        }
        return CHDERR_NONE;
    }
    uint8_t head[16];
    if (!f.read_at(h.map_offset, head, sizeof head)) return refuse(CHDERR_INVALID_FILE, why, truncated);
    // The first four bytes give the size of the packed map after its 16-byte head. The 64-bit sum
    // cannot wrap, and it is held against the file size before the allocation.
    const uint64_t bytes = 16 + be(head, 4);
    if (bytes > f.file_size) return refuse(CHDERR_INVALID_FILE, why, truncated);
    std::vector<uint8_t> map((size_t)bytes);
    if (!f.read_at(h.map_offset, map.data(), map.size())) return refuse(CHDERR_INVALID_FILE, why, truncated);
    const chd_error e = decode_compressed_map(map.data(), map.size(), h, f.map);
    if (e != CHDERR_NONE) return refuse(e, why, "has a damaged hunk map");
    return CHDERR_NONE;
}

// Fills out with exactly hunk_bytes on success; after an error it may hold partial data. depth
// counts the self references followed so far.
chd_error decode_hunk(chd_file& f, uint32_t hunk, uint8_t* out, int depth)
{
    const chd_header& h = f.header;
    if (hunk >= h.hunk_count) return CHDERR_HUNK_OUT_OF_RANGE;
    const MapEntry& e = f.map[hunk];
    switch (e.type) {
    case kZeros:
        std::memset(out, 0, h.hunk_bytes);
        return CHDERR_NONE;
    case kSelf:
        // For kSelf the offset is a hunk number. Sixteen references in a row are followed and the
        // next is refused, which also ends a cycle.
        if (e.offset >= h.hunk_count || depth >= kMaxSelfChain) return CHDERR_INVALID_DATA;
        // Returns past the CRC check below, since the hunk referred to is checked against its own
        // entry.
        return decode_hunk(f, (uint32_t)e.offset, out, depth + 1);
    case kParent:
        return CHDERR_REQUIRES_PARENT;
    case kUncompressed:
        if (!f.read_at(e.offset, out, h.hunk_bytes)) return CHDERR_READ_ERROR;
        break;
    default: {
        // A type not named above must be below 4, because it indexes codecs directly.
        Codec* c = f.codecs[e.type].get();
        if (!c) return CHDERR_UNSUPPORTED_FORMAT;
        // Tested ahead of the resize, so the buffer does not grow for a length that the file
        // cannot hold.
        if (e.offset > f.file_size || e.length > f.file_size - e.offset) return CHDERR_READ_ERROR;
        if (f.packed.size() < e.length) f.packed.resize(e.length);
        if (!f.read_at(e.offset, f.packed.data(), e.length)) return CHDERR_READ_ERROR;
        const chd_error err = c->decompress(f.packed.data(), e.length, out, h.hunk_bytes);
        if (err != CHDERR_NONE) return err;
        break;
    }
    }
    // The CRC covers the unpacked bytes, so it catches a faulty decompression as well as damaged
    // storage.
    if (e.has_crc && chd_crc16(out, h.hunk_bytes) != e.crc) return CHDERR_HUNK_CRC_MISMATCH;
    return CHDERR_NONE;
}

// The list up to its end, a header that cannot be read or kMaxMetadataEntries
// entries, whichever comes first; a list that does not end is not valid.
void walk_metadata(chd_file& f)
{
    uint64_t offset = f.header.meta_offset;
    for (uint32_t seen = 0; offset && seen < kMaxMetadataEntries; ++seen) {
        uint8_t head[16];
        if (!f.read_at(offset, head, sizeof head)) break;
        // The entry header holds the tag in 4 bytes, flags in 1, the length in 3 and the next
        // entry's offset in 8, where 0 ends the list.
        f.metadata.push_back(MetadataEntry{offset, (uint32_t)be(head, 4), (uint32_t)be(head + 5, 3), head[4]});
        offset = be(head + 8, 8);
    }
    // A non-zero offset here means that the walk stopped early. Entries found before that point
    // stay usable; look-ups past them return the error.
    f.metadata_end = offset ? CHDERR_INVALID_FILE : CHDERR_METADATA_NOT_FOUND;
    // Set last, so that a walk cut short by bad_alloc is done afresh on the next request.
    f.metadata_walked = true;
}

}  // namespace

extern "C" {

uint16_t chd_crc16(const void* data, uint64_t size) { return PS1::chd::crc16_update(0xFFFF, data, size); }

}  // extern "C"

// Takes and returns the bare register, so data can be fed in pieces with the same result as in one
// call. Started at 0xFFFF, the nine ASCII digits 123456789 give 0x29B1.
uint16_t PS1::chd::crc16_update(uint16_t crc, const void* data, uint64_t size)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const auto& t = s_crc16;
    while (size >= 8) {
        // The 16-bit register overlaps the first two bytes, so just those are mixed with it. Byte
        // 0 still has seven bytes after it and therefore uses slice 7.
        crc = t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xFF)] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^
              t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        size -= 8;
    }
    while (size--) crc = (uint16_t)(crc << 8) ^ t[0][(crc >> 8) ^ *p++];
    return crc;
}

extern "C" {

chd_error chd_open(const char* path, int mode, chd_file* parent, chd_file** out)
{
    if (!out) return CHDERR_INVALID_PARAMETER;
    *out = nullptr;
    if (!path || mode != CHD_OPEN_READ || parent) return CHDERR_INVALID_PARAMETER;
    return PS1::chd::open_explained(path, out, nullptr);
}

void chd_close(chd_file* chd) { delete chd; }

// The pointer refers into the handle and is invalid after chd_close.
const chd_header* chd_get_header(chd_file* chd) { return chd ? &chd->header : nullptr; }

chd_error chd_get_metadata(chd_file* chd, uint32_t tag, uint32_t index, void* output, uint32_t output_len,
                           uint32_t* result_len, uint32_t* result_tag, uint8_t* result_flags)
{
    if (!chd) return CHDERR_INVALID_PARAMETER;
    if (!chd->metadata_walked) {
        try {
            walk_metadata(*chd);
        } catch (const std::bad_alloc&) {
            // Drops the partial list; otherwise the next walk would append the same entries again.
            chd->metadata.clear();
            return CHDERR_OUT_OF_MEMORY;
        }
    }
    for (const MetadataEntry& m : chd->metadata) {
        if (tag != CHD_METADATA_ANY_TAG && m.tag != tag) continue;
        // index counts down over matching entries alone: for index 2, two matches are passed over
        // and the third is taken.
        if (index-- != 0) continue;
        const uint32_t n = m.length < output_len ? m.length : output_len;
        // The payload is cut to output_len while result_len gets the full length, so a caller can
        // tell and ask again. With output_len 0, output may be null.
        if (n && (!output || !chd->read_at(m.offset + 16, output, n))) return CHDERR_READ_ERROR;
        if (result_len) *result_len = m.length;
        if (result_tag) *result_tag = m.tag;
        if (result_flags) *result_flags = m.flags;
        return CHDERR_NONE;
    }
    return chd->metadata_end;
}

// buffer must have room for hunk_bytes, also for the last hunk, which is delivered whole.
chd_error chd_read(chd_file* chd, uint32_t hunk, void* buffer)
{
    if (!chd || !buffer) return CHDERR_INVALID_PARAMETER;
    try {
        return decode_hunk(*chd, hunk, static_cast<uint8_t*>(buffer), 0);
    } catch (const std::bad_alloc&) {
        return CHDERR_OUT_OF_MEMORY;
    }
}

chd_error chd_get_hunk_entry(chd_file* chd, uint32_t hunk, chd_hunk_entry* out)
{
    if (!chd || !out) return CHDERR_INVALID_PARAMETER;
    if (hunk >= chd->header.hunk_count) return CHDERR_HUNK_OUT_OF_RANGE;
    // Reports the map entry as stored: a self reference is not followed, and its offset is a hunk
    // number.
    const MapEntry& e = chd->map[hunk];
    *out = chd_hunk_entry{e.type, e.length, e.offset, e.crc, e.has_crc};
    return CHDERR_NONE;
}

const char* chd_error_string(chd_error err)
{
    switch (err) {
    case CHDERR_NONE: return "no error";
    case CHDERR_OUT_OF_MEMORY: return "out of memory";
    case CHDERR_INVALID_FILE: return "not a valid CHD file";
    case CHDERR_INVALID_PARAMETER: return "invalid parameter";
    case CHDERR_INVALID_DATA: return "invalid data";
    case CHDERR_FILE_NOT_FOUND: return "file not found";
    case CHDERR_REQUIRES_PARENT: return "the image needs a parent image";
    case CHDERR_READ_ERROR: return "read error";
    case CHDERR_CODEC_ERROR: return "codec error";
    case CHDERR_HUNK_OUT_OF_RANGE: return "hunk out of range";
    case CHDERR_DECOMPRESSION_ERROR: return "decompression error";
    case CHDERR_UNSUPPORTED_VERSION: return "unsupported CHD version";
    case CHDERR_METADATA_NOT_FOUND: return "metadata not found";
    case CHDERR_UNSUPPORTED_FORMAT: return "unsupported compression";
    case CHDERR_HUNK_CRC_MISMATCH: return "hunk CRC mismatch";
    }
    // Reached for a value outside the list above.
    return "unknown error";
}

}  // extern "C"

chd_error PS1::chd::open_explained(const char* path, chd_file** out, std::string* why)
{
    *out = nullptr;
    // Owned here until release at the end, so the early returns close the file and free the
    // handle.
    auto f = std::unique_ptr<chd_file>(new (std::nothrow) chd_file);
    if (!f) return refuse(CHDERR_OUT_OF_MEMORY, why, "cannot be opened (out of memory)");
    std::error_code ec;
    // Tested first because some systems let a directory be opened as a stream. A missing path
    // yields false and is reported by the open below.
    if (std::filesystem::is_directory(path, ec)) return refuse(CHDERR_INVALID_FILE, why, "is a directory, not a file");
    f->in.open(path, std::ios::binary);
    if (!f->in) return refuse(CHDERR_FILE_NOT_FOUND, why, "cannot be opened");
    f->in.seekg(0, std::ios::end);
    const std::streamoff size = f->in.tellg();
    if (size < 0) return refuse(CHDERR_READ_ERROR, why, "cannot be read");
    f->file_size = (uint64_t)size;
    if (size == 0) return refuse(CHDERR_INVALID_FILE, why, "is an empty file (0 bytes)");

    chd_error e = parse_header(*f, why);
    if (e != CHDERR_NONE) return e;
    for (int i = 0; i < 4; ++i) {
        const uint32_t c = f->header.compression[i];
        if (!c) continue;
        f->codecs[i] = make_codec(c, f->header.hunk_bytes);
        if (!f->codecs[i]) {
            // The code is four characters with the first in the highest byte: 0x63646C7A prints as
            // cdlz.
            const char name[5] = {(char)(c >> 24), (char)(c >> 16), (char)(c >> 8), (char)c, 0};
            return refuse(CHDERR_UNSUPPORTED_FORMAT, why,
                          fmt::format("is compressed with \"{}\", which this reader does not know", name));
        }
    }
    try {
        e = read_map(*f, why);
    } catch (const std::bad_alloc&) {
        return refuse(CHDERR_OUT_OF_MEMORY, why, "has a hunk map too large to hold in memory");
    }
    if (e != CHDERR_NONE) return e;
    // Removes text that an earlier attempt may have left in the caller's string.
    if (why) why->clear();
    *out = f.release();
    return CHDERR_NONE;
}

// Words an error from a later read as a clause to follow the image's name, like those that
// open_explained gives.
std::string PS1::chd::read_failure_clause(chd_error e)
{
    switch (e) {
    case CHDERR_READ_ERROR: return "is truncated (the file ends before its data)";
    case CHDERR_HUNK_CRC_MISMATCH: return "is damaged (its data fail their CRC check)";
    case CHDERR_DECOMPRESSION_ERROR:
    case CHDERR_CODEC_ERROR:
    case CHDERR_INVALID_DATA: return "is damaged (it cannot be decompressed)";
    case CHDERR_REQUIRES_PARENT: return "is stored in a parent image, which is not read";
    default: return std::string("cannot be read (") + chd_error_string(e) + ")";
    }
}
