// The software back end's wide surfaces for native-wide rendering: up to
// four frames wider than the display, keyed by the VRAM x of the frame buffer
// they belong to (table slots 32-39).
#pragma once
#include <cstdint>

extern "C" {

void sw_wide_configure(int width, int offset);
void sw_wide_set_view(int enabled, int shift, int pad_left, int pad_right);
void* sw_wide_set_target(int base_x);
void sw_wide_disable_target(void);
void* sw_wide_clear(int base_x, int y, int h, uint16_t value);
void* sw_wide_clear_margins(int base_x, int y, int h, uint16_t value, int sides);
int sw_render_wide_display(uint32_t* out, int pitch, int base_x, int y, int h);
int sw_wide_dump_full(uint32_t* out, int capacity, int* out_w, int* out_h, int base_x);
// A scale change: every surface freed, every key -1, no current surface
// (width, offset and view stay).
void sw_wide_reset_surfaces(void);

}  // extern "C"
