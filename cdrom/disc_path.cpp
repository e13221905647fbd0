/*
 * Decides which file to mount for a requested path by following cue sheets in both directions.
 * resolve_disc_path starts with every path set to the request, then image_given looks for a cue
 * that owns an image, or cue_given checks a cue and looks for an image to use in its place. Both
 * change one DiscPathResolution, and name_unusable_file runs last because it only speaks when no
 * earlier step left a message. File system errors are taken through error codes and read as "not
 * there".
 */
#include "cdrom/disc_path.h"

#include <fmt/format.h>

#include <system_error>

#include "cdrom/cue_sheet.h"
#include "cdrom/dir_listing.h"
#include "config/host_path.h"

namespace QuarrinV4 {
namespace fs = std::filesystem;

namespace {

constexpr const char* kImageExts[] = {".bin", ".img", ".iso", ".car"};

fs::path absolute_or_self(const fs::path& p)
{
    // A path that host_path_is_absolute accepts is kept exactly as given; fs::absolute sees only
    // the others, and if it fails the relative path is used unchanged.
    if (host_path_is_absolute(p)) return p;
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a;
}

bool exists_file(const fs::path& p)
{
    std::error_code ec;
    return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

// Two spellings or links of one file count as the same only if both exist, since fs::equivalent
// needs real files. Otherwise the normalised text is compared, so "a/./b.bin" still equals
// "a/b.bin".
bool same_file(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec)) {
        const bool eq = fs::equivalent(a, b, ec);
        if (!ec) return eq;
    }
    return a.lexically_normal() == b.lexically_normal();
}

bool is_image_ext(const fs::path& p)
{
    for (const char* e : kImageExts)
        if (path_has_extension_ci(p, e)) return true;
    return false;
}

bool owns(const CueSheet& sheet, const fs::path& file)
{
    // A sheet that cannot be mounted owns nothing, so an image is never swapped for a cue that
    // would fail.
    if (!sheet.usable()) return false;
    for (const auto& f : sheet.files)
        if (same_file(f.resolved_path, file)) return true;
    return false;
}

fs::path with_extension(fs::path p, const char* ext) { return p.replace_extension(ext); }

std::string quoted_name(const fs::path& p) { return "\"" + p.filename().string() + "\""; }

fs::path data_file_of(const CueSheet& sheet, const fs::path& fallback)
{
    // An index beyond the file list means there is no data file to name, and the fallback is
    // returned.
    const uint64_t i = sheet.data_file_index();
    return i < sheet.files.size() ? sheet.files[i].resolved_path : fallback;
}

// Tries the cue with the image's own stem first and searches the folder only when that one is
// missing or does not name the image. If several other cues name it, the first in
// list_folder_sorted order wins.
void image_given(DiscPathResolution& r)
{
    fs::path cue;
    const fs::path candidate = with_extension(r.requested, ".cue");
    if (exists_file(candidate) && owns(parse_cue_sheet(candidate), r.requested)) {
        cue = candidate;
    } else {
        std::error_code ec;
        const fs::path folder = r.requested.parent_path();
        if (fs::is_directory(folder, ec))
            for (const auto& entry : PS1::list_folder_sorted(folder)) {
                // The same-stem cue has already been tried above, so it is not parsed again.
                if (!path_has_extension_ci(entry, ".cue") || same_file(entry, candidate)) continue;
                if (owns(parse_cue_sheet(entry), r.requested)) {
                    cue = entry;
                    break;
                }
            }
    }
    // With no owning cue, r keeps its defaults and the image itself is mounted.
    if (cue.empty()) return;
    const CueSheet sheet = parse_cue_sheet(cue);
    r.mount_path = absolute_or_self(cue);
    // This can differ from the requested file: asking for the image of a later track still yields
    // the file that holds the data track.
    r.data_path = data_file_of(sheet, r.requested);
    r.uses_cue = true;
    r.replaced_by_cue = true;
    // A one-track sheet adds no further tracks, so that swap is made without a message.
    if (sheet.tracks.size() > 1)
        r.message = fmt::format("Mounting {} instead of {} so the disc's {} tracks (including CD audio) are available.",
                                quoted_name(cue), quoted_name(r.requested), sheet.tracks.size());
}

// Candidates in falling order of trust: the sheet's data file, any binary file it names that
// exists, the cue's stem with each known extension, then a folder scan. An empty path means
// nothing was found.
fs::path find_fallback(const CueSheet& sheet, const fs::path& cue)
{
    const uint64_t i = sheet.data_file_index();
    if (i < sheet.files.size() && sheet.files[i].binary && sheet.files[i].exists) return sheet.files[i].resolved_path;
    for (const auto& f : sheet.files)
        if (f.binary && f.exists) return f.resolved_path;
    for (const char* e : kImageExts) {
        const fs::path p = with_extension(cue, e);
        if (exists_file(p)) return p;
    }
    std::error_code ec;
    // The scan finds extensions spelt differently from the table, such as DISC.BIN beside DISC.cue
    // on a case-sensitive file system.
    const fs::path folder = cue.parent_path();
    if (fs::is_directory(folder, ec))
        for (const auto& entry : PS1::list_folder_sorted(folder))
            if (entry.stem() == cue.stem() && is_image_ext(entry) && exists_file(entry)) return entry;
    return {};
}

void cue_given(DiscPathResolution& r)
{
    const CueSheet sheet = parse_cue_sheet(r.requested);
    if (sheet.usable()) {
        // mount_path needs no change, as it already holds the requested cue.
        r.uses_cue = true;
        r.data_path = data_file_of(sheet, r.requested);
        return;
    }
    const fs::path fallback = find_fallback(sheet, r.requested);
    const std::string cue = quoted_name(r.requested);
    if (!fallback.empty()) {
        // uses_cue stays false here, so name_unusable_file examines the image and not the sheet.
        r.mount_path = r.data_path = absolute_or_self(fallback);
        r.fell_back = true;
        r.message = fmt::format("The cue sheet {} does not resolve to a usable BINARY payload; falling back to {}. "
                                "CD audio tracks described by the cue will not be available.",
                                cue, quoted_name(fallback));
        return;
    }
    // The causes are tested from general to specific; only the last branch can rely on having a
    // readable list of binary files, from which it names the missing ones.
    if (!sheet.ok) {
        r.message = fmt::format("The cue sheet {} could not be read.", cue);
    } else if (sheet.has_non_binary_file()) {
        r.message = fmt::format("The cue sheet {} references a non-BINARY track payload (WAVE/MP3), which has no fixed "
                                "sector geometry and cannot be mounted.",
                                cue);
    } else if (sheet.files.empty()) {
        r.message = fmt::format("The cue sheet {} names no FILE.", cue);
    } else {
        std::string list;
        for (const auto& f : sheet.files) {
            if (f.exists) continue;
            if (!list.empty()) list += ", ";
            list += "\"" + f.name + "\"";
        }
        r.message = fmt::format("The cue sheet {} references files that are not next to it: {}.", cue, list);
    }
}

// A file the drive cannot mount whatever its kind, named in the message when
// nothing else explained the choice: the image itself, or a file its cue
// sheet names.
void name_unusable_file(DiscPathResolution& r)
{
    if (!r.message.empty()) return;
    if (!r.uses_cue) {
        const std::string why = disc_file_problem(r.mount_path);
        if (!why.empty()) r.message = quoted_name(r.mount_path) + " " + why + ".";
        return;
    }
    for (const auto& f : parse_cue_sheet(r.mount_path).files) {
        const std::string why = disc_file_problem(f.resolved_path);
        if (why.empty()) continue;
        r.message = fmt::format("The cue sheet {} names {}, which {}.", quoted_name(r.mount_path),
                                quoted_name(f.resolved_path), why);
        return;
    }
}

}  // namespace

std::string disc_file_problem(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec) return "";
    if (fs::is_directory(st)) return "is a directory, not a disc image file";
    // file_size returns a nonzero error value on failure, and ec is checked as well, so only a
    // size really read as 0 is reported. Other file kinds, such as devices, are not measured.
    if (fs::is_regular_file(st) && fs::file_size(path, ec) == 0 && !ec) return "is an empty file (0 bytes)";
    return "";
}

DiscPathResolution resolve_disc_path(const fs::path& path)
{
    DiscPathResolution r;
    r.requested = absolute_or_self(path);
    // These defaults are the answer for a path with any other extension, and the branches below
    // overwrite only what they change.
    r.mount_path = r.data_path = r.requested;
    if (r.requested.empty()) return r;
    if (path_has_extension_ci(r.requested, ".cue")) cue_given(r);
    else if (is_image_ext(r.requested)) image_given(r);
    name_unusable_file(r);
    return r;
}

}  // namespace QuarrinV4
