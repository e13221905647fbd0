#include "cdrom/disc_identity_kept.h"

#include <sys/stat.h>

#include <vector>

#include "cdrom/cue_sheet.h"
#include "cdrom/disc_path.h"

namespace QuarrinV4 {
namespace fs = std::filesystem;

namespace {

struct FileStamp {
    std::string path;
    bool exists = false;
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

struct Kept {
    bool valid = false;
    std::string path, expected_serial;
    bool compute_crc = false, check_crc = false;
    uint32_t expected_crc = 0;
    std::vector<FileStamp> stamps;
    DiscIdentity id;
};

Kept s_kept;

FileStamp stamp_of(const fs::path& p)
{
    FileStamp s;
    s.path = p.string();
    struct stat st {};
    if (::stat(s.path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.dev = (uint64_t)st.st_dev;
    s.ino = (uint64_t)st.st_ino;
    s.size = (uint64_t)st.st_size;
    s.mtime_s = (int64_t)st.st_mtim.tv_sec;
    s.mtime_ns = (int64_t)st.st_mtim.tv_nsec;
    s.ctime_s = (int64_t)st.st_ctim.tv_sec;
    s.ctime_ns = (int64_t)st.st_ctim.tv_nsec;
    return s;
}

// Everything the identity reads or its path resolution looks at: the given
// path and its folder (a bare image may be replaced by a cue beside it), the
// resolved mount and data files, and every file a mounted cue names.
std::vector<FileStamp> stamps_for(const fs::path& path)
{
    std::vector<FileStamp> v;
    const DiscPathResolution res = resolve_disc_path(path);
    v.push_back(stamp_of(res.requested));
    v.push_back(stamp_of(res.requested.parent_path()));
    v.push_back(stamp_of(res.mount_path));
    v.push_back(stamp_of(res.data_path));
    if (path_has_extension_ci(res.mount_path, ".cue")) {
        v.push_back(stamp_of(res.mount_path.parent_path()));
        for (const CueFileRef& f : parse_cue_sheet(res.mount_path).files) v.push_back(stamp_of(f.resolved_path));
    }
    return v;
}

}  // namespace

DiscIdentity identify_disc_kept(const fs::path& path, const std::string& expected_serial, uint32_t expected_crc,
                                bool check_crc, bool compute_crc)
{
    // Without a CRC computed, the expected CRC is never compared: only the
    // request itself shows in the result.
    std::vector<FileStamp> stamps = stamps_for(path);
    const Kept& k = s_kept;
    if (k.valid && k.path == path.string() && k.expected_serial == expected_serial && k.compute_crc == compute_crc &&
        (!compute_crc || (k.check_crc == check_crc && k.expected_crc == expected_crc)) && k.stamps == stamps) {
        DiscIdentity id = k.id;
        id.crc_check_requested = check_crc;
        return id;
    }
    Kept fresh;
    fresh.path = path.string();
    fresh.expected_serial = expected_serial;
    fresh.compute_crc = compute_crc;
    fresh.check_crc = check_crc;
    fresh.expected_crc = expected_crc;
    fresh.stamps = std::move(stamps);
    fresh.id = identify_disc(path, expected_serial, expected_crc, check_crc, compute_crc, nullptr);
    fresh.valid = true;
    s_kept = std::move(fresh);
    return s_kept.id;
}

void forget_kept_disc_identity() { s_kept = Kept(); }

}  // namespace QuarrinV4
