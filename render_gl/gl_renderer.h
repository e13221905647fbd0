// The OpenGL back end's table and the entry points the GPU's drawing path
// calls directly.
#pragma once
#include <cstdint>

#include "gpu/gr_backend.h"

extern "C" {

const GrBackend* gl_backend_get(void);
int gl_renderer_projective_supported(void);
// Three vertex records of eight doubles: clip x + w*offset x, clip y + w*offset y,
// w, u, v, r, g, b (0..1).
void gl_renderer_draw_projected_triangle(const double* v0, const double* v1, const double* v2,
                                         uint16_t page, uint16_t clut_x, uint16_t clut_y,
                                         int raw_texture, int blend_mode, int texture_correction);
int gl_renderer_texture_banks_supported(void);
int gl_renderer_select_texture_bank(uint32_t bank);
int gl_renderer_select_texture_bank_live_clut(uint32_t bank);
// Deletes every cached HD replacement texture (a texture pack was configured or released).
void gl_renderer_clear_hd_texture_cache(void);

// --- presenter -----------------------------------------------------------------
// Once per vblank the host frame shows one of these; each swaps the window.
// The display rectangle of VRAM (x, y, w, h), linear when scaling with
// `smooth`, fitted 4:3 with `force_43` (else the display aspect). An
// unchanged display is skipped unless vsync, interpolation or the on-screen
// display owns the cadence.
void gl_renderer_present_vram(int x, int y, int w, int h, int smooth, int force_43);
// A native-wide frame from the wide target whose base is x: 1 handled, 0 none matches.
int gl_renderer_present_wide_fbo(int x, int y, int h, int smooth);
// A CPU-side frame (32-bit, blue low, alpha high); 0 < visible width < w
// shows only the columns left of it.
void gl_renderer_present(const uint32_t* argb, int w, int h, int linear, int force_43, int visible_width);
void gl_renderer_present_blank(void);
// Shows the held frame again: 1 presented, 0 nothing held.
int gl_renderer_present_hold_last(void);
// Filter of CPU-side frames: 0 nearest, 1 bilinear, 2 sharp bilinear, 3 bicubic.
void gl_renderer_set_fmv_filter(int mode);
// Both positive are stored, else 4:3; returns the numerator in force.
int gl_renderer_set_display_aspect(int num, int den);
// Narrows a wide aspect to what a native-wide surface can hold: 1 when narrowed.
int gl_renderer_fit_wide_aspect(int native_width, int* num, int* den);
// Strength clamped to 0..1; returns the switch.
int gl_renderer_set_scanlines(int on, float strength);
int gl_renderer_get_scanlines(float* strength);
// Output gamma, clamped to 0.5..3.0 (within 0.005 of 1 it is exactly 1).
void gl_renderer_set_post_gamma(float gamma);
float gl_renderer_get_post_gamma(void);
void gl_renderer_set_ws_ablate(int mode);  // 0..3, else 0
int gl_renderer_get_ws_ablate(void);
// The performance counter the render passes and stereo entries time with.
uint64_t gl_renderer_perf_ticks(void);
uint64_t gl_renderer_perf_frequency(void);
// The textured share of the scene's primitives (0 when none were drawn).
void gl_renderer_perf_prim_split(double* textured_share);

// One record of the present ring (every present). The pixel and error fields
// are filled only while PSX_GL_PRESENT_PROBE is on.
typedef struct GlPresentRecord {
    uint32_t frame;
    uint32_t ms;
    uint8_t path;  // 0 VRAM, 1 native-wide, 2 CPU frame, 3 blank, 4 interpolated, 5 stereo
    uint8_t r, g, b;  // the drawable's centre pixel
    uint16_t gl_error;
    int16_t x, y, w, h;      // VRAM rectangle
    int16_t dx, dy, dw, dh;  // destination in window pixels
    uint8_t src_r, src_g, src_b;  // the source's centre pixel
    uint8_t src_sampled;
} GlPresentRecord;
uint64_t gl_renderer_present_ring_total(void);
// 1 with record i while i < total and it is among the last 4,096, else 0.
int gl_renderer_present_ring_get(uint64_t i, GlPresentRecord* out);

// --- screenshots and display read-back ------------------------------------------
// The display rectangle at the internal scale k as 32-bit pixels (blue low,
// alpha 255), rows top first, into `out` with a stride in bytes: returns the
// pixels of the (w k) x (h k) picture, 0 when refused (a rectangle outside
// VRAM, no pipeline, a capacity below what the stride reaches, no window tile
// holding the columns in window mode).
int gl_read_display_argb(int x, int y, int w, int h, uint32_t* out, int stride_bytes, int64_t capacity_pixels,
                         int* out_w, int* out_h);
// The same with a tight stride.
int gl_renderer_read_display_hires(int x, int y, int w, int h, uint32_t* out, int64_t capacity_pixels, int* out_w,
                                   int* out_h);
// The display at the internal scale from GL when it can, else from the CPU copy.
int gl_renderer_capture_display_hires(uint32_t* out, int stride_bytes, int x, int y, int w, int h);

// --- frame interpolation ----------------------------------------------------------
// Configures blending of captured frames: enable, host refresh, presents per
// second (0: the host rate), guest frames per second, blend type (1
// change-adaptive, 2 hold, else linear). Prints what is in force.
void gl_renderer_set_interpolation(int enable, double host_hz, double target_hz, double source_hz, int blend);
// While suspended nothing is captured or blended (movies, rewind, netplay holds).
void gl_renderer_set_interpolation_suspended(int suspended);
void gl_renderer_set_interpolation_blend(int blend);
// 1 guest frame flips, else every vblank.
void gl_renderer_set_interpolation_source(int source);
// 1 when frame interpolation sets the present cadence (the pacer must not wait).
int gl_renderer_interpolation_owns_cadence(void);
void gl_renderer_interpolation_source_diag(int* source, int* cadence, uint64_t* captures, uint64_t* duplicates);
void gl_renderer_interpolation_diag(int* enabled, int* suspended, int* valid, double* host_hz, double* target_hz,
                                    uint64_t* swaps);

// --- context, session and settings (start-up, teardown, savestate loads) ---
struct SDL_Window;
// Creates the OpenGL 3.3 context on the window (made with
// configure_core_gl_context_attributes), loads the entry points, builds the
// programs and allocates the VRAM surfaces at the internal scale the limits
// allow. 1 when the pipeline is ready; 0 on any failure, with no context left.
int gl_renderer_init_context(SDL_Window* window);
// Every GL object and the context, after reading newer GL VRAM back into the
// CPU copy. Safe after a failed initialisation and without a context.
void gl_renderer_shutdown(void);
// Applied at once with a context; a refused adaptive interval (-1) becomes 1.
void gl_renderer_set_swap_interval(int interval);
int gl_renderer_get_swap_interval(void);  // -2 without a context
// Fills twenty integers: requested scale, effective scale (0 when not ready),
// largest scale the limits allow, GPU size limit, clamp reason bits (1 texture
// limit, 2 memory budget, 4 ceiling), allocation retries, budget in MiB,
// high-resolution surface width and height, window drawable width and height,
// surface scale, window-mode flag, the last presented window tile's first
// column, columns, pixel width and height, tile grows, tile count, tiles' MiB.
// 1 when the pipeline is ready, 0 otherwise or for a null record.
enum { GL_SCALE_INFO_FIELDS = 20 };
int gl_renderer_scale_info(int32_t* record);

// --- VRAM authority and coherence -----------------------------------------------
// Dual raster: the software raster in guest VRAM is authoritative, OpenGL
// draws the high-resolution picture for display and never reads back.
// Returns the new flag.
int gl_renderer_set_cpu_auth_dual(int on);
int gl_renderer_cpu_auth_dual(void);
// HD textures active: the CPU copy is the authority.
void gl_renderer_set_hd_texture_mode(int on);
// Brings the CPU copy up to date with GL drawing (when GL leads).
void gl_renderer_sync_cpu(void);
// Uploads the queued CPU writes into the GL copies.
void gl_renderer_flush_cpu_uploads(void);
// After a savestate or rewind load: the whole CPU copy goes to GL again.
void gl_renderer_restage_vram_after_savestate(void);
// The next presents are full ones.
void gl_renderer_invalidate_present(void);
// 1 when a 16 x 16 tile covering the rectangle changed since it was presented.
int gl_renderer_present_rect_dirty(int x, int y, int w, int h);
void gl_renderer_present_probe_reset(void);
// Each non-null output gets its counter; the three 64-bit counters are reset.
void gl_renderer_present_probe_take(uint64_t* skips, uint64_t* swaps, uint64_t* marks, int* forced);
// Reads a native 16-bit rectangle of the GL copy (w x h pixels, rows packed);
// the CPU copy is not changed. 0 without a ready pipeline or for a rectangle
// outside VRAM.
int gl_renderer_fbo_peek(int x, int y, int w, int h, uint16_t* out);
// Compares the GL copy with the CPU copy: the number of differing pixels,
// their bounding box (min x, min y, max x, max y; 1024, 512, -1, -1 for none)
// and up to 8 samples at the 1st, 978th, 1955th ... difference, each as x, y
// in `positions` and GL, CPU value in `values`. 0 on failure, else 1 + the
// number of samples. Outputs may be null.
int gl_renderer_vram_diff(int* count, int box[4], int positions[16], uint16_t values[16]);
// The GPU-dirty flag; pending uploads (count, then their bounding box x0, y0,
// x1, y1, zero when none); the pack record (valid, x0, y0, x1, y1).
void gl_renderer_diag(int* dirty, int uploads[5], int pack[5]);

// One record of the coherence ring (every transfer between the CPU and GL copies).
typedef struct GlCoherenceRecord {
    uint32_t frame;  // low 32 bits of the diagnostics frame counter
    uint8_t kind;    // 1 upload ... 11 diff
    uint8_t pad;
    int16_t x0, y0, x1, y1;  // inclusive
} GlCoherenceRecord;
uint64_t gl_renderer_coh_total(void);
// 1 with record i while i < total and it is among the last 65,536, else 0.
int gl_renderer_coh_get(uint64_t i, GlCoherenceRecord* out);
// Upload statistics (kept while PSX_RUNTIME_PERF_DIAG is on): flush calls,
// rectangles, pixels, conversion, texture-upload and copy time in nanoseconds.
void gl_renderer_runtime_diag(uint64_t out[6]);

// --- drawing diagnostics -----------------------------------------------------------
// Eight counters: textured batch flushes, then why batches were flushed early
// (texture source, semi-transparency, mask bit, filter, backdrop gate,
// texture window, capacity).
void gl_renderer_batch_diag(uint64_t out[8]);
uint64_t gl_renderer_wide_triangle_recovery_count(void);
// Counts one recovered wide triangle when the flag is set and a native-wide target is current.
void gl_renderer_note_wide_triangle_recovery(int flag);

// --- settings -------------------------------------------------------------------
void gl_renderer_set_texture_window_batching(int on);
int gl_renderer_get_texture_window_batching(void);
void gl_renderer_set_wide_fast(int on);  // 1 unless the full mirror is asked for
int gl_renderer_get_wide_fast(void);
// RGBA8 artwork drawn around a picture that leaves room (no pixels or an
// empty size: none). 1 done, 0 without a ready pipeline.
int gl_renderer_set_bezel(const uint8_t* rgba, int width, int height);
int gl_renderer_has_bezel(void);
void psx_projection_reset_session(void);
void render_pass_reset_session(void);

}
