// The software renderer back end ("software"): draws into the GPU's VRAM at
// 1x and, at internal scale 2..4, into a high-resolution copy of it. It is
// the default back end, the fallback, and the 1x raster the OpenGL back end
// calls directly, so every operation here stands on its own.
//
// Coordinates are absolute VRAM pixels with the draw offset applied and
// unclipped: clipping to the draw area and wrapping happen here. Colours are
// 15-bit VRAM pixels (red bits 0-4, green 5-9, blue 10-14, bit 15 the mask
// bit) unless stated.
#pragma once
#include <cstdint>

extern "C" {

// --- binding, scale, draw state ----------------------------------------------
// Binds VRAM and resets the draw state (whole-VRAM draw area, no blending,
// no mask bits, no texture window, neutral modulation, filter off). Keeps the
// scale and its surface, faithful mode, the texel clamp and the one-shot
// precise/perspective requests.
void sw_renderer_init(uint16_t* vram);
// 1..4 (values below 2 give 1, above 4 give 4). Discards the high-resolution
// surface and allocates a black one; falls back to 1 when that fails.
void sw_renderer_set_scale(int scale);
int sw_renderer_scale(void);
// Any non-zero mode asks for the bilinear filter; returns the request.
int sw_set_texture_filter(int mode);
int sw_texture_filter(void);  // the effective filter (off in faithful mode)
void sw_set_semi_transparency(int enabled, int mode);
void sw_set_mask_bits(int set_mask, int check_mask);
// The GP0 E2 layout: mask x bits 0-4, mask y 5-9, offset x 10-14, offset y 15-19.
void sw_set_texture_window(uint32_t value);
// r, g, b 0..255 (128 is neutral); raw draws textures unmodulated.
void sw_set_color_modulation(int r, int g, int b, int raw);
// Sub-pixel vertex positions (16.16 VRAM pixels) for the next triangle's
// high-resolution pass. Returns whether they will be used.
int sw_set_precise_triangle(int enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2,
                            int32_t y2);
// Per-vertex weights proportional to 1/depth for the next textured triangle.
// Returns whether they will be used.
int sw_set_perspective_triangle(int enable, float q0, float q1, float q2);
// Faithful mode: a strict 1x raster (no filter, precise positions or
// perspective) whatever is requested. Returns the effective filter.
int sw_set_faithful_authority(int on);
int sw_faithful_authority(void);
uint32_t sw_perspective_triangle_count(void);

// Inclusive; each x clamped to 0..1023, each y to 0..511 (x1 > x2 draws nothing).
void sw_set_draw_area(int x1, int y1, int x2, int y2);
void sw_get_draw_area(int* x1, int* y1, int* x2, int* y2);
// Nothing to do: vertices arrive with the offset applied.
void sw_set_draw_offset(int x, int y);

// --- VRAM operations -----------------------------------------------------------
// Wraps at the VRAM edges; ignores the draw area and the mask bits.
void sw_fill_rect(int x, int y, int w, int h, uint16_t value);
// w 1..1024. Ignores the draw area, honours both mask bits; each source row is
// read whole before it is written, rows top to bottom.
void sw_copy_rect(int sx, int sy, int dx, int dy, int w, int h);
void sw_vram_write(int x, int y, uint16_t value);
uint16_t sw_vram_read(int x, int y);
// w x h pixels row-major, wrapping; no mask handling.
void sw_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src);
// Always from VRAM, never from the high-resolution surface.
void sw_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst);

// --- drawing -------------------------------------------------------------------
void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour);
void sw_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                              int y2, uint16_t c2);
// texpage: bits 0-3 x base / 64, bit 4 y base / 256, bits 7-8 depth
// (0 4-bit CLUT, 1 8-bit CLUT, 2-3 direct 15-bit).
void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                               int x2, int y2, int u2, int v2, uint16_t clut_x, uint16_t clut_y,
                               uint16_t texpage);
// Colours are 24-bit 0xBBGGRR here; they replace the modulation colour.
void sw_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1,
                                      int u1, int v1, uint32_t c1, int x2, int y2, int u2, int v2,
                                      uint32_t c2, uint16_t clut_x, uint16_t clut_y,
                                      uint16_t texpage, int raw);
// The corners (VRAM pixels, draw offset applied) and 24-bit colours of the
// Gouraud-shaded quad whose two triangles (P0, P1, P2) and (P2, P1, P3) are
// drawn next through sw_draw_gouraud_triangle or
// sw_draw_shaded_textured_triangle. Those two triangles then take their
// colours from all four corners: along each row the colour runs from the
// quad's left boundary to its right one, each boundary's colour taken along
// the quad edge it lies on (for a rectangle, the bilinear blend of the
// corners). Without it each triangle would be shaded from its own three
// corners, which puts a crease along the diagonal and gives the two halves
// the wrong colours. Only a strictly convex quad is taken (the halves of any
// other keep their own shading), and only those two triangles use it;
// enabled = 0 ends it.
void sw_set_quad_shading(int enabled, const int32_t* x, const int32_t* y, const uint32_t* colours);
void sw_draw_flat_rect(int x, int y, int w, int h, uint16_t colour);
void sw_draw_textured_rect(int x, int y, int w, int h, uint16_t u, uint16_t v, uint16_t clut_x,
                           uint16_t clut_y, uint16_t texpage);
// Maps texels u0..u1, v0..v1 (end exclusive; reversed ranges mirror) onto w x h.
void sw_draw_textured_rect_scaled(int x, int y, int w, int h, uint16_t u0, uint16_t v0,
                                  uint16_t u1, uint16_t v1, uint16_t clut_x, uint16_t clut_y,
                                  uint16_t texpage);
void sw_draw_line(int x0, int y0, int x1, int y1, uint16_t colour);
void sw_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);

// --- display read-out ----------------------------------------------------------
// 15-bit VRAM as 0xFFRRGGBB with each channel widened (c << 3) | (c >> 2).
// pitch is in bytes. Returns the pixels written (0 when w or h <= 0).
int sw_render_display(uint32_t* out, int pitch, int x, int y, int w, int h);
// The same area from the high-resolution surface: (w*S) x (h*S) pixels.
// Without a surface, exactly sw_render_display.
int sw_render_display_hires(uint32_t* out, int pitch, int x, int y, int w, int h);
// The high-resolution surface (null at scale 1) and its size.
const uint16_t* sw_hires_surface(int* width, int* height);

}  // extern "C"
