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

}
