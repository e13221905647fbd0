// The SHA-256 by which mods recognise a game image: a plain image or a cue
// sheet's data file is hashed as the file the disc path resolves to, a CHD
// image as its decoded raw sectors (so a CHD and the bin it was made from
// agree only through their sectors, never through container bytes).
#pragma once
#include <filesystem>
#include <string>

namespace QuarrinV4 {

// `out` gets 64 lower-case hex digits; an empty path gives true and an empty
// `out`. Never throws; on failure `error` (when given) says why.
bool sha256_file(const std::filesystem::path& path, std::string& out, std::string* error = nullptr);

}  // namespace QuarrinV4
