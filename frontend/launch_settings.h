// Front-end settings that start-up fills from game.toml, settings.toml, the
// environment and the command line, and that the renderers, the host frame
// and the mod services read afterwards. The settings the host frame owns
// (pacing, presentation, pads) are declared beside it; these are the rest.
#pragma once
#include <cstdint>
#include <string>

// --- video --------------------------------------------------------------------
extern int32_t g_video_renderer;             // 0 software, 1 OpenGL, 2 Vulkan
extern int32_t g_video_requested_scale;      // factor asked for before the back end's limit
extern int32_t g_video_scale_applies;        // 1: the factor reaches the picture
extern int32_t g_video_internal_res;         // lines: 0 none, 1 native, -1 the display's height
extern int32_t g_video_internal_res_env;     // the same from PSX_INTERNAL_RESOLUTION, 0 unset
extern int32_t g_video_ref_lines;            // reference height of the targets (240)
extern int32_t g_video_win_w;                // requested window width, 0 chooses
extern int32_t g_video_texfilter;            // 0 nearest, else bilinear
extern int32_t g_video_geometry_correction, g_video_perspective_texturing, g_video_pgxp_cpu_mode;
extern float g_video_pgxp_tolerance;
extern int32_t g_video_pgxp_position_fallback, g_video_pgxp_preserve_projection, g_video_pgxp_mod_only;
extern int32_t g_video_screen;               // colour model: 0 none, 1 crt, 2 composite, else trinitron
extern double g_fov_scale;                   // 1.0: no projection scaling
extern uint8_t g_video_hidpi_window;         // the window asked for high pixel density

// --- audio, rewind ---------------------------------------------------------------
extern int32_t g_audio_freq;                 // device rate asked for (44,100)
extern uint8_t g_audio_spu_hq;               // SPU float shadow
extern int32_t g_rewind_enabled, g_rewind_depth, g_rewind_interval;

// --- widescreen ---------------------------------------------------------------
extern uint32_t g_ws_anchor_addr;            // sprite-tag anchor, 0 none
extern uint8_t g_ws_hud_sprt;                // HUD sprite squash
extern int32_t g_ws_projection_num, g_ws_projection_den;

// --- netplay ------------------------------------------------------------------
extern int32_t g_netplay_local_viewport;             // 1: vertical split screen
extern int32_t g_netplay_local_viewport_aspect;      // 1 16:9, 2 21:9, 3 adaptive, 4 fixed
extern int32_t g_netplay_local_viewport_projection;  // 1: projection renderer
extern int32_t g_netplay_content_negotiation;
extern uint8_t g_session_netplay_disc_ok;            // the disc's fingerprint passed the online policy
extern uint32_t s_netplay_present_sim_watermark;
extern uint8_t s_netplay_gl_present, s_netplay_sim_native_scale, s_netplay_sw_gpu_locked;

// --- launch -------------------------------------------------------------------
extern uint8_t g_headless_opengl;            // headless with a hidden OpenGL context
extern const char* g_active_config_path;     // the game file, null without one
extern uint8_t s_openbios_allowed;           // the game lets the built-in BIOS image boot
extern uint8_t g_turbo_audio_sink_config_enabled;

// --- mod-owned settings (reset before the plug-ins of a session run) ------------
extern int32_t g_mod_load_wall_multiplier, g_mod_load_release_frames;  // -1 not set
extern int32_t g_mod_disc_speed_divisor, g_mod_disc_instant_rate;      // -1 not set
extern int32_t g_mod_texfilter;                                        // -1 not set
extern int32_t g_frame_interpolation_source;  // 0 every guest vblank, 1 guest frame flips
extern uint32_t g_savestate_input_guard_min_until, g_savestate_input_guard_max_until;  // SDL ms

// The values a later session of the process restores before its plug-ins run.
struct ModOwnedBaseline {
    bool captured = false;
    int32_t vsync = 1;
    int32_t frame_interpolation = 0;
    int32_t frame_interpolation_fps = 0;
    int32_t auto_skip_fmv = 0;
    double guest_frame_period_ms = 0.0;
    double frame_period_ms = 0.0;
};
extern ModOwnedBaseline g_mod_owned_baseline;

// The renderer word of the log lines: "software", "opengl" or "vulkan".
const char* renderer_word(int renderer);
