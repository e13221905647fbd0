// The emulation's fixed calls into the diagnostics, and the input overrides.
//
// The hooks sit on hot paths (every I/O access, every dispatch) and record
// nothing in this build: each costs a call and a return. The override
// getters hand the input code what the input-injection commands set.
#include <cstring>

#include "debug/debug_server.h"
#include "debug/input_override.h"

extern "C" {

void debug_server_log_probe(uint32_t, CPUState*) {}
void debug_server_log_restore_event(int, uint32_t, int) {}
void debug_server_log_thread_event(int, CPUState*, uint32_t, uint32_t, uint32_t) {}
void debug_server_log_sio_write(uint32_t) {}
void debug_server_trace_dispatch(uint32_t) {}
void debug_server_trace_mmio_write(uint32_t, uint32_t, uint8_t) {}
void debug_server_trace_mmio_read(uint32_t, uint32_t, uint8_t) {}
void debug_server_wait_if_paused(void) {}
void debug_server_cyc_observe(void) {}
void debug_server_log_call_entry_cpu(void) {}
void debug_server_trace_write_check(void) {}

DebugInputStep s_input_route[DEBUG_INPUT_ROUTE_STEPS];
uint32_t s_input_route_count = 0;
uint32_t s_input_route_index = 0;
uint32_t s_input_route_remaining = 0;
uint8_t s_input_route_active = 0;
int32_t s_input_override = -1;
int32_t s_input_frames = 0;
int32_t s_axis_override = 0;
uint8_t s_axis_st[4] = {0x80, 0x80, 0x80, 0x80};
int32_t s_turbo_enabled = 0;

// Each call is one input poll.
int32_t debug_server_get_input_override(void)
{
    if (s_input_route_active && s_input_route_index < s_input_route_count) {
        const int32_t buttons = s_input_route[s_input_route_index].buttons;
        if (s_input_route_remaining != 0 && --s_input_route_remaining == 0) {
            if (++s_input_route_index < s_input_route_count)
                s_input_route_remaining = s_input_route[s_input_route_index].frames;
            else
                s_input_route_active = 0;
        }
        return buttons;
    }
    const int32_t buttons = s_input_override;
    if (buttons >= 0 && s_input_frames > 0 && --s_input_frames == 0) s_input_override = -1;
    return buttons;
}

int debug_server_get_axis_override(uint8_t axes[4])
{
    if (!s_axis_override) return 0;
    std::memcpy(axes, s_axis_st, sizeof s_axis_st);
    return 1;
}

int debug_server_turbo_enabled(void) { return s_turbo_enabled ? 1 : 0; }

}
