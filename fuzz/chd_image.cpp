// Feeds the input as a .chd file to the CHD reader (chd_open, header, every
// metadata entry, every hunk and its map entry) and to PS1::ISOReader::Open
// (track table, cooked, raw and subchannel reads of the sectors it claims,
// the ISO9660 root). Checks: a refused open leaves the reader closed and
// empty, reads of claimed sectors never touch memory outside the caller's
// buffer (exact-size heap buffers), and the toc stays inside the disc.
// An input that does not start with the CHD magic describes an image instead
// (codecs, hunk size, map entries, track metadata, then the stored bytes),
// which is written with a valid map CRC, so that map entries with any type,
// length, offset or reference reach the hunk reads.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cdrom/chd.h"
#include "cdrom/disc_identity.h"
#include "cdrom/iso_reader.h"
#include "cdrom/sector_codes.h"

namespace {

// Bounds the work per input: the reader must be safe for any count, but the
// fuzzer only needs to reach each kind of hunk and span.
constexpr uint32_t kMaxHunkReads = 64;
constexpr uint32_t kMaxSectorReads = 256;
constexpr uint32_t kMaxMetadata = 128;

std::string temp_path()
{
    return "/tmp/fuzz-disc-chd-" + std::to_string(getpid()) + ".chd";
}

bool write_file(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_chd_image: property failed: %s\n", what);
        std::abort();
    }
}

void put_be(std::string& s, size_t at, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; --i, v >>= 8) s[at + i] = (char)(uint8_t)v;
}

void append_be(std::string& s, uint64_t v, int n)
{
    s.append((size_t)n, '\0');
    put_be(s, s.size() - (size_t)n, v, n);
}

struct BitWriter {
    std::string bytes;
    int used = 8;
    void put(uint64_t v, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            if (used == 8) {
                bytes += '\0';
                used = 0;
            }
            if (v >> i & 1) bytes.back() = (char)(bytes.back() | 0x80 >> used);
            ++used;
        }
    }
};

uint64_t take(const uint8_t*& p, const uint8_t* end, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | (p < end ? *p++ : 0);
    return v;
}

// Layout of a description: codec choice for slots 0 and 1, frames per hunk,
// hunk count, track type, frames claimed beyond the hunks; then per hunk a
// type byte, a 24-bit length, a 32-bit reference and a 16-bit CRC; the rest
// is the stored data the entries point into.
std::string image_from_description(const uint8_t* p, size_t size)
{
    const uint8_t* end = p + size;
    static const uint32_t kCodecs[] = {CHD_CODEC_CD_ZLIB, CHD_CODEC_CD_LZMA, CHD_CODEC_CD_ZSTD, CHD_CODEC_CD_FLAC,
                                       CHD_CODEC_ZLIB,    CHD_CODEC_LZMA,    CHD_CODEC_ZSTD,    CHD_CODEC_NONE};
    static const char* kTypes[] = {"MODE1", "MODE1_RAW", "MODE2", "MODE2_FORM_MIX", "MODE2_RAW", "AUDIO",
                                   "MODE2_RAW", "AUDIO"};
    const uint32_t slot0 = kCodecs[take(p, end, 1) % 8], slot1 = kCodecs[take(p, end, 1) % 8];
    const uint32_t frames_per_hunk = (uint32_t)take(p, end, 1) % 8 + 1;
    const uint32_t hunks = (uint32_t)take(p, end, 1) % 32 + 1;
    const char* type = kTypes[take(p, end, 1) % 8];
    const uint32_t extra_frames = (uint32_t)take(p, end, 1);
    const uint32_t hunk_bytes = frames_per_hunk * CHD_CD_FRAME_BYTES;

    struct Entry {
        uint8_t stream_type;
        uint32_t length, ref;
        uint16_t crc;
    };
    std::vector<Entry> entries(hunks);
    for (auto& e : entries) {
        // 0-6 as stored; 7 and 8 (run lengths) become the reference shorthands 9-13.
        const uint8_t t = (uint8_t)(take(p, end, 1) % 12);
        e.stream_type = t < 7 ? t : (uint8_t)(t + 2);
        e.length = (uint32_t)take(p, end, 3);
        e.ref = (uint32_t)take(p, end, 4);
        e.crc = (uint16_t)take(p, end, 2);
    }
    const std::string stored(reinterpret_cast<const char*>(p), (size_t)(end - p));

    std::string file(124, '\0');
    std::memcpy(file.data(), "MComprHD", 8);
    put_be(file, 8, 124, 4);
    put_be(file, 12, 5, 4);
    put_be(file, 16, slot0, 4);
    put_be(file, 20, slot1, 4);
    put_be(file, 0x20, (uint64_t)hunks * hunk_bytes, 8);
    put_be(file, 0x38, hunk_bytes, 4);
    put_be(file, 0x3C, CHD_CD_FRAME_BYTES, 4);
    const std::string meta = "TRACK:1 TYPE:" + std::string(type) + " SUBTYPE:NONE FRAMES:" +
                             std::to_string(hunks * frames_per_hunk + extra_frames) +
                             " PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0";
    put_be(file, 0x30, file.size(), 8);
    file += "CHT2";
    append_be(file, 1, 1);
    append_be(file, meta.size() + 1, 3);
    append_be(file, 0, 8);
    file += meta;
    file += '\0';

    // All sixteen symbols get 4-bit codes; the fields follow the types.
    constexpr int kLengthBits = 24, kSelfBits = 32, kParentBits = 32;
    BitWriter bw;
    for (int i = 0; i < 16; ++i) bw.put(4, 4);
    for (const auto& e : entries) bw.put(e.stream_type, 4);
    const size_t map_at = file.size();
    uint64_t first = 0;  // patched below, once the stream length is known
    std::string raw;
    const uint64_t units_per_hunk = frames_per_hunk;
    auto crc_of = [&](uint32_t length, uint64_t offset, uint16_t given, bool stored_as_is) {
        if (!stored_as_is || offset >= stored.size() + first || offset < first) return given;
        const size_t at = (size_t)(offset - first);
        if (stored.size() - at < length) return given;
        return chd_crc16(stored.data() + at, length);
    };
    // Two passes: the CRC of the stored form needs the absolute offsets.
    for (int pass = 0; pass < 2; ++pass) {
        BitWriter fields = bw;
        raw.clear();
        uint64_t cursor = first, last_self = 0, last_parent = 0;
        for (uint32_t i = 0; i < hunks; ++i) {
            const Entry& e = entries[i];
            uint8_t t = e.stream_type;
            uint32_t length = 0;
            uint64_t offset = 0;
            uint16_t crc = 0;
            switch (t) {
            case 0: case 1: case 2: case 3:
                length = e.length;
                crc = e.crc;
                offset = cursor;
                cursor += length;
                fields.put(length, kLengthBits);
                fields.put(crc, 16);
                break;
            case 4:
                length = hunk_bytes;
                offset = cursor;
                crc = crc_of(length, offset, e.crc, true);
                cursor += length;
                fields.put(crc, 16);
                break;
            case 5: offset = last_self = e.ref; fields.put(e.ref, kSelfBits); break;
            case 6: offset = last_parent = e.ref; fields.put(e.ref, kParentBits); t = 6; break;
            case 9: t = 5; offset = last_self; break;
            case 10: t = 5; offset = ++last_self; break;
            case 11: t = 6; offset = last_parent = (uint64_t)i * units_per_hunk; break;
            case 12: t = 6; offset = last_parent; break;
            default: t = 6; offset = last_parent += units_per_hunk; break;
            }
            append_be(raw, t, 1);
            append_be(raw, length, 3);
            append_be(raw, offset, 6);
            append_be(raw, crc, 2);
        }
        if (pass == 0) {
            first = map_at + 16 + fields.bytes.size();
            continue;
        }
        put_be(file, 0x28, map_at, 8);
        append_be(file, fields.bytes.size(), 4);
        append_be(file, first, 6);
        append_be(file, chd_crc16(raw.data(), raw.size()), 2);
        append_be(file, kLengthBits, 1);
        append_be(file, kSelfBits, 1);
        append_be(file, kParentBits, 1);
        append_be(file, 0, 1);
        file += fields.bytes;
    }
    return file + stored;
}

void exercise_chd(const std::string& path)
{
    chd_file* chd = nullptr;
    const chd_error err = chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &chd);
    if (err != CHDERR_NONE) {
        check(chd == nullptr, "failed chd_open leaves the handle null");
        return;
    }
    const chd_header* h = chd_get_header(chd);
    check(h != nullptr && h->hunk_bytes > 0, "open image has a header with hunks");

    char meta[512];
    for (uint32_t i = 0; i < kMaxMetadata; ++i) {
        uint32_t len = 0, tag = 0;
        uint8_t flags = 0;
        std::memset(meta, 0, sizeof meta);
        if (chd_get_metadata(chd, CHD_METADATA_ANY_TAG, i, meta, sizeof meta - 1, &len, &tag, &flags) != CHDERR_NONE)
            break;
    }

    std::unique_ptr<uint8_t[]> hunk(new uint8_t[h->hunk_bytes]);
    const uint32_t hunks = h->hunk_count;
    for (uint32_t i = 0; i < hunks && i < kMaxHunkReads; ++i) {
        chd_hunk_entry e{};
        check(chd_get_hunk_entry(chd, i, &e) == CHDERR_NONE, "hunk entry of a hunk in range");
        chd_read(chd, i, hunk.get());
    }
    if (hunks > kMaxHunkReads) chd_read(chd, hunks - 1, hunk.get());
    chd_hunk_entry e{};
    check(chd_get_hunk_entry(chd, hunks, &e) == CHDERR_HUNK_OUT_OF_RANGE, "hunk past the end is out of range");
    check(chd_read(chd, hunks, hunk.get()) == CHDERR_HUNK_OUT_OF_RANGE, "read past the end is out of range");
    chd_close(chd);
}

void read_lba(PS1::ISOReader& r, uint32_t lba)
{
    std::unique_ptr<uint8_t[]> cooked(new uint8_t[PS1::kUserSectorBytes]);
    std::unique_ptr<uint8_t[]> raw(new uint8_t[PS1::kRawSectorBytes]);
    uint8_t q[12];
    bool generated = false;
    r.ReadSector(lba, cooked.get());
    r.ReadRawSector(lba, raw.get());
    r.ReadSubChannelQ(lba, q, &generated);
}

void exercise_reader(const std::string& path)
{
    PS1::ISOReader r;
    if (!r.Open(path)) {
        check(!r.IsOpen() && r.TrackCount() == 0 && r.GetSectorCount() == 0 && !r.IsCHD(),
              "a refused image leaves the reader closed and empty");
        check(!r.LastError().empty(), "a refused image says why");
        return;
    }
    check(r.IsCHD(), "a .chd opens as a CHD");
    const uint32_t count = r.GetSectorCount();
    for (int t = 1; t <= r.TrackCount(); ++t) {
        const uint32_t start = r.TrackStartLBA(t), pregap = r.TrackPregapLBA(t);
        check(pregap <= start, "a track's pregap starts before its index 1");
        read_lba(r, pregap);
        read_lba(r, start);
        if (start) read_lba(r, start - 1);
    }
    const uint32_t step = count / kMaxSectorReads + 1;
    for (uint32_t lba = 0; lba < count; lba += step) read_lba(r, lba);
    if (count) read_lba(r, count - 1);
    read_lba(r, count);
    read_lba(r, 0xFFFFFFFFu);
    QuarrinV4::disc_toc_text(r);
    r.ListFiles("");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = temp_path();
    if (size >= 8 && std::memcmp(data, "MComprHD", 8) == 0) {
        if (!write_file(path, data, size)) return 0;
    } else {
        const std::string image = image_from_description(data, size);
        if (!write_file(path, reinterpret_cast<const uint8_t*>(image.data()), image.size())) return 0;
    }
    exercise_chd(path);
    exercise_reader(path);
    return 0;
}
