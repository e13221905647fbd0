// The game's text-window test in line, for the dispatch paths that ask it
// of every address. Kept apart from game_code.h, which translated code
// includes (a change there changes the overlay runtime id).
#pragma once
#include <cstdint>

#include "runtime/game_code.h"

// The physical address rounded down to 2 KiB lies in the text window.
inline bool psx_game_text_window_holds(uint32_t addr)
{
    return ((addr & 0x1FFFF800u) - k_psx_game_text_lo) < k_psx_game_text_size;
}
