// The OpenGL back end's drawing path: the drawing state the back-end table's
// setters keep, untextured geometry and the two vertex batches, textured
// primitives, the mask-bit stencil and the native-wide targets. Private to
// render_gl/ (main thread only).
//
// Colours reach the GL copies in the VRAM encoding of gl_state.h: a 5-bit
// component c is the byte 8c (c * 8 / 255 as a float), fills included.
#pragma once
#include <cstdint>

#include "render_gl/gl_rect_list.h"
#include "render_gl/gl_state.h"

// --- drawing state (set by the table's setters) -----------------------------------
extern int s_tex_filter;            // 0 nearest, 1 bilinear, 2 stable
extern int s_semi_en, s_semi_mode;  // semi-transparency on, mode 0..3
extern int s_mask_set, s_mask_check;
extern int s_tw_mask_x, s_tw_mask_y, s_tw_off_x, s_tw_off_y;
extern int s_mod_r, s_mod_g, s_mod_b, s_mod_raw;
extern int s_pc_valid;              // precise positions for the next triangle
extern float s_pc_x[3], s_pc_y[3];
extern int s_pq_valid;              // perspective weights for the next triangle
extern float s_pq[3];
extern int s_projected_uv_valid;    // projected texture coordinates for the next triangle
extern float s_projected_u[3], s_projected_v[3];
extern int s_area_x1, s_area_y1, s_area_x2, s_area_y2;  // inclusive

// The texture window packed as a vertex carries it.
inline int gl_texture_window_word(void)
{
    return s_tw_mask_x | s_tw_mask_y << 5 | s_tw_off_x << 10 | s_tw_off_y << 15;
}
// A 5-bit component in the VRAM encoding.
inline float gl_c5(int c) { return (float)(c & 31) * (8.0f / 255.0f); }
// GL leads: none of the CPU-authority flags is set.
inline bool gl_leads(void) { return !(s_cpu_auth_dual || s_hd_native_authority || s_depth24_skip_up); }

// --- geometry and batches ------------------------------------------------------------
enum { GL_FB_CAP = 8190, GL_TB_CAP = 8190, GL_FB_LINES = 1365 };

// Untextured primitive: GL_TRIANGLES with 3 vertices or GL_LINES with 2; VRAM
// pixel positions, 15-bit colours; semi -1 or 0..3.
void gpu_geometry(unsigned mode, const int* xs, const int* ys, const uint16_t* colours, int count, int semi);
// Binds the high-resolution surface with its full viewport and scissoring
// on; a non-zero argument scissors the drawing area.
void hr_begin(int scissor);
// The blending of a semi-transparency mode (off for m < 0).
void gl_blend_for(int m);
// The stencil state of the mask bits for a draw with these bits.
void gl_mask_stencil(int mask_set, int mask_check);
// Blending, stencil and scissor off, after a copy, a stencil rebuild, a tile
// replay or a wide fill (batches and lines drawn at once leave their state
// as it is, see flush_flat_batch). The draw's framebuffer, vertex array and
// program stay bound: every GL user binds the framebuffer it draws, clears,
// blits or reads through (the window's included) and every draw its own
// vertex array and program, and switching them off and on again makes the
// driver revalidate its framebuffer, vertex and shader state at the next
// draw.
void gl_draw_reset(void);
// Binds `fbo` with a w x h viewport for a plain draw: scissor, blending and
// stencil off, every colour channel written.
void gl_plain_target(GLuint fbo, int w, int h);
// A primitive's bounding box into the dirty records (2 or 3 vertices);
// `sets_stencil`: the primitive may set stencil bit 0 (stencil_ones_add).
void mark_prim_dirty(const int* xs, const int* ys, int count, int sets_stencil);
// The pass sequence of one textured draw of `count` vertices from vertex 0.
void tex_draw_passes_ex(int count, int semi, int mask_set, int mask_check, int track_stencil);

// The textured batch, filled by the textured primitives.
struct GlTexBatchKey {
    int semi;  // -1 none, 0..3, 4 single pass
    int mask, filter, gate;
    GLuint bank_tex;
    int bank_live_clut;
    GLuint hd_tex;
    int twin;
};
extern float* s_tb;  // GL_TB_CAP vertices of 26 floats
extern int s_tb_n;
extern GlTexBatchKey s_tb_key;
enum { GL_TEX_FLOATS = 26 };
// An untextured triangle (geometry colours, semi -1 or 0..3, backdrop gate)
// appended to the open textured batch when it can draw there exactly as the
// flat batch would draw it: an opaque batch with the same mask-set flag, no
// mask check (checked textured draws mark the stencil in a second pass, after
// the whole batch), and drawn on the surface alone. Returns whether it was.
// Alternating textured and untextured primitives then share one draw.
bool gl_tex_batch_take_flat(const int* xs, const int* ys, const uint16_t* cs, int semi, int gate);
// What the open textured batch holds besides textured triangles: untextured
// ones (joined), perspective vertices.
extern int s_tb_joined, s_tb_perspective;
// The vertex indices of the open batch's untextured triangles, in order: the
// untextured pass of a split batch draws them alone (the vertex index keeps
// each triangle's depth), not every vertex of the batch.
extern uint16_t s_tb_flat_idx[GL_TB_CAP];
extern int s_tb_flat_n;
// What the open batch's textured primitives use (GL_TB_NEEDS_ bits): the
// nearest-only program's variant leaves out what none of them does (WRAP: a
// sprite taken as a point reads texels across its page's or VRAM's edge).
enum { GL_TB_NEEDS_PALETTE = 1, GL_TB_NEEDS_WINDOW = 2, GL_TB_NEEDS_MODULATION = 4, GL_TB_NEEDS_WRAP = 8 };
extern int s_tb_needs;
// The variant the last batch drawn with the nearest-only program asked for
// (GL_TEXV_ bits), -1 before one.
extern int s_tex_variant_last;
// The open batch's textured triangles, and its square sprites kept a second
// time as points (one vertex each in the textured layout: the centre, the
// side in a_q, the index of the sprite's second triangle in a_hd_source.x).
// A batch whose textured triangles are all such sprites, drawn opaque and
// unchecked, draws them as points: one primitive each instead of two, whose
// inner blocks the driver shades whole (a diagonal leaves them partial).
extern float* s_tp;  // GL_TB_CAP / 2 vertices
extern int s_tp_n, s_tb_textured;
extern uint64_t s_point_draws;  // batches drawn as points
// Joined batches drawn as two passes, one per program (see flush_tex_batch).
extern uint64_t s_join_split_draws;
// The largest joined-batch depth (triangles) before the depth is cleared again.
enum { GL_JOIN_DEPTH_LIMIT = (1 << 21) - 1 };

// The active render pass's rectangle and the count of refused writes.
extern int s_pass_x, s_pass_y, s_pass_w, s_pass_h;
extern int s_pass_leaks;

// Counters read by the diagnostics and the tests.
extern uint64_t s_batch_total, s_batch_reason[7];
extern uint64_t s_fb_flushes;  // flat batch draws (flushes that drew something)
extern uint64_t s_scene_prims, s_scene_prims_tex;
extern uint64_t s_bdg_applied;
// The flat batch holds lines (line mode, scale 1 with a native-wide target).
int gl_flat_batch_has_lines(void);
extern int s_twin_batching;

// --- textured primitives -------------------------------------------------------------------
// Three-element arrays; colours nine floats (r, g, b per vertex, 0..1); semi
// -1 or 0..3; limits null or umin, vmin, umax, vmax.
void gpu_textured_triangle(const int* xs, const int* ys, const int* us, const int* vs, const float* colours,
                           int page, int clut_x, int clut_y, int raw, int semi, const int* limits);
void gpu_textured_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x, int clut_y,
                       int page, int semi);

// The HD replacement cache: the texture for an image identified by two words
// (uploaded on a miss, evicting the least recently used entries), 0 when it
// cannot be cached. `pixels` are RGBA8 rows of exactly w * 4 bytes.
GLuint gl_hd_cache_texture(uint64_t id0, uint64_t id1, const void* pixels, int w, int h);
int gl_hd_cache_count(void);
uint64_t gl_hd_cache_bytes(void);
void gl_hd_cache_release_all(void);

// --- mask-bit stencil ---------------------------------------------------------------------
// The target's stencil from its colour's alpha (`tex` is its colour texture).
void rebuild_target_stencil(GLuint fbo, GLuint tex, int w, int h);
void rebuild_target_stencil_tiled(GLuint fbo, GLuint tex, int w, int h, int x, int y, int rw, int rh);
// Texels [x, x + w) x [y, y + h) of `tex` into the scratch's origin, drawn:
// a blit into the scratch makes software drivers finish every queued draw
// before copying, a draw is queued after them like any other.
void gl_grab_to_scratch(GLuint tex, int x, int y, int w, int h);
// Checking starts: rebuilds the stencil from the mask bits when it may have drifted.
void gl_stencil_check_starts(void);
// Where stencil bit 0 (and alpha) of the high-resolution surface may be 1:
// at most GL_STENCIL_ONES rectangles (inclusive VRAM pixels), outside which
// both are 0. Every write that can set the mask bit adds its rectangle (a
// rebuild from alpha adds none: alpha is 1 only where such a write went); a
// fill clears the stencil only where it meets them.
enum { GL_STENCIL_ONES = GL_RECT_LIST_CAP };
void stencil_ones_add(int x0, int y0, int x1, int y1);
void stencil_ones_reset(void);
// The parts of the rectangles inside x0, y0 .. x1, y1 (into `out`; their
// count returned); the rectangles that area covers whole are dropped.
int stencil_ones_meet(int x0, int y0, int x1, int y1, GlRect* out);
// Whether the stencil is 0 all over x0, y0 .. x1, y1 (none of the
// rectangles meets it).
bool stencil_ones_none_in(int x0, int y0, int x1, int y1);
extern uint64_t s_stencil_rebuilds;
// Grows a scratch texture to at least the needed size (1 when it is).
int stage_tex_grow(GLuint tex, int* w, int* h, int need_w, int need_h, const char* label, int* logged);

// The stencil of a copy's second pass (source texels with the mask bit).
void gl_copy_set_bit_pass_stencil(void);
// The two passes of a copy (texels without, then with the mask bit) over a
// quad of VRAM pixels [x0, x1) x [y0, y1), with the bound copy program,
// vertex array and buffer; `stp_loc` is the program's pass uniform.
void gl_copy_quad_passes(GLint stp_loc, int x0, int y0, int x1, int y1);

// --- native-wide targets -----------------------------------------------------------------
GLuint wide_fbo_for(int base);
void wide_free_all(void);
extern int s_wide_suppress;
extern int s_ws_ablate;
extern uint64_t s_cw_wide_cfgs, s_cw_wide_sets, s_cw_wide_clears, s_cw_fbo_creates;
// The backdrop gate of a primitive's vertices (0 none).
int gl_backdrop_gate(const int* xs, int count, int textured);
int gl_wide_view_enabled(void);
int gl_wide_view_shift(void);
// Whether a flushed run of vertices (x first, `stride` floats apart) also
// goes to the current native-wide target.
bool gl_wide_draw_wanted(const float* v, int n, int stride, int gate);
// Binds the current target with the programs' wide mapping (textured: the
// textured program, else the geometry one); the end restores the VRAM
// mapping and binds the high-resolution surface again.
void gl_wide_target_begin(int gate, int textured);
void gl_wide_target_end(int textured);
// A queued tile command's native-wide target, x offset and stretch.
struct GlHiwCommand;
void gl_wide_command_target(GlHiwCommand* c, int gate);
// A flat rectangle over the whole 4:3 band: drawn on the surface and across
// the full width of the current target; false when it does not cover the band.
bool gl_wide_full_width_fill(int x, int y, int w, int h, uint16_t colour, int semi);
// Slots 32 to 39 of the back-end table.
void glb_wide_configure(int width, int offset);
void glb_wide_set_view(int enabled, int shift, int pad_left, int pad_right);
void* glb_wide_set_target(int base);
void glb_wide_disable_target(void);
void* glb_wide_clear(int base, int y, int h, uint16_t pixel);
void* glb_wide_clear_margins(int base, int y, int h, uint16_t pixel, int sides);
int glb_render_wide_display(uint32_t* out, int stride_bytes, int base, int y, int h);
int glb_wide_dump_full(uint32_t* out, int max_pixels, int* width_out, int* height_out, int base);
