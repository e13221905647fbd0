// What the dispatch paths test in line before calling the function trace's
// game-start detection. Kept apart from fntrace.h, which translated code
// includes (a change there changes the overlay runtime id).
#pragma once
#include <cstdint>

extern "C" {

// Non-zero while the game's entry is known and the game has not started:
// only then can fntrace_maybe_mark_game_started do anything.
extern int32_t g_fntrace_start_pending;

}
