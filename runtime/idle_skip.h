// Idle-loop skip detection and the starvation hooks that ride on guest time.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// Forgets the loop being watched, as after a savestate restore (the detector
// starts again from the given cycle).
void psx_idle_skip_reset(uint64_t cycle);
// Whether idle skipping is on (never under netplay or the self-check).
int psx_idle_skip_is_enabled(void);
// One observation at a safe point (pc: the check's resume pc); may advance
// guest time and raise lines.
void psx_idle_note_check(CPUState* ctx, uint32_t pc);
// Starvation watchdog hooks; empty in this build.
void starvation_watchdog_check(void);
void starvation_ring_pc_sample(void);


// -1 undecided, 0 off, 1 on; start-up sets it from the game file (PSX_IDLE_SKIP wins).
extern int32_t g_idle_skip_enabled;
void starvation_ring_reset(void);

}
