// Shared between the charge paths, the catch-up loop and the in-unit helpers
// of translated code (runtime/translated_unit.h); not for other modules.
#pragma once
#include <cstdint>

#include "cpu/ls_shadow.h"
#include "runtime/cycles.h"

extern "C" {

// Service is due at the next charge.
static inline int psx_cycles_service_due(void)
{
    return psx_in_device_service == 0 &&
           (psx_next_service_cycle == 0 || psx_cycle_count >= psx_next_service_cycle);
}

// psx_cyc_batch_flush with its common case (no accumulator attached, no
// slow mode) kept inline: the batch goes into the count, devices are serviced
// when due. Exactly the same effects as the function.
static inline __attribute__((always_inline)) void psx_cyc_batch_flush_inline(void)
{
    if (__builtin_expect(g_psx_cyc_local_acc != 0 || g_event_step_conservative != 0 || g_ls_replay_active != 0, 0)) {
        psx_cyc_batch_flush();
        return;
    }
    const uint32_t b = g_psx_cyc_batch;
    if (b == 0) return;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    psx_cycle_count += b;
    if (psx_cycles_service_due()) psx_devices_service_to_now();
}

// psx_get_cycle_count, inline.
static inline __attribute__((always_inline)) uint64_t psx_cycles_now(void)
{
    return psx_cycle_count + g_psx_cyc_batch + (g_psx_cyc_local_acc ? *g_psx_cyc_local_acc : 0);
}

// Inside a frozen window: pushes the deadline on and applies the window's limit.
void psx_cycles_freeze_limit_check(void);
// Conservative stepping: n single cycles, every device stepped each cycle.
void psx_cycles_step_conservative(uint32_t n);
void psx_cycles_set_synced(uint64_t cycle);
void psx_cycles_reset_hook_schedule(void);

}
