// Native-wide targets: up to four framebuffers, one per display start, that
// hold the whole wide picture while the high-resolution surface keeps the
// 4:3 band. Draws outside the band go to the current target as well; the band
// itself is copied in from the surface whenever a target is read.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/widescreen.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_objects.h"
#include "render_gl/gl_parts.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_tiles.h"

// Keeps wide render targets found by their base column and gets draws, clears and readbacks into
// them. wide_fbo_for makes a target on first use by glb_wide_set_target or a clear, and
// wide_free_all drops them together when the width changes. Immediate draws run between
// gl_wide_target_begin and gl_wide_target_end, while queued ones carry the target in their command
// through gl_wide_command_target. All of them share g_wide_w, g_wide_off, g_wide_cur and the view
// values, so pending draws are flushed before the target or view changes. The readbacks flush,
// copy the band in, then read pixels.
int s_wide_suppress = 0;
int s_ws_ablate = 0;
uint64_t s_cw_wide_cfgs = 0, s_cw_wide_sets = 0, s_cw_wide_clears = 0, s_cw_fbo_creates = 0;
double s_cw_wide_ms = 0.0;

namespace {

constexpr int kVramH = 512;

// In native pixels: the shift moves band and draws sideways, and the pads close columns at each
// edge to draws. glb_wide_set_view keeps the last three at 0 while the view is disabled.
int view_enabled = 0, view_shift = 0, view_pad_left = 0, view_pad_right = 0;

// Band width without the margin on either side: a width of 426 with an offset of 53 gives 320. It
// can be 0 or less, which callers test for.
int w43(void) { return g_wide_w - 2 * g_wide_off; }

// Times a native-wide operation into s_cw_wide_ms.
struct WideTimer {
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    // Adding the time in the destructor also counts calls that leave by an early return.
    ~WideTimer()
    {
        s_cw_wide_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
};

int slot_of(int base)
{
    // The framebuffer test keeps an empty slot from matching on whatever base it holds.
    for (int i = 0; i < 4; ++i)
        if (s_wide_fbo[i] && s_wide_base[i] == base) return i;
    return -1;
}

// The backdrop stretch of a gate: scale and centre.
void stretch_for(int gate, float* scale, float* centre)
{
    *scale = 1.0f;
    *centre = 0.0f;
    // Scale 1 with centre 0 means no stretch. Otherwise the centre is the band's middle in VRAM
    // columns: base 320 and band 320 give 480.
    if (!gate || !g_ws_bd_stretch_on || w43() <= 0) return;
    // A percentage of 1 or more sets the scale directly. Without one the band is stretched to the
    // full width: 426 over 320 is about 1.33.
    float s = g_ws_bd_stretch_pct >= 1 ? (float)g_ws_bd_stretch_pct / 100.0f : (float)g_wide_w / (float)w43();
    if (gate == 2) {
        if (g_ws_tex_edge_pct >= 1) s = (float)g_ws_tex_edge_pct / 100.0f;
        // Gate 2 hands its scale over negated, so an edge percentage of 150 becomes -1.5.
        s = -s;
    }
    *scale = s;
    *centre = (float)w43() * 0.5f + (float)g_wide_cur_base;
}

// The band's lines in target pixels: first line and count (0 when empty).
int band_lines(int y, int h, int* first)
{
    const int S = s_out_scale;
    int y0 = y * S, y1 = (y + h) * S;
    // Clipping comes after scaling: y -8, h 16 at scale 2 gives -16 to 16, so first is 0 and the
    // count 16. A range wholly outside VRAM ends with y1 not above y0 and counts as empty.
    if (y0 < 0) y0 = 0;
    if (y1 > kVramH * S) y1 = kVramH * S;
    *first = y0;
    return y1 > y0 ? y1 - y0 : 0;
}

// The rectangle is in target pixels, already scaled. On return framebuffer 0 is bound and the
// scissor test is off, so callers must bind again before drawing.
void clear_target_rect(GLuint fbo, int x, int y, int w, int h, uint16_t pixel)
{
    p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glEnable(GL_SCISSOR_TEST);
    glScissor(x, y, w, h);
    // glClear obeys the colour and stencil write masks, so both are opened first; a mask left by
    // an earlier draw would make the clear partial.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearColor(gl_c5(pixel), gl_c5(pixel >> 5), gl_c5(pixel >> 10), pixel & 0x8000 ? 1.0f : 0.0f);
    glStencilMask(0xFF);
    // Bit 15 of the pixel goes to the stencil as well as to alpha, so that stencil tests of the
    // mask bit agree with the colour.
    glClearStencil(pixel & 0x8000 ? 1 : 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// The 4:3 band of the surface into the target, at the target's scale.
void copy_band_into(GLuint fbo, int base)
{
    const int S = s_out_scale, k = s_hr_scale, band = w43();
    if (band <= 0) return;
    // The band's left edge lands at the offset plus the view shift, the same place
    // gl_wide_target_begin maps the base column to.
    const int dx = (g_wide_off + view_shift) * S;
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
    // A blit is clipped by the scissor, so a rectangle left enabled would cut the band.
    glDisable(GL_SCISSOR_TEST);
    s_hr_busy = 1;
    // Source columns use the surface scale and destination columns the target scale. With base
    // 320, band 320, k 2, S 4, offset 53 and no shift, columns 640 to 1280 go to 212 to 1492.
    // Colour alone is copied; the target's stencil stays as it was.
    p_glBlitFramebuffer(base * k, 0, (base + band) * k, kVramH * k, dx, 0, dx + band * S, kVramH * S,
                        GL_COLOR_BUFFER_BIT, GL_NEAREST);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Reads lines [first, first + n) of a target as 0xAARRGGBB with alpha 0xFF.
bool read_target(GLuint fbo, int first, int n, uint32_t* out, int stride_bytes)
{
    const int width = g_wide_w * s_out_scale;
    std::vector<uint32_t> tmp;
    // A failed allocation becomes a false return, which the readbacks report as 0 pixels.
    try {
        tmp.resize((size_t)width * n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, first, width, n, GL_BGRA, GL_UNSIGNED_BYTE, tmp.data());
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    for (int j = 0; j < n; ++j) {
        // The temporary rows are tightly packed, while the caller's stride is in bytes and may be
        // wider, so rows are placed one at a time.
        uint32_t* row = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + (size_t)j * stride_bytes);
        const uint32_t* src = tmp.data() + (size_t)j * width;
        // Alpha in a target carries the mask bit, not opacity, so it is forced to 0xFF.
        for (int i = 0; i < width; ++i) row[i] = src[i] | 0xFF000000u;
    }
    return true;
}

}  // namespace

// Returns the target of a base, creating it when needed. 0 means no wide picture: no width set,
// too large for the GPU, no free slot or an incomplete framebuffer. No target is evicted, so a
// fifth base gets 0 until wide_free_all runs.
GLuint wide_fbo_for(int base)
{
    if (g_wide_w <= 0) return 0;
    const int i = slot_of(base);
    if (i >= 0) return s_wide_fbo[i];
    const int S = s_out_scale, w = g_wide_w * S, h = kVramH * S;
    if (s_gl_max_dim > 0 && (w > s_gl_max_dim || h > s_gl_max_dim)) {
        // The size test runs on every request that finds no target, so the flag limits the message
        // to one until glb_wide_configure sees a new width.
        if (!s_wide_refused_logged) {
            std::printf("quarrin: GL native-wide surface %dx%d at %dx exceeds the GPU limit %d; presenting 4:3\n", w,
                        h, S, s_gl_max_dim);
            std::fflush(stdout);
            s_wide_refused_logged = 1;
        }
        return 0;
    }
    int slot = -1;
    for (int j = 0; j < 4 && slot < 0; ++j)
        if (!s_wide_fbo[j]) slot = j;
    if (slot < 0) return 0;
    s_wide_tex[slot] = gl_texture_rgba8(w, h);
    s_wide_rb[slot] = gl_depth_stencil_new(w, h);
    GLenum st = 0;
    s_wide_fbo[slot] = gl_framebuffer_new(s_wide_tex[slot], s_wide_rb[slot], &st);
    ++s_cw_fbo_creates;
    s_last_fbo_status = st;
    if (st != GL_FRAMEBUFFER_COMPLETE) {
        std::printf("quarrin: GL FBO incomplete (0x%X)\n", st);
        std::fflush(stdout);
        gl_texture_delete(&s_wide_tex[slot]);
        gl_renderbuffer_delete(&s_wide_rb[slot]);
        gl_framebuffer_delete(&s_wide_fbo[slot]);
        return 0;
    }
    // The whole target, margins included, starts black with stencil 0, so columns that no draw
    // reaches have a defined value.
    clear_target_rect(s_wide_fbo[slot], 0, 0, w, h, 0);
    s_wide_base[slot] = base;
    return s_wide_fbo[slot];
}

void wide_free_all(void)
{
    for (int i = 0; i < 4; ++i) {
        gl_framebuffer_delete(&s_wide_fbo[i]);
        gl_texture_delete(&s_wide_tex[i]);
        gl_renderbuffer_delete(&s_wide_rb[i]);
        s_wide_base[i] = -1;
    }
    // The current target was one of those just deleted, so its name must not be used again;
    // glb_wide_set_target has to choose a new one.
    g_wide_cur = 0;
}

int gl_wide_view_enabled(void) { return view_enabled; }
int gl_wide_view_shift(void) { return view_shift; }

// Decides whether a primitive is stretched as backdrop; xs are VRAM columns. The tests run in
// order: the flat backdrop setting for untextured draws, then phase mode, which leaves the answer
// to psx_ws_prim_in_backdrop, then the position test for untagged primitives.
int gl_backdrop_gate(const int* xs, int count, int textured)
{
    if (g_wide_w <= 0 || !g_ws_bd_stretch_on) return 0;
    if (!textured && gpu_ws_nw_flat_backdrop_enabled()) return 1;
    if (g_ws_bd_phase_mode) return psx_ws_prim_in_backdrop();
    if (w43() <= 0 || psx_ws_prim_is_tagged()) return 0;
    // Every vertex must lie in the band widened by the threshold, ends included: base 320, band
    // 320 and threshold 8 accept 312 to 648.
    const int lo = g_wide_cur_base - g_ws_bd_phase_thresh, hi = g_wide_cur_base + w43() + g_ws_bd_phase_thresh;
    for (int i = 0; i < count; ++i)
        if (xs[i] < lo || xs[i] > hi) return 0;
    return 1;
}

// Points the next draw at the current wide target. It must be followed by gl_wide_target_end with
// the same textured value, which puts the mapping back on the program changed here.
void gl_wide_target_begin(int gate, int textured)
{
    const int S = s_out_scale;
    p_glBindFramebuffer(GL_FRAMEBUFFER, g_wide_cur);
    glViewport(0, 0, g_wide_w * S, kVramH * S);
    glEnable(GL_SCISSOR_TEST);
    int y1 = s_area_y1 < 0 ? 0 : s_area_y1, y2 = s_area_y2 > kVramH - 1 ? kVramH - 1 : s_area_y2;
    const int x0 = view_pad_left, x1 = g_wide_w - view_pad_right;
    // Lines follow the drawing area, whose last line is inclusive, hence the + 1. Columns follow
    // the view pads instead, so the margins stay open. Sizes stop at 0 because glScissor rejects
    // negative ones.
    glScissor(x0 * S, y1 * S, (x1 > x0 ? x1 - x0 : 0) * S, (y2 >= y1 ? y2 - y1 + 1 : 0) * S);
    float scale, centre;
    stretch_for(gate, &scale, &centre);
    const GlGeoUniforms& g = s_geo_u;
    const GlTexUniforms& t = s_tex_u;
    // Moves VRAM columns to target columns: base 320, offset 53 and no shift give -267, which
    // takes column 320 to 53.
    const float xoff = (float)(view_shift + g_wide_off - g_wide_cur_base);
    if (scale != 1.0f) ++s_bdg_applied;
    if (textured) {
        gl_set1f(t.xoff, xoff);
        gl_set1f(t.xhalf, (float)g_wide_w * 0.5f);
        gl_set1f(t.xscale, scale);
        gl_set1f(t.xcenter, centre);
        gl_set1f(t.shift, s_hiw ? s_shift_hi : s_shift_hr);
    } else {
        gl_set1f(g.xoff, xoff);
        gl_set1f(g.xhalf, (float)g_wide_w * 0.5f);
        gl_set1f(g.xscale, scale);
        gl_set1f(g.xcenter, centre);
        gl_set1f(g.shift, s_hiw ? s_shift_hi : s_shift_hr);
    }
}

// Stores target, offset and stretch by value, so a later change of base or view does not move a
// queued draw. The command holds a plain framebuffer name, so the queue must be flushed before
// targets are freed, as glb_wide_configure does.
void gl_wide_command_target(GlHiwCommand* c, int gate)
{
    c->wide_fbo = g_wide_cur;
    c->wide_xoff = g_wide_off + view_shift - g_wide_cur_base;
    stretch_for(gate, &c->stretch_scale, &c->stretch_centre);
}

void gl_wide_target_end(int textured)
{
    if (textured)
        gl_set_vram_mapping(s_tex_u.shift, s_tex_u.xoff, s_tex_u.xhalf, s_tex_u.xscale, s_tex_u.xcenter, s_shift_hr);
    else
        gl_set_vram_mapping(s_geo_u.shift, s_geo_u.xoff, s_geo_u.xhalf, s_geo_u.xscale, s_geo_u.xcenter, s_shift_hr);
    if (s_ws_ablate != 3) hr_begin(1);
}

// Returns true when the fill has been dealt with here, in both surface and target, and false when
// nothing was drawn and the caller must handle it.
bool gl_wide_full_width_fill(int x, int y, int w, int h, uint16_t c, int semi)
{
    const int band = w43();
    // The fill must span the whole band: with base 320 and band 320, x 320 and w 320 pass, while x
    // 330 fails.
    if (!g_wide_cur || band <= 0 || x > g_wide_cur_base || x + w - g_wide_cur_base < band) return false;
    const uint16_t cs[3] = {c, c, c};
    const int xa[3] = {x, x + w, x}, ya[3] = {y, y, y + h};
    const int xb[3] = {x + w, x, x + w}, yb[3] = {y, y + h, y + h};
    // The band triangles go to the surface alone, as the target gets its own quad below. The flag
    // stays set until the flush, when the batch is actually drawn.
    s_wide_suppress = 1;
    gpu_geometry(GL_TRIANGLES, xa, ya, cs, 3, semi);
    gpu_geometry(GL_TRIANGLES, xb, yb, cs, 3, semi);
    flush_flat_batch();
    s_wide_suppress = 0;
    if (s_ws_ablate == 1) return true;
    // Queued draws may be aimed at this same target and came earlier, so they must land before the
    // fill covers them.
    hiw_flush_queue();
    const int S = s_out_scale;
    // Intersects inclusive line ranges: y 0 with h 240 in an area of 16 to 223 leaves 16 to 223.
    // An active pass of kind 1 narrows it further.
    int y0 = y > s_area_y1 ? y : s_area_y1, y1 = y + h - 1 < s_area_y2 ? y + h - 1 : s_area_y2;
    if (s_pass_active == 1) {
        if (s_pass_y > y0) y0 = s_pass_y;
        if (s_pass_y + s_pass_h - 1 < y1) y1 = s_pass_y + s_pass_h - 1;
    }
    if (y0 < 0) y0 = 0;
    if (y1 > kVramH - 1) y1 = kVramH - 1;
    // Still true, because the surface part has already been submitted.
    if (y1 < y0) return true;
    float v[36];
    const float r = gl_c5(c), g = gl_c5(c >> 5), b = gl_c5(c >> 10), a = s_mask_set ? 1.0f : 0.0f;
    const float X0 = 0.0f, X1 = (float)g_wide_w, Y0 = (float)y, Y1 = (float)(y + h);
    const float pos[12] = {X0, Y0, X1, Y0, X0, Y1, X1, Y0, X0, Y1, X1, Y1};
    for (int i = 0; i < 6; ++i) {
        float* p = v + 6 * i;
        p[0] = pos[2 * i];
        p[1] = pos[2 * i + 1];
        p[2] = r;
        p[3] = g;
        p[4] = b;
        p[5] = a;
    }
    p_glBindFramebuffer(GL_FRAMEBUFFER, g_wide_cur);
    glViewport(0, 0, g_wide_w * S, kVramH * S);
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, y0 * S, g_wide_w * S, (y1 - y0 + 1) * S);
    gl_blend_for(semi);
    gl_mask_stencil(s_mask_set, s_mask_check);
    p_glUseProgram(s_geo_prog);
    // The vertices are already in target columns, 0 to g_wide_w, so no offset applies.
    gl_set1f(s_geo_u.xoff, 0.0f);
    gl_set1f(s_geo_u.xhalf, (float)g_wide_w * 0.5f);
    gl_set1f(s_geo_u.shift, s_hiw ? s_shift_hi : s_shift_hr);
    p_glBindVertexArray(s_geo_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_geo_vbo);
    p_glBufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STREAM_DRAW);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    gl_set_vram_mapping(s_geo_u.shift, s_geo_u.xoff, s_geo_u.xhalf, s_geo_u.xscale, s_geo_u.xcenter, s_shift_hr);
    gl_draw_reset();
    return true;
}

// --- slots 32 to 39 ---------------------------------------------------------------------
void glb_wide_configure(int width, int offset)
{
    if (s_raster_ok != 1) return;
    WideTimer timer;
    ++s_cw_wide_cfgs;
    // Pending work is drawn before targets are freed or the offset changes, since it was prepared
    // for the old layout.
    if (gl_flat_batch_has_lines()) flush_flat_batch();
    flush_tex_batch();
    hiw_flush_queue();
    if (width <= 0) {
        wide_free_all();
        g_wide_w = g_wide_off = 0;
        return;
    }
    // Targets are sized by width, so a new width discards them; a new offset alone keeps them. The
    // refusal message is also allowed again, as the new size may fail differently.
    if (width != g_wide_w) {
        wide_free_all();
        s_wide_refused_logged = 0;
    }
    g_wide_w = width;
    g_wide_off = offset;
}

void glb_wide_set_view(int enabled, int shift, int pad_left, int pad_right)
{
    // A disabled view is reduced to zeros, so repeated disabling with different arguments compares
    // equal and costs no flush.
    if (!enabled) shift = pad_left = pad_right = 0;
    enabled = enabled != 0;
    if (enabled == view_enabled && shift == view_shift && pad_left == view_pad_left && pad_right == view_pad_right)
        return;
    flush_flat_batch();
    flush_tex_batch();
    view_enabled = enabled;
    view_shift = shift;
    view_pad_left = pad_left;
    view_pad_right = pad_right;
}

void* glb_wide_set_target(int base)
{
    if (s_raster_ok != 1) {
        g_wide_cur = 0;
        return nullptr;
    }
    WideTimer timer;
    ++s_cw_wide_sets;
    // Batched draws belong to the old target, so they go out before g_wide_cur changes.
    flush_flat_batch();
    flush_tex_batch();
    g_wide_cur = wide_fbo_for(base);
    g_wide_cur_base = base;
    return nullptr;
}

void glb_wide_disable_target(void)
{
    flush_flat_batch();
    flush_tex_batch();
    g_wide_cur = 0;
}

void* glb_wide_clear(int base, int y, int h, uint16_t pixel)
{
    if (s_raster_ok != 1 || s_ws_ablate == 1) return nullptr;
    WideTimer timer;
    ++s_cw_wide_clears;
    flush_tex_batch();
    hiw_flush_queue();
    const GLuint fbo = wide_fbo_for(base);
    int first;
    const int n = band_lines(y, h, &first);
    // Clears by base, which need not be the current target, and creates the target if there is
    // none.
    if (fbo && n > 0) clear_target_rect(fbo, 0, first, g_wide_w * s_out_scale, n, pixel);
    return nullptr;
}

void* glb_wide_clear_margins(int base, int y, int h, uint16_t pixel, int sides)
{
    if (s_raster_ok != 1 || s_ws_ablate == 1 || g_wide_off < 1) return nullptr;
    WideTimer timer;
    ++s_cw_wide_clears;
    flush_flat_batch();
    flush_tex_batch();
    hiw_flush_queue();
    const GLuint fbo = wide_fbo_for(base);
    int first;
    const int n = band_lines(y, h, &first);
    const int S = s_out_scale, r = g_wide_off * S, full = g_wide_w * S;
    // Margins that would meet or overlap leave no band between them, so nothing is cleared.
    if (!fbo || n <= 0 || 2 * r >= full) return nullptr;
    // Bit 0 of sides selects the left margin and bit 1 the right. Width 426, offset 53 and scale 2
    // clear columns 0 to 105 and 746 to 851.
    if (sides & 1) clear_target_rect(fbo, 0, first, r, n, pixel);
    if (sides & 2) clear_target_rect(fbo, full - r, first, r, n, pixel);
    return nullptr;
}

int glb_render_wide_display(uint32_t* out, int stride_bytes, int base, int y, int h)
{
    if (s_raster_ok != 1 || !s_ctx || g_wide_w <= 0) return 0;
    // A readback looks the target up without creating one, so a base never drawn to returns 0.
    const int slot = slot_of(base);
    if (slot < 0) return 0;
    flush_flat_batch();
    flush_tex_batch();
    flush_cpu_upload();
    hiw_flush_queue();
    // The band in the target is stale until this copy, and the flushes above must come first so
    // that the surface holds all pending draws and uploads.
    copy_band_into(s_wide_fbo[slot], base);
    glFinish();
    int first;
    const int n = band_lines(y, h, &first);
    if (n <= 0) return 0;
    if (!read_target(s_wide_fbo[slot], first, n, out, stride_bytes)) return 0;
    // The pixel count uses the clipped line count, so it can be less than h lines, and the first
    // row written is the first line inside VRAM.
    return g_wide_w * s_out_scale * n;
}

int glb_wide_dump_full(uint32_t* out, int max_pixels, int* width_out, int* height_out, int base)
{
    if (s_raster_ok != 1 || !s_ctx || g_wide_w <= 0) return 0;
    const int slot = slot_of(base);
    if (slot < 0) return 0;
    // Without a positive maximum the size of the destination is unknown.
    if (max_pixels <= 0) return 0;
    flush_tex_batch();
    flush_cpu_upload();
    hiw_flush_queue();
    copy_band_into(s_wide_fbo[slot], base);
    glFinish();
    const int width = g_wide_w * s_out_scale;
    int lines = kVramH * s_out_scale;
    // Whole lines are dropped to fit: width 852 with 100000 pixels allowed gives 117 lines. Less
    // than one line returns 0 with the size outputs untouched.
    if (max_pixels < width * lines) lines = max_pixels / width;
    if (lines < 1) return 0;
    if (!read_target(s_wide_fbo[slot], 0, lines, out, width * 4)) return 0;
    if (width_out) *width_out = width;
    if (height_out) *height_out = lines;
    return width * lines;
}
