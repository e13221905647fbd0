// The hardware event ring: events stamped with the cycle count and the
// interrupt state.
#pragma once
#include <cstdint>

extern "C" {

void event_ring_record(uint16_t kind, uint8_t sub);
void event_ring_record_aux(uint16_t kind, uint8_t code, int32_t value);

}
