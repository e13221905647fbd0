// The run loop, the kernel's thread control blocks and the HLE thread switch.
//
// No frame between the loop's _setjmp and an escape may own an object with a
// non-trivial destructor; the loop resets, after every escape, the globals
// that the abandoned frames maintained.
#include "runtime/scheduler.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "debug/debug_server.h"
#include "overlay/overlay_loader.h"
#include "runtime/bios_registry.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/dispatch.h"
#include "runtime/exception.h"
#include "runtime/fatal.h"
#include "runtime/fiber_threads.h"
#include "runtime/interrupts.h"
#include "savestate/rollback.h"

extern "C" {

// Runs guest code from a loop that every escape comes back to. Code deep in the call stack fills
// g_sched_escape and jumps to the loop's _setjmp; the loop then reads the escape code and returns,
// halts, resumes at a given PC or reloads the current thread. An HLE switch only saves the leaving
// thread into guest RAM and changes the current-thread word: the entered thread's registers are
// loaded later, by the loop. The escape record and that word must therefore be written before the
// jump.
PsxSchedEscape g_sched_escape = {};
jmp_buf g_scheduler_jmpbuf;
uint8_t g_in_scheduler_run = 0;
// Thread left by the latest HLE switch, 0 when there is none. There is one slot, so a further
// switch replaces it.
uint32_t g_sched_return_tcb = 0;
uint32_t g_pc0_reason = 0;
PsxThreadCtxRecord g_thread_ctx_ring[PSX_THREAD_CTX_RING];
uint64_t g_thread_ctx_ring_seq = 0;
PsxSchedEscapeRecord g_sched_escape_ring[PSX_SCHED_ESCAPE_RING];
uint64_t g_sched_escape_seq = 0;

}

namespace {

enum : uint32_t {
    kProcessCell = 0x108,
    kTableCell = 0x110,
    kTableSizeCell = 0x114,
    kSlotResume = 0x88,
    kSlotHi = 0x8C,
    kSlotLo = 0x90,
    kSlotSr = 0x94,
    kSlotCause = 0x98,
    kRegK0 = 26,
};

uint8_t s_top_level_resume = 0;
uint8_t s_return_to_lobby = 0;
int s_hle_sched_default = 1;
// -1 until psx_hle_scheduler_enabled first decides, then 0 or 1.
int s_mode = -1;

// The state word is at offset 0 and the registers start at 8: r1 is at 0x0C and r31 at 0x84, just
// below the resume PC at 0x88.
uint32_t reg_slot(uint32_t tcb, int r) { return tcb + 8 + 4 * (uint32_t)r; }

// The scheduler's faults: the trap note, then the halt.
[[noreturn]] __attribute__((format(printf, 1, 2))) void sched_fatal(const char* fmt, ...)
{
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    trap_crash(msg);
}

void note_context(CPUState* ctx, uint8_t kind, uint32_t tcb, uint32_t pc)
{
    PsxThreadCtxRecord& r = g_thread_ctx_ring[g_thread_ctx_ring_seq % PSX_THREAD_CTX_RING];
    r.seq = (uint32_t)g_thread_ctx_ring_seq;
    r.frame = (uint32_t)s_frame_count;
    r.kind = kind;
    r.tcb = tcb;
    r.pc = pc;
    r.sp = ctx->gpr[PSX_REG_SP];
    r.ra = ctx->gpr[PSX_REG_RA];
    r.sr = ctx->cop0[PSX_COP0_SR];
    r.epc = ctx->cop0[PSX_COP0_EPC];
    g_thread_ctx_ring_seq++;
}

// Called before the entered thread is loaded, so pc, ra and sp are still those of the thread being
// left.
void note_switch(CPUState* ctx, uint32_t left, uint32_t entered)
{
    PsxSchedEscapeRecord& r = g_sched_escape_ring[g_sched_escape_seq % PSX_SCHED_ESCAPE_RING];
    r.seq = (uint32_t)g_sched_escape_seq;
    r.frame = (uint32_t)s_frame_count;
    r.kind = 1;
    r.left = left;
    r.entered = entered;
    r.zero = 0;
    r.pc = ctx->pc;
    r.ra = ctx->gpr[PSX_REG_RA];
    r.sp = ctx->gpr[PSX_REG_SP];
    g_sched_escape_seq++;
}

uint32_t traps_parity_rw(void* ctx, uint32_t addr) { return ((CPUState*)ctx)->read32(addr); }

[[noreturn]] void escape_to_loop(const char* what)
{
    // With no loop running, the jump buffer has no live frame to return to, so halt instead of
    // jumping.
    if (!g_in_scheduler_run) psx_fatal_halt(what);
    _longjmp(g_scheduler_jmpbuf, 1);
}

// What the abandoned frames owned.
void reset_after_escape()
{
    psx_snapshot_host_call_reset();
    overlay_loader_shadow_scheduler_escape_fixup();
    // The abandoned frames never reach the code that would lower these depths, so they restart
    // from zero.
    g_psx_dispatch_depth = 0;
    g_psx_call_bail = 0;
    psx_in_device_service = 0;
    g_call_unit_depth = 0;
    if (g_psx_cyc_local_acc) {
        *g_psx_cyc_local_acc = 0;
        g_psx_cyc_local_acc = nullptr;
    }
    // Cycles still waiting in the batch are dropped here, not added to the clock.
    g_psx_cyc_bb_defer = 0;
    g_psx_cyc_batch = 0;
    psx_fiber_threads_after_escape();
}

}  // namespace

extern "C" {

// Two reads: the cell at 0x108 holds the address of a word, and that word holds the TCB address.
uint32_t psx_sched_current_tcb(CPUState* ctx)
{
    const uint32_t cell = ctx->read32(kProcessCell);
    return cell ? ctx->read32(cell) : 0;
}

void psx_sched_set_current_tcb(CPUState* ctx, uint32_t tcb)
{
    const uint32_t cell = ctx->read32(kProcessCell);
    if (cell) ctx->write32(cell, tcb);
}

int psx_tcb_valid(CPUState* ctx, uint32_t tcb)
{
    const uint32_t table = ctx->read32(kTableCell), size = ctx->read32(kTableSizeCell);
    if (!table || !size) return 0;
    // Unsigned on purpose: a TCB 4 bytes below the table gives 0xFFFFFFFC, which fails the size
    // test. The raw addresses are compared, so both must use the same memory segment.
    const uint32_t off = tcb - table;
    return off < size && off % PSX_TCB_BYTES == 0;
}

uint32_t psx_tcb_state(CPUState* ctx, uint32_t tcb) { return psx_tcb_valid(ctx, tcb) ? ctx->read32(tcb) : 0; }

void psx_save_context_to_tcb(CPUState* ctx, uint32_t tcb, uint32_t resume_pc)
{
    // Checked before the first write, so a bad resume PC leaves the block as it was.
    if (resume_pc == PSX_EXC_SENTINEL)
        sched_fatal("fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)", PSX_EXC_SENTINEL, tcb,
                    "save_context_to_tcb");
    // r0 is constant, and k0 is not kept because the restore overwrites it with the resume PC.
    for (int r = 1; r < 32; r++)
        if (r != kRegK0) ctx->write32(reg_slot(tcb, r), ctx->gpr[r]);
    const uint32_t sr = ctx->cop0[PSX_COP0_SR];
    ctx->write32(tcb + kSlotResume, resume_pc);
    ctx->write32(tcb + kSlotHi, ctx->hi);
    ctx->write32(tcb + kSlotLo, ctx->lo);
    // Stored as if an exception had been entered: the low four mode bits move up by two and old
    // bits 4-5 are lost. SR 0x401 is saved as 0x404, and the restore shifts it back to 0x401.
    ctx->write32(tcb + kSlotSr, (sr & 0xFFFFFFC0u) | ((sr & 0xF) << 2));
    ctx->write32(tcb + kSlotCause, ctx->cop0[PSX_COP0_CAUSE]);
    note_context(ctx, 0, tcb, resume_pc);
    debug_server_log_thread_event(1, ctx, tcb, tcb, resume_pc);
}

void psx_sched_save_context(CPUState* ctx, uint32_t tcb, uint32_t resume_pc)
{
    psx_save_context_to_tcb(ctx, tcb, resume_pc);
}

uint32_t psx_restore_context_from_tcb(CPUState* ctx, uint32_t tcb)
{
    for (int r = 1; r < 32; r++)
        if (r != kRegK0) ctx->gpr[r] = ctx->read32(reg_slot(tcb, r));
    ctx->hi = ctx->read32(tcb + kSlotHi);
    ctx->lo = ctx->read32(tcb + kSlotLo);
    const uint32_t w = ctx->read32(tcb + kSlotSr);
    ctx->cop0[PSX_COP0_SR] = (w & 0xFFFFFFC0u) | ((w >> 2) & 0xF);
    ctx->cop0[PSX_COP0_CAUSE] = ctx->read32(tcb + kSlotCause);
    // Must follow the CAUSE load, which would otherwise overwrite the refreshed bit with the one
    // from the time of the save.
    psx_irq_refresh_cause_ip2();
    const uint32_t pc = ctx->read32(tcb + kSlotResume);
    ctx->gpr[kRegK0] = pc;
    if (pc == PSX_EXC_SENTINEL)
        sched_fatal("fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)", PSX_EXC_SENTINEL, tcb,
                    "restore_context_from_tcb");
    note_context(ctx, 1, tcb, pc);
    debug_server_log_thread_event(2, ctx, psx_sched_current_tcb(ctx), tcb, pc);
    return pc;
}

// Returns 1 only when the overlay loader bails out, with nothing saved or switched; otherwise
// control leaves through the loop.
int psx_sched_hle_switch(CPUState* ctx, uint32_t cur, uint32_t target)
{
    if (overlay_loader_shadow_native_thread_switch_bail()) return 1;
    // The thread resumes at its return address, as if the switch call had just returned. A thread
    // not marked in use is not saved.
    if (ctx->read32(cur) == PSX_TCB_IN_USE) psx_save_context_to_tcb(ctx, cur, ctx->gpr[PSX_REG_RA]);
    psx_sched_set_current_tcb(ctx, target);
    g_sched_return_tcb = cur;
    g_sched_escape = {SCHED_ESCAPE_THREAD_SWITCH, target, 0};
    note_switch(ctx, cur, target);
    debug_server_log_thread_event(8, ctx, cur, target, 0);
    if (parity_trace_is_armed())
        parity_trace_record(3, ctx->pc, ctx->gpr[PSX_REG_RA], ctx->gpr[PSX_REG_SP], target, traps_parity_rw, ctx);
    escape_to_loop("scheduler: thread switch with no run loop");
}

int psx_scheduler_run(CPUState* ctx)
{
    g_in_scheduler_run = 1;
    g_sched_escape.code = SCHED_ESCAPE_RUN;
    for (;;) {
        // Armed again on each pass. The jump value only tells an escape from a normal pass; the
        // reason is in g_sched_escape.
        if (_setjmp(g_scheduler_jmpbuf) != 0) reset_after_escape();
        psx_exit_request_poll();  // an interruption signal's orderly exit
        const uint32_t code = g_sched_escape.code;
        if (code == SCHED_ESCAPE_GUEST_RETURNED || code == SCHED_ESCAPE_RETURN_TO_LOBBY) {
            g_in_scheduler_run = 0;
            return (int)code;
        }
        if (code == SCHED_ESCAPE_STRUCTURED_FATAL) {
            g_in_scheduler_run = 0;
            sched_fatal("scheduler: structured FATAL escape");
        }
        uint32_t pc;
        // Takes the registers as they stand in the context, with no TCB load. A resume PC of 0
        // falls through to the thread reload.
        if (code == SCHED_ESCAPE_RESUME_AT_PC && g_sched_escape.resume_pc) {
            pc = g_sched_escape.resume_pc;
            ctx->pc = pc;
            // Consumed before dispatch, so a later pass does not resume here again.
            g_sched_escape.code = SCHED_ESCAPE_RUN;
            psx_irq_arm_compiled_resume_pc(pc);
        } else {
            g_sched_escape.code = SCHED_ESCAPE_RUN;
            const uint32_t t = psx_sched_current_tcb(ctx);
            if (psx_tcb_valid(ctx, t)) {
                pc = psx_restore_context_from_tcb(ctx, t);
                if (!psx_is_dispatchable(pc))
                    sched_fatal("scheduler: TCB 0x%08X has non-dispatchable resume PC 0x%08X", t, pc);
            } else {
                // No valid current thread, for example while the table cell is still 0: start from
                // the context's own PC.
                pc = ctx->pc;
            }
            ctx->pc = pc;
        }
        psx_dispatch(ctx, pc);

        // The thread an HLE switch entered has run to its end: back to the one it left.
        const uint32_t back = g_sched_return_tcb, now = psx_sched_current_tcb(ctx);
        // If A switched to B and B's dispatch returns, back is A and now is B, so A is made
        // current and the next pass loads it.
        if (back && psx_tcb_valid(ctx, back) && back != now) {
            // Cleared first so that this return happens once per switch.
            g_sched_return_tcb = 0;
            psx_sched_set_current_tcb(ctx, back);
            g_sched_escape.code = SCHED_ESCAPE_THREAD_SWITCH;
            note_switch(ctx, now, back);
            continue;
        }
        uint32_t recovered = 0;
        if (psx_netplay_rb_recover_null_pc(ctx, &recovered) && recovered) {
            g_sched_escape = {SCHED_ESCAPE_RESUME_AT_PC, 0, recovered};
            continue;
        }
        // Reached when there is neither a thread to go back to nor a recovered PC: the guest has
        // finished.
        g_sched_escape.code = SCHED_ESCAPE_GUEST_RETURNED;
        g_in_scheduler_run = 0;
        return 0;
    }
}

// Does not return. The caller must have restored the registers already, since the loop sets only
// the PC on this path.
void psx_scheduler_resume_at(uint32_t pc)
{
    if (!psx_is_dispatchable(pc)) sched_fatal("savestate restore: non-dispatchable resume PC 0x%08X", pc);
    g_sched_escape = {SCHED_ESCAPE_RESUME_AT_PC, 0, pc};
    s_top_level_resume = 1;
    psx_irq_arm_compiled_resume_pc(pc);
    escape_to_loop("savestate restore: resume requested with no run loop");
}

void psx_request_return_to_lobby(void)
{
    // Set even when no loop is running, so a caller can still find the request by polling.
    s_return_to_lobby = 1;
    if (!g_in_scheduler_run) return;
    g_sched_escape = {SCHED_ESCAPE_RETURN_TO_LOBBY, 0, 0};
    _longjmp(g_scheduler_jmpbuf, 1);
}

int psx_return_to_lobby_requested(void) { return s_return_to_lobby; }
void psx_clear_return_to_lobby(void) { s_return_to_lobby = 0; }

uint8_t psx_scheduler_top_level_resume_active(void) { return s_top_level_resume; }
void psx_scheduler_top_level_resume_clear(void) { s_top_level_resume = 0; }

int psx_hle_scheduler_enabled(void)
{
    if (s_mode < 0) {
        const char* v = std::getenv("PSX_HLE_SCHEDULER");
        // Only the first character counts: "0" and "01" both give 0, while an unset or empty
        // variable takes the default.
        s_mode = (v && *v) ? (v[0] != '0') : (s_hle_sched_default != 0);
    }
    return s_mode;
}

// Has no effect once psx_hle_scheduler_enabled has been called, because the mode is kept from then
// on.
void psx_hle_scheduler_set_default(int hle) { s_hle_sched_default = hle != 0; }

}
