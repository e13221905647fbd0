// discinfo: what the runtime sees of a disc image: how the path resolves,
// the track table, the ISO9660 volume, boot serial, region and the TOC
// fingerprint netplay peers compare.
//
//   discinfo <image> [--crc] [--serial SLUS-12345]
#include <cstdio>
#include <cstring>
#include <string>

#include "cdrom/chd.h"
#include "cdrom/disc_identity.h"
#include "cdrom/disc_path.h"
#include "cdrom/iso_reader.h"
#include "cdrom/sector_codes.h"

namespace {

// Formats a sector number as minutes:seconds:frames, with 75 frames to a second and so 4,500 to a
// minute. The offset is added first because disc times count from the absolute start: an absolute
// value of 4650 gives 01:02:00. Minutes are not wrapped, and even the largest 32-bit value fits
// the buffer.
std::string msf(uint32_t lba)
{
    const uint32_t a = lba + PS1::kLbaToAbsolute;
    char b[16];
    std::snprintf(b, sizeof b, "%02u:%02u:%02u", a / 4500, a / 75 % 60, a % 75);
    return b;
}

// Opens the image a second time, through the CHD library itself and apart from the ISOReader. If
// that fails it prints nothing, and the rest of the report goes on.
void print_chd_codecs(const std::string& path)
{
    chd_file* f = nullptr;
    if (chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &f) != CHDERR_NONE) return;
    // The header belongs to the open file, so it must not be used after chd_close.
    const chd_header* h = chd_get_header(f);
    std::printf("chd: %u hunks of %u bytes, codecs", h->hunk_count, h->hunk_bytes);
    // A codec is a four-character code with its first letter in the top byte; unused slots are
    // zero and are skipped.
    for (uint32_t c : h->compression)
        if (c) std::printf(" %c%c%c%c", (char)(c >> 24), (char)(c >> 16), (char)(c >> 8), (char)c);
    std::printf("%s\n", h->compression[0] ? "" : " none");
    chd_close(f);
}

int usage()
{
    std::fprintf(stderr, "usage: discinfo <image.cue|.bin|.iso|.chd> [--crc] [--serial SERIAL]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string path, serial;
    bool crc = false;
    // A --serial without a value fails the i + 1 test and falls through to the dash branch, which
    // ends in usage. A second image path ends there too.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--crc")) crc = true;
        else if (!std::strcmp(argv[i], "--serial") && i + 1 < argc) serial = argv[++i];
        else if (argv[i][0] == '-' || !path.empty()) return usage();
        else path = argv[i];
    }
    if (path.empty()) return usage();

    const QuarrinV4::DiscPathResolution res = QuarrinV4::resolve_disc_path(path);
    std::printf("image: %s\n", res.requested.string().c_str());
    std::printf("mounted: %s\n", res.mount_path.string().c_str());
    std::printf("data file: %s\n", res.data_path.string().c_str());
    if (!res.message.empty()) std::printf("note: %s\n", res.message.c_str());

    PS1::ISOReader r;
    if (!r.Open(res.mount_path.string())) {
        std::fprintf(stderr, "discinfo: %s\n", r.LastError().c_str());
        return 1;
    }
    if (r.IsCHD()) print_chd_codecs(r.GetBinPath());
    std::printf("tracks: %d\n", r.TrackCount());
    for (const auto& t : r.Tracks())
        std::printf("  track %02d %-5s start %6u (%s) pregap %6u\n", t.number, t.audio ? "audio" : "data",
                    t.start_lba, msf(t.start_lba).c_str(), t.pregap_lba);
    std::printf("lead-out: %u (%s)\n", r.GetSectorCount(), msf(r.GetSectorCount()).c_str());

    uint8_t s[PS1::kUserSectorBytes];
    // The order of the tests matters: s is uninitialised until ReadSector succeeds. ISO9660 puts
    // the volume descriptors from sector 16 on, where type 1 followed by CD001 marks the primary
    // one.
    const bool pvd = r.ReadSector(16, s) && s[0] == 1 && std::memcmp(s + 1, "CD001", 5) == 0;
    if (pvd) {
        // Two numbers share the value: the low half is the sector, the high half the size.
        // 0x0000080000000016 means sector 22 and 2048 bytes.
        const uint64_t root = r.GetRootDirectory();
        std::printf("sector 16: primary volume descriptor, root directory at %u (%u bytes)\n", (uint32_t)root,
                    (uint32_t)(root >> 32));
    } else {
        std::printf("sector 16: no ISO9660 primary volume descriptor\n");
    }

    // Receives the path as the user typed it, not the resolved mount path that the reader opened.
    const QuarrinV4::DiscIdentity id = QuarrinV4::identify_disc(path, serial, 0, false, crc, nullptr);
    std::printf("volume id: %s\n", id.volume_id.c_str());
    std::printf("serial: %s\n", id.serial.empty() ? "(none)" : id.serial.c_str());
    std::printf("region: %s\n", id.region.empty() ? "(unknown)" : id.region.c_str());
    if (!serial.empty()) std::printf("serial matches: %s\n", id.serial_matches ? "yes" : "no");
    if (id.crc_computed) std::printf("crc32: %08x\n", id.crc32);
    if (!id.message.empty()) std::printf("note: %s\n", id.message.c_str());
    std::printf("fingerprint: %s\n", id.toc_fingerprint.c_str());
    // No line break is added after the text, so the end marker starts a new line only when the
    // text ends with one.
    std::printf("--- toc ---\n%s--- end toc ---\n", QuarrinV4::disc_toc_text(r).c_str());
    return 0;
}
