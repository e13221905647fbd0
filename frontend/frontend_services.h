// Start-up's front-end services that the host frame calls: the common
// shutdown, the widescreen projection refresh, the scanline switch, and the
// settings start-up fills before the first vblank.
#pragma once
#include <cstdint>

// The orderly stop shared by the end of the run, the window close and the
// netplay exit; the caller exits right afterwards.
void shutdown_runtime();
// Recomputes the widescreen projection for the current aspect and mode.
void refresh_widescreen_projection();

extern "C" {

// Stores the flag and a strength within 0..1 (another strength keeps the
// stored one) and hands both to the OpenGL presenter; its result.
int psx_video_set_scanlines(int on, float strength);

}

extern int32_t g_video_scanlines;
extern float g_video_scanline_strength;
extern int32_t g_ws_engaged;          // engage widescreen only once the game has started
extern int32_t g_ws_projection_mode;
extern int32_t g_ws_native_wide;
extern int32_t g_gl_active, g_vk_active, g_gl_fbo_present;
extern int32_t g_fullscreen;          // configured fullscreen mode (1 or 2)
extern int32_t g_low_latency_input;
extern int32_t g_mod_native_vblank_rate;
