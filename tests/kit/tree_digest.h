// A digest of a folder tree for tests that must show nothing in it changed.
#pragma once
#include <filesystem>
#include <map>
#include <string>

namespace qtest {

// Every path below `dir` (relative) with its type, and for regular files
// their size and, with `contents`, SHA-256 (without it for large trees,
// where a file cut short is what shows a partial copy). Empty when `dir`
// does not exist.
std::map<std::string, std::string> tree_digest(const std::filesystem::path& dir, bool contents = true);

}  // namespace qtest
