// The OpenXR interface without a runtime, its plug-in entries and the copy
// callbacks a runtime would fill its swapchain images with.
#include "render_gl/openxr.h"

#include <cmath>
#include <cstring>

#include "debug/debug_server.h"
#include "render_gl/gl_objects.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_state.h"
#include "render_gl/stereo.h"
#include "runtime/cycles.h"

// Keeps three snapshot records in file statics, answers session, view and layer calls with fixed
// results, and copies rendered images into textures with OpenGL. Several psx_mod_ functions refuse
// while a render pass is open before they forward to their psx_openxr_ counterparts. A native
// surface request is stored by its plug-in entry and turned into a begin, quad, end sequence by
// the swap step. Both copy callbacks save the framebuffer state, attach the target texture to a
// temporary framebuffer, then blit or draw through one shared shader, so they need the renderer's
// GL context.
static_assert(sizeof(OpenXrInputSnapshot) == 96, "the input record is 96 bytes");
static_assert(sizeof(OpenXrHandsSnapshot) == 240, "the hands record is 240 bytes");
// The 616 holds only with 8-byte pointers: 16 + 4 + 4 bytes come before status, then 8 for the
// pointer and 584 unused.
static_assert(sizeof(OpenXrStats) == 616, "the statistics record is 616 bytes");

// The rectangle is x, y, width, height in window pixels, counted from the lower left as GL reads
// them. Pending is a one-shot flag that each swap step clears.
int s_native_surface_enabled = 0, s_native_surface_pending = 0;
int s_native_surface_rect[4] = {};

namespace {

constexpr const char* kStatus = "not_compiled";

OpenXrInputSnapshot s_xr_input = {};
OpenXrHandsSnapshot s_xr_hands = {};
OpenXrStats s_xr_stats = {};
// Kept outside the hands record so that zeroing the record does not reset it; each clear_hands
// raises it by one.
uint64_t s_pose_generation = 0;

double s_native_surface_distance = 0, s_native_surface_width = 0, s_native_surface_units = 0;
// The serial already published when a plug-in begins, so that the matching end can tell whether a
// new pair has appeared since.
uint64_t s_xr_begin_pair = 0;

GLuint s_xr_color_prog = 0;
GLint s_xr_u_tex = -1, s_xr_u_uv_rect = -1, s_xr_u_gamma = -1, s_xr_u_linear = -1;

// Gamma runs before the linear curve: with u_gamma 2, a channel of 0.25 becomes 0.5 and then about
// 0.214. The max keeps pow away from negative bases, for which GLSL leaves it undefined.
const char* const kXrColorFs =
    "#version 330 core\n"
    "in vec2 v_tc;\n"
    "out vec4 frag;\n"
    "uniform sampler2D u_tex;\n"
    "uniform float u_gamma;\n"
    "uniform int u_linear;\n"
    "void main() {\n"
    "    vec4 c = texture(u_tex, v_tc);\n"
    "    if (u_gamma != 1.0) c.rgb = pow(max(c.rgb, vec3(0.0)), vec3(1.0 / u_gamma));\n"
    "    if (u_linear != 0) {\n"
    "        vec3 lo = c.rgb / 12.92;\n"
    "        vec3 hi = pow((c.rgb + 0.055) / 1.055, vec3(2.4));\n"
    "        c.rgb = mix(hi, lo, vec3(lessThanEqual(c.rgb, vec3(0.04045))));\n"
    "    }\n"
    "    frag = c;\n"
    "}\n";

bool pass_open(void) { return s_pass_active || g_psx_render_pass_active; }

void clear_hands(void)
{
    s_xr_hands = OpenXrHandsSnapshot{};
    s_xr_hands.size = sizeof(OpenXrHandsSnapshot);
    s_xr_hands.active_hand = -1;
    s_xr_hands.pose_generation = ++s_pose_generation;
}

// The poll counter is the one value carried across the reset.
void clear_input(void)
{
    const uint64_t polls = s_xr_input.polls;
    s_xr_input = OpenXrInputSnapshot{};
    s_xr_input.size = sizeof(OpenXrInputSnapshot);
    s_xr_input.polls = polls;
}

// Builds on first use and keeps the program until openxr_release_gl. A failed build leaves the
// handle 0, so the next call tries again.
bool build_color_program(void)
{
    if (s_xr_color_prog) return true;
    s_xr_color_prog = build_program_ex(kGlslPresentVs, kXrColorFs, 0);
    if (!s_xr_color_prog) return false;
    s_xr_u_tex = p_glGetUniformLocation(s_xr_color_prog, "u_tex");
    s_xr_u_uv_rect = p_glGetUniformLocation(s_xr_color_prog, "u_uv_rect");
    s_xr_u_gamma = p_glGetUniformLocation(s_xr_color_prog, "u_gamma");
    s_xr_u_linear = p_glGetUniformLocation(s_xr_color_prog, "u_linear");
    return true;
}

// The framebuffer bindings and the two enables a copy changes.
struct CopyState {
    GLint read_fbo = 0, draw_fbo = 0;
    GLboolean scissor = GL_FALSE, srgb = GL_FALSE;
    void save()
    {
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fbo);
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_fbo);
        scissor = glIsEnabled(GL_SCISSOR_TEST);
        srgb = glIsEnabled(GL_FRAMEBUFFER_SRGB);
        glDisable(GL_SCISSOR_TEST);
        // With sRGB encoding off, the copies store their values as they are, even in an sRGB
        // texture.
        glDisable(GL_FRAMEBUFFER_SRGB);
    }
    void restore()
    {
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, (GLuint)read_fbo);
        p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, (GLuint)draw_fbo);
        if (scissor) glEnable(GL_SCISSOR_TEST);
        if (srgb) glEnable(GL_FRAMEBUFFER_SRGB);
    }
};

GLint texture_format(GLuint tex)
{
    GLint prev = 0, fmt = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &prev);
    glBindTexture(GL_TEXTURE_2D, tex);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &fmt);
    glBindTexture(GL_TEXTURE_2D, (GLuint)prev);
    return fmt;
}

// A framebuffer over the swapchain texture, bound for drawing; 0 when incomplete.
GLuint swapchain_fbo(GLuint texture)
{
    GLenum status = 0;
    GLuint fbo = gl_framebuffer_new(texture, 0, &status);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        gl_framebuffer_delete(&fbo);
        return 0;
    }
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
    return fbo;
}

}  // namespace

extern "C" {

int psx_openxr_enable(int on)
{
    // Zeroing first makes clear_input carry over a count of 0, so enabling restarts the poll
    // counter, which shutdown keeps.
    s_xr_input = OpenXrInputSnapshot{};
    clear_input();
    clear_hands();
    s_xr_stats = OpenXrStats{};
    s_xr_stats.status = kStatus;
    return on == 0 ? 1 : 0;
}

uint64_t psx_openxr_shutdown(void)
{
    clear_input();
    clear_hands();
    s_xr_stats.session[1] = 0;
    return s_pose_generation;
}

uint64_t psx_openxr_recenter(void)
{
    clear_hands();
    return s_pose_generation;
}

int psx_openxr_input(OpenXrInputSnapshot* record)
{
    if (!record || record->size != sizeof(OpenXrInputSnapshot)) return 0;
    // Counted before clear_input, which carries the counter over, so the caller's copy includes
    // this poll. A record of the wrong size is not counted.
    ++s_xr_input.polls;
    clear_input();
    clear_hands();
    *record = s_xr_input;
    return 1;
}

void psx_openxr_input_snapshot(OpenXrInputSnapshot* record)
{
    if (record) *record = s_xr_input;
}

int psx_openxr_hands(OpenXrHandsSnapshot* record)
{
    if (!record || record->size != sizeof(OpenXrHandsSnapshot)) return 0;
    *record = s_xr_hands;
    record->size = sizeof(OpenXrHandsSnapshot);
    // The static record starts as zeros, so before the first clear_hands its active_hand would
    // read 0 instead of -1.
    record->active_hand = -1;
    return 1;
}

void psx_openxr_stats(OpenXrStats* record)
{
    if (!record) return;
    // The static record starts with a null status, which stays until psx_openxr_enable or this
    // line sets it.
    if (!s_xr_stats.status) s_xr_stats.status = kStatus;
    *record = s_xr_stats;
}

int psx_openxr_session_active(void)
{
    const uint32_t* w = s_xr_stats.session;
    return (w[0] | w[1] | w[2] | w[3]) != 0 ? 1 : 0;
}

int psx_openxr_interp_gate(int a, int b, int c, int d) { return a && b && c && d ? 1 : 0; }
int psx_openxr_view(int, void*) { return 0; }
int psx_openxr_begin(int, int, uint32_t) { return 0; }
int psx_openxr_quad(double, double, double) { return 0; }
int psx_openxr_end(OpenXrCopyNative, OpenXrCopyEye) { return 0; }
void psx_openxr_pair_metadata(uint64_t, uint64_t) {}
void psx_openxr_native_metadata(uint64_t) {}

// --- plug-in entries ---------------------------------------------------------------------

int psx_mod_openxr_enable(int on)
{
    // psx_openxr_enable zeroes the session words, so it must not run while one of them is set.
    if (pass_open() || psx_openxr_session_active()) return 0;
    return psx_openxr_enable(on);
}

uint64_t psx_mod_openxr_recenter(void) { return psx_openxr_recenter(); }

int psx_mod_openxr_quad(double distance, double width, double height)
{
    if (pass_open()) return 0;
    return psx_openxr_quad(distance, width, height);
}

int psx_mod_openxr_native_surface(double distance, double width, double units)
{
    if (pass_open() || s_xr_stats.plugin_session || s_xr_stats.session[0] == 0) return 0;
    // Tested before the ranges because comparisons with NaN are false, so a NaN would pass the
    // range test below.
    if (!std::isfinite(distance) || !std::isfinite(width) || !std::isfinite(units)) return 0;
    // A distance of 0 switches the surface off and skips the range checks. Otherwise 2, 1.5, 512
    // passes, while a distance of 0.1 is refused.
    if (distance != 0 && (distance < 0.25 || distance > 20 || width <= 0 || width > 10 || units < 1 || units > 65536))
        return 0;
    s_native_surface_enabled = distance != 0 ? 1 : 0;
    s_native_surface_pending = 0;
    s_native_surface_distance = distance;
    s_native_surface_width = width;
    s_native_surface_units = units;
    return 1;
}

int psx_mod_openxr_begin(int width, int height, uint32_t flags)
{
    if (s_native_surface_enabled || pass_open()) return 0;
    if (width < 1 || width > 1024 || height < 1 || height > 512 || gl_renderer_stereo_unavailable()) return 0;
    s_xr_begin_pair = stereo_published_serial();
    return psx_openxr_begin(width, height, flags);
}

int psx_mod_openxr_view(int eye, void* out) { return psx_openxr_view(eye, out); }

int psx_mod_openxr_input(OpenXrInputSnapshot* record)
{
    if (pass_open()) return 0;
    return psx_openxr_input(record);
}

int psx_mod_openxr_hands(OpenXrHandsSnapshot* record) { return psx_openxr_hands(record); }

int psx_mod_openxr_end(int report_pair)
{
    // Metadata goes out only for a pair published since begin: serial 7 at begin and 7 here
    // reports nothing, 8 reports pair 8 with its last cycle.
    const uint64_t serial = stereo_published_serial();
    if (report_pair && serial && !pass_open() && serial != s_xr_begin_pair) {
        RenderStereoStats st;
        render_stereo_get_stats(&st);
        psx_openxr_pair_metadata(serial, st.last_cycle);
    }
    return psx_openxr_end(nullptr, openxr_copy_eye);
}

// --- copy callbacks ------------------------------------------------------------------------

int openxr_color_draw(GLuint texture, int width, int height, int flip, float gamma, int linear)
{
    if (!s_ctx || !texture || width <= 0 || height <= 0 || !build_color_program()) return 0;
    GLint prog = 0, vao = 0, viewport[4] = {}, active = 0, bound = 0, min_f = 0, mag_f = 0;
    GLboolean mask[4] = {};
    glGetIntegerv(GL_CURRENT_PROGRAM, &prog);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
    glGetIntegerv(GL_VIEWPORT, viewport);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    glGetBooleanv(GL_COLOR_WRITEMASK, mask);
    const GLboolean blend = glIsEnabled(GL_BLEND), depth = glIsEnabled(GL_DEPTH_TEST);
    const GLboolean stencil = glIsEnabled(GL_STENCIL_TEST), cull = glIsEnabled(GL_CULL_FACE);
    // The active unit is saved above, before this switch, and the binding is read after it, so
    // bound belongs to unit 0. The restore runs the other way round: binding first, then unit.
    p_glActiveTexture(GL_TEXTURE0);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min_f);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag_f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_CULL_FACE);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glViewport(0, 0, width, height);

    const float f = flip ? 1.0f : 0.0f;
    p_glUseProgram(s_xr_color_prog);
    gl_set1i(s_xr_u_tex, 0);
    gl_set4f(s_xr_u_uv_rect, 0.0f, 1.0f - f, 1.0f, f);
    gl_set1f(s_xr_u_gamma, gamma);
    gl_set1i(s_xr_u_linear, linear ? 1 : 0);
    p_glBindVertexArray(s_present_vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);

    // Filters belong to the texture object, not the context, so they must be put back while the
    // texture is still bound.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min_f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mag_f);
    glBindTexture(GL_TEXTURE_2D, (GLuint)bound);
    p_glActiveTexture((GLenum)active);
    p_glBindVertexArray((GLuint)vao);
    p_glUseProgram((GLuint)prog);
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    glColorMask(mask[0], mask[1], mask[2], mask[3]);
    if (blend) glEnable(GL_BLEND);
    if (depth) glEnable(GL_DEPTH_TEST);
    if (stencil) glEnable(GL_STENCIL_TEST);
    if (cull) glEnable(GL_CULL_FACE);
    return 1;
}

int openxr_copy_eye(GLuint texture, int width, int height, int eye)
{
    int ew = 0, eh = 0;
    GLuint eye_tex = 0;
    const GLuint eye_fbo = stereo_published_eye(eye, &eye_tex, &ew, &eh);
    if (!s_ctx || !texture || width <= 0 || height <= 0 || !eye_fbo) return 0;
    CopyState st;
    st.save();
    const GLint fmt = texture_format(texture);
    GLuint fbo = swapchain_fbo(texture);
    int ok = 0;
    if (fbo) {
        // A plain blit is enough when neither curve is needed. The destination runs from height
        // down to 0, which flips the image, and the blit scales it if the sizes differ.
        if (fmt == GL_SRGB8_ALPHA8 && s_present_gamma == 1.0f) {
            p_glBindFramebuffer(GL_READ_FRAMEBUFFER, eye_fbo);
            p_glBlitFramebuffer(0, 0, ew, eh, 0, height, width, 0, GL_COLOR_BUFFER_BIT, GL_LINEAR);
            ok = 1;
        } else {
            ok = openxr_color_draw(eye_tex, width, height, 1, s_present_gamma, fmt != GL_SRGB8_ALPHA8);
        }
    }
    // Restoring first means the temporary framebuffer is no longer bound when it is deleted.
    st.restore();
    gl_framebuffer_delete(&fbo);
    return ok;
}

int openxr_copy_native(GLuint texture, int width, int height)
{
    const int* r = s_native_surface_rect;
    if (!s_ctx || !texture || width <= 0 || height <= 0 || r[2] <= 0 || r[3] <= 0) return 0;
    // Drains errors left by earlier GL calls, so that the check at the end reports only this copy.
    while (glGetError() != GL_NO_ERROR) {
    }
    CopyState st;
    st.save();
    const GLint fmt = texture_format(texture);
    GLuint fbo = swapchain_fbo(texture);
    int ok = 0;
    if (fbo) {
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        if (fmt == GL_SRGB8_ALPHA8) {
            p_glBlitFramebuffer(r[0], r[1], r[0] + r[2], r[1] + r[3], 0, 0, width, height, GL_COLOR_BUFFER_BIT,
                                GL_LINEAR);
        } else {
            // The window's framebuffer cannot be sampled as a texture, so its rectangle is copied
            // into a scratch texture for the shader to read.
            GLuint scratch = gl_texture_rgba8(r[2], r[3]);
            glBindTexture(GL_TEXTURE_2D, scratch);
            glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, r[0], r[1], r[2], r[3]);
            glBindTexture(GL_TEXTURE_2D, 0);
            openxr_color_draw(scratch, width, height, 0, 1.0f, 1);
            gl_texture_delete(&scratch);
        }
        ok = glGetError() == GL_NO_ERROR ? 1 : 0;
    }
    st.restore();
    gl_framebuffer_delete(&fbo);
    return ok;
}

}  // extern "C"

void openxr_native_swap_step(int win_w, int win_h)
{
    if (s_native_surface_enabled && s_native_surface_pending && !pass_open()) {
        const int* r = s_native_surface_rect;
        const bool inside = r[2] > 0 && r[3] > 0 && r[0] >= 0 && r[1] >= 0 && r[0] + r[2] <= win_w &&
                            r[1] + r[3] <= win_h;
        if (inside && psx_openxr_begin(512, 240, (uint32_t)s_native_surface_units)) {
            // Keeps the rectangle's aspect ratio: width 2 with 640 x 480 pixels gives 1.5. The
            // product starts with a double, so nothing is cut to an integer.
            const double height = s_native_surface_width * r[3] / r[2];
            if (psx_openxr_quad(s_native_surface_distance, s_native_surface_width, height)) {
                psx_openxr_native_metadata(s_frame_count);
                psx_openxr_end(openxr_copy_native, nullptr);
            } else {
                // Begin has already succeeded, so the frame is closed even when the quad is
                // refused, with no callback to copy an image.
                psx_openxr_end(nullptr, nullptr);
            }
        }
    }
    // Cleared whether or not anything was submitted, so a refused request is not retried at the
    // next swap.
    s_native_surface_pending = 0;
}

void openxr_release_gl(void)
{
    s_native_surface_enabled = s_native_surface_pending = 0;
    psx_openxr_shutdown();
    if (s_xr_color_prog && p_glDeleteProgram) p_glDeleteProgram(s_xr_color_prog);
    // A zero handle makes build_color_program build afresh if a copy is drawn later.
    s_xr_color_prog = 0;
    s_xr_u_tex = s_xr_u_uv_rect = s_xr_u_gamma = s_xr_u_linear = -1;
}

int stereo_xr_session_active(void) { return psx_openxr_session_active(); }
