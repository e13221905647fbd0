// Placeholders for the parts of the GPU that are not built yet, so that the
// modules calling them link: the software back end's wide surfaces and the
// widescreen engine. Each entry is replaced by the module that implements it.
//
// The widescreen answers are those of mode 0 (plain 4:3): nothing is moved,
// tagged or widened, so the drawing path that consults them draws 4:3.
#include <cstdint>
#include <cstring>

#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gr_backend.h"
#include "gpu/sw_wide.h"
#include "gpu/widescreen.h"
#include "gpu/ws_engine.h"
#include "gpu/ws_sites.h"

// --- software back end: wide surfaces (no surface is ever had) -----------------
extern "C" {

// Stands in for the wide surfaces and the widescreen engine with answers fixed in place or taken
// from the arguments, so callers follow their ordinary 4:3 path. Setters keep nothing, and the
// queries that share a subject with them answer the same before and after a call. Two functions do
// reach outside: ws_disp_w reads the display state, and ws_nw_sync_target switches the current
// back end to its plain view. The surface calls return null, so a caller must test the pointer
// before using it.
void sw_wide_configure(int, int) {}
void sw_wide_set_view(int, int, int, int) {}
void* sw_wide_set_target(int) { return nullptr; }
void sw_wide_disable_target(void) {}
void* sw_wide_clear(int, int, int, uint16_t) { return nullptr; }
void* sw_wide_clear_margins(int, int, int, uint16_t, int) { return nullptr; }
// Draws no line and leaves the pixel buffer as it was; after a 0 its contents are whatever the
// caller had there.
int sw_render_wide_display(uint32_t*, int, int, int, int) { return 0; }
// Width and height are not written either, so they mean something only after a non-zero result.
int sw_wide_dump_full(uint32_t*, int, int*, int*, int) { return 0; }
void sw_wide_reset_surfaces(void) {}

}  // extern "C"

// --- widescreen engine: mode 0 -------------------------------------------------
namespace gpu {

// Stays 0 even after gpu_ws_configure, which hands back the requested mode without storing it
// here.
int32_t ws_mode = 0;
// A ratio of 1/1 leaves a coordinate unchanged when it is scaled, and the divisor is never 0.
int32_t ws_xnum = 1, ws_xden = 1;
uint32_t ws_anchor_addr = 0;
int32_t ws_hud_sprt = 0;
int32_t ws_clear_reveal = 0;
int32_t ws_local_viewport_cfg = 0;
uint32_t ws_view_camera_addr = 0, ws_view_min_addr = 0, ws_view_max_addr = 0,
         ws_view_active_addr = 0;
uint32_t g_bg2d_host_base = 0, g_bg2d_host_size = 0, g_bg2d_host_generation = 0;
uint32_t ws_nw_left_hud_packet_lo = 0, ws_nw_left_hud_packet_hi = 0;
int32_t ws_shared_ui_copy = -1;

void ws_reset_frame_evidence() {}
void ws_reset_tag_tables() {}
void ws_reset_movie_cache() {}
int ws_nw_configured_offset() { return 0; }
// Gives the width of the current display mode, or 320 while the display reports none: 640 stays
// 640 and 0 becomes 320. Callers therefore never get 0 from a mode that is not set up yet.
// gpu_ws_display_width answers through this function, so both agree.
int ws_disp_w()
{
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    return d.width ? static_cast<int>(d.width) : 320;
}
// The four outputs are not written; the 0 tells the caller to keep its own layout.
int ws_local_viewport_layout(int*, int*, int*, int*) { return 0; }
// Answers 1 where the layout query above answers 0: the state check does not hold anything back,
// there is just no layout to apply.
int ws_local_viewport_state_ok() { return 1; }
// Goes through the gr_ layer and not straight to the sw_wide_ functions, so the back end in use,
// whichever it is, has its wide view and wide target turned off.
void ws_nw_sync_target()
{
    gr_wide_set_view(0, 0, 0, 0);
    gr_wide_disable_target();
}
// Hands out a value-initialised view, overwriting whatever the caller had. The pointer is written
// without a test, so it must not be null.
void ws_view_current(WsView* out) { *out = WsView{}; }
void ws_view_packet(WsView* out) { *out = WsView{}; }
int ws_nw_explicit_hud_delta(int*) { return 0; }
int ws_nw_hud_shift(int, int) { return 0; }
int ws_auto_ui_anchor(int*) { return 0; }
int ws_auto_ui_transform_part(int*, int) { return 0; }
void ws_auto_ui_transform_quad(int*, int*) {}
// With the 0 neither position nor size is touched, so the caller can go on with the rectangle it
// passed in.
int ws_auto_ui_transform_rect(int*, int, int*, int) { return 0; }
int ws_sprt_fixed_transform(int*, int, int) { return 0; }
int ws_nw_radial_mask_transform(int*, int*) { return 0; }
void ws_expand_fullscreen_rect(int*, int, int*, int) {}
void ws_nw_backdrop_stretch_quad(int*, int*) {}
int ws_tagged_anchor(int*) { return 0; }
// No tag is ever recorded, so a lookup finds nothing in whichever table is named, and the result
// pointer is left unwritten.
int ws_hud_anchor_lookup_result(WsTagTable, uint32_t, int, uint32_t, int*) { return 0; }
int ws_primitive_role_is_world(uint32_t, uint32_t) { return 0; }
int ws_repeat_rect_lookup(uint32_t, uint32_t, int*) { return 0; }
int ws_ui_prepass_shared(uint32_t) { return 0; }

}  // namespace gpu

extern "C" {

// Echoes the requested mode; the return value is no evidence of the mode in effect, which is
// ws_mode.
int gpu_ws_configure(int, int, uint32_t, int, int mode) { return mode; }
// The switches of this form return their argument reduced to 0 or 1, so 5 gives 1, and store
// nothing.
int gpu_ws_set_full_2d(int f) { return f != 0; }
int gpu_ws_set_gte_game_mode(int f) { return f != 0; }
// Returns the count as given without reading the array, so the caller need not keep the array
// alive for it.
int gpu_ws_set_gameplay_state_gate(uint32_t, const uint32_t*, int count) { return count; }
// Passed back without a clamp, negative values included, unlike the two guard setters below.
int gpu_ws_set_margin_override(int p) { return p; }
// Clamps to 0..256 pixels: -5 gives 0, 40 stays 40 and 300 gives 256.
int gpu_ws_set_cull_guard_pixels(int p) { return p < 0 ? 0 : p > 256 ? 256 : p; }
int gpu_ws_set_activation_guard_pixels(int p) { return p < 0 ? 0 : p > 256 ? 256 : p; }
int gpu_ws_set_precise_nclip(int f) { return f != 0; }
int gpu_ws_set_auto_ui_squash(int f) { return f != 0; }
int gpu_ws_set_auto_ui_in_place(int f) { return f != 0; }
int gpu_ws_set_clear_reveal(int f) { return f != 0; }
int gpu_ws_set_nw_hud_corners(int f) { return f != 0; }
int gpu_ws_set_nw_hud_tag_rects(int f) { return f != 0; }
// Returns the low address as a signed int, so one with the top bit set comes back negative:
// 0x80010000 gives -2147418112. A negative result is therefore not an error code.
int gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t) { return static_cast<int>(lo); }
int gpu_ws_set_nw_backdrop(int f) { return f != 0; }
int gpu_ws_set_nw_flat_backdrop(int f) { return f != 0; }
// Stays 0 whatever gpu_ws_set_nw_flat_backdrop was given.
int gpu_ws_nw_flat_backdrop_enabled(void) { return 0; }
int gpu_ws_set_nw_phase_backdrop(int f) { return f != 0; }
int gpu_ws_set_nw_textured_edges(int f, int) { return f != 0; }
int gpu_ws_set_local_viewport_native_wide(int f) { return f != 0; }
int gpu_ws_set_local_viewport_state_gate(uint32_t, const uint32_t*, int count) { return count; }
int gpu_ws_set_local_viewport_width_sites(const uint32_t*, int count) { return count; }
int gpu_ws_set_netplay_local_viewport(int enable, int) { return enable; }
// The predicate is neither stored nor called.
int gpu_ws_set_native_scene_predicate(GpuWsScenePredicate) { return 0; }
void psx_mod_set_world_scene_predicate(GpuWsWorldScenePredicate) {}
void psx_mod_set_retained_scene_predicate(GpuWsScenePredicate) {}
void gpu_ws_bg2d_configure(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                           uint32_t)
{
}
void gpu_ws_prepass_linked_list(uint32_t) {}
void gpu_ws_validate_linked_list_header(uint32_t, uint32_t) {}
void gpu_ws_validate_linked_list_node(uint32_t, uint32_t) {}
// Matches the empty header and node checks above: a caller that asks first can skip them.
int gpu_ws_validates_linked_lists(void) { return 0; }
void gpu_ws_restore_linked_list_rank(int32_t) {}
int gpu_ws_tag_hud_primitive(uint32_t, int) { return 0; }
int gpu_ws_tag_world_primitive(uint32_t, int) { return 0; }
void gpu_ws_tag_hud_prim(uint32_t, int) {}
void gpu_ws_tag_screen_mask_quad(uint32_t) {}
void gpu_ws_tag_radial_screen_mask_quad(uint32_t, float) {}
int gpu_ws_present_native_43(void) { return 0; }
int psx_ws_x_margin(void) { return 0; }
// The bound comes back as it was, in step with the margin of 0 from psx_ws_x_margin.
int32_t psx_ws_screen_x_bound(int32_t edge) { return edge; }
int psx_ws_prim_is_tagged(void) { return 0; }
void psx_ws_note_gte_project(int) {}
int gpu_ws_precise_nclip_enabled(void) { return 0; }
int gpu_ws_configured_x_reveal(void) { return 0; }
// Answers 0 for any argument, unlike the setters above that echo theirs.
int gpu_ws_set_adaptive_backdrop_preload(int) { return 0; }
int gpu_ws_display_width(void) { return gpu::ws_disp_w(); }
int gpu_last_frame_vertical_split_screen(void) { return 0; }
void gpu_ws_get_debug(GpuWsDebug* out)
{
    // A null pointer is accepted and ignored; otherwise the whole structure is reset to its
    // initial values.
    if (out) *out = GpuWsDebug{};
}
int gpu_ws_native_wide_active(void) { return 0; }
int gpu_ws_nw_extra(void) { return 0; }
int g_ws_bd_stretch_on = 0, g_ws_bd_stretch_pct = 0, g_ws_bd_phase_mode = 0, g_ws_bd_phase_thresh = 0,
    g_ws_tex_edge_pct = 0;
int psx_ws_prim_in_backdrop(void) { return 0; }
int gpu_ws_netplay_local_viewport_width(void) { return 0; }
int gpu_ws_background_requires_full_composite(void) { return 0; }

}  // extern "C"

// --- widescreen code sites: no table configured, every site plain -----------
extern "C" {

int32_t g_ws_interp_hooks = 0;
// The site tests answer 0, so callers take the plain path. The value functions paired with them
// still compute the plain result, so a caller that uses one gets the same answer as the unmodified
// instruction.
int psx_ws_is_signed_x_bound_site(uint32_t, uint32_t) { return 0; }
int32_t psx_ws_player_x_bound(int32_t value) { return value; }
// The output word is not written, so it must not be read after the 0.
int psx_ws_angle_site(uint32_t, uint32_t, uint32_t*) { return 0; }
int psx_ws_is_cull_bias_site(uint32_t) { return 0; }
int psx_ws_is_cull_bias_lower_site(uint32_t) { return 0; }
int32_t psx_ws_activation_margin(void) { return 0; }
int psx_ws_aspect_cone_site(CPUState*, uint32_t, uint32_t, uint32_t, uint32_t*) { return 0; }
int psx_ws_cull_keep_site(uint32_t, uint32_t, uint32_t, uint32_t*) { return 0; }
int psx_ws_cull_scale_site(uint32_t, uint32_t, uint32_t*) { return 0; }
int psx_ws_is_cull_depth_site(uint32_t) { return 0; }
int32_t psx_ws_depth_bound(int32_t imm) { return imm; }
int psx_ws_is_cull_vxrange_site(uint32_t) { return 0; }
// Unsigned compare with the immediate's sign-extended bits, as the MIPS sltiu does: an immediate
// of -1 becomes 0xFFFFFFFF, and every value but 0xFFFFFFFF itself gives 1.
uint32_t psx_ws_cull_vxrange(uint32_t value, int32_t imm) { return value < (uint32_t)imm ? 1 : 0; }
int psx_ws_is_cull_range_site(uint32_t) { return 0; }
int psx_ws_is_cull_slti_site(uint32_t) { return 0; }
// Signed compare: value -1 against 320 gives 1, where the unsigned forms give 0. The two kinds are
// not interchangeable.
uint32_t psx_ws_cull_slti(int32_t value, int32_t imm) { return value < imm ? 1 : 0; }
int psx_ws_is_cull_slti_lower_site(uint32_t) { return 0; }
uint32_t psx_ws_cull_slti_lower(int32_t value, int32_t imm) { return value < imm ? 1 : 0; }
// Being unsigned, one test covers both ends of a range: against 320, 0 to 319 give 1, while 320
// and -1 (0xFFFFFFFF) both give 0.
uint32_t psx_ws_cull_sltiu(uint32_t value, int32_t imm) { return value < (uint32_t)imm ? 1 : 0; }
int psx_ws_auto_cull_on(void) { return 0; }
int psx_ws_is_cull_w_imm(uint32_t) { return 0; }
int psx_ws_is_cull_negsub_site(uint32_t) { return 0; }
int psx_ws_is_cull_branch_keep_site(uint32_t) { return 0; }
// Returns the branch decision it was handed, so the program's own outcome stands.
int psx_ws_masked_reject_site(uint32_t, uint32_t, uint32_t, int taken) { return taken; }
int psx_ws_nclip_branch(uint32_t, uint32_t, uint32_t, int taken) { return taken; }
int psx_ws_is_cull_bltz_site(uint32_t) { return 0; }
// Zero is not negative and gives 0; psx_ws_cull_bgez below gives 1 for it, so exactly one of the
// two holds for any value.
int psx_ws_cull_bltz(int32_t value) { return value < 0 ? 1 : 0; }
int psx_ws_is_cull_bgez_site(uint32_t) { return 0; }
int psx_ws_cull_bgez(int32_t value) { return value >= 0 ? 1 : 0; }
int psx_ws_is_local_viewport_width_site(uint32_t) { return 0; }
uint32_t psx_ws_local_viewport_width(uint32_t value) { return value; }
int psx_ws_is_cull_plane_nx_site(uint32_t) { return 0; }
uint32_t psx_ws_plane_nx(uint32_t value) { return value; }
int psx_ws_is_cull_xclip_load_site(uint32_t) { return 0; }
uint32_t psx_ws_xclip_bound(uint32_t value) { return value; }
int psx_ws_is_cull_clip_edge_x_load_site(uint32_t) { return 0; }
// A fixed 320 that does not follow the display mode, unlike ws_disp_w.
int32_t psx_ws_clip_edge_width(void) { return 320; }
uint32_t psx_ws_clip_edge_x(uint32_t value, int32_t) { return value; }
int psx_ws_is_backdrop_site(uint32_t) { return 0; }
uint32_t psx_ws_backdrop_x(uint32_t value) { return value; }
int psx_ws_func_has_screen_cull(const uint32_t*, int) { return 0; }
int psx_ws_cull_bltz_at(const uint32_t*, int, int) { return 0; }
int psx_ws_backdrop_preload(void) { return 0; }
uint32_t psx_ws_backdrop_value(uint32_t value, int, int32_t) { return value; }
int32_t psx_ws_sprite_tag(CPUState*) { return 0; }
// The program's own comparison result passes through, so nothing it rejected is kept.
uint32_t psx_ws_cull_keep_result(uint32_t own_result, int) { return own_result; }
int psx_ws_aspect_cone_result(uint32_t, uint32_t own_result, uint32_t, int32_t, int32_t, int32_t)
{
    return (int)own_result;
}
int32_t psx_ws_angle_widen(int32_t angle) { return angle; }
// Gives 1 when value and mask share at least one bit: 0x0104 with mask 0x0100 gives 1, with mask
// 0x0003 it gives 0. A mask of 0 never rejects.
int psx_ws_masked_reject(uint32_t value, uint32_t mask) { return (value & mask) != 0; }
uint32_t psx_ws_cull_scale(uint32_t value, int32_t) { return value; }
void psx_ws_backdrop_ring_note(uint32_t, int, int32_t, uint32_t, uint32_t, int32_t, int32_t, uint32_t, uint32_t,
                               uint32_t)
{
}
uint32_t g_ws_backdrop_lo = 0, g_ws_backdrop_hi = 0;

}  // extern "C"

// --- widescreen site tables: the engine is not built, so no site is ever patched ---
#include "gpu/ws_site_tables.h"
extern "C" {
// The table setters from here down return 0 whatever the count and do not read their arrays,
// whereas gpu_ws_set_local_viewport_width_sites echoes its count.
int gpu_ws_set_signed_x_bound_sites(const uint32_t*, const uint32_t*, int) { return 0; }
int gpu_ws_set_explicit_cull_sites(const uint32_t*, int, const uint32_t*, int, const uint32_t*, int) { return 0; }
int gpu_ws_set_slti_lower_cull_sites(const uint32_t*, int) { return 0; }
int gpu_ws_set_bias_lower_cull_sites(const uint32_t*, int) { return 0; }
int gpu_ws_set_negsub_cull_sites(const uint32_t*, int) { return 0; }
int gpu_ws_set_vxrange_cull_sites(const uint32_t*, int) { return 0; }
int gpu_ws_set_depth_cull_sites(const uint32_t*, int) { return 0; }
int gpu_ws_set_plane_nx_sites(const uint32_t*, int) { return 0; }
int gpu_ws_set_xclip_load_sites(const uint32_t*, int) { return 0; }
int gpu_ws_set_branch_cull_sites(const uint32_t*, int, const uint32_t*, int, const uint32_t*, int) { return 0; }
int gpu_ws_set_clip_edge_x_load_sites(const uint32_t*, int, int) { return 0; }
int gpu_ws_set_cull_keep_sites(const uint32_t*, const uint32_t*, const int32_t*, int) { return 0; }
int gpu_ws_set_masked_reject_sites(const uint32_t*, const uint32_t*, const uint32_t*, int) { return 0; }
int gpu_ws_set_cull_scale_sites(const uint32_t*, const uint32_t*, const uint32_t*, const int32_t*, int) { return 0; }
int gpu_ws_set_angle_sites(const uint32_t*, const uint32_t*, int) { return 0; }
int gpu_ws_set_aspect_cone(const uint32_t*, const uint32_t*, const int32_t*, const int32_t*, const int32_t*,
                           const int32_t*, const int32_t*, const int32_t*, int, uint32_t, int32_t, int32_t, int32_t,
                           const uint32_t*, const int32_t*, const uint32_t*)
{
    // In step with psx_ws_aspect_cone_site, which answers 0 for every address.
    return 0;
}
// Leaves g_ws_interp_hooks at 0, and psx_ws_auto_cull_on goes on answering 0.
int gpu_ws_set_auto_hooks(int, int) { return 0; }
int gpu_ws_set_cull_imms(const uint32_t*, int, const uint32_t*, int) { return 0; }
// g_ws_backdrop_lo and g_ws_backdrop_hi keep their 0, and psx_ws_is_backdrop_site still matches no
// address.
int psx_ws_set_backdrop_sites(const uint32_t*, int) { return 0; }
}
