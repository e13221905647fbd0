// Idle-loop skip detection and the starvation hooks that ride on guest time.
#pragma once
#include <cstdint>

extern "C" {

// Forgets the loop being watched, as after a savestate restore (the detector
// starts again from the given cycle).
void psx_idle_skip_reset(uint64_t cycle);
// Starvation watchdog hooks; empty in this build.
void starvation_watchdog_check(void);
void starvation_ring_pc_sample(void);

}
