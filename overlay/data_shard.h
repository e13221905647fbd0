// Data-shard recorder of the native overlays: notes the guest memory that
// recorded code reads and writes.
#pragma once
#include <cstdint>

extern "C" {

// The data-shard store under the overlay cache root.
void ds_init(const char* cache_root);

extern int32_t g_ds_recording;  // non-zero while recording
void ds_note_read(uint32_t addr, uint32_t width);
void ds_note_write(uint32_t addr, uint32_t width);
void ds_note_dma_write(uint32_t addr, uint32_t width);
// The guest switched threads: an active recording becomes invalid.
void ds_note_thread_switch(void);

}
