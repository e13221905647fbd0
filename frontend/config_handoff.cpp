/*
 * Spreads a parsed game configuration and the player's settings over the frontend globals, the
 * subsystem setters and StartupState. handoff_game_config comes first and fills in the base
 * values; handoff_user_settings then replaces those whose keys were set; handoff_locks_clamps_env
 * goes last, forcing some values back and letting environment variables override others. The order
 * matters because the later steps read what earlier ones stored, such as offer_vulkan, pad_count
 * and game_pad_modes. Idle skipping and the overlay floor read their environment variables during
 * the first step.
 */
#include "frontend/config_handoff.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/codegen_hash.h"
#include "config/host_path.h"
#include "cpu/dirty_ram_dispatch.h"
#include "cpu/precise_slice.h"
#include "cpu/gte_session.h"
#include "devices/sio/pad_slots.h"
#include "frontend/disc_select.h"
#include "frontend/frame_pacing.h"
#include "frontend/frontend_services.h"
#include "frontend/frontend_state.h"
#include "frontend/host_frame.h"
#include "frontend/launch_choice.h"
#include "frontend/launch_settings.h"
#include "frontend/pad_input.h"
#include "frontend/present.h"
#include "frontend/runtime_files.h"
#include "gpu/widescreen.h"
#include "mods/mod_runtime.h"
#include "mods/text_xlate.h"
#include "render_gl/gl_renderer.h"
#include "runtime/idle_skip.h"
#include "runtime/scheduler.h"
#include "runtime/vsync_hle.h"

namespace fs = std::filesystem;
using QuarrinV4::GameConfig;
using QuarrinV4::UserSettings;

namespace {

// Set, not empty and not beginning with '0'.
bool env_flag(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v && *v != '0';
}

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Pairs the two lists by position and stops at the shorter. An empty value leaves its disc without
// an entry, and of two discs with the same stem key the later one wins.
void fill_disc_map(std::unordered_map<std::string, std::string>& map, const std::vector<fs::path>& discs,
                   const std::vector<std::string>& values)
{
    map.clear();
    for (size_t i = 0; i < discs.size() && i < values.size(); ++i)
        if (!values[i].empty()) map[disc_stem_key(discs[i])] = values[i];
}

void handoff_netplay(const GameConfig& cfg)
{
    g_netplay_disc_expect = {cfg.require_cue, cfg.required_tracks, cfg.has_required_leadout_lba,
                             (int32_t)cfg.required_leadout_lba, cfg.required_disc_fp};
    g_netplay_local_viewport = cfg.local_viewport == "vertical_split" ? 1 : 0;
    const std::string& a = cfg.local_viewport_aspect;
    g_netplay_local_viewport_aspect = a == "16:9" ? 1 : a == "21:9" ? 2 : a == "adaptive" ? 3 : a == "fixed" ? 4 : 0;
    gpu_ws_set_local_viewport_width_sites(cfg.local_viewport_width_sites.data(),
                                          (int)cfg.local_viewport_width_sites.size());
    g_netplay_local_viewport_projection = cfg.local_viewport_renderer == "projection" ? 1 : 0;
    // Uses the two globals assigned just above, so it must stay after them. Native wide output
    // applies only to a vertical split that does not use the projection renderer.
    gpu_ws_set_local_viewport_native_wide(g_netplay_local_viewport == 1 && !g_netplay_local_viewport_projection);
    gpu_ws_set_local_viewport_state_gate(cfg.local_viewport_state_addr, cfg.local_viewport_state_values.data(),
                                         (int)cfg.local_viewport_state_values.size());
    g_netplay_content_negotiation = cfg.content_negotiation ? 1 : 0;
    QuarrinV4::mod_runtime_set_netplay_content_negotiation(cfg.content_negotiation);
}

void handoff_runtime(const GameConfig& cfg, StartupState& st)
{
    const QuarrinV4::RuntimeConfig& rt = cfg.runtime;
    // The _set flags tell a key that was present from a default, so an absent key leaves the
    // startup value alone.
    if (rt.memcard_dir_set) st.writable_dir = rt.memcard_dir;
    if (rt.window_title_set) st.window_title = rt.window_title;
    text_xlate_init(cfg.project_root.string().c_str(), rt.language.c_str());
    st.language = rt.language;
    if (rt.disc_speed_set) st.disc_speed = rt.disc_speed;
    st.instant_budget = rt.instant_max_per_frame_set ? rt.instant_max_per_frame : 0;
    st.warm_routes = rt.warm_cd_routes;
    if (rt.turbo_loads_set || rt.offer_turbo_loads_set)
        std::printf("quarrin: game.toml [runtime] %s%s%s is DEPRECATED and ignored; load acceleration is off unless "
                    "the player enables the \"Fast Loading (host pacing)\" mod. Remove the key from game.toml.\n",
                    rt.turbo_loads_set ? "turbo_loads" : "",
                    rt.turbo_loads_set && rt.offer_turbo_loads_set ? " / " : "",
                    rt.offer_turbo_loads_set ? "offer_turbo_loads" : "");
    // Only switches the sink on; a false key leaves both flags as they were.
    if (rt.turbo_audio_sink) {
        g_turbo_audio_sink_config_enabled = 1;
        g_turbo_audio_sink_enabled = 1;
        std::printf("quarrin: turbo_audio_sink enabled (opt-in)\n");
    }
    // The variable beats the configuration whenever it exists. Only a value beginning with '1'
    // enables skipping, so an empty one or "true" disables it.
    const char* idle = std::getenv("PSX_IDLE_SKIP");
    psx_idle_skip_set_enabled(idle ? idle[0] == '1' : rt.idle_skip);
    std::printf("quarrin: idle_skip %s%s\n", g_idle_skip_enabled ? "enabled" : "disabled",
                idle ? " (environment override)" : "");
    psx_precise_slice_init_from_env();
    for (uint32_t a : cfg.event_horizon_sites) psx_vsync_query_hle_add_event_horizon_site(a);
    for (uint32_t a : cfg.event_horizon_extra_sites) psx_vsync_query_hle_add_extra_event_horizon_site(a);
}

// Most of these copies are unconditional, so the configuration's defaults replace the initial
// values of the globals. The window width and the FMV end total differ: 0, or for the width also a
// negative value, keeps the existing one.
void handoff_video(const GameConfig& cfg, const char* game_file)
{
    const QuarrinV4::RuntimeConfig& rt = cfg.runtime;
    g_video_scale = rt.supersampling;
    g_video_depth24_trailing_margin = rt.depth24_trailing_margin;
    g_video_internal_res = rt.internal_resolution;
    g_video_ref_lines = rt.resolution_reference_lines;
    if (rt.window_width > 0) g_video_win_w = rt.window_width;
    g_video_aa = rt.antialiasing ? 1 : 0;
    g_video_texfilter = rt.texture_filtering;
    g_video_fmv_filter = rt.fmv_filter;
    g_video_geometry_correction = rt.geometry_correction;
    g_video_perspective_texturing = rt.perspective_texturing;
    g_video_pgxp_cpu_mode = rt.pgxp_cpu_mode;
    g_video_pgxp_tolerance = (float)rt.pgxp_tolerance;
    g_video_pgxp_position_fallback = rt.pgxp_position_fallback;
    g_video_pgxp_preserve_projection = rt.pgxp_preserve_projection;
    g_video_pgxp_mod_only = rt.pgxp_mod_only;
    g_video_renderer = rt.renderer;
    g_video_screen = rt.crt_filter;
    g_video_scanlines = rt.scanlines ? 1 : 0;
    g_video_scanline_strength = (float)rt.scanline_strength;
    g_video_aspect_num = rt.aspect_num;
    g_video_aspect_den = rt.aspect_den;
    g_fov_scale = psx_projection_scale_load_config(game_file);
    g_low_latency_input = rt.low_latency_input ? 1 : 0;
    gl_renderer_set_texture_window_batching(rt.texture_window_batching);
    g_video_vsync = rt.vsync;
    g_frame_interpolation = rt.frame_interpolation ? 1 : 0;
    g_frame_interpolation_fps = rt.frame_interpolation_fps;
    g_fmv_skip_total_table = (uint32_t)rt.fmv_skip_total_table;
    g_fmv_skip_movie_id = (uint32_t)rt.fmv_skip_movie_id;
    if (rt.fmv_skip_end_total != 0) g_fmv_skip_end_total = (uint16_t)rt.fmv_skip_end_total;
    g_fmv_skip_no_xa = rt.fmv_skip_no_xa ? 1 : 0;
    g_fmv_skip_no_xa_hold = rt.fmv_skip_no_xa_hold;
}

void handoff_controller(const GameConfig& cfg, StartupState& st)
{
    const QuarrinV4::RuntimeConfig& rt = cfg.runtime;
    g_audio_spu_hq = rt.spu_hq ? 1 : 0;
    g_auto_skip_fmv = rt.auto_skip_fmv ? 1 : 0;
    if (rt.pad_modes_set) {
        // Only the second player takes p2_mode; players 1, 3, 4 and 5 share p1_mode.
        for (int k = 0; k < 5; ++k) st.players[k].pad_type = k == 1 ? rt.p2_mode : rt.p1_mode;
    }
    // Kept even when the modes were not set explicitly, because the lock step copies them back
    // over the player's choices.
    st.game_pad_modes[0] = rt.p1_mode;
    st.game_pad_modes[1] = rt.p2_mode;
    if (rt.p1_device_set) st.players[0].device = rt.p1_device;
    if (rt.p2_device_set) st.players[1].device = rt.p2_device;
    if (rt.deadzone_set) {
        for (StartupPlayer& p : st.players) p.deadzone = rt.deadzone;
        st.global_deadzone = rt.deadzone;
    } else {
        st.global_deadzone = -1;
    }
    if (rt.anti_deadzone_set) controller_anti_deadzone = rt.anti_deadzone;
    st.lock_mode = rt.lock_mode;
    if (rt.multitap_port_set) sio_set_multitap_port(rt.multitap_port == 2 ? 1 : 0);
    if (rt.multitap_analog_set) sio_set_multitap_analog(rt.multitap_analog ? 1 : 0);
    sio_set_legacy_cfg(rt.legacy_pad_config ? 1 : 0);
    if (env_flag("PSX_GL_FORCE_CPU_PRESENT")) g_gl_fbo_present = 1;
}

}  // namespace

// Accepts 0, 1 to 26, 100 to 111 and everything above 1000. So 1272 passes, while 50, 112, 1000
// and negative codes give the fallback.
int sanitize_pad_hotkey(int code, int fallback)
{
    if (code == 0 || (code >= 1 && code <= 26) || (code >= 100 && code <= 111) || code > 1000) return code;
    return fallback;
}

// Writes *out only on success, so the caller's value survives bad text. The whole text must be one
// number, apart from blanks around it: "1.25 " is accepted, "1.25x" is not.
bool parse_fov_scale(const char* text, double* out)
{
    if (!text || !*text) return false;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text) return false;
    while (*end && std::isspace((unsigned char)*end)) ++end;
    if (*end) return false;
    // strtod also reads "inf" and "nan", so the finite test is needed besides the range.
    if (!std::isfinite(v) || !(v > 0.0) || v > 8.0) return false;
    *out = v;
    return true;
}

// Settles the region floor from sources of rising priority: end of the game text, configuration
// key, environment variable. A candidate below 0x10000 is dropped and the former value stays.
void handoff_overlay_region(const GameConfig& cfg)
{
    // The mask removes the MIPS segment bits: a load address of 0x80010000 becomes 0x10000, and
    // with 0x50000 bytes of text the end is 0x60000.
    const uint32_t load = cfg.load_address & 0x1FFFFFFFu;
    const uint32_t end = load + cfg.text_size;
    if (end > 0x10000) g_overlay_region_floor = end;
    // Compared with the floor before the overrides below can move it. A load address of exactly
    // 0x10000 leaves g_text_image_lo unchanged.
    if (load >= 0x10001 && load < g_overlay_region_floor) g_text_image_lo = load;
    if (cfg.runtime.overlay_region_floor_set && (cfg.runtime.overlay_region_floor & 0x1FFFFFFFu) >= 0x10000)
        g_overlay_region_floor = cfg.runtime.overlay_region_floor & 0x1FFFFFFFu;
    if (const char* env = std::getenv("PSX_OVERLAY_REGION_FLOOR")) {
        // Base 0 accepts hexadecimal with 0x, octal with a leading 0, and decimal. Text without a
        // number gives 0, which the next test rejects.
        const uint32_t v = (uint32_t)std::strtoul(env, nullptr, 0) & 0x1FFFFFFFu;
        if (v >= 0x10000) g_overlay_region_floor = v;
    }
    std::printf("quarrin: overlay_region_floor = 0x%05X (game text end), text_image_lo = 0x%05X\n",
                g_overlay_region_floor, g_text_image_lo);
}

void handoff_game_config(const GameConfig& cfg, StartupState& st)
{
    st.game_name = cfg.name;
    st.game_id = cfg.id;
    st.pad_count = cfg.players;
    g_offline_pad_count = clamp_int(cfg.players, 1, 5);
    st.has_disc_crc = cfg.has_disc_crc;
    st.disc_crc = cfg.disc_crc;
    st.offer_vulkan = cfg.offer_vulkan;
    handoff_netplay(cfg);
    st.roster = cfg.discs;
    if (!cfg.discs.empty()) st.configured_disc = cfg.discs.front();
    fill_disc_map(g_disc_serials, cfg.discs, cfg.disc_serials);
    fill_disc_map(g_disc_netplay_fps, cfg.discs, cfg.required_disc_fps);
    handoff_runtime(cfg, st);
    // st.game_file must be filled in before this call, since the projection scale is loaded from
    // that file and not from cfg.
    handoff_video(cfg, st.game_file.string().c_str());
    handoff_widescreen_tables(cfg);
    handoff_controller(cfg, st);
    st.entry_pc = cfg.entry_pc;
    st.exe_path = cfg.exe_path;
    st.load_address = cfg.load_address;
    st.text_size = cfg.text_size;
    st.project_root = cfg.project_root;
    st.boot_skip = cfg.runtime.fast_boot;
    st.bios_hle = cfg.runtime.bios_hle;
    st.keep_intro = cfg.runtime.bios_hle_keep_intro;
    s_openbios_allowed = cfg.runtime.openbios ? 1 : 0;
    psx_hle_scheduler_set_default(cfg.runtime.hle_scheduler ? 1 : 0);
    handoff_overlay_region(cfg);
    st.overlay_cache = cfg.runtime.overlay_cache;
    if (st.overlay_cache) {
        st.overlay_runtime = cfg.runtime;
        st.codegen_hash = QuarrinV4::overlay_codegen_config_hash(cfg);
    }
}

// Values are taken only when their _set flag is on, so a missing key keeps the value already
// there. The two memory card switches are the exception: without a key they become 1.
void handoff_user_settings(const UserSettings& s, StartupState& st)
{
    if (s.renderer_set) {
        g_video_renderer = s.renderer;
        // offer_vulkan comes from the game configuration, so this check needs handoff_game_config
        // to have run. Without the offer, renderer 2 becomes 1.
        if (s.renderer == 2 && !st.offer_vulkan) {
            g_video_renderer = 1;
            std::printf("quarrin: settings requested Vulkan, but this game does not offer Vulkan in the launcher; "
                        "using OpenGL.\n");
        }
    }
    // A player's scale factor cancels an internal resolution from the game. The resolution key is
    // handled after it, so it stands when both are set.
    if (s.supersampling_set) {
        g_video_scale = s.supersampling;
        g_video_internal_res = 0;
    }
    if (s.internal_resolution_set) g_video_internal_res = s.internal_resolution;
    if (s.window_width_set) g_video_win_w = s.window_width;
    if (s.antialiasing_set) g_video_aa = s.antialiasing ? 1 : 0;
    if (s.texture_filtering_set) g_video_texfilter = s.texture_filtering;
    if (s.fmv_filter_set) g_video_fmv_filter = s.fmv_filter;
    if (s.geometry_correction_set) g_video_geometry_correction = s.geometry_correction;
    if (s.perspective_texturing_set) g_video_perspective_texturing = s.perspective_texturing;
    if (s.crt_filter_set) g_video_screen = s.crt_filter;
    if (s.scanlines_set) g_video_scanlines = s.scanlines ? 1 : 0;
    if (s.scanline_strength_set) g_video_scanline_strength = (float)s.scanline_strength;
    if (s.fov_scale_set) {
        // The same limits as parse_fov_scale: 8.0 passes, while 0, 8.5 and NaN are reported and
        // the former scale stays.
        if (std::isfinite(s.fov_scale) && s.fov_scale > 0.0 && s.fov_scale <= 8.0)
            g_fov_scale = s.fov_scale;
        else
            std::fprintf(stderr, "quarrin: settings.toml [video] fov_scale %g ignored (must be > 0 and <= 8)\n",
                         s.fov_scale);
    }
    if (s.auto_skip_fmv_set) g_auto_skip_fmv = s.auto_skip_fmv ? 1 : 0;
    if (s.turbo_loads_set && s.turbo_loads)
        std::printf("quarrin: settings.toml [video] turbo_loads = true is DEPRECATED and ignored; enable the \"Fast "
                    "Loading (host pacing)\" mod instead. The stale key is dropped on the next settings save.\n");
    if (s.fast_boot_set) st.boot_skip = s.fast_boot;
    if (s.bios_hle_set) st.bios_hle = s.bios_hle;
    if (s.fullscreen_set) st.fullscreen_at_start = s.fullscreen;
    // A ratio other than 4:3 lasts only until handoff_locks_clamps_env resets it.
    if (s.aspect_ratio_set) {
        g_video_aspect_num = s.aspect_num;
        g_video_aspect_den = s.aspect_den;
    }
    if (s.frequency_set) g_audio_freq = s.frequency;
    if (s.spu_hq_set) g_audio_spu_hq = s.spu_hq ? 1 : 0;
    if (s.rewind_set) g_rewind_enabled = s.rewind ? 1 : 0;
    if (s.rewind_depth_set) g_rewind_depth = s.rewind_depth;
    if (s.rewind_interval_set) g_rewind_interval = s.rewind_interval;
    if (s.save_state_menu_pad_set) g_hotkey_pad_save_state_menu = sanitize_pad_hotkey(s.save_state_menu_pad, 2040);
    if (s.rewind_pad_set) g_hotkey_pad_rewind = sanitize_pad_hotkey(s.rewind_pad, 1272);
    if (s.fast_forward_pad_set) g_hotkey_pad_fast_forward = sanitize_pad_hotkey(s.fast_forward_pad, 1528);
    if (s.fast_forward_toggle_pad_set)
        g_hotkey_pad_fast_forward_toggle = sanitize_pad_hotkey(s.fast_forward_toggle_pad, 0);
    // A BIOS from the command line outranks the saved one; an empty saved path counts as not set.
    if (s.bios_path_set && !st.opts.bios_on_command_line && !s.bios_path.empty()) {
        st.settings_bios = anchor_on_exe_dir(st.argv0, s.bios_path).string();
        // bios_arg points into st.settings_bios, so that string must not change, and st must not
        // be moved, as long as the pointer is used.
        st.opts.bios_arg = st.settings_bios.c_str();
        st.opts.bios_explicit = true;
    }
    apply_settings_disc(s, st);
    if (s.memcard_dir_set) st.writable_dir = anchor_on_exe_dir(st.argv0, s.memcard_dir);
    if (s.memcard_card1_set) st.card1 = anchor_on_exe_dir(st.argv0, s.memcard_card1);
    if (s.memcard_card2_set) st.card2 = anchor_on_exe_dir(st.argv0, s.memcard_card2);
    st.card1_enabled = s.memcard_enable1_set ? (s.memcard_enable1 ? 1 : 0) : 1;
    st.card2_enabled = s.memcard_enable2_set ? (s.memcard_enable2 ? 1 : 0) : 1;
    // Both facts are stored because a missing key and an explicit false lead to different pad
    // counts later.
    if (s.multitap_set) {
        st.settings_multitap_set = true;
        st.settings_multitap = s.multitap;
    }
    if (s.multitap_analog_set) sio_set_multitap_analog(s.multitap_analog ? 1 : 0);
    if (s.language_set) st.language = s.language;
    for (int k = 0; k < QuarrinV4::kSettingsPlayers; ++k) {
        if (s.pad_device_set[k]) st.players[k].device = s.pad_device[k];
        if (s.pad_mode_set[k]) st.players[k].pad_type = s.pad_mode[k];
        if (s.pad_deadzone_set[k]) st.players[k].deadzone = s.pad_deadzone[k];
    }
    if (s.deadzone_set) st.global_deadzone = s.deadzone;
    if (s.low_latency_input_set) g_low_latency_input = s.low_latency_input ? 1 : 0;
    if (s.vsync_set) g_video_vsync = s.vsync;
    if (s.frame_interpolation_set) g_frame_interpolation = s.frame_interpolation ? 1 : 0;
    if (s.frame_interpolation_fps_set) g_frame_interpolation_fps = s.frame_interpolation_fps;
}

void handoff_locks_clamps_env(const UserSettings& s, StartupState& st)
{
    (void)s;
    // Starts again from the game's count. A game for 4 players gives 4, but 2 if the player
    // switched the multitap off explicitly.
    g_offline_pad_count = clamp_int(st.pad_count, 1, 5);
    if (st.pad_count >= 3 && st.settings_multitap_set && !st.settings_multitap) g_offline_pad_count = 2;
    // The lock overwrites any pad type the player chose with the game's own modes. If both modes
    // are 2, multitap analog is switched off as well, undoing an earlier setting.
    if (st.lock_mode) {
        for (int k = 0; k < 5; ++k) st.players[k].pad_type = k == 1 ? st.game_pad_modes[1] : st.game_pad_modes[0];
        if (st.game_pad_modes[0] == 2 && st.game_pad_modes[1] == 2) sio_set_multitap_analog(0);
    }

    // These values belong to mods, so whatever the configuration or settings stored is cleared.
    // The environment variables are read further down and can still switch interpolation on.
    if (g_auto_skip_fmv) {
        std::printf("quarrin: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n");
        g_auto_skip_fmv = 0;
    }
    if (g_turbo_loads_enabled) {
        std::printf("quarrin: Turbo loads is mod-owned on PSX; ignoring the legacy value\n");
        g_turbo_loads_enabled = 0;
    }
    if (g_frame_interpolation || g_frame_interpolation_fps) {
        std::printf("quarrin: Frame interpolation is mod-owned for this title; ignoring the legacy Settings value\n");
        g_frame_interpolation = 0;
        g_frame_interpolation_fps = 0;
    }
    // Cross-multiplying compares ratios without division: 8:6 gives 24 and 24 and is kept, while
    // 16:9 gives 48 and 36 and is clamped.
    if (g_video_aspect_num * 3 != g_video_aspect_den * 4) {
        std::printf("quarrin: widescreen is mod-owned on PSX; clamping display aspect %d:%d -> 4:3\n",
                    g_video_aspect_num, g_video_aspect_den);
        g_video_aspect_num = 4;
        g_video_aspect_den = 3;
    }

    // These come after the clamps, so they have the last word here. A variable that is set but not
    // numeric reads as 0.
    if (const char* v = std::getenv("PSX_LOW_LATENCY_INPUT")) g_low_latency_input = std::atoi(v) != 0;
    if (const char* v = std::getenv("PSX_VSYNC")) g_video_vsync = std::atoi(v);
    if (const char* v = std::getenv("PSX_SMOOTH_60FPS")) g_smooth_60fps = std::atoi(v) != 0;
    if (const char* v = std::getenv("PSX_FRAME_INTERPOLATION")) g_frame_interpolation = std::atoi(v) != 0;
    if (const char* v = std::getenv("PSX_FRAME_INTERPOLATION_FPS")) {
        const int fps = std::atoi(v);
        // Rates from 1 to 89 and negative ones are ignored, leaving the 0 from the clearing step
        // above.
        if (fps == 0 || fps >= 90) g_frame_interpolation_fps = fps;
    }
    if (const char* v = std::getenv("PSX_GTE_FOV_SCALE")) {
        double scale = 0.0;
        if (parse_fov_scale(v, &scale))
            g_fov_scale = scale;
        else
            std::fprintf(stderr, "quarrin: PSX_GTE_FOV_SCALE=\"%s\" ignored (must be a number > 0 and <= 8)\n", v);
    }
}
