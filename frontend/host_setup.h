// The host side of start-up: the five emulated controller slots from the
// player settings, and the SDL subsystems, audio stream, game window (or a
// headless variant), presenter and the vblank callback through which the
// guest's frames reach the host.
#pragma once
#include "frontend/startup_state.h"

// Device mode of a player's device text: 0 none, 1 keyboard, 2 gamepad; a
// text naming a particular pad gives 2 and the name (cut to 39 characters).
int player_device_mode(const std::string& text, std::string* pad_name);

// The players' devices, pad types and dead zones, and the serial port's pads.
void setup_controller_slots(const StartupState& st);
// 0 when the host side is ready and the vblank callback registered; 1 after
// a failure that ends start-up (its line already written).
int setup_host_frontend(StartupState& st);
// Destroys the present texture, the renderer, the window and the hidden
// OpenGL window, and frees the software pixel buffer (each may be absent).
void destroy_presentation_objects();
// The end of the run after the common shutdown: the presenters, the SDL
// objects and SDL itself (once; the end of the guest run and the exit
// handler of a signal's orderly exit both ask).
void teardown_host_frontend();
