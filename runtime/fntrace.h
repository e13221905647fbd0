// Function trace and the game-start marker.
#pragma once

extern "C" {

// 1 once the game has started (the boot phase is over).
int fntrace_is_game_started(void);
// Savestate restore of the marker (a state taken in the boot phase reopens it).
void fntrace_restore_game_started(int started);

}
