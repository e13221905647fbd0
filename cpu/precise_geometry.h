// What the GPU asks of the GTE's precise-geometry records (PGXP) when it
// draws: sub-pixel positions, depths and projection records of the guest
// words it reads vertices from.
#pragma once
#include <cstdint>

extern "C" {

int gte_geometry_correction_enabled(void);
// Non-zero when a precise value is recorded for this guest word with this
// content; x and y are 16.16, z the depth (non-zero when usable).
int gte_precision_load_word(uint32_t addr, uint32_t word, int32_t* x, int32_t* y, uint16_t* z);

int pgxp_projection_tracking(void);
// 2: position from the shadow of the word the GPU read, 1: from the geometry
// cache, 0: the native position stands. x, y out are 16.16.
int pgxp_get_precise_vertex(uint32_t addr, uint32_t word, int sx, int sy, int32_t* x, int32_t* y,
                            uint16_t* z);
int pgxp_probe_precise_vertex(uint32_t addr, uint32_t word, int sx, int sy);
// Projection record of a memory word: clip x, clip y, w, near limit.
int pgxp_load_projection(uint32_t addr, uint32_t word, float* record);

typedef struct PgxpTriangleDetail {
    int32_t x[3], y[3];  // 16.16
    uint32_t frame;
    uint32_t source;
    uint32_t opcode;
} PgxpTriangleDetail;
void pgxp_note_triangle(int precise_vertices);
void pgxp_note_triangle_detail(const PgxpTriangleDetail* record);
void pgxp_note_rect_bypass(int whole);
void pgxp_set_enabled(int on);

}
