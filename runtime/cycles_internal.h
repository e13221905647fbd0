// Shared between the charge paths and the catch-up loop; not for other modules.
#pragma once
#include <cstdint>

#include "runtime/cycles.h"

extern "C" {

// Service is due at the next charge.
static inline int psx_cycles_service_due(void)
{
    return psx_in_device_service == 0 &&
           (psx_next_service_cycle == 0 || psx_cycle_count >= psx_next_service_cycle);
}

// Inside a frozen window: pushes the deadline on and applies the window's limit.
void psx_cycles_freeze_limit_check(void);
// Conservative stepping: n single cycles, every device stepped each cycle.
void psx_cycles_step_conservative(uint32_t n);
void psx_cycles_set_synced(uint64_t cycle);
void psx_cycles_reset_hook_schedule(void);

}
