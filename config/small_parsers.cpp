/*
 * Turns text from configuration files into checked values and answers one question about a MIPS
 * instruction word. The functions share no state and can be called in any order. Bad hexadecimal
 * text and a refused pad mode throw, the UTF-8 functions report failure through their result, and
 * the folder search falls back to where it began. Both public pad mode readers run one helper and
 * differ only in how it treats "hybrid".
 */
#include "config/small_parsers.h"

#include "config/host_path.h"

#include <cctype>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace QuarrinV4 {

namespace fs = std::filesystem;

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[noreturn]] void hex_error(const std::string& label, const std::string& text, const char* why)
{
    throw std::runtime_error(
        fmt::format("config field '{}': expected hex string, got '{}' (stoul: {})", label, text, why));
}

bool entry_exists(const fs::path& p)
{
    // The link itself is examined, not its target, so a dangling link still counts. The call fills
    // ec before it is tested, and a path that cannot be examined counts as absent.
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::string lower(const std::string& s)
{
    std::string out = s;
    for (char& c : out) c = (char)std::tolower((unsigned char)c);
    return out;
}

int pad_mode_common(const std::string& text, int fallback, bool hybrid_is_error)
{
    const std::string t = lower(text);
    if (t == "digital") return kPadModeDigital;
    if (t == "analog") return kPadModeAnalog;
    if (t == "hybrid") {
        if (!hybrid_is_error) return kPadModeAnalog;
        throw std::runtime_error(
            "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, "
            "not a game.toml value. Use \"analog\" or \"digital\" here.");
    }
    return fallback;
}

} // namespace

size_t utf8_sequence(const std::string& s, size_t i)
{
    const unsigned char c = (unsigned char)s[i];
    if (c < 0x80) return 1;
    size_t n = 0;
    uint32_t cp = 0, min = 0;
    // The lead byte gives the length, the first payload bits and the smallest code point that
    // needs that length. C3 A9 gives 3 << 6 | 0x29 = 0xE9, while C0 80 gives 0, below 0x80 and so
    // overlong.
    if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07, min = 0x10000;
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; k++) {
        const unsigned char cc = (unsigned char)s[i + k];
        if ((cc & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool valid_utf8(const std::string& s)
{
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_sequence(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

uint32_t parse_hex(const std::string& text, const std::string& label)
{
    // Written out rather than strtoul: unsigned long is 64 bits here, and a
    // value must fit 32 bits with negation taken modulo 2^32.
    size_t i = 0;
    while (i < text.size() && std::isspace((unsigned char)text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // A "0x" not followed by a digit reads as the digit 0, as strtoul does.
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        hex_digit(text[i + 2]) >= 0)
        i += 2;
    uint64_t value = 0;
    size_t digits = 0;
    bool overflow = false;
    for (; i < text.size() && hex_digit(text[i]) >= 0; ++i, ++digits) {
        value = (value << 4) | (uint64_t)hex_digit(text[i]);
        // The flag stays up once a ninth significant digit arrives, and the mask keeps the next
        // shift within 64 bits however long the text is. Leading zeros do no harm: "0000000012" is
        // 0x12.
        if (value > 0xFFFFFFFFull) {
            overflow = true;
            value &= 0xFFFFFFFFull;
        }
    }
    if (digits == 0) hex_error(label, text, "no conversion");
    if (overflow) hex_error(label, text, "out of range");
    const uint32_t v = (uint32_t)value;
    return negative ? (uint32_t)(0u - v) : v;
}

std::string file_name_part(const std::string& written)
{
    const size_t cut = written.find_last_of("/\\");
    return cut == std::string::npos ? written : written.substr(cut + 1);
}

std::string derive_out_stem(const std::string& name)
{
    // For a shorter name size() - 4 would wrap round and substr would throw. ".bin" alone passes
    // and gives an empty stem.
    if (name.size() < 4) return name;
    const std::string ext = lower(name.substr(name.size() - 4));
    if (ext == ".bin" || ext == ".exe") return name.substr(0, name.size() - 4);
    return name;
}

fs::path find_project_root(const fs::path& config_file)
{
    // A bare "game.toml" has no parent to climb from until it is made absolute. If that fails, the
    // path is used as written.
    fs::path abs = config_file;
    if (!host_path_is_absolute(abs)) {
        std::error_code ec;
        fs::path a = fs::absolute(abs, ec);
        if (!ec) abs = a;
    }
    const fs::path start = abs.parent_path();
    fs::path dir = start;
    for (int n = 0; n < 8; ++n) {
        for (const char* marker : {".gitignore", ".git", "CMakeLists.txt"})
            if (entry_exists(dir / marker)) return dir;
        const fs::path parent = dir.parent_path();
        // A root directory is its own parent and a relative path runs out to an empty one, so
        // either ends the climb early.
        if (parent == dir || parent.empty()) break;
        dir = parent;
    }
    return start;
}

int pad_mode_from_string(const std::string& text, int fallback) { return pad_mode_common(text, fallback, true); }

int pad_mode_from_settings_string(const std::string& text, int fallback)
{
    return pad_mode_common(text, fallback, false);
}

const char* pad_mode_to_string(int mode) { return mode == kPadModeDigital ? "digital" : "analog"; }

bool draw_distance_clamp_reads(uint32_t insn, unsigned reg)
{
    if (reg < 1 || reg > 31) return false;
    const unsigned op = insn >> 26;
    const unsigned rs = (insn >> 21) & 31;
    const unsigned rt = (insn >> 16) & 31;
    // Opcode 0x0F, load upper immediate, is left out because it reads no register. In 0x24A50001
    // the opcode is 9 and rs is 5, so only register 5 matches.
    if (op >= 0x08 && op <= 0x0E) return rs == reg;
    if (op != 0) return false;
    const unsigned fn = insn & 63;
    // Shifts by a constant take their operand from rt alone.
    if (fn == 0x00 || fn == 0x02 || fn == 0x03) return rt == reg;
    if (fn == 0x04 || fn == 0x06 || fn == 0x07 || (fn >= 0x20 && fn <= 0x27) || fn == 0x2A || fn == 0x2B)
        return rs == reg || rt == reg;
    return false;
}

} // namespace QuarrinV4
