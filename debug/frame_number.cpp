// The debug frame number and the guest CPU record: kept whether or not the
// server runs, since the recorders, the watchdog and nearly every reply read them.
#include "debug/command_table.h"
#include "debug/debug_server.h"
#include "debug/server_internal.h"
#include "runtime/cpu_state.h"

extern "C" {

uint64_t s_frame_count = 0;
CPUState* s_cpu = nullptr;
CPUState* debug_cpu_ptr = nullptr;

void debug_server_set_cpu(CPUState* ctx)
{
    s_cpu = ctx;
    debug_cpu_ptr = ctx;
}

uint32_t debug_guest_ra(void) { return s_cpu ? s_cpu->gpr[PSX_REG_RA] : 0; }
uint32_t debug_guest_sp(void) { return s_cpu ? s_cpu->gpr[PSX_REG_SP] : 0; }

void handle_frame(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu}", id, (unsigned long long)s_frame_count);
}

}
