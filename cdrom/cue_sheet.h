// Cue sheets: the files a sheet names (resolved against the sheet's folder)
// and its tracks with index positions, pregaps and postgaps. The parser is
// lenient: it skips what it does not understand and lets callers judge the
// result.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace QuarrinV4 {

struct CueFileRef {
    std::string name;                     // exactly as written in the sheet
    std::filesystem::path resolved_path;
    bool binary = false;                  // type word BINARY, any case
    bool exists = false;                  // resolved path is an existing non-directory
};

// Positions are frames (1/75 s) from the start of the track's file.
struct CueTrackRef {
    int32_t number = 0;
    bool audio = false;
    uint64_t file_index = 0;  // the FILE that precedes the track
    uint32_t index01 = 0;
    uint32_t index00 = 0;
    bool has_index00 = false;
    int32_t pregap = 0;       // PREGAP frames (not stored in the file)
    int32_t postgap = 0;      // POSTGAP frames (not stored in the file)
};

struct CueSheet {
    bool ok = false;  // the sheet file could be opened
    std::vector<CueFileRef> files;
    std::vector<CueTrackRef> tracks;

    // Opened, names at least one file, and every file is binary and exists.
    bool usable() const;
    bool has_non_binary_file() const;
    // File index of the first data track that names a valid file; 0 when none.
    uint64_t data_file_index() const;
};

CueSheet parse_cue_sheet(const std::filesystem::path& sheet);

// A FILE name against the sheet's folder: backslashes become '/', an absolute
// name stands alone, and a missing file is looked up again ignoring case.
std::filesystem::path resolve_cue_relative_file(const std::filesystem::path& folder, const std::string& name);

// True when the file name's extension (last dot onwards) equals `ext`
// ignoring ASCII case.
bool path_has_extension_ci(const std::filesystem::path& path, std::string_view ext);

// Frames of an mm:ss:ff position.
constexpr int64_t cue_msf_frames(int64_t mm, int64_t ss, int64_t ff) { return (mm * 60 + ss) * 75 + ff; }

}  // namespace QuarrinV4
