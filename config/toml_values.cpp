#include "config/toml_values.h"

#include "config/small_parsers.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include <toml.hpp>

namespace QuarrinV4::toml_values {

namespace {

void require_utf8(const std::string& text, const std::string& name)
{
    size_t line = 1;
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_sequence(text, i);
        if (n == 0)
            throw toml::syntax_error(
                fmt::format("[error] toml::parse: invalid UTF-8 sequence on line {} of {}", line, name),
                toml::source_location());
        line += text[i] == '\n';
        i += n;
    }
}

// The TOML library parses arrays and inline tables by recursion, one level of
// the native stack per bracket, so text nested thousands deep overflows the
// stack. No configuration file nests anywhere near this deep.
constexpr int kMaxNesting = 64;

// The length of the string that opens at text[i] (a quote or three), or 0 when
// no string opens there. An unterminated string runs to the end of its line
// (one-line strings) or of the text; the parser reports those itself.
size_t string_length(const std::string& text, size_t i)
{
    const char q = text[i];
    if (q != '"' && q != '\'') return 0;
    const bool escapes = q == '"';
    const bool multi = text.compare(i, 3, std::string(3, q)) == 0;
    size_t k = i + (multi ? 3 : 1);
    while (k < text.size()) {
        const char c = text[k];
        if (escapes && c == '\\') {
            k += 2;
        } else if (!multi && c == '\n') {
            return k - i;
        } else if (multi && text.compare(k, 3, std::string(3, q)) == 0) {
            k += 3;
            // Up to two quotes of the content may stand right before the closing three.
            for (int extra = 0; extra < 2 && k < text.size() && text[k] == q; ++extra) ++k;
            return k - i;
        } else if (!multi && c == q) {
            return k + 1 - i;
        } else {
            ++k;
        }
    }
    return text.size() - i;
}

// Counts the brackets and braces outside strings and comments.
void require_shallow_nesting(const std::string& text, const std::string& name)
{
    int depth = 0;
    size_t line = 1;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (const size_t n = string_length(text, i)) {
            for (size_t k = i; k < i + n; ++k) line += text[k] == '\n';
            i += n;
            continue;
        }
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        if (c == '[' || c == '{') {
            if (++depth > kMaxNesting)
                throw toml::syntax_error(fmt::format("[error] toml::parse: arrays, tables and inline tables nested "
                                                     "deeper than {} levels on line {} of {}",
                                                     kMaxNesting, line, name),
                                         toml::source_location());
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
        line += c == '\n';
        ++i;
    }
}

}  // namespace

toml::value parse_document(const std::string& text, const std::string& name)
{
    require_utf8(text, name);
    require_shallow_nesting(text, name);
    std::istringstream in(text);
    return toml::parse(in, name);
}

toml::value parse_document_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.good()) throw std::runtime_error("toml::parse: file open error -> " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return parse_document(text.str(), path);
}

toml::value parse_file(const std::string& path)
{
    try {
        return parse_document_file(path);
    } catch (const toml::syntax_error& e) {
        throw std::runtime_error(fmt::format("TOML syntax error in {}: {}", path, e.what()));
    }
}

bool has(const toml::value& table, const char* key) { return table.contains(key); }
std::string str(const toml::value& table, const char* key) { return toml::find<std::string>(table, key); }
bool boolean(const toml::value& table, const char* key) { return toml::find<bool>(table, key); }
int64_t i64(const toml::value& table, const char* key) { return toml::find<toml::integer>(table, key); }
int32_t i32(const toml::value& table, const char* key) { return (int32_t)(uint32_t)(uint64_t)i64(table, key); }

std::vector<std::string> str_list(const toml::value& table, const char* key)
{
    return toml::find<std::vector<std::string>>(table, key);
}

uint32_t hex(const toml::value& table, const char* key, const std::string& label)
{
    return parse_hex(str(table, key), label);
}

std::vector<uint32_t> hex_list(const toml::value& table, const char* key, const std::string& label)
{
    std::vector<uint32_t> out;
    for (const std::string& s : str_list(table, key)) out.push_back(parse_hex(s, label));
    return out;
}

std::string lowercase(std::string s)
{
    for (char& c : s) c = (char)std::tolower((unsigned char)c);
    return s;
}

} // namespace QuarrinV4::toml_values
