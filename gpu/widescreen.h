// The widescreen engine's public entry points: configuration from start-up,
// the DMA controller's linked-list hooks, and the queries that translated
// code, the GTE, the interpreter and the host frame make.
//
// Mode 0 is plain 4:3; 1 squashes guest X coordinates into the 4:3 frame
// (which the presenter stretches); 2 renders extra columns on both sides.
#pragma once
#include <cstdint>

extern "C" {

typedef int (*GpuWsScenePredicate)(void);
typedef int (*GpuWsWorldScenePredicate)(int, int);

// --- configuration -----------------------------------------------------------
// Display aspect num:den (<= 0 means 4:3), HUD anchor halfword address, the
// fixed-sprite squash flag and the mode (0, 1, 2). Returns the mode.
int gpu_ws_configure(int num, int den, uint32_t anchor_addr, int hud_sprt, int mode);
int gpu_ws_set_full_2d(int flag);
int gpu_ws_set_gte_game_mode(int flag);
int gpu_ws_set_gameplay_state_gate(uint32_t addr, const uint32_t* values, int count);
int gpu_ws_set_margin_override(int pixels);
int gpu_ws_set_cull_guard_pixels(int pixels);
int gpu_ws_set_activation_guard_pixels(int pixels);
int gpu_ws_set_precise_nclip(int flag);
int gpu_ws_set_auto_ui_squash(int flag);
int gpu_ws_set_auto_ui_in_place(int flag);
int gpu_ws_set_clear_reveal(int flag);
int gpu_ws_set_nw_hud_corners(int flag);
int gpu_ws_set_nw_hud_tag_rects(int flag);
int gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi);
int gpu_ws_set_nw_backdrop(int flag);
int gpu_ws_set_nw_flat_backdrop(int flag);
int gpu_ws_nw_flat_backdrop_enabled(void);
int gpu_ws_set_nw_phase_backdrop(int flag);
int gpu_ws_set_nw_textured_edges(int flag, int percent);
int gpu_ws_set_local_viewport_native_wide(int flag);
int gpu_ws_set_local_viewport_state_gate(uint32_t addr, const uint32_t* values, int count);
int gpu_ws_set_local_viewport_width_sites(const uint32_t* sites, int count);
int gpu_ws_set_netplay_local_viewport(int enable, int local_port);
int gpu_ws_set_native_scene_predicate(GpuWsScenePredicate fn);
void psx_mod_set_world_scene_predicate(GpuWsWorldScenePredicate fn);
void psx_mod_set_retained_scene_predicate(GpuWsScenePredicate fn);
// Background streaming layout: layer base, ring base, map-size address,
// layer-stride address, ring columns, layer count, layer record stride, packet cap.
void gpu_ws_bg2d_configure(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr,
                           uint32_t layer_stride_addr, uint32_t ring_cols, uint32_t layer_count,
                           uint32_t layer_struct_stride, uint32_t packet_cap);

// --- DMA channel 2 linked lists ------------------------------------------------
void gpu_ws_begin_linked_list(void);
void gpu_ws_prepass_linked_list(uint32_t start_addr);
void gpu_ws_validate_linked_list_header(uint32_t node_addr, uint32_t header);
void gpu_ws_validate_linked_list_node(uint32_t node_addr, uint32_t word_count);
// 1 when the two hooks above do anything; else a walk may pass nodes without them.
int gpu_ws_validates_linked_lists(void);
void gpu_ws_restore_linked_list_rank(int32_t rank);
void gpu_ws_end_linked_list(void);

// --- primitive tags (mods, per-game hooks) ---------------------------------
// Both answer 0 for a null address.
int gpu_ws_tag_hud_primitive(uint32_t node_addr, int direction);
int gpu_ws_tag_world_primitive(uint32_t node_addr, int flag);
void gpu_ws_tag_hud_prim(uint32_t node_addr, int direction);
void gpu_ws_tag_screen_mask_quad(uint32_t node_addr);
void gpu_ws_tag_radial_screen_mask_quad(uint32_t node_addr, float scale);

// --- queries -------------------------------------------------------------------
// 1 when this frame is presented as plain 4:3 (always 0 in mode 0).
int gpu_ws_present_native_43(void);
// The widening margin in pixels (0 while the picture is not widened).
int psx_ws_x_margin(void);
// A screen-edge constant moved outward by the margin (0 stays 0).
int32_t psx_ws_screen_x_bound(int32_t edge);
// 1 when the command being drawn carries a fresh HUD sprite tag.
int psx_ws_prim_is_tagged(void);
// The GTE reports every perspective projection with its vertex count.
void psx_ws_note_gte_project(int vertices);
int gpu_ws_precise_nclip_enabled(void);
int gpu_ws_configured_x_reveal(void);
// Preloads backdrops for the adaptive aspect (-2 while on, 0 off).
int gpu_ws_set_adaptive_backdrop_preload(int on);
int gpu_ws_display_width(void);
int gpu_last_frame_vertical_split_screen(void);

// The engine's diagnostic record (host frame, debug server).
typedef struct GpuWsDebug {
    int32_t squash_ratio_set;     // ratio is not the identity
    int32_t squash_active;        // ... and not presenting 4:3
    int32_t gameplay_detected;
    int32_t presenting_43;
    int32_t margin;
    int32_t activation_margin;
    int32_t xnum, xden, mode;
    int32_t nw_extra;             // native-wide extra width 2 x O
    int32_t view_valid;
    int32_t view[5];              // left, right, shift, pad left, pad right
    uint64_t frame;
    uint32_t host_arena_generation;
    int32_t last_tag_stamp;
    int32_t last_3d_stamp;
    int32_t gte_prev_verts;
    int32_t sust_world3d_stamp;
    int32_t prev_offscreen_polys;
    int32_t sust_ovh_stamp;
    int32_t auto_ui_squash, auto_ui_in_place, auto_ui_dense;
    int32_t prepass_rank;         // -1 for none
    uint64_t auto_ui_candidates, auto_ui_transforms;
    uint64_t cone[8];             // calls, margin-inactive, own result, visible, guard,
                                  // hysteresis, rejected outside, rejected by a full queue
    uint32_t queue_high_water[3];
    uint64_t angle_calls, angle_identity_calls;
    uint32_t angle_max_in, angle_max_out;
} GpuWsDebug;
// Fills the record (nothing for null).
void gpu_ws_get_debug(GpuWsDebug* out);
// Mode 2 and not presenting 4:3: the host frame presents native-wide.
int gpu_ws_native_wide_active(void);
// The native-wide extra width (both sides), 0 when not native-wide or presenting 4:3.
int gpu_ws_nw_extra(void);

// What the OpenGL back end asks of the widescreen engine for native-wide
// draws: backdrop stretching (on, percentage, phase mode and its threshold,
// textured-edge percentage), whether the current primitive lies in the
// backdrop, the netplay local viewport's width (below 1: none) and whether
// the background needs the full composite.
extern int g_ws_bd_stretch_on, g_ws_bd_stretch_pct, g_ws_bd_phase_mode, g_ws_bd_phase_thresh, g_ws_tex_edge_pct;
int psx_ws_prim_in_backdrop(void);
int gpu_ws_netplay_local_viewport_width(void);
int gpu_ws_background_requires_full_composite(void);

}  // extern "C"
