// Placeholders for the mod runtime, which is not built yet, so that the
// modules calling it link. Each entry is replaced by the module that
// implements it.
#include "mods/dispatch_hooks.h"
#include "mods/gpu_hooks.h"
#include "mods/disc_hooks.h"
#include "mods/guest_calls.h"
#include "mods/interp_hooks.h"

extern "C" {

int32_t g_psx_mod_function_entry_hooks = 0;
int psx_mod_function_entry(CPUState*, uint32_t) { return 0; }
int32_t g_psx_mod_instruction_hooks = 0;
void psx_mod_instruction(CPUState*, uint32_t, uint32_t) {}

int32_t g_psx_mod_guest_functions = 0;
int psx_mod_dispatch_guest_function(CPUState*, uint32_t) { return 0; }
void text_xlate_on_dispatch(CPUState*, uint32_t) {}

void mod_runtime_on_vblank(void) {}
uint16_t mod_texture_packet_bank(uint32_t, const uint32_t*, int) { return 0; }
int mod_texture_packet_precision(uint32_t, float*, float*) { return 0; }
void text_xlate_vram_upload(int, int, int, int) {}
// No plug-in banks: nothing batches, no bank has pixels.
int mod_texture_bank_batchable(int, int, int) { return 0; }
const uint16_t* mod_texture_bank_pixels(uint32_t, int*, int*) { return nullptr; }
int psx_mod_function_entry_active(void) { return 0; }

// The virtual disc: no mods are ever committed.
uint32_t mod_runtime_disc_extent_start(void) { return 0; }
uint32_t mod_runtime_disc_sector_count(uint32_t base) { return base; }
int mod_runtime_read_disc_extent(uint32_t, int, uint8_t*, uint32_t) { return 0; }
void mod_runtime_patch_disc_sector(uint32_t, int, uint8_t*, uint32_t) {}
int mod_runtime_cdda_track_count(void) { return 0; }
uint32_t mod_runtime_cdda_track_start(int) { return 0; }
int mod_runtime_read_cdda_sector(uint32_t, uint8_t*, uint32_t, uint32_t*) { return 0; }

}

#include "mods/mod_runtime.h"
#include "mods/text_xlate.h"

void text_xlate_init(const std::filesystem::path&, const std::vector<QuarrinV4::RuntimeConfig::LanguageOption>&,
                     const std::string&)
{
}

extern "C" {
void mod_runtime_activate_plugins(void) {}
void psx_mod_set_texture_bank_resolver(PsxModTextureBankResolver) {}
void psx_mod_set_texture_bank_batching(int) {}
void psx_mod_set_adaptive_backdrop_preload(int) {}
void text_xlate_set_language(const char*) {}
}
