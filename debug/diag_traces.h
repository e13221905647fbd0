// Start-up's switches of the diagnostic recorders: the parity trace of guest
// thread switches, the device-event trace and the freeze watchdog's heartbeat;
// and the debug server's stop at shutdown.
#pragma once
#include <cstdint>

extern "C" {

void parity_trace_config(uint32_t tcb_addr, uint32_t trigger_addr, uint32_t value_a, uint32_t value_b,
                         const uint32_t* watch, int watch_count);
void parity_trace_arm(int on);
// What parity_trace_is_armed answers, kept by whatever arms the trace: the
// dispatch callback reads it in line (never set while the recorder is not
// built).
extern int32_t g_parity_trace_armed;
void device_trace_arm(int on);
// Starts the freeze watchdog's heartbeat under the given name ("psx-runtime").
void freeze_heartbeat_start(const char* name);
// Stops the debug server if it was started; safe when it never was.
void debug_server_shutdown(void);

}
