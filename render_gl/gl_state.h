// The OpenGL renderer's shared state: the context and window, the internal-
// scale model, the VRAM surfaces, the vertex layouts, the authority flags and
// the coherence records. Every part of the renderer reads and writes these
// directly (main thread only, no locks); they are private to render_gl/.
//
// Colour encoding of every RGBA8 VRAM surface (the high-resolution surface,
// window tiles, native-wide targets, the upload staging texture): a 5-bit
// component c is stored as the byte 8c, whoever writes it (uploads, fills,
// geometry, the textured stage), and bit 15 is alpha (1 set, 0 clear). Packing
// back (byte >> 3) is then exact, and so is the fixed-function blending of two
// such values. Presenting a VRAM surface scales by 255/248 so that 31 shows as
// full white.
#pragma once
#include <cstdint>

#include "render_gl/gl_api.h"
#include "render_gl/gl_renderer.h"

struct SDL_Window;

// An inclusive rectangle of VRAM pixels with a validity flag.
struct GlRect {
    int x0, y0, x1, y1;
    int valid;
};

// --- context and window ---------------------------------------------------------
extern SDL_Window* s_win;
extern void* s_ctx;            // the SDL GL context; null when there is none
extern uint8_t s_raster_ok;    // 1 while the pipeline is ready
extern int s_swap_interval;    // asked of the window system; -1 adaptive
// Mesa's llvmpipe draws on worker threads, and once another framebuffer has
// been drawn to it can answer a read of a surface before the workers have
// finished drawing it (the same read moments later shows the drawing). Reads
// whose pixels become a capture or the CPU copy wait for the workers there.
extern uint8_t s_reads_wait_for_raster;
void gl_wait_before_read(void);

// --- scale model ----------------------------------------------------------------------
extern int s_req_scale;        // requested internal scale
extern int s_out_scale;        // scale drawn for display
extern int s_hr_scale;         // scale of the full-VRAM surface (1 in window mode)
extern int s_hiw;              // window mode: only displayed columns at s_out_scale
extern int s_gl_max_dim;       // GPU surface limit, 0 unknown
extern uint64_t s_vram_budget; // bytes, 0 none
extern int s_scale_clamp_reason;  // 1 texture limit, 2 memory budget, 4 ceiling
extern int s_scale_alloc_retries;
extern float s_shift_hr, s_shift_hi;  // sub-pixel shifts for u_shift

enum { GL_CLAMP_TEXTURE = 1, GL_CLAMP_BUDGET = 2, GL_CLAMP_CEILING = 4 };

// --- surfaces -------------------------------------------------------------------------
extern GLuint s_hr_tex, s_hr_rb, s_hr_fbo;
// The surface's depth-stencil alone (0 when the driver refuses it): stencil
// work drawn there leaves the colour texture out of the driver's queued
// drawing, so a write into it from the CPU need not wait for that work.
extern GLuint s_hr_zs_fbo;
// 1 when the context copies image regions (GL 4.3 or ARB_copy_image), and
// the test seam that turns that off (read at initialisation).
extern int s_copy_image, s_copy_image_wanted;
extern uint64_t s_copies_by_driver;  // copy pieces the driver copied (diagnostic)
// 1 when the context clears texture regions to a value (GL 4.4 or
// ARB_clear_texture), and the test seam that turns that off (read at
// initialisation).
extern int s_clear_texture, s_clear_texture_wanted;
extern uint64_t s_fills_by_driver;  // fill segments the driver wrote into the surface (diagnostic)
// 0 while no drawing that touches the surface's colour may still be queued in
// the driver: set by whatever draws into or reads the surface, cleared by the
// writes and reads from the CPU and the driver's region copies (each of which
// finishes everything queued on it). Only a hint of what a write into the
// surface from the CPU costs.
extern int s_hr_busy;
extern uint64_t s_uploads_beside_drawing;  // rectangles uploaded through the depth-stencil (diagnostic)
extern GLuint s_scratch_tex, s_scratch_fbo;
extern int s_scratch_w, s_scratch_h;
extern GLuint s_raw_tex, s_raw_fbo;  // native 16-bit VRAM (GL_R16UI)
extern GLuint s_up_tex;              // upload staging, RGBA8 1024 x 512
extern GLuint s_up_tex_spare;        // the other staging texture, taken in turn
extern GLuint s_present_tex;         // CPU-side frames
extern int s_present_w, s_present_h;
extern GLuint s_interp_tex[3];
extern GLuint s_hiw_scratch_tex, s_hiw_scratch_fbo;
extern int s_hiw_scratch_w, s_hiw_scratch_h;
extern uint8_t* s_conv;              // 2 MiB conversion buffer of uploads
extern GLenum s_last_fbo_status;

enum { GL_CONV_BYTES = 1024 * 512 * 4 };

// --- vertex layouts -----------------------------------------------------------------
extern GLuint s_geo_vao, s_geo_vbo;      // 24-byte vertices
extern GLuint s_tex_vao, s_tex_vbo;      // 104-byte vertices
extern GLuint s_blit_vao, s_blit_vbo;    // 8-byte vertices
extern GLuint s_empty_vao, s_present_vao;
extern GLuint s_join_vao;                // the untextured program over the textured buffer
extern GLuint s_join_ebo;                // its untextured triangles' vertex indices
extern GLuint s_point_vao, s_point_vbo;  // square sprites as points, in the textured layout
extern float s_point_size_max;           // the driver's largest point (pixels)
// Depth of the next joined-batch triangle (see GLSL_JOIN); 0: the surface's
// depth is not cleared yet.
extern int s_join_depth_next;

enum { GL_GEO_STRIDE = 24, GL_TEX_STRIDE = 104, GL_BLIT_STRIDE = 8 };

// --- authority and state flags ----------------------------------------------------
extern int s_cpu_auth_dual;          // dual raster: the CPU copy is the authority
extern int s_hd_native_authority;    // HD textures active: the CPU copy is the authority
extern int s_depth24_skip_up;        // 24-bit display: CPU writes are not uploaded
extern int s_pass_active;            // a render pass is open
extern uint16_t* s_vram;             // the CPU copy (1024 x 512), null until the back end binds it
extern int s_stencil_valid;          // the stencil mirrors the mask bits
extern GlRect s_stencil_stale;       // drawn since the last stencil rebuild (scales above 1)
extern GLuint s_selected_bank_tex;   // texture bank of the drawing path, 0 none
extern int s_selected_bank_live_clut;

// --- window tiles (window mode) -------------------------------------------------------
struct GlHiwTile {
    int x0, x1;  // VRAM columns, half-open
    GLuint tex, fbo, rb;
};
extern GlHiwTile s_hiw_t[4];
extern int s_hiw_n;
extern int s_hiw_last_x0, s_hiw_last_x1;  // column range of the last presented tile
extern int s_hiw_grows;
extern int s_hiw_refused_logged, s_hiw_scratch_refused_logged, s_scratch_refused_logged;

// --- native-wide targets --------------------------------------------------------------
extern int g_wide_w, g_wide_off;
extern GLuint g_wide_cur;
extern int g_wide_cur_base;
extern GLuint s_wide_fbo[4], s_wide_tex[4], s_wide_rb[4];
extern int s_wide_base[4];
extern int s_wide_refused_logged;

// --- coherence records ----------------------------------------------------------------
extern int s_gpu_dirty;           // GL holds drawing the CPU copy lacks
extern GlRect s_cpu_dirty;        // stale part of the CPU copy; invalid = all of it
extern GlRect s_pack_dirty;       // high-resolution area not yet packed into s_raw_tex
extern GlRect s_up_rects[16];     // pending CPU-to-GL uploads
extern int s_up_nrects;
extern GlRect s_d24_skip_fb;      // 24-bit scan-out bands GL did not keep
extern uint64_t s_present_dirty[32];  // bit x/16 of word y/16: tile changed since presented
extern uint64_t s_probe_dirty_marks;
extern uint64_t s_probe_skip, s_probe_swap;
extern int s_force_present_remaining;
extern int s_last_present_path;   // -1 nothing presented / invalidated
extern uint64_t s_rt_up_diag[6];  // flushes, rectangles, pixels, convert, upload, copy ticks

using GlCohRecord = GlCoherenceRecord;
static_assert(sizeof(GlCohRecord) == 16, "coherence records are 16 bytes");
enum { GL_COH_RING = 65536 };
extern GlCohRecord s_coh_ring[GL_COH_RING];
extern uint64_t s_coh_seq;

enum {
    GL_COH_UPLOAD = 1,
    GL_COH_FILL = 2,
    GL_COH_COPY_SRC = 3,
    GL_COH_COPY_DST = 4,
    GL_COH_PRIM = 5,
    GL_COH_PACK = 6,
    GL_COH_READBACK = 7,
    GL_COH_PRESENT = 8,
    GL_COH_TRANSFER_IN = 9,
    GL_COH_PEEK = 10,
    GL_COH_DIFF = 11,
};

// Test seam: surface allocation fails at this scale and above (0 = never).
extern int g_gl_test_fail_surface_from;
