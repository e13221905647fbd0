// What the GP0 path reads and calls of the widescreen engine while it draws.
// Coordinates are screen space without the draw offset; the operations change
// them in place. Not for use outside gpu/.
#pragma once
#include <cstdint>

namespace gpu {

// Configuration and derived values.
extern int32_t ws_mode;           // 0 off, 1 X-squash, 2 native-wide
extern int32_t ws_xnum, ws_xden;  // X-squash ratio, 1/1 outside mode 1
extern uint32_t ws_anchor_addr;
extern int32_t ws_hud_sprt;
extern int32_t ws_clear_reveal;
extern int32_t ws_local_viewport_cfg;
extern uint32_t ws_view_camera_addr, ws_view_min_addr, ws_view_max_addr, ws_view_active_addr;
extern uint32_t g_bg2d_host_base, g_bg2d_host_size, g_bg2d_host_generation;
extern uint32_t ws_nw_left_hud_packet_lo, ws_nw_left_hud_packet_hi;
extern int32_t ws_shared_ui_copy;  // -1 when not drawing a shared element

// Evidence the GP0 path keeps for the engine.
extern uint32_t s_bg_phase_frame;
extern int32_t s_bg_phase_over;
extern uint32_t ws_last_3d_stamp;
extern uint32_t ws_ovh_frame, ws_ovh_count, ws_ovh_prev, ws_sust_ovh_stamp, ws_last_ovh_stamp;

// A view window: pixels revealed left and right, shift of the wide view,
// and the pads the level cannot fill.
struct WsView {
    int32_t left, right, shift, pad_left, pad_right;
};

enum WsTagTable { WS_TAGS_HUD_ANCHOR, WS_TAGS_BACKGROUND, WS_TAGS_REVEAL_CLEAR, WS_TAGS_SCREEN_MASK };

// GPU reset and state restore.
void ws_reset_frame_evidence();  // stamps, markers, counters, scene latch
void ws_reset_tag_tables();      // valid flags of every tag table
void ws_reset_movie_cache();     // movie-frame cache and the scene hold record

int ws_nw_configured_offset();
int ws_disp_w();
int ws_local_viewport_layout(int* base_x, int* half_width, int* present_width, int* per_side);
int ws_local_viewport_state_ok();  // no state gate, or the guest word matches it
void ws_nw_sync_target();
void ws_view_current(WsView* out);
void ws_view_packet(WsView* out);
int ws_nw_explicit_hud_delta(int* delta);
int ws_nw_hud_shift(int x, int w);
int ws_auto_ui_anchor(int* anchor);
int ws_auto_ui_transform_part(int* x, int n);
void ws_auto_ui_transform_quad(int* x, int* y);
int ws_auto_ui_transform_rect(int* x, int y, int* w, int h);
int ws_sprt_fixed_transform(int* x, int y, int w);
int ws_nw_radial_mask_transform(int* x, int* y);
void ws_expand_fullscreen_rect(int* x, int y, int* w, int h);
void ws_nw_backdrop_stretch_quad(int* x, int* y);
int ws_axis_aligned_quad(const int* x, const int* y);
int ws_tagged_anchor(int* anchor);
int ws_hud_anchor_lookup_result(WsTagTable table, uint32_t addr, int words, uint32_t frame,
                                int* direction);
// A fresh role entry at the packet's header word with the world flag.
int ws_primitive_role_is_world(uint32_t key, uint32_t frame);
// A fresh repeat tag matching the current packet; its repeat step.
int ws_repeat_rect_lookup(uint32_t addr, uint32_t frame, int* step);
// The UI prepass holds a node at this address with its shared flag set.
int ws_ui_prepass_shared(uint32_t addr);
// The thirds rule on (x, w) within a display of base b and width g:
// 0 left third, 1 centre, 2 right third.
int ws_thirds(int x, int w, int b, int g);
// Squash of x about anchor a by ws_xnum/ws_xden, halves away from zero.
int ws_squash_about(int x, int a);

}  // namespace gpu
