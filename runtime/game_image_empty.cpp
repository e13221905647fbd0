// The game image of a build without translated game code: no functions.
// A build (or a test) that links its own game image defines these tables instead.
#include "runtime/game_code.h"

extern "C" {

const PsxCodeRange k_psx_game_code_ranges[1] = {};
const uint32_t k_psx_game_code_range_count = 0;
const uint16_t k_psx_game_dispatch_index[PSX_GAME_INDEX_WORDS] = {};
const PsxGameDispatchRow k_psx_game_dispatch[1] = {};
const uint32_t k_psx_game_dispatch_count = 0;

}
