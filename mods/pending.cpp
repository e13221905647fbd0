// Placeholders for the mod runtime, which is not built yet, so that the
// modules calling it link. Each entry is replaced by the module that
// implements it.
#include "mods/gpu_hooks.h"

extern "C" {

void mod_runtime_on_vblank(void) {}
uint16_t mod_texture_packet_bank(uint32_t, const uint32_t*, int) { return 0; }
int mod_texture_packet_precision(uint32_t, float*, float*) { return 0; }
void text_xlate_vram_upload(int, int, int, int) {}

}
