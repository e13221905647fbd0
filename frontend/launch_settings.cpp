/*
 * Defines the settings globals declared in the header and the values they hold until start-up, the
 * command line or a mod writes others. Nothing here computes or checks a setting, so a reader that
 * runs before start-up has filled them sees exactly these defaults. The one function turns a
 * renderer number into its word for the log.
 */
#include "frontend/launch_settings.h"

int32_t g_video_renderer = 1;
int32_t g_video_requested_scale = 1;
int32_t g_video_scale_applies = 1;
int32_t g_video_internal_res = 0;
int32_t g_video_internal_res_env = 0;
int32_t g_video_ref_lines = 240;
int32_t g_video_win_w = 0;
int32_t g_video_texfilter = 0;
int32_t g_video_geometry_correction = 0, g_video_perspective_texturing = 0, g_video_pgxp_cpu_mode = 0;
float g_video_pgxp_tolerance = 0.5f;
int32_t g_video_pgxp_position_fallback = 1, g_video_pgxp_preserve_projection = 0, g_video_pgxp_mod_only = 0;
int32_t g_video_screen = 0;
double g_fov_scale = 1.0;
uint8_t g_video_hidpi_window = 0;

int32_t g_audio_freq = 44100;
uint8_t g_audio_spu_hq = 0;
int32_t g_rewind_enabled = 0, g_rewind_depth = 50, g_rewind_interval = 15;

uint32_t g_ws_anchor_addr = 0;
uint8_t g_ws_hud_sprt = 0;
int32_t g_ws_projection_num = 4, g_ws_projection_den = 3;

int32_t g_netplay_local_viewport = 0;
int32_t g_netplay_local_viewport_aspect = 0;
int32_t g_netplay_local_viewport_projection = 0;
int32_t g_netplay_content_negotiation = 0;
uint8_t g_session_netplay_disc_ok = 0;
uint32_t s_netplay_present_sim_watermark = 0;
uint8_t s_netplay_gl_present = 0, s_netplay_sim_native_scale = 0, s_netplay_sw_gpu_locked = 0;

uint8_t g_headless_opengl = 0;
const char* g_active_config_path = nullptr;
uint8_t s_openbios_allowed = 1;
uint8_t g_turbo_audio_sink_config_enabled = 0;

// Unset is -1 rather than 0 in these mod fields, because 0 can be a real choice: a texture filter
// of 0 means nearest.
int32_t g_mod_load_wall_multiplier = -1, g_mod_load_release_frames = -1;
int32_t g_mod_disc_speed_divisor = -1, g_mod_disc_instant_rate = -1;
int32_t g_mod_texfilter = -1;
int32_t g_frame_interpolation_source = 0;
uint32_t g_savestate_input_guard_min_until = 0, g_savestate_input_guard_max_until = 0;
ModOwnedBaseline g_mod_owned_baseline;

// Numbers other than 1 and 2 give "software", so the result is never null and can go straight into
// a format string.
const char* renderer_word(int renderer)
{
    return renderer == 1 ? "opengl" : renderer == 2 ? "vulkan" : "software";
}
