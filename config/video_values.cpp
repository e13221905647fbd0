/*
 * Turns the written forms of internal resolutions and aspect ratios into numbers, and finds the
 * preset for a line count. Parsing and lookup share one table in which each line count occurs
 * once, so a parsed key leads back to the same preset. The parsers store results only once the
 * text is accepted.
 */
#include "config/video_values.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>

extern "C" {

const PsxIrPreset k_psx_ir_presets[8] = {
    {"native", "Native", 1},  {"720p", "720p", 720}, {"1080p", "1080p", 1080}, {"1440p", "1440p", 1440},
    {"4k", "4K", 2160},       {"5k", "5K", 2880},    {"8k", "8K", 4320},       {"display", "Match display", -1},
};

static bool ascii_iequal(const char* a, const char* b)
{
    for (; *a && *b; a++, b++) {
        char ca = *a, cb = *b;
        if (ca >= 'A' && ca <= 'Z') ca = (char)(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = (char)(cb - 'A' + 'a');
        if (ca != cb) return false;
    }
    // Both must end together: "4" against "4k" stops with k left over and does not match.
    return *a == *b;
}

int psx_ir_parse(const char* text, int32_t* out)
{
    if (!text || !*text) return 0;
    for (const PsxIrPreset& p : k_psx_ir_presets) {
        if (ascii_iequal(text, p.key)) {
            *out = p.lines;
            return 1;
        }
    }
    int32_t value = 0;
    for (const char* c = text; *c; c++) {
        if (*c < '0' || *c > '9') return 0;
        value = value * 10 + (*c - '0');
        // Testing after each digit keeps the next product small, so a long run of digits cannot
        // overflow.
        if (value > 8640) return 0;
    }
    if (value < 2) return 0;
    *out = value;
    return 1;
}

}  // extern "C"

const PsxIrPreset* psx_ir_preset_for_lines(int32_t lines)
{
    for (const PsxIrPreset& p : k_psx_ir_presets)
        if (p.lines == lines) return &p;
    return nullptr;
}

namespace QuarrinV4 {

namespace {

// The whole part as std::stoi reads it (leading blanks and a sign allowed).
bool whole_int(const std::string& part, int* out)
{
    try {
        size_t used = 0;
        const int v = std::stoi(part, &used, 10);
        // Rejects trailing text: "9:1", left by a second colon, stops after one character.
        if (used != part.size()) return false;
        *out = v;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool parse_aspect_ratio(const std::string& text, int32_t* num, int32_t* den)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    int n = 0, d = 0;
    if (!whole_int(text.substr(0, colon), &n) || !whole_int(text.substr(colon + 1), &d)) return false;
    if (n < 1 || n > 99 || d < 1 || d > 99) return false;
    // Cross-multiplied to stay in integers: 16:9 passes with 48 >= 36 and 144 <= 288, while 5:4
    // fails with 15 < 16.
    if (n * 3 < d * 4 || n * 9 > d * 32) return false;
    *num = n;
    *den = d;
    return true;
}

}  // namespace QuarrinV4
