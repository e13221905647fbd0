// Presentation's shared machinery, private to render_gl/: the fit rule, the
// textured quad that puts a surface into the window, the bezel, the held
// frame, the present ring and the swap with the on-screen images. Main thread
// only.
#pragma once
#include <cstdint>

#include "render_gl/gl_state.h"

// Display settings.
extern int s_aspect_num, s_aspect_den;
extern int s_scanline_on;
extern float s_scanline_strength;
extern float s_present_gamma;
extern int s_fmv_filter_cfg;

// A rectangle fitted into a W x H window; y counts from the bottom (GL's origin).
struct GlFit {
    int x, y, w, h;
};
// The fit rule: force 4:3, else num:den; integer division throughout.
GlFit gl_fit_rect(int win_w, int win_h, int force_43, int num, int den);
// The window's drawable size in pixels (0 x 0 without a window).
void gl_window_size(int* w, int* h);
// Window mode keeps captures of the display no larger than the window shows
// them: a w x h capture becomes the fitted size when that has fewer pixels.
void gl_window_mode_capture_size(int force_43, int* w, int* h);
// Default framebuffer, scissor off, whole window cleared to opaque black.
void gl_clear_window(int win_w, int win_h);

// Draws source rectangle (x, y, w, h) of a texture (native pixels of a
// tw x th texture at `scale`) into a destination rectangle of the window.
// `vram_scale` multiplies the sampled colour (kGlVramPresentScale for VRAM
// surfaces, 1 otherwise).
void present_target_quad(GLuint tex, int tw, int th, int x, int y, int w, int h, int smooth, int dx, int dy, int dw,
                         int dh, int top_down, int gamma_on, int scale, float vram_scale);
// The bezel under a picture that leaves room around it.
void present_bezel(int win_w, int win_h, int dx, int dy, int dw, int dh);
// The on-screen images, the screenshot, the swap.
void gl_swap_with_osd(void);
// One 32-bit image (blue low) scaled into dw x dh at (x, y) from the window's top-left.
void gl_draw_osd_image(const uint32_t* pixels, int w, int h, int dw, int dh, int x, int y, int win_w, int win_h);
// One present ring record.
void pres_record(int path, int x, int y, int w, int h, int dx, int dy, int dw, int dh);

// Path 5: the two eye textures (eye_w x eye_h, top row first) side by side,
// for the display rectangle (x, y, w, h).
void gl_present_stereo_pair(GLuint left, GLuint right, int eye_w, int eye_h, int x, int y, int w, int h);

// Held frame captures.
void hold_capture_drawable(void);
void hold_capture_native_fbo(GLuint fbo, int x, int y, int w, int h, int force_43, int smooth);
void hold_ensure_tex(int w, int h);

// The 4:3 centre of a native-wide target refreshed from the surface (or its
// tiles) when widescreen composition applies, over VRAM rows y0..y1.
void wide_blit_center(GLuint target_fbo, int x, int y0 = 0, int y1 = 512);
// The widescreen diagnostics snapshot taken at every present (and skip).
void gl_perf_present_enter(void);

// Swap bookkeeping shared by the presenters: latency marks around the swap.
void gl_present_swap_marked(void);
// The present ring's probe switch (PSX_GL_PRESENT_PROBE beginning with "1").
int gl_present_probe_on(void);
// The screenshot step of the swap (the back buffer into a PNG file).
void gl_present_take_screenshot(int win_w, int win_h);

// Frame interpolation as the presenters see it.
int interp_capture(GLuint fbo, int x, int y, int w, int h, int smooth, int force_43, int source_path, int origin_x,
                   int origin_y, int drawn);
void interp_present_source_interval(void);
int interp_present_pair(GLuint prev_tex, GLuint cur_tex, float alpha, int blend_mode);

// What render passes read of frame interpolation.
struct FrameInterpSchedule;
struct GlInterpView {
    int enabled, suspended, source, valid, source_path, w, h;
    double source_hz;
    FrameInterpSchedule* schedule;
};
GlInterpView interp_view(void);
// The last presented destination rectangle (x, y, w, h), which a render
// pass's backup keeps and puts back with the dirty-tracking state.
void present_last_dest_get(int out[4]);
void present_last_dest_set(const int in[4]);

// Timing accumulators frame interpolation keeps for render-pass planning.
extern uint64_t s_intervals_since_plan, s_idle_ticks_accum, s_present_ticks_accum;
extern double s_present_cost_ema;
// Interpolated presents that waited for a due tick, and those that started
// within a millisecond of their slot (read by the benchmark).
extern uint64_t s_interp_timed, s_interp_on_time;
