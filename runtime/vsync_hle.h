// Replacement of the game's vsync query by a direct wait for the next vblank.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// Offered every dispatch of game code; non-zero when it completed the guest function itself.
int psx_vsync_query_hle_try(CPUState* ctx, uint32_t addr);

}
