/*
 * Decides by text alone whether a path is absolute, in Windows or host form, and uses that test to
 * join paths to a base or shorten them against a folder.
 */
#include "config/host_path.h"

#include <string>
#include <system_error>

namespace QuarrinV4 {

namespace fs = std::filesystem;

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

} // namespace

bool host_path_is_absolute(const fs::path& p)
{
    const std::string& t = p.native();
    if (t.empty()) return false;
    // Network root: two separators and a server name.
    if (t.size() >= 3 && is_sep(t[0]) && is_sep(t[1]) && !is_sep(t[2])) return true;
    // Drive root.
    if (t.size() >= 3 && is_drive_letter(t[0]) && t[1] == ':' && is_sep(t[2])) return true;
    // This host's own root.
    return t[0] == '/';
}

fs::path host_resolve(const fs::path& base, const fs::path& p)
{
    // The library on this host sees no root in "C:\x", so a plain join would append it to the
    // base.
    fs::path joined = host_path_is_absolute(p) ? p : base / p;
    if (host_path_is_absolute(joined)) return joined;
    return fs::absolute(joined);
}

fs::path relative_to_folder(const fs::path& p, const fs::path& folder)
{
    if (p.empty() || folder.empty() || !host_path_is_absolute(p)) return p;
    std::error_code ec;
    const fs::path cf = fs::weakly_canonical(folder, ec);
    if (ec) return p;
    const fs::path cp = fs::weakly_canonical(p, ec);
    if (ec) return p;
    fs::path rel = cp.lexically_relative(cf);
    // The first component tells inside from outside: /a/b against /a gives b, while /c gives ../c
    // and p goes back unchanged.
    if (rel.empty() || host_path_is_absolute(rel) || rel.is_absolute() || *rel.begin() == "..") return p;
    return rel;
}

} // namespace QuarrinV4
