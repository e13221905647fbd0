// The host's modal loops for the save-state menu and the rewind browser; the
// guest is frozen while they run. Each iteration handles the window's events,
// reads the keyboard and player 1's gamepad, presents the last picture with
// the overlay and sleeps 8 ms. Leaving a loop arms the input guard, so that
// the key or button that closed it does not reach the game.
#pragma once
#include <cstdint>

#include "frontend/sdl_compat.h"

extern "C" {

void savestate_menu_host_pause_loop(void);  // runs while the menu is open
void rewind_host_pause_loop(void);          // runs while the browser is open
// Requests the load (0) or the save (non-zero) of the menu's slot; an
// accepted request closes the menu. Loading an empty slot only says so.
void savestate_menu_submit(int save);
// Game input is still held back after a menu, a rewind or a load request:
// always for 90 ms, then while a guarded key or button is held, at most 700 ms.
int savestate_input_guard_active(void);
// Arms the guard from now.
void savestate_input_guard_arm(void);
// One paused picture: the last one presented, with the overlay over it.
void rewind_pause_present(void);

// The loops' and the guard's millisecond clock (SDL_GetTicks) and sleep
// (SDL_Delay); tests replace them, null restores each.
typedef uint32_t (*PauseClockFn)(void);
typedef void (*PauseSleepFn)(uint32_t ms);
void pause_loops_set_clock(PauseClockFn now, PauseSleepFn sleep);
uint32_t pause_loops_now(void);

}

// One key event for the open menu (the loop's handler; the host frame hands
// it the keys that arrive behind the one that opened the menu).
void savestate_menu_key_event(const sdl3::Event& e);
