// Guest time: the one 64-bit count of guest CPU cycles.
#pragma once
#include <cstdint>

extern "C" {

extern uint64_t psx_cycle_count;

// Cycles run so far, including cycles still waiting in the charge batch.
uint64_t psx_get_cycle_count(void);

}
