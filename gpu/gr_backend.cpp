// The gr_ layer: selection of the renderer back end and the forwarding of
// every operation to it, with the HD texture layer's bookkeeping around draws
// and uploads.
#include "gpu/gr_backend.h"

#include <algorithm>
#include <cstdio>

#include "gpu/sw_backend.h"
#include "gpu/texel_rect.h"
#include "gpu/vk_renderer.h"
#include "render_gl/gl_renderer.h"
#include "textures/hd_textures.h"

namespace {

// Passes drawing, transfer and display calls to the function table in g_b and tells the HD texture
// layer what changed in VRAM. A textured draw is observed, drawn, and then the box it may have
// covered is invalidated; fills, copies and single-pixel writes are carried out and then
// invalidated, while uploads are tracked with their pixels. The g_hd_ variables hold copies of
// drawing state that the observation needs. gr_init initialises only the table selected at that
// moment, and selecting another one later does not initialise it here.
const GrBackend* g_b = &SW_BACKEND;
// The back end really in use, which differs from the requested one after a fallback.
int g_effective = GR_BACKEND_SOFTWARE;

int g_hd_semi = 0;
uint32_t g_hd_texture_window = 0;
int g_hd_perspective = 0;

// Invalidates the HD matches under a primitive's box, clipped to the draw area.
void draw_invalidate(int x0, int y0, int x1, int y1)
{
    if (!gpu_hd_textures_active()) return;
    // The starting area is empty, since right and bottom lie before left and top. A back end
    // without get_draw_area therefore invalidates nothing here.
    int left = 0, top = 0, right = -1, bottom = -1;
    if (g_b->get_draw_area) g_b->get_draw_area(&left, &top, &right, &bottom);
    const int l = std::max(x0, left), t = std::max(y0, top);
    const int r = std::min(x1, right), b = std::min(y1, bottom);
    if (l > r || t > b) return;
    // The edges are inclusive, hence the + 1: l 10 and r 25 make a width of 16.
    gpu_hd_textures_invalidate(l, t, r - l + 1, b - t + 1);
}

void invalidate_triangle(int x0, int y0, int x1, int y1, int x2, int y2)
{
    // Uses the bounding box, so pixels beside the slanted edges are invalidated too. That can cost
    // a match but cannot miss a pixel inside the triangle.
    draw_invalidate(std::min({x0, x1, x2}), std::min({y0, y1, y2}), std::max({x0, x1, x2}),
                    std::max({y0, y1, y2}));
}

void invalidate_rect(int x, int y, int w, int h)
{
    // The far edge is inclusive, so x 10 with w 16 ends at 25. A zero or negative size would give
    // a far edge before the near one and is skipped.
    if (w > 0 && h > 0) draw_invalidate(x, y, x + w - 1, y + h - 1);
}

// While OpenGL is in effect this layer observes no draws, even with dumping enabled.
bool observing() { return g_effective != GR_BACKEND_OPENGL && gpu_hd_textures_dump_enabled(); }

void hd_observe_rect(int u0, int v0, int u1, int v1, uint16_t clut_x, uint16_t clut_y,
                     uint16_t page)
{
    if (!observing()) return;
    int umin, umax, vmin, vmax;
    texel_rect_axis(u0, u1, &umin, &umax);
    texel_rect_axis(v0, v1, &vmin, &vmax);
    texel_finish_axis(&umin, &umax);
    texel_finish_axis(&vmin, &vmax);
    gpu_hd_textures_observe_draw(page, clut_x, clut_y, umin, vmin, umax, vmax, g_hd_texture_window,
                                 g_hd_semi);
}

void hd_observe_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2,
                         int y2, int u2, int v2, uint16_t clut_x, uint16_t clut_y, uint16_t page)
{
    if (!observing()) return;
    const bool persp = g_hd_perspective != 0;
    const int64_t det = texel_tri_det(x0, y0, x1, y1, x2, y2);
    // With perspective the texel step is not constant over the triangle, so no gradient is worked
    // out; texel_tri_axis gets 0 together with the persp flag that tells it so.
    const int64_t gu = persp ? 0 : texel_tri_gradient(det, x0, y0, x1, y1, x2, y2, u0, u1, u2);
    const int64_t gv = persp ? 0 : texel_tri_gradient(det, x0, y0, x1, y1, x2, y2, v0, v1, v2);
    int umin, umax, vmin, vmax;
    texel_tri_axis(u0, u1, u2, gu, persp, &umin, &umax);
    texel_tri_axis(v0, v1, v2, gv, persp, &vmin, &vmax);
    texel_finish_axis(&umin, &umax);
    texel_finish_axis(&vmin, &vmax);
    gpu_hd_textures_observe_draw(page, clut_x, clut_y, umin, vmin, umax, vmax, g_hd_texture_window,
                                 g_hd_semi);
}

}  // namespace

extern "C" {

void gr_set_backend(int requested)
{
    const GrBackend* table = nullptr;
    const char* label = nullptr;
    if (requested == GR_BACKEND_OPENGL) {
        table = gl_backend_get();
        label = "opengl";
    } else if (requested == GR_BACKEND_VULKAN) {
        table = vk_backend_get();
        label = "vulkan";
    }
    // The software request and any unknown value both end up here, and the switch is made without
    // a message.
    if (!label) {
        g_b = &SW_BACKEND;
        g_effective = GR_BACKEND_SOFTWARE;
        return;
    }
    if (table) {
        g_b = table;
        // Set only once a table was obtained, so gr_backend reports OpenGL or Vulkan only when
        // that back end is really there.
        g_effective = requested;
        std::printf("quarrin: renderer = %s (%s)\n", label, table->name ? table->name : "");
    } else {
        std::printf("quarrin: renderer = %s requested but unavailable — falling back to software\n",
                    label);
        g_b = &SW_BACKEND;
        g_effective = GR_BACKEND_SOFTWARE;
    }
    std::fflush(stdout);
}

int gr_backend(void) { return g_effective; }

void gr_vram_read_barrier(void)
{
    // Code that reads the vram array directly has to call this first, as gpu_display_pixel_rgb
    // does. Only OpenGL needs the sync; for the other back ends the call does nothing.
    if (g_effective == GR_BACKEND_OPENGL) gl_renderer_sync_cpu();
}

void gr_vram_replaced(void)
{
    if (g_effective == GR_BACKEND_OPENGL) gl_renderer_restage_vram_after_savestate();
}

void gr_install_backend(const GrBackend* table, int effective)
{
    g_b = table ? table : &SW_BACKEND;
    // Without a table the caller's effective value is ignored, so that the reported back end
    // cannot disagree with the software table.
    g_effective = table ? effective : GR_BACKEND_SOFTWARE;
}

const GrBackend* gr_current_backend(void) { return g_b; }

void gr_init(uint16_t* vram)
{
    g_b->init(vram);
    gpu_hd_textures_set_vram(vram);
    // The copies go back to zero with the initialisation, so that observations do not use
    // semi-transparency, window or perspective values from before it.
    g_hd_semi = 0;
    g_hd_texture_window = 0;
    g_hd_perspective = 0;
}

void gr_set_scale(int scale) { g_b->set_scale(scale); }
int gr_scale(void) { return g_b->scale(); }
void gr_set_texture_filter(int mode) { g_b->set_texture_filter(mode); }
int gr_texture_filter(void) { return g_b->texture_filter(); }

void gr_set_semi_transparency(int enabled, int mode)
{
    g_b->set_semi_transparency(enabled, mode);
    // Kept in step with the back end by this setter alone. A caller that went straight to the
    // table would leave hd_observe_rect and hd_observe_triangle reporting the old value.
    g_hd_semi = enabled;
}

void gr_set_mask_bits(int set_mask, int check_mask) { g_b->set_mask_bits(set_mask, check_mask); }

void gr_set_texture_window(uint32_t value)
{
    g_b->set_texture_window(value);
    g_hd_texture_window = value;
}

void gr_set_color_modulation(int r, int g, int b, int raw_texture)
{
    g_b->set_color_modulation(r, g, b, raw_texture);
}

int gr_set_precise_triangle(int enabled, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                            int32_t x2, int32_t y2)
{
    // An optional hook; a back end without it answers 0.
    if (!g_b->set_precise_triangle) return 0;
    return g_b->set_precise_triangle(enabled, x0, y0, x1, y1, x2, y2);
}

int gr_set_perspective_triangle(int enabled, float w0, float w1, float w2)
{
    // All three w values must be positive, otherwise the triangle is observed as a plain affine
    // one. The flag is set before the hook is looked up, so it holds even if the back end has no
    // perspective support.
    g_hd_perspective = (enabled && w0 > 0 && w1 > 0 && w2 > 0) ? 1 : 0;
    if (!g_b->set_perspective_triangle) return 0;
    return g_b->set_perspective_triangle(enabled, w0, w1, w2);
}

void gr_fill_rect(int x, int y, int w, int h, uint16_t colour)
{
    g_b->fill_rect(x, y, w, h, colour);
    // Takes the rectangle as given, without clipping it to the drawing area as draw_invalidate
    // does for primitives.
    gpu_hd_textures_invalidate(x, y, w, h);
}

void gr_copy_rect(int sx, int sy, int dx, int dy, int w, int h)
{
    g_b->copy_rect(sx, sy, dx, dy, w, h);
    // Only the destination changed; matches on the source rectangle remain valid unless the two
    // overlap.
    gpu_hd_textures_invalidate(dx, dy, w, h);
}

void gr_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour)
{
    g_b->draw_flat_triangle(x0, y0, x1, y1, x2, y2, colour);
    invalidate_triangle(x0, y0, x1, y1, x2, y2);
    // Perspective lasts for one triangle, so gr_set_perspective_triangle has to be called again
    // before each one that needs it. Rectangles and lines leave the flag alone.
    g_hd_perspective = 0;
}

void gr_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                              int y2, uint16_t c2)
{
    g_b->draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
    invalidate_triangle(x0, y0, x1, y1, x2, y2);
    g_hd_perspective = 0;
}

void gr_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                               int x2, int y2, int u2, int v2, uint16_t clut_x, uint16_t clut_y,
                               uint16_t page)
{
    // Comes before the draw because a triangle may write over the very texels it samples. The
    // perspective flag must also still be set here, as it is cleared at the end.
    hd_observe_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, page);
    g_b->draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y,
                                page);
    invalidate_triangle(x0, y0, x1, y1, x2, y2);
    g_hd_perspective = 0;
}

void gr_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1,
                                      int y1, int u1, int v1, uint32_t c1, int x2, int y2,
                                      int u2, int v2, uint32_t c2, uint16_t clut_x,
                                      uint16_t clut_y, uint16_t page, int raw_texture)
{
    hd_observe_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, page);
    g_b->draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2,
                                       clut_x, clut_y, page, raw_texture);
    invalidate_triangle(x0, y0, x1, y1, x2, y2);
    g_hd_perspective = 0;
}

void gr_set_quad_shading(int enabled, const int32_t* x, const int32_t* y, const uint32_t* colours)
{
    // Goes to the software renderer directly, whichever back end is selected, and not through g_b.
    sw_set_quad_shading(enabled, x, y, colours);
}

void gr_draw_flat_rect(int x, int y, int w, int h, uint16_t colour)
{
    g_b->draw_flat_rect(x, y, w, h, colour);
    invalidate_rect(x, y, w, h);
}

void gr_draw_textured_rect(int x, int y, int w, int h, uint16_t u, uint16_t v, uint16_t clut_x,
                           uint16_t clut_y, uint16_t page)
{
    // One texel per pixel, so the far texture corner is the near one plus the size. The sums are
    // made in int and do not wrap at 16 bits: u 250 with w 16 passes 266.
    hd_observe_rect(u, v, u + w, v + h, clut_x, clut_y, page);
    g_b->draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, page);
    invalidate_rect(x, y, w, h);
}

void gr_draw_textured_rect_scaled(int x, int y, int w, int h, uint16_t u0, uint16_t v0,
                                  uint16_t u1, uint16_t v1, uint16_t clut_x, uint16_t clut_y,
                                  uint16_t page)
{
    // The far corner comes from the caller here, since the texture span need not match the size on
    // screen.
    hd_observe_rect(u0, v0, u1, v1, clut_x, clut_y, page);
    g_b->draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page);
    invalidate_rect(x, y, w, h);
}

void gr_draw_line(int x0, int y0, int x1, int y1, uint16_t colour)
{
    g_b->draw_line(x0, y0, x1, y1, colour);
    // The box of a diagonal line covers far more than the line itself: from 0,0 to 99,99 it takes
    // in 100 * 100 pixels, less whatever the drawing area cuts off.
    draw_invalidate(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1));
}

void gr_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1)
{
    g_b->draw_shaded_line(x0, y0, c0, x1, y1, c1);
    draw_invalidate(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1));
}

int gr_render_display(uint32_t* out, int pitch_bytes, int vram_x, int vram_y, int w, int h)
{
    return g_b->render_display(out, pitch_bytes, vram_x, vram_y, w, h);
}

int gr_render_display_hires(uint32_t* out, int pitch_bytes, int vram_x, int vram_y, int w, int h)
{
    return g_b->render_display_hires(out, pitch_bytes, vram_x, vram_y, w, h);
}

void gr_vram_write(int x, int y, uint16_t pixel)
{
    g_b->vram_write(x, y, pixel);
    gpu_hd_textures_invalidate(x, y, 1, 1);
}

uint16_t gr_vram_read(int x, int y) { return g_b->vram_read(x, y); }

void gr_vram_transfer_in(int x, int y, int w, int h, const uint16_t* pixels)
{
    g_b->vram_transfer_in(x, y, w, h, pixels);
    // Hands over the pixels as well as the rectangle, unlike the plain invalidation after a fill
    // or copy.
    gpu_hd_textures_track_upload(x, y, w, h, pixels);
}

void gr_vram_transfer_out(int x, int y, int w, int h, uint16_t* out)
{
    g_b->vram_transfer_out(x, y, w, h, out);
}

// Touches only the HD layer and writes no pixels; those arrive by separate calls.
void gr_vram_upload_begin(int x, int y, int w, int h) { gpu_hd_textures_invalidate(x, y, w, h); }

void gr_set_draw_area(int left, int top, int right, int bottom)
{
    g_b->set_draw_area(left, top, right, bottom);
}

void gr_get_draw_area(int* left, int* top, int* right, int* bottom)
{
    g_b->get_draw_area(left, top, right, bottom);
}

void gr_set_draw_offset(int x, int y) { g_b->set_draw_offset(x, y); }

void gr_wide_configure(int display_width, int extra_per_side)
{
    // The wide functions are optional in the table. Where one is missing, its wrapper does nothing
    // or returns null or 0, so callers need not ask for the back end first.
    if (g_b->wide_configure) g_b->wide_configure(display_width, extra_per_side);
}

void gr_wide_set_view(int enabled, int shift, int pad_left, int pad_right)
{
    if (g_b->wide_set_view) g_b->wide_set_view(enabled, shift, pad_left, pad_right);
}

void* gr_wide_set_target(int base_x)
{
    return g_b->wide_set_target ? g_b->wide_set_target(base_x) : nullptr;
}

void gr_wide_disable_target(void)
{
    if (g_b->wide_disable_target) g_b->wide_disable_target();
}

void* gr_wide_clear(int base_x, int y, int h, uint16_t pixel)
{
    return g_b->wide_clear ? g_b->wide_clear(base_x, y, h, pixel) : nullptr;
}

void* gr_wide_clear_margins(int base_x, int y, int h, uint16_t pixel, int sides)
{
    return g_b->wide_clear_margins ? g_b->wide_clear_margins(base_x, y, h, pixel, sides) : nullptr;
}

int gr_render_wide_display(uint32_t* out, int pitch_bytes, int base_x, int first_line, int lines)
{
    // When the hook is missing, out is left unwritten, so a caller must look at the result before
    // using the buffer.
    return g_b->render_wide_display ? g_b->render_wide_display(out, pitch_bytes, base_x, first_line, lines)
                                    : 0;
}

int gr_wide_dump_full(uint32_t* out, int capacity, int* width, int* height, int base_x)
{
    return g_b->wide_dump_full ? g_b->wide_dump_full(out, capacity, width, height, base_x) : 0;
}

// Judged by render_wide_display alone. A table that fills it in should offer the other wide hooks
// too, because their absence is passed over silently.
int gr_wide_supported(void) { return g_b->render_wide_display != nullptr; }

}  // extern "C"
