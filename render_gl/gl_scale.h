// The internal-resolution model: from the requested scale, the GPU's size
// limit and a VRAM memory budget, the scale of the full-VRAM surface and
// whether only the displayed columns run at the requested scale (window mode).
#pragma once
#include <cstdint>

// Reads PSX_GL_MAX_DIM, PSX_GL_VRAM_BUDGET_MB and PSX_GL_HIRES_WINDOW (once per
// initialisation) and the GPU's size limit with the current context, into
// s_gl_max_dim and s_vram_budget.
void gl_scale_read_limits(void);
// Chooses s_out_scale, s_hr_scale and s_hiw for s_req_scale, prints the window
// or clamp line, and resets the window-tile bookkeeping.
void gl_scale_choose(void);
// The largest scale the limits allow (the scale record's third field).
int gl_scale_largest(void);

// The budget a PSX_GL_VRAM_BUDGET_MB text gives (null or empty: 2 GiB).
uint64_t gl_scale_parse_budget(const char* text);
