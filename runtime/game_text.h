// The game's text-window test in line, for the dispatch paths that ask it
// of every address. Kept apart from game_code.h, which translated code
// includes (a change there changes the overlay runtime id).
#pragma once
#include <cstdint>

#include "runtime/game_code.h"

// The game image's row index covers the address: translated game functions
// start only there (a range test on the image's constants).
inline bool psx_game_index_holds(uint32_t addr)
{
    return ((addr & 0x1FFFFFFFu) - (k_psx_game_index_base & 0x1FFFFFFFu)) / 4 < k_psx_game_index_words;
}

// The physical address rounded down to 2 KiB lies in the text window.
inline bool psx_game_text_window_holds(uint32_t addr)
{
    return ((addr & 0x1FFFF800u) - k_psx_game_text_lo) < k_psx_game_text_size;
}
