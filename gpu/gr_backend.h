// The renderer back-end table and the gr_ layer every caller draws through.
// Coordinates are absolute VRAM pixels with the draw offset already applied;
// colours are 15-bit VRAM colours unless stated.
#pragma once
#include <cstdint>

extern "C" {

// A back end: its name, then 39 operations in this fixed order.
typedef struct GrBackend {
    const char* name;  // "software" or "opengl"
    void (*init)(uint16_t* vram);
    void (*set_scale)(int scale);
    int (*scale)(void);
    void (*set_texture_filter)(int mode);
    int (*texture_filter)(void);
    void (*set_semi_transparency)(int enabled, int mode);
    void (*set_mask_bits)(int set_mask, int check_mask);
    void (*set_texture_window)(uint32_t value);
    void (*set_color_modulation)(int r, int g, int b, int raw_texture);
    // Sub-pixel positions (16.16) for the next triangle.
    int (*set_precise_triangle)(int enabled, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                int32_t x2, int32_t y2);
    // Perspective weights for the next triangle.
    int (*set_perspective_triangle)(int enabled, float w0, float w1, float w2);
    void (*fill_rect)(int x, int y, int w, int h, uint16_t colour);
    void (*copy_rect)(int sx, int sy, int dx, int dy, int w, int h);
    void (*draw_flat_triangle)(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour);
    void (*draw_gouraud_triangle)(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1,
                                  int x2, int y2, uint16_t c2);
    void (*draw_textured_triangle)(int x0, int y0, int u0, int v0, int x1, int y1, int u1,
                                   int v1, int x2, int y2, int u2, int v2, uint16_t clut_x,
                                   uint16_t clut_y, uint16_t page);
    // Colours are 24-bit here.
    void (*draw_shaded_textured_triangle)(int x0, int y0, int u0, int v0, uint32_t c0, int x1,
                                          int y1, int u1, int v1, uint32_t c1, int x2, int y2,
                                          int u2, int v2, uint32_t c2, uint16_t clut_x,
                                          uint16_t clut_y, uint16_t page, int raw_texture);
    void (*draw_flat_rect)(int x, int y, int w, int h, uint16_t colour);
    void (*draw_textured_rect)(int x, int y, int w, int h, uint16_t u, uint16_t v,
                               uint16_t clut_x, uint16_t clut_y, uint16_t page);
    void (*draw_textured_rect_scaled)(int x, int y, int w, int h, uint16_t u0, uint16_t v0,
                                      uint16_t u1, uint16_t v1, uint16_t clut_x,
                                      uint16_t clut_y, uint16_t page);
    void (*draw_line)(int x0, int y0, int x1, int y1, uint16_t colour);
    void (*draw_shaded_line)(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
    int (*render_display)(uint32_t* out, int pitch_bytes, int vram_x, int vram_y, int w, int h);
    int (*render_display_hires)(uint32_t* out, int pitch_bytes, int vram_x, int vram_y, int w,
                                int h);
    void (*vram_write)(int x, int y, uint16_t pixel);
    uint16_t (*vram_read)(int x, int y);
    void (*vram_transfer_in)(int x, int y, int w, int h, const uint16_t* pixels);
    void (*vram_transfer_out)(int x, int y, int w, int h, uint16_t* out);
    void (*set_draw_area)(int left, int top, int right, int bottom);
    void (*get_draw_area)(int* left, int* top, int* right, int* bottom);
    void (*set_draw_offset)(int x, int y);
    void (*wide_configure)(int display_width, int extra_per_side);
    void (*wide_set_view)(int enabled, int shift, int pad_left, int pad_right);
    void* (*wide_set_target)(int base_x);
    void (*wide_disable_target)(void);
    void* (*wide_clear)(int base_x, int y, int h, uint16_t pixel);
    void* (*wide_clear_margins)(int base_x, int y, int h, uint16_t pixel, int sides);
    int (*render_wide_display)(uint32_t* out, int pitch_bytes, int base_x, int first_line,
                               int lines);
    int (*wide_dump_full)(uint32_t* out, int capacity, int* width, int* height, int base_x);
} GrBackend;

enum { GR_BACKEND_SOFTWARE = 0, GR_BACKEND_OPENGL = 1, GR_BACKEND_VULKAN = 2 };

extern const GrBackend SW_BACKEND;

// Selection: 1 OpenGL, 2 Vulkan, anything else software. An unavailable back
// end falls back to software with a message on standard output.
void gr_set_backend(int requested);
int gr_backend(void);  // the back end in use (0, 1, 2)
// Before reading the GPU's VRAM array directly: a back end that draws
// elsewhere (OpenGL) brings the array up to date. Nothing under software.
void gr_vram_read_barrier(void);
// After the GPU's VRAM array was rewritten outside the back end (the reset
// that clears VRAM): a back end that keeps its own copy (OpenGL) takes the
// array whole. Nothing under software.
void gr_vram_replaced(void);
// Installs a table directly (test doubles and tools); `effective` is what
// gr_backend() reports afterwards.
void gr_install_backend(const GrBackend* table, int effective);
const GrBackend* gr_current_backend(void);

// (Re)initialises the current back end on the VRAM array.
void gr_init(uint16_t* vram);

void gr_set_scale(int scale);
int gr_scale(void);
void gr_set_texture_filter(int mode);
int gr_texture_filter(void);
void gr_set_semi_transparency(int enabled, int mode);
void gr_set_mask_bits(int set_mask, int check_mask);
void gr_set_texture_window(uint32_t value);
void gr_set_color_modulation(int r, int g, int b, int raw_texture);
int gr_set_precise_triangle(int enabled, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                            int32_t x2, int32_t y2);
int gr_set_perspective_triangle(int enabled, float w0, float w1, float w2);
void gr_fill_rect(int x, int y, int w, int h, uint16_t colour);
void gr_copy_rect(int sx, int sy, int dx, int dy, int w, int h);
void gr_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour);
void gr_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                              int y2, uint16_t c2);
void gr_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                               int x2, int y2, int u2, int v2, uint16_t clut_x, uint16_t clut_y,
                               uint16_t page);
void gr_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1,
                                      int y1, int u1, int v1, uint32_t c1, int x2, int y2,
                                      int u2, int v2, uint32_t c2, uint16_t clut_x,
                                      uint16_t clut_y, uint16_t page, int raw_texture);
// The corners (draw offset applied) and 24-bit colours of the Gouraud-shaded
// quad whose halves (P0, P1, P2) and (P2, P1, P3) are drawn next, so that
// they are shaded from all four corners; enabled = 0 after them. Not a
// back-end slot: it goes to the software raster (sw_set_quad_shading), which
// is also the 1x raster of the other back ends, and touches nothing else.
void gr_set_quad_shading(int enabled, const int32_t* x, const int32_t* y, const uint32_t* colours);
void gr_draw_flat_rect(int x, int y, int w, int h, uint16_t colour);
void gr_draw_textured_rect(int x, int y, int w, int h, uint16_t u, uint16_t v, uint16_t clut_x,
                           uint16_t clut_y, uint16_t page);
void gr_draw_textured_rect_scaled(int x, int y, int w, int h, uint16_t u0, uint16_t v0,
                                  uint16_t u1, uint16_t v1, uint16_t clut_x, uint16_t clut_y,
                                  uint16_t page);
void gr_draw_line(int x0, int y0, int x1, int y1, uint16_t colour);
void gr_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
int gr_render_display(uint32_t* out, int pitch_bytes, int vram_x, int vram_y, int w, int h);
int gr_render_display_hires(uint32_t* out, int pitch_bytes, int vram_x, int vram_y, int w,
                            int h);
void gr_vram_write(int x, int y, uint16_t pixel);
uint16_t gr_vram_read(int x, int y);
void gr_vram_transfer_in(int x, int y, int w, int h, const uint16_t* pixels);
void gr_vram_transfer_out(int x, int y, int w, int h, uint16_t* out);
// A CPU-to-VRAM transfer is being set up (no back-end call).
void gr_vram_upload_begin(int x, int y, int w, int h);
void gr_set_draw_area(int left, int top, int right, int bottom);
void gr_get_draw_area(int* left, int* top, int* right, int* bottom);
void gr_set_draw_offset(int x, int y);
void gr_wide_configure(int display_width, int extra_per_side);
void gr_wide_set_view(int enabled, int shift, int pad_left, int pad_right);
void* gr_wide_set_target(int base_x);
void gr_wide_disable_target(void);
void* gr_wide_clear(int base_x, int y, int h, uint16_t pixel);
void* gr_wide_clear_margins(int base_x, int y, int h, uint16_t pixel, int sides);
int gr_render_wide_display(uint32_t* out, int pitch_bytes, int base_x, int first_line, int lines);
int gr_wide_dump_full(uint32_t* out, int capacity, int* width, int* height, int base_x);
int gr_wide_supported(void);

}  // extern "C"

static_assert(sizeof(GrBackend) == 40 * sizeof(void*), "a name and 39 operations");
