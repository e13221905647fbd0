// Feeds the input as the sectors from 16 on of a small disc image (byte 0
// picks a cooked .iso or a raw Mode 2 .bin and how many zero sectors follow)
// to the ISO9660 view of PS1::ISOReader (volume descriptor, root and
// first-level listings, look-ups by path, file reads) and to disc
// identification (SYSTEM.CNF boot serial and region, TOC fingerprint).
// Checks: a file read never returns more than asked or more than the file's
// size, and listings only hold entries that parse.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cdrom/disc_identity.h"
#include "cdrom/iso_reader.h"
#include "cdrom/sector_codes.h"

namespace {

constexpr uint32_t kFirstSector = 16;
constexpr uint64_t kMaxFileRead = 256u << 10;
constexpr size_t kMaxListed = 64;

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_iso_filesystem: property failed: %s\n", what);
        std::abort();
    }
}

bool write_image(const std::string& path, const uint8_t* data, size_t size, bool raw, uint32_t tail)
{
    const uint32_t sectors = kFirstSector + (uint32_t)((size + PS1::kUserSectorBytes - 1) / PS1::kUserSectorBytes) + tail;
    std::string out;
    out.reserve((size_t)sectors * (raw ? PS1::kRawSectorBytes : PS1::kUserSectorBytes));
    static const uint8_t subheader[4] = {0, 0, 8, 0};
    for (uint32_t lba = 0; lba < sectors; ++lba) {
        uint8_t user[PS1::kUserSectorBytes] = {};
        if (lba >= kFirstSector) {
            const size_t at = (size_t)(lba - kFirstSector) * PS1::kUserSectorBytes;
            if (at < size) std::memcpy(user, data + at, std::min(size - at, PS1::kUserSectorBytes));
        }
        if (raw) {
            uint8_t s[PS1::kRawSectorBytes];
            PS1::cd_encode_mode2_form1(s, lba, subheader, user);
            out.append(reinterpret_cast<const char*>(s), sizeof s);
        } else {
            out.append(reinterpret_cast<const char*>(user), sizeof user);
        }
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    return std::fclose(f) == 0 && ok;
}

void read_file(PS1::ISOReader& r, const std::string& path, uint64_t size)
{
    const uint64_t cap = size < kMaxFileRead ? size : kMaxFileRead;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[cap ? cap : 1]);
    const uint64_t got = r.ReadFile(path, buf.get(), cap);
    check(got <= cap && got <= size, "a file read stays within the capacity and the file");
    check(r.GetFileSize(path) == size || size == 0, "the size found is the size listed");
}

void exercise(const std::string& path)
{
    PS1::ISOReader r;
    if (!r.Open(path)) return;
    const uint64_t root = r.GetRootDirectory();
    r.ListFilesByLBA((uint32_t)root, (uint32_t)(root >> 32));
    const std::vector<PS1::ISOFileEntry> top = r.ListFiles("");
    size_t listed = 0;
    for (const auto& e : top) {
        if (++listed > kMaxListed) break;
        check(e.name != "." && e.name != "..", "listings leave out . and ..");
        if (!e.is_directory) {
            PS1::ISOFileEntry found;
            if (r.FindFile(e.name, found)) read_file(r, e.name, found.size);
            continue;
        }
        size_t inner = 0;
        for (const auto& f : r.ListFiles(e.name)) {
            if (++inner > 8) break;
            const std::string p = e.name + "/" + f.name;
            PS1::ISOFileEntry found;
            if (r.FindFile(p, found)) read_file(r, p, found.size);
            r.FindFile(e.name + "\\" + f.name, found);
        }
    }
    PS1::ISOFileEntry found;
    if (r.FindFile("SYSTEM.CNF", found)) read_file(r, "SYSTEM.CNF", found.size);
    r.FindFile("", found);
    r.FindFile("/", found);
    r.ListFiles("NOWHERE");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const bool raw = data[0] & 1;
    const uint32_t tail = (data[0] >> 1) & 7;
    // A folder of its own: identification looks for cue sheets beside the image.
    static const std::string dir = [] {
        std::string d = "/tmp/fuzz-disc-iso-" + std::to_string(getpid());
        mkdir(d.c_str(), 0700);
        return d;
    }();
    const std::string path = dir + (raw ? "/disc.bin" : "/disc.iso");
    if (!write_image(path, data + 1, size - 1, raw, tail)) return 0;
    exercise(path);

    const QuarrinV4::DiscIdentity id = QuarrinV4::identify_disc(path, "SLUS-00001", 0, false, true, nullptr);
    check(id.serial.empty() || id.serial.size() == 10, "a serial has the ABCD-12345 shape");
    QuarrinV4::region_from_serial(id.serial);
    std::remove(path.c_str());
    return 0;
}
