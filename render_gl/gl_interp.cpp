// Frame interpolation: the last two captured guest frames are blended into
// in-between presents (a cross-fade, change-adaptive, or the newer frame held
// while render passes supply real in-between frames). While it is on it owns
// the present cadence: the presenters hand each new frame to interp_capture,
// and interp_present_source_interval presents the in-between frames at their
// due ticks and waits until the guest frame's interval ends.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "debug/latency_ring.h"
#include "frontend/sdl_compat.h"
#include "render_gl/frame_interp.h"
#include "render_gl/gl_objects.h"
#include "render_gl/gl_parts.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_programs.h"
#include "runtime/host_clock.h"

namespace {

// These settings change only through the setters at the end of the file. The target and source
// rates are 0 while interpolation is off; the host rate keeps the last value passed in.
int s_interp_enabled = 0;
double s_interp_host_hz = 0.0, s_interp_target_hz = 0.0, s_interp_source_hz = 0.0;
int s_interp_blend_mode = 0, s_interp_hold = 0, s_interp_suspended = 0, s_interp_source = 0;
int s_interp_diag = 0, s_interp_xr_gated = 0;

// s_interp_valid counts the usable captures, 0 to 2. s_interp_cur and s_interp_prev index
// s_interp_tex and mean something only once it is above 0.
int s_interp_cur = 0, s_interp_prev = 0, s_interp_valid = 0;
// The first pair is the size of the capture textures, the second the scaled source rectangle
// before gl_window_mode_capture_size adjusts it. Both are kept because either can change alone.
int s_interp_w = 0, s_interp_h = 0, s_interp_src_w = 0, s_interp_src_h = 0;
int s_interp_source_path = -1, s_interp_force_4_3 = 0, s_interp_linear = 0;
GLuint s_interp_fbo = 0;
int s_interp_origin_x = -1, s_interp_origin_y = -1;
// The part of the source interval that the next presents cover; 0 to 1 is all of it. Only the
// flip-aware source narrows it.
double s_interp_phase_lo = 0.0, s_interp_phase_hi = 1.0;

uint64_t s_interp_captures = 0, s_interp_duplicates = 0, s_interp_swaps = 0;

FrameInterpSchedule s_interp_schedule{};
FrameFlipTracker s_interp_flip{0, 1, 0};

// Cadence diagnostics: time and counts at the last line.
uint64_t s_diag_t0 = 0, s_diag_captures = 0, s_diag_swaps = 0;
int s_diag_started = 0;
// Test seam QUARRIN_TEST_INTERP_COSTS: where each interval's time went since
// the last cadence line, so that a test can tell whether the host could have
// kept the target rate (the render-pass planner clears the shared sums).
int s_cost_seam = 0;
uint64_t s_cost_intervals = 0, s_cost_idle = 0, s_cost_present = 0;

// The OpenXR session state last seen; a change resets the history.
void xr_gate(void)
{
    // Every entry point that depends on the session state runs this first, so frames captured
    // before a change are not blended with frames captured after it.
    const int xr = stereo_xr_session_active();
    if (xr != s_interp_xr_gated) {
        s_interp_xr_gated = xr;
        interp_reset_history();
    }
}

bool env_on(const char* v) { return v && *v && *v != '0'; }

// Waits until the counter reaches `due`: whole-millisecond sleeps, one short,
// while more than a millisecond remains, then a spin.
void wait_until(uint64_t due, uint64_t f)
{
    // A due tick of 0 means there is no time to wait for, and a zero frequency would divide by
    // zero below.
    if (!f || !due) return;
    const uint64_t t0 = SDL_GetPerformanceCounter();
    uint64_t now = t0;
    while (now < due) {
        // The division rounds down, so with a 10 MHz counter 54000 ticks left give 5 and a sleep
        // of 4 ms. The 1.4 ms then left give 1, and the spin covers them, because a sleep may
        // overrun.
        const uint64_t left_ms = (due - now) * 1000 / f;
        if (left_ms > 1)
            psx_host_sleep_ms((uint32_t)(left_ms - 1));
        else
            while ((now = SDL_GetPerformanceCounter()) < due) {
            }
        now = SDL_GetPerformanceCounter();
    }
    // The measured time is added, not the requested one, so a sleep that overruns counts as idle
    // too.
    s_idle_ticks_accum += now - t0;
}

void capture_textures_alloc(int w, int h)
{
    p_glActiveTexture(GL_TEXTURE0);
    for (GLuint& t : s_interp_tex) {
        // Texture names are created once and kept; only their storage is respecified. Their
        // contents are undefined afterwards, so interp_capture must set s_interp_valid to 0 along
        // with this call.
        if (!t) t = gl_texture_rgba8(0, 0);
        glBindTexture(GL_TEXTURE_2D, t);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
}

}  // namespace

// These sums have external linkage because the render-pass code shares them. They can be cleared
// from outside, so code here works with differences taken over one interval.
uint64_t s_intervals_since_plan = 0, s_idle_ticks_accum = 0, s_present_ticks_accum = 0;
uint64_t s_interp_timed = 0, s_interp_on_time = 0;
double s_present_cost_ema = 0.0;

void interp_reset_history(void)
{
    s_interp_valid = 0;
    // Zero sizes match no real capture, so the next interp_capture takes its changed path,
    // allocates storage and starts again at texture 0. The textures themselves are not deleted
    // here.
    s_interp_w = s_interp_h = s_interp_src_w = s_interp_src_h = 0;
    s_interp_source_path = -1;
    frame_interpolation_schedule_reset(&s_interp_schedule);
    frame_flip_tracker_reset(&s_interp_flip);
    s_interp_origin_x = s_interp_origin_y = -1;
    s_interp_phase_lo = 0.0;
    s_interp_phase_hi = 1.0;
    render_pass_gen_clear_slots();
}

// Only the scaling framebuffer goes; interp_capture creates it again when it next needs one.
void interp_release_gl(void) { gl_framebuffer_delete(&s_interp_fbo); }

GlInterpView interp_view(void)
{
    // The settings are copied, but the schedule is handed out as a pointer to the live object, so
    // it moves on while the view is held.
    return GlInterpView{s_interp_enabled, s_interp_suspended, s_interp_source, s_interp_valid, s_interp_source_path,
                        s_interp_w,       s_interp_h,         s_interp_source_hz, &s_interp_schedule};
}

int interp_capture(GLuint fbo, int x, int y, int w, int h, int smooth, int force_43, int source_path, int origin_x,
                   int origin_y, int drawn)
{
    xr_gate();
    // Returning 0 tells the presenter that the frame was not taken. A repeated frame further down
    // returns 1, since it needs no new capture.
    if (!s_interp_enabled || h <= 0 || w <= 0 || !fbo || s_interp_xr_gated || s_interp_suspended) return 0;
    const int k = s_out_scale;
    const int sw = w * k, sh = h * k;
    int cw = sw, ch = sh;
    gl_window_mode_capture_size(force_43, &cw, &ch);
    // Any of these differences makes the stored pair unfit to blend with the new frame, so the
    // history restarts even if the texture size stays the same.
    const int changed = cw != s_interp_w || ch != s_interp_h || sw != s_interp_src_w || sh != s_interp_src_h ||
                        source_path != s_interp_source_path || force_43 != s_interp_force_4_3;
    if (s_interp_source == 1) {
        // The test needs the origin of the previous call, so the stored origin is replaced only
        // after it. A repeat still updates the flip tracker and the phase, and then leaves before
        // the textures are touched.
        const int fresh = frame_flip_is_new_frame(changed, s_interp_valid == 0, drawn, origin_x, origin_y,
                                                  s_interp_origin_x, s_interp_origin_y);
        s_interp_origin_x = origin_x;
        s_interp_origin_y = origin_y;
        frame_flip_tracker_vblank(&s_interp_flip, fresh, &s_interp_phase_lo, &s_interp_phase_hi);
        if (!fresh) {
            ++s_interp_duplicates;
            return 1;
        }
        render_pass_gen_on_flip(origin_x, origin_y, source_path, cw, ch);
    } else {
        s_interp_phase_lo = 0.0;
        s_interp_phase_hi = 1.0;
    }
    if (changed) {
        capture_textures_alloc(cw, ch);
        s_interp_valid = s_interp_cur = s_interp_prev = 0;
        s_interp_w = cw;
        s_interp_h = ch;
        s_interp_src_w = sw;
        s_interp_src_h = sh;
    }
    // The first capture goes to texture 0, the second to 1, the third to 0 again: once two are
    // held, the older one is overwritten. The two frames of the pair thus swap roles without being
    // copied.
    const int target = s_interp_valid == 0 ? 0 : s_interp_valid == 1 ? 1 - s_interp_cur : s_interp_prev;
    const GLuint tex = s_interp_tex[target];
    gl_wait_before_read();
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    // Equal sizes need only a direct copy into the texture. Otherwise a blit scales the picture,
    // with the texture attached afresh each time because the target alternates.
    if (cw == sw && ch == sh) {
        p_glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, tex);
        glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, x * k, y * k, sw, sh);
        glBindTexture(GL_TEXTURE_2D, 0);
    } else {
        if (!s_interp_fbo) p_glGenFramebuffers(1, &s_interp_fbo);
        p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_interp_fbo);
        p_glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
        // The scissor test also clips blits, so a rectangle left over from drawing would cut the
        // captured picture.
        glDisable(GL_SCISSOR_TEST);
        p_glBlitFramebuffer(x * k, y * k, (x + w) * k, (y + h) * k, 0, 0, cw, ch, GL_COLOR_BUFFER_BIT,
                            smooth ? GL_LINEAR : GL_NEAREST);
    }
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // The indices move only after the copy, which needed the old ones to pick its target. After a
    // first capture both are 0, so a present then blends the frame with itself until a second one
    // arrives.
    if (s_interp_valid) {
        s_interp_prev = s_interp_cur;
        s_interp_valid = 2;
    } else {
        s_interp_valid = 1;
    }
    s_interp_cur = target;
    s_interp_linear = smooth;
    s_interp_force_4_3 = force_43;
    s_interp_source_path = source_path;
    ++s_interp_captures;
    return 1;
}

int interp_present_pair(GLuint prev_tex, GLuint cur_tex, float alpha, int blend_mode)
{
    xr_gate();
    // One capture is enough to present. On 0 nothing has been drawn or swapped.
    if (!s_ctx || !s_interp_enabled || s_interp_xr_gated || s_interp_suspended || !s_interp_valid) return 0;
    const uint64_t t0 = SDL_GetPerformanceCounter();
    int W = 0, H = 0;
    gl_window_size(&W, &H);
    const GlFit f = gl_fit_rect(W, H, s_interp_force_4_3, s_aspect_num, s_aspect_den);
    // The window is cleared only when the picture leaves part of it uncovered, for example 1440 x
    // 1080 at x = 240 in a 1920 x 1080 window, where the side bars would otherwise keep old
    // contents.
    if (!(f.x <= 0 && f.y <= 0 && f.w >= W && f.h >= H)) gl_clear_window(W, H);
    present_bezel(W, H, f.x, f.y, f.w, f.h);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Batches can leave scissor, blending and stencil on (see gl_draw_reset), and each of them
    // would alter the picture drawn here.
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    glViewport(f.x, f.y, f.w, f.h);
    const GLint filter = s_interp_linear ? GL_LINEAR : GL_NEAREST;
    const GLuint units[2] = {prev_tex, cur_tex};
    // Counting down leaves texture unit 0 active. The filter is set on both textures at each
    // present because it follows the latest capture's smoothing choice.
    for (int u = 1; u >= 0; --u) {
        p_glActiveTexture(GL_TEXTURE0 + u);
        glBindTexture(GL_TEXTURE_2D, units[u]);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    }
    p_glUseProgram(s_interp_prog);
    gl_set1i(s_interp_u.prev, 0);
    gl_set1i(s_interp_u.curr, 1);
    gl_set1f(s_interp_u.alpha, alpha);
    gl_set1i(s_interp_u.blend_mode, blend_mode);
    gl_set1f(s_interp_u.gamma, s_present_gamma);
    gl_set1f(s_interp_u.vram_scale, kGlVramPresentScale);
    gl_set4f(s_interp_u.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
    // The line count is the scaled source height, not the capture texture's. A source of 480 rows
    // shown 1080 pixels high gives a scale of 2.25 window pixels per row. The height check keeps
    // that division from having a zero divisor.
    const bool lines = s_scanline_on && s_interp_src_h > 0 && f.h > 0;
    gl_set1i(s_interp_u.scanline, lines ? 1 : 0);
    if (lines) {
        gl_set1f(s_interp_u.scanline_strength, s_scanline_strength);
        gl_set1f(s_interp_u.scanline_lines, (float)s_interp_src_h);
        gl_set1f(s_interp_u.scanline_scale, (float)f.h / (float)s_interp_src_h);
    }
    p_glBindVertexArray(s_present_vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    p_glBindVertexArray(0);
    p_glUseProgram(0);
    p_glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, 0);
    p_glActiveTexture(GL_TEXTURE0);
    pres_record(4, 0, 0, s_interp_w, s_interp_h, f.x, f.y, f.w, f.h);
    gl_swap_with_osd();
    ++s_interp_swaps;
    // The swap is inside the measured span, so a swap that blocks raises both the present sum and
    // the running average.
    const uint64_t spent = SDL_GetPerformanceCounter() - t0;
    s_present_ticks_accum += spent;
    s_present_cost_ema = render_pass_ema(s_present_cost_ema, (double)spent);
    return 1;
}

void interp_present_source_interval(void)
{
    const uint64_t f = SDL_GetPerformanceFrequency();
    const uint64_t now = SDL_GetPerformanceCounter();
    const uint64_t idle_before = s_idle_ticks_accum, present_before = s_present_ticks_accum;
    // A refused interval returns before any present, wait or counter, so pacing is then left to
    // the caller.
    if (!frame_interpolation_schedule_begin_phase(&s_interp_schedule, (double)now, (double)f, s_interp_source_hz,
                                                  s_interp_target_hz, s_interp_phase_lo, s_interp_phase_hi))
        return;
    ++s_intervals_since_plan;
    // The second argument is the length of a guest frame in counter ticks: at 10 MHz and 50
    // frames/s, 200000.
    render_pass_gen_promote(s_interp_schedule.start, (double)f / s_interp_source_hz);
    uint64_t due = 0;
    float alpha = 0.0f;
    // On time is measured against the slot, not the due tick handed out: a
    // slot already past is served at once, which is late however soon.
    double slot = s_interp_schedule.next;
    while (frame_interpolation_schedule_next(&s_interp_schedule, (double)SDL_GetPerformanceCounter(), &due, &alpha)) {
        // A due tick of 0 is presented at once and left out of the on-time statistics.
        if (f && due) {
            wait_until(due, f);
            const uint64_t start = SDL_GetPerformanceCounter();
            ++s_interp_timed;
            // On time means starting no more than one millisecond after the slot; starting early
            // counts as well.
            if ((double)start - slot <= (double)f / 1000.0) ++s_interp_on_time;
        }
        // This reads the slot that the next schedule call will hand out, so it must run after the
        // timing check above has used the old value and before the loop condition moves the
        // schedule on.
        slot = s_interp_schedule.next;
        latency_ring_mark(2);
        // The stored pair is shown only when the render-pass code returns 0 for this tick. Hold
        // mode passes an alpha of 1 for the newer frame.
        if (!render_pass_gen_present_due(due))
            interp_present_pair(s_interp_tex[s_interp_prev], s_interp_tex[s_interp_cur],
                                s_interp_hold ? 1.0f : alpha, s_interp_blend_mode);
        latency_ring_mark(3);
    }
    // The wait after the last present fills the rest of the interval. Without it the guest would
    // run ahead whenever the presents finish early.
    if (const uint64_t end = frame_interpolation_schedule_end(&s_interp_schedule)) wait_until(end, f);

    ++s_cost_intervals;
    s_cost_idle += s_idle_ticks_accum - idle_before;
    s_cost_present += s_present_ticks_accum - present_before;

    const uint64_t t = SDL_GetPerformanceCounter();
    // The first interval only sets the baseline. After that a line is printed once at least five
    // seconds have passed, and the rates are divided by the time really elapsed.
    if (!s_diag_started) {
        s_diag_started = 1;
        s_diag_t0 = t;
        s_diag_captures = s_interp_captures;
        s_diag_swaps = s_interp_swaps;
    } else if (s_interp_diag && f && t - s_diag_t0 >= 5 * f) {
        const double secs = (double)(t - s_diag_t0) / (double)f;
        std::printf("quarrin: GL temporal-blend cadence: %.2f captures/s, %.2f presents/s (single context)\n",
                    (double)(s_interp_captures - s_diag_captures) / secs, (double)(s_interp_swaps - s_diag_swaps) / secs);
        if (s_cost_seam && s_cost_intervals) {
            const double ms = 1000.0 / (double)f, n = (double)s_cost_intervals;
            const uint64_t presents = s_interp_swaps - s_diag_swaps;
            // Whatever was neither waiting nor presenting counts as guest work. Over 5 s with 250
            // intervals, 3 s idle and 0.75 s presenting leave 1.25 s, or 5 ms per interval. A
            // negative rest is printed as 0.
            const double busy = (double)(t - s_diag_t0) - (double)s_cost_idle - (double)s_cost_present;
            std::printf("quarrin: test interpolation costs: %.2f ms guest work per interval, %.2f ms per present, "
                        "%.2f ms waiting per interval\n",
                        (busy > 0 ? busy : 0.0) * ms / n, presents ? (double)s_cost_present * ms / (double)presents : 0.0,
                        (double)s_cost_idle * ms / n);
        }
        std::fflush(stdout);
        s_diag_t0 = t;
        s_diag_captures = s_interp_captures;
        s_diag_swaps = s_interp_swaps;
    }
    // The two are equal just when this call started or restarted the window, so the cost sums
    // begin again together with the counts they are divided by.
    if (t == s_diag_t0) s_cost_intervals = s_cost_idle = s_cost_present = 0;
}

extern "C" {

void gl_renderer_set_interpolation(int enable, double host_hz, double target_hz, double source_hz, int blend)
{
    // Without a target the host rate is used, and the result is never below the source rate: host
    // 144, target 0 and source 50 give 144, while target 30 and source 50 give 50.
    double target = target_hz > 0 ? target_hz : host_hz;
    if (target < source_hz) target = source_hz;
    const int on = enable != 0 && source_hz >= 1.0 && source_hz <= 1000.0 && target <= 1000.0 && source_hz <= target;
    s_interp_diag = env_on(std::getenv("PSX_GL_INTERP_DIAG"));
    s_cost_seam = env_on(std::getenv("QUARRIN_TEST_INTERP_COSTS"));
    // The comparison uses the rates as they are stored, 0 when off, so repeating the same call
    // keeps the history. A new blend mode alone does not reset it either.
    if (on != s_interp_enabled || (on ? source_hz : 0.0) != s_interp_source_hz ||
        (on ? target : 0.0) != s_interp_target_hz)
        interp_reset_history();
    s_interp_enabled = on;
    s_interp_host_hz = host_hz;
    s_interp_target_hz = on ? target : 0.0;
    s_interp_source_hz = on ? source_hz : 0.0;
    // 1 selects the change-adaptive blend and 2 hold; any other value clears both flags and gives
    // the linear blend.
    s_interp_blend_mode = blend == 1;
    s_interp_hold = blend == 2;
    if (!on)
        std::printf("quarrin: GL temporal frame blending disabled (host %.1f Hz)\n", host_hz);
    else
        std::printf("quarrin: GL temporal frame blending enabled: %.1f presents/s from %.3f guest frames/s on the "
                    "render thread (%s; no motion vectors)\n",
                    target, source_hz,
                    s_interp_hold         ? "hold, in-between frames from render passes"
                    : s_interp_blend_mode ? "change-adaptive blend"
                                          : "linear blend");
}

void gl_renderer_set_interpolation_suspended(int suspended)
{
    const int v = suspended != 0;
    // Both suspending and resuming drop the history, so a frame from before the pause is not
    // blended with the first one after it.
    if (v != s_interp_suspended) interp_reset_history();
    s_interp_suspended = v;
}

void gl_renderer_set_interpolation_blend(int blend)
{
    // The flags are read at each present, so the change applies from the next one and the captured
    // frames stay usable.
    s_interp_blend_mode = blend == 1;
    s_interp_hold = blend == 2;
}

void gl_renderer_set_interpolation_source(int source)
{
    // Any value but 1 selects source 0, which treats each capture as a new frame covering the
    // whole interval.
    const int v = source == 1 ? 1 : 0;
    if (v == s_interp_source) return;
    interp_reset_history();
    s_interp_source = v;
    if (v == 1 && s_interp_enabled) std::printf("quarrin: GL temporal blending follows guest frame flips (flip-aware source)\n");
}

int gl_renderer_interpolation_owns_cadence(void)
{
    // The gate runs before the flags are read, so this query can itself reset the history when the
    // session state has changed. It does not ask for a captured frame: the answer may be 1 while
    // s_interp_valid is still 0.
    xr_gate();
    return s_ctx && s_interp_enabled && !s_interp_xr_gated && !s_interp_suspended ? 1 : 0;
}

void gl_renderer_interpolation_source_diag(int* source, int* cadence, uint64_t* captures, uint64_t* duplicates)
{
    if (source) *source = s_interp_source;
    if (cadence) *cadence = (int)s_interp_flip.cadence;
    if (captures) *captures = s_interp_captures;
    if (duplicates) *duplicates = s_interp_duplicates;
}

void gl_renderer_interpolation_diag(int* enabled, int* suspended, int* valid, double* host_hz, double* target_hz,
                                    uint64_t* swaps)
{
    if (enabled) *enabled = s_interp_enabled;
    if (suspended) *suspended = s_interp_suspended;
    if (valid) *valid = s_interp_valid;
    if (host_hz) *host_hz = s_interp_host_hz;
    if (target_hz) *target_hz = s_interp_target_hz;
    // This counts the swaps made by interp_present_pair only. As with the other outputs, a null
    // pointer skips the value.
    if (swaps) *swaps = s_interp_swaps;
}

}  // extern "C"
