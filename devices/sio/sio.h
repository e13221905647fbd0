// Serial port: controllers, multitap and memory cards at 0x1F801040-0x1F80105F.
#pragma once
#include <cstdint>

extern "C" {

void sio_init(void);
uint32_t sio_read(uint32_t addr);
void sio_write(uint32_t addr, uint32_t value);
// Catch-up loop step: advances paced serial exchanges.
void sio_advance(uint32_t cycles);
// Cycles until the pending serial byte or acknowledge interrupt; 0xFFFFFFFF when none.
uint32_t sio_cycles_to_irq(uint32_t mask);
// With 0: counts one poll of I_STAT (a pending interrupt whose countdown ends is raised).
void sio_tick(int32_t cycles);
// Progress sequence number: changes whenever the port makes progress.
uint32_t sio_get_seq(void);
// 1 while a memory-card or slot exchange is in progress.
int sio_card_protocol_active(void);
// Memory-card hand-off diagnostics on I_MASK bit 7 transitions; no effect on the mask.
void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask);
// Memory-card data watch armed by the debug tools; no effect on the store.
void card_data_writes_check(uint32_t ram_offset, uint32_t value, uint8_t width);

}
