// The local mouse policy: a mod may let the host mouse steer player 1's right
// stick. The front end drives it through these calls each frame.
#pragma once
#include <cstdint>

#include <SDL.h>

extern "C" {

// Records the window and whether local input may drive the pads this frame.
void psx_local_mouse_begin(SDL_Window* window, int live);
// Feeds one event; 1 when it is consumed and must reach nothing else.
int psx_local_mouse_event(const SDL_Event* event);
// Ends any capture and resets the transient state.
void psx_local_mouse_reset(void);
// Removes the policy and forgets all state.
void psx_local_mouse_clear(void);
int psx_local_mouse_installed(void);
// Player 1's pad facts; the mod may replace the right-stick bytes.
void psx_local_mouse_pad(int valid, int analog, uint16_t buttons, uint8_t* rx, uint8_t* ry);

}
