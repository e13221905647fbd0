// The back end's render-pass state that the drawing path, the stereo pair
// and the planner share (main thread only, private to render_gl/).
#pragma once
#include <cstdint>

#include "render_gl/gl_state.h"
#include "render_gl/render_pass.h"

extern PassVramJournal s_pj_cpu;
extern uint64_t s_pass_allocs;  // GL objects made for passes (a pass that made some is not a typical sample)
extern uint64_t s_pass_allocs_begin;  // s_pass_allocs when the last pass began

// The wide surface serving column x during a pass, 0 none.
GLuint pass_wide_fbo_for(int x);
// A colour framebuffer with its texture (and optionally a depth-stencil
// renderbuffer) of exactly w x h, reused when it already has that size.
int pass_make_color_fbo(GLuint* fbo, GLuint* rb, GLuint* tex, int* w_out, int* h_out, int w, int h, GLint internal,
                        GLenum format, GLenum type);
void pass_blit(GLuint read_fbo, GLuint draw_fbo, int sx, int sy, int dx, int dy, int w, int h, GLbitfield mask);
// What a capture of the pass rectangle copies.
struct PassCapture {
    int x, y, w, h;   // the pass rectangle
    int wide;         // from the wide surface serving x
    int cw, ch;       // capture size in pixels
};
void pass_capture_into(GLuint tex, const PassCapture* c);
// The pass rectangle and its capture as begun.
PassCapture pass_current_capture(void);
// An eye pass's begin: the rectangle of the stereo slot being staged.
void stereo_begin_rect(int x, int y, int w, int h);
// Puts every surface back and closes the pass (only while one is open).
void transaction_restore(void);
// The generations' half of a begin: opens (generation pass) or checks the
// slot being filled; 0 with the diagnostic's failure name set.
int pass_gen_begin(const PassCapture& c, int generation, uint32_t period, RenderPassBeginDiag* diag);
void pass_gen_fill_diag(RenderPassBeginDiag* diag);
// Presents the generated frame due at this time (counter ticks): 1 when shown.
int pass_gen_present(double present_time);
// Shutdown halves.
void pass_surfaces_release_gl(void);
void pass_gen_release_gl(void);
// The planner's flip-shown flag.
int pass_flip_shown(void);
// The cost model's estimate in ticks and its re-measure count (diagnostics).
double pass_cost_estimate_ticks(void);
// PSX_RENDER_PASS_BUDGET as the planner took it (read once; tests).
int pass_budget_percent(void);
uint64_t pass_cost_remeasures(void);
