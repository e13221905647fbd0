// Interrupt controller: I_STAT/I_MASK and the lines devices raise.
// Lines: 0 vblank, 1 GPU, 2 CD-ROM, 3 DMA, 4-6 root counters,
// 7 controller and memory card, 8 SIO, 9 SPU, 10 lightpen.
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

// Safe-point interrupt checks. Translated code calls psx_check_interrupts_at
// at every block exit with the guest address where it continues; a due
// interrupt is taken inside the call.
void psx_check_interrupts(CPUState* ctx);
void psx_check_interrupts_at(CPUState* ctx, uint32_t resume_pc);
// At a guest function entry reached through dispatch (skipped when a check
// already ran at this cycle for this pc).
void psx_check_interrupts_dispatch_entry(CPUState* ctx, uint32_t pc);

}
