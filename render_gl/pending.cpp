// Placeholders for the OpenGL renderer, which is not built yet, so that the
// modules calling it link. Each entry is replaced by the module that
// implements it.
#include "render_gl/gl_renderer.h"
#include "render_gl/render_pass.h"

extern "C" {

const GrBackend* gl_backend_get(void) { return nullptr; }
int gl_renderer_projective_supported(void) { return 0; }
void gl_renderer_draw_projected_triangle(const double*, const double*, const double*, uint16_t,
                                         uint16_t, uint16_t, int, int, int)
{
}
void gl_renderer_note_wide_triangle_recovery(int) {}
int gl_renderer_texture_banks_supported(void) { return 0; }
int gl_renderer_select_texture_bank(uint32_t bank) { return bank == 0; }
int gl_renderer_select_texture_bank_live_clut(uint32_t bank) { return bank == 0; }

void gl_renderer_present_vram(int, int, int, int, int, int) {}
int gl_renderer_present_wide_fbo(int, int, int, int) { return 0; }
void gl_renderer_present(const uint32_t*, int, int, int, int, int) {}
void gl_renderer_present_blank(void) {}
int gl_renderer_present_hold_last(void) { return 0; }
void gl_renderer_sync_cpu(void) {}
void gl_renderer_flush_cpu_uploads(void) {}
void gl_renderer_set_fmv_filter(int) {}
void gl_renderer_set_display_aspect(int, int) {}
void gl_renderer_fit_wide_aspect(int, int*, int*) {}
void gl_renderer_set_swap_interval(int) {}
void gl_renderer_set_interpolation(int, double, double, double, int) {}
void gl_renderer_set_interpolation_suspended(int) {}
int gl_renderer_interpolation_owns_cadence(void) { return 0; }
int gl_renderer_set_scanlines(int, float) { return 0; }

int render_pass_store_to(const PsxRenderPassTarget*, uint32_t, uint32_t, uint32_t) { return -1; }

}

// --- context and session: no OpenGL renderer, so no context ever opens ---
extern "C" {
int gl_renderer_init_context(SDL_Window*) { return 0; }
void gl_renderer_shutdown(void) {}
static int s_cpu_auth_dual = 0;
void gl_renderer_set_cpu_auth_dual(int on) { s_cpu_auth_dual = on != 0; }
int gl_renderer_cpu_auth_dual(void) { return s_cpu_auth_dual; }
void gl_renderer_set_texture_window_batching(int) {}
void gl_renderer_set_wide_fast(int) {}
void gl_renderer_set_bezel(const uint8_t*, int, int) {}
void gl_renderer_set_interpolation_blend(int) {}
void gl_renderer_set_interpolation_source(int) {}
void gl_renderer_invalidate_present(void) {}
void gl_renderer_restage_vram_after_savestate(void) {}
void gl_renderer_present_probe_reset(void) {}
void psx_projection_reset_session(void) {}
void render_pass_reset_session(void) {}
}
