// What the disc layer calls of the mod runtime: its virtual disc of committed
// mods (extents appended after the disc's last sector, a replacement CD-audio
// layout, byte patches applied as sectors are read).
#pragma once
#include <cstdint>

extern "C" {

// First LBA of the appended extents; 0 when there are none.
uint32_t mod_runtime_disc_extent_start(void);
// The larger of `base` and the end of the last appended extent.
uint32_t mod_runtime_disc_sector_count(uint32_t base);
// 1 when an extent covers `lba` and the sector (raw 2352 or cooked 2048 bytes) was written.
int mod_runtime_read_disc_extent(uint32_t lba, int raw, uint8_t* buffer, uint32_t length);
// Applies the committed byte patches of that sector to the buffer.
void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* buffer, uint32_t length);
// 0 without a CD-audio layout, else 1 + the number of appended audio entries.
int mod_runtime_cdda_track_count(void);
// Track 0: the lead-out; 2 and up: the entry's first LBA; else 0.
uint32_t mod_runtime_cdda_track_start(int track);
// 1: audio copied from memory; 2: read the raw sector at *source_lba of the disc; 0: not covered.
int mod_runtime_read_cdda_sector(uint32_t lba, uint8_t* buffer, uint32_t length, uint32_t* source_lba);

}
