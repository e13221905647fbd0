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
void gl_renderer_note_wide_triangle_recovery(int flag);
int gl_renderer_texture_banks_supported(void);
int gl_renderer_select_texture_bank(uint32_t bank);
int gl_renderer_select_texture_bank_live_clut(uint32_t bank);

// --- presenter -----------------------------------------------------------------
void gl_renderer_present_vram(int x, int y, int w, int h, int antialias, int native_43);
int gl_renderer_present_wide_fbo(int x, int y, int h, int antialias);  // 0: cannot
void gl_renderer_present(const uint32_t* argb, int w, int h, int antialias, int native_43,
                         int flags);
void gl_renderer_present_blank(void);
int gl_renderer_present_hold_last(void);
void gl_renderer_sync_cpu(void);
void gl_renderer_flush_cpu_uploads(void);
void gl_renderer_set_fmv_filter(int mode);
void gl_renderer_set_display_aspect(int num, int den);
void gl_renderer_fit_wide_aspect(int display_width, int* num, int* den);
void gl_renderer_set_swap_interval(int interval);
void gl_renderer_set_interpolation(int mode, double host_hz, double target_fps, double guest_hz,
                                   int blend);
void gl_renderer_set_interpolation_suspended(int suspended);
// 1 when frame interpolation sets the present cadence (the pacer must not wait).
int gl_renderer_interpolation_owns_cadence(void);
int gl_renderer_set_scanlines(int on, float strength);


// --- context, session and settings (start-up, teardown, savestate loads) ---
struct SDL_Window;
int gl_renderer_init_context(SDL_Window* window);  // non-zero when the context is ready
void gl_renderer_shutdown(void);                   // every GL object and the context
// Dual raster: the software raster in guest VRAM is authoritative, OpenGL presents.
void gl_renderer_set_cpu_auth_dual(int on);
int gl_renderer_cpu_auth_dual(void);
void gl_renderer_set_texture_window_batching(int on);
void gl_renderer_set_wide_fast(int on);  // 1 unless the full mirror is asked for
void gl_renderer_set_bezel(const uint8_t* rgba, int width, int height);
void gl_renderer_set_interpolation_blend(int blend);
void gl_renderer_set_interpolation_source(int source);
void gl_renderer_invalidate_present(void);
void gl_renderer_restage_vram_after_savestate(void);
void gl_renderer_present_probe_reset(void);
void psx_projection_reset_session(void);
void render_pass_reset_session(void);

}
