// Feeds the bytes (after one selector byte) to the small text parsers: hex
// fields, file-name and stem rules, pad-mode words, host path rules, and the
// remembered-path sidecar (disc.cfg) read and written back. Checks: parse_hex
// agrees with a 64-bit reference reading; name parts hold no separator;
// relative_to_folder never throws; a remembered path read, written and read
// again is the same path.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/host_path.h"
#include "config/small_parsers.h"
#include "frontend/runtime_files.h"

namespace fs = std::filesystem;

namespace {

void check(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "small_parsers: property broken: %s\n", what);
    std::abort();
}

// strtoul in base 16 over a value that must fit 32 bits; -1 for no digits,
// -2 for too large.
int64_t reference_hex(const std::string& t)
{
    size_t i = 0;
    while (i < t.size() && std::isspace((unsigned char)t[i])) i++;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    if (i + 2 < t.size() && t[i] == '0' && (t[i + 1] | 0x20) == 'x' && std::isxdigit((unsigned char)t[i + 2])) i += 2;
    uint64_t v = 0;
    size_t n = 0;
    bool big = false;
    for (; i < t.size() && std::isxdigit((unsigned char)t[i]); i++, n++) {
        const char c = t[i];
        v = v * 16 + (uint64_t)(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        if (v > 0xFFFFFFFFull) big = true, v &= 0xFFFFFFFFull;
    }
    if (!n) return -1;
    if (big) return -2;
    return neg ? (uint32_t)(0u - (uint32_t)v) : (uint32_t)v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096) return -1;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 0: {
        const int64_t want = reference_hex(text);
        try {
            const uint32_t got = QuarrinV4::parse_hex(text, "f");
            check(want >= 0 && (uint32_t)want == got, "parse_hex value");
        } catch (const std::runtime_error&) {
            check(want < 0, "parse_hex refusal");
        }
        break;
    }
    case 1: {
        const std::string name = QuarrinV4::file_name_part(text);
        check(name.find_first_of("/\\") == std::string::npos, "file name has no separator");
        const std::string stem = QuarrinV4::derive_out_stem(name);
        check(name.compare(0, stem.size(), stem) == 0 && name.size() - stem.size() <= 4, "stem is a prefix");
        try {
            const int m = QuarrinV4::pad_mode_from_string(text, 7);
            check(m == 1 || m == 2 || m == 7, "pad mode");
        } catch (const std::runtime_error&) {
        }
        const int s = QuarrinV4::pad_mode_from_settings_string(text, 7);
        check(s == 1 || s == 2 || s == 7, "settings pad mode");
        break;
    }
    case 2: {
        const size_t cut = text.find('\n');
        const fs::path a = text.substr(0, cut), b = cut == std::string::npos ? "" : text.substr(cut + 1);
        (void)QuarrinV4::host_path_is_absolute(a);
        const fs::path rel = QuarrinV4::relative_to_folder(a, b);  // never throws
        check(rel == a || !QuarrinV4::host_path_is_absolute(rel), "a relative result is relative");
        try {
            const fs::path r = QuarrinV4::host_resolve(b, a);
            check(QuarrinV4::host_path_is_absolute(r) || r.is_absolute(), "resolved path is absolute");
        } catch (const fs::filesystem_error&) {
        }
        break;
    }
    case 3: {
        static const char* const argv0 = "/tmp/fuzz-files-sidecar/quarrin";
        static const bool made = (fs::create_directories("/tmp/fuzz-files-sidecar"), true);
        (void)made;
        FILE* f = std::fopen("/tmp/fuzz-files-sidecar/disc.cfg", "wb");
        if (!f) std::abort();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        const fs::path first = read_cached_path(argv0, "disc.cfg");
        if (first.empty()) break;
        write_cached_path(argv0, "disc.cfg", first);
        const fs::path second = read_cached_path(argv0, "disc.cfg");
        check(second == first, "a remembered path reads back the same");
        break;
    }
    }
    return 0;
}
