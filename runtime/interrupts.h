// Interrupt controller: I_STAT/I_MASK and the lines devices raise, and the
// safe-point checks that decide whether a guest interrupt is taken now.
// Lines: 0 vblank, 1 GPU, 2 CD-ROM, 3 DMA, 4-6 root counters,
// 7 controller and memory card, 8 SIO, 9 SPU, 10 lightpen.
//
// Guest interrupts are never taken inside translated code: only at block exits
// (psx_check_interrupts_at), at dispatched function entries and at the
// interpreter's polls. A delivered interrupt runs the guest's handler as a
// nested host call inside the check (runtime/exception.h).
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

extern uint32_t i_stat;  // 0x1F801070
extern uint32_t i_mask;  // 0x1F801074 (11 bits)

// Sets bit `irq` of I_STAT, recomputes the CPU's pending-interrupt flag
// (CAUSE bit 10) from I_STAT & I_MASK & 0x7FF, and records a device-trace note.
void psx_irq_raise(uint32_t irq, int note);
// Recomputes CAUSE bit 10 (nothing before a CAUSE pointer is installed).
void psx_irq_refresh_cause_ip2(void);
// Installs the CPU context's CAUSE word and refreshes it.
void psx_irq_set_cause_ptr(uint32_t* cause);

// Non-zero while a guest exception handler runs (a nested host call).
int psx_get_in_exception(void);

// --- Safe-point checks ---
// Translated code calls psx_check_interrupts_at at every block exit with the
// guest address where it continues; a due interrupt is taken inside the call.
void psx_check_interrupts(CPUState* ctx);
void psx_check_interrupts_at(CPUState* ctx, uint32_t resume_pc);
// A translated block exit: psx_cyc_batch_flush, then psx_check_interrupts_at.
void psx_block_exit_check(CPUState* ctx, uint32_t next);
// At a guest function entry reached through dispatch (skipped when a check
// already ran at this cycle for this pc).
void psx_check_interrupts_dispatch_entry(CPUState* ctx, uint32_t pc);
int psx_interrupts_checked_at_current_cycle(uint32_t pc);
// The poll after a control transfer to pc when it calls nothing: 1 when it is
// skipped (checked already at this cycle and pc), 2 when psx_check_interrupts
// ran and ended quietly (time frozen, or nothing to deliver and no polls due),
// with exactly its effects; 0, having changed nothing, when the full check
// must run.
int psx_check_interrupts_quiet(CPUState* ctx, uint32_t pc);
// 1 when a check would act now (deliver, or run a deferred thread switch).
int psx_interrupt_delivery_needed(CPUState* ctx);
// Cycles to the next interrupt that I_MASK lets through (0xFFFFFFFF = none).
uint32_t cycles_to_next_event(void);

// Resume pcs: the one the current check's caller continues at, and the one
// recorded by the last full check.
int psx_irq_arm_compiled_resume_pc(uint32_t pc);  // pc 0 or 4-aligned
void psx_irq_clear_resume_latches(void);
uint32_t psx_last_irq_check_pc(void);
uint32_t psx_compiled_irq_resume_pc(void);
uint64_t psx_last_irq_check_cycle(void);  // all ones when none
uint64_t psx_interrupt_total_checks(void);
uint32_t psx_interrupt_fast_maintenance(void);

// Read once from PSX_DEFER_SWITCH: off only for a value beginning with "0".
int defer_switch_enabled(void);

// --- Lifecycle ---
void interrupts_init(void);
// After a savestate, rewind or self-check load (registers and the vblank
// counter come from section 4).
void interrupts_resync_after_restore(void);

// Savestate section 4: u32 I_STAT, u32 I_MASK, u32 cycles since vblank. The
// loader accepts 12 bytes, or 8 (the cycles since vblank become 0).
uint32_t interrupts_snapshot_bytes(void);
void interrupts_snapshot_write(void* out);
// 1 when interrupts_snapshot_read would restore the section; changes nothing.
int interrupts_snapshot_validate(const void* in, uint32_t size);
int interrupts_snapshot_read(const void* in, uint32_t size);

// Determinism self-check: FNV-1a over the vblank counter, the serial-port
// progress cycle and the handler flag.
uint64_t interrupts_cosim_hash(uint64_t seed);
void interrupts_cosim_dump(uint32_t* cycles_since_vblank, uint32_t* in_exception);

// --- Diagnostics ---
// Null pointers are skipped.
void psx_get_freeze_diag(uint64_t* total_checks, uint32_t* dispatch_count, uint32_t* in_exception,
                         uint32_t* cooldown_left, uint64_t* exception_entries, uint64_t* reentry_blocks);
void psx_interrupt_delivery_diag(uint64_t* need_defer, uint64_t* need_irq, uint64_t* skip_none,
                                 uint64_t* skip_sr, uint64_t* skip_cooldown, uint64_t* skip_nested);
void psx_interrupt_check_path_diag(uint64_t* entry, uint64_t* fast_sr, uint64_t* fast_none,
                                   uint64_t* total_checks, uint64_t* eval, uint64_t* delivered);

extern uint64_t g_irq_deliver_count, g_vblank_deliver_count, g_cdrom_deliver_count;
// Why a delivery during a handler was refused.
extern uint64_t g_nestgate_depth, g_nestgate_rfepend, g_nestgate_escreason, g_nestgate_iec;
// Handler time: totals, and per source (lines 0..10, then slot 11 for a
// delivery without a hardware line).
extern uint64_t g_exc_cycles_total, g_exc_exits_total;
extern uint64_t g_exc_src_deliveries[12], g_exc_src_cycles[12];

// One delivered interrupt. The fields after `epc` are filled when the handler
// returns.
typedef struct PsxIrqCtxEntry {
    uint64_t seq;
    uint64_t cycle_entry;
    uint32_t frame;
    uint32_t i_stat;
    uint32_t i_mask;
    uint32_t sr;
    uint32_t watch_word;  // guest word at 0x80079D44
    uint32_t cdrom_dma_active;
    uint32_t vblank_pending;
    int32_t dma_exec_depth;
    uint32_t resume_candidate;
    uint32_t epc;
    uint32_t pc_after;
    int32_t escape_reason;
    uint32_t same_thread_restore;
    uint32_t regs_restored;
    uint32_t v0_after, v0_before;
    uint32_t v1_after, v1_before;
    uint32_t ra_after, ra_before;
    uint32_t redispatches;
    uint32_t sp_entry;
    int32_t snapshot_site;
    uint64_t cycle_exit;
} PsxIrqCtxEntry;
enum { PSX_IRQCTX_RING_SIZE = 4096 };
// The ring (entry = seq & 0xFFF) and the number of deliveries; null until the
// first delivery.
const PsxIrqCtxEntry* psx_irqctx_ring(uint64_t* seq);
// Prints the newest entry with vblank pending (standard error); nothing when none.
void interrupts_log_last_vblank_irqctx(const char* tag);

}
