// The host window: its initial size, fullscreen modes, icon and the display
// height start-up derives the render scale from. Main thread only.
#pragma once
#include <cstdint>
#include <string>

#include <SDL.h>

extern SDL_Window* sdl_window;  // the game window, null headless

// 0 windowed, 1 borderless desktop-sized, 2 exclusive fullscreen; the windowed
// geometry and flags are remembered whenever the window leaves mode 0.
struct PsxWindowFullscreen {
    int32_t mode = 0;
    int32_t x = 0, y = 0, width = 0, height = 0;
    uint8_t maximized = 0, bordered = 0, resizable = 0, cursor_visible = 0;
};
extern PsxWindowFullscreen s_window_fullscreen;
extern int32_t g_fullscreen;  // the configured fullscreen mode (1 or 2)

// Asks for an OpenGL 3.3 core context before the window is created.
void configure_core_gl_context_attributes();
// The initial window size for aspect num:den: a requested width (0 or less:
// choose) raised to 640, fitted into the primary display's usable area.
void clamp_window_aspect(int* width, int* height, int num, int den);
// Same rule on a given usable area (usable = false: no area known).
void clamp_window_aspect_in(int* width, int* height, int num, int den, bool usable, int area_w,
                            int area_h);
// The pixel height of the window's display (the primary one without a
// window); 0 when unknown.
int psx_sdl_display_pixel_height(SDL_Window* window);
// Switches the window mode; 0 on success (also for the current mode), -1 on failure.
int psx_window_fullscreen_set(SDL_Window* window, PsxWindowFullscreen* state, int mode);
// The icon file (assets/quarrin.png beside the executable, then fallbacks),
// found once; empty when there is none.
const char* psx_window_icon_path(const char* argv0);
// Icon search from a base directory (tests).
std::string window_icon_candidate(const std::string& base);
// Loads and sets the window icon; silent on every failure.
void psx_apply_window_icon(SDL_Window* window, const char* argv0);
