// The held stencil work (see gl_zs_defer.h).
#include "render_gl/gl_zs_defer.h"

#include <cstring>

#include "render_gl/gl_coherence.h"
#include "render_gl/gl_handover.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_state.h"

int s_zs_defer_n = 0;

namespace {

constexpr int kVramW = 1024, kVramH = 512;
constexpr int kOps = 16, kQuads = 64;

// A run of clears (src 0) or of upload passes reading src; each rectangle as
// the quad of six vertices the passes draw.
struct ZsOp {
    GLuint src;
    int quads;
};
ZsOp s_ops[kOps];
float s_verts[kOps][kQuads * 12];

// Room for `quads` more in the last op when it is of `src`'s kind; else a new op.
float* op_room(GLuint src, int quads)
{
    if (s_zs_defer_n > 0) {
        ZsOp& last = s_ops[s_zs_defer_n - 1];
        if (last.src == src && last.quads + quads <= kQuads) {
            float* v = s_verts[s_zs_defer_n - 1] + 12 * last.quads;
            last.quads += quads;
            return v;
        }
    }
    if (s_zs_defer_n == kOps) zs_defer_draw_all();
    s_ops[s_zs_defer_n] = ZsOp{src, quads};
    return s_verts[s_zs_defer_n++];
}

void draw_clears_and_passes(void)
{
    const int k = s_hr_scale;
    // Through the surface's framebuffer, its colour masked: what the work is
    // drawn before draws there too (or waits for everything queued), so no
    // switch of framebuffers hands a scene to the raster threads for it.
    // The state is set once for all of it. (Clears stay clears: as shaded
    // quads they cost the raster threads more than their calls save here.)
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
    s_hr_busy = 1;
    glViewport(0, 0, kVramW * k, kVramH * k);
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, kVramW * k, kVramH * k);  // each quad covers its rectangle
    glDisable(GL_BLEND);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    glEnable(GL_STENCIL_TEST);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    gl_use_copy_program(0, k, 0, 0);
    p_glActiveTexture(GL_TEXTURE0);
    for (int i = 0; i < s_zs_defer_n; ++i) {
        const ZsOp& op = s_ops[i];
        const GLsizei count = 6 * op.quads;
        p_glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(sizeof(float) * 12 * op.quads), s_verts[i], GL_STREAM_DRAW);
        if (!op.src) {
            glStencilMask(0xFF);
            glClearStencil(0);
            for (int q = 0; q < op.quads; ++q) {
                const float* v = s_verts[i] + 12 * q;
                glScissor((int)v[0] * k, (int)v[1] * k, ((int)v[2] - (int)v[0]) * k, ((int)v[5] - (int)v[1]) * k);
                glClear(GL_STENCIL_BUFFER_BIT);
            }
            glScissor(0, 0, kVramW * k, kVramH * k);
            continue;
        }
        glBindTexture(GL_TEXTURE_2D, op.src);
        glStencilMask(1);
        gl_joined_mask_passes(s_blit_u.stp_pass, 0, count);
    }
    gl_set1i(s_blit_u.stp_pass, 0);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glBindTexture(GL_TEXTURE_2D, 0);
    gl_copy_restore_state();
}

}  // namespace

void zs_defer_clear(int x0, int y0, int x1, int y1)
{
    const float a = (float)x0, b = (float)y0, c = (float)(x1 + 1), d = (float)(y1 + 1);
    const float q[12] = {a, b, c, b, a, d, c, b, a, d, c, d};
    std::memcpy(op_room(0, 1), q, sizeof q);
    handover_note(x1 - x0 + 1, y1 - y0 + 1);
}

void zs_defer_passes(GLuint src, const float* verts, int quads)
{
    if (quads > kQuads) quads = kQuads;  // an upload flush holds 16 rectangles at most
    std::memcpy(op_room(src, quads), verts, sizeof(float) * 12 * (size_t)quads);
}

bool zs_defer_last_reads(GLuint tex) { return s_zs_defer_n > 0 && tex && s_ops[s_zs_defer_n - 1].src == tex; }

bool zs_defer_meets(int x0, int y0, int x1, int y1)
{
    for (int i = 0; i < s_zs_defer_n; ++i)
        for (int q = 0; q < s_ops[i].quads; ++q) {
            const float* v = s_verts[i] + 12 * q;  // left, top, right + 1, ..., bottom + 1
            if ((int)v[0] <= x1 && (int)v[2] > x0 && (int)v[1] <= y1 && (int)v[5] > y0) return true;
        }
    return false;
}

void zs_defer_draw_all(void)
{
    if (s_zs_defer_n == 0) return;
    if (s_hr_fbo && s_raster_ok == 1) draw_clears_and_passes();
    s_zs_defer_n = 0;
}

void zs_defer_drop(void) { s_zs_defer_n = 0; }
