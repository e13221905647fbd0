// Savestates taken and loaded at the guest's safe points.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// Runs a queued save or load at this safe point (pc: where the guest resumes);
// a load may leave through the scheduler's jump buffer.
void savestate_poll(CPUState* ctx, uint32_t pc);

// Stores the save-state menu's open flag and slot (clamped to 0..11) for the overlay.
void psx_savestate_menu_set_state(int open, int slot);

}
