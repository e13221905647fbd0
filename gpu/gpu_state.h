// The GPU's register file, VRAM and GP0 stream state, shared by the files of
// the GPU module (core registers, GP0 stream, dispatcher, drawing commands).
// Not for use outside gpu/.
#pragma once
#include <cstdint>

namespace gpu {

inline constexpr uint32_t kUnknownSource = 0xFFFFFFFFu;

extern uint16_t vram[1024 * 512];

// Drawing environment (GP0 E1-E6 and textured primitives).
extern uint32_t texpage_x, texpage_y, semi_transparency, texpage_colors;
extern uint32_t dither_enabled, draw_to_display, texture_disable;
extern uint32_t texture_window_value;
extern uint32_t set_mask_bit, check_mask_bit, reverse_flag;
extern uint32_t draw_area_left, draw_area_top, draw_area_right, draw_area_bottom;
extern int32_t draw_offset_x, draw_offset_y;

// Display controller (GP1).
extern uint32_t display_area_x, display_area_y;
extern uint32_t h_display_x1, h_display_x2, v_display_y1, v_display_y2;
extern uint32_t hres1, hres2, vres, video_mode, display_depth;
extern uint32_t vertical_interlace, interlace_field, display_disabled;
extern uint32_t irq1_flag, dma_direction, lcf, gpuread_latch;

extern uint32_t s_power_on_video_mode;
extern uint32_t gpustat_poll_count;

// Most recent distinct display-origin x positions, oldest first.
extern uint32_t ws_fb_base[4];
extern uint32_t ws_fb_n;

// 24-bit display tracking.
extern uint32_t s_d24_upload_x1;
extern int32_t s_d24_present_hold;
extern uint32_t s_d24_prev_disp_h;

// GP0 stream.
enum Gp0State { GP0_IDLE = 0, GP0_COLLECT = 1, GP0_CPU_TO_VRAM = 2, GP0_POLYLINE = 3,
                GP0_SHADED_POLYLINE = 4 };
extern int gp0_state;
extern uint32_t gp0_cmd_buf[16];
extern int gp0_words_collected, gp0_words_needed;
extern uint32_t gp0_next_source_addr, gp0_cmd_source_addr;
extern uint16_t polyline_color, polyline_prev_c;
extern int polyline_prev_x, polyline_prev_y, polyline_semi_trans, polyline_has_prev;
extern uint16_t vram_write_x, vram_write_y, vram_write_w, vram_write_h;
extern uint16_t vram_write_col, vram_write_row;
extern int vram_write_remaining;
extern uint16_t vram_read_x, vram_read_y, vram_read_w, vram_read_h;
extern uint16_t vram_read_col, vram_read_row;
extern uint32_t vram_read_active;
extern uint16_t gp0_ot_rank;  // ordering-table rank of the linked-list node being executed

// Counters.
extern uint64_t gp0_write_count;
extern uint32_t gp0_opcode_count[256];
extern uint64_t gp0_nop_count, gp0_fill_count, gp0_draw_count, gp0_env_count, gp0_copy_count;

// Drawing-offset statistics of the current frame (E5) and of the last one.
extern int32_t g_doff_min_this, g_doff_max_this;
extern uint32_t g_doff_cnt_this;
extern int32_t g_doff_min_last, g_doff_max_last;
extern uint32_t g_doff_cnt_last;

// Split-screen evidence: this frame's record (E3/E4) and the recent ages.
struct SplitTrace {
    uint8_t left, right;
    uint16_t width, height;
};
extern SplitTrace split_trace_this;
extern uint8_t split_recent_left_age, split_recent_right_age;  // 255 = never
extern uint32_t split_recent_display_w, split_recent_display_h;

// Precision and texture correction switches and their counters.
extern int s_texture_correction_enabled;
extern int s_native_wide_projection_correction;
extern uint64_t s_native_wide_projection_vertices;
extern uint64_t s_texcorr[5];  // calls, applied, disabled, no source, no depth

// Shaded-quad capture.
struct ShadedQuadRecord {
    int32_t x[4], y[4];
    uint32_t c[4];
};
extern bool sq_cap_armed;
extern uint32_t sq_cap_count;
extern ShadedQuadRecord sq_cap_buf[32];

// Capture records of VRAM transfers.
struct A0Record {
    uint16_t x, y, w, h;
    uint32_t first_words[4];
    uint32_t word_count;
    uint32_t func;
    uint32_t sp, ra, s1, s2, a0, a1;
    uint32_t frame;
    uint32_t stack[10];
};
struct C0Record {
    uint16_t x, y, w, h;
    uint32_t func, sp, s1;
    uint32_t first_words[4];
    uint32_t word_count;
    uint32_t frame;
};
extern A0Record a0_history[128];
extern uint32_t a0_history_count;
extern int a0_capture_slot;  // -1 = none
extern C0Record c0_history_fwd[256];
extern uint64_t c0_history_count_fwd;
extern int c0_capture_slot_fwd;  // -1 = none

// Low 32 bits of the host frame counter.
uint32_t current_frame();
// 24-bit GP0 colour to a 15-bit VRAM colour.
inline uint16_t rgb24_to_15(uint32_t c)
{
    return static_cast<uint16_t>(((c & 0xFF) >> 3) | (((c >> 8) & 0xFF) >> 3) << 5 |
                                 (((c >> 16) & 0xFF) >> 3) << 10);
}
inline int32_t sign_extend(uint32_t v, int bits)
{
    const uint32_t m = 1u << (bits - 1);
    v &= (1u << bits) - 1;
    return static_cast<int32_t>((v ^ m) - m);
}

// The fatal halt for unrecognised commands ("GPU GP0 unknown command ...").
[[noreturn]] void fatal_command(const char* what, uint32_t opcode, uint32_t word);

// GP0 stream entry points used by the dispatcher.
int gp0_command_word_count(uint8_t opcode);
void gp0_execute_command();
void gp0_commit_cpu_to_vram();
void parse_vertex(uint32_t word, int* x_out, int* y_out);
void gp0_setup_cpu_to_vram();
void gp0_setup_vram_to_cpu();

// The opcode switch and its command families.
void gp0_dispatch_command(uint8_t opcode);
void gp0_polygon(uint8_t opcode);
void gp0_exec_fill_rect();
void gp0_exec_draw_mode();
void gp0_exec_draw_area_tl();
void gp0_exec_draw_area_br();
void gp0_exec_draw_offset();
void gp0_line(uint8_t opcode);
void gp0_rectangle(uint8_t opcode);
void gp0_copy_rect();
void split_trace_note_draw_area();

// Netplay holds an owed present back during a memory-card transfer and while
// the guest sits at one of two game addresses (the interrupted code's resume
// address, else the last interrupt check, else the rollback layer's block).
bool present_held_for_netplay(int card_hold, uint32_t resume_pc, uint32_t last_check_pc,
                              uint32_t sticky_pc);

// Drawing-area helpers shared by polygons, lines and rectangles.
int draw_area_out_bbox(const int* x, const int* y, int n);
int draw_area_wide_x_margin();
// The horizontal accept range [left', right'] of draw_area_out_bbox.
void draw_area_wide_range(int* left, int* right);
// The picture width W: local-viewport width, else the display width (0 kept).
int picture_width();

}  // namespace gpu
