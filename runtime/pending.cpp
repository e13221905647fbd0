// Placeholders for the parts of the guest execution core that are not built
// yet, so that the modules calling them link. Each function here is replaced
// by the module that implements it.
#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"
#include "runtime/cpu_state.h"
#include "runtime/fatal.h"
#include "runtime/host_clock.h"
#include "runtime/host_fiber.h"
#include "runtime/idle_skip.h"
#include "runtime/scheduler.h"

extern "C" {

void psx_fatal_halt(const char* reason)
{
    std::fprintf(stderr, "quarrin: FATAL: %s\n", reason ? reason : "(null)");
    std::exit(1);
}
void trap_crash(const char* message) { psx_fatal_halt(message); }
void psx_crash_trace_dump(const char*, const void*) {}

// The exit report is not written yet; the origin is only kept.
static const char* s_exit_origin = "unknown";
void psx_crash_trace_set_exit_origin(const char* origin)
{
    if (origin) s_exit_origin = origin;
}
const char* psx_crash_trace_exit_origin(void) { return s_exit_origin; }

// Until the host clock module lands these work on the platform clock, so
// that pacing and traces behave.
uint64_t psx_host_mono_ms(void) { return host_clock_ms(); }
void psx_host_sleep_micros(uint32_t micros)
{
    if (micros) host_sleep_ns((uint64_t)micros * 1000u);
}
void psx_host_sleep_ms(uint32_t ms)
{
    if (ms) host_sleep_ns((uint64_t)(ms > 1000000u ? 1000000u : ms) * 1000000u);
}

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

// The guest-thread scheduler and host fibers.
extern "C" {

PsxSchedEscape g_sched_escape = {};
jmp_buf g_scheduler_jmpbuf;
uint8_t g_in_scheduler_run = 0;
uint8_t psx_scheduler_top_level_resume_active(void) { return 0; }
void psx_scheduler_top_level_resume_clear(void) {}
int psx_return_to_lobby_requested(void) { return 0; }
static int s_hle_sched_default = 0;
int psx_hle_scheduler_enabled(void) { return s_hle_sched_default; }
void psx_hle_scheduler_set_default(int hle) { s_hle_sched_default = hle != 0; }
uint32_t psx_sched_current_tcb(CPUState* ctx)
{
    const uint32_t cell = ctx->read32(0x108);
    return cell ? ctx->read32(cell) : 0;
}
void psx_sched_set_current_tcb(CPUState* ctx, uint32_t tcb)
{
    const uint32_t cell = ctx->read32(0x108);
    if (cell) ctx->write32(cell, tcb);
}
void psx_sched_save_context(CPUState*, uint32_t, uint32_t) {}
uint32_t g_pc0_reason = 0;

void* psx_fiber_current(void) { return nullptr; }
void psx_fiber_switch(void*) {}

}

#include "runtime/traps.h"

// System calls and CPU traps.
extern "C" {

int psx_syscall(CPUState* ctx, uint32_t)
{
    ctx->pc = 0;
    return 0;
}
void psx_break(CPUState*, uint32_t code, uint32_t pc)
{
    char msg[64];
    std::snprintf(msg, sizeof msg, "BREAK @ PC=0x%08X, code=0x%05X", pc, code);
    psx_fatal_halt(msg);
}
void psx_arith_overflow(CPUState* ctx)
{
    char msg[64];
    std::snprintf(msg, sizeof msg, "OVERFLOW @ PC=0x%08X", ctx->pc);
    psx_fatal_halt(msg);
}
void psx_unaligned_access(CPUState* ctx, uint32_t addr, uint32_t pc)
{
    char msg[96];
    std::snprintf(msg, sizeof msg, "ADEL: addr=0x%08X PC=0x%08X ra=0x%08X", addr, pc, ctx->gpr[31]);
    psx_fatal_halt(msg);
}

}
