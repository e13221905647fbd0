// Native overlay loader: the parts the memory paths talk to.
#pragma once
#include <cstdint>

extern "C" {

// Called before every accessor store when set.
extern void (*g_overlay_flush_pending_cycles)(void);
// Set during the loader's shadow execution; added to an I/O access counter.
extern int32_t g_shadow_mmio_watch;
// Watched code changed: drop cached negative lookups.
void overlay_loader_note_code_write(void);
// A store against the overlay module currently running.
void overlay_loader_active_write_check(uint32_t ram_offset, uint32_t width);
void overlay_loader_resync_validation_after_restore(void);

}
