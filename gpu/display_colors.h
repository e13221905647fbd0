// The display colour table: the colours of a period television for every
// 15-bit VRAM colour, from a small colour model (display gamma, phosphor
// primaries, a gain and a black lift). Used only by the display read-outs
// (screenshots, thumbnails, the software present path, captures); drawing
// into VRAM never sees it.
#pragma once
#include <cstdint>

extern "C" {

// crt_filter / PSX_SCREEN: "raw", "crt", "composite", "trinitron".
enum ScreenKind { SCREEN_RAW = 0, SCREEN_CRT = 1, SCREEN_COMPOSITE = 2, SCREEN_TRINITRON = 3 };

typedef struct ColorLutConfig {
    int kind;         // ScreenKind
    double strength;  // negative: the kind's default
    int target;       // 1: Display P3 output primaries; anything else sRGB
} ColorLutConfig;

// 32768 RGB triples (byte 3 * c for the 15-bit colour c) and a pass-through
// flag byte, in one allocation owned by the creator.
typedef struct ColorLut ColorLut;

// 1 and the kind for exactly one of the four words (case-sensitive); 0 for
// anything else or a null argument, leaving *kind untouched.
int screen_kind_from_name(const char* name, int* kind);
// A null config or kind 0 gives the plain expansion (c << 3) | (c >> 2).
// Null when memory is short.
ColorLut* color_lut_create(const ColorLutConfig* cfg);
void color_lut_destroy(ColorLut* lut);
int color_lut_is_passthrough(const ColorLut* lut);  // 0 for null
void color_lut_map555(const ColorLut* lut, uint32_t colour, uint8_t* r, uint8_t* g, uint8_t* b);

// The configured kind (values of 4 or more mean raw). A change rebuilds the
// table on the next displayed-pixel read.
void gpu_set_screen_kind(uint32_t kind);
// The table the display read-outs use now, built on first use after a
// change (PSX_SCREEN, when it names a kind, overrides the configuration at
// every build); null for raw, when the model is the plain expansion or when
// memory is short.
const ColorLut* gpu_display_color_lut(void);
// Tables built so far (each configuration change costs one).
uint32_t gpu_display_color_lut_builds(void);

}  // extern "C"
