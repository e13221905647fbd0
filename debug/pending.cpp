// Placeholders for the diagnostics not built yet: the recorders (parity and
// device traces, unknown-dispatch and crash rings, GPU timeline, latency
// ring, frame access recording), the watchdog, and the start steps of the
// boot-time probes, trace buffers and phase sampler.
#include "debug/debug_server.h"
#include "debug/diag_traces.h"
#include "debug/gpu_timeline.h"
#include "debug/latency_ring.h"
#include "debug/server_internal.h"

extern "C" {

int32_t g_ram_read_watch_active = 0;
void debug_server_trace_ram_read_watch(uint32_t, uint32_t) {}
void parity_trace_note_write(uint32_t, uint32_t, uint32_t) {}
void device_trace_note(int, int) {}
int32_t g_insn_log_frozen = 0;
int parity_trace_is_armed(void) { return g_parity_trace_armed; }
void parity_trace_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, PsxGuestWordReader, void*) {}
void psx_unknown_dispatch_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
uint64_t crash_trace_dispatch_seq_get(void) { return 0; }
uint32_t crash_trace_dispatch_ring_get(uint32_t) { return 0; }
void freeze_heartbeat_fatal_dump(const char*) {}

void gpu_timeline_note(uint8_t, int32_t, int32_t) {}

void latency_ring_frame_begin(void) {}
void latency_ring_mark(int) {}
void latency_ring_restamp_input(void) {}
void latency_ring_set_present_mode(int) {}
void latency_ring_set_backend(const char*) {}
void freeze_heartbeat_set_paused(int) {}

void debug_server_arm_boot_probes(void) {}
void debug_server_alloc_trace_buffers(void) {}
void phase_sampler_start(void) {}

}

// --- start-up switches: the recorders and the watchdog are not built ---
extern "C" {
void parity_trace_config(uint32_t, uint32_t, uint32_t, uint32_t, const uint32_t*, int) {}
int32_t g_parity_trace_armed = 0;
void parity_trace_arm(int) {}
void device_trace_arm(int) {}
void freeze_heartbeat_start(const char*) {}
}
