// Replacement of the game's vsync query by a direct wait for the next vblank.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// Offered every dispatch of game code; non-zero when it completed the guest function itself.
int psx_vsync_query_hle_try(CPUState* ctx, uint32_t addr);


// Return addresses after which the vsync wait may skip ahead (0 and
// duplicates ignored; at most 48 each).
void psx_vsync_query_hle_add_event_horizon_site(uint32_t ret_addr);
void psx_vsync_query_hle_add_extra_event_horizon_site(uint32_t ret_addr);

}
