// The stencil copy of the mask bit: every render target keeps bit 15 in
// colour alpha and in stencil bit 0, so that mask checking is a stencil test.
// Draws that can write bit 15 without the stencil following it mark the
// stencil stale; it is rebuilt from alpha when checking next starts. The
// rectangles where the bit may be 1 at all, for fills. Also the growable
// scratch textures those rebuilds and the copies share.
#include <cstdio>

#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_parts.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_rect_list.h"
#include "render_gl/gl_zs_defer.h"

uint64_t s_stencil_rebuilds = 0;

namespace {

constexpr int kVramW = 1024, kVramH = 512, kChunk = 2048;

GlRectList s_ones;

// Stencil bit 0 from alpha over the bound target's scissored area: cleared,
// then set where the scratch (holding the target's colour at `off`) has alpha.
void stencil_from_scratch(int off_x, int off_y)
{
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    glStencilMask(1);
    glClearStencil(0);
    glClear(GL_STENCIL_BUFFER_BIT);
    glEnable(GL_STENCIL_TEST);
    glStencilFunc(GL_ALWAYS, 1, 1);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    p_glUseProgram(s_stencil_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_scratch_tex);
    gl_set1i(s_stencil_u.src, 0);
    gl_set2i(s_stencil_u.off, off_x, off_y);
    p_glBindVertexArray(s_empty_vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

}  // namespace

void gl_grab_to_scratch(GLuint tex, int x, int y, int w, int h)
{
    gl_plain_target(s_scratch_fbo, w, h);
    p_glUseProgram(s_grab_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, tex);
    gl_set2i(s_grab_u.off, x, y);
    p_glBindVertexArray(s_empty_vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glBindTexture(GL_TEXTURE_2D, 0);
}

int stage_tex_grow(GLuint tex, int* w, int* h, int need_w, int need_h, const char* label, int* logged)
{
    if (*w >= need_w && *h >= need_h) return 1;
    const int nw = *w > need_w ? *w : need_w, nh = *h > need_h ? *h : need_h;
    if (nw > 0 && nh > 0 && (s_gl_max_dim <= 0 || (nw <= s_gl_max_dim && nh <= s_gl_max_dim))) {
        gl_drain_errors();
        p_glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, nw, nh, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        if (glGetError() == GL_NO_ERROR) {
            glBindTexture(GL_TEXTURE_2D, 0);
            *w = nw;
            *h = nh;
            return 1;
        }
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, *w, *h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        gl_drain_errors();
    }
    if (!*logged) {
        std::printf("quarrin: GL %s %dx%d refused (GPU limit %d); kept at %dx%d\n", label, nw, nh, s_gl_max_dim, *w,
                    *h);
        std::fflush(stdout);
        *logged = 1;
    }
    return 0;
}

void rebuild_target_stencil(GLuint fbo, GLuint tex, int w, int h)
{
    if (s_scratch_w < w || s_scratch_h < h) {
        const int nw = s_scratch_w > w ? s_scratch_w : w, nh = s_scratch_h > h ? s_scratch_h : h;
        p_glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, s_scratch_tex);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, nw, nh, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        s_scratch_w = nw;
        s_scratch_h = nh;
    }
    gl_grab_to_scratch(tex, 0, 0, w, h);
    p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, w, h);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    stencil_from_scratch(0, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    gl_draw_reset();
}

void rebuild_target_stencil_tiled(GLuint fbo, GLuint tex, int w, int h, int x, int y, int rw, int rh)
{
    int x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
    int x1 = x + rw > w ? w : x + rw, y1 = y + rh > h ? h : y + rh;
    if (x1 <= x0 || y1 <= y0) return;
    const int cw = x1 - x0 < kChunk ? x1 - x0 : kChunk, ch = y1 - y0 < kChunk ? y1 - y0 : kChunk;
    if (!stage_tex_grow(s_scratch_tex, &s_scratch_w, &s_scratch_h, cw, ch, "copy/stencil scratch",
                        &s_scratch_refused_logged))
        return;
    for (int cy = y0; cy < y1; cy += ch) {
        for (int cx = x0; cx < x1; cx += cw) {
            const int ew = x1 - cx < cw ? x1 - cx : cw, eh = y1 - cy < ch ? y1 - cy : ch;
            gl_grab_to_scratch(tex, cx, cy, ew, eh);
            p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
            glViewport(0, 0, w, h);
            glDisable(GL_BLEND);
            glEnable(GL_SCISSOR_TEST);
            glScissor(cx, cy, ew, eh);
            stencil_from_scratch(cx, cy);
        }
    }
    gl_set2i(s_stencil_u.off, 0, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    gl_draw_reset();
}

void stencil_ones_add(int x0, int y0, int x1, int y1) { gl_rect_list_add(&s_ones, x0, y0, x1, y1); }

void stencil_ones_reset(void) { s_ones.n = 0; }

int stencil_ones_meet(int x0, int y0, int x1, int y1, GlRect* out)
{
    int n = 0, kept = 0;
    for (int i = 0; i < s_ones.n; ++i) {
        const GlRect& o = s_ones.r[i];
        const GlRect m{o.x0 > x0 ? o.x0 : x0, o.y0 > y0 ? o.y0 : y0, o.x1 < x1 ? o.x1 : x1, o.y1 < y1 ? o.y1 : y1, 1};
        if (m.x0 <= m.x1 && m.y0 <= m.y1) out[n++] = m;
        if (!(x0 <= o.x0 && y0 <= o.y0 && x1 >= o.x1 && y1 >= o.y1)) s_ones.r[kept++] = o;
    }
    s_ones.n = kept;
    return n;
}

bool stencil_ones_none_in(int x0, int y0, int x1, int y1)
{
    for (int i = 0; i < s_ones.n; ++i) {
        const GlRect& o = s_ones.r[i];
        if (o.x0 <= x1 && o.x1 >= x0 && o.y0 <= y1 && o.y1 >= y0) return false;
    }
    return true;
}

void gl_stencil_check_starts(void)
{
    flush_cpu_upload();
    zs_defer_draw();
    if (s_stencil_valid || !s_raster_ok) return;
    hiw_flush_queue();
    const int k = s_hr_scale, S = s_out_scale;
    // Only the stale rectangle of the surface can differ from its alpha:
    // everything drawn since the last rebuild is in it, at every scale (it
    // is the bounding box of those primitives and of the direct uploads), and
    // outside it the stencil has followed every write. Rebuilding just that
    // gives the stencil a whole rebuild would; at 1x it spares a blit and a
    // pass over all 1024 x 512 pixels each time checking starts.
    s_hr_busy = 1;
    if (s_stencil_stale.valid) {
        const GlRect& r = s_stencil_stale;
        rebuild_target_stencil_tiled(s_hr_fbo, s_hr_tex, kVramW * k, kVramH * k, r.x0 * k, r.y0 * k, (r.x1 - r.x0 + 1) * k,
                                     (r.y1 - r.y0 + 1) * k);
    }
    if (S <= 1) {
        for (int i = 0; i < 4; ++i)
            if (s_wide_fbo[i]) rebuild_target_stencil(s_wide_fbo[i], s_wide_tex[i], g_wide_w * S, kVramH * k);
    } else {
        if (s_stencil_stale.valid) {
            const GlRect& r = s_stencil_stale;
            for (int t = 0; t < s_hiw_n; ++t) {
                const GlHiwTile& tile = s_hiw_t[t];
                const int a = r.x0 > tile.x0 ? r.x0 : tile.x0, b = r.x1 + 1 < tile.x1 ? r.x1 + 1 : tile.x1;
                if (a >= b) continue;
                rebuild_target_stencil_tiled(tile.fbo, tile.tex, (tile.x1 - tile.x0) * S, kVramH * S, (a - tile.x0) * S,
                                             r.y0 * S, (b - a) * S, (r.y1 - r.y0 + 1) * S);
            }
        }
        for (int i = 0; i < 4; ++i)
            if (s_wide_fbo[i])
                rebuild_target_stencil_tiled(s_wide_fbo[i], s_wide_tex[i], g_wide_w * S, kVramH * S, 0, 0, g_wide_w * S,
                                             kVramH * S);
    }
    s_stencil_stale.valid = 0;
    s_stencil_valid = 1;
    ++s_stencil_rebuilds;
}
