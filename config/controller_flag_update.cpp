/*
 * Sets one boolean in the [controller] table of a TOML file by plain line editing, with the TOML
 * parser serving as a gate before and after. An existing file is read whole and must parse; edit()
 * then builds the complete new text in memory, and that text must parse and yield the wanted value
 * before it is written. The line matching can therefore be simple: a layout it misreads ends in a
 * refused write. No state is kept between calls.
 */
#include "config/controller_flag_update.h"

#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <toml.hpp>

#include "config/toml_values.h"
#include "platform/atomic_file.h"

namespace QuarrinV4 {
namespace {

// The key is written into the text unquoted, so an empty name or a character outside this set is
// refused before the file is touched.
bool bare_key(const std::string& k)
{
    if (k.empty()) return false;
    for (char c : k)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

// The line from its first character other than spaces and tabs.
std::string_view content(const std::string& line)
{
    const size_t i = line.find_first_not_of(" \t");
    return i == std::string::npos ? std::string_view() : std::string_view(line).substr(i);
}

bool is_header(const std::string& line) { return content(line).starts_with('['); }

bool is_controller_header(const std::string& line)
{
    if (!is_header(line)) return false;
    // The first ']' ends the name, so "[[controller]]" yields "[controller" and does not match.
    // Requiring close >= open + 2 keeps the length from wrapping below zero.
    const size_t open = line.find('['), close = line.find(']');
    return close != std::string::npos && close >= open + 2 && line.compare(open + 1, close - open - 1, "controller") == 0;
}

std::string edit(const std::string& text, const std::string& key, const std::string& new_line)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(std::move(l));
    }
    size_t h = 0;
    while (h < lines.size() && !is_controller_header(lines[h])) h++;
    if (h == lines.size()) {
        std::string out = text;
        if (!out.empty() && out.back() != '\n') out += '\n';
        return out + "\n[controller]\n" + new_line + "\n";
    }
    size_t end = h + 1;
    while (end < lines.size() && !is_header(lines[end])) end++;
    bool replaced = false;
    // Starts at the header so that an empty table gets its key directly below it. Comment lines
    // count as non-blank, so a new key lands after them but before the blank lines that precede
    // the next header.
    size_t last = h;  // the table's last non-blank line
    for (size_t i = h + 1; i < end && !replaced; i++) {
        const std::string_view c = content(lines[i]);
        if (!c.empty()) last = i;
        if (c.starts_with('#')) continue;
        // The '=' is part of the prefix, so key "rumble" does not match a line "rumble2 = true".
        if (c.starts_with(key + " =") || c.starts_with(key + "=")) {
            lines[i] = new_line;
            replaced = true;
        }
    }
    if (!replaced) lines.insert(lines.begin() + (ptrdiff_t)last + 1, new_line);
    std::string out;
    for (size_t i = 0; i < lines.size(); i++) {
        if (i) out += '\n';
        out += lines[i];
    }
    // getline does not report whether the last line ended in a newline, so that is taken from the
    // original text.
    if (!text.empty() && text.back() == '\n') out += '\n';
    return out;
}

std::optional<toml::value> parse(const std::string& text)
{
    try {
        return toml_values::parse_document(text, "game.toml");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

bool upsert_game_toml_controller_bool(const std::filesystem::path& path, const char* key_text, bool value)
{
    if (!key_text || !bare_key(key_text)) return false;
    const std::string key = key_text;
    std::string text;
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    if (ec) return false;
    if (exists) {
        // Only a file known to be valid TOML is rewritten.
        if (!Quarrin::read_whole_file(path.string(), text) || !parse(text)) return false;
    }
    const std::string result = edit(text, key, key + " = " + (value ? "true" : "false"));
    // The line edit does not understand TOML (multi-line strings, dotted
    // keys, inline tables): write only what is valid and sets the key.
    const std::optional<toml::value> doc = parse(result);
    try {
        if (!doc || toml::find<bool>(*doc, "controller", key) != value) return false;
    } catch (const std::exception&) {
        return false;
    }
    return Quarrin::atomic_write_file(path.string(), result);
}

}  // namespace QuarrinV4
