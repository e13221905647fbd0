// CD-ROM drive: the controller registers 0x1F801800-0x1F801803, its timing and
// the sectors it delivers.
#pragma once
#include <cstdint>

extern "C" {

// Controller registers; reached by 32-bit and 8-bit guest accesses only.
uint32_t cdrom_read(uint32_t addr);
void cdrom_write(uint32_t addr, uint32_t value);
// Catch-up loop step: presents due interrupts, runs due responses, delivers
// sectors, plays CD audio into the SPU.
void cdrom_advance(uint32_t cycles);
// Cycles until the drive next needs service; 0xFFFFFFFF when idle.
uint32_t cdrom_cycles_to_irq(uint32_t mask);

// --- DMA channel 3 ---
int cdrom_dma_ready(void);                     // a word of the current sector can be taken
uint32_t cdrom_dma_read(void);                 // the next little-endian word of sector data
uint32_t cdrom_dma_sector_word_count(void);    // words the current sector transfer delivers
int32_t cdrom_get_setloc_lba(void);            // LBA of the last seek target; negative when none

// Controller state for diagnostics (the DMA history keeps a copy).
typedef struct CdromDebugSnapshot {
    uint32_t irq_delay;       // cycles until the pending interrupt is shown
    uint32_t response_delay;  // cycles until the pending response
    uint32_t read_delay;      // cycles until the next sector
    uint8_t pending;          // an interrupt or response is pending
    uint8_t last_command;
    uint8_t read_state;
} CdromDebugSnapshot;
void cdrom_debug_snapshot(CdromDebugSnapshot* out);

}
