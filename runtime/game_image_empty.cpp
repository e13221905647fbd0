// The game image of a build without translated game code: no functions.
// A build (or a test) that links its own game image defines these tables
// instead. They are weak so that a program linking the runtime library whole
// (one that exports the runtime to native modules) still takes the image's.
#include "runtime/game_code.h"

#define QUARRIN_DEFAULT extern __attribute__((weak))

extern "C" {

QUARRIN_DEFAULT const PsxCodeRange k_psx_game_code_ranges[1] = {};
QUARRIN_DEFAULT const uint32_t k_psx_game_code_range_count = 0;
QUARRIN_DEFAULT const PsxGameDispatchRow k_psx_game_dispatch[1] = {};
QUARRIN_DEFAULT const uint32_t k_psx_game_dispatch_count = 0;
QUARRIN_DEFAULT const uint32_t k_psx_game_index_base = 0x80010000u;
QUARRIN_DEFAULT const uint32_t k_psx_game_index_words = 0;
QUARRIN_DEFAULT const uint16_t k_psx_game_dispatch_index[1] = {};
// Where a game's executable text usually lies: RAM 0x10000..0xFD7FF.
QUARRIN_DEFAULT const uint32_t k_psx_game_text_lo = 0x10000u;
QUARRIN_DEFAULT const uint32_t k_psx_game_text_size = 0xED800u;

}
