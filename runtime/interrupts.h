// Interrupt controller: I_STAT/I_MASK and the lines devices raise.
// Lines: 0 vblank, 1 GPU, 2 CD-ROM, 3 DMA, 4-6 root counters,
// 7 controller and memory card, 8 SIO, 9 SPU, 10 lightpen.
#pragma once
#include <cstdint>

extern "C" {

extern uint32_t i_stat;  // 0x1F801070
extern uint32_t i_mask;  // 0x1F801074 (11 bits)

// Sets bit `irq` of I_STAT, recomputes the CPU's pending-interrupt flag
// (CAUSE bit 10) from I_STAT & I_MASK & 0x7FF, and records a device-trace note.
void psx_irq_raise(uint32_t irq, int note);

// Non-zero while a guest exception handler runs (a nested host call).
int psx_get_in_exception(void);

}
