// Untextured geometry on the high-resolution surface and the two vertex
// batches almost every primitive passes through.
//
// A batch keeps the state it was filled under (its key); anything that would
// change that state, bind other GL state or read the surface flushes first,
// so batched primitives draw in order and as they were submitted. The drawing
// area and the mask-check stencil are taken at flush time, which is why the
// setters of both flush.
#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "gpu/widescreen.h"
#include "platform/clock.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_handover.h"
#include "render_gl/gl_parts.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_renderer.h"
#include "render_gl/gl_tiles.h"
#include "render_gl/gl_zs_defer.h"

namespace {

constexpr int kVramW = 1024, kVramH = 512;
constexpr int kGeoFloats = 6;

// The flat batch: drawing vertices only (window tiles, which would want the
// widened line quads beside thin lines, replay whole batches).
float s_fb[GL_FB_CAP * kGeoFloats];
int s_fb_n = 0;
int s_fb_mode = 0;  // 0 triangles, 1 lines
int s_fb_semi = -1;
int s_fb_mask = 0;
int s_fb_gate = 0;

uint64_t s_cw_batches = 0;
int s_cw_flush_depth = 0;
double s_cw_flush_ms = 0.0;
int s_ptrace_n = 0;
uint64_t s_wide_triangle_recovery_count = 0;
int s_wide_fast = 0;

void put_geo_vertex(float* v, float x, float y, uint16_t c)
{
    v[0] = x;
    v[1] = y;
    v[2] = gl_c5(c);
    v[3] = gl_c5(c >> 5);
    v[4] = gl_c5(c >> 10);
    v[5] = s_mask_set ? 1.0f : 0.0f;
}

// put_geo_vertex at an integer position, the position and the two low colour
// components converted and scaled in one vector (times 1 leaves a position
// as it is; the colour factor is gl_c5's): every batched triangle's vertices.
inline void put_geo_vertex_at(float* v, int x, int y, uint16_t c, float alpha)
{
    const __m128 scale = _mm_setr_ps(1.0f, 1.0f, 8.0f / 255.0f, 8.0f / 255.0f);
    const __m128i q = _mm_setr_epi32(x, y, c & 31, (c >> 5) & 31);
    _mm_storeu_ps(v, _mm_mul_ps(_mm_cvtepi32_ps(q), scale));
    v[4] = gl_c5(c >> 10);
    v[5] = alpha;
}

// A line widened into a quad one VRAM pixel across: six vertices.
void line_quad(float* out, const int* xs, const int* ys, const uint16_t* cs)
{
    const float p0x = (float)xs[0] + 0.5f, p0y = (float)ys[0] + 0.5f;
    const float p1x = (float)xs[1] + 0.5f, p1y = (float)ys[1] + 0.5f;
    const float dx = p1x - p0x, dy = p1y - p0y;
    float ex, ey, ax, ay;
    if (std::fabs(dy) <= std::fabs(dx)) {
        const float h = dx < 0 ? -0.5f : 0.5f;
        ex = h;
        ey = dx != 0 ? dy * h / dx : 0.0f;
        ax = 0.0f;
        ay = 0.5f;
    } else {
        const float h = dy < 0 ? -0.5f : 0.5f;
        ex = dx * h / dy;
        ey = h;
        ax = 0.5f;
        ay = 0.0f;
    }
    const float sx = p0x - ex, sy = p0y - ey, tx = p1x + ex, ty = p1y + ey;
    put_geo_vertex(out + 0, sx - ax, sy - ay, cs[0]);
    put_geo_vertex(out + 6, tx - ax, ty - ay, cs[1]);
    put_geo_vertex(out + 12, sx + ax, sy + ay, cs[0]);
    put_geo_vertex(out + 18, tx - ax, ty - ay, cs[1]);
    put_geo_vertex(out + 24, sx + ax, sy + ay, cs[0]);
    put_geo_vertex(out + 30, tx + ax, ty + ay, cs[1]);
}

// Flushes a non-empty flat batch whose key differs, or that has no room.
inline void fb_make_room(int mode, int semi, int gate, int room_limit)
{
    if (s_fb_n > 0 && (s_fb_mode != mode || s_fb_semi != semi || s_fb_mask != s_mask_set || s_fb_gate != gate))
        flush_flat_batch();
    else if (s_fb_n >= room_limit)
        flush_flat_batch();
    if (s_fb_n == 0) {
        s_fb_mode = mode;
        s_fb_semi = semi;
        s_fb_mask = s_mask_set;
        s_fb_gate = gate;
    }
}

void use_geo_program(void)
{
    p_glUseProgram(s_geo_prog);
    p_glBindVertexArray(s_geo_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_geo_vbo);
}

double now_ms(void) { return (double)host_clock_ns() / 1e6; }

// x range of a vertex run (stride floats apart, x first).
void x_range(const float* v, int n, int stride, float* lo, float* hi)
{
    *lo = 1e30f;
    *hi = -1e30f;
    for (int i = 0; i < n; ++i) {
        const float x = v[i * stride];
        if (x < *lo) *lo = x;
        if (x > *hi) *hi = x;
    }
}

}  // namespace

namespace {
float s_tb_store[(int)GL_TB_CAP * (int)GL_TEX_FLOATS];
float s_tp_store[(int)GL_TB_CAP / 2 * (int)GL_TEX_FLOATS];
// What tex_draw_passes_ex draws: triangles, or the batch's sprites as points.
GLenum s_tex_prim = GL_TRIANGLES;
// The textured program whose uniforms tex_draw_passes_ex sets: the full one
// except while a batch draws with the nearest-only one.
const GlTexUniforms* s_tex_cur_u = &s_tex_u;
}
float* s_tb = s_tb_store;
float* s_tp = s_tp_store;
int s_tp_n = 0, s_tb_textured = 0;
uint64_t s_point_draws = 0;
int s_tb_n = 0;
int s_tb_joined = 0, s_tb_perspective = 0, s_tb_needs = 0;
uint16_t s_tb_flat_idx[GL_TB_CAP];
int s_tb_flat_n = 0;
int s_tex_variant_last = -1;
uint64_t s_join_split_draws = 0;
GlTexBatchKey s_tb_key = {-1, 0, 0, 0, 0, 0, 0, 0};
uint64_t s_batch_total = 0, s_batch_reason[7] = {};
uint64_t s_fb_flushes = 0;
uint64_t s_scene_prims = 0, s_scene_prims_tex = 0;
int s_twin_batching = 0;
uint64_t s_bdg_applied = 0;

int gl_flat_batch_has_lines(void) { return s_fb_n > 0 && s_fb_mode == 1; }

void hr_begin(int scissor)
{
    zs_defer_draw();  // drawing on the surface may test or write the stencil
    const int k = s_hr_scale;
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
    s_hr_busy = 1;
    glViewport(0, 0, kVramW * k, kVramH * k);
    glEnable(GL_SCISSOR_TEST);
    if (!scissor) {
        glScissor(0, 0, kVramW * k, kVramH * k);
        return;
    }
    int x1 = s_area_x1, y1 = s_area_y1, x2 = s_area_x2, y2 = s_area_y2;
    if (s_pass_active == 1) {
        if (s_pass_x > x1) x1 = s_pass_x;
        if (s_pass_y > y1) y1 = s_pass_y;
        if (s_pass_x + s_pass_w - 1 < x2) x2 = s_pass_x + s_pass_w - 1;
        if (s_pass_y + s_pass_h - 1 < y2) y2 = s_pass_y + s_pass_h - 1;
    }
    const int w = x2 - x1 + 1, h = y2 - y1 + 1;
    glScissor(x1 * k, y1 * k, (w > 0 ? w : 0) * k, (h > 0 ? h : 0) * k);
}

void gl_blend_for(int m)
{
    if (m < 0) {
        glDisable(GL_BLEND);
        return;
    }
    glEnable(GL_BLEND);
    p_glBlendEquationSeparate(m == 2 ? GL_FUNC_REVERSE_SUBTRACT : GL_FUNC_ADD, GL_FUNC_ADD);
    if (m == 0 || m == 3) {
        const float f = m == 0 ? 0.5f : 0.25f;
        p_glBlendColor(f, f, f, f);
        p_glBlendFuncSeparate(GL_CONSTANT_COLOR, m == 0 ? GL_CONSTANT_COLOR : GL_ONE, GL_ONE, GL_ZERO);
    } else {
        p_glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
    }
}

// Every stencil test compares bit 0 alone (the mask bit) and every value
// written is 0 or 1, so a draw that replaces the stencil may write all its
// bits: the raster then stores the value instead of merging it into the old
// one's other bits. Inverting touches bit 0 alone.
void gl_mask_stencil(int mask_set, int mask_check)
{
    glEnable(GL_STENCIL_TEST);
    glStencilMask(mask_check ? 1 : 0xFF);
    if (mask_check) {
        glStencilFunc(GL_EQUAL, 0, 1);
        glStencilOp(GL_KEEP, GL_KEEP, mask_set ? GL_INVERT : GL_KEEP);
    } else {
        glStencilFunc(GL_ALWAYS, mask_set ? 1 : 0, 1);
        glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    }
}

void gl_draw_reset(void)
{
    glDisable(GL_BLEND);
    p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

void gl_plain_target(GLuint fbo, int w, int h)
{
    p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, w, h);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

namespace {

// A primitive's box (inclusive, before the drawing area clips it) into the
// dirty records. Inline: every batched primitive passes here.
__attribute__((always_inline)) inline void mark_box_dirty(int x0, int y0, int x1, int y1, int sets_stencil)
{
    ++s_scene_prims;
    if (s_ptrace_n < 200) ++s_ptrace_n;
    if (x0 < s_area_x1) x0 = s_area_x1;
    if (y0 < s_area_y1) y0 = s_area_y1;
    if (x1 > s_area_x2) x1 = s_area_x2;
    if (y1 > s_area_y2) y1 = s_area_y2;
    coh_note(GL_COH_PRIM, x0, y0, x1, y1);
    const int cx0 = x0 < 0 ? 0 : x0, cy0 = y0 < 0 ? 0 : y0;
    const int cx1 = x1 > kVramW - 1 ? kVramW - 1 : x1, cy1 = y1 > kVramH - 1 ? kVramH - 1 : y1;
    const bool leads = gl_leads();
    if (cx0 <= cx1 && cy0 <= cy1) {
        gl_rect_extend(&s_pack_dirty, cx0, cy0, cx1, cy1);
        gl_rect_extend(&s_stencil_stale, cx0, cy0, cx1, cy1);
        if (sets_stencil) stencil_ones_add(cx0, cy0, cx1, cy1);
        if (leads) cpu_dirty_add(cx0, cy0, cx1, cy1);
        present_mark_inside(cx0, cy0, cx1, cy1);
        handover_note(cx1 - cx0 + 1, cy1 - cy0 + 1);
    }
    if (leads) s_gpu_dirty = 1;
}

__attribute__((always_inline)) inline void mark_triangle_dirty(const int* xs, const int* ys, int sets_stencil)
{
    int x0 = xs[0] < xs[1] ? xs[0] : xs[1], x1 = xs[0] < xs[1] ? xs[1] : xs[0];
    int y0 = ys[0] < ys[1] ? ys[0] : ys[1], y1 = ys[0] < ys[1] ? ys[1] : ys[0];
    x0 = xs[2] < x0 ? xs[2] : x0;
    x1 = xs[2] > x1 ? xs[2] : x1;
    y0 = ys[2] < y0 ? ys[2] : y0;
    y1 = ys[2] > y1 ? ys[2] : y1;
    if (s_pc_valid) {
        ++x1;
        ++y1;
    }
    mark_box_dirty(x0, y0, x1, y1, sets_stencil);
}

// A line into the flat batch or drawn at once.
__attribute__((noinline)) void geometry_line(const int* xs, const int* ys, const uint16_t* cs, int semi)
{
    const int gate = g_wide_w > 0 && g_ws_bd_stretch_on ? gl_backdrop_gate(xs, 2, 0) : 0;
    if (s_up_nrects) flush_cpu_upload();
    if (s_tb_n) flush_tex_batch();
    mark_prim_dirty(xs, ys, 2, s_mask_set);
    if (s_hr_scale == 1 && !s_hiw && g_wide_cur && gate == 0) {
        fb_make_room(1, semi, 0, GL_FB_CAP - 1);
        float* v = s_fb + s_fb_n * kGeoFloats;
        put_geo_vertex(v, (float)xs[0], (float)ys[0], cs[0]);
        put_geo_vertex(v + kGeoFloats, (float)xs[1], (float)ys[1], cs[1]);
        s_fb_n += 2;
        return;
    }
    if (s_out_scale >= 2 && gate == 0) {
        fb_make_room(0, semi, 0, GL_FB_CAP - 5);
        line_quad(s_fb + s_fb_n * kGeoFloats, xs, ys, cs);
        s_fb_n += 6;
        return;
    }
    // A line drawn at once: thin at scale 1, a quad above.
    flush_flat_batch();
    float v[6 * kGeoFloats];
    const bool quad = s_out_scale >= 2;
    if (quad) {
        line_quad(v, xs, ys, cs);
    } else {
        put_geo_vertex(v, (float)xs[0], (float)ys[0], cs[0]);
        put_geo_vertex(v + kGeoFloats, (float)xs[1], (float)ys[1], cs[1]);
    }
    const int n = quad ? 6 : 2;
    native_fills_flush();
    hr_begin(1);
    gl_blend_for(semi);
    gl_mask_stencil(s_mask_set, s_mask_check);
    glLineWidth((float)s_hr_scale);
    use_geo_program();
    p_glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(sizeof(float) * kGeoFloats * n), v, GL_STREAM_DRAW);
    glDrawArrays(quad ? GL_TRIANGLES : GL_LINES, 0, n);
    const bool wide = gl_wide_draw_wanted(v, n, kGeoFloats, gate);
    const bool queued_wide = quad && s_hiw && s_hiw_n > 0 && hiw_enqueue_geo(v, n, semi, s_mask_set, wide, gate);
    if (wide && !queued_wide) {
        gl_wide_target_begin(gate, 0);
        glDrawArrays(quad ? GL_TRIANGLES : GL_LINES, 0, n);
        gl_wide_target_end(0);
    }
    glLineWidth(1.0f);
}

}  // namespace

void mark_prim_dirty(const int* xs, const int* ys, int count, int sets_stencil)
{
    if (count == 3) {
        mark_triangle_dirty(xs, ys, sets_stencil);
        return;
    }
    int x0 = xs[0] < xs[1] ? xs[0] : xs[1], x1 = xs[0] < xs[1] ? xs[1] : xs[0];
    int y0 = ys[0] < ys[1] ? ys[0] : ys[1], y1 = ys[0] < ys[1] ? ys[1] : ys[0];
    if (s_pc_valid) {
        ++x1;
        ++y1;
    }
    if (s_out_scale >= 2) {
        // A line drawn as a quad reaches up to a pixel past its end points.
        --x0;
        --y0;
        ++x1;
        ++y1;
    }
    mark_box_dirty(x0, y0, x1, y1, sets_stencil);
}

void gpu_geometry(unsigned mode, const int* xs, const int* ys, const uint16_t* cs, int count, int semi)
{
    if (mode == GL_LINES) {
        geometry_line(xs, ys, cs, semi);
        return;
    }
    const int gate = g_wide_w > 0 && g_ws_bd_stretch_on ? gl_backdrop_gate(xs, count, 0) : 0;
    // Both are empty almost always here: the tests stay inline.
    if (s_up_nrects) flush_cpu_upload();
    if (s_tb_n) {
        if (gl_tex_batch_take_flat(xs, ys, cs, semi, gate)) {
            mark_triangle_dirty(xs, ys, s_mask_set);
            return;
        }
        flush_tex_batch();
    }
    mark_triangle_dirty(xs, ys, s_mask_set);
    fb_make_room(0, semi, gate, GL_FB_CAP - 2);
    float* v = s_fb + s_fb_n * kGeoFloats;
    if (s_pc_valid) {
        for (int i = 0; i < 3; ++i) put_geo_vertex(v + i * kGeoFloats, s_pc_x[i], s_pc_y[i], cs[i]);
    } else {
        const float alpha = s_mask_set ? 1.0f : 0.0f;
        for (int i = 0; i < 3; ++i) put_geo_vertex_at(v + i * kGeoFloats, xs[i], ys[i], cs[i], alpha);
    }
    s_fb_n += 3;
}

namespace {

// Whether `n` vertices `stride` floats apart (the `idx` listed ones, or
// all) lie where the stencil is 0: the box of their positions (VRAM pixels;
// the surface maps them unstretched, less than a pixel off) and one pixel
// around it holds every pixel they draw.
bool vertices_over_zero_stencil(const float* v, int stride, const uint16_t* idx, int n)
{
    __m128 lo = _mm_set1_ps(1e30f), hi = _mm_set1_ps(-1e30f);
    for (int i = 0; i < n; ++i) {
        const float* q = v + (size_t)(idx ? idx[i] : i) * stride;
        const __m128 p = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(q)));
        lo = _mm_min_ps(lo, p);
        hi = _mm_max_ps(hi, p);
    }
    float l[4], h[4];
    _mm_storeu_ps(l, lo);
    _mm_storeu_ps(h, hi);
    if (!(l[0] > -4096.0f && l[1] > -4096.0f && h[0] < 4096.0f && h[1] < 4096.0f)) return false;
    return stencil_ones_none_in((int)std::floor(l[0]) - 1, (int)std::floor(l[1]) - 1, (int)std::ceil(h[0]) + 1,
                                (int)std::ceil(h[1]) + 1);
}

}  // namespace

void flush_flat_batch(void)
{
    const int n = s_fb_n;
    if (n == 0 || s_raster_ok != 1) {
        s_fb_n = 0;
        return;
    }
    s_fb_n = 0;
    ++s_fb_flushes;
    native_fills_flush();  // before the draw is queued, so the write does not wait for it
    hr_begin(1);
    gl_blend_for(s_fb_semi);
    gl_mask_stencil(s_fb_mask, s_mask_check);
    // An unmasked batch writes stencil 0, which changes nothing where the
    // stencil is 0 already: without the test the raster neither reads nor
    // writes it for each pixel.
    const bool stencil_kept = !s_fb_mask && !s_mask_check && vertices_over_zero_stencil(s_fb, kGeoFloats, nullptr, n);
    if (stencil_kept) glDisable(GL_STENCIL_TEST);
    if (s_fb_mode == 1) glLineWidth((float)s_hr_scale);
    use_geo_program();
    p_glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(sizeof(float) * kGeoFloats * n), s_fb, GL_STREAM_DRAW);
    const GLenum prim = s_fb_mode == 1 ? GL_LINES : GL_TRIANGLES;
    glDrawArrays(prim, 0, n);
    const bool wide = gl_wide_draw_wanted(s_fb, n, kGeoFloats, s_fb_gate);
    const bool queued_wide =
        s_fb_mode == 0 && s_hiw && s_hiw_n > 0 && hiw_enqueue_geo(s_fb, n, s_fb_semi, s_fb_mask, wide, s_fb_gate);
    if (wide && !queued_wide) {
        if (stencil_kept) glEnable(GL_STENCIL_TEST);  // the wide target's stencil is its own
        gl_wide_target_begin(s_fb_gate, 0);
        glDrawArrays(prim, 0, n);
        gl_wide_target_end(0);
    }
    if (s_fb_mode == 1) glLineWidth(1.0f);
    handover_after_flush();
}

void tex_draw_passes_ex(int count, int semi, int mask_set, int mask_check, int track_stencil)
{
    const GlTexUniforms& u = *s_tex_cur_u;
    gl_tex_switch(u, GL_TEXS_MODE, semi > 0 ? semi : 0);
    // A program that writes the stencil value writes the pixel's mask bit
    // wherever the stencil is replaced, so an unchecked draw leaves stencil
    // and alpha equal; a checked draw needs the reference 0 it compares with.
    const bool exports = s_stencil_export != 0;
    gl_tex_switch(u, GL_TEXS_STENCIL, mask_check ? 0 : 1);
    if (semi < 0) {
        glDisable(GL_BLEND);
        gl_mask_stencil(mask_set, mask_check);
        gl_tex_switch(u, GL_TEXS_PASS, 0);
        glDrawArrays(s_tex_prim, 0, count);
        if (mask_check) {
            // Texels carrying bit 15 mark the stencil too.
            glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            glStencilFunc(GL_EQUAL, 0, 1);
            glStencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
            gl_tex_switch(u, GL_TEXS_PASS, 2);
            glDrawArrays(s_tex_prim, 0, count);
            glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        }
        if (track_stencil && !mask_check && !mask_set && !exports) s_stencil_valid = 0;
    } else if (semi == 4 && !mask_check) {
        glEnable(GL_BLEND);
        p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
        p_glBlendFuncSeparate(GL_ONE, GL_SRC1_ALPHA, GL_ONE, GL_ZERO);
        if (mask_set || exports) {
            glEnable(GL_STENCIL_TEST);
            glStencilMask(0xFF);
            glStencilFunc(GL_ALWAYS, 1, 1);
            glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
        } else {
            glDisable(GL_STENCIL_TEST);
        }
        gl_tex_switch(u, GL_TEXS_PASS, 0);
        glDrawArrays(s_tex_prim, 0, count);
        if (track_stencil && !mask_set && !exports) s_stencil_valid = 0;
    } else {
        glDisable(GL_BLEND);
        gl_mask_stencil(mask_set, mask_check);
        gl_tex_switch(u, GL_TEXS_PASS, 1);
        glDrawArrays(s_tex_prim, 0, count);
        gl_blend_for(semi & 3);
        glEnable(GL_STENCIL_TEST);
        glStencilMask(mask_check ? 1 : 0xFF);
        if (mask_check) {
            glStencilFunc(GL_EQUAL, 0, 1);
            glStencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
        } else {
            glStencilFunc(GL_ALWAYS, 1, 1);
            glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
        }
        gl_tex_switch(u, GL_TEXS_PASS, 2);
        glDrawArrays(s_tex_prim, 0, count);
    }
    gl_tex_switch(u, GL_TEXS_PASS, 0);
}

namespace {

// The textured pass of a batch drawn as points: its `points` sprites from
// the points' buffer, then the batch's own vertex array again.
void draw_points_pass(int points, int mask)
{
    ++s_point_draws;
    p_glBindVertexArray(s_point_vao);
    glEnable(GL_PROGRAM_POINT_SIZE);
    s_tex_prim = GL_POINTS;
    tex_draw_passes_ex(points, -1, mask, 0, 1);
    s_tex_prim = GL_TRIANGLES;
    glDisable(GL_PROGRAM_POINT_SIZE);
    p_glBindVertexArray(s_tex_vao);
}

// The untextured pass's indices, its triangles in reverse order.
uint16_t s_join_flat_rev[GL_TB_CAP];

// The points of a joined batch after its untextured pass (see
// draw_joined_passes): last first, through `prog`, which writes neither
// depth nor stencil; the depth test is the pass's.
void draw_points_last(GLuint prog, const GlTexUniforms& u, int points, float zbase)
{
    for (int a = 0, b = points - 1; a < b; ++a, --b) {
        float t[GL_TEX_FLOATS];
        float* pa = s_tp + (size_t)a * GL_TEX_FLOATS;
        float* pb = s_tp + (size_t)b * GL_TEX_FLOATS;
        std::memcpy(t, pa, sizeof t);
        std::memcpy(pa, pb, sizeof t);
        std::memcpy(pb, t, sizeof t);
    }
    p_glBindBuffer(GL_ARRAY_BUFFER, s_point_vbo);
    p_glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(sizeof(float) * GL_TEX_FLOATS * points), s_tp, GL_STREAM_DRAW);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_tex_vbo);
    p_glUseProgram(prog);
    gl_set1i(u.join, 1);
    gl_set1f(u.zbase, zbase);
    gl_tex_switch(u, GL_TEXS_MODE, 0);
    gl_tex_switch(u, GL_TEXS_STENCIL, 1);
    gl_tex_switch(u, GL_TEXS_PASS, 0);
    glDisable(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    ++s_point_draws;
    p_glBindVertexArray(s_point_vao);
    glEnable(GL_PROGRAM_POINT_SIZE);
    glDrawArrays(GL_POINTS, 0, points);
    glDisable(GL_PROGRAM_POINT_SIZE);
    p_glBindVertexArray(s_tex_vao);
    gl_set1i(u.join, 0);
}

// A joined batch drawn in two passes: its textured triangles through the
// bound textured program, then its untextured ones through the untextured
// program (llvmpipe runs every branch of a program for every pixel, so an
// untextured pixel costs the whole textured program when drawn by it). Each
// triangle lies at its own depth, nearer the later it came, and the depth
// test keeps what in-order drawing keeps: the batch is opaque and unchecked,
// so the last triangle over a pixel gives its colour, alpha and stencil,
// and a discarded texel writes no depth. Depths only decrease from one batch
// to the next, so depth left by earlier batches never hides a later one.
// With `points` the textured pass draws the batch's sprites as points, each
// at the depth of its second triangle. The untextured pass draws only the
// `flats` vertices listed in s_tb_flat_idx: indexed, each keeps its vertex
// index, so its triangle keeps its depth. The depth test has nothing to decide
// in the textured pass (each fragment is nearer than all drawn before it), so
// it always passes there. The untextured pass draws its triangles last first,
// writing depth: the nearest untextured triangle over a pixel still passes
// exactly where no later textured one covers it, and the earlier ones it
// covers fail before their colour is computed (they would all have written the
// same stencil and alpha). The textured pass may be handed to the raster
// threads before the untextured one is set up.
// With `points_last` (a points program of variant EARLY_DEPTH; 0 for none)
// the untextured pass comes first and the points after it, last first, with
// the same less test and depth writes: the nearest pixel that is not
// discarded still wins, and the driver tests the points' depth before
// shading them, so the sprite pixels later primitives cover cost no texel.
// Only for an unmasked batch whose untextured pass leaves the stencil stale
// anyway: the points then write no stencil either.
void draw_joined_passes(int n, int mask, int points, int flats, GLuint points_last)
{
    const int tris = n / 3;
    if (s_join_depth_next == 0 || s_join_depth_next + tris > (int)GL_JOIN_DEPTH_LIMIT) {
        glDisable(GL_SCISSOR_TEST);
        glDepthMask(GL_TRUE);
        glClearDepth(1.0);
        glClear(GL_DEPTH_BUFFER_BIT);
        glEnable(GL_SCISSOR_TEST);
        s_join_depth_next = 1;
    }
    // Depth 1 - c / 2^20 in normalised coordinates: exact in a float for c < 2^21.
    const float zbase = (float)(1.0 - (double)s_join_depth_next / 1048576.0);
    s_join_depth_next += tris;
    ++s_join_split_draws;
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_ALWAYS);
    glDepthMask(GL_TRUE);
    const GlTexUniforms& u = *s_tex_cur_u;
    if (!points_last) {
        gl_set1i(u.join, 1);
        gl_set1f(u.zbase, zbase);
        if (points)
            draw_points_pass(points, mask);
        else
            tex_draw_passes_ex(n, -1, mask, 0, 1);
        gl_set1i(u.join, 0);
        handover_between_passes();
    }
    p_glUseProgram(s_geo_prog);
    p_glBindVertexArray(s_join_vao);
    gl_set1i(s_geo_u.join, 1);
    gl_set1f(s_geo_u.zbase, zbase);
    glDisable(GL_BLEND);
    gl_mask_stencil(mask, 0);
    // Unmasked, the pass writes stencil 0, which changes nothing where the
    // stencil is 0 already; elsewhere (under the textured pass's texels
    // with bit 15, or older mask bits) the stencil is left stale, to be
    // rebuilt from alpha when checking next starts (the triangles' boxes
    // are in the stale rectangle). Without the test the raster neither
    // reads nor writes the stencil for each pixel.
    if (!mask) {
        glDisable(GL_STENCIL_TEST);
        if (points_last || !vertices_over_zero_stencil(s_tb, GL_TEX_FLOATS, s_tb_flat_idx, flats)) s_stencil_valid = 0;
    }
    glDepthFunc(GL_LESS);
    for (int t = 0; t < flats; t += 3)
        std::memcpy(&s_join_flat_rev[t], &s_tb_flat_idx[flats - 3 - t], 3 * sizeof(uint16_t));
    p_glBufferData(GL_ELEMENT_ARRAY_BUFFER, (GLsizeiptr)(sizeof(uint16_t) * flats), s_join_flat_rev, GL_STREAM_DRAW);
    // Drawn last first, the triangles' later half can be handed over on its
    // own: the raster threads start on it while the earlier half and the
    // points are set up, which become the next scene as the points would
    // have been by themselves (the same scenes, each half culling as before).
    const int first = points_last && handover_due() && flats >= 6 ? flats / 6 * 3 : flats;
    glDrawElements(GL_TRIANGLES, first, GL_UNSIGNED_SHORT, nullptr);
    if (points_last) {
        handover_between_passes();
        if (first < flats)
            glDrawElements(GL_TRIANGLES, flats - first, GL_UNSIGNED_SHORT, (const void*)(sizeof(uint16_t) * first));
    }
    gl_set1i(s_geo_u.join, 0);
    if (points_last) draw_points_last(points_last, u, points, zbase);
    glDisable(GL_DEPTH_TEST);
}

}  // namespace

namespace {

// Whether the variant `drawn` can draw a batch that asked for `asked`: it
// leaves out nothing the batch uses, and draws the same passes and primitives.
bool variant_covers(int drawn, int asked)
{
    const int same = GL_TEXV_OPAQUE | GL_TEXV_POINTS;
    return drawn >= 0 && ((drawn ^ asked) & same) == 0 && (drawn & ~asked & ~same) == 0;
}

// A batch of at most 24 vertices within 4,096 VRAM pixels: what a richer
// variant adds to its raster work stays below what a program change costs
// this thread.
bool small_tex_batch(int n)
{
    if (n > 24) return false;
    float x0, x1, y0, y1;
    x_range(s_tb, n, GL_TEX_FLOATS, &x0, &x1);
    x_range(s_tb + 1, n, GL_TEX_FLOATS, &y0, &y1);
    return (x1 - x0) * (y1 - y0) <= 4096.0f;
}

}  // namespace

void flush_tex_batch(void)
{
    const int n = s_tb_n;
    const bool joined = s_tb_joined != 0, perspective = s_tb_perspective != 0;
    const int needs = s_tb_needs, textured = s_tb_textured, points = s_tp_n, flats = s_tb_flat_n;
    s_tb_joined = s_tb_perspective = s_tb_needs = s_tb_textured = s_tp_n = s_tb_flat_n = 0;
    if (n == 0 || s_raster_ok != 1) {
        s_tb_n = 0;
        return;
    }
    s_tb_n = 0;
    ++s_batch_total;
    ++s_cw_batches;
    native_fills_flush();  // the batch samples the native texture
    const double t0 = s_cw_flush_depth++ == 0 ? now_ms() : 0.0;
    hr_begin(1);
    const bool wide = gl_wide_draw_wanted(s_tb, n, GL_TEX_FLOATS, s_tb_key.gate);
    const bool tiles = s_hiw && s_hiw_n > 0;
    // Most batches sample nearest without HD texels and draw on the surface
    // alone: the program without the other samplers' code is enough for them.
    const bool nearest = s_tb_key.filter == 0 && !s_tb_key.hd_tex && !wide && !tiles;
    // Joined untextured triangles go through their own program where the
    // batch may be split (opaque, unchecked, affine, on the surface alone).
    const bool split = joined && !perspective && !wide && !tiles && s_tb_key.semi == -1 && !s_mask_check;
    bool as_points = false;
    GLuint tex_prog = 0;
    if (nearest) {
        int variant = (joined && !split ? 0 : GL_TEXV_NO_FLAT) | (perspective ? 0 : GL_TEXV_AFFINE) |
                      (needs & GL_TB_NEEDS_PALETTE ? 0 : GL_TEXV_DIRECT) |
                      (needs & GL_TB_NEEDS_WINDOW ? 0 : GL_TEXV_NO_WINDOW) |
                      (s_tb_key.bank_tex ? 0 : GL_TEXV_WHOLE_VRAM) |
                      (needs & GL_TB_NEEDS_MODULATION ? 0 : GL_TEXV_UNMODULATED) |
                      (s_tb_key.semi == -1 && !s_mask_check ? GL_TEXV_OPAQUE : 0) |
                      (s_tb_key.mask ? 0 : GL_TEXV_NO_MASK_SET);
        // Every textured triangle a square sprite's: the sprites as points.
        if ((variant & GL_TEXV_OPAQUE) && (variant & GL_TEXV_AFFINE) && points > 0 && 2 * points == textured) {
            variant |= GL_TEXV_POINTS;
            constexpr int straight = GL_TEXV_DIRECT | GL_TEXV_NO_WINDOW | GL_TEXV_WHOLE_VRAM;
            if ((variant & straight) == straight && !(needs & GL_TB_NEEDS_WRAP)) variant |= GL_TEXV_UNWRAPPED;
            // Where the untextured pass leaves the stencil stale anyway (its
            // triangles meet possible ones), the points may follow it.
            if (split && !s_tb_key.mask && flats > 0 &&
                !vertices_over_zero_stencil(s_tb, GL_TEX_FLOATS, s_tb_flat_idx, flats))
                variant |= GL_TEXV_EARLY_DEPTH;
        }
        s_tex_variant_last = variant;
        // A small batch that the variant drawn last can draw is drawn with
        // it: the driver keeps its program, and with the same blending and
        // stencil the whole fragment state of the draw before, instead of
        // copying its state record (~23 KB) into the scene and revalidating
        // the program's stages on this thread. A variant leaves out only code
        // for what none of the batch's primitives uses, so each variant that
        // keeps what they use draws them as the one they asked for does.
        if (variant_covers(s_tex_variant_drawn, variant) && small_tex_batch(n)) variant = s_tex_variant_drawn;
        tex_prog = gl_tex_variant(&variant, &s_tex_cur_u);
        p_glUseProgram(tex_prog);
        s_tex_variant_drawn = variant;
        as_points = (variant & GL_TEXV_POINTS) != 0;
    } else {
        p_glUseProgram(s_tex_prog);
        s_tex_cur_u = &s_tex_u;
        s_tex_variant_drawn = -1;
    }
    // Unit 2 holds a texture only for the program that may sample it (a
    // texture bound there is one the queued drawing references).
    const GLuint units[3] = {s_tb_key.bank_tex ? s_tb_key.bank_tex : s_raw_tex,
                             s_tb_key.bank_tex && !s_tb_key.bank_live_clut ? s_tb_key.bank_tex : s_raw_tex,
                             s_tb_key.hd_tex ? s_tb_key.hd_tex : nearest ? 0u : s_up_tex};
    for (int u = 0; u < 3; ++u) {
        p_glActiveTexture(GL_TEXTURE0 + u);
        glBindTexture(GL_TEXTURE_2D, units[u]);
    }
    p_glActiveTexture(GL_TEXTURE0);
    gl_tex_switch(*s_tex_cur_u, GL_TEXS_MASKSET, s_tb_key.mask);
    gl_set1i(s_tex_cur_u->filter, s_tb_key.filter);
    p_glBindVertexArray(s_tex_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_tex_vbo);
    p_glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(sizeof(float) * GL_TEX_FLOATS * n), s_tb, GL_STREAM_DRAW);
    // The points drawn last are uploaded after the hand-over.
    const GLuint points_last = split && as_points && (s_tex_variant_drawn & GL_TEXV_EARLY_DEPTH) ? tex_prog : 0;
    if (as_points && !points_last) {
        p_glBindBuffer(GL_ARRAY_BUFFER, s_point_vbo);
        p_glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(sizeof(float) * GL_TEX_FLOATS * points), s_tp, GL_STREAM_DRAW);
        p_glBindBuffer(GL_ARRAY_BUFFER, s_tex_vbo);
    }
    if (split)
        draw_joined_passes(n, s_tb_key.mask, as_points ? points : 0, flats, points_last);
    else if (as_points)
        draw_points_pass(points, s_tb_key.mask);
    else
        tex_draw_passes_ex(n, s_tb_key.semi, s_tb_key.mask, s_mask_check, 1);
    s_tex_cur_u = &s_tex_u;
    bool queued_wide = false;
    if (tiles && (wide || hiw_area_meets_a_tile())) {
        if (GlHiwCommand* c = hiw_enqueue(1, s_tb, n, GL_TEX_FLOATS)) {
            c->semi = (int8_t)s_tb_key.semi;
            c->mask_set = (int8_t)s_tb_key.mask;
            c->filter = (int8_t)s_tb_key.filter;
            c->units[0] = units[0];
            c->units[1] = units[1];
            c->units[2] = units[2];
            if (wide && s_ws_ablate == 0) {
                gl_wide_command_target(c, s_tb_key.gate);
                queued_wide = true;
            }
        } else {
            hiw_flush_queue();
        }
    }
    if (wide && !queued_wide) {
        gl_wide_target_begin(s_tb_key.gate, 1);
        tex_draw_passes_ex(n, s_tb_key.semi, s_tb_key.mask, s_mask_check, 1);
        gl_wide_target_end(1);
    }
    // The units stay bound: the next batch binds its own (mostly the same
    // ones, which the driver then takes as they are; unbound, it sets up
    // every sampler view again at the next draw), and no other program
    // samples units 1 and 2 or samples unit 0 without binding it.
    if (--s_cw_flush_depth == 0) s_cw_flush_ms += now_ms() - t0;
    handover_after_flush();
}

// --- native-wide hand-off of a flushed batch ------------------------------------------
bool gl_wide_draw_wanted(const float* v, int n, int stride, int gate)
{
    if (!g_wide_cur || s_wide_suppress || s_ws_ablate == 1) return false;
    if (s_wide_fast && !g_ws_bd_stretch_on && gpu_ws_netplay_local_viewport_width() < 1 &&
        !gpu_ws_background_requires_full_composite() && !gl_wide_view_enabled() &&
        !(stride == GL_TEX_FLOATS && gate)) {
        float lo, hi;
        x_range(v, n, stride, &lo, &hi);
        const int w43 = g_wide_w - 2 * g_wide_off;
        if (std::floor(lo) >= (float)g_wide_cur_base && std::ceil(hi) < (float)(g_wide_cur_base + w43)) return false;
    }
    return true;
}

extern "C" {

void gl_renderer_batch_diag(uint64_t out[8])
{
    if (!out) return;
    out[0] = s_batch_total;
    for (int i = 0; i < 7; ++i) out[1 + i] = s_batch_reason[i];
}

void gl_renderer_set_texture_window_batching(int on) { s_twin_batching = on != 0; }
int gl_renderer_get_texture_window_batching(void) { return s_twin_batching; }
void gl_renderer_set_wide_fast(int on) { s_wide_fast = on != 0; }
int gl_renderer_get_wide_fast(void) { return s_wide_fast; }

void gl_renderer_note_wide_triangle_recovery(int flag)
{
    if (flag && s_raster_ok && g_wide_cur) ++s_wide_triangle_recovery_count;
}

uint64_t gl_renderer_wide_triangle_recovery_count(void) { return s_wide_triangle_recovery_count; }

}  // extern "C"
