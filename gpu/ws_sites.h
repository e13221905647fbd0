// The widescreen engine's guest-code sites: predicates over the configured
// site tables and the value functions that replace an instruction's operand
// or result there. Translated code calls them at precomputed sites; the
// interpreter consults them at the same instructions (a predicate returns
// non-zero when the site is configured).
#pragma once
#include <cstdint>

#include "gpu/widescreen.h"

struct CPUState;

extern "C" {

// Non-zero while any site table or automatic hook is configured; while it is
// 0 the interpreter consults none of the functions below.
extern int32_t g_ws_interp_hooks;

// --- Immediate and constant sites ---
int psx_ws_is_signed_x_bound_site(uint32_t pc, uint32_t word);
int32_t psx_ws_player_x_bound(int32_t value);
int psx_ws_angle_site(uint32_t pc, uint32_t word, uint32_t* out);
int psx_ws_is_cull_bias_site(uint32_t pc);
int psx_ws_is_cull_bias_lower_site(uint32_t pc);
int32_t psx_ws_activation_margin(void);

// --- Compare sites ---
int psx_ws_aspect_cone_site(CPUState* ctx, uint32_t pc, uint32_t word, uint32_t result, uint32_t* out);
int psx_ws_cull_keep_site(uint32_t pc, uint32_t word, uint32_t result, uint32_t* out);
int psx_ws_cull_scale_site(uint32_t pc, uint32_t word, uint32_t* out);
int psx_ws_is_cull_depth_site(uint32_t pc);
int32_t psx_ws_depth_bound(int32_t imm);
int psx_ws_is_cull_vxrange_site(uint32_t pc);
uint32_t psx_ws_cull_vxrange(uint32_t value, int32_t imm);
int psx_ws_is_cull_range_site(uint32_t pc);
int psx_ws_is_cull_slti_site(uint32_t pc);
uint32_t psx_ws_cull_slti(int32_t value, int32_t imm);
int psx_ws_is_cull_slti_lower_site(uint32_t pc);
uint32_t psx_ws_cull_slti_lower(int32_t value, int32_t imm);
uint32_t psx_ws_cull_sltiu(uint32_t value, int32_t imm);
int psx_ws_auto_cull_on(void);
int psx_ws_is_cull_w_imm(uint32_t imm);
int psx_ws_is_cull_negsub_site(uint32_t pc);

// --- Branch sites (the *_site/nclip forms return the final decision) ---
int psx_ws_is_cull_branch_keep_site(uint32_t pc);
int psx_ws_masked_reject_site(uint32_t pc, uint32_t word, uint32_t value, int taken);
int psx_ws_nclip_branch(uint32_t pc, uint32_t word, uint32_t value, int taken);
int psx_ws_is_cull_bltz_site(uint32_t pc);
int psx_ws_cull_bltz(int32_t value);
int psx_ws_is_cull_bgez_site(uint32_t pc);
int psx_ws_cull_bgez(int32_t value);

// --- Load and store sites ---
int psx_ws_is_local_viewport_width_site(uint32_t pc);
uint32_t psx_ws_local_viewport_width(uint32_t value);
int psx_ws_is_cull_plane_nx_site(uint32_t pc);
uint32_t psx_ws_plane_nx(uint32_t value);
int psx_ws_is_cull_xclip_load_site(uint32_t pc);
uint32_t psx_ws_xclip_bound(uint32_t value);
int psx_ws_is_cull_clip_edge_x_load_site(uint32_t pc);
int32_t psx_ws_clip_edge_width(void);
uint32_t psx_ws_clip_edge_x(uint32_t value, int32_t width);
int psx_ws_is_backdrop_site(uint32_t pc);
uint32_t psx_ws_backdrop_x(uint32_t value);

// --- Code-window analysers for the interpreter's run-time classifiers ---
int psx_ws_func_has_screen_cull(const uint32_t* words, int count);
int psx_ws_cull_bltz_at(const uint32_t* words, int count, int index);

// --- Backdrop handling ---
int psx_ws_backdrop_preload(void);
uint32_t psx_ws_backdrop_value(uint32_t value, int second_kind, int32_t site_value);
void psx_ws_backdrop_ring_note(uint32_t pc, int kind, int32_t site_value, uint32_t plain, uint32_t result,
                               int32_t count, int32_t camera, uint32_t flag_byte, uint32_t r16, uint32_t r20);
extern uint32_t g_ws_backdrop_lo, g_ws_backdrop_hi;

// --- Entries native overlay code calls at its recorded sites ---
// The HUD anchor of the sprite packet in a0 (stored as a tag).
int32_t psx_ws_sprite_tag(CPUState* ctx);
uint32_t psx_ws_cull_keep_result(uint32_t own_result, int forced);
int psx_ws_aspect_cone_result(uint32_t pc, uint32_t own_result, uint32_t object, int32_t x, int32_t y, int32_t z);
int32_t psx_ws_angle_widen(int32_t angle);
int psx_ws_masked_reject(uint32_t value, uint32_t mask);
uint32_t psx_ws_cull_scale(uint32_t value, int32_t half_extent);

}  // extern "C"
