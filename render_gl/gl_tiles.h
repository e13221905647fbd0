// High-resolution window tiles (window mode): the tiles over displayed VRAM
// columns and the queue of draws replayed into them. Private to render_gl/.
#pragma once
#include <cstdint>

#include "render_gl/gl_state.h"

// One queued draw: its kind (1 textured, 2 geometry), the state it was
// queued under, its vertices in the store, and the native-wide target it is
// also replayed into (0 none).
struct GlHiwCommand {
    int8_t kind, semi, mask_set, mask_check;
    int8_t filter, pad[3];
    GLuint units[3];
    int area[4];  // drawing area x1, y1, x2, y2 when queued
    int64_t first;
    int count;
    GLuint wide_fbo;
    int wide_xoff;
    float stretch_scale, stretch_centre;
};

// A tile covering columns [x0, x1), made or merged as needed; null when none fits.
GlHiwTile* hiw_ensure(int x0, int x1);
// One tile over [x0, x1) replacing the tiles whose bit is set; null when refused.
GlHiwTile* hiw_alloc_tile(int x0, int x1, unsigned replace_mask);
// Queues a draw (null when the queue cannot grow).
GlHiwCommand* hiw_enqueue(int kind, const float* verts, int count, int floats_per_vertex);
// Queues a flushed flat batch (six floats per vertex); 1 when the queue took
// over its native-wide draw.
int hiw_enqueue_geo(const float* verts, int count, int semi, int mask_set, int wide_wanted, int gate);
// The drawing area meets a tile's columns.
bool hiw_area_meets_a_tile(void);
// After a 1x copy (its source in the copy scratch): the same copy in every tile.
void hiw_copy_rect(int sx, int sy, int dx, int dy, int w, int h);

extern uint64_t s_hq_cmds, s_hq_flushes;
extern int s_hiw_alloc_failed_logged;
