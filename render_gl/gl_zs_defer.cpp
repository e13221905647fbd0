// The held stencil work (see gl_zs_defer.h).
#include "render_gl/gl_zs_defer.h"

#include <cstring>

#include "render_gl/gl_programs.h"
#include "render_gl/gl_state.h"

int s_zs_defer_n = 0;

namespace {

constexpr int kVramW = 1024, kVramH = 512;
constexpr int kOps = 32, kQuads = 16;

struct ZsOp {
    GLuint src;  // 0: a clear of rect
    int x0, y0, x1, y1;
    int quads;
};
ZsOp s_ops[kOps];
float s_verts[kOps][kQuads * 12];

void draw_clears_and_passes(void)
{
    const int k = s_hr_scale;
    // Through the surface's framebuffer, its colour masked: what the work is
    // drawn before draws there too (or waits for everything queued), so no
    // switch of framebuffers hands a scene to the raster threads for it.
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
    s_hr_busy = 1;
    glViewport(0, 0, kVramW * k, kVramH * k);
    glEnable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    bool passes = false;
    for (int i = 0; i < s_zs_defer_n; ++i) {
        const ZsOp& op = s_ops[i];
        if (!op.src) {
            glDisable(GL_STENCIL_TEST);
            glStencilMask(0xFF);
            glClearStencil(0);
            glScissor(op.x0 * k, op.y0 * k, (op.x1 - op.x0 + 1) * k, (op.y1 - op.y0 + 1) * k);
            glClear(GL_STENCIL_BUFFER_BIT);
            continue;
        }
        if (!passes) {
            p_glUseProgram(s_blit_prog);
            gl_set1i(s_blit_u.src, 0);
            gl_set1i(s_blit_u.maskset, 0);
            gl_set1i(s_blit_u.src_div, k);
            gl_set2i(s_blit_u.src_off, 0, 0);
            p_glBindVertexArray(s_blit_vao);
            p_glBindBuffer(GL_ARRAY_BUFFER, s_blit_vbo);
            p_glActiveTexture(GL_TEXTURE0);
            passes = true;
        }
        // Each quad covers its rectangle: the scissor is the whole surface.
        glScissor(0, 0, kVramW * k, kVramH * k);
        glEnable(GL_STENCIL_TEST);
        glStencilMask(1);
        glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
        glBindTexture(GL_TEXTURE_2D, op.src);
        p_glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(sizeof(float) * 12 * op.quads), s_verts[i], GL_STREAM_DRAW);
        gl_set1i(s_blit_u.stp_pass, 1);
        glStencilFunc(GL_ALWAYS, 0, 1);
        glDrawArrays(GL_TRIANGLES, 0, 6 * op.quads);
        gl_set1i(s_blit_u.stp_pass, 2);
        glStencilFunc(GL_ALWAYS, 1, 1);
        glDrawArrays(GL_TRIANGLES, 0, 6 * op.quads);
        gl_set1i(s_blit_u.stp_pass, 0);
    }
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    if (passes) glBindTexture(GL_TEXTURE_2D, 0);
    glDisable(GL_BLEND);
    p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_SCISSOR_TEST);
    p_glBindVertexArray(0);
    p_glUseProgram(0);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // namespace

void zs_defer_clear(int x0, int y0, int x1, int y1)
{
    if (s_zs_defer_n == kOps) zs_defer_draw_all();
    s_ops[s_zs_defer_n++] = ZsOp{0, x0, y0, x1, y1, 0};
}

void zs_defer_passes(GLuint src, const float* verts, int quads)
{
    if (quads > kQuads) quads = kQuads;  // an upload flush holds 16 rectangles at most
    if (s_zs_defer_n == kOps) zs_defer_draw_all();
    std::memcpy(s_verts[s_zs_defer_n], verts, sizeof(float) * 12 * (size_t)quads);
    s_ops[s_zs_defer_n++] = ZsOp{src, 0, 0, 0, 0, quads};
}

void zs_defer_draw_all(void)
{
    if (s_zs_defer_n == 0) return;
    if (s_hr_fbo && s_raster_ok == 1) draw_clears_and_passes();
    s_zs_defer_n = 0;
}

void zs_defer_drop(void) { s_zs_defer_n = 0; }
