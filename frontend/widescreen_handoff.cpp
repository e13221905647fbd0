// The game file's widescreen and draw-distance site tables to the widescreen
// engine, the GTE and the OpenGL renderer, once, in the order they expect.
// Records go column by column; every receiver copies what it keeps, so the
// temporary columns die with this call.
#include <vector>

#include "cpu/gte_session.h"
#include "cpu/interp_sites.h"
#include "frontend/config_handoff.h"
#include "frontend/frontend_services.h"
#include "frontend/launch_settings.h"
#include "gpu/widescreen.h"
#include "gpu/ws_site_tables.h"
#include "render_gl/gl_renderer.h"

using QuarrinV4::GameConfig;

namespace {

// The engine's setters take an int count beside a bare pointer, so each call must draw data() and
// count_of() from the same list. An empty list goes over as count 0, whatever its data() returns.
template <class T>
int count_of(const std::vector<T>& v)
{
    return (int)v.size();
}

// One column of a list of records.
template <class R, class F>
auto column(const std::vector<R>& rows, F field)
{
    // The call to front() stands inside decltype and is never executed, so an empty list is fine
    // and gives an empty column. The field function must return by value, since a vector cannot
    // hold references, and must not return bool, since std::vector<bool> is packed and has no
    // data(). That is why flags are turned into int32_t below.
    std::vector<decltype(field(rows.front()))> out;
    out.reserve(rows.size());
    for (const R& r : rows) out.push_back(field(r));
    return out;
}

// Plain site lists go over as they are, as pointer and count. Lists of records are split into
// parallel columns in which index i means the same site, so the columns of one call must all come
// from the same list.
void handoff_cull_tables(const GameConfig& c)
{
    // Three independent lists share this call, each with its own count; their lengths need not
    // match.
    gpu_ws_set_explicit_cull_sites(c.cull_bias_sites.data(), count_of(c.cull_bias_sites), c.cull_slti_sites.data(),
                                   count_of(c.cull_slti_sites), c.cull_range_sites.data(), count_of(c.cull_range_sites));
    gpu_ws_set_slti_lower_cull_sites(c.cull_slti_lower_sites.data(), count_of(c.cull_slti_lower_sites));
    gpu_ws_set_bias_lower_cull_sites(c.cull_bias_lower_sites.data(), count_of(c.cull_bias_lower_sites));
    gpu_ws_set_negsub_cull_sites(c.cull_negsub_sites.data(), count_of(c.cull_negsub_sites));
    gpu_ws_set_vxrange_cull_sites(c.cull_vxrange_sites.data(), count_of(c.cull_vxrange_sites));
    gpu_ws_set_depth_cull_sites(c.cull_depth_sites.data(), count_of(c.cull_depth_sites));
    gpu_ws_set_plane_nx_sites(c.cull_plane_nx_sites.data(), count_of(c.cull_plane_nx_sites));
    gpu_ws_set_xclip_load_sites(c.cull_xclip_load_sites.data(), count_of(c.cull_xclip_load_sites));
    gpu_ws_set_branch_cull_sites(c.cull_bltz_sites.data(), count_of(c.cull_bltz_sites), c.cull_bgez_sites.data(),
                                 count_of(c.cull_bgez_sites), c.cull_branch_keep_sites.data(),
                                 count_of(c.cull_branch_keep_sites));
    // A configured width other than 0 wins, then the first screen-width immediate, then 320. With
    // the width at 0 and immediates 384 and 320, the clip width is 384; with no immediates it is
    // 320.
    const int clip_width = c.cull_clip_edge_width != 0         ? (int)c.cull_clip_edge_width
                           : !c.cull_screen_w_imms.empty() ? (int)c.cull_screen_w_imms.front()
                                                            : 320;
    gpu_ws_set_clip_edge_x_load_sites(c.cull_clip_edge_x_load_sites.data(), count_of(c.cull_clip_edge_x_load_sites),
                                      clip_width);

    using Keep = QuarrinV4::WidescreenCullKeepSite;
    // Each column is a temporary that lives until the end of the whole call expression, so its
    // data() is good for the duration of the call. Storing such a pointer in a variable first
    // would leave it dangling. The count comes from the source list because a column has one entry
    // for each row. The result is reduced to 0 or 1, so a stored 5 arrives as 1.
    gpu_ws_set_cull_keep_sites(column(c.cull_keep_sites, [](const Keep& s) { return s.address; }).data(),
                               column(c.cull_keep_sites, [](const Keep& s) { return s.expected; }).data(),
                               column(c.cull_keep_sites, [](const Keep& s) { return (int32_t)(s.result != 0); }).data(),
                               count_of(c.cull_keep_sites));
    using Reject = QuarrinV4::WidescreenMaskedRejectSite;
    gpu_ws_set_masked_reject_sites(column(c.masked_reject_sites, [](const Reject& s) { return s.address; }).data(),
                                   column(c.masked_reject_sites, [](const Reject& s) { return s.expected; }).data(),
                                   column(c.masked_reject_sites, [](const Reject& s) { return s.reject_mask; }).data(),
                                   count_of(c.masked_reject_sites));
    using Scale = QuarrinV4::WidescreenCullScaleSite;
    // Four columns share one count here; operand and half_extent are passed on unchanged, without
    // scaling or defaults.
    gpu_ws_set_cull_scale_sites(column(c.cull_scale_sites, [](const Scale& s) { return s.address; }).data(),
                                column(c.cull_scale_sites, [](const Scale& s) { return s.expected; }).data(),
                                column(c.cull_scale_sites, [](const Scale& s) { return s.operand; }).data(),
                                column(c.cull_scale_sites, [](const Scale& s) { return s.half_extent; }).data(),
                                count_of(c.cull_scale_sites));
    using Angle = QuarrinV4::WidescreenAngleSite;
    gpu_ws_set_angle_sites(column(c.cull_angle_sites, [](const Angle& s) { return s.address; }).data(),
                           column(c.cull_angle_sites, [](const Angle& s) { return s.expected; }).data(),
                           count_of(c.cull_angle_sites));
}

// This receiver takes an array of records instead of columns, so each row of the game file is
// rebuilt as the receiver's own type.
void handoff_draw_distance(const GameConfig& c)
{
    // The braces fill the receiver's record by position: address, expected, reg, max. Reordering
    // its fields would mean changing this list too.
    std::vector<PSXDrawDistanceClampSite> sites;
    sites.reserve(c.draw_distance_clamp_sites.size());
    for (const QuarrinV4::DrawDistanceClampSite& s : c.draw_distance_clamp_sites)
        sites.push_back(PSXDrawDistanceClampSite{s.address, s.expected, s.reg, s.max});
    psx_draw_distance_set_clamp_sites(sites.data(), count_of(sites));
}

// A site's register of -1 takes the table-wide one.
int32_t reg_or(int32_t site, int32_t table) { return site == -1 ? table : site; }

// Combines the rows with the settings shared by the whole table. Each register falls back by
// itself, so a site may name its own x register and inherit the rest. With a table value of 4, a
// site's -1 becomes 4, while a site's 0 stays 0 because only -1 means unset. If both are -1, then
// -1 is passed on.
void handoff_aspect_cone(const GameConfig& c)
{
    using Cone = QuarrinV4::WidescreenAspectConeSite;
    const QuarrinV4::WidescreenAspectConeConfig& t = c.aspect_cone;
    const std::vector<Cone>& s = c.aspect_cone_sites;
    // The register columns go in the order object, x, z, y, with z ahead of y. The count covers
    // the per-site columns only; the three queue arrays at the end are passed without a length, so
    // their size has to agree with what the receiver reads.
    gpu_ws_set_aspect_cone(column(s, [](const Cone& x) { return x.address; }).data(),
                           column(s, [](const Cone& x) { return x.expected; }).data(),
                           column(s, [](const Cone& x) { return x.cosine_threshold; }).data(),
                           column(s, [&](const Cone& x) { return reg_or(x.object_reg, t.object_reg); }).data(),
                           column(s, [&](const Cone& x) { return reg_or(x.x_reg, t.x_reg); }).data(),
                           column(s, [&](const Cone& x) { return reg_or(x.z_reg, t.z_reg); }).data(),
                           column(s, [&](const Cone& x) { return reg_or(x.y_reg, t.y_reg); }).data(),
                           column(s, [](const Cone& x) { return (int32_t)(x.queue_guard ? 1 : 0); }).data(),
                           count_of(s), t.forward_addr, t.object_type_offset, t.hysteresis_pixels, t.queue_reserve,
                           t.queue_count_addrs.data(), t.queue_capacities.data(), t.queue_type_masks.data());
}

}  // namespace

// Only reads the configuration and reports nothing back. Everything up to the automatic hooks is
// sent even when it is zero, false or empty, so an unused feature is set explicitly; the last two
// tables are sent only when they have entries.
void handoff_widescreen_tables(const GameConfig& c)
{
    // These two settings, like g_ws_native_wide below, are written straight to globals instead of
    // through a setter, with flags stored as 0 or 1.
    g_ws_anchor_addr = c.sprite_anchor_addr;
    g_ws_hud_sprt = c.hud_sprt_squash ? 1 : 0;
    gpu_ws_set_auto_ui_squash(c.auto_ui_squash);
    gpu_ws_set_auto_ui_in_place(c.auto_ui_in_place);
    gpu_ws_set_full_2d(c.full_2d);
    gpu_ws_bg2d_configure(c.bg2d_layer_base, c.bg2d_ring_base, c.bg2d_map_size_addr, c.bg2d_layer_stride_addr,
                          c.bg2d_ring_cols, c.bg2d_layer_count, c.bg2d_layer_struct_stride, c.bg2d_packet_cap);
    gpu_ws_set_gte_game_mode(c.gte_game_mode);
    gpu_ws_set_precise_nclip(c.precise_nclip);
    // One address is paired with a list of values, so the count describes the values alone.
    gpu_ws_set_gameplay_state_gate(c.gameplay_state_addr, c.gameplay_state_values.data(),
                                   count_of(c.gameplay_state_values));
    g_ws_native_wide = c.native_wide ? 1 : 0;
    gpu_ws_set_nw_hud_corners(c.nw_hud_corners);
    gpu_ws_set_nw_left_hud_packet_range(c.nw_left_hud_packet_lo, c.nw_left_hud_packet_hi);
    gpu_ws_set_nw_backdrop(c.nw_backdrop);
    gpu_ws_set_nw_flat_backdrop(c.nw_flat_backdrop);
    gpu_ws_set_nw_phase_backdrop(c.nw_phase_backdrop);
    gpu_ws_set_nw_textured_edges(c.nw_textured_edges, c.nw_textured_edge_scale);
    // The sense is inverted: asking for the full mirror turns the renderer's fast wide path off.
    gl_renderer_set_wide_fast(c.nw_full_mirror ? 0 : 1);
    using Bound = QuarrinV4::WidescreenSignedBoundSite;
    // Split into columns in the same way as the cull records, with both columns and the count
    // taken from one list.
    gpu_ws_set_signed_x_bound_sites(column(c.signed_x_bound_sites, [](const Bound& s) { return s.address; }).data(),
                                    column(c.signed_x_bound_sites, [](const Bound& s) { return s.expected; }).data(),
                                    count_of(c.signed_x_bound_sites));
    gpu_ws_set_clear_reveal(c.clear_reveal);
    gpu_ws_set_cull_guard_pixels(c.cull_guard_pixels);
    gpu_ws_set_activation_guard_pixels(c.cull_activation_guard_pixels);
    handoff_cull_tables(c);
    handoff_draw_distance(c);
    handoff_aspect_cone(c);
    gte_ws_configure_dome_sites(c.dome_call_sites.data(), count_of(c.dome_call_sites));
    gpu_ws_set_auto_hooks(c.cull_auto_screen_x, c.cull_auto_backdrop);
    // One non-empty list is enough to make the call, and the other then goes over with count 0:
    // widths of {320} and no heights give counts 1 and 0. With both empty the call is skipped, and
    // the receiver keeps the values it already has.
    if (!c.cull_screen_w_imms.empty() || !c.cull_screen_h_imms.empty())
        gpu_ws_set_cull_imms(c.cull_screen_w_imms.data(), count_of(c.cull_screen_w_imms), c.cull_screen_h_imms.data(),
                             count_of(c.cull_screen_h_imms));
    // Skipped when empty, so the receiver's existing state is left alone instead of being replaced
    // by an empty table.
    if (!c.backdrop_x_sites.empty())
        psx_ws_set_backdrop_sites(c.backdrop_x_sites.data(), count_of(c.backdrop_x_sites));
}
