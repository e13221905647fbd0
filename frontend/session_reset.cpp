/*
 * Puts process-wide settings back to known values around a game session and takes over what
 * plug-ins ask for. The reset fills the override globals with -1, plug-in activation may write
 * them, and the values found there are then copied into the pad types and load-acceleration
 * settings. The reset therefore has to run before activation, or it would erase the requests.
 * Clearing presentation, pacing, netplay and call-depth state is a separate step, made when a BIOS
 * is loaded.
 */
#include "frontend/session_reset.h"

#include <cstdio>

#include "debug/debug_server.h"
#include "frontend/frame_pacing.h"
#include "frontend/frontend_services.h"
#include "frontend/frontend_state.h"
#include "frontend/host_audio.h"
#include "frontend/host_frame.h"
#include "frontend/launch_settings.h"
#include "frontend/local_mouse.h"
#include "frontend/mod_controller_source.h"
#include "frontend/netplay.h"
#include "frontend/netplay_launch.h"
#include "frontend/pad_input.h"
#include "frontend/present.h"
#include "cpu/gte_session.h"
#include "cpu/interp_sites.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "gpu/widescreen.h"
#include "mods/guest_api.h"
#include "mods/mod_runtime.h"
#include "mods/texture_banks.h"
#include "overlay/overlay_loader.h"
#include "render_gl/gl_renderer.h"
#include "runtime/dispatch.h"
#include "runtime/memory.h"
#include "runtime/translated_unit.h"

void session_reset_before_plugins()
{
    // A slot left at -1 fails the >= 0 test in session_activate_plugins and keeps its configured
    // pad type.
    for (int k = 0; k < 5; ++k) {
        g_mod_controller_mode_override[k] = -1;
        g_mod_controller_policy[k] = ModControllerPolicy{};
    }
    mod_controller_source_reset();
    g_mod_load_wall_multiplier = g_mod_load_release_frames = -1;
    g_mod_disc_speed_divisor = g_mod_disc_instant_rate = -1;
    // Back to the configured value, because session_activate_plugins may have overwritten it in an
    // earlier session.
    g_turbo_audio_sink_enabled = g_turbo_audio_sink_config_enabled;
    g_turbo_loads_enabled = 0;
    g_turbo_load_wall_multiplier = 0;
    g_turbo_load_release_frames = 6;
    psx_local_mouse_clear();

    ModOwnedBaseline& b = g_mod_owned_baseline;
    // Read before the block below fills the baseline; afterwards the first session would look like
    // a later one.
    const bool later_session = b.captured;
    if (!b.captured) {
        b = ModOwnedBaseline{true,      g_video_vsync,           g_frame_interpolation, g_frame_interpolation_fps,
                             g_auto_skip_fmv, g_guest_frame_period_ms, g_frame_period_ms};
    } else {
        g_video_vsync = b.vsync;
        g_frame_interpolation = b.frame_interpolation;
        g_frame_interpolation_fps = b.frame_interpolation_fps;
        g_auto_skip_fmv = b.auto_skip_fmv;
        // The frame periods are put back only if the flag is set, so it must be tested before it
        // is cleared below.
        if (g_mod_native_vblank_rate) {
            g_guest_frame_period_ms = b.guest_frame_period_ms;
            g_frame_period_ms = b.frame_period_ms;
        }
    }
    g_mod_native_vblank_rate = 0;
    g_mod_texfilter = -1;
    gr_set_texture_filter(g_video_texfilter);
    // The first session leaves these three as they stand, so anything set up before this call
    // survives.
    if (later_session) {
        psx_ram_reset_size_request();
        psx_mod_set_texture_bank_resolver(nullptr);
        psx_mod_set_texture_bank_batching(0);
    }
    g_ws_adaptive_view = false;
    g_ws_adaptive_max_num = 16;
    g_ws_adaptive_max_den = 9;
    psx_mod_set_world_scene_predicate(nullptr);
    gpu_ws_set_native_scene_predicate(nullptr);
    psx_mod_set_retained_scene_predicate(nullptr);
    psx_mod_set_adaptive_backdrop_preload(0);
    psx_mod_set_draw_distance_clamp(0);
    g_bezel_path.clear();
    g_frame_interpolation_blend = 0;
    g_frame_interpolation_source = 0;
    psx_pgxp_session_reset();
    render_pass_reset_session();
}

void session_activate_plugins(StartupState& st)
{
    mod_runtime_activate_plugins();
    apply_netplay_local_viewport_aspect(st.net.enabled != 0);
    for (int k = 0; k < 5; ++k)
        if (g_mod_controller_mode_override[k] >= 0) st.players[k].pad_type = g_mod_controller_mode_override[k];
    // 0 is a real request, for uncapped loads, hence >= 0. The audio sink comes on from a
    // multiplier of 2: 0 and 1 give 0, 2 and 4 give 1.
    if (g_mod_load_wall_multiplier >= 0) {
        g_turbo_loads_enabled = 1;
        g_turbo_load_wall_multiplier = g_mod_load_wall_multiplier;
        g_turbo_load_release_frames = g_mod_load_release_frames;
        g_turbo_audio_sink_enabled = g_mod_load_wall_multiplier >= 2 ? 1 : 0;
        if (g_mod_load_wall_multiplier == 0)
            std::printf("quarrin: mod selected uncapped load acceleration (%d release frames)\n",
                        g_mod_load_release_frames);
        else
            std::printf("quarrin: mod selected %dx load acceleration (%d release frames)\n", g_mod_load_wall_multiplier,
                        g_mod_load_release_frames);
    }
}

void session_reset_at_bios_load()
{
    s_disabled_frame_presented = 0;
    s_force_present_after_load = 0;
    s_sw_hold_valid = 0;
    s_fps_base_title.clear();
    s_frame_pacer = FramePacer{};
    host_frame_reset_session_statics();
    depth24_cutover_tick(0);
    sdl_audio_fadein_left = 0;
    gpu_vblank_clear_deferred_present();
    g_smooth_60_state.reset();
    psx_netplay_cold_reset();
    s_frame_count = 0;
    g_debug_current_func_addr = 0;
    g_debug_last_store_pc = 0;
    // Depths left over from an earlier session would otherwise be counted on top of the new one's.
    g_call_unit_depth = 0;
    g_psx_dispatch_depth = 0;
}
