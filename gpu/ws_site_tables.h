// The widescreen engine's tables of guest code sites, handed over once at
// start-up from game.toml. Every setter copies what it keeps (a null list or
// a count of 0 empties the table), masks addresses to 29 bits and keeps at
// most its fixed number of entries.
#pragma once
#include <cstdint>

extern "C" {

int gpu_ws_set_signed_x_bound_sites(const uint32_t* addrs, const uint32_t* expected, int count);
int gpu_ws_set_explicit_cull_sites(const uint32_t* bias, int bias_count, const uint32_t* slti, int slti_count,
                                   const uint32_t* range, int range_count);
int gpu_ws_set_slti_lower_cull_sites(const uint32_t* sites, int count);
int gpu_ws_set_bias_lower_cull_sites(const uint32_t* sites, int count);
int gpu_ws_set_negsub_cull_sites(const uint32_t* sites, int count);
int gpu_ws_set_vxrange_cull_sites(const uint32_t* sites, int count);
int gpu_ws_set_depth_cull_sites(const uint32_t* sites, int count);
int gpu_ws_set_plane_nx_sites(const uint32_t* sites, int count);
int gpu_ws_set_xclip_load_sites(const uint32_t* sites, int count);
int gpu_ws_set_branch_cull_sites(const uint32_t* bltz, int bltz_count, const uint32_t* bgez, int bgez_count,
                                 const uint32_t* keep, int keep_count);
// The clip edge width 0 is taken as 320.
int gpu_ws_set_clip_edge_x_load_sites(const uint32_t* sites, int count, int clip_edge_width);
int gpu_ws_set_cull_keep_sites(const uint32_t* addrs, const uint32_t* expected, const int32_t* results, int count);
int gpu_ws_set_masked_reject_sites(const uint32_t* addrs, const uint32_t* expected, const uint32_t* masks, int count);
int gpu_ws_set_cull_scale_sites(const uint32_t* addrs, const uint32_t* expected, const uint32_t* operands,
                                const int32_t* half_extents, int count);
int gpu_ws_set_angle_sites(const uint32_t* addrs, const uint32_t* expected, int count);
int gpu_ws_set_aspect_cone(const uint32_t* addrs, const uint32_t* expected, const int32_t* cosine,
                           const int32_t* object_reg, const int32_t* x_reg, const int32_t* z_reg, const int32_t* y_reg,
                           const int32_t* queue_guard, int count, uint32_t forward_addr, int32_t object_type_offset,
                           int32_t hysteresis_pixels, int32_t queue_reserve, const uint32_t queue_count_addrs[3],
                           const int32_t queue_capacities[3], const uint32_t queue_type_masks[3]);
int gpu_ws_set_auto_hooks(int screen_x, int backdrop);
// Keeps at most 8 of each; a null or empty list leaves that side as it was.
int gpu_ws_set_cull_imms(const uint32_t* width_imms, int width_count, const uint32_t* height_imms, int height_count);
// At most 16 sites.
int psx_ws_set_backdrop_sites(const uint32_t* sites, int count);

}
