// Which file is mounted for a disc path the player gave: a .bin that a cue
// sheet owns is replaced by the sheet (so CD audio is not lost), and a cue
// sheet that cannot be mounted falls back to an image with the same stem.
// Only the file system and cue sheets are inspected; no image is opened.
#pragma once
#include <filesystem>
#include <string>

namespace QuarrinV4 {

struct DiscPathResolution {
    std::filesystem::path requested;   // the given path made absolute
    std::filesystem::path mount_path;  // for the disc image reader
    std::filesystem::path data_path;   // the file holding the data track
    bool uses_cue = false;
    bool replaced_by_cue = false;      // an image was replaced by the cue that owns it
    bool fell_back = false;            // a cue was given and an image mounted instead
    std::string message;               // one sentence for the player, or empty
};

// Never fails; problems are reported in the message, which also names an
// image (or a file its cue sheet names) that is a directory or empty.
DiscPathResolution resolve_disc_path(const std::filesystem::path& path);

// What makes the file at `path` useless as a disc image before a byte of it
// is read, as a clause that follows its name: "is a directory, not a disc
// image file", "is an empty file (0 bytes)"; empty otherwise (also for a path
// that does not exist).
std::string disc_file_problem(const std::filesystem::path& path);

}  // namespace QuarrinV4
