// Writing disc images as these discs are mastered: an ISO9660 volume (system
// area, primary volume descriptor at 16, terminator at 17, path tables at
// 18..21, root directory at 22), raw 2,352-byte sectors with EDC/ECC, CD-DA
// tracks and cue sheets. Shared by the mkdisc tool and the tests' disc kit.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Quarrin::disc {

using UserSector = std::array<uint8_t, 2048>;

// Builds an ISO9660 volume. Names are stored upper-case with ";1" on files;
// paths use '/' (any depth).
class IsoBuilder {
public:
    explicit IsoBuilder(std::string volume_id = "QUARRIN") : volume_id_(std::move(volume_id)) {}

    void add_file(const std::string& path, std::string data);
    void add_directory(const std::string& path);
    // Pads the volume with zero sectors up to at least this many.
    void set_min_sectors(uint32_t n) { min_sectors_ = n; }

    // Throws std::runtime_error when the directory tree does not fit the
    // format (path table or a directory record larger than allowed).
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

// A SYSTEM.CNF booting cdrom:\<boot>;1 with the usual thread, event and stack settings.
std::string system_cnf(const std::string& boot_file);

// Whether `name` is a file name these discs can carry: 8.3 d-characters
// (A-Z, 0-9, _), upper or lower case.
bool valid_file_name(const std::string& name);

// Raw Mode 2 Form 1 sectors (subheader 00 00 08 00) for consecutive LBAs.
std::string encode_mode2_form1(const std::vector<UserSector>& user, uint32_t first_lba);
// Raw Mode 1 sectors for consecutive LBAs.
std::string encode_mode1(const std::vector<UserSector>& user, uint32_t first_lba);
// Cooked image bytes (2048 per sector).
std::string cooked_bytes(const std::vector<UserSector>& user);
// CD-DA samples (16-bit little-endian stereo) padded with silence to whole
// 2,352-byte sectors, after `pregap_frames` sectors of silence.
std::string audio_track(const std::string& pcm, uint32_t pregap_frames);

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

}  // namespace Quarrin::disc
