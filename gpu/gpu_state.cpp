// Storage of the GPU's register file and stream state. Everything starts
// zeroed with the process; gpu_init gives the power-on values.
#include "gpu/gpu_state.h"

#include "debug/debug_server.h"

namespace gpu {

// Defines the variables the GPU module shares: picture memory, register values, the position in
// the command stream, counters and capture buffers. They are plain globals without locking, so a
// change made by one function is seen by the next one that reads them. VRAM is 512 lines of 1024
// pixels of 16 bits, stored line by line, so the pixel at x 3, y 2 is element 2 * 1024 + 3 = 2051.
uint16_t vram[1024 * 512];

uint32_t texpage_x, texpage_y, semi_transparency, texpage_colors;
uint32_t dither_enabled, draw_to_display, texture_disable;
uint32_t texture_window_value;
uint32_t set_mask_bit, check_mask_bit, reverse_flag;
uint32_t draw_area_left, draw_area_top, draw_area_right, draw_area_bottom;
int32_t draw_offset_x, draw_offset_y;

uint32_t display_area_x, display_area_y;
uint32_t h_display_x1 = 512, h_display_x2 = 3072, v_display_y1 = 16, v_display_y2 = 256;
uint32_t hres1, hres2, vres, video_mode, display_depth;
uint32_t vertical_interlace, interlace_field, display_disabled = 1;
uint32_t irq1_flag, dma_direction, lcf, gpuread_latch;

uint32_t s_power_on_video_mode;
uint32_t gpustat_poll_count;

uint32_t ws_fb_base[4];
uint32_t ws_fb_n;

uint32_t s_d24_upload_x1;
int32_t s_d24_present_hold;
uint32_t s_d24_prev_disp_h;

int gp0_state;
uint32_t gp0_cmd_buf[16];
int gp0_words_collected, gp0_words_needed;
uint32_t gp0_next_source_addr = kUnknownSource, gp0_cmd_source_addr = kUnknownSource;
uint16_t polyline_color, polyline_prev_c;
int polyline_prev_x, polyline_prev_y, polyline_semi_trans, polyline_has_prev;
uint16_t vram_write_x, vram_write_y, vram_write_w, vram_write_h;
uint16_t vram_write_col, vram_write_row;
int vram_write_remaining;
uint16_t vram_read_x, vram_read_y, vram_read_w, vram_read_h;
uint16_t vram_read_col, vram_read_row;
uint32_t vram_read_active;
uint16_t gp0_ot_rank = 0xFFFF;

uint64_t gp0_write_count;
uint32_t gp0_opcode_count[256];
uint64_t gp0_nop_count, gp0_fill_count, gp0_draw_count, gp0_env_count, gp0_copy_count;

// An empty range, with the minimum at the top and the maximum at the bottom, so that the first
// offset compared against it replaces both.
int32_t g_doff_min_this = 0x7FFFFFFF, g_doff_max_this = -0x7FFFFFFF;
uint32_t g_doff_cnt_this;
int32_t g_doff_min_last, g_doff_max_last;
uint32_t g_doff_cnt_last;

SplitTrace split_trace_this;
uint8_t split_recent_left_age = 255, split_recent_right_age = 255;
uint32_t split_recent_display_w, split_recent_display_h;

int s_texture_correction_enabled;
int s_native_wide_projection_correction;
uint64_t s_native_wide_projection_vertices;
uint64_t s_texcorr[5];

bool sq_cap_armed;
uint32_t sq_cap_count;
ShadedQuadRecord sq_cap_buf[32];

A0Record a0_history[128];
uint32_t a0_history_count;
// Zero is a valid index into a0_history, so -1 has to stand for no capture.
int a0_capture_slot = -1;
C0Record c0_history_fwd[256];
uint64_t c0_history_count_fwd;
int c0_capture_slot_fwd = -1;

// Unsigned subtraction of two results still gives the right distance across the wrap, as long as
// the frames are less than 2^32 apart.
uint32_t current_frame() { return static_cast<uint32_t>(s_frame_count); }

}  // namespace gpu
