// Host path rules shared by every reader and the start-up path layer.
// Paths from configuration files and the command line may be written for
// Windows (drive letters, network roots, backslashes) or for this host.
#pragma once
#include <filesystem>

namespace QuarrinV4 {

// True for a network path (two separators, then a character that is not one),
// a drive letter with colon and separator ("C:\", "C:/"), and, on this host, a
// path that begins with '/'. "C:name", "\name" and the empty path are relative.
// Inspects the text only.
bool host_path_is_absolute(const std::filesystem::path& p);

// `p` itself when absolute, else `base / p`; a result that is still relative is
// made absolute against the current directory (std::filesystem::filesystem_error
// when that is impossible).
std::filesystem::path host_resolve(const std::filesystem::path& base, const std::filesystem::path& p);

// `p` relative to `folder` when `p` is absolute and lies inside the folder
// (both weakly canonical); otherwise `p` unchanged. Never throws.
std::filesystem::path relative_to_folder(const std::filesystem::path& p, const std::filesystem::path& folder);

} // namespace QuarrinV4
