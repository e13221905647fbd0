// The tight-loop lap skip. A guest loop that waits for a device (polling RAM
// that an interrupt handler or a DMA fills, or spinning in `b .`) comes back
// to its interrupt poll (the interpreter's quiet poll, translated code's block
// exit) with the whole CPU state as it left it, no store and no I/O access in
// between: every further lap is the same lap. Once three laps in a row had
// the same length and left the state unchanged, guest time jumps ahead in
// whole laps to the last lap boundary before the service deadline (which
// never lies past the next device event) and before the next lap whose check
// would run the polls. The check counts, and the interpreted instruction
// count, take the skipped laps' share, so nothing the guest sees changes and
// the polls come on the same checks: only the host's work does. Always on,
// except where the idle skip watches the loops itself or a recorder or replay
// needs every lap.
#pragma once
#include <cstdint>

extern "C" {

// Test seam: -1 until first use, when PSX_LAP_SKIP decides (off only for a
// value beginning "0"); 0 off, 1 on.
extern int32_t g_psx_lap_skip_enabled;

// Statistics (running totals).
extern uint64_t g_psx_lap_skip_count;   // skips taken
extern uint64_t g_psx_lap_skip_cycles;  // guest cycles skipped
extern uint64_t g_psx_lap_skip_laps;    // laps skipped
// The checks' poll rounds (savestate, rewind, debugger, exit requests) run,
// and the guest cycle of the last: a skip never jumps over one.
extern uint64_t g_psx_poll_rounds, g_psx_poll_round_cycle;

}
