// Placeholders for the parts of the GPU that are not built yet, so that the
// modules calling them link. Each entry is replaced by the module that
// implements it.
#include <cstdint>

#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "gpu/widescreen.h"

namespace {
uint16_t s_vram[GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT];
}

extern "C" {

// GPU core.
void gpu_init(void) {}
void gpu_set_power_on_video_mode(int) {}
void gpu_reset_state(int) {}
uint32_t gpu_read_gpustat(void) { return 0x14802000u; }
uint32_t gpu_read_gpuread(void) { return 0; }
void gpu_write_gp0(uint32_t) {}
void gpu_write_gp1(uint32_t) {}
void gpu_set_gp0_source(uint32_t) {}
void gpu_set_gp0_linked_list_node(uint32_t, uint32_t) {}
void gpu_get_display_info(GpuDisplayInfo* out)
{
    if (out) *out = GpuDisplayInfo{};
}
void gpu_get_draw_area(GpuDrawArea* out)
{
    if (out) *out = GpuDrawArea{};
}
uint16_t* gpu_get_vram(void) { return s_vram; }
uint16_t* gpu_get_vram_ptr(void) { return s_vram; }
uint32_t gpu_get_vram_bytes(void) { return GPU_VRAM_BYTES; }
uint16_t gpu_vram_peek(uint32_t, uint32_t) { return 0; }
uint64_t gpu_get_gp0_count(void) { return 0; }

// Vblank tick, deferred present and scan-out.
void gpu_set_vblank_callback(GpuVblankCallback) {}
void gpu_vblank_tick(void) {}
void gpu_vblank_flush_present(void) {}
void gpu_vblank_clear_deferred_present(void) {}
void gpu_vblank_release_present_flush_guard(void) {}
void gpu_vblank_arm_deferred_present(void) {}
int gpu_vblank_present_pending(void) { return 0; }
void gpu_display_pixel_rgb(const GpuDisplayInfo*, uint32_t, uint32_t, uint8_t* r, uint8_t* g,
                           uint8_t* b)
{
    if (r) *r = 0;
    if (g) *g = 0;
    if (b) *b = 0;
}
uint32_t gpu_display_pixel_argb(const GpuDisplayInfo*, uint32_t, uint32_t) { return 0xFF000000u; }
int gpu_display_is_depth24(void) { return 0; }
void gpu_depth24_present_row(const GpuDisplayInfo*, uint32_t, uint32_t*, uint32_t) {}
uint32_t gpu_depth24_rgb_limit(uint32_t, uint32_t count) { return count; }
void gpu_depth24_upload_span_reset(void) {}
int gpu_depth24_present_hold_tick(void) { return 0; }
void gpu_depth24_on_savestate_loaded(void) {}

// Display colour table.
void gpu_set_screen_kind(int) {}

// GPU savestate section.
uint32_t gpu_snapshot_bytes(void) { return 0; }
int gpu_snapshot_write(uint8_t*) { return 0; }
int gpu_snapshot_read(const uint8_t*, uint32_t) { return 0; }

// Renderer back-end layer and the software back end.
const GrBackend SW_BACKEND = {"software"};
void gr_set_backend(int) {}
int gr_backend(void) { return 0; }
void gr_install_backend(const GrBackend*, int) {}
const GrBackend* gr_current_backend(void) { return &SW_BACKEND; }
void gr_init(uint16_t*) {}
void gr_set_scale(int) {}
int gr_scale(void) { return 1; }
void gr_set_texture_filter(int) {}
int gr_texture_filter(void) { return 0; }

// Widescreen engine: plain 4:3 answers.
int gpu_ws_configure(int, int, uint32_t, int, int mode) { return mode; }
int gpu_ws_set_full_2d(int f) { return f != 0; }
int gpu_ws_set_gte_game_mode(int f) { return f != 0; }
int gpu_ws_set_gameplay_state_gate(uint32_t, const uint32_t*, int count) { return count; }
int gpu_ws_set_margin_override(int p) { return p; }
int gpu_ws_set_cull_guard_pixels(int p) { return p < 0 ? 0 : p > 256 ? 256 : p; }
int gpu_ws_set_activation_guard_pixels(int p) { return p < 0 ? 0 : p > 256 ? 256 : p; }
int gpu_ws_set_precise_nclip(int f) { return f != 0; }
int gpu_ws_set_auto_ui_squash(int f) { return f != 0; }
int gpu_ws_set_auto_ui_in_place(int f) { return f != 0; }
int gpu_ws_set_clear_reveal(int f) { return f != 0; }
int gpu_ws_set_nw_hud_corners(int f) { return f != 0; }
int gpu_ws_set_nw_hud_tag_rects(int f) { return f != 0; }
int gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t) { return static_cast<int>(lo); }
int gpu_ws_set_nw_backdrop(int f) { return f != 0; }
int gpu_ws_set_nw_flat_backdrop(int f) { return f != 0; }
int gpu_ws_nw_flat_backdrop_enabled(void) { return 0; }
int gpu_ws_set_nw_phase_backdrop(int f) { return f != 0; }
int gpu_ws_set_nw_textured_edges(int f, int) { return f != 0; }
int gpu_ws_set_local_viewport_native_wide(int f) { return f != 0; }
int gpu_ws_set_local_viewport_state_gate(uint32_t, const uint32_t*, int count) { return count; }
int gpu_ws_set_local_viewport_width_sites(const uint32_t*, int count) { return count; }
int gpu_ws_set_netplay_local_viewport(int enable, int) { return enable; }
int gpu_ws_set_native_scene_predicate(GpuWsScenePredicate) { return 0; }
void psx_mod_set_world_scene_predicate(GpuWsWorldScenePredicate) {}
void psx_mod_set_retained_scene_predicate(GpuWsScenePredicate) {}
void gpu_ws_bg2d_configure(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                           uint32_t)
{
}
void gpu_ws_begin_linked_list(void) {}
void gpu_ws_prepass_linked_list(uint32_t) {}
void gpu_ws_validate_linked_list_header(uint32_t, uint32_t) {}
void gpu_ws_validate_linked_list_node(uint32_t, uint32_t) {}
void gpu_ws_restore_linked_list_rank(int32_t) {}
void gpu_ws_end_linked_list(void) {}
void gpu_ws_tag_hud_primitive(uint32_t, int) {}
void gpu_ws_tag_world_primitive(uint32_t, int) {}
void gpu_ws_tag_hud_prim(uint32_t, int) {}
void gpu_ws_tag_screen_mask_quad(uint32_t) {}
void gpu_ws_tag_radial_screen_mask_quad(uint32_t, float) {}
int gpu_ws_present_native_43(void) { return 0; }
int psx_ws_x_margin(void) { return 0; }
int32_t psx_ws_screen_x_bound(int32_t edge) { return edge; }
int psx_ws_prim_is_tagged(void) { return 0; }
void psx_ws_note_gte_project(int) {}
int gpu_ws_precise_nclip_enabled(void) { return 0; }
int gpu_ws_configured_x_reveal(void) { return 0; }
int gpu_ws_display_width(void) { return 320; }
int gpu_last_frame_vertical_split_screen(void) { return 0; }

}  // extern "C"
