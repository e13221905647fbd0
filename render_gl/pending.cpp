// Placeholders for the parts of the OpenGL renderer that are not built yet
// (render passes, stereo and OpenXR), so that the modules calling them link.
// Each entry is replaced by the module that implements it. No render pass is
// ever open, no generation is ever made and no stereo pair or OpenXR session
// exists, so the calls into those parts have nothing to do.
#include "render_gl/gl_parts.h"
#include "render_gl/gl_renderer.h"
#include "render_gl/render_pass.h"

extern "C" {

void render_pass_reset_session(void) {}
}

// --- what the built parts call of the parts above ---------------------------------
// No render pass is ever open, so nothing asks; were one open, every write would be allowed.
int render_pass_vram_policy(int*, int*, int*, int*, int, int, int, int, int, int) { return 0; }
int render_pass_journal_write(int, int, int, int) { return 1; }
void render_pass_release_gl(void) {}
// The debug refusal of passes is never forced.
int render_pass_refusal_forced(void) { return 0; }
void render_pass_gen_on_flip(int, int, int, int, int) {}
void render_pass_gen_promote(double, double) {}
int render_pass_gen_present_due(uint64_t) { return 0; }
void render_pass_gen_clear_slots(void) {}
