// Folder listings for the name look-ups of cue sheets and disc paths.
#pragma once
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace PS1 {

// The entries of a folder sorted by name, so that "the first match" does not
// depend on the file system's own order. Empty when the folder cannot be
// listed; a listing error ends the list.
inline std::vector<std::filesystem::path> list_folder_sorted(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
    return out;
}

}  // namespace PS1
