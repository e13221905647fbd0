// Feeds the bytes (after one selector byte) as one of the two game-options
// files: the game_options.toml declarations (load_game_options), or the
// persisted values file read by game_options_configure. For the values file
// it checks the values handed to the game against a plain reading of the same
// text (lines in pieces of at most 255 bytes; the last in-range assignment of
// each option wins; a format_version of 2 or more refuses the whole file),
// and that a refused file is never rewritten by game_options_save_now.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/game_options_file.h"
#include "config/game_options_persist.h"
#include "platform/atomic_file.h"
#include "runtime/memory.h"

namespace {

const char* const kDecls = "/tmp/fuzz-files-game_options.toml";
const char* const kValues = "/tmp/fuzz-files-game.options";

void check(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "game_options: property broken: %s\n", what);
    std::abort();
}

void put(const char* path, const std::string& text)
{
    FILE* f = std::fopen(path, "wb");
    if (!f) std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

struct Opt {
    const char* name;
    uint32_t addr;
    uint8_t size;
    int32_t min, max;
};
constexpr Opt kOpts[] = {
    {"volume", 0x8001F000, 1, 0, 10},
    {"mode", 0x8001F002, 2, INT32_MIN, INT32_MAX},
    {"lang", 0x8001F004, 1, -1, 3},
};
constexpr int kCount = 3;

int32_t saturated(const char* text)
{
    const long long v = std::strtoll(text, nullptr, 0);
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v;
}

// What the file should supply: `have[i]` and `value[i]`; false when refused.
bool expected(const std::string& text, bool* have, int32_t* value)
{
    size_t start = 0;
    while (start < text.size()) {
        // Lines are read in pieces of at most 255 bytes, each a line of its own.
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        if (end - start > 255) end = start + 255;
        std::string line = text.substr(start, end - start);
        start = end;
        line = std::string(line.c_str());  // the text ends at a NUL byte
        if (line.empty() || line[0] == '#' || line[0] == '\r' || line[0] == '\n') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq);
        const int32_t v = saturated(line.c_str() + eq + 1);
        if (name == "format_version") {
            if (v >= 2) return false;
            continue;
        }
        for (int i = 0; i < kCount; i++) {
            if (name != kOpts[i].name) continue;
            if (v >= kOpts[i].min && v <= kOpts[i].max) {
                have[i] = true;
                value[i] = v;
            }
            break;
        }
    }
    return true;
}

void values_file(const std::string& text)
{
    for (const Opt& o : kOpts)
        for (uint32_t b = 0; b < o.size; b++) psx_write_byte(o.addr + b, 0);
    put(kValues, text);
    uint32_t addrs[kCount];
    uint8_t sizes[kCount];
    const char* names[kCount];
    int32_t mins[kCount], maxs[kCount];
    for (int i = 0; i < kCount; i++) {
        addrs[i] = kOpts[i].addr;
        sizes[i] = kOpts[i].size;
        names[i] = kOpts[i].name;
        mins[i] = kOpts[i].min;
        maxs[i] = kOpts[i].max;
    }
    game_options_configure(kValues, addrs, sizes, names, mins, maxs, kCount);

    bool have[kCount] = {};
    int32_t value[kCount] = {};
    const bool accepted = expected(text, have, value);
    bool any = false;
    for (int i = 0; i < kCount; i++) any = any || have[i];
    for (int i = 0; i < kCount; i++) {
        const uint32_t got = psx_game_option_store(kOpts[i].addr, 0xDEAD);
        const uint32_t want = accepted && any && have[i] ? (uint32_t)value[i] : 0xDEAD;
        check(got == want, "the value handed to the game is the file's last in-range one");
    }
    game_options_save_now();
    std::string after;
    Quarrin::read_whole_file(kValues, after);
    if (!accepted) check(after == text, "a refused file is left as it was");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 64 * 1024) return -1;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        values_file(text);
        return 0;
    }
    put(kDecls, text);
    try {
        for (const QuarrinV4::GameOption& o : QuarrinV4::load_game_options(kDecls)) {
            check(o.size == 1 || o.size == 2, "declared width is 1 or 2");
            check(!o.has_range || o.min <= o.max, "declared range is ordered");
        }
    } catch (const std::exception&) {
    }
    return 0;
}
