// The game image of a build without translated game code: no functions.
// A build (or a test) that links its own game image defines these tables instead.
#include "runtime/game_code.h"

extern "C" {

const PsxCodeRange k_psx_game_code_ranges[1] = {};
const uint32_t k_psx_game_code_range_count = 0;
const PsxGameDispatchRow k_psx_game_dispatch[1] = {};
const uint32_t k_psx_game_dispatch_count = 0;
const uint32_t k_psx_game_index_base = 0x80010000u;
const uint32_t k_psx_game_index_words = 0;
const uint16_t k_psx_game_dispatch_index[1] = {};
// Where a game's executable text usually lies: RAM 0x10000..0xFD7FF.
const uint32_t k_psx_game_text_lo = 0x10000u;
const uint32_t k_psx_game_text_size = 0xED800u;

}
