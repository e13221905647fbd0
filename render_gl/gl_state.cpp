/*
 * Gives the renderer's shared variables their storage and their values from before any set-up has
 * run. The initialisers are constants, so no code runs here and other static initialisers can rely
 * on these values. Object names and sizes of 0 mean that nothing has been created yet, and scales
 * start at 1.
 */
#include "render_gl/gl_state.h"

SDL_Window* s_win = nullptr;
void* s_ctx = nullptr;
uint8_t s_raster_ok = 0;
int s_swap_interval = 1;
uint8_t s_reads_wait_for_raster = 0;

int s_req_scale = 1;
int s_out_scale = 1;
int s_hr_scale = 1;
int s_hiw = 0;
int s_gl_max_dim = 0;
uint64_t s_vram_budget = 2147483648ull;
int s_scale_clamp_reason = 0;
int s_scale_alloc_retries = 0;
// Just under half a pixel: 0.5 - 0.015625 = 0.484375, the value for scale 1.
float s_shift_hr = 0.5f - 1.0f / 64.0f;
float s_shift_hi = 0.5f - 1.0f / 64.0f;

GLuint s_hr_tex = 0, s_hr_rb = 0, s_hr_fbo = 0;
GLuint s_hr_zs_fbo = 0;
int s_copy_image = 0, s_copy_image_wanted = 1;
uint64_t s_copies_by_driver = 0;
int s_clear_texture = 0, s_clear_texture_wanted = 1;
uint64_t s_fills_by_driver = 0;
// Starts at 1, so the surface counts as busy until a write or read from the CPU has shown
// otherwise.
int s_hr_busy = 1;
uint64_t s_uploads_beside_drawing = 0;
GLuint s_scratch_tex = 0, s_scratch_fbo = 0;
int s_scratch_w = 0, s_scratch_h = 0;
GLuint s_raw_tex = 0, s_raw_fbo = 0;
GLuint s_up_tex = 0, s_up_tex_spare = 0;
GLuint s_present_tex = 0;
int s_present_w = 0, s_present_h = 0;
GLuint s_interp_tex[3] = {};
GLuint s_hiw_scratch_tex = 0, s_hiw_scratch_fbo = 0;
int s_hiw_scratch_w = 0, s_hiw_scratch_h = 0;
uint8_t* s_conv = nullptr;
GLenum s_last_fbo_status = 0;

GLuint s_geo_vao = 0, s_geo_vbo = 0;
GLuint s_tex_vao = 0, s_tex_vbo = 0;
GLuint s_join_vao = 0, s_join_ebo = 0;
GLuint s_point_vao = 0, s_point_vbo = 0;
float s_point_size_max = 0.0f;
int s_join_depth_next = 0;
GLuint s_blit_vao = 0, s_blit_vbo = 0;
GLuint s_empty_vao = 0, s_present_vao = 0;

int s_cpu_auth_dual = 0;
int s_hd_native_authority = 0;
int s_depth24_skip_up = 0;
int s_pass_active = 0;
uint16_t* s_vram = nullptr;
int s_stencil_valid = 0;
GlRect s_stencil_stale = {};
GLuint s_selected_bank_tex = 0;
int s_selected_bank_live_clut = 0;

GlHiwTile s_hiw_t[4] = {};
int s_hiw_n = 0;
int s_hiw_last_x0 = 0, s_hiw_last_x1 = 0;
int s_hiw_grows = 0;
int s_hiw_refused_logged = 0, s_hiw_scratch_refused_logged = 0, s_scratch_refused_logged = 0;

int g_wide_w = 0, g_wide_off = 0;
GLuint g_wide_cur = 0;
int g_wide_cur_base = 0;
GLuint s_wide_fbo[4] = {}, s_wide_tex[4] = {}, s_wide_rb[4] = {};
int s_wide_base[4] = {-1, -1, -1, -1};
int s_wide_refused_logged = 0;

int s_gpu_dirty = 0;
// Starts invalid, which for this rectangle means the whole copy and not an empty area; s_gpu_dirty
// at 0 is what says that nothing is stale.
GlRect s_cpu_dirty = {};
GlRect s_pack_dirty = {};
GlRect s_up_rects[16] = {};
int s_up_nrects = 0;
GlRect s_d24_skip_fb = {};
// 1024 / 16 = 64 tiles fill the bits of one word, and 512 / 16 = 32 rows give the 32 words.
uint64_t s_present_dirty[32] = {};
uint64_t s_probe_dirty_marks = 0;
uint64_t s_probe_skip = 0, s_probe_swap = 0;
int s_force_present_remaining = 0;
int s_last_present_path = -1;
uint64_t s_rt_up_diag[6] = {};

// 1 MiB in zero-initialised storage: its pages cost nothing until written.
GlCohRecord s_coh_ring[GL_COH_RING];
uint64_t s_coh_seq = 0;

int g_gl_test_fail_surface_from = 0;
