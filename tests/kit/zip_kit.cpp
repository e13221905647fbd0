/*
 * Builds ZIP archives in memory and supplies the seeded sample data and raw DEFLATE routines that
 * go with them. For each entry a local header and payload go to the output while the matching
 * central record collects in a second string, which is appended at the end and followed by the end
 * record. Header overrides change only the field that is written, never the encoded bytes, so a
 * test can make the two disagree.
 */
#include "tests/kit/zip_kit.h"

#include "tests/kit/paths.h"

#include <random>

#include <gtest/gtest.h>

namespace qtest {

namespace {

// Writes the low byte first, as ZIP requires: 0x031E becomes 1E 03. Bits above 16 are dropped.
void put16(std::string& s, uint32_t v)
{
    s += (char)(v & 0xFF);
    s += (char)(v >> 8 & 0xFF);
}

void put32(std::string& s, uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

}  // namespace

std::string raw_deflate(const std::string& data, int level, int strategy)
{
    z_stream z{};
    // Negative window bits make zlib leave out its own header and checksum, the form ZIP entries
    // use; 15 keeps the full 32 KB window.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) {
        ADD_FAILURE() << "deflateInit2 failed";
        return {};
    }
    // deflateBound gives enough room for a single Z_FINISH call to end the stream; the surplus is
    // cut off afterwards.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = (Bytef*)data.data();
    z.avail_in = (uInt)data.size();
    z.next_out = (Bytef*)out.data();
    z.avail_out = (uInt)out.size();
    const int rc = deflate(&z, Z_FINISH);
    if (rc != Z_STREAM_END) ADD_FAILURE() << "deflate: " << rc;
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A stream that needs more than `expected` bytes cannot finish and gives an empty optional. A
// shorter one succeeds with what it produced: 8 bytes with expected 10 returns a string of 8.
std::optional<std::string> zlib_raw_inflate(const std::string& stream, size_t expected)
{
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
    std::string out(expected, '\0');
    z.next_in = (Bytef*)stream.data();
    z.avail_in = (uInt)stream.size();
    z.next_out = (Bytef*)out.data();
    z.avail_out = (uInt)out.size();
    const int rc = inflate(&z, Z_FINISH);
    const size_t produced = z.total_out;
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    out.resize(produced);
    return out;
}

ZipKitEntry ZipKitEntry::file(std::string name, std::string data, bool deflate)
{
    ZipKitEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.deflate = deflate;
    return e;
}

// The name is taken as given, so the caller must supply the trailing '/' that marks a folder.
ZipKitEntry ZipKitEntry::folder(std::string name)
{
    ZipKitEntry e;
    e.name = std::move(name);
    return e;
}

std::string ZipKit::bytes() const
{
    std::string out, central;
    for (const ZipKitEntry& e : entries) {
        // An explicit payload wins over deflating. The checksum and uncompressed size below still
        // come from e.data, so they describe the content and not the replacement payload.
        const std::string payload = e.payload ? *e.payload : e.deflate ? raw_deflate(e.data, e.level) : e.data;
        const uint16_t flags = e.flags.value_or(0);
        const uint16_t method = e.method.value_or(e.deflate ? 8 : 0);
        const uint32_t crc = e.crc32.value_or((uint32_t)::crc32(0, (const Bytef*)e.data.data(), (uInt)e.data.size()));
        const uint32_t csize = e.compressed_size.value_or((uint32_t)payload.size());
        const uint32_t usize = e.uncompressed_size.value_or((uint32_t)e.data.size());
        // Taken before the local header is appended, because the central record must point at that
        // header's first byte.
        const uint32_t offset = (uint32_t)out.size();

        put32(out, 0x04034B50);
        put16(out, 20);  // version needed
        put16(out, flags);
        put16(out, method);
        put16(out, 0);       // time
        // 0x21 is 1 << 5 | 1: month 1, day 1, and year 0 counted from 1980.
        put16(out, 0x21);    // date: 1980-01-01
        put32(out, crc);
        put32(out, csize);
        put32(out, usize);
        // Keeps the real length even when name_length is set, so that override makes the central
        // header disagree with this one.
        put16(out, (uint32_t)e.name.size());
        put16(out, 0);  // extra
        out += e.name;
        out += payload;

        put32(central, 0x02014B50);
        put16(central, 0x031E);  // made by: Unix, 3.0
        put16(central, 20);
        put16(central, flags);
        put16(central, method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, csize);
        put32(central, usize);
        put16(central, e.name_length.value_or((uint16_t)e.name.size()));
        put16(central, (uint32_t)e.extra.size());
        put16(central, (uint32_t)e.comment.size());
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        // The high half is the Unix mode, 0x41ED for a directory with 0755 and 0x81A4 for a
        // regular file with 0644; the low 0x10 is the DOS directory bit.
        put32(central, (!e.name.empty() && e.name.back() == '/') ? 0x41ED0010u : 0x81A40000u);
        put32(central, e.local_header_offset.value_or(offset));
        central += e.name;
        central += e.extra;
        central += e.comment;
    }
    // The directory starts right after the last payload: one stored 5-byte entry named "a" puts it
    // at 30 + 1 + 5 = 36.
    const uint32_t directory_at = (uint32_t)out.size();
    out += central;
    const uint16_t count = entry_count.value_or((uint16_t)entries.size());
    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    put16(out, count);
    put16(out, count);
    put32(out, directory_size.value_or((uint32_t)central.size()));
    put32(out, directory_offset.value_or(directory_at));
    put16(out, (uint32_t)comment.size());
    out += comment;
    return out;
}

std::string random_data(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = (char)rng();
    return s;
}

std::string repetitive_data(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n);
    // Each pass appends one run of 1 to 2000 bytes of a random kind. A copy drawn while the string
    // is still empty adds nothing, and the loop draws again.
    while (s.size() < n) {
        const unsigned kind = rng() % 3;
        const size_t run = 1 + rng() % 2000;
        if (kind == 0) {
            s.append(run, (char)rng());
        } else if (kind == 1) {
            const std::string unit = random_data(1 + rng() % 9, rng());
            for (size_t i = 0; i < run; ++i) s += unit[i % unit.size()];
        } else if (!s.empty()) {
            // Picks a distance from 1 to 32768, DEFLATE's window, but never before the start: with
            // 100 bytes and a remainder of 0, from is 99 and the distance 1.
            const size_t from = s.size() - 1 - rng() % std::min<size_t>(s.size(), 32768);
            // Going byte by byte lets the run be longer than the distance, since it then reads
            // bytes it has just appended.
            for (size_t i = 0; i < run; ++i) s += s[from + i];
            // Flips one bit inside the copied run, which splits the match there.
            s[s.size() - 1 - rng() % run] ^= 0x20;
        }
    }
    s.resize(n);
    return s;
}

std::string text_data(size_t n, uint32_t seed)
{
    static const char* words[] = {"the",    "disc",  "sector", "overlay", "package", "of",     "mode",
                                  "frame",  "and",   "a",      "patch",   "version", "player", "memory",
                                  "loads",  "from",  "where",  "option",  "feature", "with",   "texture"};
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n + 16);
    while (s.size() < n) {
        s += words[rng() % (sizeof words / sizeof *words)];
        s += rng() % 11 == 0 ? ".\n" : " ";
        if (rng() % 97 == 0) s += std::to_string(rng());
    }
    // The last word or number may overshoot, so the text is cut to exactly n bytes.
    s.resize(n);
    return s;
}

void ZipKit::write(const std::string& path) const { write_file(path, bytes()); }

}  // namespace qtest
