// Test-side disc kit: ISO9660 volumes, 2048- and 2352-byte images with EDC/ECC,
// CD-DA tracks and cue sheets, plus one standard two-track disc that several
// test programs share.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qtest::disc {

using UserSector = std::array<uint8_t, 2048>;

// Builds an ISO9660 volume as it appears on these discs: system area, primary
// volume descriptor at 16, terminator at 17, path tables at 18..21, the root
// directory at 22, then subdirectories and files. Names are stored upper-case
// with ";1" on files; paths use '/' (any depth).
class IsoBuilder {
public:
    explicit IsoBuilder(std::string volume_id = "QUARRIN_TEST") : volume_id_(std::move(volume_id)) {}

    void add_file(const std::string& path, std::string data);
    void add_directory(const std::string& path);
    // Pads the volume with zero sectors up to at least this many.
    void set_min_sectors(uint32_t n) { min_sectors_ = n; }

    std::vector<UserSector> build();

    // After build(): where a file or directory landed.
    uint32_t lba_of(const std::string& path) const { return lba_.at(path); }
    uint32_t root_lba() const { return lba_.at(""); }
    uint32_t root_bytes() const { return bytes_.at(""); }

private:
    struct Node {
        std::string name;  // on-disc name without version
        bool dir = false;
        std::string data;
        std::vector<int> children;
        int parent = -1;
        uint32_t lba = 0, bytes = 0;
    };
    int node_for_dir(const std::string& path);
    std::string full_path(int n) const;

    std::string volume_id_;
    uint32_t min_sectors_ = 0;
    std::vector<Node> nodes_ = std::vector<Node>(1, Node{"", true, {}, {}, -1, 0, 0});
    std::map<std::string, uint32_t> lba_, bytes_;
};

// One directory record (with the XA system-use field); `name` as stored,
// e.g. "FILE.BIN;1", "DIR", or "\0" / "\1" for the directory and its parent.
std::vector<uint8_t> directory_record(uint32_t lba, uint32_t bytes, bool dir, const std::string& name);

// A typical SYSTEM.CNF naming the boot file cdrom:\<boot>;1.
std::string system_cnf(const std::string& boot_file = "SLUS_123.45");

// Raw Mode 2 Form 1 sectors (subheader 00 00 08 00) for consecutive LBAs.
std::string encode_mode2_form1(const std::vector<UserSector>& user, uint32_t first_lba);
// Raw Mode 1 sectors for consecutive LBAs.
std::string encode_mode1(const std::vector<UserSector>& user, uint32_t first_lba);
// Cooked image bytes (2048 per sector).
std::string cooked_bytes(const std::vector<UserSector>& user);
// CD-DA sectors: 16-bit little-endian stereo, a pattern that differs in every byte
// position so that swapped or shifted samples show.
std::string audio_sectors(uint32_t count, uint32_t seed);

// Cue sheet text.
struct CueTrackSpec {
    int number = 1;
    std::string type = "MODE2/2352";  // AUDIO, MODE1/2048 ...
    int index00 = -1;                 // frames, -1 = none
    int index01 = 0;
    int pregap = 0;                   // PREGAP frames, 0 = none
    int postgap = 0;                  // POSTGAP frames, 0 = none
};
struct CueFileSpec {
    std::string name;
    std::vector<CueTrackSpec> tracks;
    std::string type = "BINARY";
};
std::string cue_text(const std::vector<CueFileSpec>& files);
std::string msf_text(int frames);

// The standard kit disc: <stem>.cue naming "<stem> (Track 1).bin" (Mode 2, 2352
// bytes, an ISO9660 volume "QUARRIN_TEST" with SYSTEM.CNF booting SLUS_123.45,
// a DATA folder with FILE.BIN and a SUB folder) and "<stem> (Track 2).bin" (CD-DA
// with INDEX 00 00:00:00 and INDEX 01 00:02:00).
struct KitDisc {
    std::string cue, bin1, bin2;
    uint32_t data_sectors = 0;   // track 1
    uint32_t audio_sectors = 0;  // track 2 file, pregap included
    uint32_t leadout() const { return data_sectors + audio_sectors; }
    uint32_t track2_pregap_lba() const { return data_sectors; }
    uint32_t track2_start_lba() const { return data_sectors + 150; }
    std::string file_bin;          // contents of DATA/FILE.BIN
    uint32_t file_bin_lba = 0;
};
constexpr uint32_t kKitDataSectors = 400;
constexpr uint32_t kKitAudioSectors = 150 + 300;
KitDisc write_kit_disc(const std::string& dir, const std::string& stem = "game");
// The data track's user sectors of the kit disc (the same on every call).
std::vector<UserSector> kit_data_track(std::string* file_bin = nullptr, uint32_t* file_bin_lba = nullptr);

}  // namespace qtest::disc
