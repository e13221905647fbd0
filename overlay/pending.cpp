// Placeholders for the native-overlay services until they are built.
#include "overlay/data_shard.h"

extern "C" {

int32_t g_ds_recording = 0;
void ds_note_read(uint32_t, uint32_t) {}
void ds_note_write(uint32_t, uint32_t) {}
void ds_note_dma_write(uint32_t, uint32_t) {}

}
