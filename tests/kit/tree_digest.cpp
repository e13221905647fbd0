/*
 * Walks a folder recursively and records one string for each path, so that comparing the maps from
 * before and after an operation shows added, removed and altered entries.
 */
#include "tests/kit/tree_digest.h"

#include "mods/mod_helpers.h"
#include "tests/kit/paths.h"

namespace fs = std::filesystem;

namespace qtest {

std::map<std::string, std::string> tree_digest(const fs::path& dir, bool contents)
{
    std::map<std::string, std::string> digest;
    if (!fs::exists(dir)) return digest;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        // Links are not followed: a symbolic link is recorded by its own type, and its target is
        // never read.
        const fs::file_status st = it->symlink_status();
        std::string d = std::to_string((int)st.type());
        if (fs::is_regular_file(st) && contents) {
            const std::string bytes = read_file(it->path().string());
            d += " " + std::to_string(bytes.size()) + " " + QuarrinV4::fingerprint_text(bytes);
        } else if (fs::is_regular_file(st)) {
            d += " " + std::to_string(fs::file_size(it->path()));
        }
        // Keys are relative to dir, so copies of a tree in different places can be compared.
        digest[fs::relative(it->path(), dir).string()] = d;
    }
    return digest;
}

}  // namespace qtest
