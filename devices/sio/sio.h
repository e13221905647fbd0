// Serial port SIO0: controllers, multitap and memory cards at 0x1F801040-0x1F80105F,
// interrupt line 7. Emulation thread only.
//
// The pad slots are in devices/sio/pad_slots.h, the card store in
// devices/sio/memcard.h, the savestate section in devices/sio/sio_snapshot.h and
// the debug-server getters in devices/sio/sio_diag.h.
#pragma once
#include <cstdint>

extern "C" {

// Registers, pad protocol, five pad slots (none connected) and both card
// protocol records to their power-on values; no transfer, interrupt or pacing.
void sio_init(void);

// DATA (0x1F801040), STAT (0x1F801044), MODE (0x1F801048), CTRL (0x1F80104A),
// BAUD (0x1F80104E); other addresses read 0 and ignore writes. Each access also
// counts one port tick.
uint32_t sio_read(uint32_t addr);
void sio_write(uint32_t addr, uint32_t value);

// Catch-up loop step: advances paced serial exchanges.
void sio_advance(uint32_t cycles);
// Cycles until the pending serial byte or acknowledge interrupt; 0xFFFFFFFF when
// none or when bit 7 of the mask is clear.
uint32_t sio_cycles_to_irq(uint32_t mask);
// Walks the pacing by `cycles` when positive, then counts one tick of a restored
// byte-done interrupt. With 0: one poll of I_STAT.
void sio_tick(int32_t cycles);
void sio_tick_quantum(void);  // sio_tick(64)

// Progress sequence number: the count of bytes exchanged.
uint32_t sio_get_seq(void);
// 1 while the live or a parked memory-card record is inside a transaction.
int sio_card_protocol_active(void);
// Whether presentation should wait for a memory-card transaction: true while
// bytes keep moving, and for ten NTSC frames of guest time after the last one.
int sio_hold_present_for_card(void);

// Values without side effects.
uint32_t sio_peek_stat(void);
uint32_t sio_peek_ctrl(void);
uint32_t sio_peek_rx_data(void);

// Memory-card hand-off diagnostics on I_MASK bit 7 transitions; no effect on the mask.
void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask);
// Memory-card data watch: called for every guest store to RAM while armed
// (g_card_data_writes_armed); no effect on the store.
extern uint8_t g_card_data_writes_armed;
void card_data_writes_check(uint32_t ram_offset, uint32_t value, uint8_t width);

}
