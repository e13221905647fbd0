// Boot-state capture: a savestate written once, when the game starts.
#pragma once

struct CPUState;

extern "C" {

// When a capture path is armed, writes the state there (deleting the file when
// the write fails) and disarms.
void boot_state_trigger_capture(CPUState* ctx);

}
