/*
 * Fills one DiscIdentity from a disc image in a fixed order. identify_disc resolves the path,
 * toc_phase reads the table of contents and the SYSTEM.CNF serial through the ISO reader, and then
 * scan_chd or scan_plain checks the volume descriptor, searches the start of the data for a serial
 * and computes the CRC on request. The scans look for a serial only if toc_phase left it empty,
 * and a problem they meet replaces its message. Netplay expectations come last, for images other
 * than CHD, because they are judged against the table of contents fields.
 */
#include "cdrom/disc_identity.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <vector>

#include "cdrom/crc32.h"
#include "cdrom/cue_sheet.h"
#include "cdrom/disc_path.h"
#include "cdrom/iso_reader.h"
#include "cdrom/sector_codes.h"
#include "cdrom/sha256.h"

namespace QuarrinV4 {
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kPvdLba = 16;
constexpr uint32_t kChdScanSectors = 8192;
constexpr uint64_t kPlainScanBytes = 16u << 20;
constexpr uint64_t kCrcChunk = 1u << 20;
constexpr uint32_t kSystemCnfMax = 4096;

char up(char c) { return (char)std::toupper((unsigned char)c); }

// Sector 16 holds the first ISO9660 volume descriptor; type 1 with version 1 marks the primary
// one.
bool is_pvd(const uint8_t* s) { return s[0] == 1 && std::memcmp(s + 1, "CD001", 5) == 0 && s[6] == 1; }

std::string pvd_volume_id(const uint8_t* s)
{
    std::string v(reinterpret_cast<const char*>(s + 40), 32);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    return v;
}

// The expected serial, or its boot-file form (ABCD_123.45), occurs in the bytes.
bool serial_in(std::string_view bytes, const std::string& expected, const std::string& found)
{
    // The bytes are searched as they stand, so the expected serial is upper-cased first.
    // ABCD-12345 also gives ABCD_123.45; other shapes have no second form. An empty expected
    // serial would match everything, so callers test expected_serial_given first. The comparison
    // with found covers a serial that toc_phase read from outside the scanned bytes.
    std::string e = expected;
    for (char& c : e) c = up(c);
    std::string alt = e;
    if (e.size() == 10 && e[4] == '-') alt = e.substr(0, 4) + "_" + e.substr(5, 3) + "." + e.substr(8, 2);
    return bytes.find(e) != std::string_view::npos || bytes.find(alt) != std::string_view::npos ||
           (!found.empty() && found == e);
}

void set_region(DiscIdentity& id, const std::string& expected)
{
    // When no serial was found, the region is that of the expected serial, so it then describes
    // what the caller asked for and not what the disc says.
    id.region = region_from_serial(id.serial.empty() ? expected : id.serial);
}

void toc_phase(DiscIdentity& id, const fs::path& mount)
{
    PS1::ISOReader r;
    if (!r.Open(mount.string())) {
        if (id.message.empty())
            id.message = "Could not mount the disc image for TOC inspection (missing track FILE or unreadable cue).";
        return;
    }
    id.toc_opened = true;
    uint8_t s[PS1::kUserSectorBytes];
    if (r.ReadSector(kPvdLba, s) && is_pvd(s)) {
        std::vector<uint8_t> cnf(kSystemCnfMax);
        const uint64_t n = r.ReadFile("SYSTEM.CNF", cnf.data(), cnf.size());
        id.serial = scan_boot_serial(std::string_view(reinterpret_cast<const char*>(cnf.data()), (size_t)n));
    }
    id.tracks = std::max(1, r.TrackCount());
    id.leadout_lba = r.GetSectorCount();
    id.toc_fingerprint = sha256_hex(disc_toc_text(r));
}

void scan_chd(DiscIdentity& id, const fs::path& mount, const std::string& expected, uint32_t expected_crc,
              bool check_crc, bool compute_crc)
{
    PS1::ISOReader r;
    if (!r.Open(mount.string())) {
        id.message = "Could not open or decode the CHD disc image. " + r.LastError();
        return;
    }
    id.opened = true;
    uint8_t s[PS1::kRawSectorBytes];
    if (!r.ReadSector(kPvdLba, s) || !is_pvd(s)) {
        id.message = "No ISO9660 CD001 header was found in the CHD data track.";
        set_region(id, expected);
        return;
    }
    id.iso_found = true;
    id.volume_id = pvd_volume_id(s);
    const uint32_t n = std::min(r.GetSectorCount(), kChdScanSectors);
    // Sectors are joined end to end, so a serial that crosses a sector boundary is still found.
    std::string buf((size_t)n * PS1::kUserSectorBytes, '\0');
    bool ok = true;
    for (uint32_t l = 0; l < n && ok; ++l)
        ok = r.ReadSector(l, reinterpret_cast<uint8_t*>(&buf[(size_t)l * PS1::kUserSectorBytes]));
    if (!ok) {
        id.message = "The CHD header is present, but its data track could not be scanned: " + r.LastError() + ".";
    } else {
        if (id.serial.empty()) id.serial = scan_boot_serial(buf);
        if (id.expected_serial_given) id.serial_matches = serial_in(buf, expected, id.serial);
    }
    set_region(id, expected);
    if (!compute_crc) return;
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t l = 0; l < r.GetSectorCount(); ++l) {
        // One undecodable sector leaves the CRC uncomputed, since a value over part of the disc
        // would not identify it.
        if (!r.ReadRawSector(l, s)) {
            id.message = "The CHD opened, but a raw sector could not be decoded: " + r.LastError() + ".";
            id.crc_computed = false;
            return;
        }
        crc = crc32_update(crc, s, sizeof s);
    }
    id.crc32 = r.GetSectorCount() ? ~crc : 0;
    id.crc_computed = true;
    if (check_crc) id.crc_matches = id.crc32 == expected_crc;
}

// Returns false when the data file could not be opened.
bool scan_plain(DiscIdentity& id, const fs::path& data, const std::string& resolution_message,
                const std::string& expected, uint32_t expected_crc, bool check_crc, bool compute_crc)
{
    // A cue sheet left as the data path has no usable data file: its text is
    // not an image, and the resolution's message says what is missing. A
    // directory opens here as a stream that reads nothing: it is no image.
    std::ifstream in;
    std::error_code ec;
    if (!path_has_extension_ci(data, ".cue") && !fs::is_directory(data, ec)) in.open(data, std::ios::binary);
    if (!in.is_open()) {
        id.message = resolution_message.empty() ? "Could not open the disc image or its CUE-referenced BIN file."
                                                : resolution_message;
        return false;
    }
    id.opened = true;
    in.seekg(0, std::ios::end);
    const std::streamoff size_off = in.tellg();
    const uint64_t size = size_off > 0 ? (uint64_t)size_off : 0;
    if (size == 0) {
        id.message = "The disc image file \"" + data.filename().string() + "\" is empty (0 bytes), so it holds no disc.";
        set_region(id, expected);
        return true;
    }
    uint8_t s[PS1::kUserSectorBytes];
    // A short read sets the fail flag, and a seek does nothing while it is set; clearing before
    // and after keeps one failed probe from spoiling the next read. Fewer than n bytes count as
    // failure.
    auto read_at = [&](uint64_t at, void* dst, uint64_t n) {
        in.clear();
        in.seekg((std::streamoff)at);
        in.read(static_cast<char*>(dst), (std::streamsize)n);
        const bool got = (uint64_t)in.gcount() == n;
        in.clear();
        return got;
    };
    // A raw image has 2352-byte sectors with 24 bytes before the user data, so the descriptor
    // starts at 16 * 2352 + 24 = 37656. The size test adds its 2048 bytes: 39704.
    bool found = size >= 39704 && read_at(37656, s, sizeof s) && is_pvd(s);
    // An image of bare 2048-byte sectors has the descriptor at 16 * 2048 = 32768, ending at 34816.
    if (!found) found = size >= 34816 && read_at(32768, s, sizeof s) && is_pvd(s);
    // Without a descriptor the serial search and the CRC are both skipped, so crc_computed stays
    // false even when a CRC was asked for.
    if (!found) {
        id.message = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";
        set_region(id, expected);
        return true;
    }
    id.iso_found = true;
    id.volume_id = pvd_volume_id(s);
    std::string buf((size_t)std::min(size, kPlainScanBytes), '\0');
    if (!read_at(0, buf.data(), buf.size())) {
        id.message = "The ISO header is present, but the image could not be scanned.";
    } else {
        if (id.serial.empty()) id.serial = scan_boot_serial(buf);
        if (id.expected_serial_given) id.serial_matches = serial_in(buf, expected, id.serial);
    }
    set_region(id, expected);
    if (compute_crc) {
        std::vector<char> chunk(kCrcChunk);
        uint32_t crc = 0xFFFFFFFFu;
        in.clear();
        in.seekg(0);
        // The last read is short and ends the loop, yet gcount still gives its bytes: 2.5 MiB is
        // read as 1, 1 and 0.5 MiB. A size that is an exact multiple of the chunk ends with a read
        // of 0 bytes, which leaves the CRC unchanged.
        while (in) {
            in.read(chunk.data(), (std::streamsize)chunk.size());
            crc = crc32_update(crc, chunk.data(), (uint64_t)in.gcount());
        }
        id.crc32 = ~crc;
        id.crc_computed = true;
        if (check_crc) id.crc_matches = id.crc32 == expected_crc;
    }
    return true;
}

}  // namespace

std::string scan_boot_serial(std::string_view b)
{
    static const char kTag[] = "cdrom:";
    // Each tag is tried until one yields a serial. cdrom:\ABCD_123.45;1 loses the backslash, stops
    // at the semicolon, drops punctuation to ABCD12345 and returns ABCD-12345. Writing the bound
    // as i + 6 keeps it right for input shorter than the tag, where a subtraction would wrap.
    for (size_t i = 0; i + 6 < b.size(); ++i) {
        bool tag = true;
        for (size_t k = 0; k < 6 && tag; ++k) tag = std::tolower((unsigned char)b[i + k]) == kTag[k];
        if (!tag) continue;
        size_t p = i + 6;
        while (p < b.size() && (b[p] == '\\' || b[p] == '/')) ++p;
        std::string got;
        // The length limit stops a tag inside binary data from collecting a long run of bytes.
        while (p < b.size() && got.size() < 33) {
            const char c = b[p];
            if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') break;
            got += c;
            ++p;
        }
        const size_t slash = got.find_last_of("\\/");
        if (slash != std::string::npos) got = got.substr(slash + 1);
        std::string an;
        for (char c : got)
            if (std::isalnum((unsigned char)c)) an += up(c);
        // Nine characters are needed, and this test also keeps the an[k] reads below in range. A
        // name such as PSX.EXE leaves six, so the search moves on to the next tag.
        if (an.size() <= 8) continue;
        bool shape = true;
        for (int k = 0; k < 4; ++k) shape = shape && std::isalpha((unsigned char)an[k]);
        for (int k = 4; k < 9; ++k) shape = shape && std::isdigit((unsigned char)an[k]);
        if (shape) return an.substr(0, 4) + "-" + an.substr(4, 5);
    }
    return "";
}

std::string region_from_serial(const std::string& serial)
{
    if (serial.size() < 4) return "";
    std::string p = serial.substr(0, 4);
    for (char& c : p) c = up(c);
    for (const char* s : {"SCUS", "SLUS", "LSP9"})
        if (p == s) return "NTSC-U";
    for (const char* s : {"SCES", "SLES", "SCED", "SLED"})
        if (p == s) return "PAL";
    for (const char* s : {"SCPS", "SLPS", "SLPM", "SCPM", "ESPM"})
        if (p == s) return "NTSC-J";
    return "";
}

std::string disc_toc_text(const PS1::ISOReader& r)
{
    // Peers compare a hash of this text, so changing a label, the order or a line break changes
    // the fingerprint of every disc. Tracks are numbered from 1.
    const int tracks = std::max(1, r.TrackCount());
    std::string t = fmt::format("quarrin-toc-v1\ntracks={}\nleadout={}\n", tracks, r.GetSectorCount());
    for (int i = 1; i <= tracks; ++i)
        t += fmt::format("t={},a={},start={},pregap={}\n", i, r.TrackIsAudio(i) ? 1 : 0, r.TrackStartLBA(i),
                         r.TrackPregapLBA(i));
    return t;
}

std::string sha256_hex(std::string_view bytes)
{
    uint8_t d[32];
    psx_sha256_compute(bytes.data(), bytes.size(), d);
    std::string s;
    for (uint8_t b : d) s += fmt::format("{:02x}", b);
    return s;
}

void apply_netplay_disc_expect(DiscIdentity& id, const NetplayDiscExpect& e)
{
    id.netplay_ok = true;
    id.netplay_message.clear();
    // The checks stop at the first failure, so netplay_message names one problem even when several
    // apply.
    auto fail = [&](std::string m) {
        id.netplay_ok = false;
        id.netplay_message = std::move(m);
    };
    if (!id.toc_opened) return fail("Disc TOC could not be opened for netplay.");
    if (e.require_full_cue == 1 && (!id.uses_cue || id.cue_fell_back))
        return fail("Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.");
    if (e.track_count > 0 && e.track_count != id.tracks) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "Disc has %d track(s); netplay requires %d (use the supported multi-track .cue dump).",
                      id.tracks, e.track_count);
        return fail(buf);
    }
    if (e.leadout_given == 1 && e.leadout_lba != id.leadout_lba)
        return fail(fmt::format("Disc lead-out LBA {} != required {}.", id.leadout_lba, e.leadout_lba));
    if (!e.toc_fingerprint.empty() && e.toc_fingerprint != id.toc_fingerprint)
        return fail("Disc TOC fingerprint does not match this build's required dump.");
}

DiscIdentity identify_disc(const fs::path& path, const std::string& expected_serial, uint32_t expected_crc,
                           bool check_crc, bool compute_crc, const NetplayDiscExpect* expect)
{
    DiscIdentity id;
    id.expected_serial_given = !expected_serial.empty();
    id.crc_check_requested = check_crc;
    const DiscPathResolution res = resolve_disc_path(path);
    id.uses_cue = res.uses_cue;
    id.cue_fell_back = res.fell_back;
    id.replaced_by_cue = res.replaced_by_cue;

    toc_phase(id, res.mount_path);

    std::string mount_ext = res.mount_path.extension().string();
    for (char& c : mount_ext) c = (char)std::tolower((unsigned char)c);
    if (mount_ext == ".chd") {
        // CHD images are not held to a netplay expectation: netplay OK stays set.
        scan_chd(id, res.mount_path, expected_serial, expected_crc, check_crc, compute_crc);
        return id;
    }
    // scan_plain stands first in the condition so that it runs in every non-CHD case. Netplay is
    // ruled out here only if neither the data file nor the table of contents opened; with an
    // expectation, apply_netplay_disc_expect sets the flag itself.
    if (!scan_plain(id, res.data_path, res.message, expected_serial, expected_crc, check_crc, compute_crc) &&
        !expect && !id.toc_opened)
        id.netplay_ok = false;
    if (expect) apply_netplay_disc_expect(id, *expect);
    return id;
}

}  // namespace QuarrinV4
