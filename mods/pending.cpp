// Placeholders for the mod runtime, which is not built yet, so that the
// modules calling it link. Each entry is replaced by the module that
// implements it.
#include "mods/disc_hooks.h"
#include "mods/guest_calls.h"
#include "mods/interp_hooks.h"

extern "C" {

// The virtual disc: no mods are ever committed.
uint32_t mod_runtime_disc_extent_start(void) { return 0; }
uint32_t mod_runtime_disc_sector_count(uint32_t base) { return base; }
int mod_runtime_read_disc_extent(uint32_t, int, uint8_t*, uint32_t) { return 0; }
void mod_runtime_patch_disc_sector(uint32_t, int, uint8_t*, uint32_t) {}
int mod_runtime_cdda_track_count(void) { return 0; }
uint32_t mod_runtime_cdda_track_start(int) { return 0; }
int mod_runtime_read_cdda_sector(uint32_t, uint8_t*, uint32_t, uint32_t*) { return 0; }

}
