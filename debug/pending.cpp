// Placeholders for the debug server and diagnostics until they are built.
#include "debug/debug_server.h"
#include "debug/event_ring.h"
#include "debug/gpu_timeline.h"
#include "debug/latency_ring.h"

extern "C" {

CPUState* debug_cpu_ptr = nullptr;
void debug_server_set_cpu(CPUState* ctx) { debug_cpu_ptr = ctx; }
void debug_server_trace_mmio_read(uint32_t, uint32_t, uint8_t) {}
void debug_server_trace_mmio_write(uint32_t, uint32_t, uint8_t) {}
int32_t g_ram_read_watch_active = 0;
void debug_server_trace_ram_read_watch(uint32_t, uint32_t) {}
void parity_trace_note_write(uint32_t, uint32_t, uint32_t) {}
void device_trace_note(int, int) {}
void debug_server_poll(void) {}
void debug_server_wait_if_paused(void) {}
void debug_server_log_sio_write(uint32_t) {}
void debug_server_log_restore_event(int, uint32_t, int) {}
void debug_server_log_thread_event(int, CPUState*, uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_dispatch(uint32_t) {}
int32_t g_insn_log_frozen = 0;
int parity_trace_is_armed(void) { return 0; }
void parity_trace_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, PsxGuestWordReader, void*) {}
void psx_unknown_dispatch_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
uint64_t crash_trace_dispatch_seq_get(void) { return 0; }
uint32_t crash_trace_dispatch_ring_get(uint32_t) { return 0; }
void debug_server_get_status(int* listening, int* port, int* listen_error)
{
    if (listening) *listening = 0;
    if (port) *port = 0;
    if (listen_error) *listen_error = 0;
}
void freeze_heartbeat_fatal_dump(const char*) {}

void gpu_timeline_note(uint8_t, int32_t, int32_t) {}
void event_ring_record(uint16_t, uint8_t) {}
void event_ring_record_aux(uint16_t, uint8_t, int32_t) {}

void latency_ring_frame_begin(void) {}
void latency_ring_mark(int) {}
void latency_ring_restamp_input(void) {}
void latency_ring_set_present_mode(int) {}
void latency_ring_set_backend(const char*) {}
void freeze_heartbeat_set_paused(int) {}

}

// --- start-up switches: the recorders and the watchdog are not built ---
#include "debug/diag_traces.h"
extern "C" {
void parity_trace_config(uint32_t, uint32_t, uint32_t, uint32_t, const uint32_t*, int) {}
void parity_trace_arm(int) {}
void device_trace_arm(int) {}
void freeze_heartbeat_start(const char*) {}
void debug_server_shutdown(void) {}
}
