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
