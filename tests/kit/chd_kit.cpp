/*
 * Builds disc images in several forms for tests, including CHD files written byte by byte.
 * build_chd takes frames laid out by frames_of and metadata lines from cht2, compresses each hunk
 * with the codec chosen for it, and then writes the map that describes the hunks. The compression
 * helpers produce the bare streams stored in those hunks. write_disc_forms instead puts the same
 * user data into plain, cue and, when chdman is present, CHD files.
 */
#include "tests/kit/chd_kit.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "cdrom/chd.h"
#include "cdrom/sector_codes.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"

namespace qtest::chd {
namespace {

constexpr const char* kChdman = "/usr/bin/chdman";

// Overwrites n bytes in place, lowest byte last, so 0x1234 in two bytes becomes 12 34. The string
// must already reach at + n, and higher bits that don't fit are dropped.
void put_be(std::string& s, size_t at, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; --i, v >>= 8) s[at + i] = (char)(uint8_t)v;
}

void append_be(std::string& s, uint64_t v, int n)
{
    s.append(n, '\0');
    put_be(s, s.size() - n, v, n);
}

std::string zstd_bytes(const std::string& in)
{
    std::string out(ZSTD_compressBound(in.size()), '\0');
    const size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd");
    out.resize(n);
    return out;
}

std::string deflate_bytes(const std::string& in)
{
    z_stream z{};
    // Negative window bits select raw deflate, without the zlib header and checksum. The buffer is
    // sized with deflateBound so that one Z_FINISH call can complete the stream.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, in.size()), '\0');
    z.next_in = (Bytef*)in.data();
    z.avail_in = (uInt)in.size();
    z.next_out = (Bytef*)out.data();
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A data sector whose sync and parity are exactly what the reader rebuilds.
bool ecc_rebuildable(const uint8_t* f)
{
    static const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    // Byte 15 is the sector mode; only modes 1 and 2 qualify.
    if (std::memcmp(f, sync, 12) != 0 || (f[15] != 1 && f[15] != 2)) return false;
    uint8_t copy[2352];
    // Parity is regenerated in a copy and the whole sector compared. A sector with deliberately
    // wrong parity therefore differs and is stored in full.
    std::memcpy(copy, f, sizeof copy);
    PS1::cd_ecc_generate(copy);
    return std::memcmp(copy, f, sizeof copy) == 0;
}

std::string cd_zstd_hunk(const std::string& hunk, uint32_t frames, bool strip)
{
    // The result is one flag bit per frame, the two-byte length of the compressed sectors, those
    // sectors, then the compressed subcode. Each 2448-byte frame is split into 2352 sector bytes
    // and 96 subcode bytes, which are gathered into separate streams.
    std::string flags((frames + 7) / 8, '\0'), sectors, sub;
    for (uint32_t i = 0; i < frames; ++i) {
        std::string s = hunk.substr((size_t)i * 2448, 2352);
        if (strip && ecc_rebuildable(reinterpret_cast<const uint8_t*>(s.data()))) {
            // Flags fill each byte from the lowest bit: frame 10 sets bit 2 of byte 1.
            flags[i / 8] = (char)(flags[i / 8] | 1 << (i % 8));
            std::memset(s.data(), 0, 12);
            // The parity area runs from 0x81C (2076) to the sector's end: 2076 + 276 = 2352.
            // Zeroing it is lossless only because ecc_rebuildable proved it can be recomputed.
            std::memset(s.data() + 0x81C, 0, 276);
        }
        sectors += s;
        sub += hunk.substr((size_t)i * 2448 + 2352, 96);
    }
    const std::string cs = zstd_bytes(sectors);
    std::string out = flags;
    // Two bytes hold at most 65535, so a hunk's compressed sectors must stay below that.
    append_be(out, cs.size(), 2);
    return out + cs + zstd_bytes(sub);
}

// Writes `bits` of `v` MSB first.
struct BitWriter {
    std::string bytes;
    // Starting at 8 makes the first bit open a new byte.
    int used = 8;
    void put(uint64_t v, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            if (used == 8) {
                bytes.push_back('\0');
                used = 0;
            }
            // Writing 4 in four bits gives 0x40, and writing it again completes the byte as 0x44.
            if (v >> i & 1) bytes.back() = (char)(bytes.back() | 0x80 >> used);
            ++used;
        }
    }
};

}  // namespace

std::string lzma_bytes(const std::string& in, uint32_t preset)
{
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, preset)) throw std::runtime_error("lzma preset");
    // The dictionary spans the whole input, but never less than LZMA's 4096-byte minimum.
    opt.dict_size = in.size() < 4096 ? 4096 : (uint32_t)in.size();
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::string out(in.size() + in.size() / 2 + 1024, '\0');
    size_t n = 0;
    // Raw encoding writes no header, so the stream doesn't carry lc, lp, pb or the dictionary
    // size; a decoder has to be given matching values.
    if (lzma_raw_buffer_encode(filters, nullptr, (const uint8_t*)in.data(), in.size(), (uint8_t*)out.data(), &n,
                               out.size()) != LZMA_OK)
        throw std::runtime_error("lzma");
    out.resize(n);
    return out;
}

bool have_chdman() { return std::filesystem::exists(kChdman); }

bool chdman_createcd(const std::string& cue, const std::string& out, const std::string& codecs, std::string* log)
{
    // chdman 0.251 can write maps it cannot read back itself (seen with very
    // small images), so every fixture is verified before use.
    const auto r = run_program(kChdman, {"createcd", "-f", "-i", cue, "-o", out, "-c", codecs});
    const auto v = r.status == 0 ? run_program(kChdman, {"verify", "-i", out}) : RunResult{};
    if (log) *log = r.output + v.output;
    return r.status == 0 && v.status == 0;
}

std::vector<DiscForm> write_disc_forms(const std::string& dir, const std::vector<std::array<uint8_t, 2048>>& user,
                                       std::string* log)
{
    namespace kit = qtest::disc;
    std::vector<DiscForm> forms;
    const std::string iso = dir + "/disc.iso";
    write_file(iso, kit::cooked_bytes(user));
    forms.push_back({".iso", iso});
    write_file(dir + "/mode1.bin", kit::cooked_bytes(user));
    write_file(dir + "/mode1.cue", kit::cue_text({{"mode1.bin", {kit::CueTrackSpec{1, "MODE1/2048"}}}}));
    forms.push_back({"cue MODE1/2048", dir + "/mode1.cue"});
    write_file(dir + "/mode2.bin", kit::encode_mode2_form1(user, 0));
    write_file(dir + "/mode2.cue", kit::cue_text({{"mode2.bin", {kit::CueTrackSpec{1, "MODE2/2352"}}}}));
    forms.push_back({"cue MODE2/2352", dir + "/mode2.cue"});
    // Without chdman the three plain forms are still returned, so callers must not expect a fixed
    // number.
    if (!have_chdman()) {
        if (log) *log = "chdman is not installed";
        return forms;
    }
    std::string out;
    // A failed conversion drops only its own form and adds chdman's output to the log.
    if (chdman_createcd(iso, dir + "/mode1.chd", "cdzl", &out))
        forms.push_back({"CHD MODE1", dir + "/mode1.chd"});
    else if (log)
        *log += out;
    if (chdman_createcd(dir + "/mode2.cue", dir + "/mode2.chd", "cdzl", &out))
        forms.push_back({"CHD MODE2", dir + "/mode2.chd"});
    else if (log)
        *log += out;
    return forms;
}

std::string frames_of(const std::vector<TrackData>& tracks)
{
    std::string out;
    for (const auto& t : tracks) {
        const size_t n = t.sectors.size() / 2352;
        for (size_t i = 0; i < n; ++i) {
            std::string s = t.sectors.substr(i * 2352, 2352);
            // CHD keeps audio samples big-endian, so the two bytes of each 16-bit sample are
            // swapped; data sectors stay as they are.
            if (t.audio)
                for (size_t k = 0; k < s.size(); k += 2) std::swap(s[k], s[k + 1]);
            out += s;
            out.append(96, '\0');
        }
        // Pads each track to a multiple of four frames: 5 sectors get 3 empty frames, while 8 get
        // none because of the outer remainder.
        out.append(((4 - n % 4) % 4) * 2448, '\0');
    }
    return out;
}

std::string cht2(int track, const std::string& type, int frames, int pregap, const std::string& pgtype)
{
    return "TRACK:" + std::to_string(track) + " TYPE:" + type + " SUBTYPE:NONE FRAMES:" + std::to_string(frames) +
           " PREGAP:" + std::to_string(pregap) + " PGTYPE:" + pgtype + " PGSUB:NONE POSTGAP:0";
}

std::string build_chd(const Build& b)
{
    const uint32_t hunk_bytes = b.frames_per_hunk * 2448;
    // Rounded up, so a partly filled last hunk counts. It is padded with zeros, while the size
    // stored at 0x20 remains that of the unpadded frames.
    const uint32_t hunks = (uint32_t)((b.frames.size() + hunk_bytes - 1) / hunk_bytes);
    std::string padded = b.frames;
    padded.resize((size_t)hunks * hunk_bytes, '\0');

    std::string file(124, '\0');
    std::memcpy(file.data(), "MComprHD", 8);
    put_be(file, 8, 124, 4);
    put_be(file, 12, 5, 4);
    const uint32_t slots[4] = {CHD_CODEC_CD_ZSTD, CHD_CODEC_ZSTD, CHD_CODEC_ZLIB, CHD_CODEC_LZMA};
    // In an uncompressed file the four codec slots stay zero.
    if (!b.uncompressed_file)
        for (int i = 0; i < 4; ++i) put_be(file, 16 + 4 * i, slots[i], 4);
    put_be(file, 0x20, b.frames.size(), 8);
    put_be(file, 0x38, hunk_bytes, 4);
    put_be(file, 0x3C, 2448, 4);

    // Metadata list right after the header.
    put_be(file, 0x30, b.metadata.empty() ? 0 : file.size(), 8);
    for (size_t i = 0; i < b.metadata.size(); ++i) {
        // The terminating zero is part of the stored text and counts in its length.
        const std::string text = b.metadata[i] + std::string(1, '\0');
        const size_t at = file.size();
        file.append(b.tag);
        append_be(file, 1, 1);
        append_be(file, text.size(), 3);
        // An entry's header is 16 bytes: tag 4, flags 1, length 3, next offset 8. The next entry
        // thus starts at at + 16 + text size, and zero ends the list. This needs b.tag to be
        // exactly four characters.
        append_be(file, i + 1 < b.metadata.size() ? at + 16 + text.size() : 0, 8);
        file += text;
    }

    if (b.uncompressed_file) {
        const size_t map_at = file.size();
        put_be(file, 0x28, map_at, 8);
        file.append((size_t)hunks * 4, '\0');
        // This map stores file positions in units of whole hunks, so the data must begin on a hunk
        // boundary. With 8 frames per hunk (19584 bytes) and a short header, the first hunk lands
        // at 19584 and its map entry is 1.
        file.resize((file.size() + hunk_bytes - 1) / hunk_bytes * hunk_bytes, '\0');
        for (uint32_t i = 0; i < hunks; ++i) {
            put_be(file, map_at + 4 * i, file.size() / hunk_bytes, 4);
            file += padded.substr((size_t)i * hunk_bytes, hunk_bytes);
        }
        return file;
    }

    // Hunks, then the compressed map. Types: 0 cdzs, 1 zstd, 2 zlib, 3 lzma, 4 stored, 5 self.
    struct Entry {
        uint8_t type;
        uint32_t length;
        uint64_t offset;
        uint16_t crc;
    };
    std::vector<Entry> entries;
    const uint64_t first_offset = file.size();
    for (uint32_t i = 0; i < hunks; ++i) {
        const std::string hunk = padded.substr((size_t)i * hunk_bytes, hunk_bytes);
        // Taken over the uncompressed hunk, whichever codec stores it. Hunks listed in wrong_crc
        // get a value one too high while their data stays intact.
        uint16_t crc = chd_crc16(hunk.data(), hunk.size());
        if (b.wrong_crc.count(i)) crc = (uint16_t)(crc + 1);
        // The codec list repeats over the hunks and must not be empty, since its size is the
        // divisor.
        HunkCodec c = b.codecs[i % b.codecs.size()];
        uint32_t same = i;
        if (c == HunkCodec::SelfCopy) {
            // Finds the first earlier hunk with equal content, passing over those that are copies
            // themselves, so a copy always refers to stored data. With no match the hunk is stored
            // uncompressed.
            for (uint32_t k = 0; k < i && same == i; ++k)
                if (entries[k].type != 5 && padded.compare((size_t)k * hunk_bytes, hunk_bytes, hunk) == 0) same = k;
            if (same == i) c = HunkCodec::Uncompressed;
        }
        std::string stored;
        uint8_t type = 4;
        switch (c) {
        case HunkCodec::CdZstd: type = 0; stored = cd_zstd_hunk(hunk, b.frames_per_hunk, b.strip_ecc); break;
        case HunkCodec::Zstd: type = 1; stored = zstd_bytes(hunk); break;
        case HunkCodec::Zlib: type = 2; stored = deflate_bytes(hunk); break;
        case HunkCodec::Lzma: type = 3; stored = lzma_bytes(hunk, 6); break;
        case HunkCodec::Uncompressed: type = 4; stored = hunk; break;
        // A copy adds no data to the file, and its offset field holds a hunk number instead of a
        // byte position.
        case HunkCodec::SelfCopy: entries.push_back({5, 0, same, 0}); continue;
        }
        // Recorded before the data is appended, so file.size() is where this hunk begins.
        entries.push_back({type, (uint32_t)stored.size(), file.size(), crc});
        file += stored;
    }

    // Every type gets a 4-bit code (all sixteen lengths 4), no run-length codes.
    BitWriter bw;
    for (int i = 0; i < 16; ++i) bw.put(4, 4);
    // With sixteen codes of equal length, each canonical code equals its type: type 2 is written
    // as 0010.
    for (const auto& e : entries) bw.put(e.type, 4);
    // Limits of the map: a compressed hunk may have up to 16777215 bytes, and a copy can only
    // refer to hunks 0 to 255.
    const int length_bits = 24, self_bits = 8;
    std::string raw;
    for (const auto& e : entries) {
        // Offsets aren't written to the bit stream; they follow from the first offset and the
        // lengths, so hunks must lie back to back in map order. Stored hunks omit the length, as
        // it is the hunk size.
        if (e.type <= 3) bw.put(e.length, length_bits);
        if (e.type <= 4) bw.put(e.crc, 16);
        if (e.type == 5) bw.put(e.offset, self_bits);
        // The expanded map, 12 bytes per hunk (1 + 3 + 6 + 2), exists only to compute the checksum
        // below and is not written to the file.
        append_be(raw, e.type, 1);
        append_be(raw, e.length, 3);
        append_be(raw, e.offset, 6);
        append_be(raw, e.crc, 2);
    }
    put_be(file, 0x28, file.size(), 8);
    // The map header takes 16 bytes: 4 + 6 + 2 and four single bytes. The bit stream follows
    // directly.
    append_be(file, bw.bytes.size(), 4);
    append_be(file, first_offset, 6);
    append_be(file, chd_crc16(raw.data(), raw.size()), 2);
    append_be(file, length_bits, 1);
    append_be(file, self_bits, 1);
    append_be(file, 0, 1);
    append_be(file, 0, 1);
    return file + bw.bytes;
}

}  // namespace qtest::chd
