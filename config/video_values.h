// Internal resolutions and aspect ratios as game.toml, settings.toml and
// PSX_INTERNAL_RESOLUTION spell them.
#pragma once
#include <cstdint>
#include <string>

// An internal resolution: 1 native, -1 match the display, 2..8640 output lines
// (the configuration records use 0 for "not set").
struct PsxIrPreset {
    const char* key;    // as written in the files: "native", "720p", ... "display"
    const char* label;  // as shown in the log
    int32_t lines;
};

extern "C" {

extern const PsxIrPreset k_psx_ir_presets[8];

// A preset key (any ASCII case) or plain decimal digits giving 2..8640 lines.
// Returns 1 and writes *out, or 0 leaving *out untouched. `text` may be null.
int psx_ir_parse(const char* text, int32_t* out);

}  // extern "C"

// The preset whose lines value is `lines`, or null.
const PsxIrPreset* psx_ir_preset_for_lines(int32_t lines);

namespace QuarrinV4 {

// "W:H" with both numbers 1..99 and a ratio from 4:3 to 32:9. Returns true and
// writes both, or false writing neither. Never throws.
bool parse_aspect_ratio(const std::string& text, int32_t* num, int32_t* den);

// A strength (scanlines) clamped into 0..1; a NaN passes through unchanged.
inline double clamp_strength(double v)
{
    if (v < 0.0) v = 0.0;
    if (v > 1.0) v = 1.0;
    return v;
}

}  // namespace QuarrinV4
