// What the dispatch paths test in line before calling the function trace's
// game-start detection. Kept apart from fntrace.h, which translated code
// includes (a change there changes the overlay runtime id).
#pragma once
#include <cstdint>

extern "C" {

// Non-zero while the game's entry is known and the game has not started:
// only then can fntrace_maybe_mark_game_started do anything.
extern int32_t g_fntrace_start_pending;
// Non-zero while a dispatch record may do more than its tail record and the
// stack-region ring: the game start pending, the trace setting unread or on,
// an arming (the parity feed apart: g_parity_trace_armed).
extern uint32_t g_fntrace_duties;

}
