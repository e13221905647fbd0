// DMA controller: registers 0x1F801080-0x1F8010FF and the transfers they start.
#pragma once
#include <cstdint>

extern "C" {

// Catch-up loop step and its queries.
void dma_advance(uint32_t cycles);
uint32_t dma_cycles_to_internal_event(void);        // 0xFFFFFFFF = none
uint32_t dma_cycles_to_deliverable_irq(uint32_t mask);
uint32_t dma_cycles_to_irq(uint32_t mask);

// Register access from the I/O decode.
uint32_t dma_read(uint32_t addr);
void dma_write(uint32_t addr, uint32_t value);
void dma_write_masked(uint32_t addr, uint32_t value, uint32_t lanes);

// Transfer state the memory paths look at.
extern int32_t g_dma_exec_depth;     // >0 while a transfer writes guest memory
extern uint32_t g_dma_initiator_pc;  // store pc of the write that started it
extern uint32_t g_dma_cur_ch;
extern uint32_t g_dma_cur_madr;
extern uint32_t g_dma_cur_bcr;

}
