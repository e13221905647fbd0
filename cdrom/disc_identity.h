// What a disc image is: whether it opens, its ISO9660 volume, boot serial and
// region, its table of contents with a SHA-256 fingerprint, optionally a
// CRC-32 of its data, and whether it meets a netplay session's expectations.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace PS1 {
class ISOReader;
}

namespace QuarrinV4 {

struct DiscIdentity {
    bool opened = false;     // the image (or the data-track file) opened for the scan
    bool iso_found = false;  // a primary volume descriptor was found
    std::string volume_id;   // trailing spaces and tabs removed
    std::string serial;      // "ABCD-12345" or empty
    std::string region;      // "NTSC-U", "PAL", "NTSC-J" or empty
    bool expected_serial_given = false;
    bool serial_matches = false;
    bool crc_computed = false;
    uint32_t crc32 = 0;
    bool crc_check_requested = false;
    bool crc_matches = false;
    bool uses_cue = false;
    bool cue_fell_back = false;
    bool replaced_by_cue = false;
    bool toc_opened = false;  // the mount path opened as a disc image
    int32_t tracks = 0;
    uint32_t leadout_lba = 0;
    std::string toc_fingerprint;  // 64 lowercase hex digits, or empty
    bool netplay_ok = true;
    std::string netplay_message;
    std::string message;  // the last problem met, or empty
};

// What a netplay session requires of the disc.
struct NetplayDiscExpect {
    int32_t require_full_cue = 0;  // 1: a complete cue sheet
    int32_t track_count = 0;       // checked when > 0
    int32_t leadout_given = 0;     // 1: leadout_lba is checked
    uint32_t leadout_lba = 0;
    std::string toc_fingerprint;   // checked when not empty
};

DiscIdentity identify_disc(const std::filesystem::path& path, const std::string& expected_serial,
                           uint32_t expected_crc, bool check_crc, bool compute_crc, const NetplayDiscExpect* expect);
void apply_netplay_disc_expect(DiscIdentity& id, const NetplayDiscExpect& expect);

// The boot serial named by a "cdrom:" path in the bytes (a SYSTEM.CNF or the
// start of an image): four letters, '-', five digits; empty when none.
std::string scan_boot_serial(std::string_view bytes);
std::string region_from_serial(const std::string& serial);

// The table of contents as peers compare it ("quarrin-toc-v1" text), and its
// SHA-256 as lowercase hex.
std::string disc_toc_text(const PS1::ISOReader& reader);
std::string sha256_hex(std::string_view bytes);

}  // namespace QuarrinV4
