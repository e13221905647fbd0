// Reading package archives: the end record, the central directory walk and
// each entry's data. All integers are little-endian; positions are computed
// in 64 bits so that no field value can wrap a bound check.
#include "mods/zip_archive.h"

#include "cdrom/crc32.h"
#include "mods/deflate.h"
#include "mods/mod_helpers.h"

namespace QuarrinV4 {

namespace {

// Turns an archive held in one byte vector into a checked list of entries, and then a chosen entry
// into its bytes. read_zip_directory comes first; the ZipEntry values it fills in carry the
// method, sizes, checksum and header offset that read_zip_entry_data works from, together with the
// same archive bytes. Failures in both go through fail, which returns false and leaves a message
// if the caller passed a string.
constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr uint64_t kEndSize = 22;
constexpr uint64_t kCentralSize = 46;
constexpr uint64_t kLocalSize = 30;
constexpr uint64_t kMaxComment = 65535;

uint16_t u16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
// The casts come before the shifts: a byte of 0x80 or more shifted by 24 as an int would reach the
// sign bit. The caller has to make sure that four bytes are there.
uint32_t u32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

bool fail(std::string* error, std::string message)
{
    if (error) *error = std::move(message);
    return false;
}

bool has_control_byte(const std::string& name)
{
    // Without the cast, a char from 0x80 up would be negative where char is signed and would count
    // as a control byte, which would refuse UTF-8 names.
    for (char c : name)
        if ((unsigned char)c < 0x20) return true;
    return false;
}

}  // namespace

bool read_zip_directory(const std::vector<uint8_t>& archive, std::vector<ZipEntry>& entries, std::string* error)
{
    entries.clear();
    const uint64_t size = archive.size();
    const uint8_t* a = archive.data();
    if (size < kEndSize) return fail(error, "not a ZIP archive");

    // Without a comment the record ends the file; otherwise search backwards
    // over at most the longest comment.
    uint64_t end = size - kEndSize;
    if (u32(a + end) != kEndSignature) {
        // For an archive of 100000 bytes the search starts just below 99978 and ends at 34443; for
        // 1000 bytes it ends at 0. The loop compares before it decrements, so pos cannot wrap
        // below 0.
        const uint64_t lowest = size - kEndSize > kMaxComment ? size - kEndSize - kMaxComment : 0;
        bool found = false;
        for (uint64_t pos = end; pos-- > lowest;) {
            if (u32(a + pos) == kEndSignature) {
                end = pos;
                found = true;
                break;
            }
        }
        if (!found) return fail(error, "ZIP end record is missing");
    }

    const uint32_t total = u16(a + end + 10);
    const uint64_t directory_size = u32(a + end + 12);
    const uint64_t directory_offset = u32(a + end + 16);
    if (total > kZipMaxEntries || directory_offset + directory_size > size)
        return fail(error, "ZIP central directory is invalid");
    if (total == 0) return fail(error, "archive root does not contain manifest.toml");

    entries.reserve(total);
    uint64_t pos = directory_offset;
    uint64_t expanded = 0;
    for (uint32_t i = 0; i < total; ++i) {
        if (pos + kCentralSize > size || u32(a + pos) != kCentralSignature)
            return fail(error, "ZIP entry record is invalid");
        const uint8_t* h = a + pos;
        if (u16(h + 8) & 1) return fail(error, "encrypted ZIP entries are not supported");
        ZipEntry e;
        e.method = u16(h + 10);
        if (e.method != 0 && e.method != 8) return fail(error, "ZIP compression method is not supported");
        const uint64_t name_length = u16(h + 28);
        // Name, extra field and comment follow the fixed part. A 13-byte name with neither of the
        // others puts the next record 46 + 13 = 59 bytes on.
        const uint64_t next = pos + kCentralSize + name_length + u16(h + 30) + u16(h + 32);
        if (next > size) return fail(error, "ZIP entry name is truncated");

        e.name.assign((const char*)h + kCentralSize, name_length);
        // Done before the check, so that safe_archive_name sees one kind of separator.
        for (char& c : e.name)
            if (c == '\\') c = '/';
        e.directory = !e.name.empty() && e.name.back() == '/';
        const std::string checked = e.directory ? e.name.substr(0, e.name.size() - 1) : e.name;
        if (has_control_byte(e.name) || !safe_archive_name(checked)) return fail(error, "unsafe ZIP path: " + e.name);

        e.crc32 = u32(h + 16);
        e.compressed_size = u32(h + 20);
        e.uncompressed_size = u32(h + 24);
        e.local_header_offset = u32(h + 42);
        expanded += e.uncompressed_size;
        if (expanded > kZipMaxExpandedSize) return fail(error, "expanded archive exceeds the size limit");
        entries.push_back(std::move(e));
        pos = next;
    }

    for (const ZipEntry& e : entries)
        if (!e.directory && e.name == "manifest.toml") return true;
    return fail(error, "archive root does not contain manifest.toml");
}

// `data` points into `archive` or `buffer`, so it holds only while that vector is unchanged;
// decoding another entry into the same `buffer` ends an earlier result. Use `data` and `size` only
// after true: the early failures leave them unset, and a checksum failure leaves them on bad
// bytes.
bool read_zip_entry_data(const std::vector<uint8_t>& archive, const ZipEntry& entry, std::vector<uint8_t>& buffer,
                         const uint8_t*& data, size_t& size, std::string* error)
{
    const uint64_t archive_size = archive.size();
    const uint8_t* a = archive.data();
    const uint64_t local = entry.local_header_offset;
    if (local + kLocalSize > archive_size || u32(a + local) != kLocalSignature)
        return fail(error, "ZIP local entry is invalid");
    // The lengths come from the local header itself, since its extra field can differ from the one
    // in the central directory.
    const uint64_t payload = local + kLocalSize + u16(a + local + 26) + u16(a + local + 28);
    if (payload + entry.compressed_size > archive_size) return fail(error, "ZIP entry payload is invalid");

    if (entry.method == 0) {
        if (entry.compressed_size != entry.uncompressed_size)
            return fail(error, "stored ZIP entry has inconsistent size");
        data = a + payload;
        size = entry.compressed_size;
    } else {
        if (!inflate_deflate(a + payload, entry.compressed_size, entry.uncompressed_size, buffer) ||
            buffer.size() != entry.uncompressed_size)
            return fail(error, "cannot inflate ZIP entry: " + entry.name);
        data = buffer.data();
        size = buffer.size();
    }
    if (crc32_compute(data, size) != entry.crc32) return fail(error, "ZIP entry checksum failed: " + entry.name);
    return true;
}

}  // namespace QuarrinV4
