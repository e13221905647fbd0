// State shared by the interrupt controller, the safe-point check, exception
// delivery and the vblank event; not for other modules.
#pragma once
#include <cstdint>

#include "runtime/interrupts.h"

struct CPUState;

extern "C" {

// --- Check state (emulation thread) ---
extern uint8_t in_exception;                   // a guest handler runs
extern int32_t exception_nest_depth;           // handlers running (at most 2)
extern uint64_t post_exception_cooldown_until; // no delivery before this cycle; 0 none
extern uint32_t s_compiled_interrupt_resume_pc;
extern uint32_t s_last_interrupt_check_pc;
extern uint64_t s_last_interrupt_check_cycle;
extern uint64_t total_checks;
extern uint32_t s_fast_maintenance;
extern uint32_t dispatch_count;                // full checks outside a handler since the last vblank
extern uint64_t exception_entries_total, exception_reentry_blocks;
extern uint8_t s_defer_switch_pending;
extern uint32_t s_defer_switch_from, s_defer_switch_target;

// The idle-skip setting changed: the next check reads it again.
void psx_irq_idle_skip_setting_changed(void);

// --- Vblank state ---
extern uint32_t cycles_since_vblank;
extern uint32_t last_sio_seq_seen;
extern uint64_t last_sio_progress_cycle;

// --- Exception bracket ---
extern void* g_exception_owner_fiber;
extern uint64_t g_exc_setjmp_epoch;

}

// What the check needs after a handler returned.
struct PsxDelivery {
    uint32_t istat_at_entry;  // I_STAT when the handler started
    uint32_t gpr[32], hi, lo, sr;  // the interrupted code's registers and SR
    uint32_t tcb_before, tcb_after;
};

// The resume pc of a check: the interpreter's latch, else the compiled one.
uint32_t psx_irq_resume_pc(void);
// The guest word at the address held in kernel cell 0x108 (0 when the cell is 0).
uint32_t psx_irq_current_thread(CPUState* ctx);
// A free ring entry for the next delivery (the ring is allocated on first use).
PsxIrqCtxEntry* psx_irqctx_next(void);
// Exception entry, the handler under its jump buffer, and the return steps up
// to restoring the handler flag. The check sets the cooldown afterwards.
void psx_exception_deliver(CPUState* ctx, uint32_t pending, PsxIrqCtxEntry* entry, PsxDelivery* out);
// Resets of the exception bracket (init and restore).
void psx_exception_reset(void);
// Resets of the vblank event (init).
void psx_video_timing_reset_vblank(void);
