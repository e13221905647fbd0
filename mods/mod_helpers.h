// Small rules shared by the package code: ids, versions, hex text, value
// encodings, option values, look-ups, safe relative names, whole-file reads
// and the text fingerprint. None throws for bad input; failures are results.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mods/mod_package.h"

namespace QuarrinV4 {

// Ids of packages, features, options, resources, plug-ins and shared sources:
// 1 to 96 bytes of a-z, 0-9, '-', '.' and '_', not beginning or ending with '.'.
bool valid_mod_id(const std::string& id);

struct ParsedVersion {
    int64_t major = 0;
    int64_t minor = 0;
    int64_t patch = 0;
    std::string prerelease;
    bool valid = false;
};

// MAJOR.MINOR.PATCH with an optional "-" and any prerelease text after the
// first hyphen; digits only (leading zeros allowed), each fitting int64.
ParsedVersion parse_semver(const std::string& text);
// Negative, zero or positive. Numbers first; a prerelease is below the plain
// version; prereleases compare as whole byte strings (alpha.10 < alpha.9).
// When either text does not parse, the two whole texts compare byte-wise.
int compare_semver(const std::string& a, const std::string& b);

// Exact, case-sensitive prefix "https://" or "http://"; the rest is not examined.
bool valid_web_url(const std::string& text);
// The value of one hex digit, either case; -1 for any other character.
int hex_digit(char c);
// Hex digit pairs, either case; underscores and white space are dropped first.
// Empty text gives true and no bytes (callers that need bytes check that).
bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>& out);
// Exactly 64 characters of 0-9 and a-f.
bool is_lowercase_sha256(const std::string& text);

// "u8", "u16le", "u32le" or "mips_lui_ori_u32"; otherwise false, `out` unchanged.
bool parse_value_encoding(const std::string& text, ModValueEncoding& out);
// Bytes of the guard an encoded value spans: 1, 2, 4, or 8 for the LUI/ORI pair.
uint64_t value_encoding_span(ModValueEncoding encoding);
// The largest value the encoding can hold.
uint64_t value_encoding_max(ModValueEncoding encoding);
// A LUI of rt r (rs 0, r not 0) followed by an ORI with rs = rt = r, as
// little-endian words at `pos` of `bytes` (false when 8 bytes are not there).
bool linked_lui_ori_pair(const std::vector<uint8_t>& bytes, uint64_t pos);

// Decimal int64 text in canonical form only: no sign but '-', no leading
// zeros, no blanks, "-0" refused.
bool parse_canonical_int64(const std::string& text, int64_t& out);
// Whether `value` is a value the option can take.
bool valid_option_value(const ModOption& option, const std::string& value);

const ModFeature* find_feature(const ModPackage& package, const std::string& feature_id);
const ModOption* find_option(const ModPackage& package, const std::string& feature_id, const std::string& option_id);

// An ordered_integer constraint over the values `lookup` gives for its options.
// On failure `failure` (when given) receives the reason, naming the options by label.
bool constraint_satisfied(const ModPackage& package, const ModConstraint& constraint,
                          const std::function<std::string(const std::string&)>& lookup,
                          std::string* failure = nullptr);

// A relative name from a manifest or an archive, lexically normalised with
// both '/' and '\' as separators: the elements joined by '/'. Nothing when the
// name is not safe to join to a folder (see safe_archive_name).
std::optional<std::string> normalize_archive_name(const std::string& name);
// 1 to 512 bytes, no leading separator, no drive letter, and after
// normalisation no empty, "." or ".." element (a/../b is accepted as b).
bool safe_archive_name(const std::string& name);

// Largest file read_file accepts: 256 MiB.
constexpr uint64_t kModMaxFileSize = 0x10000000;
// A whole file in binary mode. Fails with "cannot open <path>", "archive is
// too large" (above kModMaxFileSize or size unknown, before anything is
// allocated) or "cannot read <path>"; `error` is untouched on success.
bool read_file(const std::filesystem::path& path, std::vector<uint8_t>& out, std::string* error = nullptr);

// SHA-256 of the bytes as 64 lowercase hex digits.
std::string fingerprint_text(const std::string& text);
std::string fingerprint_text(const std::vector<uint8_t>& bytes);

}  // namespace QuarrinV4
