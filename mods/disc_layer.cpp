// The mod disc layer: what the guest reads from the CD changes without the
// player's image file being touched. Plug-ins append Mode 2 extents after the
// disc's last sector and a CD-audio track list during activation; the plan's
// disc_raw and disc_user writes and overlays patch every sector as it is read
// (a raw Mode 2 Form 1 sector gets both passes, so a raw and a cooked read of
// one sector agree); the effective disc's ISO9660 files can be looked up and
// read with those patches applied. The CD-ROM facade gets answers only once
// disc patches are enabled for the session.
#include "mods/disc_layer.h"

#include "cdrom/iso_reader.h"
#include "cdrom/sector_codes.h"
#include "mods/disc_hooks.h"
#include "mods/guest_api.h"
#include "mods/plugin_context.h"
#include "mods/runtime_state.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace QuarrinV4 {

namespace {

// Holds both sides of the virtual disc, with RuntimeMods as their shared state. Plug-ins fill the
// extent and audio lists while activation is open, and the facade's queries see them only after
// enabling. Sector patches all go through patch_committed_disc_sector, whether the facade passes
// in a buffer or a file lookup reads the image itself. One failed guard sets
// disc_patches_rejected, which stops patching for later sectors and makes file reads fail.
// Appended data is kept as pointers into plug-in resources, so those bytes must outlive the lists.
constexpr uint32_t kExtentSectorBytes = 2336;  // a Mode 2 sector without sync and header
constexpr uint32_t kRaw = 2352;
constexpr uint32_t kUser = 2048;
constexpr uint32_t kDataEnd = 449850;   // 99:59:74 + 1 in LBA terms, the last address a data track can reach
constexpr uint32_t kAudioEnd = 449849;  // audio tracks keep one sector more room
constexpr uint32_t kMaxTracks = 98;
constexpr uint32_t kMaxFileBytes = 737280000;  // 360,000 sectors of 2048 bytes

RuntimeMods& state() { return runtime_mods(); }

// Asked by the facade's queries only. The file functions do without it, so a plug-in can already
// read patched files before the session enables disc patches.
bool enabled(const RuntimeMods& s) { return s.initialized && s.disc_patches_enabled; }

std::string effective_disc(const RuntimeMods& s)
{
    return (s.effective_disc_path.empty() ? s.stock_disc_path : s.effective_disc_path).string();
}

// Whether [pos, pos + len) lies inside [0, n).
bool fits(uint64_t pos, uint64_t len, uint64_t n) { return pos <= n && len <= n - pos; }

// One pass (raw or user) over a sector of `n` bytes; false when a guard failed.
bool patch_pass(RuntimeMods& s, uint32_t lba, bool raw, uint8_t* b, uint32_t n)
{
    // Raw and user patches live in separate byte spaces: a location is lba * 2352 plus the offset
    // in the one, lba * 2048 plus the offset in the other. User offset 32768 is thus the first
    // byte of LBA 16.
    const SectorIndex& writes = raw ? s.raw_write_index : s.user_write_index;
    const SectorIndex& overlays = raw ? s.raw_overlay_index : s.user_overlay_index;
    const ModPatchTarget target = raw ? ModPatchTarget::DiscRaw : ModPatchTarget::DiscUser;
    const uint64_t base = (uint64_t)lba * n, end = base + n;

    // Writes apply only whole: one whose guard reaches into the next sector never applies.
    auto applies = [&](const ModResolution::Write& w) {
        return w.target == target && w.location >= base && fits(w.location - base, w.expected.size(), n);
    };
    const auto wl = writes.find(lba);
    if (wl != writes.end()) {
        // All guards of the sector are compared before any write lands. A mismatch therefore
        // leaves the buffer as this pass found it, and no guard sees bytes that another write of
        // the same pass has changed.
        for (uint64_t i : wl->second) {
            if (i >= s.plan.writes.size() || !applies(s.plan.writes[i])) continue;
            const ModResolution::Write& w = s.plan.writes[i];
            const uint64_t at = w.location - base;
            for (size_t k = 0; k < w.expected.size(); ++k)
                if (b[at + k] != w.expected[k]) {
                    std::fprintf(stderr,
                                 "quarrin: disc mod plan %s rejected at LBA %u+%zu (expected-byte guard failed; disc "
                                 "overlay disabled)\n",
                                 s.plan.fingerprint.c_str(), lba, (size_t)(at + k));
                    // Holds for the whole disc, not just this sector: patch_committed_disc_sector
                    // returns early from now on. Sectors handed out earlier keep their patches.
                    s.disc_patches_rejected = true;
                    return false;
                }
        }
        for (uint64_t i : wl->second) {
            if (i >= s.plan.writes.size() || !applies(s.plan.writes[i])) continue;
            const ModResolution::Write& w = s.plan.writes[i];
            const uint64_t at = w.location - base;
            // Without fields the whole replacement is copied. With fields only the listed ranges
            // change, their offsets counting from the start of the write, and the bytes between
            // them stay as read.
            if (w.fields.empty()) {
                if (fits(at, w.replace.size(), n)) std::memcpy(b + at, w.replace.data(), w.replace.size());
                continue;
            }
            for (const ModResolution::Write::Field& f : w.fields)
                if (f.offset <= n && fits(at + f.offset, f.bytes.size(), n))
                    std::memcpy(b + at + f.offset, f.bytes.data(), f.bytes.size());
        }
    }

    // Overlays come after the writes and win where both touch a byte. They carry no guard.
    const auto ol = overlays.find(lba);
    if (ol != overlays.end())
        for (uint64_t i : ol->second) {
            if (i >= s.plan.overlays.size()) continue;
            const ModResolution::Overlay& v = s.plan.overlays[i];
            // Unlike a write, an overlay may span sectors, so each sector copies only its share. A
            // user overlay of 100 bytes at 34800 gives LBA 16, which covers 32768 to 34815, its
            // first 16 bytes at position 2032; LBA 17 gets the remaining 84 from payload position
            // 16.
            const uint64_t from = std::max(base, v.offset), to = std::min(end, v.offset + v.payload.size());
            if (from < to) std::memcpy(b + (from - base), v.payload.data() + (from - v.offset), to - from);
        }
    return true;
}

// The length n also sets the byte space, since offsets are computed as lba * n. It must be exactly
// 2352 for raw and 2048 for cooked data; a larger buffer length would shift all locations.
void patch_committed_disc_sector(uint32_t lba, bool raw, uint8_t* b, uint32_t n)
{
    RuntimeMods& s = state();
    if (!s.initialized || n == 0 || !b || s.disc_patches_rejected) return;
    // The user data of a Mode 2 Form 1 sector is also the disc_user byte space.
    const bool form1 = raw && n >= 24 + kUser && b[15] == 2 && (b[18] & 0x20) == 0;
    // The form was read from the header before this pass, which may itself change those bytes. The
    // user pass then runs on the raw pass's result, so its guards must expect bytes with the raw
    // patches in place.
    if (!patch_pass(s, lba, raw, b, n)) return;
    if (form1) patch_pass(s, lba, false, b + 24, kUser);
}

// --- the effective disc's ISO9660 view ---

// The 2048 user bytes of a data sector as the guest would read them.
bool read_effective_user_sector(PS1::ISOReader& r, uint32_t lba, uint8_t* out)
{
    RuntimeMods& s = state();
    uint8_t raw[kRaw];
    // A raw read is preferred because it lets raw patches take part and shows the sector's mode.
    // If it fails, the cooked read below gets the user patches alone.
    if (r.ReadRawSector(lba, raw)) {
        const uint8_t mode = raw[15];
        // Form 2 sectors are refused, as they do not carry 2048 bytes of file data in the layout
        // used here.
        if (mode != 1 && !(mode == 2 && (raw[18] & 0x20) == 0)) return false;
        patch_committed_disc_sector(lba, true, raw, kRaw);
        std::memcpy(out, raw + (mode == 1 ? 16 : 24), kUser);
        // For Mode 2 the call above already made both passes. A Mode 1 sector gets only the raw
        // one there, so its user pass follows on the extracted bytes.
        if (mode == 1) patch_committed_disc_sector(lba, false, out, kUser);
    } else {
        if (!r.ReadSector(lba, out)) return false;
        patch_committed_disc_sector(lba, false, out, kUser);
    }
    // An earlier rejection counts as well: once a guard has failed anywhere, file lookups and
    // reads fail instead of returning a partly patched view.
    return !s.disc_patches_rejected;
}

// Assembled byte by byte, so neither alignment nor the host's byte order matters.
uint32_t le32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

// Only ASCII letters change, independent of the locale.
std::string upper(std::string t)
{
    for (char& c : t)
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    return t;
}

struct FoundEntry {
    uint32_t lba = 0;
    uint32_t size = 0;
    bool directory = false;
};

// Looks `component` up in the directory `dir`; a damaged record ends the
// walk as not found. The walk never reads past the image's last sector, so a
// directory claiming gigabytes costs at most one pass over the disc.
bool find_in_directory(PS1::ISOReader& r, const FoundEntry& dir, const std::string& component, FoundEntry& out)
{
    const uint32_t disc_sectors = r.GetSectorCount();
    // Rounded up, so a directory of 2049 bytes has two sectors searched.
    const uint64_t sectors = ((uint64_t)dir.size + kUser - 1) / kUser;
    uint8_t sector[kUser];
    for (uint64_t k = 0; k < sectors; ++k) {
        const uint64_t lba = (uint64_t)dir.lba + k;
        if (lba >= disc_sectors) return false;
        if (!read_effective_user_sector(r, (uint32_t)lba, sector)) return false;
        for (uint32_t at = 0; at < kUser;) {
            const uint8_t* rec = sector + at;
            const uint32_t len = rec[0];
            // A zero length marks the unused rest of a sector. Records do not cross sector
            // borders, so the search goes on with the next sector.
            if (len == 0) break;
            // 33 fixed bytes and at least one of name make 34 the smallest record. The test comes
            // before the fields are read and keeps the whole record inside the buffer.
            if (len < 34 || at + len > kUser) return false;
            const uint32_t name_len = rec[32];
            if (33 + name_len > len) return false;
            std::string name((const char*)rec + 33, name_len);
            // The one-byte names 0 and 1 stand for the directory itself and its parent; emptied,
            // they cannot match any component.
            if (name_len == 1 && (rec[33] == 0 || rec[33] == 1)) name.clear();
            const size_t semi = name.find(';');
            // Drops the version, so "SYSTEM.CNF;1" is compared as "SYSTEM.CNF". The component must
            // come in upper case and without a version, or it will not match.
            if (semi != std::string::npos) name.resize(semi);
            if (!name.empty() && upper(name) == component) {
                // Within a record, the little-endian start LBA is at 2, the size in bytes at 10
                // and the flags at 25, where bit 1 marks a directory.
                out = {le32(rec + 2), le32(rec + 10), (rec[25] & 0x02) != 0};
                return true;
            }
            at += len;
        }
    }
    return false;
}

// Starts at the primary volume descriptor in sector 16, whose root directory record sits at byte
// 156, and descends one component at a time. Both slashes separate, and leading, doubled or
// trailing ones are skipped. A path made only of separators ends at the root and reports a
// directory.
bool find_effective_file(PS1::ISOReader& r, const std::string& path, uint32_t& lba, uint32_t& size, bool& is_dir)
{
    uint8_t pvd[kUser];
    if (!read_effective_user_sector(r, 16, pvd) || pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0) return false;
    FoundEntry cur{le32(pvd + 156 + 2), le32(pvd + 156 + 10), true};
    size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/' || path[i] == '\\') {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < path.size() && path[j] != '/' && path[j] != '\\') ++j;
        // A component after a plain file, or inside an empty directory, cannot be found.
        if (!cur.directory || cur.size < 1) return false;
        FoundEntry next;
        if (!find_in_directory(r, cur, upper(path.substr(i, j - i)), next)) return false;
        cur = next;
        i = j;
    }
    lba = cur.lba;
    size = cur.size;
    is_dir = cur.directory;
    return true;
}

enum class FileProblem { None, NoDisc, CannotOpen, NotFound, Size };

// The checks every file operation shares; `r` is left open on success.
FileProblem open_file(PS1::ISOReader& r, const char* path, uint32_t& lba, uint32_t& size)
{
    lba = size = 0;
    const RuntimeMods& s = state();
    const std::string disc = effective_disc(s);
    if (disc.empty()) return FileProblem::NoDisc;
    if (!r.Open(disc)) return FileProblem::CannotOpen;
    bool dir = false;
    uint32_t at = 0, bytes = 0;
    if (!find_effective_file(r, path, at, bytes, dir) || dir) return FileProblem::NotFound;
    // Set before the size is judged, so that the caller can name the unsupported size in its
    // message.
    lba = at;
    size = bytes;
    return bytes >= 1 && bytes <= kMaxFileBytes ? FileProblem::None : FileProblem::Size;
}

// Copies the file's sectors; `whole` keeps full sectors (the destination
// holds the size rounded up to 2048). 0 when all were read, else the
// failing LBA + 1.
uint64_t read_file_sectors(PS1::ISOReader& r, uint32_t lba, uint32_t size, uint8_t* out, bool whole)
{
    uint8_t sector[kUser];
    for (uint32_t done = 0, k = 0; done < size; ++k) {
        const uint32_t take = std::min(kUser, size - done);
        // Without `whole`, the last partial sector goes through the local buffer. A file of 5000
        // bytes takes 2048, 2048 and 904: those 904 are copied out of `sector`, and nothing is
        // written past byte 5000. With `whole` the third sector lands in place and the destination
        // needs 6144 bytes.
        uint8_t* to = whole || take == kUser ? out + done : sector;
        // The added 1 keeps a failure at LBA 0 apart from the 0 that means success; the sum is
        // 64-bit so that it cannot wrap.
        if ((uint64_t)lba + k > UINT32_MAX || !read_effective_user_sector(r, lba + k, to)) return (uint64_t)lba + k + 1;
        if (to == sector) std::memcpy(out + done, sector, take);
        done += take;
    }
    return 0;
}

bool usable_path(const char* path) { return path && *path; }

// --- appends ---

const uint8_t* resource(const char* id, uint64_t& size)
{
    const uint8_t* data = nullptr;
    size = 0;
    if (!psx_mod_current_resource_bytes(id, &data, &size)) return nullptr;
    return data;
}

int append_audio_track(RuntimeMods& s, uint32_t length, uint32_t stock_lba, const uint8_t* data, uint32_t* first)
{
    if (length == 0 || !mod_runtime_activation_open() || s.audio_tracks.size() >= kMaxTracks - 1) return 0;
    // Tracks lie end to end, each beginning where the one before it stops. The lead-out and the
    // sector lookup rely on that.
    const uint32_t start =
        s.audio_tracks.empty() ? 150 : s.audio_tracks.back().first_lba + s.audio_tracks.back().sector_count;
    if ((uint64_t)start + length > kAudioEnd) return 0;
    // A null data pointer marks a track played from the disc at stock_lba; otherwise data points
    // to raw sectors in memory that are not copied.
    s.audio_tracks.push_back({start, length, stock_lba, data});
    *first = start;
    return 1;
}

// One spec; the track's length in *count.
bool append_spec(RuntimeMods& s, const PSXModCddaTrackSpec& spec, uint32_t* first, uint32_t* count)
{
    // A spec has two forms that must not be mixed. With a resource it needs a sector count and no
    // stock track; without one it names a stock track, and offset and count must be 0 because the
    // length comes from the disc.
    if (spec.resource_id) {
        if (spec.stock_track != 0 || spec.sector_count == 0) return false;
        uint64_t size = 0;
        const uint8_t* data = resource(spec.resource_id, size);
        // The offset is tested first, so the subtraction cannot wrap, and the product is 64-bit
        // because a 32-bit one could overflow into a small value.
        if (!data || spec.offset > size || (uint64_t)spec.sector_count * kRaw > size - spec.offset) return false;
        if (!append_audio_track(s, spec.sector_count, 0, data + spec.offset, first)) return false;
        *count = spec.sector_count;
        return true;
    }
    if (spec.offset != 0 || spec.sector_count != 0 || spec.stock_track < 1) return false;
    PS1::ISOReader r;
    const std::string disc = effective_disc(s);
    if (disc.empty() || !r.Open(disc)) return false;
    // Capped before the cast, as a larger number would turn negative and slip past the comparison
    // with the track count.
    const int track = (int)std::min<uint32_t>(spec.stock_track, INT32_MAX);
    if (track > r.TrackCount() || !r.TrackIsAudio(track)) return false;
    const uint32_t start = r.TrackStartLBA(track);
    // The track ends where the next one's pregap begins, so that gap is not copied along. A track
    // starting at 1000 before a pregap at 5000 is 4000 sectors long. The last track runs to the
    // end of the image.
    const uint32_t end = track == r.TrackCount() ? r.GetSectorCount() : r.TrackPregapLBA(track + 1);
    if (end <= start) return false;
    if (!append_audio_track(s, end - start, start, nullptr, first)) return false;
    *count = end - start;
    return true;
}

}  // namespace

void clear_disc_appends(RuntimeMods& s)
{
    s.disc_extents.clear();
    s.audio_tracks.clear();
    s.extent_start = 0;
}

// On success `out` is padded to full sectors while `size` gives the true length: 5000 bytes yield
// a buffer of 6144. On failure the buffer is emptied and both numbers are 0, even if some sectors
// had been read. A max_size of 0 sets no limit of its own.
bool mod_runtime_read_disc_file_sectors(const std::string& path, uint32_t max_size, std::vector<uint8_t>& out,
                                        uint32_t& lba, uint32_t& size, std::string* error)
{
    out.clear();
    lba = size = 0;
    auto fail = [&](const std::string& why) {
        out.clear();
        lba = size = 0;
        if (error) *error = path + ": " + why;
        return false;
    };
    if (path.empty()) return fail("not found on the disc");
    try {
        PS1::ISOReader r;
        uint32_t at = 0, bytes = 0;
        switch (open_file(r, path.c_str(), at, bytes)) {
        case FileProblem::NoDisc: return fail("no disc mounted");
        case FileProblem::CannotOpen: return fail("cannot open disc");
        case FileProblem::NotFound: return fail("not found on the disc");
        case FileProblem::Size: return fail("unsupported size " + std::to_string(bytes));
        case FileProblem::None: break;
        }
        if (max_size != 0 && bytes > max_size) return fail("unsupported size " + std::to_string(bytes));
        // Only a checked size is allocated.
        out.assign(((uint64_t)bytes + kUser - 1) / kUser * kUser, 0);
        // Takes off the 1 that read_file_sectors adds to the failing LBA.
        if (const uint64_t bad = read_file_sectors(r, at, bytes, out.data(), true))
            return fail("unreadable sector " + std::to_string(bad - 1));
        lba = at;
        size = bytes;
        return true;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace QuarrinV4

using namespace QuarrinV4;

extern "C" {

int psx_mod_append_disc_extent(const char* resource_id, uint64_t offset, uint32_t sector_count, uint32_t* first_lba)
{
    if (first_lba) *first_lba = 0;
    if (!first_lba || sector_count == 0 || !mod_runtime_activation_open()) return 0;
    RuntimeMods& s = state();
    uint64_t size = 0;
    const uint8_t* data = resource(resource_id, size);
    if (!data || offset > size || (uint64_t)sector_count * kExtentSectorBytes > size - offset) return 0;
    uint32_t start = 0;
    // The first extent begins right after the image's last sector, which means opening the disc;
    // later ones follow the previous extent directly, leaving no gaps.
    if (s.disc_extents.empty()) {
        try {
            const std::string disc = effective_disc(s);
            PS1::ISOReader r;
            if (disc.empty() || !r.Open(disc) || r.TrackCount() >= 99) return 0;
            start = r.GetSectorCount();
        } catch (...) {
            return 0;
        }
        if (start == 0) return 0;
    } else {
        start = s.disc_extents.back().first_lba + s.disc_extents.back().sector_count;
    }
    // The end is exclusive, so the last sector may be LBA 449849 itself.
    if ((uint64_t)start + sector_count > kDataEnd) return 0;
    const uint8_t* sectors = data + offset;
    for (uint32_t k = 0; k < sector_count; ++k) {
        const uint8_t* sub = sectors + (uint64_t)k * kExtentSectorBytes;
        // A Mode 2 subheader is four bytes stored twice. Differing copies show that the data is
        // not in the 2336-byte layout, for instance because the offset is wrong. This runs before
        // the state changes, so a refused extent leaves no trace.
        if (std::memcmp(sub, sub + 4, 4) != 0) return 0;
    }
    if (s.disc_extents.empty()) s.extent_start = start;
    s.disc_extents.push_back({start, sector_count, sectors});
    *first_lba = start;
    return 1;
}

int psx_mod_append_cdda_tracks(const PSXModCddaTrackSpec* specs, uint32_t count, uint32_t* first_lbas,
                               uint32_t* sector_counts)
{
    // The count is checked before the arrays are cleared, since it decides how much memory that
    // touches.
    if (count < 1 || count > kMaxTracks || !first_lbas || !sector_counts) return 0;
    std::memset(first_lbas, 0, sizeof(uint32_t) * count);
    std::memset(sector_counts, 0, sizeof(uint32_t) * count);
    RuntimeMods& s = state();
    if (!specs || !mod_runtime_activation_open() || s.audio_tracks.size() + count > kMaxTracks) return 0;
    // Remembered for the rollback: the tracks are added all together or not at all, and a failed
    // spec also takes back those before it and zeroes their results.
    const size_t before = s.audio_tracks.size();
    bool ok = true;
    try {
        for (uint32_t i = 0; ok && i < count; ++i) ok = append_spec(s, specs[i], &first_lbas[i], &sector_counts[i]);
    } catch (...) {
        ok = false;
    }
    if (ok) return 1;
    s.audio_tracks.resize(before);
    std::memset(first_lbas, 0, sizeof(uint32_t) * count);
    std::memset(sector_counts, 0, sizeof(uint32_t) * count);
    return 0;
}

// Both outputs are optional and stay 0 on failure. The LBA is the file's place on the image;
// directories and files of unsupported size are refused.
int psx_mod_disc_file_extent(const char* path, uint32_t* lba, uint32_t* size)
{
    if (lba) *lba = 0;
    if (size) *size = 0;
    if (!usable_path(path)) return 0;
    try {
        PS1::ISOReader r;
        uint32_t at = 0, bytes = 0;
        if (open_file(r, path, at, bytes) != FileProblem::None) return 0;
        if (lba) *lba = at;
        if (size) *size = bytes;
        return 1;
    } catch (...) {
        return 0;
    }
}

int psx_mod_read_disc_file(const char* path, void* destination, uint32_t length, uint32_t* size)
{
    if (size) *size = 0;
    if (!usable_path(path)) return 0;
    try {
        PS1::ISOReader r;
        uint32_t at = 0, bytes = 0;
        if (open_file(r, path, at, bytes) != FileProblem::None) return 0;
        // A null destination with length 0 asks for the size alone. Otherwise the buffer must hold
        // the whole file, as nothing is cut short. If a sector fails midway, the destination may
        // already be partly filled while size stays 0.
        if (destination || length != 0) {
            if (!destination || length < bytes) return 0;
            if (read_file_sectors(r, at, bytes, static_cast<uint8_t*>(destination), false)) return 0;
        }
        if (size) *size = bytes;
        return 1;
    } catch (...) {
        return 0;
    }
}

// --- what the CD-ROM facade asks ---

uint32_t mod_runtime_disc_extent_start(void)
{
    // Extents appended during activation stay hidden here until disc patches are enabled.
    const RuntimeMods& s = state();
    return enabled(s) && !s.disc_extents.empty() ? s.extent_start : 0;
}

uint32_t mod_runtime_disc_sector_count(uint32_t base)
{
    const RuntimeMods& s = state();
    if (!enabled(s) || s.disc_extents.empty() || s.extent_start == 0) return base;
    // Extents are in ascending order without gaps, so the last one's end is the end of them all.
    const DiscExtent& last = s.disc_extents.back();
    return std::max(base, last.first_lba + last.sector_count);
}

int mod_runtime_read_disc_extent(uint32_t lba, int raw, uint8_t* buffer, uint32_t length)
{
    const RuntimeMods& s = state();
    if (!buffer || length < (raw ? kRaw : kUser) || !enabled(s) || s.disc_extents.empty() || s.extent_start == 0)
        return 0;
    if (lba < s.extent_start) return 0;
    for (const DiscExtent& e : s.disc_extents) {
        // Comparing the distance instead of first_lba + sector_count needs no sum that could wrap.
        if (lba < e.first_lba || lba - e.first_lba >= e.sector_count) continue;
        // Sectors are stored without their first 16 bytes, so the third sector of an extent starts
        // at 2 * 2336 = 4672.
        const uint8_t* stored = e.sectors + (uint64_t)(lba - e.first_lba) * kExtentSectorBytes;
        // A raw read needs sync and header rebuilt for this LBA in front of the stored bytes; a
        // cooked read skips the 8-byte subheader instead. Byte patches are not applied here.
        if (raw) {
            PS1::cd_write_sync_header(buffer, lba, 2);
            std::memcpy(buffer + 16, stored, kExtentSectorBytes);
        } else {
            std::memcpy(buffer, stored + 8, kUser);
        }
        return 1;
    }
    return 0;
}

void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* buffer, uint32_t length)
{
    // Only the enabled flag is tested here; the function called checks for initialization, a null
    // buffer and an earlier rejection.
    if (!state().disc_patches_enabled) return;
    patch_committed_disc_sector(lba, raw != 0, buffer, length);
}

int mod_runtime_cdda_track_count(void)
{
    const RuntimeMods& s = state();
    // The extra one stands for track 1, which is not in the list. Three appended entries give 4,
    // and they are tracks 2 to 4.
    return enabled(s) && !s.audio_tracks.empty() ? (int)s.audio_tracks.size() + 1 : 0;
}

uint32_t mod_runtime_cdda_track_start(int track)
{
    const RuntimeMods& s = state();
    if (!enabled(s) || s.audio_tracks.empty()) return 0;
    if (track == 0) return s.audio_tracks.back().first_lba + s.audio_tracks.back().sector_count;
    // Track 2 is entry 0. Track 1, negative numbers and numbers past the list give 0.
    if (track < 2 || (size_t)(track - 2) >= s.audio_tracks.size()) return 0;
    return s.audio_tracks[(size_t)(track - 2)].first_lba;
}

int mod_runtime_read_cdda_sector(uint32_t lba, uint8_t* buffer, uint32_t length, uint32_t* source_lba)
{
    const RuntimeMods& s = state();
    if (!buffer || length < kRaw || !source_lba || !enabled(s) || s.audio_tracks.empty()) return 0;
    for (const AudioTrack& t : s.audio_tracks) {
        if (lba < t.first_lba || lba - t.first_lba >= t.sector_count) continue;
        // Tracks from a resource are copied here. For the others the position within the track is
        // carried over to the disc: sector 10 of a track with stock_lba 20000 sends the caller to
        // 20010. Only that case writes *source_lba, and it leaves the buffer untouched.
        if (t.sectors) {
            std::memcpy(buffer, t.sectors + (uint64_t)(lba - t.first_lba) * kRaw, kRaw);
            return 1;
        }
        *source_lba = t.stock_lba + (lba - t.first_lba);
        return 2;
    }
    return 0;
}

}  // extern "C"
