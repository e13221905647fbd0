/*
 * Finds a ROM image whose file name spells the console model differently from the path asked for.
 * resolve_bios_rom reduces the wanted path to a token, and scan runs the folder's entries through
 * bios_name_matches, which reduces each name the same way before comparing. File system errors
 * arrive as error codes and count as no match.
 */
#include "frontend/bios_rom_name.h"

#include <cctype>
#include <system_error>

namespace QuarrinV4 {

namespace fs = std::filesystem;

namespace {

std::string upper(std::string s)
{
    // The cast matters: toupper is undefined for the negative values a plain char can hold.
    for (char& c : s) c = (char)std::toupper((unsigned char)c);
    return s;
}

// The first regular file (links followed) of `dir` matching `token`, in listing order.
fs::path scan(const fs::path& dir, const std::string& token)
{
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) return {};
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (it->is_regular_file(sec) && bios_name_matches(it->path(), token)) return it->path();
    }
    return {};
}

} // namespace

std::string bios_model_token(const fs::path& p)
{
    std::string stem = p.stem().string();
    const size_t dash = stem.rfind('-');
    if (dash != std::string::npos) stem = stem.substr(dash + 1);
    return upper(stem);
}

bool bios_name_matches(const fs::path& entry, const std::string& token)
{
    if (token.empty()) return false;
    const std::string ext = upper(entry.extension().string());
    if (ext != ".BIN" && ext != ".ROM") return false;
    return bios_model_token(entry) == token;
}

fs::path resolve_bios_rom(const fs::path& p)
{
    if (p.empty()) return p;
    std::error_code ec;
    // A directory of that name does not count, so the search still runs for it.
    if (fs::exists(p, ec) && !fs::is_directory(p, ec)) return p;
    const std::string token = bios_model_token(p);
    const fs::path folder = p.parent_path();
    fs::path found = scan(folder, token);
    if (found.empty()) found = scan(folder / "bios", token);
    return found.empty() ? p : found;
}

} // namespace QuarrinV4
