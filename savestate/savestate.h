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


// Start-up: where slots live and what identifies a compatible state (the BIOS
// checksum, the game's entry, the image family "openbios" or "scph1001" and
// the built-in image's word sum, 0 when there is none).
void savestate_configure(const char* directory, uint32_t bios_checksum, uint32_t game_entry_pc, const char* family,
                         uint32_t builtin_wordsum);
// Stages a load of slot 0..11; non-zero when staged.
int savestate_request_load(int slot);
void psx_savestate_menu_note_slots_changed(void);

}
