// Determinism self-check: captures and compares machine states.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// Arms the self-check for the context; called once by start-up.
void psx_selfcheck_init(CPUState* ctx, uint32_t bios_word_sum, uint32_t game_entry_pc);
// 1 while the self-check is active.
int psx_selfcheck_enabled(void);
// The self-check's capture and compare step at a safe point.
void psx_selfcheck_poll(CPUState* ctx, uint32_t pc);

// What the host frame calls every vblank.
void psx_selfcheck_flush_load(void);
// `flag`: three or more offline pads and no multitap connected yet.
void psx_selfcheck_finish_frame(int flag);
// 1 with the active-low word the headless masher chose for this frame.
int psx_selfcheck_mash_override(uint16_t* word);
void psx_selfcheck_note_pad(uint32_t slot, uint16_t buttons, uint8_t lx, uint8_t ly, uint8_t rx,
                            uint8_t ry, int analog);
int psx_selfcheck_resim_active(void);
int psx_selfcheck_input_locked(void);
int psx_selfcheck_replay_input(void);

}
