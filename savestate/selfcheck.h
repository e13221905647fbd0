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

}
