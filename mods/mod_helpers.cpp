/*
 * Mostly stateless rules that turn manifest and archive text into checked values, reporting bad
 * input through the return value. Versions are parsed into numbers before being ordered, falling
 * back to byte order when either text does not parse. Integer options and ordering constraints
 * share one canonical decimal parser, so a number has a single accepted spelling. Archive names
 * are split, reduced element by element and only then judged, so a name may contain ".." as long
 * as none survives. File reading and hashing work on whole buffers held in memory.
 */
#include "mods/mod_helpers.h"

#include "cdrom/sha256.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace QuarrinV4 {

bool valid_mod_id(const std::string& id)
{
    // The empty test comes first because front() and back() need at least one character. Only the
    // outer dots are refused, so "a..b" passes.
    if (id.empty() || id.size() > 96 || id.front() == '.' || id.back() == '.') return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) return false;
    return true;
}

namespace {

// Digits only, base 10, without overflow.
bool parse_version_number(const std::string& s, int64_t& out)
{
    if (s.empty()) return false;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const int d = c - '0';
        // Tests before multiplying, since signed overflow is undefined. With v =
        // 922337203685477580, a next digit of 7 gives exactly INT64_MAX and is accepted, while 8
        // lowers the limit to 922337203685477579 and is refused.
        if (v > (INT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

int sign_of(int v) { return (v > 0) - (v < 0); }

}  // namespace

ParsedVersion parse_semver(const std::string& text)
{
    ParsedVersion r;
    std::string core = text;
    // The split is at the first hyphen, before dots are counted, so dots in the prerelease do no
    // harm: "1.2.3-rc.1" gives the core "1.2.3" and the prerelease "rc.1". A bare trailing hyphen
    // leaves an empty prerelease, which compares equal to the plain version.
    const size_t hyphen = text.find('-');
    std::string prerelease;
    if (hyphen != std::string::npos) {
        core = text.substr(0, hyphen);
        prerelease = text.substr(hyphen + 1);
    }
    int64_t parts[3];
    size_t start = 0;
    for (int k = 0; k < 3; ++k) {
        const size_t dot = core.find('.', start);
        if ((k < 2) != (dot != std::string::npos)) return r;  // too few or too many components
        const std::string piece = core.substr(start, k < 2 ? dot - start : std::string::npos);
        if (!parse_version_number(piece, parts[k])) return r;
        start = dot + 1;
    }
    r.major = parts[0];
    r.minor = parts[1];
    r.patch = parts[2];
    r.prerelease = prerelease;
    r.valid = true;
    return r;
}

int compare_semver(const std::string& a, const std::string& b)
{
    const ParsedVersion va = parse_semver(a);
    const ParsedVersion vb = parse_semver(b);
    // std::string compares as unsigned bytes, the shorter of two prefixes first.
    if (!va.valid || !vb.valid) return sign_of(a.compare(b));
    if (va.major != vb.major) return va.major < vb.major ? -1 : 1;
    if (va.minor != vb.minor) return va.minor < vb.minor ? -1 : 1;
    if (va.patch != vb.patch) return va.patch < vb.patch ? -1 : 1;
    // Reached only when all three numbers are equal. If just one side has a prerelease, that side
    // is lower, so 1.0.0-beta sorts before 1.0.0.
    if (va.prerelease.empty() != vb.prerelease.empty()) return va.prerelease.empty() ? 1 : -1;
    return sign_of(va.prerelease.compare(vb.prerelease));
}

bool valid_web_url(const std::string& text)
{
    // rfind with position 0 can match only at the very start, so it works as a prefix test without
    // searching the rest.
    return text.rfind("https://", 0) == 0 || text.rfind("http://", 0) == 0;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>& out)
{
    std::string digits;
    for (char c : text)
        if (c != '_' && c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') digits += c;
    // An even count guarantees that digits[i + 1] exists in the loop. This exit leaves the output
    // as it was, whereas a bad digit found later leaves the bytes decoded so far: "123G" returns
    // false with 0x12 in the output.
    if (digits.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int hi = hex_digit(digits[i]);
        const int lo = hex_digit(digits[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back((uint8_t)(hi << 4 | lo));
    }
    return true;
}

bool is_lowercase_sha256(const std::string& text)
{
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool parse_value_encoding(const std::string& text, ModValueEncoding& out)
{
    if (text == "u8") out = ModValueEncoding::U8;
    else if (text == "u16le") out = ModValueEncoding::U16le;
    else if (text == "u32le") out = ModValueEncoding::U32le;
    else if (text == "mips_lui_ori_u32") out = ModValueEncoding::MipsLuiOriU32;
    else return false;
    return true;
}

uint64_t value_encoding_span(ModValueEncoding encoding)
{
    switch (encoding) {
    case ModValueEncoding::U8: return 1;
    case ModValueEncoding::U16le: return 2;
    case ModValueEncoding::U32le: return 4;
    // Stands for the LUI/ORI pair, two 4-byte instructions.
    default: return 8;
    }
}

uint64_t value_encoding_max(ModValueEncoding encoding)
{
    switch (encoding) {
    case ModValueEncoding::U8: return 0xFF;
    case ModValueEncoding::U16le: return 0xFFFF;
    default: return 0xFFFFFFFFu;
    }
}

bool linked_lui_ori_pair(const std::vector<uint8_t>& bytes, uint64_t pos)
{
    // The first test keeps the unsigned subtraction from wrapping when pos lies beyond the end.
    if (pos > bytes.size() || bytes.size() - pos < 8) return false;
    auto word = [&](uint64_t p) {
        return (uint32_t)bytes[p] | (uint32_t)bytes[p + 1] << 8 | (uint32_t)bytes[p + 2] << 16 |
               (uint32_t)bytes[p + 3] << 24;
    };
    const uint32_t lui = word(pos);
    const uint32_t ori = word(pos + 4);
    // The register the LUI loads, bits 16 to 20. The words 0x3C081234 and 0x35085678 pass: opcodes
    // 0x0F and 0x0D, and register 8 in all three places. Register 0 is refused because on MIPS it
    // always reads as zero and could not carry the upper half.
    const uint32_t r = lui >> 16 & 31;
    return lui >> 26 == 0x0F && (lui >> 21 & 31) == 0 && r != 0 && ori >> 26 == 0x0D && (ori >> 21 & 31) == r &&
           (ori >> 16 & 31) == r;
}

bool parse_canonical_int64(const std::string& text, int64_t& out)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll reports overflow only through errno and does not reset it on success, so a stale
    // ERANGE would otherwise refuse a good number.
    errno = 0;
    const long long v = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return false;
    out = v;
    if (end != begin + text.size()) return false;  // trailing text, or a NUL inside
    // Writing the number back and comparing catches what strtoll tolerates: "007", "+7" and " 7"
    // all come back as "7" and are refused. The output is already set by then, so callers must
    // rely on the result, not on the value.
    return std::to_string(v) == text;
}

namespace {

// (v - min) divisible by step, for min <= v; the difference is exact in 64 unsigned bits.
bool on_step(int64_t v, int64_t min, int64_t step)
{
    // The step test must come first, as a modulo by zero is undefined. For min -5 and step 4, the
    // value 7 gives a difference of 12 and fits, while 8 gives 13 and does not.
    return step > 0 && ((uint64_t)v - (uint64_t)min) % (uint64_t)step == 0;
}

}  // namespace

bool valid_option_value(const ModOption& option, const std::string& value)
{
    switch (option.type) {
    case ModOptionType::Boolean: return value == "true" || value == "false";
    case ModOptionType::Choice:
        for (const ModChoice& c : option.choices)
            if (c.value == value) return true;
        return false;
    case ModOptionType::Integer: {
        int64_t v;
        // The order matters: v is set only if parsing succeeds, and on_step needs min <= v.
        return parse_canonical_int64(value, v) && option.min <= v && v <= option.max && on_step(v, option.min, option.step);
    }
    }
    return false;
}

const ModFeature* find_feature(const ModPackage& package, const std::string& feature_id)
{
    for (const ModFeature& f : package.features)
        if (f.id == feature_id) return &f;
    return nullptr;
}

const ModOption* find_option(const ModPackage& package, const std::string& feature_id, const std::string& option_id)
{
    // An option id is matched together with its feature, so two features may use the same id. The
    // first match wins, and the pointer refers into the package's own list.
    for (const ModOption& o : package.options)
        if (o.feature == feature_id && o.id == option_id) return &o;
    return nullptr;
}

bool constraint_satisfied(const ModPackage& package, const ModConstraint& constraint,
                          const std::function<std::string(const std::string&)>& lookup, std::string* failure)
{
    const std::vector<std::string>& ids = constraint.options;
    // Checks neighbouring pairs only, which is enough to order the whole list. Nondecreasing
    // values 1, 3, 2 fail at the pair 3, 2; equal neighbours pass in either direction. With fewer
    // than two options nothing is looked up and the constraint holds.
    for (size_t i = 1; i < ids.size(); ++i) {
        int64_t previous, current;
        if (!parse_canonical_int64(lookup(ids[i - 1]), previous) || !parse_canonical_int64(lookup(ids[i]), current)) {
            if (failure) *failure = "constraint references a non-integer value";
            return false;
        }
        const bool nondecreasing = constraint.direction == ModOrderDirection::Nondecreasing;
        if (nondecreasing ? previous > current : previous < current) {
            auto label = [&](const std::string& id) {
                const ModOption* o = find_option(package, constraint.feature, id);
                // Falls back to the id when the feature has no such option, so the message still
                // names something.
                return o ? o->label : id;
            };
            if (failure)
                *failure = label(ids[i - 1]) +
                           (nondecreasing ? " must be less than or equal to " : " must be greater than or equal to ") +
                           label(ids[i]);
            return false;
        }
    }
    return true;
}

std::optional<std::string> normalize_archive_name(const std::string& name)
{
    if (name.empty() || name.size() > 512) return std::nullopt;
    if (name[0] == '/' || name[0] == '\\') return std::nullopt;
    const unsigned char c0 = (unsigned char)name[0];
    if (name.size() >= 2 && ((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z')) && name[1] == ':')
        return std::nullopt;

    // The elements as written, runs of separators counting as one; a trailing
    // separator leaves an empty last element, as a path's iteration does.
    std::vector<std::string> in;
    std::string cur;
    bool after_separator = false;
    for (char c : name) {
        if (c == '/' || c == '\\') {
            if (!after_separator) in.push_back(cur);
            cur.clear();
            after_separator = true;
        } else {
            cur += c;
            after_separator = false;
        }
    }
    in.push_back(cur);

    // Lexical normalisation: the result's elements, where an empty last
    // element stands for a trailing separator.
    std::vector<std::string> out;
    for (const std::string& e : in) {
        if (e == "..") {
            // The last element is a real name or "..", with no separator pending. For "x/y/../z"
            // the list goes from x, y to x and an empty element, which z then fills, giving "x/z".
            if (!out.empty() && !out.back().empty()) {
                if (out.back() != "..") {
                    out.pop_back();  // "x/.." goes; the separator before x stays
                    if (!out.empty()) out.push_back("");
                } else {
                    out.push_back("..");
                }
            } else if (out.empty()) {
                out.push_back("..");
            } else if (out.size() >= 2 && out[out.size() - 2] != "..") {
                out.resize(out.size() - 2);  // "x/" followed by ".." goes, with its separator
                if (!out.empty()) out.push_back("");
            } else {
                out.back() = "..";
            }
        } else if (e == "." || e.empty()) {
            // "." and an empty element only mark a pending separator, and at most one, so "./a"
            // becomes "a". An empty element is never first in the list, which the index arithmetic
            // above relies on.
            if (!out.empty() && !out.back().empty()) out.push_back("");
        } else if (!out.empty() && out.back().empty()) {
            out.back() = e;
        } else {
            out.push_back(e);
        }
    }
    // A trailing separator after a final ".." is dropped; nothing left is ".".
    if (out.size() >= 2 && out.back().empty() && out[out.size() - 2] == "..") out.pop_back();
    if (out.empty()) return std::nullopt;

    std::string joined;
    for (const std::string& e : out) {
        // A remaining ".." would climb out of the folder, as in "../a". An empty element can
        // remain only at the end, so "a/b/" is refused, not trimmed.
        if (e.empty() || e == "." || e == "..") return std::nullopt;
        if (!joined.empty()) joined += '/';
        joined += e;
    }
    return joined;
}

bool safe_archive_name(const std::string& name) { return normalize_archive_name(name).has_value(); }

bool read_file(const std::filesystem::path& path, std::vector<uint8_t>& out, std::string* error)
{
    auto fail = [&](std::string message) {
        if (error) *error = std::move(message);
        return false;
    };
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return fail("cannot open " + path.string());
    in.seekg(0, std::ios::end);
    // tellg gives -1 on failure, so the sign is tested before the cast to unsigned, which would
    // turn it into a huge number.
    const std::streamoff size = in.tellg();  // 64-bit: a 4 GiB + 1 file is not one byte
    if (!in || size < 0 || (uint64_t)size > kModMaxFileSize) return fail("archive is too large");
    in.seekg(0, std::ios::beg);
    out.resize((size_t)size);
    if (size > 0) in.read((char*)out.data(), size);
    // A short read, for instance of a file that shrank after it was measured, fails here. The
    // buffer has already been resized by then, so its contents mean nothing after a failure.
    if (!in || in.gcount() != size) return fail("cannot read " + path.string());
    return true;
}

namespace {

std::string sha256_hex(const void* data, uint64_t len)
{
    uint8_t digest[32];
    psx_sha256_compute(data, len, digest);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : digest) {
        // High half first, so the byte 0xAF becomes "af"; 32 bytes give the 64 characters that
        // is_lowercase_sha256 accepts.
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

}  // namespace

std::string fingerprint_text(const std::string& text) { return sha256_hex(text.data(), text.size()); }
std::string fingerprint_text(const std::vector<uint8_t>& bytes) { return sha256_hex(bytes.data(), bytes.size()); }

}  // namespace QuarrinV4
