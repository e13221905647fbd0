// The translated game image: its three constant tables (from a linked
// game-image unit; the default build links an empty one) and the functions
// the dirty-RAM dispatch, the precise-slice interpreter and translated code
// ask about game functions.
#pragma once
#include <cstdint>

#include "runtime/dirty_ram.h"

struct CPUState;

extern "C" {

// Every 4-byte word from the first to the last indexed guest address.
enum : uint32_t {
    PSX_GAME_INDEX_FIRST = 0x80010C00u,
    PSX_GAME_INDEX_LAST = 0x800E1B20u,
    PSX_GAME_INDEX_WORDS = (PSX_GAME_INDEX_LAST - PSX_GAME_INDEX_FIRST) / 4 + 1,
};

// One row per function entry (resume_pc 0) and per resume address inside a
// function (resume_pc = the row's address), sorted by address.
typedef struct PsxGameDispatchRow {
    uint32_t addr;
    uint32_t resume_pc;
    uint32_t first_range;
    uint32_t range_count;
    void (*fn)(CPUState*);
} PsxGameDispatchRow;

// The game image unit's tables.
extern const PsxCodeRange k_psx_game_code_ranges[];
extern const uint32_t k_psx_game_code_range_count;
extern const uint16_t k_psx_game_dispatch_index[PSX_GAME_INDEX_WORDS];  // 1-based row numbers, 0 = none
extern const PsxGameDispatchRow k_psx_game_dispatch[];
extern const uint32_t k_psx_game_dispatch_count;

// The physical address rounded down to 2 KiB lies in 0x10000..0xFD7FF.
int psx_game_address_in_text(uint32_t addr);
int psx_game_is_function_entry(uint32_t addr);
// A row exists, names code ranges, and RAM still holds their translated bytes.
int psx_game_text_native_ok(uint32_t addr);
int psx_game_text_native_ok_full(uint32_t addr);
// Runs translated game code for addr (1), or declines (0).
int psx_dispatch_game_compiled(CPUState* ctx, uint32_t addr);

}
