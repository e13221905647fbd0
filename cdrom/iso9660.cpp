// Read-only ISO9660 view of an open image: the primary volume descriptor,
// directory listings and files of the root and first-level directories.
#include <cctype>
#include <cstring>

#include "cdrom/iso_reader.h"
#include "cdrom/sector_codes.h"

namespace PS1 {
namespace {

constexpr uint32_t kPvdLba = 16;

std::string upper(std::string s)
{
    // The cast is needed because toupper is undefined for negative values, which a plain char
    // above 0x7F may hold.
    for (char& c : s) c = (char)std::toupper((unsigned char)c);
    return s;
}

}  // namespace

uint32_t ISOReader::Read733(const uint8_t* p)
{
    // ISO9660 stores these numbers twice, little-endian first; only that first half is read. The
    // bytes 00 08 00 00 give 0x800, or 2048.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

bool ISOReader::ParseVolumeDescriptor()
{
    uint8_t s[kUserSectorBytes];
    // Type 1 marks the primary descriptor, and "CD001" is the signature that follows it.
    if (!ReadSector(kPvdLba, s) || s[0] != 1 || std::memcmp(s + 1, "CD001", 5) != 0) return false;
    // The 32-byte name is padded with spaces, but spaces inside it are dropped too: "MY DISC"
    // becomes "MYDISC".
    volume_id_.clear();
    for (int i = 40; i < 72; ++i)
        if (s[i] != 0x00 && s[i] != 0x20) volume_id_ += (char)s[i];
    // The root directory's record is embedded at byte 156 and has the usual layout, with its
    // extent at +2 and its length at +10.
    root_lba_ = Read733(s + 156 + 2);
    root_bytes_ = Read733(s + 156 + 10);
    return true;
}

bool ISOReader::ParseDirectoryRecord(const uint8_t* r, ISOFileEntry& out)
{
    // A record has 33 fixed bytes before its name, so a length of 32 or less cannot hold one. This
    // test also keeps r[0] - 33 below from going negative.
    if (!r || r[0] <= 32 || r[32] == 0) return false;
    const uint8_t name_len = r[32];
    if (name_len > r[0] - 33) return false;  // the name must lie inside the record
    out.lba = Read733(r + 2);
    out.size = Read733(r + 10);
    out.is_directory = (r[25] & 0x02) != 0;
    // The one-byte names 0 and 1 stand for the directory itself and its parent.
    if (name_len == 1 && r[33] == 0) {
        out.name = ".";
    } else if (name_len == 1 && r[33] == 1) {
        out.name = "..";
    } else {
        out.name.clear();
        // The name stops at the version suffix, so "MAIN.EXE;1" is stored as "MAIN.EXE" and
        // lookups must leave the suffix out.
        for (int i = 0; i < name_len && r[33 + i] != ';'; ++i) out.name += (char)r[33 + i];
    }
    return true;
}

std::vector<ISOFileEntry> ISOReader::ListFilesByLBA(uint32_t lba, uint32_t length)
{
    std::vector<ISOFileEntry> out;
    if (!open_ || !length || !lba) return out;
    // Rounds up in 64 bits so that a length near 4 GiB does not wrap; 2049 bytes need 2 sectors.
    const uint32_t sectors = (uint32_t)(((uint64_t)length + kUserSectorBytes - 1) / kUserSectorBytes);
    // A length beyond the disc could only end in a failed read; do not allocate for it.
    if (sectors > GetSectorCount() || lba > GetSectorCount() - sectors) return out;
    // Sectors are read as the records reach them: a directory ends at its
    // first empty sector, so a record claiming gigabytes (over a pregap of
    // zeros, say) costs only the sectors that hold entries.
    const size_t extent = (size_t)sectors * kUserSectorBytes;
    std::vector<uint8_t> buf;
    // Grows buf until it covers `end` bytes. Growing may move the storage, so pointers into buf
    // are taken only after this call.
    auto read_to = [&](size_t end) {
        while (buf.size() < end) {
            const size_t at = buf.size();
            buf.resize(at + kUserSectorBytes);
            if (!ReadSector(lba + (uint32_t)(at / kUserSectorBytes), &buf[at])) return false;
        }
        return true;
    };
    size_t off = 0;
    while (off < length) {
        // A failed read discards the entries found so far: the caller gets an empty list, not a
        // partial one.
        if (!read_to(off + 1)) return {};
        const uint8_t len = buf[off];
        if (len == 0) {
            if (off % kUserSectorBytes == 0) break;
            // A zero length byte inside a sector is padding, and records resume at the next
            // sector: from offset 2000 the scan moves to 2048.
            off = (off / kUserSectorBytes + 1) * kUserSectorBytes;
            continue;
        }
        const size_t at = off;
        off += len;
        if (off > extent) break;
        if (!read_to(off)) return {};
        ISOFileEntry e;
        if (!ParseDirectoryRecord(&buf[at], e) || e.name == "." || e.name == "..") continue;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<ISOFileEntry> ISOReader::ListFiles(const std::string& directory)
{
    if (!open_) return {};
    // The root is needed in both cases, since a subdirectory is located through its entry there.
    std::vector<ISOFileEntry> root = ListFilesByLBA(root_lba_, root_bytes_);
    if (directory.empty()) return root;
    const std::string want = upper(directory);
    for (const auto& e : root)
        if (e.is_directory && upper(e.name) == want)
            return ListFilesByLBA(e.lba, e.size ? e.size : (uint32_t)kUserSectorBytes);
    return {};
}

bool ISOReader::FindFile(const std::string& path, ISOFileEntry& out)
{
    if (!open_) return false;
    // The path is split once, at its first '/', or at its first '\\' if it has no '/'. Without a
    // separator the name is looked up in the root.
    size_t sep = path.find('/');
    if (sep == std::string::npos) sep = path.find('\\');
    const std::string dir = sep == std::string::npos ? "" : path.substr(0, sep);
    const std::string name = upper(sep == std::string::npos ? path : path.substr(sep + 1));
    // Names match without regard to case and the first match wins. It may be a directory, which
    // out.is_directory tells.
    for (const auto& e : ListFiles(dir))
        if (upper(e.name) == name) {
            out = e;
            return true;
        }
    return false;
}

uint64_t ISOReader::ReadFile(const std::string& path, uint8_t* buffer, uint64_t capacity)
{
    ISOFileEntry e;
    if (!buffer || !FindFile(path, e)) return 0;
    // Copies at most the file's size and returns the bytes delivered, which is fewer when a sector
    // fails. Going through `s` keeps the last sector from overrunning the buffer: 3000 bytes are
    // copied as 2048 and then 952.
    const uint64_t n = capacity < e.size ? capacity : e.size;
    uint64_t done = 0;
    uint8_t s[kUserSectorBytes];
    for (uint64_t i = 0; done < n; ++i) {
        if ((uint64_t)e.lba + i > UINT32_MAX || !ReadSector((uint32_t)(e.lba + i), s)) break;
        const uint64_t take = n - done < kUserSectorBytes ? n - done : kUserSectorBytes;
        std::memcpy(buffer + done, s, (size_t)take);
        done += take;
    }
    return done;
}

uint32_t ISOReader::GetFileSize(const std::string& path)
{
    ISOFileEntry e;
    // A missing file and an empty one both give 0.
    return FindFile(path, e) ? e.size : 0;
}

}  // namespace PS1
