// The console kernel's three system calls, the delivery of the others to the
// guest's exception vector, and the guest faults that end the run.
#include "runtime/traps.h"

#include <cstdio>
#include <cstring>

#include "debug/debug_server.h"
#include "overlay/data_shard.h"
#include "runtime/bios_registry.h"
#include "runtime/cpu_state.h"
#include "runtime/exception.h"
#include "runtime/fatal.h"
#include "runtime/fiber_threads.h"
#include "runtime/interrupts.h"
#include "runtime/scheduler.h"

extern "C" {
// psx_syscall picks the path by a0: the critical-section calls edit SR in place and finish with pc
// 0, ChangeThread goes to change_thread, and other calls become guest exceptions in
// deliver_to_vector. change_thread hands over to one of two switchers or falls back on
// psx_syscall_tcb_load, which reloads the current thread and, inside a handler, leaves by longjmp.
// The fault functions format a message and end in trap_crash, while the tripwire only fills the
// globals below.
uint32_t g_ra_tw_latched = 0, g_ra_tw_site = 0, g_ra_tw_pc = 0, g_ra_tw_prev_ra = 0, g_ra_tw_frame = 0,
         g_ra_tw_in_exc = 0, g_ra_tw_sp = 0;
}

namespace {

enum : uint32_t {
    kSrIec = 1u << 0,
    kSrIm2 = 1u << 10,
    kSrBev = 1u << 22,
    kKernelVector = 0x80000080u,
    kBevVector = 0xBFC00180u,
    kExcSyscall = 8,
    kWatchedTable = 0x800DFEE0u,  // a callback table of the game's RAM this build watches
    kWatchedMask = 0x800DFF0Cu,
};

int s_unaligned_reports = 0;

// Moves bits 5..2 down to 3..0 and clears 5..4, so a saved 0x40000404 becomes 0x40000401.
// psx_op_rfe_sr differs in keeping 5..4.
uint32_t pop_sr(uint32_t w) { return (w & 0xFFFFFFC0u) | ((w >> 2) & 0xF); }

// Before a ChangeThread falls back to the saved context of the thread it was
// called from, that context is brought up to date, so that the caller resumes
// after its call with its registers rather than where it was last saved.
void save_caller_for_fallback(CPUState* ctx, uint32_t cur)
{
    if (psx_tcb_state(ctx, cur) == PSX_TCB_IN_USE) psx_save_context_to_tcb(ctx, cur, ctx->gpr[PSX_REG_RA]);
}

int change_thread(CPUState* ctx)
{
    const uint32_t cur = psx_sched_current_tcb(ctx), target = ctx->gpr[5];
    const bool in_exc = psx_get_in_exception() != 0;
    debug_server_log_thread_event(in_exc ? 24 : 20, ctx, cur, target, ctx->pc);
    if (in_exc) return psx_syscall_tcb_load(ctx);  // no switch inside a handler
    const bool hle = psx_hle_scheduler_enabled() != 0;
    if (!hle) ds_note_thread_switch();
    debug_server_log_thread_event(3, ctx, cur, target, 0);
    if (!psx_tcb_valid(ctx, cur) || !psx_tcb_valid(ctx, target)) {
        debug_server_log_thread_event(4, ctx, cur, target, 0);
        // The save has to precede the reload, which takes the registers and pc from guest memory.
        save_caller_for_fallback(ctx, cur);
        return psx_syscall_tcb_load(ctx);
    }
    // A switch to itself moves no context; pc 0 and a return of 0 let the code run on after the
    // call.
    if (cur == target) {
        debug_server_log_thread_event(5, ctx, target, target, ctx->gpr[PSX_REG_RA]);
        if (!hle) g_pc0_reason = 1;
        ctx->pc = 0;
        return 0;
    }
    if (!hle) return psx_fiber_thread_switch(ctx, cur, target);
    // A TCB's first word is its state, so this path enters only a thread in use; the fiber path
    // above leaves before this test.
    if (ctx->read32(target) != PSX_TCB_IN_USE) {
        debug_server_log_thread_event(7, ctx, cur, target, 0);
        save_caller_for_fallback(ctx, cur);
        return psx_syscall_tcb_load(ctx);
    }
    return psx_sched_hle_switch(ctx, cur, target);
}

// Any other call: a system-call exception into the guest's vector.
int deliver_to_vector(CPUState* ctx, uint32_t call)
{
    if (ctx->read32(kKernelVector) == 0) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "SYSCALL %u with no handler @ PC=0x%08X", call, ctx->pc);
        trap_crash(msg);
    }
    uint32_t* const c = ctx->cop0;
    // EPC is the SYSCALL itself, not the instruction after it, so a handler that means to go on
    // must step it by 4.
    c[PSX_COP0_EPC] = ctx->pc;
    // The exception code sits in bits 6..2: they are cleared, then 8 << 2 = 0x20 goes in.
    c[PSX_COP0_CAUSE] = (c[PSX_COP0_CAUSE] & 0xFFFFFF83u) | (kExcSyscall << 2);
    // Pushes the mode stack: low bits 0x01 become 0x04, which leaves interrupts off and kernel
    // mode on for the handler.
    c[PSX_COP0_SR] = (c[PSX_COP0_SR] & 0xFFFFFFC0u) | ((c[PSX_COP0_SR] & 0xF) << 2);
    psx_dispatch(ctx, (c[PSX_COP0_SR] & kSrBev) ? kBevVector : kKernelVector);
    return 1;
}

}  // namespace

extern "C" {

int psx_syscall_tcb_load(CPUState* ctx)
{
    // Two steps of indirection: 0x108 holds the address of a cell, and the cell holds the current
    // TCB. A zero in either means no thread.
    const uint32_t cell = ctx->read32(0x108);
    const uint32_t t = cell ? ctx->read32(cell) : 0;
    uint32_t* const c = ctx->cop0;
    if (!t) {
        // No thread to load: the R3000's return from exception.
        c[PSX_COP0_SR] = (c[PSX_COP0_SR] & 0xFFFFFFF0u) | ((c[PSX_COP0_SR] >> 2) & 0xF);
        ctx->pc = c[PSX_COP0_EPC];
        return 1;
    }
    // r1 is at +0x0C and r31 at +0x84, just below the saved pc at +0x88; r0 is skipped because it
    // must stay zero.
    for (int r = 1; r < 32; r++) ctx->gpr[r] = ctx->read32(t + 8 + 4 * (uint32_t)r);
    ctx->hi = ctx->read32(t + 0x8C);
    ctx->lo = ctx->read32(t + 0x90);
    c[PSX_COP0_SR] = pop_sr(ctx->read32(t + 0x94));
    ctx->pc = ctx->read32(t + 0x88);
    if (!psx_get_in_exception()) return 1;
    // Both variables are set before the jump, since nothing after it runs here.
    g_exc_escape_reason = 2;
    g_rfe_escape_pending = 0;
    psx_exception_longjmp();
}

int psx_syscall(CPUState* ctx, uint32_t)
{
    const uint32_t call = ctx->gpr[4];
    uint32_t& sr = ctx->cop0[PSX_COP0_SR];
    switch (call) {
    case 1:  // EnterCriticalSection: was interrupt enable set?
        // The old enable bit, 0 or 1, has to reach v0 before the next line clears it.
        ctx->gpr[2] = sr & kSrIec;
        sr &= ~kSrIec;
        g_pc0_reason = 3;
        ctx->pc = 0;
        return 0;
    case 2:  // ExitCriticalSection
        sr |= kSrIec | kSrIm2;
        g_pc0_reason = 3;
        ctx->pc = 0;
        return 0;
    case 3: return change_thread(ctx);
    default: return deliver_to_vector(ctx, call);
    }
}

void psx_break(CPUState*, uint32_t code, uint32_t pc)
{
    char msg[64];
    std::snprintf(msg, sizeof msg, "BREAK @ PC=0x%08X, code=0x%05X", pc, code & 0xFFFFF);
    trap_crash(msg);
}

void psx_arith_overflow(CPUState* ctx)
{
    char msg[64];
    // Translated code runs with pc 0, so the caller must store the faulting address in ctx->pc
    // first.
    std::snprintf(msg, sizeof msg, "OVERFLOW @ PC=0x%08X", ctx->pc);
    trap_crash(msg);
}

void psx_unaligned_access(CPUState* ctx, uint32_t addr, uint32_t pc)
{
    if (s_unaligned_reports >= 3) return;
    char msg[1024];
    const uint32_t* g = ctx->gpr;
    // snprintf returns the length it wanted, so n can pass the buffer size; each later piece tests
    // n first, or sizeof msg - n would wrap.
    size_t n = (size_t)std::snprintf(msg, sizeof msg,
                                     "ADEL: addr=0x%08X PC=0x%08X ra=0x%08X v0=0x%08X a0=0x%08X t9=0x%08X (hit #%d)\n"
                                     "  Callback table at 0x%08X:",
                                     addr, pc, g[31], g[2], g[4], g[25], s_unaligned_reports + 1, kWatchedTable);
    for (uint32_t i = 0; i <= 10 && n < sizeof msg; i++)
        n += (size_t)std::snprintf(msg + n, sizeof msg - n, " [%u]=0x%08X", i, ctx->read32(kWatchedTable + 4 * i));
    if (n < sizeof msg)
        std::snprintf(msg + n, sizeof msg - n, "\n  Mask=0x%08X s0=0x%08X s1=0x%08X s2=0x%08X",
                      ctx->read32(kWatchedMask), g[16], g[17], g[18]);
    trap_crash(msg);
    s_unaligned_reports++;  // not reached: the halt does not return
}

void psx_ra_tripwire(CPUState* ctx, uint32_t prev_ra, uint32_t pc, uint32_t site)
{
    if (g_ra_tw_latched || prev_ra == 1 || ctx->gpr[PSX_REG_RA] != 1) return;
    // Nothing here clears the latch, so the fields keep describing the first hit.
    g_ra_tw_latched = 1;
    g_ra_tw_site = site;
    g_ra_tw_pc = pc;
    g_ra_tw_prev_ra = prev_ra;
    g_ra_tw_frame = (uint32_t)s_frame_count;
    g_ra_tw_in_exc = psx_get_in_exception() ? 1u : 0u;
    g_ra_tw_sp = ctx->gpr[PSX_REG_SP];
}

}
