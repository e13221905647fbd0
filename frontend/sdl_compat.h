// The one place that names the SDL version: every SDL call the front end
// makes that differs between SDL2 (used here) and SDL3 goes through here.
#pragma once
#include <SDL.h>

// Blocks until the player closes the box. `flags` is one of the
// SDL_MESSAGEBOX_ERROR / _WARNING / _INFORMATION icons. True when shown.
inline bool compat_show_simple_message_box(Uint32 flags, const char* title, const char* message)
{
    return SDL_ShowSimpleMessageBox(flags, title, message, nullptr) == 0;
}
