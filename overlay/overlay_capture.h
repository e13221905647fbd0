// Overlay-code capture: RAM that a CD-ROM DMA fills outside the kernel's
// buffer window 0x1C0000-0x1FFFFF is offered for capture before and after.
#pragma once
#include <cstdint>

extern "C" {

void overlay_capture_before_dma(uint32_t ram_offset, uint32_t bytes);
void overlay_capture_on_dma(uint32_t ram_offset, uint32_t bytes, const uint8_t* data);

// The capture store (null or empty: "overlay_captures.json"); 0 when the
// path is too long to keep.
int overlay_capture_set_path(const char* path);
int overlay_capture_set_enabled(int on);  // returns the flag as 0 or 1
// The durable history of every distinct snapshot (persist folder and game id
// may be null).
void overlay_capture_configure_history(int enabled, const char* persist_dir, const char* game_id);
// Periodic snapshots that ask the code provider for compiles.
void overlay_autocapture_set_enabled(int enabled);

}
