// Placeholders for the parts of the OpenGL renderer that are not built yet
// (the back-end table and drawing, presentation, frame interpolation, render
// passes, stereo), so that the modules calling them link. Each entry is
// replaced by the module that implements it. With no drawing path nothing is
// ever batched, queued for tiles, held or captured, so the core's calls into
// those parts have nothing to do.
#include "render_gl/gl_parts.h"
#include "render_gl/gl_renderer.h"
#include "render_gl/render_pass.h"

extern "C" {


void gl_renderer_present_vram(int, int, int, int, int, int) {}
int gl_renderer_present_wide_fbo(int, int, int, int) { return 0; }
void gl_renderer_present(const uint32_t*, int, int, int, int, int) {}
void gl_renderer_present_blank(void) {}
int gl_renderer_present_hold_last(void) { return 0; }
void gl_renderer_set_fmv_filter(int) {}
void gl_renderer_set_display_aspect(int, int) {}
void gl_renderer_fit_wide_aspect(int, int*, int*) {}
void gl_renderer_set_interpolation(int, double, double, double, int) {}
void gl_renderer_set_interpolation_suspended(int) {}
int gl_renderer_interpolation_owns_cadence(void) { return 0; }
int gl_renderer_set_scanlines(int, float) { return 0; }

int render_pass_store_to(const PsxRenderPassTarget*, uint32_t, uint32_t, uint32_t) { return -1; }

void gl_renderer_set_bezel(const uint8_t*, int, int) {}
void gl_renderer_set_interpolation_blend(int) {}
void gl_renderer_set_interpolation_source(int) {}
void psx_projection_reset_session(void) {}
void render_pass_reset_session(void) {}
}

// --- what the core calls of the parts above ---------------------------------------
// No render pass is ever open, so nothing asks; were one open, every write would be allowed.
int render_pass_vram_policy(int*, int*, int*, int*, int, int, int, int, int, int) { return 0; }
int render_pass_journal_write(int, int, int, int) { return 1; }
void hold_forget(void) {}
void interp_reset_history(void) {}
void stereo_mark_stale(void) {}
void stereo_shutdown(void) {}
void render_pass_release_gl(void) {}
void present_release_gl(void) {}
void interp_release_gl(void) {}
