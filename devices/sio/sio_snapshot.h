// Savestate section of the serial port: 593 bytes, little-endian, packed, no
// header; the older 553-byte layout (without the rumble block) is still read.
// A section whose length, indexes or states are not ones the port can hold is
// refused whole and the port keeps its state.
#pragma once
#include <cstdint>

extern "C" {

enum { SIO_SNAPSHOT_BYTES = 593, SIO_SNAPSHOT_LEGACY_BYTES = 553 };

uint32_t sio_snapshot_bytes(void);  // 593
void sio_snapshot_write(void* out);
// 1 when sio_snapshot_read would restore the section (593 or 553 bytes, every
// index and state one the port can hold); changes nothing.
int sio_snapshot_validate(const void* in, uint32_t size);
// 1 when the whole section was checked and applied, else 0 and nothing changed.
int sio_snapshot_read(const void* in, uint32_t size);
// End offsets of the registers, pads, card state, pacing and the section.
void sio_snapshot_section_ends(uint32_t out[5]);

}
