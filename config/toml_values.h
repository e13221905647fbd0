// Typed lookups over a parsed TOML table, shared by the configuration
// readers. Missing keys and wrong types raise the TOML library's own errors,
// which name the key and its place in the file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "config/toml_fwd.h"

namespace QuarrinV4::toml_values {

// Parses a whole file; a syntax error becomes "TOML syntax error in <path>: <parser's text>".
toml::value parse_file(const std::string& path);

// The TOML library's own parse of a file or of text named `name`, raising its
// own errors, except that two kinds of text are refused before the library
// sees them (toml::syntax_error): text that is not UTF-8 (the library reads
// past its buffer when it reports bad UTF-8 inside a literal string), and
// arrays or inline tables nested more than 64 deep (the library recurses once
// per level and would overflow the stack).
toml::value parse_document_file(const std::string& path);
toml::value parse_document(const std::string& text, const std::string& name);

bool has(const toml::value& table, const char* key);
std::string str(const toml::value& table, const char* key);
bool boolean(const toml::value& table, const char* key);
int64_t i64(const toml::value& table, const char* key);
// The integer's low 32 bits as a signed value.
int32_t i32(const toml::value& table, const char* key);
std::vector<std::string> str_list(const toml::value& table, const char* key);
// A hexadecimal string (parse_hex with `label`).
uint32_t hex(const toml::value& table, const char* key, const std::string& label);
// An array of hexadecimal strings, file order and duplicates kept.
std::vector<uint32_t> hex_list(const toml::value& table, const char* key, const std::string& label);

// Character-by-character C lower-casing.
std::string lowercase(std::string s);
// Guest address with its segment bits cleared.
constexpr uint32_t physical(uint32_t addr) { return addr & 0x1FFFFFFFu; }

} // namespace QuarrinV4::toml_values
