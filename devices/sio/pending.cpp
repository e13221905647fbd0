// Placeholders for the serial port until it is built.
#include "devices/sio/sio.h"

extern "C" {

// Presents a port that is always idle: reads and counts give 0, 0xFFFFFFFF says no interrupt is
// due, and the other calls do nothing.
void sio_init(void) {}
uint32_t sio_read(uint32_t) { return 0; }
void sio_write(uint32_t, uint32_t) {}
void sio_advance(uint32_t) {}
uint32_t sio_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }
void sio_tick(int32_t) {}
uint32_t sio_get_seq(void) { return 0; }
int sio_card_protocol_active(void) { return 0; }
void sio_card_handoff_on_imask(uint32_t, uint32_t) {}
void card_data_writes_check(uint32_t, uint32_t, uint8_t) {}

}
