// Stand-in until the shared host path test lands.
#pragma once
#include <string>

namespace PS1 {

// UNC paths, drive-letter roots, and on this host a leading '/'.
inline bool local_path_is_absolute(const std::string& p)
{
    auto sep = [](char c) { return c == '/' || c == '\\'; };
    if (p.size() >= 3 && sep(p[0]) && sep(p[1]) && !sep(p[2])) return true;
    if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
        sep(p[2]))
        return true;
    return !p.empty() && p[0] == '/';
}

}  // namespace PS1
