// The presenters: the display rectangle of VRAM (path 0), a native-wide
// frame (1), a CPU-side frame (2), black (3) and the held frame, with their
// shared machinery. Every present ends in gl_swap_with_osd.
//
// VRAM surfaces hold a 5-bit component c as the byte 8c, so their pictures
// are drawn with the 255/248 scale that makes 31 full white; CPU frames,
// the bezel, the on-screen images and the held drawable copy are drawn as
// they are.
#include "render_gl/gl_present.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "debug/gpu_timeline.h"
#include "debug/latency_ring.h"
#include "frontend/frame_pacing.h"
#include "frontend/sdl_compat.h"
#include "gpu/widescreen.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_objects.h"
#include "render_gl/gl_parts.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_tiles.h"
#include "render_gl/openxr.h"
#include "runtime/host_clock.h"
#include "savestate/host_osd.h"
#include "savestate/rewind.h"

// Changed together by gl_renderer_set_display_aspect, which keeps both positive; gl_fit_rect reads
// them as the shape of the whole picture.
int s_aspect_num = 4, s_aspect_den = 3;
int s_scanline_on = 0;
float s_scanline_strength = 0.5f;
float s_present_gamma = 1.0f;
int s_fmv_filter_cfg = 0;

// Widescreen diagnostics of the last present.
uint64_t g_bdg_applied = 0;
int g_bdg_clearx = 0, g_bdg_cur = 0, g_bdg_base = 0, g_bdg_w = 0, g_bdg_off = 0;

namespace {

constexpr int kVramW = 1024, kVramH = 512;
constexpr int kRing = 4096;

GLuint s_bezel_tex = 0;
// Source rectangle given to remember by the last VRAM, wide or stereo present. CPU and black
// presents leave it alone and change only the path.
int s_last_dx = 0, s_last_dy = 0, s_last_dw = 0, s_last_dh = 0;

GLuint s_hold_tex = 0, s_hold_fbo = 0;
int s_hold_tw = 0, s_hold_th = 0;
int s_hold_kind = 0;  // 0 none, 1 drawable copy (bottom-up), 2 VRAM capture (top-down)
// Used for kind 2 only: a drawable copy already has its placement and filtering baked in.
int s_hold_force_4_3 = 0, s_hold_linear = 0;

GLuint s_osd_tex = 0;
int s_osd_tw = 0, s_osd_th = 0;

GlPresentRecord s_pres_ring[kRing];
// Counts all records made, so the next one goes to s_pres_seq % kRing and older ones are
// overwritten once the ring is full.
uint64_t s_pres_seq = 0;

uint64_t s_start_ticks = 0;

int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
// Saturates instead of wrapping, so 40000 is stored as 32767 and not as a negative number.
int16_t i16(int v) { return (int16_t)clampi(v, -32768, 32767); }

// Leaves the texture bound on the active unit, which the draw that follows depends on.
void set_texture_filter(GLuint tex, bool linear)
{
    glBindTexture(GL_TEXTURE_2D, tex);
    const GLint f = linear ? GL_LINEAR : GL_NEAREST;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
}

// Blending, stencil, depth and scissor off, all channels written, on the default framebuffer.
void window_draw_state(void)
{
    // The drawing batches leave their framebuffer, scissor, blending and stencil set. glClear
    // obeys the scissor and the colour mask, so a clear or draw without this reset could reach
    // only part of the window or go to another surface.
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

// Draws the present program's full-viewport triangle with the uniforms set so far.
void draw_present_triangle(void)
{
    // Expects the source texture bound on unit 0 and the present program in use. Both the program
    // and the vertex array are unbound afterwards, so each caller selects the program again before
    // setting uniforms.
    p_glBindVertexArray(s_present_vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    p_glBindVertexArray(0);
    p_glUseProgram(0);
}

// A whole texture drawn plainly into the viewport: rectangle (0,0)-(1,1), no
// filter, scanlines or gamma.
void draw_plain(GLuint tex, int vx, int vy, int vw, int vh, bool top_down, bool linear)
{
    glViewport(vx, vy, vw, vh);
    p_glActiveTexture(GL_TEXTURE0);
    set_texture_filter(tex, linear);
    p_glUseProgram(s_present_prog);
    gl_set1i(s_present_u.tex, 0);
    gl_set1f(s_present_u.gamma, 1.0f);
    gl_set1i(s_present_u.sharp, 0);
    gl_set1i(s_present_u.scanline, 0);
    gl_set1f(s_present_u.vram_scale, 1.0f);
    // The rectangle runs from the top left to the bottom right as seen on screen. A bottom-up
    // picture has its top row at v = 1, so swapping the two v values turns it upright.
    if (top_down)
        gl_set4f(s_present_u.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
    else
        gl_set4f(s_present_u.uv_rect, 0.0f, 1.0f, 1.0f, 0.0f);
    draw_present_triangle();
}

// True when the picture hides the whole window, in which case the presenters can leave out the
// clear.
bool fit_covers(const GlFit& f, int W, int H) { return f.x <= 0 && f.y <= 0 && f.w >= W && f.h >= H; }

void swap_and_count(void)
{
    gl_present_swap_marked();
    ++s_probe_swap;
}

// Each finished present uses up one of the forced presents; while any remain, skip_allowed refuses
// to drop a frame.
void forced_tick(void)
{
    if (s_force_present_remaining > 0) --s_force_present_remaining;
}

// Any set present tile in the rectangle (clipped to VRAM).
int rect_changed(int x, int y, int w, int h) { return gl_renderer_present_rect_dirty(x, y, w, h); }

void clear_tiles(int x, int y, int w, int h)
{
    // The corners passed on are inclusive (x = 0, w = 320 ends at 319), so an empty rectangle
    // would turn inside out.
    if (w <= 0 || h <= 0) return;
    present_dirty_rect(x, y, x + w - 1, y + h - 1, 0);
}

// A present may be dropped only when it would repeat what the window already shows: same path,
// same source rectangle and no changed tile. It must still go ahead when the on-screen display
// wants drawing, or when vsync or interpolation sets the pace and counts on a swap for each call.
bool skip_allowed(int path, int x, int y, int w, int h, int changed)
{
    if (s_native_surface_enabled || s_force_present_remaining > 0 || s_last_present_path != path) return false;
    if (x != s_last_dx || y != s_last_dy || w != s_last_dw || h != s_last_dh || changed) return false;
    return !host_osd_needs_present() && !psx_present_vsync_owns_cadence() &&
           !gl_renderer_interpolation_owns_cadence();
}

}  // namespace

void present_last_dest_get(int out[4])
{
    out[0] = s_last_dx;
    out[1] = s_last_dy;
    out[2] = s_last_dw;
    out[3] = s_last_dh;
}

void present_last_dest_set(const int in[4])
{
    s_last_dx = in[0];
    s_last_dy = in[1];
    s_last_dw = in[2];
    s_last_dh = in[3];
}

namespace {

// Called once a present is done, including one handed to interpolation, so that the next
// skip_allowed compares against it.
void remember(int path, int x, int y, int w, int h)
{
    s_last_present_path = path;
    s_last_dx = x;
    s_last_dy = y;
    s_last_dw = w;
    s_last_dh = h;
}

// Finds which of the four wide framebuffers was made for this VRAM x origin; -1 tells the caller
// there is no wide frame to show.
int slot_of_wide(int base)
{
    for (int i = 0; i < 4; ++i)
        if (s_wide_fbo[i] && s_wide_base[i] == base) return i;
    return -1;
}

// Blits columns [x0, x1) of a source (VRAM x origin `origin`, scale k) into
// the target at column (x0 - x) + offset, target scale S.
void blit_columns(GLuint src_fbo, int origin, int k, GLuint dst_fbo, int x, int x0, int x1, int y0, int y1)
{
    const int S = s_out_scale;
    // The wide margin shifts the columns right before scaling: for x0 = x + 10, an offset of 50
    // and S = 2, they land at (10 + 50) * 2 = 120.
    const int dx = (x0 - x + g_wide_off) * S;
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, src_fbo);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, dst_fbo);
    // The scissor clips blits as well as draws, so one left on by a batch would cut the copy
    // short.
    glDisable(GL_SCISSOR_TEST);
    s_hr_busy = 1;
    p_glBlitFramebuffer((x0 - origin) * k, y0 * k, (x1 - origin) * k, y1 * k, dx, y0 * S, dx + (x1 - x0) * S, y1 * S,
                        GL_COLOR_BUFFER_BIT, GL_NEAREST);
}

}  // namespace

// --- shared machinery -------------------------------------------------------------------

GlFit gl_fit_rect(int W, int H, int force_43, int num, int den)
{
    // Takes the full width first and falls back to the full height if that is too tall. A
    // 1920x1080 window at 4:3 would need 1440 lines, so the result is 1440x1080 at x = 240, y = 0.
    GlFit f{0, 0, W, 0};
    if (force_43) {
        f.h = 3 * W / 4;
        if (f.h > H) {
            f.w = 4 * H / 3;
            f.h = H;
        }
    } else {
        // Guards the divisions below against a zero or negative ratio.
        if (num <= 0 || den <= 0) num = 4, den = 3;
        f.h = (int)((int64_t)W * den / num);
        if (f.h > H) {
            f.w = (int)((int64_t)H * num / den);
            f.h = H;
        }
    }
    f.x = (W - f.w) / 2;
    f.y = (H - f.h) / 2;
    return f;
}

// Gives the size in pixels, which is what viewports and blits count in and can differ from window
// units on dense displays. Without a window it is 0 by 0.
void gl_window_size(int* w, int* h)
{
    *w = *h = 0;
    if (s_win) sdl3::GetWindowSizeInPixels(s_win, w, h);
}

// On entry w and h hold the full capture size; they are replaced only when the picture on screen
// has fewer pixels, never raised. For example, 2560x1920 in a 1920x1080 window at 4:3 becomes
// 1440x1080, as more detail could not be shown there.
void gl_window_mode_capture_size(int force_43, int* w, int* h)
{
    if (!s_hiw) return;
    int W = 0, H = 0;
    gl_window_size(&W, &H);
    if (W <= 0 || H <= 0) return;
    const GlFit f = gl_fit_rect(W, H, force_43, s_aspect_num, s_aspect_den);
    if ((int64_t)f.w * f.h < (int64_t)*w * *h) *w = f.w, *h = f.h;
}

void gl_clear_window(int W, int H)
{
    window_draw_state();
    glViewport(0, 0, W > 0 ? W : 1, H > 0 ? H : 1);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

// Draws the rectangle x, y, w, h of a texture onto the window rectangle dx, dy, dw, dh, whose
// origin is the bottom left as in glViewport. The source rectangle and tw, th are in unscaled
// pixels, and scale says how many texels each of them spans.
void present_target_quad(GLuint tex, int tw, int th, int x, int y, int w, int h, int smooth, int dx, int dy, int dw,
                         int dh, int top_down, int gamma_on, int scale, float vram_scale)
{
    window_draw_state();
    glViewport(dx, dy, dw, dh);
    p_glActiveTexture(GL_TEXTURE0);
    // Shrinking by more than 1.25 in either direction switches to shader mode 3. At scale 8, 320
    // pixels are 2560 texels; shown 1440 wide that is a ratio of 1.78, so it applies. At scale 4
    // the ratio is 0.89 and the plain path is used. Mode 3 turns on linear filtering even when
    // smooth is off.
    const bool area = scale >= 2 && w > 0 && h > 0 && dw > 0 && dh > 0 &&
                      ((double)w * scale / dw > 1.25 || (double)h * scale / dh > 1.25);
    set_texture_filter(tex, smooth || area);
    p_glUseProgram(s_present_prog);
    gl_set1i(s_present_u.tex, 0);
    gl_set1f(s_present_u.gamma, gamma_on ? s_present_gamma : 1.0f);
    gl_set1f(s_present_u.vram_scale, vram_scale);
    if (area) {
        gl_set1i(s_present_u.sharp, 3);
        gl_set2f(s_present_u.tex_size, (float)tw * scale, (float)th * scale);
        // Window pixels per texel, below 1 in a direction that shrinks: 1440 / 2560 = 0.5625.
        gl_set2f(s_present_u.sharp_scale, (float)dw / ((float)w * scale), (float)dh / ((float)h * scale));
    } else {
        gl_set1i(s_present_u.sharp, 0);
    }
    // Bottom-up sources are held copies of the drawable, which already contain their scanlines, so
    // drawing them here would darken the picture twice.
    const bool lines = dh > 0 && s_scanline_on && top_down && h > 0 && th > 0;
    gl_set1i(s_present_u.scanline, lines ? 1 : 0);
    if (lines) {
        gl_set1f(s_present_u.scanline_strength, s_scanline_strength);
        gl_set1f(s_present_u.scanline_lines, (float)th);
        // Window pixels per source line, for example 1080 / 240 = 4.5, so the pattern follows the
        // guest's rows and not the upscaled texels.
        gl_set1f(s_present_u.scanline_scale, (float)dh / (float)h);
    }
    // Pulls the edges in by half a texel so that linear filtering does not blend in VRAM next to
    // the picture. At scale 4, k is 0.125, and columns 320 to 640 are sampled from 320.125 to
    // 639.875.
    const float k = scale < 2 ? 0.5f : 0.5f / (float)scale;
    const float u0 = ((float)x + k) / (float)tw, u1 = ((float)(x + w) - k) / (float)tw;
    const float vt = ((float)y + k) / (float)th, vb = ((float)(y + h) - k) / (float)th;
    if (top_down)
        gl_set4f(s_present_u.uv_rect, u0, vt, u1, vb);
    else
        gl_set4f(s_present_u.uv_rect, u0, vb, u1, vt);
    draw_present_triangle();
}

// Fills the whole window, so it has to come before the picture, which is then drawn over it.
// Nothing is drawn when the picture leaves no border.
void present_bezel(int W, int H, int dx, int dy, int dw, int dh)
{
    if (W <= 0 || H <= 0 || !s_bezel_tex) return;
    if (dw >= W && dx <= 0 && dy <= 0 && dh >= H) return;
    window_draw_state();
    draw_plain(s_bezel_tex, 0, 0, W, H, true, true);
}

void gl_draw_osd_image(const uint32_t* pixels, int w, int h, int dw, int dh, int x, int y, int W, int H)
{
    if (W <= 0 || H <= 0 || w <= 0 || h <= 0 || dw <= 0 || dh <= 0 || !pixels || !s_present_prog) return;
    const int vw = x + dw > W ? W - x : dw;
    const int vh = y + dh > H ? H - y : dh;
    if (vw <= 0 || vh <= 0) return;
    p_glActiveTexture(GL_TEXTURE0);
    // Made without storage. The recorded size is 0 by 0 at this point, so the first image takes
    // the glTexImage2D branch and allocates it; later images of the same size only replace the
    // pixels.
    if (!s_osd_tex) s_osd_tex = gl_texture_rgba8(0, 0);
    glBindTexture(GL_TEXTURE_2D, s_osd_tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (w != s_osd_tw || h != s_osd_th) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
        s_osd_tw = w;
        s_osd_th = h;
    } else {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    }
    window_draw_state();
    // Callers measure y from the top of the window while GL measures from the bottom: in a
    // 1080-line window, an image at y = 32 that is 100 high gets its lower edge at 948.
    draw_plain(s_osd_tex, x, H - (y + vh), vw, vh, true, false);
}

// The overlays are drawn in order, so the volume image lies over the messages, the rewind strip
// over both and the savestate menu over everything. The screenshot has to be taken before the
// swap, since the back buffer's contents are undefined after it.
void gl_swap_with_osd(void)
{
    int W = 0, H = 0;
    gl_window_size(&W, &H);
    openxr_native_swap_step(W, H);
    if (s_present_prog && s_ctx && W > 0 && H > 0) {
        // One step of magnification per 240 window lines, from 1 to 8: 1080 lines give 4 and a
        // margin of 32 pixels.
        int s = H / 240;
        s = clampi(s, 1, 8);
        const int m = 8 * s;
        const uint32_t* px = nullptr;
        int w = 0, h = 0;
        if (host_osd_image(&px, &w, &h) && px) gl_draw_osd_image(px, w, h, w * s, h * s, m, m, W, H);
        // Cleared before each query so that a source which leaves its outputs untouched cannot
        // cause the previous image to be drawn again.
        px = nullptr;
        w = h = 0;
        if (host_osd_volume_image(&px, &w, &h) && px) {
            const int iw = w * s, ih = h * s;
            // Placed at the right edge and centred vertically; a window too small for that falls
            // back to the margin.
            const int vx = W - (iw + m) > 0 ? W - (iw + m) : m;
            const int vy = H > ih ? (H - ih) / 2 : m;
            gl_draw_osd_image(px, w, h, iw, ih, vx, vy, W, H);
        }
        px = nullptr;
        w = h = 0;
        if (psx_rewind_overlay_image(&px, &w, &h) && px && h > 0) {
            // The strip's height grows with the window, so 40 lines become 180 at 1080. If the
            // result would be under 16 lines, the image keeps its own height.
            const int hh = (int64_t)h * H >= 3840 ? (int)((int64_t)h * H / 240) : h;
            // A slide of 1 rests the strip on the bottom edge. A slide of 0 puts its top at H,
            // just outside the window, where gl_draw_osd_image draws nothing.
            const int top = H - (int)std::lround((double)hh * psx_rewind_slide());
            gl_draw_osd_image(px, w, h, W, hh, 0, top, W, H);
        }
        px = nullptr;
        w = h = 0;
        if (psx_savestate_menu_overlay_image(&px, &w, &h) && px) gl_draw_osd_image(px, w, h, W, H, 0, 0, W, H);
    }
    host_osd_present_done();
    gl_present_take_screenshot(W, H);
    sdl3::GL_SwapWindow(s_win);
}

void gl_present_swap_marked(void)
{
    // The two marks bracket the overlays as well as the swap, so the time between them includes
    // any wait for the display.
    latency_ring_mark(2);
    gl_swap_with_osd();
    latency_ring_mark(3);
}

int gl_present_probe_on(void)
{
    // The environment is read once, on the first call; changing the variable later has no effect
    // in a running process.
    static const int on = [] {
        const char* v = std::getenv("PSX_GL_PRESENT_PROBE");
        return v && v[0] == '1' ? 1 : 0;
    }();
    return on;
}

// Must run after the picture is drawn and before the swap, because the probe reads the pixel back
// from the window's back buffer.
void pres_record(int path, int x, int y, int w, int h, int dx, int dy, int dw, int dh)
{
    // Paths 0 to 3 also publish where the picture sits in the window; the stereo pair (path 5)
    // does not.
    if (path < 4 && s_native_surface_enabled) {
        s_native_surface_pending = 1;
        s_native_surface_rect[0] = dx;
        s_native_surface_rect[1] = dy;
        s_native_surface_rect[2] = dw;
        s_native_surface_rect[3] = dh;
    }
    if (!s_start_ticks) s_start_ticks = SDL_GetPerformanceCounter();
    GlPresentRecord& r = s_pres_ring[s_pres_seq % kRing];
    // Slots are reused, so the old record is wiped first; otherwise its probe colours would
    // survive when the probe is off.
    r = GlPresentRecord{};
    r.frame = (uint32_t)s_frame_count;
    const uint64_t f = SDL_GetPerformanceFrequency();
    r.ms = f ? (uint32_t)((SDL_GetPerformanceCounter() - s_start_ticks) * 1000 / f) : 0;
    r.path = (uint8_t)path;
    r.x = i16(x);
    r.y = i16(y);
    r.w = i16(w);
    r.h = i16(h);
    r.dx = i16(dx);
    r.dy = i16(dy);
    r.dw = i16(dw);
    r.dh = i16(dh);
    // Reading pixels back makes the CPU wait for the GPU, so it is done only on request. The
    // samples are the centre of the window rectangle and, for path 0, the centre of the source
    // rectangle.
    if (gl_present_probe_on()) {
        r.gl_error = (uint16_t)glGetError();
        uint8_t px[4] = {};
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        if (dw > 0 && dh > 0) {
            p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
            glReadPixels(dx + dw / 2, dy + dh / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
            r.r = px[0];
            r.g = px[1];
            r.b = px[2];
        }
        if (path == 0 && w > 0 && h > 0 && s_hr_fbo) {
            p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
            glReadPixels((x + w / 2) * s_hr_scale, (y + h / 2) * s_hr_scale, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
            r.src_r = px[0];
            r.src_g = px[1];
            r.src_b = px[2];
            r.src_sampled = 1;
        }
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    }
    ++s_pres_seq;
}

// Makes the hold texture exactly this size. A change of size discards the held picture, so callers
// copy a new one in straight away.
void hold_ensure_tex(int w, int h)
{
    if (w < 1) w = 1;
    if (h < 1) h = 1;
    if (!s_hold_tex) {
        s_hold_tex = gl_texture_rgba8(w, h);
        GLenum st = 0;
        s_hold_fbo = gl_framebuffer_new(s_hold_tex, 0, &st);
        s_hold_tw = w;
        s_hold_th = h;
        return;
    }
    if (w == s_hold_tw && h == s_hold_th) return;
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_hold_tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_hold_fbo);
    p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s_hold_tex, 0);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    s_hold_tw = w;
    s_hold_th = h;
}

// Has to be called between the draw and the swap. The overlays are added later, in
// gl_swap_with_osd, so the copy is free of them and a repeated frame can receive fresh ones.
// Gamma, scanlines and bezel are already part of it.
void hold_capture_drawable(void)
{
    int W = 0, H = 0;
    gl_window_size(&W, &H);
    if (!s_ctx || W <= 0 || H <= 0) return;
    hold_ensure_tex(W, H);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_hold_fbo);
    glDisable(GL_SCISSOR_TEST);
    p_glBlitFramebuffer(0, 0, W, H, 0, 0, W, H, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    s_hold_kind = 1;
    s_hold_force_4_3 = 0;
    s_hold_linear = 0;
}

// Holds the source picture instead of the window, for presents that interpolation takes over
// before anything is drawn there. The rows stay top-down and the colours stay in VRAM range, so
// showing it again must apply the VRAM scale and gamma.
void hold_capture_native_fbo(GLuint fbo, int x, int y, int w, int h, int force_43, int smooth)
{
    if (w <= 0 || h <= 0 || !fbo || !s_ctx) return;
    const int k = s_out_scale > 1 ? s_out_scale : 1;
    int cw = w * k, ch = h * k;
    gl_window_mode_capture_size(force_43, &cw, &ch);
    hold_ensure_tex(cw, ch);
    const bool resized = cw != w * k || ch != h * k;
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_hold_fbo);
    glDisable(GL_SCISSOR_TEST);
    // Linear filtering matters only when the copy changes size; at equal size nearest copies the
    // texels exactly.
    p_glBlitFramebuffer(x * k, y * k, (x + w) * k, (y + h) * k, 0, 0, cw, ch, GL_COLOR_BUFFER_BIT,
                        smooth && resized ? GL_LINEAR : GL_NEAREST);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    s_hold_kind = 2;
    s_hold_force_4_3 = force_43;
    s_hold_linear = smooth;
}

// Only the kind is cleared; the texture and its framebuffer stay allocated for the next capture.
void hold_forget(void) { s_hold_kind = 0; }

void wide_blit_center(GLuint target, int x, int y0, int y1)
{
    if (!gl_renderer_get_wide_fast() || gpu_ws_netplay_local_viewport_width() >= 1 ||
        gpu_ws_background_requires_full_composite() || gl_wide_view_enabled() || g_wide_w <= 0 ||
        2 * g_wide_off >= g_wide_w)
        return;
    // The width between the two margins: a wide frame of 426 with an offset of 53 leaves 426 - 106
    // = 320 columns to fill from ordinary VRAM.
    const int e = g_wide_w - 2 * g_wide_off;
    const int x1 = x + e;
    if (s_hiw) {
        for (int i = 0; i < s_hiw_n; ++i) {
            const GlHiwTile& t = s_hiw_t[i];
            // A tile that holds the whole span is enough by itself. Otherwise the base surface is
            // laid down first and the parts covered by tiles are copied over it, so this order
            // must be kept.
            if (t.x0 <= x && t.x1 >= x1) {
                blit_columns(t.fbo, t.x0, s_out_scale, target, x, x, x1, y0, y1);
                p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
                return;
            }
        }
        blit_columns(s_hr_fbo, 0, s_hr_scale, target, x, x, x1, y0, y1);
        for (int i = 0; i < s_hiw_n; ++i) {
            const GlHiwTile& t = s_hiw_t[i];
            // The overlap of tile and span: columns 0 to 320 and a tile from 256 to 576 give 256
            // to 320. No overlap leaves a >= b.
            const int a = t.x0 > x ? t.x0 : x, b = t.x1 < x1 ? t.x1 : x1;
            if (a < b) blit_columns(t.fbo, t.x0, s_out_scale, target, x, a, b, y0, y1);
        }
    } else {
        blit_columns(s_hr_fbo, 0, s_hr_scale, target, x, x, x1, y0, y1);
    }
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Publishes the count gathered since the previous present and starts a new one. Skipped presents
// call it too, so each count covers a single interval.
void gl_perf_present_enter(void)
{
    g_bdg_applied = s_bdg_applied;
    g_bdg_clearx = -999999;
    g_bdg_cur = g_wide_cur ? 1 : 0;
    g_bdg_base = g_wide_cur_base;
    g_bdg_w = g_wide_w;
    g_bdg_off = g_wide_off;
    s_bdg_applied = 0;
}

void gl_present_stereo_pair(GLuint left, GLuint right, int eye_w, int eye_h, int x, int y, int w, int h)
{
    gl_perf_present_enter();
    int W = 0, H = 0;
    gl_window_size(&W, &H);
    // Two eye pictures side by side are twice as wide as one, so 4:3 is fitted as 8:3: a 1920x1080
    // window gives 1920x720 at y = 180, with 960 columns for each eye.
    const GlFit f = gl_fit_rect(W, H, 0, 2 * s_aspect_num, s_aspect_den);
    gl_clear_window(W, H);
    const int half = f.w / 2;
    present_target_quad(left, eye_w, eye_h, 0, 0, eye_w, eye_h, 0, f.x, f.y, half, f.h, 1, 1, 1,
                        kGlVramPresentScale);
    // The right eye takes f.w - half, which includes the odd column when the width does not divide
    // evenly.
    present_target_quad(right, eye_w, eye_h, 0, 0, eye_w, eye_h, 0, f.x + half, f.y, f.w - half, f.h, 1, 1, 1,
                        kGlVramPresentScale);
    pres_record(5, x, y, w, h, f.x, f.y, f.w, f.h);
    hold_capture_drawable();
    swap_and_count();
    clear_tiles(x, y, w, h);
    forced_tick();
    remember(5, x, y, w, h);
}

// --- presenters ---------------------------------------------------------------------------

extern "C" {

void gl_renderer_present_vram(int x, int y, int w, int h, int smooth, int force_43)
{
    if (!s_ctx || s_raster_ok != 1) return;
    // Queued draws and uploads have to reach VRAM before the stereo and change tests; otherwise a
    // frame with pending work could pass for unchanged and be skipped.
    flush_flat_batch();
    flush_tex_batch();
    flush_cpu_upload();
    if (stereo_present_pair(x, y, w, h)) return;

    const int changed = rect_changed(x, y, w, h);
    if (skip_allowed(0, x, y, w, h, changed)) {
        ++s_probe_skip;
        gpu_timeline_note(7, 2, x | y << 16);
        gl_perf_present_enter();
        return;
    }
    gl_perf_present_enter();
    int W = 0, H = 0;
    gl_window_size(&W, &H);
    const GlFit f = gl_fit_rect(W, H, force_43, s_aspect_num, s_aspect_den);

    GLuint tex = s_hr_tex, fbo = s_hr_fbo;
    s_hr_busy = 1;
    int surface_w = kVramW, scale = s_out_scale, sx = x;
    if (s_hiw) {
        GlHiwTile* t = hiw_ensure(x, x + w);
        s_hiw_last_x0 = x;
        s_hiw_last_x1 = x + w;
        // A tile has its own column origin, so x is made relative to it: x = 320 in a tile
        // starting at 256 becomes 64. With no tile the base surface is shown at its own scale, and
        // the zero fbo keeps interpolation out.
        if (t) {
            tex = t->tex;
            fbo = t->fbo;
            surface_w = t->x1 - t->x0;
            sx = x - t->x0;
        } else {
            scale = s_hr_scale;
            fbo = 0;
        }
    }
    window_draw_state();
    glViewport(0, 0, W > 0 ? W : 1, H > 0 ? H : 1);
    if (!fit_covers(f, W, H)) gl_clear_window(W, H);

    // When interpolation accepts the frame it does the presenting itself. The window has no
    // finished picture to copy then, so the hold is taken from the source surface. The tiles,
    // forced count and last rectangle are still updated, or the next call would judge changes
    // against an older frame.
    if (fbo && scale == s_out_scale &&
        interp_capture(fbo, sx, y, w, h, smooth, force_43, 0, x, y, changed)) {
        hold_capture_native_fbo(fbo, sx, y, w, h, force_43, smooth);
        interp_present_source_interval();
        clear_tiles(x, y, w, h);
        forced_tick();
        remember(0, x, y, w, h);
        return;
    }
    present_bezel(W, H, f.x, f.y, f.w, f.h);
    present_target_quad(tex, surface_w, kVramH, sx, y, w, h, smooth, f.x, f.y, f.w, f.h, 1, 1, scale,
                        kGlVramPresentScale);
    pres_record(0, x, y, w, h, f.x, f.y, f.w, f.h);
    gpu_timeline_note(6, 2, x | y << 16);
    // Taken after pres_record and before the swap, while the back buffer still holds this picture.
    hold_capture_drawable();
    swap_and_count();
    clear_tiles(x, y, w, h);
    forced_tick();
    remember(0, x, y, w, h);
    coh_note(GL_COH_PRESENT, x, y, x + w - 1, y + h - 1);
}

int gl_renderer_present_wide_fbo(int x, int y, int h, int smooth)
{
    if (!s_ctx || s_raster_ok != 1 || g_wide_w <= 0) return 0;
    const int slot = slot_of_wide(x);
    // Returning 0 means nothing was shown and the caller must present some other way; a skipped
    // frame counts as handled and returns 1.
    if (slot < 0) return 0;
    flush_flat_batch();
    flush_tex_batch();
    flush_cpu_upload();
    hiw_flush_queue();
    const int ww = g_wide_w;
    // The test spans the full VRAM width, and the clears below use the same span; tiles left set
    // outside it would keep later presents from being skipped.
    const int changed = rect_changed(0, y, kVramW, h);
    if (skip_allowed(1, x, y, ww, h, changed)) {
        ++s_probe_skip;
        gpu_timeline_note(7, 1, x | y << 16);
        gl_perf_present_enter();
        return 1;
    }
    gl_perf_present_enter();
    int W = 0, H = 0;
    gl_window_size(&W, &H);
    const GlFit f = gl_fit_rect(W, H, 0, s_aspect_num, s_aspect_den);
    const GLuint target = s_wide_fbo[slot];
    // Completes the middle of the wide frame. It rebinds framebuffers, so it comes before
    // window_draw_state.
    wide_blit_center(target, x);
    window_draw_state();
    if (!fit_covers(f, W, H)) gl_clear_window(W, H);
    if (interp_capture(target, 0, y, ww, h, smooth, 0, 1, x, y, changed)) {
        hold_capture_native_fbo(target, 0, y, ww, h, 0, smooth);
        interp_present_source_interval();
        clear_tiles(0, y, kVramW, h);
        forced_tick();
        remember(1, x, y, ww, h);
        return 1;
    }
    present_target_quad(s_wide_tex[slot], ww, kVramH, 0, y, ww, h, smooth, f.x, f.y, f.w, f.h, 1, 1, s_out_scale,
                        kGlVramPresentScale);
    pres_record(1, x, y, ww, h, f.x, f.y, f.w, f.h);
    gpu_timeline_note(6, 1, x | y << 16);
    hold_capture_drawable();
    swap_and_count();
    clear_tiles(0, y, kVramW, h);
    forced_tick();
    remember(1, x, y, ww, h);
    coh_note(GL_COH_PRESENT, 0, y, ww - 1, y + h - 1);
    return 1;
}

void gl_renderer_present(const uint32_t* argb, int w, int h, int linear, int force_43, int visible_width)
{
    if (!s_ctx) return;
    interp_reset_history();
    int W = 0, H = 0;
    gl_window_size(&W, &H);
    gl_clear_window(W, H);
    GlFit f = gl_fit_rect(W, H, force_43, s_aspect_num, s_aspect_den);
    // Frames shorter than 192 lines are shown as part of a 240-line screen instead of being
    // stretched: 160 lines in a 1080-line picture take 720, moved up by 180 to stay centred.
    if (h >= 1 && h <= 191) {
        const int nh = (int)((int64_t)f.h * h / 240) > 1 ? (int)((int64_t)f.h * h / 240) : 1;
        f.y += (f.h - nh) / 2;
        f.h = nh;
    }
    float right = 1.0f;
    // Hidden columns at the right are cut off and the picture narrows to match, keeping its left
    // edge: 256 visible of 320 turns a width of 1440 into 1152 and ends sampling at 0.8.
    if (visible_width > 0 && visible_width < w) {
        const int nw = (int)((int64_t)f.w * visible_width / w);
        f.w = nw > 1 ? nw : 1;
        right = (float)visible_width / (float)w;
    }
    // Setting 0, or linear off, gives -1 and nearest sampling; setting 1 gives 0, plain linear;
    // settings 2 and 3 give shader modes 1 and 2 on top of linear.
    const int filter = linear ? s_fmv_filter_cfg - 1 : -1;
    // Without new pixels the upload is left out and the draw below shows what the texture last
    // held.
    if (argb && w > 0 && h > 0) {
        p_glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, s_present_tex);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        if (w == s_present_w && h == s_present_h) {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, argb);
        } else {
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, argb);
            s_present_w = w;
            s_present_h = h;
        }
    }
    window_draw_state();
    glViewport(f.x, f.y, f.w, f.h);
    p_glActiveTexture(GL_TEXTURE0);
    set_texture_filter(s_present_tex, filter >= 0);
    p_glUseProgram(s_present_prog);
    gl_set1i(s_present_u.tex, 0);
    gl_set1f(s_present_u.vram_scale, 1.0f);
    if (filter >= 1) {
        gl_set1i(s_present_u.sharp, filter);
        gl_set2f(s_present_u.tex_size, (float)w, (float)h);
        gl_set2f(s_present_u.sharp_scale, (float)f.w / (float)w, (float)f.h / (float)h);
    } else {
        gl_set1i(s_present_u.sharp, 0);
    }
    gl_set1f(s_present_u.gamma, s_present_gamma);
    const bool lines = s_scanline_on && h > 0 && f.h > 0;
    gl_set1i(s_present_u.scanline, lines ? 1 : 0);
    if (lines) {
        gl_set1f(s_present_u.scanline_strength, s_scanline_strength);
        gl_set1f(s_present_u.scanline_lines, (float)h);
        gl_set1f(s_present_u.scanline_scale, (float)f.h / (float)h);
    }
    if (w < 1 || h < 1)
        gl_set4f(s_present_u.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
    else
        gl_set4f(s_present_u.uv_rect, 0.5f / (float)w, 0.5f / (float)h, right - 0.5f / (float)w,
                 1.0f - 0.5f / (float)h);
    draw_present_triangle();
    pres_record(2, 0, 0, w, h, f.x, f.y, f.w, f.h);
    hold_capture_drawable();
    swap_and_count();
    forced_tick();
    // Changing the path is enough to make the next VRAM or wide present redraw, since skip_allowed
    // compares it before the rectangle.
    s_last_present_path = 2;
}

void gl_renderer_present_blank(void)
{
    if (!s_ctx) return;
    interp_reset_history();
    int W = 0, H = 0;
    gl_window_size(&W, &H);
    gl_clear_window(W, H);
    pres_record(3, 0, 0, 0, 0, 0, 0, W, H);
    hold_capture_drawable();
    swap_and_count();
    forced_tick();
    s_last_present_path = 3;
}

int gl_renderer_present_hold_last(void)
{
    int W = 0, H = 0;
    gl_window_size(&W, &H);
    if (!s_ctx || !s_win || !s_hold_kind || !s_hold_tex || W <= 0 || H <= 0) return 0;
    gl_clear_window(W, H);
    if (s_hold_kind == 1) {
        int dw = W, dh = H;
        // The window may have been resized since the copy was made. Comparing cross products
        // avoids rounding: a 1920x1080 copy in a 1600x1200 window is shown at 1600x900, 150 lines
        // from the edge. Gamma stays off because the copy already has it.
        if ((int64_t)W * s_hold_th != (int64_t)H * s_hold_tw) {
            if ((int64_t)W * s_hold_th > (int64_t)H * s_hold_tw) {
                dw = (int)((int64_t)H * s_hold_tw / s_hold_th);
                if (dw < 1) dw = 1;
            } else {
                dh = (int)((int64_t)W * s_hold_th / s_hold_tw);
                if (dh < 1) dh = 1;
            }
        }
        present_target_quad(s_hold_tex, s_hold_tw, s_hold_th, 0, 0, s_hold_tw, s_hold_th, 0, (W - dw) / 2,
                            (H - dh) / 2, dw, dh, 0, 0, 1, 1.0f);
    } else {
        const GlFit f = gl_fit_rect(W, H, s_hold_force_4_3, s_aspect_num, s_aspect_den);
        present_target_quad(s_hold_tex, s_hold_tw, s_hold_th, 0, 0, s_hold_tw, s_hold_th, s_hold_linear, f.x, f.y,
                            f.w, f.h, 1, 1, 1, kGlVramPresentScale);
        // Turns the held source picture into a drawable copy, so the next repeat takes the first
        // branch and shows it without applying scale and gamma again.
        hold_capture_drawable();
    }
    gpu_timeline_note(6, 4, 0);
    swap_and_count();
    return 1;
}

// --- settings -------------------------------------------------------------------------------

int gl_renderer_set_display_aspect(int num, int den)
{
    if (num > 0 && den > 0) {
        s_aspect_num = num;
        s_aspect_den = den;
    } else {
        s_aspect_num = 4;
        s_aspect_den = 3;
    }
    // Only the numerator is returned, 4 after a rejected ratio.
    return s_aspect_num;
}

int gl_renderer_fit_wide_aspect(int width, int* num, int* den)
{
    if (!num || !den || width <= 0 || s_gl_max_dim <= 0 || s_raster_ok != 1) return 0;
    const int k = s_out_scale > 1 ? s_out_scale : 1;
    const int64_t L = s_gl_max_dim;
    // The widest frame, in unscaled columns, that a texture can hold. If not even the 512 VRAM
    // lines fit at this scale the limit drops to 1, which leads to 4:3 below.
    const int64_t f = L < 512 * k ? 1 : (L / k > 1 ? L / k : 1);
    int64_t need = width;
    const int64_t n = *num, d = *den;
    // Width plus two equal margins, each rounded to the nearest column. A width of 512 at 16:9
    // gives margins of 6180 / 72 = 85 and a need of 682.
    if (d > 0 && 3 * n > 4 * d) need = width + 2 * ((4 * d + width * (3 * n - 4 * d)) / (8 * d));
    // A ratio that already fits is left untouched, and 0 tells the caller so.
    if (f >= need) return 0;
    if (width >= f - 1) {
        *num = 4;
        *den = 3;
        return 1;
    }
    // Picks the ratio whose frame is one column under the limit, then reduces it by the greatest
    // common divisor. With a texture limit of 4096 at scale 7, f is 585, so 512 columns give
    // 2336:1536, or 73:48; the formula above then yields 584.
    int64_t a = 4 * (f - 1), b = 3 * (int64_t)width;
    int64_t g = a, r = b;
    while (r) {
        const int64_t t = g % r;
        g = r;
        r = t;
    }
    *num = (int)(a / g);
    *den = (int)(b / g);
    return 1;
}

int gl_renderer_set_scanlines(int on, float strength)
{
    s_scanline_on = on != 0;
    // The negated comparison also catches NaN, which becomes 0.
    s_scanline_strength = !(strength >= 0.0f) ? 0.0f : strength > 1.0f ? 1.0f : strength;
    return s_scanline_on;
}

int gl_renderer_get_scanlines(float* strength)
{
    if (strength) *strength = s_scanline_strength;
    return s_scanline_on;
}

void gl_renderer_set_post_gamma(float g)
{
    if (!std::isfinite(g)) g = 1.0f;
    g = g < 0.5f ? 0.5f : g > 3.0f ? 3.0f : g;
    // Values this close to 1 are snapped to it, so that a slider's rounding does not leave a
    // slight correction switched on.
    if (std::fabs(g - 1.0f) <= 0.005f) g = 1.0f;
    if (g == s_present_gamma) return;
    s_present_gamma = g;
    // VRAM has not changed but the picture will look different. All tiles are marked, the path is
    // set to one no presenter uses and two presents are forced, so the new gamma gets shown; the
    // held copy goes because the old gamma may be baked into it.
    std::memset(s_present_dirty, 0xFF, sizeof s_present_dirty);
    s_last_present_path = -1;
    s_force_present_remaining = 2;
    hold_forget();
}

float gl_renderer_get_post_gamma(void) { return s_present_gamma; }

void gl_renderer_set_fmv_filter(int mode)
{
    if (mode >= 0 && mode <= 3) s_fmv_filter_cfg = mode;
}

int gl_renderer_set_bezel(const uint8_t* rgba, int w, int h)
{
    // The old bezel goes first in every case, so a null or empty image simply removes it and
    // counts as success. A real image returns 0 when the renderer is not ready for it.
    if (s_bezel_tex && s_ctx) gl_texture_delete(&s_bezel_tex);
    s_bezel_tex = 0;
    if (w <= 0 || h <= 0 || !rgba) return 1;
    if (!s_ctx || s_raster_ok != 1) return 0;
    p_glActiveTexture(GL_TEXTURE0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    s_bezel_tex = gl_texture_rgba8(w, h, rgba);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // Textures are created with nearest filtering; the bezel is stretched to the window, so it
    // gets linear.
    set_texture_filter(s_bezel_tex, true);
    glBindTexture(GL_TEXTURE_2D, 0);
    return 1;
}

int gl_renderer_has_bezel(void) { return s_bezel_tex ? 1 : 0; }

void gl_renderer_set_ws_ablate(int mode) { s_ws_ablate = mode >= 0 && mode <= 3 ? mode : 0; }
int gl_renderer_get_ws_ablate(void) { return s_ws_ablate; }

uint64_t gl_renderer_perf_ticks(void) { return SDL_GetPerformanceCounter(); }
uint64_t gl_renderer_perf_frequency(void) { return SDL_GetPerformanceFrequency(); }

void gl_renderer_perf_prim_split(double* textured_share)
{
    if (textured_share)
        *textured_share = s_scene_prims ? (double)s_scene_prims_tex / (double)s_scene_prims : 0.0;
}

uint64_t gl_renderer_present_ring_total(void) { return s_pres_seq; }

int gl_renderer_present_ring_get(uint64_t i, GlPresentRecord* out)
{
    // Only the newest 4096 records can still be read: after 5000 presents, indexes 904 to 4999 are
    // valid.
    if (!out || i >= s_pres_seq || s_pres_seq - i > kRing) return 0;
    *out = s_pres_ring[i % kRing];
    return 1;
}

}  // extern "C"

void present_release_gl(void)
{
    gl_texture_delete(&s_bezel_tex);
    gl_texture_delete(&s_osd_tex);
    gl_framebuffer_delete(&s_hold_fbo);
    gl_texture_delete(&s_hold_tex);
    // The sizes must go with the textures. If they stayed, a new texture getting an image of the
    // old size would take the glTexSubImage2D branch with no storage behind it.
    s_osd_tw = s_osd_th = 0;
    s_hold_tw = s_hold_th = 0;
    s_hold_kind = 0;
}
