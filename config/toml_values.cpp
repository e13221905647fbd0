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

}  // namespace

toml::value parse_document(const std::string& text, const std::string& name)
{
    require_utf8(text, name);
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
