// The front end's service surface: the common shutdown, the widescreen
// projection, and the small C functions through which mod plug-ins, the
// savestate code, the presenters and the debug server change presentation
// and session settings. Each validates its arguments, stores the value, says
// what was selected or rejected and forwards it where needed. Main thread.
#pragma once
#include <cstdint>

struct PSXModControllerPolicyQuery;

// The orderly stop shared by the end of the run, the window close and the
// netplay exit; the caller exits right afterwards.
void shutdown_runtime();
// Ends the game session (window and renderer included) but keeps the lobby.
void teardown_game_session_keep_lobby();
// Recomputes the widescreen projection for the current aspect and mode.
void refresh_widescreen_projection();

extern "C" {

// --- set by mod plug-ins (1 on success, 0 after a rejection) ---
int psx_mod_set_fixed_display_aspect(uint32_t num, uint32_t den);
int psx_mod_set_adaptive_display_aspect(uint32_t max_num, uint32_t max_den);
int psx_mod_set_native_vblank_rate(uint32_t fps);
int psx_mod_set_frame_interpolation(uint32_t presents_per_second);
int psx_mod_set_frame_interpolation_blend(uint32_t blend);
int psx_mod_set_frame_interpolation_source(uint32_t source);
int psx_mod_set_auto_skip_fmv(int on);
int psx_mod_set_bezel_artwork(const char* path);
int psx_mod_set_load_acceleration(uint32_t multiplier, uint32_t release_frames);
int psx_mod_set_disc_speed(uint32_t divisor, uint32_t instant_budget);
int psx_mod_set_controller_mode_override(uint32_t player, uint32_t mode);
typedef uint32_t (*PsxModControllerPolicyCallback)(const PSXModControllerPolicyQuery* query);
int psx_mod_set_controller_presentation_policy(uint32_t player, PsxModControllerPolicyCallback callback,
                                               uint32_t initial_mode, int config_capable);
void psx_mod_set_texture_filter(int filter);
void mod_register_frame_hook(void (*hook)(void));

// --- other setters and getters ---
int psx_ws_set_native_wide(int on);
int psx_ws_get_native_wide(void);
// Stores the flag and a strength within 0..1 (another strength, NaN too, keeps
// the stored one) and hands both to the OpenGL presenter; its result.
int psx_video_set_scanlines(int on, float strength);
int psx_video_get_scanlines(float* strength);
int psx_smooth_60fps_set(int on);
int psx_presentation_fast_forward(void);
void debug_get_fmv_config(int* auto_skip, uint32_t* total_table, uint32_t* movie_id, int32_t* no_xa_hold,
                          const char** config_path);
int psx_debug_display_aspect(uint32_t num, uint32_t den, int adaptive);
int psx_debug_window_size(int width, int height);
void psx_video_resolution_info(int32_t* lines, int32_t* reference, int32_t* requested_scale, int32_t* hidpi,
                               int32_t* win_w, int32_t* win_h, int32_t* px_w, int32_t* px_h);

// --- savestate, rewind and rollback notifications ---
void psx_frontend_on_savestate_notify(int is_load, int slot, int ok);
void psx_frontend_on_savestate_refused(int kind, int slot, const char* message);
void psx_frontend_on_savestate_loaded(void);
void psx_frontend_on_rb_snap_loaded(void);

}

extern int32_t g_video_scanlines;
extern float g_video_scanline_strength;
extern int32_t g_ws_engaged;          // engage widescreen only once the game has started
extern int32_t g_ws_projection_mode;  // -1 forces a refresh, 0 4:3, 1 projection, 2 native wide
extern int32_t g_ws_native_wide;
extern int32_t g_gl_active, g_vk_active, g_gl_fbo_present;
extern int32_t g_fullscreen;          // configured fullscreen mode (1 or 2)
extern int32_t g_low_latency_input;
extern int32_t g_mod_native_vblank_rate;
extern int32_t s_post_load_probe_left;  // vblanks the post-load probe still watches
