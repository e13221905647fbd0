// Rewind: periodic snapshots and stepping back through them.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// Captures a rewind snapshot when due, or performs a queued rewind step.
void psx_rewind_poll(CPUState* ctx, uint32_t pc);

int psx_rewind_is_open(void);         // the rewind browser is open
void psx_rewind_toggle(void);         // opens or closes it
void psx_rewind_note_frame(void);     // per-vblank note for the capture
void psx_rewind_present_tick(uint32_t ms);  // the browser's animation clock


void psx_rewind_set_enabled(int on);
void psx_rewind_set_depth(int depth);
void psx_rewind_set_interval(int interval);
void psx_rewind_configure(uint32_t bios_checksum, uint32_t game_entry_pc);
// Frees the snapshot ring and its buffers.
void psx_rewind_shutdown(void);

}
