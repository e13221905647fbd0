// Root counters 0-2 at 0x1F801100-0x1F80112F.
#pragma once
#include <cstdint>

extern "C" {

void timers_init(void);
uint32_t timers_read(uint32_t addr);
void timers_write(uint32_t addr, uint32_t value);
// Catch-up loop step and its query (0xFFFFFFFF = no interrupt ahead).
void timers_advance(uint32_t cycles);
uint32_t timers_cycles_to_irq(uint32_t mask);

}
