// Placeholders for the CD-ROM controller until it is built.
#include "cdrom/cdrom.h"

extern "C" {

// Reads and DMA queries give 0, writes and elapsed time are dropped, the cycles to an interrupt
// are the largest 32-bit value and the set location is -1.
uint32_t cdrom_read(uint32_t) { return 0; }
void cdrom_write(uint32_t, uint32_t) {}
void cdrom_advance(uint32_t) {}
uint32_t cdrom_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }
int cdrom_dma_ready(void) { return 0; }
uint32_t cdrom_dma_read(void) { return 0; }
uint32_t cdrom_dma_sector_word_count(void) { return 0; }
int32_t cdrom_get_setloc_lba(void) { return -1; }
void cdrom_debug_snapshot(CdromDebugSnapshot* out)
{
    if (out) *out = CdromDebugSnapshot{};
}

}
