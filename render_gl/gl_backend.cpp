// GL_BACKEND, the OpenGL instance of the renderer back-end table.
//
// The CPU copy of VRAM (the GPU's array) and the high-resolution surface are
// both kept. Drawing operations run the software back end on the CPU copy
// first whenever the CPU copy is the authority (no pipeline, a 24-bit display
// whose uploads are skipped, dual raster or HD textures outside a render
// pass), then draw on the GPU when the pipeline is ready. When GL leads the
// CPU copy is brought up to date only when something reads it.
#include <emmintrin.h>

#include <cstdio>

#include "gpu/gpu.h"
#include "gpu/sw_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_parts.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_renderer.h"
#include "render_gl/gl_tiles.h"
#include "render_gl/gl_zs_defer.h"
#include "render_gl/render_pass_gl.h"

int s_tex_filter = 0;
int s_semi_en = 0, s_semi_mode = 0;
int s_mask_set = 0, s_mask_check = 0;
int s_tw_mask_x = 0, s_tw_mask_y = 0, s_tw_off_x = 0, s_tw_off_y = 0;
int s_mod_r = 128, s_mod_g = 128, s_mod_b = 128, s_mod_raw = 0;
int s_pc_valid = 0;
float s_pc_x[3] = {}, s_pc_y[3] = {};
int s_pq_valid = 0;
float s_pq[3] = {};
int s_projected_uv_valid = 0;
float s_projected_u[3] = {}, s_projected_v[3] = {};
int s_area_x1 = 0, s_area_y1 = 0, s_area_x2 = 1023, s_area_y2 = 511;
int s_pass_x = 0, s_pass_y = 0, s_pass_w = 0, s_pass_h = 0;
int s_pass_leaks = 0;

namespace {

constexpr int kVramW = 1024, kVramH = 512;

// --- render-pass refusal -----------------------------------------------------------
// 1 when an open render pass refuses a write to the rectangle (logged for the
// first eight refusals).
bool pass_refuse_write(const char* name, int x, int y, int w, int h)
{
    if (s_pass_active != 1) return false;
    const int answer =
        render_pass_vram_policy(&s_pj_cpu, s_pass_x, s_pass_y, s_pass_w, s_pass_h, kVramW, kVramH, 1, &x, &y, &w, &h);
    if (answer == RENDER_PASS_WRITE_ALLOWED) return false;
    if (answer == RENDER_PASS_WRITE_JOURNAL && render_pass_journal_write(x, y, w, h)) return false;
    if (s_pass_leaks < 8)
        std::fprintf(stderr, "quarrin: render pass refused %s %d,%d %dx%d outside %d,%d %dx%d\n", name, x, y, w, h,
                     s_pass_x, s_pass_y, s_pass_w, s_pass_h);
    ++s_pass_leaks;
    return true;
}

// --- the software authority rule ---------------------------------------------------------
bool authority_condition(void)
{
    return s_raster_ok != 1 || s_depth24_skip_up || ((s_hd_native_authority || s_cpu_auth_dual) && !s_pass_active);
}

template <class F>
void software_wrapped(F f)
{
    const int prev = sw_faithful_authority();
    if (s_hd_native_authority) sw_set_faithful_authority(1);
    f();
    sw_set_faithful_authority(prev);
}

// Steps 1-3 for the untextured operations: true when GL draws next.
template <class F>
bool authority(F f)
{
    depth24_upload_policy();
    if (authority_condition()) software_wrapped(f);
    return s_raster_ok == 1;
}

// The textured variant: the GL drawing `g` and the software operation `f`.
template <class F, class G>
void textured_authority(F f, G g)
{
    depth24_upload_policy();
    const bool cond = authority_condition();
    if (!s_hd_native_authority) {
        if (cond) f();
        if (s_raster_ok == 1) g();
    } else {
        if (s_raster_ok == 1) g();
        if (cond) software_wrapped(f);
    }
}

int gl_semi(void) { return s_semi_en ? s_semi_mode : -1; }

void clear_triangle_requests(void) { s_pc_valid = s_pq_valid = s_projected_uv_valid = 0; }

void flush_all(void)
{
    flush_flat_batch();
    flush_tex_batch();
}

// --- fill -------------------------------------------------------------------------------
// The segment's colour written into the surface from the CPU, as the clear
// writes it (8c in each channel of every sub-pixel, alpha 0). Software
// drivers shade a scissored clear as a quad, pixel by pixel; the write costs
// a copy (and, when drawing is queued on the surface, the driver finishes
// that first). The driver's texture clear writes the same texels in place;
// without it they go through the conversion buffer, in bands that fit it.
void surface_fill(int x, int y, int w, int h, uint16_t colour)
{
    const int k = s_hr_scale;
    const size_t row = (size_t)w * k;
    const int rows = h * k;
    const uint32_t texel = (colour & 31u) << 3 | ((colour >> 5) & 31u) << 11 | ((colour >> 10) & 31u) << 19;
    if (s_clear_texture) {
        p_glClearTexSubImage(s_hr_tex, 0, x * k, y * k, 0, (int)row, rows, 1, GL_RGBA, GL_UNSIGNED_BYTE, &texel);
        ++s_fills_by_driver;
        s_hr_busy = 0;  // as for the write: the driver finished what was queued on the surface first
        return;
    }
    int band = (int)(GL_CONV_BYTES / (row * 4));
    if (band > rows) band = rows;
    uint32_t* const px = reinterpret_cast<uint32_t*>(s_conv);
    const size_t n = row * (size_t)band;
    const __m128i v = _mm_set1_epi32((int)texel);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(px + i), v);
    for (; i < n; ++i) px[i] = texel;
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_hr_tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    for (int r = 0; r < rows; r += band)
        glTexSubImage2D(GL_TEXTURE_2D, 0, x * k, y * k + r, (int)row, rows - r < band ? rows - r : band, GL_RGBA,
                        GL_UNSIGNED_BYTE, px);
    glBindTexture(GL_TEXTURE_2D, 0);
    s_hr_busy = 0;  // the driver finished what was queued on the surface first
}

// The stencil clears of a fill where the mask bit may be 1. Every one is
// inside the fill, and outside them the stencil is 0 already: one clear of
// the box around them gives the same stencil. Software drivers clear a
// scissored rectangle by drawing a quad, whose set-up on this thread costs
// about what its raster threads spend clearing 8,192 more sub-pixels, so
// the clears are one when the box adds no more than that for each clear it
// saves.
void hold_fill_clears(const GlRect* ones, int n)
{
    if (n == 0) return;
    GlRect box = ones[0];
    int64_t covered = 0;
    for (int i = 0; i < n; ++i) {
        gl_rect_extend(&box, ones[i].x0, ones[i].y0, ones[i].x1, ones[i].y1);
        covered += (int64_t)(ones[i].x1 - ones[i].x0 + 1) * (ones[i].y1 - ones[i].y0 + 1);
    }
    const int64_t more = (int64_t)(box.x1 - box.x0 + 1) * (box.y1 - box.y0 + 1) - covered;
    if (more * s_hr_scale * s_hr_scale <= 8192 * (int64_t)(n - 1)) {
        zs_defer_clear(box.x0, box.y0, box.x1, box.y1);
        return;
    }
    for (int i = 0; i < n; ++i) zs_defer_clear(ones[i].x0, ones[i].y0, ones[i].x1, ones[i].y1);
}

// The stencil clears of a fill where the mask bit may be 1, written in place
// by the driver's texture clear once the fill's colour is written (the
// colour's clear finished what was queued on the surface, so this one waits
// for nothing): software drivers shade a scissored stencil clear as a quad,
// ~20 raster instructions a sub-pixel. The depth goes to the far value with
// the stencil; the joined batches take it as the depth they clear to, as
// every later batch lies nearer than any depth left. Held as quads instead
// without the texture clear, or when held work meets a rectangle (the clear
// has to come after it).
void clear_fill_stencil(const GlRect* ones, int n)
{
    if (n == 0) return;
    bool now = s_clear_texture != 0;
    for (int i = 0; i < n && now; ++i) now = !zs_defer_meets(ones[i].x0, ones[i].y0, ones[i].x1, ones[i].y1);
    if (!now) {
        hold_fill_clears(ones, n);
        return;
    }
    const int k = s_hr_scale;
    const uint32_t far_zero = 0xFFFFFF00u;  // depth 1.0 in the high 24 bits, stencil 0
    for (int i = 0; i < n; ++i)
        p_glClearTexSubImage(s_hr_rb, 0, ones[i].x0 * k, ones[i].y0 * k, 0, (ones[i].x1 - ones[i].x0 + 1) * k,
                             (ones[i].y1 - ones[i].y0 + 1) * k, 1, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, &far_zero);
}

// `packed`: the native texture gets the fill too (see gl_fill), so the
// segment needs no packing. `direct`: the colour is written from the CPU and
// the stencil cleared only where it may hold the mask bit.
void fill_segment(int x, int y, int w, int h, uint16_t colour, bool packed, bool direct)
{
    const int k = s_hr_scale;
    GlRect ones[GL_STENCIL_ONES];
    const int n = stencil_ones_meet(x, y, x + w - 1, y + h - 1, ones);
    if (direct) {
        surface_fill(x, y, w, h, colour);
        // Not queued: the writes from the CPU after this fill do not wait for the clears.
        clear_fill_stencil(ones, n);
    } else {
        glScissor(x * k, y * k, w * k, h * k);
        glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    }
    if (!packed) gl_rect_extend(&s_pack_dirty, x, y, x + w - 1, y + h - 1);
    if (gl_leads()) cpu_dirty_add(x, y, x + w - 1, y + h - 1);
}

void gl_fill(int x, int y, int w, int h, uint16_t colour)
{
    if (w < 1 || h < 1) return;
    flush_all();
    flush_cpu_upload();
    // Tiles and render passes keep the clear.
    const bool direct = s_pass_active != 1 && !(s_hiw && s_hiw_n > 0);
    if (!direct) hr_begin(0);
    x &= kVramW - 1;
    y &= kVramH - 1;
    if (w > kVramW) w = kVramW;
    if (h > kVramH) h = kVramH;
    const float r = gl_c5(colour), g = gl_c5(colour >> 5), b = gl_c5(colour >> 10);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearColor(r, g, b, 0.0f);
    glStencilMask(0xFF);
    glClearStencil(0);
    const int wa = x + w > kVramW ? kVramW - x : w, wb = w - wa;  // before and after the right edge
    const int ha = y + h > kVramH ? kVramH - y : h, hb = h - ha;
    int seg[4][4], n = 0;
    const auto add = [&](int sx, int sy, int sw, int sh) {
        seg[n][0] = sx;
        seg[n][1] = sy;
        seg[n][2] = sw;
        seg[n++][3] = sh;
    };
    add(x, y, wa, ha);
    if (wb > 0) add(0, y, wb, ha);
    if (hb > 0) add(x, 0, wa, hb);
    if (wb > 0 && hb > 0) add(0, 0, wb, hb);
    // The fill's colour also goes straight into the native 16-bit texture
    // (queued: see native_fill_add), so the area is not left pack-dirty. The
    // pack-dirty box is a bounding box, so a fill apart from the drawing (a
    // clear of a texture page, a wrapped fill at the far edge) would
    // otherwise make the next pack cover everything between them. With HD
    // native authority packing copies the CPU copy instead: left to it.
    const bool packed = !s_hd_native_authority;
    for (int i = 0; i < n; ++i) fill_segment(seg[i][0], seg[i][1], seg[i][2], seg[i][3], colour, packed, direct);
    glDisable(GL_SCISSOR_TEST);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (packed) {
        // Written before the next draw (a batch, a line, a copy) at the
        // latest: the surface's write just finished all drawing that could
        // still read the native texture (its batches draw on the surface),
        // so no write waits until then; later, queued batches would. Fills
        // up to then side by side are one write. Inside the pack-dirty box
        // the surface's words are the ones read (the background fill of a
        // frame lies mostly under the last frame's drawing): not written.
        const GlRect behind = direct ? s_pack_dirty : GlRect{};
        for (int i = 0; i < n; ++i) native_fill_add_around(seg[i][0], seg[i][1], seg[i][2], seg[i][3], colour, behind);
        if (!direct) native_fills_write();
    }
    if (s_hiw && s_hiw_n > 0)
        for (int i = 0; i < n; ++i) hiw_clear_rect(seg[i][0], seg[i][1], seg[i][2], seg[i][3], r, g, b);
    if (gl_leads()) s_gpu_dirty = 1;
    coh_note(GL_COH_FILL, x, y, x + w - 1, y + h - 1);
    present_dirty_rect(x, y, x + w - 1, y + h - 1, 1);
}

// --- copy -------------------------------------------------------------------------------
void copy_segment_done(int sx, int sy, int dx, int dy, int w, int h);
}  // namespace

void gl_copy_quad_passes(GLint stp_loc, int x0, int y0, int x1, int y1)
{
    const float a = (float)x0, b = (float)y0, c = (float)x1, d = (float)y1;
    const float quad[12] = {a, b, c, b, a, d, c, b, a, d, c, d};
    p_glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STREAM_DRAW);
    gl_set1i(stp_loc, 1);
    gl_mask_stencil(s_mask_set, s_mask_check);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    gl_set1i(stp_loc, 2);
    gl_copy_set_bit_pass_stencil();
    glDrawArrays(GL_TRIANGLES, 0, 6);
    gl_set1i(stp_loc, 0);
}

void gl_copy_set_bit_pass_stencil(void)
{
    glStencilMask(1);
    if (s_mask_check) {
        glStencilFunc(GL_EQUAL, 0, 1);
        glStencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
    } else {
        glStencilFunc(GL_ALWAYS, 1, 1);
        glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    }
}

namespace {

// A plain copy (no mask bit forced or checked) between rectangles that do not
// overlap moves colour and stencil as they are. The driver copies the
// regions itself: no shaded passes, and nothing left queued on the surface
// for the next write from the CPU to wait for. (Window tiles copy from the
// scratch the passes fill.)
bool copy_moves_as_is(int sx, int sy, int dx, int dy, int w, int h)
{
    if (!s_copy_image || s_mask_set || s_mask_check || (s_hiw && s_hiw_n > 0)) return false;
    return !(sx < dx + w && dx < sx + w && sy < dy + h && dy < sy + h);
}

// Where the stencil under a copy's source may be stale, so is the stencil
// it moved to the destination: the stale rectangle takes it in, and checking
// rebuilds it from alpha when it next starts.
void copy_carries_staleness(int sx, int sy, int dx, int dy, int w, int h)
{
    const GlRect& st = s_stencil_stale;
    if (!s_stencil_valid && st.valid && sx <= st.x1 && st.x0 < sx + w && sy <= st.y1 && st.y0 < sy + h)
        gl_rect_extend(&s_stencil_stale, dx, dy, dx + w - 1, dy + h - 1);
}

// One copy that crosses no VRAM edge, through the scratch (so the source is
// read whole before the destination is written).
void copy_segment(int sx, int sy, int dx, int dy, int w, int h)
{
    const int k = s_hr_scale;
    if (copy_moves_as_is(sx, sy, dx, dy, w, h)) {
        zs_defer_draw();  // the stencil is copied too
        copy_carries_staleness(sx, sy, dx, dy, w, h);
        p_glCopyImageSubData(s_hr_tex, GL_TEXTURE_2D, 0, sx * k, sy * k, 0, s_hr_tex, GL_TEXTURE_2D, 0, dx * k, dy * k,
                             0, w * k, h * k, 1);
        p_glCopyImageSubData(s_hr_rb, GL_TEXTURE_2D, 0, sx * k, sy * k, 0, s_hr_rb, GL_TEXTURE_2D, 0, dx * k,
                             dy * k, 0, w * k, h * k, 1);
        ++s_copies_by_driver;
        s_hr_busy = 0;  // copied once everything queued on the surface was drawn
        copy_segment_done(sx, sy, dx, dy, w, h);
        return;
    }
    if (!stage_tex_grow(s_scratch_tex, &s_scratch_w, &s_scratch_h, w * k, h * k, "copy/stencil scratch",
                        &s_scratch_refused_logged))
        return;
    gl_grab_to_scratch(s_hr_tex, sx * k, sy * k, w * k, h * k);
    hr_begin(0);
    glScissor(dx * k, dy * k, w * k, h * k);
    glDisable(GL_BLEND);
    glEnable(GL_STENCIL_TEST);
    gl_use_copy_program(s_mask_set, 1, -dx * k, -dy * k);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_scratch_tex);
    gl_copy_quad_passes(s_blit_u.stp_pass, dx, dy, dx + w, dy + h);
    glBindTexture(GL_TEXTURE_2D, 0);
    gl_draw_reset();
    copy_segment_done(sx, sy, dx, dy, w, h);
}

// What follows a copy of the surface: the tiles', and the records.
void copy_segment_done(int sx, int sy, int dx, int dy, int w, int h)
{
    if (s_hiw && s_hiw_n > 0) hiw_copy_rect(sx, sy, dx, dy, w, h);

    gl_rect_extend(&s_pack_dirty, dx, dy, dx + w - 1, dy + h - 1);
    stencil_ones_add(dx, dy, dx + w - 1, dy + h - 1);
    if (gl_leads()) {
        cpu_dirty_add(dx, dy, dx + w - 1, dy + h - 1);
        s_gpu_dirty = 1;
    }
    coh_note(GL_COH_COPY_SRC, sx, sy, sx + w - 1, sy + h - 1);
    coh_note(GL_COH_COPY_DST, dx, dy, dx + w - 1, dy + h - 1);
    present_dirty_rect(dx, dy, dx + w - 1, dy + h - 1, 1);
}

// The points in [0, n) where the source or destination run (from s, d)
// crosses the VRAM edge `edge`, as the cuts of the run; returns their count.
int edge_cuts(int s, int d, int n, int edge, int* cuts)
{
    int m = 0;
    cuts[m++] = 0;
    const int a = edge - s, b = edge - d;
    const int lo = a < b ? a : b, hi = a < b ? b : a;
    if (lo > 0 && lo < n) cuts[m++] = lo;
    if (hi > 0 && hi < n && hi != lo) cuts[m++] = hi;
    cuts[m] = n;
    return m;
}

// Source and destination wrap at the VRAM edges as on the console: the copy
// is cut where either rectangle crosses an edge, and each piece copied.
void gl_copy(int sx, int sy, int dx, int dy, int w, int h)
{
    if (w < 1 || h < 1) return;
    flush_all();
    flush_cpu_upload();
    native_fills_flush();
    sx &= kVramW - 1;
    dx &= kVramW - 1;
    sy &= kVramH - 1;
    dy &= kVramH - 1;
    if (w > kVramW) w = kVramW;
    if (h > kVramH) h = kVramH;
    int xc[4], yc[4];
    const int nx = edge_cuts(sx, dx, w, kVramW, xc), ny = edge_cuts(sy, dy, h, kVramH, yc);
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i)
            copy_segment((sx + xc[i]) & (kVramW - 1), (sy + yc[j]) & (kVramH - 1), (dx + xc[i]) & (kVramW - 1),
                         (dy + yc[j]) & (kVramH - 1), xc[i + 1] - xc[i], yc[j + 1] - yc[j]);
}

// --- the table's operations ---------------------------------------------------------------
void glb_init(uint16_t* vram)
{
    // Every GPU reset initialises the back end on the same array, and a reset
    // keeps VRAM: GL's copy stays, including drawing the CPU copy has not
    // read back yet (uploading the CPU copy over it would lose that drawing).
    // Only a new array replaces what GL holds. A reset that clears VRAM says
    // so through gr_vram_replaced.
    const bool fresh = vram != s_vram;
    s_vram = vram;
    sw_renderer_init(vram);
    s_tex_filter = s_semi_en = s_semi_mode = s_mask_set = s_mask_check = 0;
    s_tw_mask_x = s_tw_mask_y = s_tw_off_x = s_tw_off_y = 0;
    s_mod_r = s_mod_g = s_mod_b = 128;
    s_mod_raw = 0;
    s_area_x1 = s_area_y1 = 0;
    s_area_x2 = kVramW - 1;
    s_area_y2 = kVramH - 1;
    clear_triangle_requests();
    if (s_raster_ok == 1 && fresh) up_add(0, 0, kVramW - 1, kVramH - 1);
}

void glb_set_scale(int scale)
{
    s_req_scale = scale < 1 ? 1 : scale > 32 ? 32 : scale;
    sw_renderer_set_scale(1);
}

int glb_scale(void) { return s_out_scale; }

void glb_set_texture_filter(int mode)
{
    s_tex_filter = mode >= 0 && mode < 3 ? mode : 0;
    sw_set_texture_filter(mode != 0 ? 1 : 0);
}

int glb_texture_filter(void) { return s_tex_filter; }

void glb_set_semi_transparency(int enabled, int mode)
{
    s_semi_en = enabled != 0;
    s_semi_mode = mode & 3;
    sw_set_semi_transparency(enabled, mode);
}

void glb_set_mask_bits(int set, int check)
{
    const int c = check != 0;
    if (c != s_mask_check) {
        flush_all();
        if (c) gl_stencil_check_starts();
    }
    s_mask_set = set != 0;
    s_mask_check = c;
    sw_set_mask_bits(set, check);
}

void glb_set_texture_window(uint32_t v)
{
    s_tw_mask_x = v & 31;
    s_tw_mask_y = (v >> 5) & 31;
    s_tw_off_x = (v >> 10) & 31;
    s_tw_off_y = (v >> 15) & 31;
    sw_set_texture_window(v);
}

void glb_set_color_modulation(int r, int g, int b, int raw)
{
    s_mod_r = r;
    s_mod_g = g;
    s_mod_b = b;
    s_mod_raw = raw;
    sw_set_color_modulation(r, g, b, raw);
}

int glb_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    s_pc_valid = valid != 0;
    if (s_pc_valid) {
        const float f = 1.0f / 65536.0f;
        s_pc_x[0] = (float)x0 * f;
        s_pc_y[0] = (float)y0 * f;
        s_pc_x[1] = (float)x1 * f;
        s_pc_y[1] = (float)y1 * f;
        s_pc_x[2] = (float)x2 * f;
        s_pc_y[2] = (float)y2 * f;
    }
    sw_set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
    return s_pc_valid;
}

int glb_set_perspective_triangle(int valid, float q0, float q1, float q2)
{
    s_pq_valid = valid && q0 > 0.0f && q1 > 0.0f && q2 > 0.0f;
    s_pq[0] = q0;
    s_pq[1] = q1;
    s_pq[2] = q2;
    sw_set_perspective_triangle(valid, q0, q1, q2);
    return s_pq_valid;
}

void glb_fill_rect(int x, int y, int w, int h, uint16_t colour)
{
    if (pass_refuse_write("fill", x, y, w, h)) return;
    if (authority([&] { sw_fill_rect(x, y, w, h, colour); })) gl_fill(x, y, w, h, colour);
}

void glb_copy_rect(int sx, int sy, int dx, int dy, int w, int h)
{
    if (pass_refuse_write("copy", dx, dy, w, h)) return;
    if (authority([&] { sw_copy_rect(sx, sy, dx, dy, w, h); })) gl_copy(sx, sy, dx, dy, w, h);
}

void glb_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c)
{
    if (authority([&] { sw_draw_flat_triangle(x0, y0, x1, y1, x2, y2, c); })) {
        const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
        const uint16_t cs[3] = {c, c, c};
        gpu_geometry(GL_TRIANGLES, xs, ys, cs, 3, gl_semi());
    }
    clear_triangle_requests();
}

void glb_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                               uint16_t c2)
{
    if (authority([&] { sw_draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2); })) {
        const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
        const uint16_t cs[3] = {c0, c1, c2};
        gpu_geometry(GL_TRIANGLES, xs, ys, cs, 3, gl_semi());
    }
    clear_triangle_requests();
}

void glb_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                int u2, int v2, uint16_t clut_x, uint16_t clut_y, uint16_t page)
{
    textured_authority(
        [&] { sw_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, page); },
        [&] {
            const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
            const float r = (float)s_mod_r / 255.0f, g = (float)s_mod_g / 255.0f, b = (float)s_mod_b / 255.0f;
            const float cs[9] = {r, g, b, r, g, b, r, g, b};
            gpu_textured_triangle(xs, ys, us, vs, cs, page, clut_x, clut_y, s_mod_raw, gl_semi(), nullptr);
        });
    clear_triangle_requests();
}

void glb_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                       uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, uint16_t clut_x,
                                       uint16_t clut_y, uint16_t page, int raw)
{
    textured_authority(
        [&] {
            sw_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x,
                                             clut_y, page, raw);
        },
        [&] {
            const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
            float cs[9];
            const uint32_t c[3] = {c0, c1, c2};
            for (int i = 0; i < 3; ++i)
                for (int ch = 0; ch < 3; ++ch) cs[3 * i + ch] = (float)((c[i] >> (8 * ch)) & 0xFF) / 255.0f;
            gpu_textured_triangle(xs, ys, us, vs, cs, page, clut_x, clut_y, raw, gl_semi(), nullptr);
        });
    clear_triangle_requests();
}

void glb_draw_flat_rect(int x, int y, int w, int h, uint16_t c)
{
    if (!authority([&] { sw_draw_flat_rect(x, y, w, h, c); })) return;
    if (w < 1 || h < 1) return;
    if (gl_wide_full_width_fill(x, y, w, h, c, gl_semi())) return;
    const uint16_t cs[3] = {c, c, c};
    const int xa[3] = {x, x + w, x}, ya[3] = {y, y, y + h};
    const int xb[3] = {x + w, x, x + w}, yb[3] = {y, y + h, y + h};
    gpu_geometry(GL_TRIANGLES, xa, ya, cs, 3, gl_semi());
    gpu_geometry(GL_TRIANGLES, xb, yb, cs, 3, gl_semi());
}

void glb_draw_textured_rect(int x, int y, int w, int h, uint16_t u, uint16_t v, uint16_t clut_x, uint16_t clut_y,
                            uint16_t page)
{
    textured_authority([&] { sw_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, page); },
                       [&] { gpu_textured_rect(x, y, w, h, u, v, u + w, v + h, clut_x, clut_y, page, gl_semi()); });
}

void glb_draw_textured_rect_scaled(int x, int y, int w, int h, uint16_t u0, uint16_t v0, uint16_t u1, uint16_t v1,
                                   uint16_t clut_x, uint16_t clut_y, uint16_t page)
{
    textured_authority(
        [&] { sw_draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page); },
        [&] { gpu_textured_rect(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page, gl_semi()); });
}

void glb_draw_line(int x0, int y0, int x1, int y1, uint16_t c)
{
    if (!authority([&] { sw_draw_line(x0, y0, x1, y1, c); })) return;
    const int xs[2] = {x0, x1}, ys[2] = {y0, y1};
    const uint16_t cs[2] = {c, c};
    gpu_geometry(GL_LINES, xs, ys, cs, 2, gl_semi());
}

void glb_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1)
{
    if (!authority([&] { sw_draw_shaded_line(x0, y0, c0, x1, y1, c1); })) return;
    const int xs[2] = {x0, x1}, ys[2] = {y0, y1};
    const uint16_t cs[2] = {c0, c1};
    gpu_geometry(GL_LINES, xs, ys, cs, 2, gl_semi());
}

int glb_render_display(uint32_t* out, int pitch, int x, int y, int w, int h)
{
    depth24_upload_policy();
    ensure_cpu();
    return sw_render_display(out, pitch, x, y, w, h);
}

int glb_render_display_hires(uint32_t* out, int pitch, int x, int y, int w, int h)
{
    depth24_upload_policy();
    ensure_cpu();
    return sw_render_display_hires(out, pitch, x, y, w, h);
}

void glb_vram_write(int x, int y, uint16_t value)
{
    x &= kVramW - 1;
    y &= kVramH - 1;
    if (pass_refuse_write("poke", x, y, 1, 1)) return;
    depth24_upload_policy();
    sw_vram_write(x, y, value);
    up_add(x, y, x, y);
}

uint16_t glb_vram_read(int x, int y)
{
    depth24_upload_policy();
    ensure_cpu();
    return sw_vram_read(x, y);
}

// A transfer that replaces (most of) the 24-bit scan-out while GL skips
// 24-bit uploads.
bool depth24_full_frame(int x, int y, int w, int h)
{
    if (!s_depth24_skip_up || !gpu_display_is_depth24() || w <= 0 || h <= 0 || (w <= 256 && h <= 256))
        return false;
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    int sw = ((int)d.width * 3 + 1) / 2;
    if (sw < 8) sw = 8;
    const int sh = d.height > 0 ? (int)d.height : 1;
    const int ox = (int)(d.vram_x & 1023), oy = (int)(d.vram_y & 511);
    const int tx = x & 1023, ty = y & 511;
    if (tx >= ox + sw || tx + w <= ox || ty >= oy + sh || ty + h <= oy) return false;
    const bool lines = h >= sh - 8 && h <= sh + 16 && 4 * w >= 3 * sw;
    return lines || 2 * (int64_t)w * h >= (int64_t)sw * sh;
}

void glb_vram_transfer_in(int x, int y, int w, int h, const uint16_t* pixels)
{
    if (pass_refuse_write("upload", x, y, w, h)) return;
    depth24_upload_policy();
    sw_vram_transfer_in(x, y, w, h, pixels);
    if (depth24_full_frame(x, y, w, h)) {
        if (w >= kVramW && h >= kVramH) {
            up_add_transfer(x, y, w, h);
            s_d24_skip_fb.valid = 0;
        }
        depth24_mark_scanout_band();
    } else {
        up_add_transfer(x, y, w, h);
    }
    coh_note(GL_COH_TRANSFER_IN, x, y, x + w - 1, y + h - 1);
}

void glb_vram_transfer_out(int x, int y, int w, int h, uint16_t* out)
{
    depth24_upload_policy();
    if (out && s_vram && x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= kVramW && y + h <= kVramH) {
        if (!ensure_cpu_copy_out(GlCopyOut{x, y, w, h, out})) sw_vram_transfer_out(x, y, w, h, out);
        return;
    }
    ensure_cpu();
    sw_vram_transfer_out(x, y, w, h, out);
}

void glb_set_draw_area(int x1, int y1, int x2, int y2)
{
    flush_all();
    s_area_x1 = x1;
    s_area_y1 = y1;
    s_area_x2 = x2;
    s_area_y2 = y2;
    sw_set_draw_area(x1, y1, x2, y2);
}

void glb_get_draw_area(int* x1, int* y1, int* x2, int* y2) { sw_get_draw_area(x1, y1, x2, y2); }

void glb_set_draw_offset(int x, int y)
{
    flush_all();
    sw_set_draw_offset(x, y);
}

}  // namespace

extern "C" {

const GrBackend GL_BACKEND = {
    "opengl",
    glb_init,
    glb_set_scale,
    glb_scale,
    glb_set_texture_filter,
    glb_texture_filter,
    glb_set_semi_transparency,
    glb_set_mask_bits,
    glb_set_texture_window,
    glb_set_color_modulation,
    glb_set_precise_triangle,
    glb_set_perspective_triangle,
    glb_fill_rect,
    glb_copy_rect,
    glb_draw_flat_triangle,
    glb_draw_gouraud_triangle,
    glb_draw_textured_triangle,
    glb_draw_shaded_textured_triangle,
    glb_draw_flat_rect,
    glb_draw_textured_rect,
    glb_draw_textured_rect_scaled,
    glb_draw_line,
    glb_draw_shaded_line,
    glb_render_display,
    glb_render_display_hires,
    glb_vram_write,
    glb_vram_read,
    glb_vram_transfer_in,
    glb_vram_transfer_out,
    glb_set_draw_area,
    glb_get_draw_area,
    glb_set_draw_offset,
    glb_wide_configure,
    glb_wide_set_view,
    glb_wide_set_target,
    glb_wide_disable_target,
    glb_wide_clear,
    glb_wide_clear_margins,
    glb_render_wide_display,
    glb_wide_dump_full,
};

const GrBackend* gl_backend_get(void) { return &GL_BACKEND; }

}  // extern "C"
