// Placeholders for the parts of the guest execution core that are not built
// yet, so that the modules calling them link. Each function here is replaced
// by the module that implements it.
#include <cstdio>
#include <cstdlib>

#include "runtime/cpu_state.h"
#include "runtime/fatal.h"
#include "runtime/idle_skip.h"
#include "runtime/scheduler.h"

extern "C" {

void psx_idle_skip_reset(uint64_t) {}
int psx_idle_skip_is_enabled(void) { return 0; }
void psx_idle_note_check(CPUState*, uint32_t) {}
void starvation_watchdog_check(void) {}
void starvation_ring_pc_sample(void) {}

}

#include "runtime/vsync_hle.h"

extern "C" {

int psx_vsync_query_hle_try(CPUState*, uint32_t) { return 0; }

}

// --- idle skip and the vsync-query sites, which start-up configures ---
extern "C" {
int32_t g_idle_skip_enabled = -1;
void starvation_ring_reset(void) {}
void psx_vsync_query_hle_add_event_horizon_site(uint32_t) {}
void psx_vsync_query_hle_add_extra_event_horizon_site(uint32_t) {}
}
