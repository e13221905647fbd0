// CHD images for tests and benchmarks: made from cue/bin files by chdman, or built
// here (chdman cannot write zstd hunks, odd metadata or broken CRCs).
#pragma once
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace qtest::chd {

// Runs `chdman createcd` with one codec list ("cdlz", "cdzl", "cdfl").
// Returns false (with the tool's output in `log`) when it fails.
bool chdman_createcd(const std::string& cue, const std::string& out, const std::string& codecs, std::string* log);
bool have_chdman();

struct TrackData {
    std::string sectors;  // 2352-byte sectors as in a .bin (audio little-endian)
    bool audio = false;
};

// 2448-byte frames as CHD stores them: audio big-endian, 96 zero subcode
// bytes, every track padded to a multiple of four frames.
std::string frames_of(const std::vector<TrackData>& tracks);

// Raw LZMA1 with the CHD parameters (lc 3, lp 0, pb 2, the block as
// dictionary) at an xz preset; the stream ends with an end marker.
std::string lzma_bytes(const std::string& in, uint32_t preset);

enum class HunkCodec { CdZstd, Zstd, Zlib, Lzma, Uncompressed, SelfCopy };

struct Build {
    std::vector<std::string> metadata;  // one entry per track, in order
    std::string tag = "CHT2";
    std::string frames;
    uint32_t frames_per_hunk = 8;
    bool uncompressed_file = false;     // no codecs, plain map
    // Codec of hunk i is codecs[i % codecs.size()]; SelfCopy refers to an earlier
    // identical hunk (stored as is when there is none).
    std::vector<HunkCodec> codecs{HunkCodec::CdZstd};
    bool strip_ecc = true;              // cdzs: drop sync and ECC where they can be rebuilt
    std::set<uint32_t> wrong_crc;       // hunks whose stored CRC is off by one
};
std::string build_chd(const Build& b);

// One data track's user sectors written as each kind of image a player may
// bring: a plain .iso, a cue sheet over a MODE1/2048 bin, a cue sheet over a
// MODE2/2352 bin (Form 1 sectors), and the CHDs chdman makes of the .iso (one
// MODE1 track, stored cooked) and of the MODE2 cue. The CHD forms are left out
// when chdman is absent or fails (its output then goes to `log`).
struct DiscForm {
    std::string name, path;
};
std::vector<DiscForm> write_disc_forms(const std::string& dir, const std::vector<std::array<uint8_t, 2048>>& user,
                                       std::string* log = nullptr);

// "TRACK:%d TYPE:%s SUBTYPE:NONE FRAMES:%d PREGAP:%d PGTYPE:%s PGSUB:NONE POSTGAP:0"
std::string cht2(int track, const std::string& type, int frames, int pregap = 0, const std::string& pgtype = "MODE1");

}  // namespace qtest::chd
