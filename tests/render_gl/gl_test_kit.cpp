/*
 * Runs the OpenGL renderer on a test's own VRAM vector and reads back what it drew.
 * Renderer::start points the global s_vram at the vector and opens the context; uploads, draws and
 * read-backs then work on the renderer's globals, so they need a successful start first. The
 * direct draws set the GL state they rely on, render into the high-resolution framebuffer and add
 * their rectangle to s_pack_dirty. Two listeners put process-wide state back after each test.
 */
#include "tests/render_gl/gl_test_kit.h"

#include <cstdlib>
#include <cstring>
#include <map>

#include "frontend/frame_pacing.h"
#include "frontend/launch_settings.h"
#include "frontend/present_shot.h"
#include "gpu/sw_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_zs_defer.h"
#include "render_gl/gl_objects.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_renderer.h"
#include "render_gl/gl_state.h"

namespace {

// Tests bind the renderer (and through it the software raster) to VRAM
// vectors of their own; after each test neither may keep pointing at the
// freed vector, or a later test's draw writes into freed memory when the
// program runs whole in one process. Queued uploads, forced presents, the
// dual raster and frame interpolation a test left behind are cleared too.
struct UnbindVramAfterEachTest : testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override
    {
        sw_renderer_init(nullptr);
        s_vram = nullptr;
        // What a test left queued or switched on outlives its context.
        s_up_nrects = 0;
        s_force_present_remaining = 0;
        gl_renderer_set_cpu_auth_dual(0);
        int interpolating = 0;
        gl_renderer_interpolation_diag(&interpolating, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (interpolating) gl_renderer_set_interpolation(0, 0, 0, 0, 0);
        gl_renderer_set_interpolation_suspended(0);
        gl_renderer_set_interpolation_source(0);
    }
};

// Names and values are copied into strings, because later setenv and unsetenv calls may change the
// block environ points at. PSX_GL_MAX_DIM=512 becomes the key PSX_GL_MAX_DIM with the value 512;
// an entry without '=' is left out.
std::map<std::string, std::string> environment_now()
{
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq) vars[std::string(*e, (size_t)(eq - *e))] = eq + 1;
    }
    return vars;
}

// Tests set the renderer's environment switches, its failure seam and the
// frame pacing's rates and settings (directly or through the mod services)
// for their own start; each later test starts as the program did, whatever ran
// before it.
struct RestoreSwitchesAfterEachTest : testing::EmptyTestEventListener {
    std::map<std::string, std::string> saved;
    double guest_period_ms = 0, host_hz = 0, period_ms = 0;
    int32_t settings[6] = {};
    void OnTestStart(const testing::TestInfo&) override
    {
        saved = environment_now();
        guest_period_ms = g_guest_frame_period_ms;
        host_hz = g_host_refresh_hz;
        period_ms = g_frame_period_ms;
        // The order has to match the indices written back in OnTestEnd.
        const int32_t now[6] = {g_video_renderer,          g_video_vsync,
                                g_frame_interpolation,     g_frame_interpolation_fps,
                                g_frame_interpolation_blend, g_frame_interpolation_source};
        std::memcpy(settings, now, sizeof settings);
    }
    void OnTestEnd(const testing::TestInfo&) override
    {
        g_guest_frame_period_ms = guest_period_ms;
        g_host_refresh_hz = host_hz;
        g_frame_period_ms = period_ms;
        g_video_renderer = settings[0];
        g_video_vsync = settings[1];
        g_frame_interpolation = settings[2];
        g_frame_interpolation_fps = settings[3];
        g_frame_interpolation_blend = settings[4];
        g_frame_interpolation_source = settings[5];
        // Two passes: the first removes variables the test added, the second restores those it
        // changed or removed. The loop runs over a copy, so unsetenv cannot upset it.
        for (const auto& kv : environment_now())
            if (!saved.count(kv.first)) unsetenv(kv.first.c_str());
        for (const auto& kv : saved) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        g_gl_test_fail_surface_from = 0;
    }
};

// Runs during static initialisation, before the tests. gtest owns the appended listeners and
// deletes them, and it delivers end events in reverse order, so the switches are restored before
// VRAM is unbound.
const bool s_unbind_registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new UnbindVramAfterEachTest);
    testing::UnitTest::GetInstance()->listeners().Append(new RestoreSwitchesAfterEachTest);
    return true;
}();

}  // namespace

namespace qgl {

const GrBackend& backend() { return *gl_backend_get(); }

// Has to be built before the present it should catch, with take() called after that present.
Shot::Shot() { EXPECT_EQ(present_shot_request(path.c_str()), 1); }

qtest::Rgba8Image Shot::take()
{
    EXPECT_EQ(present_shot_ok(), 1);
    return qtest::read_png(path);
}

uint32_t rgb(const qtest::Rgba8Image& im, int x, int y)
{
    // An empty picture has width 0 and ends here too. The marker cannot be mistaken for a colour,
    // as those stay at or below 0xFFFFFF.
    if (x < 0 || y < 0 || x >= im.width || y >= im.height) return 0xDEADBEEFu;
    const uint8_t* p = im.at(x, y);
    return (uint32_t)p[0] << 16 | p[1] << 8 | p[2];
}

Renderer::~Renderer()
{
    // Members are destroyed after this body, so the shutdown still finds vram and the window
    // alive.
    gl_renderer_shutdown();
    s_vram = nullptr;
}

int Renderer::start(int scale, bool cpu_copy)
{
    s_req_scale = scale;
    s_vram = cpu_copy ? vram.data() : nullptr;
    testing::internal::CaptureStdout();
    const int rc = gl_renderer_init_context(win.window());
    output = testing::internal::GetCapturedStdout();
    // The whole CPU copy is queued at start; uploading it now keeps it from
    // landing over a test's first direct draw.
    if (rc) flush_cpu_upload();
    return rc;
}

void Renderer::upload(int x, int y, int w, int h)
{
    // up_add takes inclusive corners: (10, 20, 4, 2) queues columns 10 to 13 and rows 20 to 21.
    up_add(x, y, x + w - 1, y + h - 1);
    flush_cpu_upload();
}

std::vector<uint16_t> Renderer::peek(int x, int y, int w, int h)
{
    // Prefilled so that pixels a failed peek leaves alone read as 0xDEAD rather than black.
    std::vector<uint16_t> out((size_t)w * h, 0xDEAD);
    EXPECT_EQ(gl_renderer_fbo_peek(x, y, w, h, out.data()), 1);
    return out;
}

namespace {
// T has to be as wide as one pixel of the format: four bytes for GL_RGBA, one for
// GL_STENCIL_INDEX. Pack alignment 1 keeps rows tight: at the default 4, a stencil row of 3 bytes
// would be padded and the second row would start at byte 4 instead of 3.
template <typename T>
std::vector<T> read_framebuffer(GLuint fbo, int x, int y, int w, int h, GLenum format)
{
    std::vector<T> out((size_t)w * h);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, y, w, h, format, GL_UNSIGNED_BYTE, out.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return out;
}
}  // namespace

std::vector<uint32_t> read_hr_rgba(int x, int y, int w, int h, GLuint fbo)
{
    return read_framebuffer<uint32_t>(fbo ? fbo : s_hr_fbo, x, y, w, h, GL_RGBA);
}

std::vector<uint8_t> read_hr_stencil(int x, int y, int w, int h, GLuint fbo)
{
    zs_defer_draw();
    return read_framebuffer<uint8_t>(fbo ? fbo : s_hr_fbo, x, y, w, h, GL_STENCIL_INDEX);
}

std::vector<uint8_t> checked_stencil(int x, int y, int w, int h)
{
    gl_stencil_check_starts();
    return read_hr_stencil(x, y, w, h);
}

MaskBitStencil mask_bit_stencil(int w, int h)
{
    // Read first, because checked_stencil may rebuild a stale stencil. Both reads cover the same
    // rectangle, so one index serves both.
    const std::vector<uint8_t> stencil = checked_stencil(0, 0, w, h);
    const std::vector<uint32_t> colour = read_hr_rgba(0, 0, w, h);
    MaskBitStencil r;
    for (size_t i = 0; i < stencil.size(); ++i) {
        const bool bit = colour[i] >> 31;  // alpha 255 with the mask bit
        r.set += bit;
        // Only stencil bit 0 is compared; the other bits do not count.
        r.wrong += bit != ((stencil[i] & 1) != 0);
    }
    return r;
}

void draw_textured(const TexQuad& q)
{
    // A negative extent means one texel per pixel; 0 is kept as given and repeats a single texel.
    const float uw = q.uw < 0 ? (float)q.w : q.uw, vh = q.vh < 0 ? (float)q.h : q.vh;
    const float xs[4] = {(float)q.x, (float)(q.x + q.w), (float)q.x, (float)(q.x + q.w)};
    const float ys[4] = {(float)q.y, (float)q.y, (float)(q.y + q.h), (float)(q.y + q.h)};
    const float us[4] = {q.u, q.u + uw, q.u, q.u + uw};
    const float vs[4] = {q.v, q.v, q.v + vh, q.v + vh};
    // Corners run top-left, top-right, bottom-left, bottom-right. The triangles 0 1 2 and 1 2 3
    // share the diagonal and wind opposite ways, so face culling has to be off.
    const int order[6] = {0, 1, 2, 1, 2, 3};
    // The 26 floats per vertex have to match the stride set up in s_tex_vao; slots 21 to 25 stay
    // 0.
    float verts[6][26] = {};
    for (int i = 0; i < 6; ++i) {
        float* f = verts[i];
        const int c = order[i];
        f[0] = xs[c];
        f[1] = ys[c];
        f[2] = us[c];
        f[3] = vs[c];
        f[4] = q.r / 255.0f;
        f[5] = q.g / 255.0f;
        f[6] = q.b / 255.0f;
        f[7] = 1.0f;
        f[8] = (float)q.page_x;
        f[9] = (float)q.page_y;
        f[10] = (float)q.clut_x;
        f[11] = (float)q.clut_y;
        f[12] = (float)q.depth;
        f[13] = (float)q.raw;
        for (int k = 0; k < 4; ++k) f[14 + k] = (float)q.limits[k];
        f[18] = (float)q.semi;
        f[19] = 0.0f;
        f[20] = (float)q.twin;
    }
    // Queued uploads would otherwise land over the quad, and pack_flush brings s_raw_tex, sampled
    // below, up to date with earlier direct draws.
    flush_cpu_upload();
    pack_flush();
    const int k = s_hr_scale;
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
    glViewport(0, 0, kW * k, kH * k);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_STENCIL_TEST);
    if (q.per_texel_blend) {
        glEnable(GL_BLEND);
        p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
        // Colour becomes source + destination x second-source alpha, so an alpha of 0 replaces the
        // pixel and 1 adds to it; the written alpha comes from the source alone.
        p_glBlendFuncSeparate(GL_ONE, GL_SRC1_ALPHA, GL_ONE, GL_ZERO);
    } else {
        glDisable(GL_BLEND);
    }
    p_glUseProgram(s_tex_prog);
    for (int unit = 0; unit < 3; ++unit) {
        p_glActiveTexture(GL_TEXTURE0 + unit);
        glBindTexture(GL_TEXTURE_2D, unit < 2 ? s_raw_tex : s_up_tex);
    }
    p_glActiveTexture(GL_TEXTURE0);
    gl_set1i(s_tex_u.filter, q.filter);
    gl_tex_switch(s_tex_u, GL_TEXS_PASS, q.semipass);
    gl_tex_switch(s_tex_u, GL_TEXS_MODE, q.semimode);
    gl_tex_switch(s_tex_u, GL_TEXS_MASKSET, q.maskset);
    p_glBindVertexArray(s_tex_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_tex_vbo);
    p_glBufferData(GL_ARRAY_BUFFER, sizeof verts, verts, GL_STREAM_DRAW);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    glDisable(GL_BLEND);
    p_glBindVertexArray(0);
    p_glUseProgram(0);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Inclusive corners in VRAM pixels, not multiplied by k: x 10 and w 4 end at 13.
    gl_rect_extend(&s_pack_dirty, q.x, q.y, q.x + q.w - 1, q.y + q.h - 1);
}

void draw_present(const PresentQuad& q, const std::vector<uint32_t>& src, int sw, int sh,
                  const std::vector<uint32_t>& src2)
{
    // Without blend the second texture stays 0 and src2 may be empty; with it, src2 has to hold sw
    // x sh pixels like src.
    GLuint tex[2] = {gl_texture_rgba8(sw, sh, src.data()), 0};
    if (q.blend) tex[1] = gl_texture_rgba8(sw, sh, src2.data());
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
    // Surface pixels without a factor of s_hr_scale, so the rectangle matches VRAM coordinates
    // only at scale 1.
    glViewport(q.x, q.y, q.w, q.h);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    for (int unit = 0; unit < 2; ++unit) {
        p_glActiveTexture(GL_TEXTURE0 + unit);
        glBindTexture(GL_TEXTURE_2D, tex[unit]);
    }
    p_glActiveTexture(GL_TEXTURE0);
    // The source's first row at the top of the viewport, as presenters show VRAM.
    if (q.blend) {
        p_glUseProgram(s_interp_prog);
        gl_set4f(s_interp_u.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
        gl_set1f(s_interp_u.alpha, q.alpha);
        gl_set1i(s_interp_u.blend_mode, q.blend_mode);
        gl_set1f(s_interp_u.gamma, q.gamma);
        gl_set1i(s_interp_u.scanline, q.scanline);
        gl_set1f(s_interp_u.vram_scale, q.vram_scale);
    } else {
        p_glUseProgram(s_present_prog);
        gl_set4f(s_present_u.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
        gl_set1i(s_present_u.sharp, q.sharp);
        gl_set2f(s_present_u.tex_size, (float)sw, (float)sh);
        // Cast before dividing: 8 pixels over 3 texels is 2.67, where integers would give 2.
        gl_set2f(s_present_u.sharp_scale, (float)q.w / sw, (float)q.h / sh);
        gl_set1f(s_present_u.gamma, q.gamma);
        gl_set1i(s_present_u.scanline, q.scanline);
        gl_set1f(s_present_u.scanline_strength, q.strength);
        gl_set1f(s_present_u.scanline_lines, q.lines);
        gl_set1f(s_present_u.scanline_scale, q.scanline_scale);
        gl_set1f(s_present_u.vram_scale, q.vram_scale);
    }
    p_glBindVertexArray(s_present_vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    p_glBindVertexArray(0);
    p_glUseProgram(0);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl_texture_delete(&tex[0]);
    gl_texture_delete(&tex[1]);
    gl_rect_extend(&s_pack_dirty, q.x, q.y, q.x + q.w - 1, q.y + q.h - 1);
}

std::vector<std::vector<int>> coh_records(uint64_t from, int kind)
{
    std::vector<std::vector<int>> out;
    // Pass as from the gl_renderer_coh_total value taken before the action under test. Indices
    // that gl_renderer_coh_get refuses are skipped.
    for (uint64_t i = from; i < gl_renderer_coh_total(); ++i) {
        GlCoherenceRecord r{};
        if (gl_renderer_coh_get(i, &r) && r.kind == kind) out.push_back({r.x0, r.y0, r.x1, r.y1});
    }
    return out;
}

}  // namespace qgl
