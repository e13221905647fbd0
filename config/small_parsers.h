// Small parsers shared by the configuration readers. Stateless; failures throw
// std::runtime_error with the message the readers pass on unchanged.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace QuarrinV4 {

// Pad modes as the configuration records store them.
constexpr int kPadModeAnalog = 1;
constexpr int kPadModeDigital = 2;

// Hexadecimal text to 32 bits, as strtoul in base 16 reads it (leading blanks,
// sign, "0x" prefix, trailing text ignored; "-" negates modulo 2^32). No digits
// or more than 32 bits throw "config field '<label>': expected hex string, ...".
// Length of the UTF-8 sequence at s[i], or 0 when it is not well formed
// (cut short, overlong, a surrogate or past U+10FFFF).
size_t utf8_sequence(const std::string& s, size_t i);
// Whether the whole text is well-formed UTF-8.
bool valid_utf8(const std::string& s);

uint32_t parse_hex(const std::string& text, const std::string& label);

// The last element of a path as written in a configuration file, after the
// last '/' or '\' (files written on either host).
std::string file_name_part(const std::string& written);

// The name without one trailing ".bin" or ".exe" (any case).
std::string derive_out_stem(const std::string& name);

// The nearest of the file's directory and its ancestors (8 in all) that holds
// ".gitignore", ".git" or "CMakeLists.txt"; the file's directory when none does.
std::filesystem::path find_project_root(const std::filesystem::path& config_file);

// "analog" 1, "digital" 2, any case; "hybrid" throws (game.toml cannot choose
// it); anything else gives `fallback`.
int pad_mode_from_string(const std::string& text, int fallback);
// As above, but "hybrid" reads as analog (settings written by the launcher).
int pad_mode_from_settings_string(const std::string& text, int fallback);
// "digital" for 2, "analog" for everything else.
const char* pad_mode_to_string(int mode);

// True when the instruction reads general register `reg` (1..31) as an ALU
// source; only immediate ALU, shift and three-register ALU forms count.
bool draw_distance_clamp_reads(uint32_t insn, unsigned reg);

} // namespace QuarrinV4
