// Derived discs: a whole disc image made from the player's own image and a
// VCDIFF patch a legacy package carries, by the trusted xdelta3 decoder run
// as a child process. The result is checked by size and SHA-256 and cached
// under "<mods root>/cache" by plan fingerprint, so later sessions with the
// same plan reuse it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "mods/mod_plan.h"

namespace QuarrinV4 {

// The file holding an image's bytes: a cue sheet's first FILE (in the
// sheet's folder), any other image itself. Empty on failure, with the reason.
std::filesystem::path raw_image_path(const std::filesystem::path& image, std::string* error = nullptr);

// A regular file of exactly the entry's output size.
bool valid_cached_disc(const std::filesystem::path& path, const ModResolution::DerivedDisc& disc);

// Runs decoder -f -n -d -s source patch target (no shell, its own process
// group). The decoder is killed once `target` grows past `max_size` bytes,
// which is then reported as `oversized`.
bool run_xdelta_decode(const std::filesystem::path& decoder, const std::filesystem::path& source,
                       const std::filesystem::path& patch, const std::filesystem::path& target, uint64_t max_size,
                       bool* oversized, std::string* error);

// One argument as the Windows command-line parser reads it back.
std::wstring quote_windows_argument(const std::wstring& argument);

// The decoder: QUARRIN_XDELTA3 when set and not empty, else "xdelta3" in the
// folder holding the mods root, else the packaged decoder. `missing` names
// the path to report when none of them is a file.
std::filesystem::path xdelta3_decoder(const std::filesystem::path& mods_root, std::filesystem::path* missing = nullptr);

// Builds the plan's first derived disc, or reuses the cached one, and gives
// the image to mount: "<fingerprint>.cue" (the stock sheet with its first
// FILE naming the derived data file, the others the stock files) when the
// stock image is a cue sheet, else "<fingerprint>.bin".
bool build_derived_disc(const ModResolution& plan, const std::filesystem::path& stock_disc,
                        const std::filesystem::path& mods_root, std::filesystem::path& mount, std::string& error);

}  // namespace QuarrinV4
