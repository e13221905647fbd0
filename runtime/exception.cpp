// Exception entry, the handler as a nested host call under a jump buffer, the
// escapes that leave it, and the return steps.
//
// Every frame between the _setjmp here and an escape's _longjmp (the
// dispatcher, translated code, the escape functions) must own nothing with a
// non-trivial destructor. Locals that change after the _setjmp are volatile.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/dirty_ram_dispatch.h"
#include "cpu/exec_phase.h"
#include "cpu/ls_shadow.h"
#include "debug/debug_server.h"
#include "frontend/netplay.h"
#include "mods/guest_calls.h"
#include "overlay/native_call.h"
#include "overlay/overlay_loader.h"
#include "runtime/bios_registry.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/dispatch.h"
#include "runtime/exception.h"
#include "runtime/fatal.h"
#include "runtime/host_fiber.h"
#include "runtime/interrupts_internal.h"
#include "runtime/memory.h"
#include "runtime/scheduler.h"
#include "savestate/selfcheck.h"

extern "C" {

uint32_t g_exception_real_epc = 0;
int32_t g_exc_escape_reason = 0;
int32_t g_rfe_escape_pending = 0;
int32_t g_pending_exception_longjmp = 0;
void* g_exception_owner_fiber = nullptr;
uint64_t g_exc_setjmp_epoch = 0;

}  // extern "C"

namespace {

enum : int32_t { kReasonNone = 0, kReasonRfe = 1, kReasonSyscall = 2, kReasonSentinel = 3 };
enum : int { kJumpRfe = 1, kJumpRestore = 2 };
enum : uint32_t { kSrBev = 1u << 22, kHandlerVector = 0x80000080u, kBevVector = 0xBFC00180u };

jmp_buf exception_jmpbuf;
uint32_t s_snapshot_host_call_depth = 0;

// PSX_EXC_CLEAR_RESUME_LATCH: unset or empty 1, else its decimal value.
int clear_resume_latch()
{
    static int v = -1;
    if (v < 0) {
        const char* e = std::getenv("PSX_EXC_CLEAR_RESUME_LATCH");
        v = (e && *e) ? (std::atoi(e) != 0) : 1;
    }
    return v;
}

// PSX_SAME_THREAD_RESTORE: a decimal -1..3, anything else -1.
int same_thread_restore_env()
{
    static int v = -2;
    if (v == -2) {
        const char* e = std::getenv("PSX_SAME_THREAD_RESTORE");
        char* end = nullptr;
        const long n = e ? std::strtol(e, &end, 10) : -1;
        v = (e && *e && end && *end == '\0' && n >= -1 && n <= 3) ? (int)n : -1;
    }
    return v;
}

bool in_ram(uint32_t pc) { return (pc & 0x1FFFFFFF) < g_psx_ram_size; }
bool in_bios_region(uint32_t pc) { return ((pc >> 19) & 0x3FF) == (0x1FC00000u >> 19); }
bool same_low29(uint32_t a, uint32_t b) { return ((a ^ b) & 0x1FFFFFFF) == 0; }

// Step 4 of the entry: the EPC the handler gets.
uint32_t choose_epc(CPUState* ctx, uint32_t* candidate)
{
    uint32_t c = psx_irq_resume_pc();
    if (c == 0 && psx_scheduler_top_level_resume_active()) {
        const uint32_t pc = ctx->pc;
        if (pc && (pc & 3) == 0 && (in_ram(pc) || in_bios_region(pc))) c = pc;
    }
    *candidate = c;
    if (c && (c & 3) == 0 && (in_ram(c) || psx_is_dispatchable(c))) {
        g_exc_escape_reason = kReasonNone;
        return c;
    }
    // No usable resume pc: the handler returns to a no-op word that no
    // dispatch path runs, and the interrupted code's registers come back.
    psx_host_write_word(PSX_EXC_SENTINEL, 0);
    g_exc_escape_reason = kReasonSentinel;
    return PSX_EXC_SENTINEL;
}

// Step 6: BEV's ROM vector, else the LUI/ADDIU pair the kernel put at 0x80000080.
uint32_t handler_address(CPUState* ctx)
{
    if (ctx->cop0[PSX_COP0_SR] & kSrBev) return kBevVector;
    const uint32_t lui = ctx->read32(kHandlerVector);
    const uint32_t addiu = ctx->read32(kHandlerVector + 4);
    const uint32_t addr = (lui << 16) + (uint32_t)(int32_t)(int16_t)(addiu & 0xFFFF);
    const uint32_t rt = (addiu >> 16) & 31;
    if (rt) ctx->gpr[rt] = addr;
    return addr;
}

int same_thread_mode()
{
    const int env = same_thread_restore_env();
    if (env >= 0) return env;
    return (psx_netplay_active() || psx_selfcheck_enabled()) ? 3 : 1;
}

bool restore_decided(CPUState* ctx, int mode, bool same_thread, int32_t reason)
{
    const uint32_t epc = g_exception_real_epc;
    const bool back_at_epc = epc && reason != kReasonSentinel && same_low29(ctx->pc, epc);
    switch (mode) {
    case 3: return same_thread && (reason == kReasonRfe || reason == kReasonSyscall);
    case 2: return back_at_epc && same_thread;
    case 1: return back_at_epc;
    default: return false;
    }
}

uint32_t source_slot(uint32_t pending)
{
    return pending ? (uint32_t)__builtin_ctz(pending) : 11u;
}

[[noreturn]] void leave_handler(int code, int restore_kind, int pending_value)
{
    if (exception_nest_depth <= 0) psx_fatal_halt("exception escape with no guest exception handler running");
    debug_server_log_restore_event(restore_kind, debug_cpu_ptr ? debug_cpu_ptr->pc : 0, code);
    overlay_loader_shadow_escape_fixup(g_exc_setjmp_epoch);
    if (g_exception_owner_fiber && psx_fiber_current() != g_exception_owner_fiber) {
        // The owner fiber takes the jump when it runs again.
        g_pending_exception_longjmp = pending_value;
        psx_fiber_switch(g_exception_owner_fiber);
    }
    _longjmp(exception_jmpbuf, code);
}

}  // namespace

extern "C" {

void psx_rfe_mark_escape(void)
{
    if (in_exception != 1) return;
    g_rfe_escape_pending = 1;
    if (g_exc_escape_reason != kReasonSentinel) g_exc_escape_reason = kReasonRfe;
}

void psx_rfe_escape_check(CPUState* ctx)
{
    if (!g_rfe_escape_pending || !in_exception || ctx->pc == PSX_EXC_SENTINEL) return;
    if (psx_fiber_current() != g_exception_owner_fiber) return;
    g_rfe_escape_pending = 0;
    if (g_exc_escape_reason == kReasonSentinel) g_exc_escape_reason = kReasonRfe;
    overlay_loader_shadow_escape_fixup(g_exc_setjmp_epoch);
    _longjmp(exception_jmpbuf, kJumpRfe);
}

void psx_exception_longjmp(void) { leave_handler(kJumpRfe, 2, 1); }

void psx_restore_state_escape(void)
{
    if (in_exception != 1) return;
    leave_handler(kJumpRestore, 1, 2);
}

void psx_exception_take_pending_escape(void)
{
    const int32_t code = g_pending_exception_longjmp;
    if (!code || psx_fiber_current() != g_exception_owner_fiber) return;
    g_pending_exception_longjmp = 0;
    overlay_loader_shadow_escape_fixup(g_exc_setjmp_epoch);
    _longjmp(exception_jmpbuf, code);
}

uint64_t psx_exception_setjmp_epoch(void) { return g_exc_setjmp_epoch; }

void psx_snapshot_host_call_begin(void) { s_snapshot_host_call_depth++; }
void psx_snapshot_host_call_end(void)
{
    if (s_snapshot_host_call_depth) s_snapshot_host_call_depth--;
}
void psx_snapshot_host_call_reset(void) { s_snapshot_host_call_depth = 0; }

int psx_irq_resume_context_snapshot_safe_at(uint32_t pc)
{
    if (psx_mod_function_entry_active() || s_snapshot_host_call_depth) return 0;
    const int32_t site = g_cosim_dirty_pump_site;
    if (site == 0) return 1;
    if (in_exception || g_call_unit_depth || g_psx_dispatch_depth > 1 || pc == 0 || (pc & 3) ||
        g_dirty_safe_resume_pc == 0 || !same_low29(pc, g_dirty_safe_resume_pc) || site >= 7)
        return 0;
    return site != 5;
}

int psx_irq_resume_context_snapshot_safe(void)
{
    return psx_irq_resume_context_snapshot_safe_at(g_dirty_safe_resume_pc);
}

int32_t psx_irq_resume_context_snapshot_site(void) { return g_cosim_dirty_pump_site; }
uint32_t psx_irq_resume_context_snapshot_pc(void) { return g_dirty_safe_resume_pc; }

}  // extern "C"

void psx_exception_reset(void)
{
    g_exception_real_epc = 0;
    g_exc_escape_reason = 0;
    g_rfe_escape_pending = 0;
    g_pending_exception_longjmp = 0;
}

void psx_exception_deliver(CPUState* ctx, uint32_t pending, PsxIrqCtxEntry* entry, PsxDelivery* out)
{
    // 1. Enter the handler state.
    ls_note_exception_entry();
    const uint8_t was_in_exception = in_exception;
    const uint32_t outer_epc = g_exception_real_epc;  // a nested delivery must not lose its handler's
    exception_nest_depth++;
    exception_entries_total++;
    in_exception = 1;
    out->istat_at_entry = i_stat;

    // 2-3. CAUSE: interrupt exception, IP2 refreshed; SR: push the mode/enable stack.
    uint32_t& cause = ctx->cop0[PSX_COP0_CAUSE];
    cause = (cause & ~0x47Cu) | ((i_stat & i_mask & 0x7FF) ? 0x400u : 0u);
    uint32_t& sr = ctx->cop0[PSX_COP0_SR];
    out->sr = sr;
    sr = (sr & ~0x3Fu) + ((sr & 0xF) << 2);
    g_rfe_escape_pending = 0;

    // 4. EPC.
    uint32_t candidate = 0;
    const uint32_t epc = choose_epc(ctx, &candidate);
    ctx->cop0[PSX_COP0_EPC] = epc;
    g_exception_real_epc = epc;
    entry->resume_candidate = candidate;
    entry->epc = epc;
    entry->sp_entry = ctx->gpr[PSX_REG_SP];
    entry->snapshot_site = g_cosim_dirty_pump_site;

    // 5. The interrupted code's registers and thread.
    std::memcpy(out->gpr, ctx->gpr, sizeof out->gpr);
    out->hi = ctx->hi;
    out->lo = ctx->lo;
    out->tcb_before = psx_irq_current_thread(ctx);

    // 6-8. Handler address, and the state the handler must not inherit.
    const uint32_t handler = handler_address(ctx);
    void* const saved_owner = g_exception_owner_fiber;
    const int32_t saved_pending_jump = g_pending_exception_longjmp;
    g_exception_owner_fiber = psx_fiber_current();
    g_pending_exception_longjmp = 0;
    if (g_psx_call_bail) {
        g_psx_bail_anomaly++;
        g_psx_call_bail = 0;
    }
    const int32_t saved_interp = g_dirty_interp_active;
    g_dirty_interp_active = 0;
    const bool latch_cleared = clear_resume_latch() != 0;
    const uint32_t saved_latch = g_dirty_safe_resume_pc;
    if (latch_cleared) g_dirty_safe_resume_pc = 0;
    const int saved_phase = g_exec_phase;
    g_exec_phase = 3;
    const int32_t saved_depth = g_psx_dispatch_depth;
    g_psx_dispatch_depth = 0;
    const int32_t saved_native_calls = g_overlay_native_call_depth;
    // Translated frames abandoned by an escape never lower their nesting count.
    const int32_t saved_defer = g_psx_cyc_bb_defer;
    const uint64_t cycle_entry = entry->cycle_entry;

    // 9. The handler under this delivery's own jump buffer.
    jmp_buf outer;
    std::memcpy(outer, exception_jmpbuf, sizeof outer);
    g_exc_setjmp_epoch++;
    volatile uint32_t target = handler;
    for (;;) {
        switch (_setjmp(exception_jmpbuf)) {
        case 0:
            psx_dispatch(ctx, target);
            break;
        case kJumpRestore:
            // Another saved context was restored: run it inside this bracket.
            entry->redispatches++;
            g_psx_dispatch_depth = 0;
            debug_server_log_restore_event(3, ctx->pc, 2);
            target = ctx->pc;
            continue;
        case kJumpRfe:
            g_psx_dispatch_depth = 0;
            debug_server_log_restore_event(4, ctx->pc, 1);
            break;
        default: break;
        }
        break;
    }

    // Return 1. Put back what the handler must not leave behind.
    g_exception_owner_fiber = saved_owner;
    g_pending_exception_longjmp = saved_pending_jump;
    g_dirty_interp_active = saved_interp;
    std::memcpy(exception_jmpbuf, outer, sizeof outer);
    if (latch_cleared) g_dirty_safe_resume_pc = saved_latch;
    g_exec_phase = saved_phase;
    g_psx_dispatch_depth = saved_depth;
    g_psx_cyc_bb_defer = saved_defer;
    g_overlay_native_call_depth = saved_native_calls;

    // 2-3. Whether the interrupted code's registers are put back.
    const int32_t reason = g_exc_escape_reason;
    out->tcb_after = psx_irq_current_thread(ctx);
    const bool same_thread = out->tcb_before == out->tcb_after && out->tcb_before != 0;
    bool restore = restore_decided(ctx, same_thread_mode(), same_thread, reason);
    const bool decided = restore;
    if (same_thread && g_exception_real_epc == PSX_EXC_SENTINEL &&
        (reason == kReasonRfe || reason == kReasonSyscall)) {
        if (psx_scheduler_top_level_resume_active()) {
            const uint32_t pc = s_compiled_interrupt_resume_pc ? s_compiled_interrupt_resume_pc
                                                               : s_last_interrupt_check_pc;
            if (pc) ctx->pc = pc;
        } else {
            ctx->pc = 0;  // the guest call counts as returned
        }
        restore = true;
    }

    // 4. Complete the ring entry.
    const uint64_t now = psx_get_cycle_count();
    entry->pc_after = ctx->pc;
    entry->escape_reason = reason;
    entry->same_thread_restore = decided;
    entry->regs_restored = restore || reason == kReasonSentinel;
    entry->v0_after = ctx->gpr[2];
    entry->v0_before = out->gpr[2];
    entry->v1_after = ctx->gpr[3];
    entry->v1_before = out->gpr[3];
    entry->ra_after = ctx->gpr[PSX_REG_RA];
    entry->ra_before = out->gpr[PSX_REG_RA];
    entry->cycle_exit = now;
    const uint64_t spent = now - cycle_entry;
    g_exc_cycles_total += spent;
    g_exc_exits_total++;
    const uint32_t slot = source_slot(pending);
    g_exc_src_deliveries[slot]++;
    g_exc_src_cycles[slot] += spent;

    // 5. Registers (never the pc).
    if (restore || reason == kReasonSentinel) {
        std::memcpy(ctx->gpr, out->gpr, sizeof out->gpr);
        ctx->hi = out->hi;
        ctx->lo = out->lo;
    }

    // 6-7. A handler that did not RFE leaves the stack pushed: pop it.
    g_rfe_escape_pending = 0;
    g_exc_escape_reason = kReasonNone;
    if (!(sr & 1)) sr = (sr & ~0x3Fu) | ((sr >> 2) & 0xF);
    in_exception = was_in_exception;
    if (exception_nest_depth > 0) exception_nest_depth--;
    if (was_in_exception) g_exception_real_epc = outer_epc;
}
