// Guest-code sites the interpreter finds by itself, where translated code has
// its hooks precomputed: the per-game draw-distance clamp sites, and the
// run-time classifiers of widescreen screen-cull and backdrop sites, each with
// a per-address cache validated by the code generation and the instruction
// word (so rewritten code is classified again).
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// --- Draw-distance clamp ---
typedef struct PSXDrawDistanceClampSite {
    uint32_t addr;      // physical address of the instruction
    uint32_t expected;  // the instruction word expected there
    uint32_t reg;       // register to clamp (1..31)
    int32_t max;        // its maximum (signed)
} PSXDrawDistanceClampSite;

enum { PSX_DRAW_DISTANCE_MAX_SITES = 256 };

// Copies the sites (addresses made physical), sorted by address; more than 256
// keeps the first 256 with a message. Returns the number kept.
int psx_draw_distance_set_clamp_sites(const PSXDrawDistanceClampSite* sites, int count);
int psx_draw_distance_clamp_site_count(void);
// The site at the pc's physical address expecting exactly this word, or null.
const PSXDrawDistanceClampSite* psx_draw_distance_clamp_find(uint32_t pc, uint32_t word);
// The mod switch; 1 when sites exist.
int psx_mod_set_draw_distance_clamp(int on);
int psx_mod_draw_distance_clamp_enabled(void);
extern int32_t g_psx_draw_distance_clamp;       // the mod switch
extern int32_t g_psx_draw_distance_clamp_live;  // switch on and at least one site

// --- Screen-cull classifiers ---
// 1 when the function around pc contains the game's screen-cull pattern.
int ws_cull_site(uint32_t pc);
// 1 when, in addition, the BLTZ at pc is that pattern's cull branch.
int ws_cull_bltz_site(uint32_t pc);
// The value a halfword or word load at pc puts in its register.
uint32_t ws_clip_edge_load(uint32_t pc, uint32_t value);

// --- Backdrop sites ---
// Kind of the ADDU/OR/ADDI/ADDIU at pc (0 none, 1 the smaller use, 2 the
// larger) and its site value.
int ws_backdrop_site_kind(uint32_t pc, uint32_t word, int32_t* value);
// Replaces the result of the backdrop site instruction at pc (kind non-zero).
void ws_backdrop_apply(CPUState* ctx, uint32_t pc, uint32_t word, int kind, int32_t value);
extern int32_t g_ws_bd_from_interp;  // set whenever the interpreter applied a backdrop value

// Backward resolvers over the backdrop window (words copied by the classifier).
int psx_ws_bd_constant(int index, int lo, uint32_t reg, int depth, uint32_t* out);
int psx_ws_bd_camera(int index, int lo, uint32_t reg, int depth);
// Puts a code window in place for the resolvers (tests; the classifier copies its own).
void psx_ws_bd_set_window(const uint32_t* words, int count);

}  // extern "C"
