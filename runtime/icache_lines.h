// What the instruction cache's tag pattern promises a fast path that checks a
// fetch only where it enters a line.
#pragma once
#include <cstdint>

extern "C" {

// Lines where a valid word is not followed by the next address's valid word.
// A refill never leaves one (it validates from the missed word to the line's
// end); an isolated-cache store or a restored state can. While this is 0, a
// fetch that hits is followed by hits up to the line's end.
extern uint32_t g_psx_icache_unsound_lines;

}
