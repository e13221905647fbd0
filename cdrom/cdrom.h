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

}
