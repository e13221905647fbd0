// The translated game image: its three constant tables (from a linked
// game-image unit; the default build links an empty one) and the functions
// the dirty-RAM dispatch, the precise-slice interpreter and translated code
// ask about game functions.
#pragma once
#include <cstdint>

#include "runtime/dirty_ram.h"

struct CPUState;

extern "C" {

// One row per function entry (resume_pc 0) and per resume address inside a
// function (resume_pc = the row's address), sorted by address.
typedef struct PsxGameDispatchRow {
    uint32_t addr;
    uint32_t resume_pc;
    uint32_t first_range;
    uint32_t range_count;
    void (*fn)(CPUState*);
} PsxGameDispatchRow;

// The game image unit's tables, generated with its code.
extern const PsxCodeRange k_psx_game_code_ranges[];
extern const uint32_t k_psx_game_code_range_count;
extern const PsxGameDispatchRow k_psx_game_dispatch[];
extern const uint32_t k_psx_game_dispatch_count;
// For every 4-byte word from k_psx_game_index_base (cached-segment form) on,
// k_psx_game_index_words of them: the 1-based number of the row for exactly
// that address, 0 when there is none.
extern const uint32_t k_psx_game_index_base;
extern const uint32_t k_psx_game_index_words;
extern const uint16_t k_psx_game_dispatch_index[];
// The game's text window: physical addresses, both multiples of 2 KiB.
extern const uint32_t k_psx_game_text_lo;
extern const uint32_t k_psx_game_text_size;

// The physical address rounded down to 2 KiB lies in the text window.
int psx_game_address_in_text(uint32_t addr);
int psx_game_is_function_entry(uint32_t addr);
// A row exists, names code ranges, and RAM still holds their translated bytes.
int psx_game_text_native_ok(uint32_t addr);
int psx_game_text_native_ok_full(uint32_t addr);
// Runs translated game code for addr (1), or declines (0).
int psx_dispatch_game_compiled(CPUState* ctx, uint32_t addr);

}
