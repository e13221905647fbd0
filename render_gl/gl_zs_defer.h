// Stencil work held back until something draws with, reads or copies the
// stencil, and then drawn through the surface's framebuffer with its colour
// masked.
//
// After a queued draw, even one through the depth-stencil alone that samples
// nothing, software drivers may count the surface's colour and the native
// texture as in use by the queued scene: the next write from the CPU into
// either (a fill, an upload's colour) then waits until that scene is drawn,
// a hand-over to the raster threads and a wait each. Held back, the clears
// of fills and the stencil passes of uploads let the fills and uploads that
// follow them write without waiting; they are drawn, in the order they came,
// before the next reader or writer of the stencil (zs_defer_draw).
#pragma once
#include "render_gl/gl_api.h"

// The stencil of an inclusive rectangle of VRAM pixels cleared to 0.
void zs_defer_clear(int x0, int y0, int x1, int y1);
// The two joined copy passes of an upload (gl_coherence's joined_mask_passes)
// over `quads` quads of six vertices (two floats each) reading `src`, for
// the stencil alone.
void zs_defer_passes(GLuint src, const float* verts, int quads);
// True when what is held ends with passes reading `tex`: nothing drawn has
// read it since, so another flush may write it and join its passes to them.
bool zs_defer_last_reads(GLuint tex);
// True when held work covers part of the inclusive rectangle of VRAM
// pixels: a stencil write there may not go before it.
bool zs_defer_meets(int x0, int y0, int x1, int y1);
// Draws everything held, in order; the GL state it changes is left as
// restore_state leaves it.
void zs_defer_draw_all(void);
extern int s_zs_defer_n;
inline void zs_defer_draw(void)
{
    if (s_zs_defer_n) zs_defer_draw_all();
}
// Forgets everything held (the surface is gone).
void zs_defer_drop(void);
