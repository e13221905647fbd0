// State shared by the DMA controller's files; not for other modules.
#pragma once
#include <cstdint>

#include "runtime/dma.h"
#include "runtime/dma_gpu_ll.h"

enum : uint32_t {
    DMA_CHCR_TO_DEVICE = 1u << 0,
    DMA_CHCR_STEP_BACK = 1u << 1,
    DMA_CHCR_START = 1u << 24,
    DMA_CHCR_TRIGGER = 1u << 28,
    DMA_DICR_FORCE = 1u << 15,
    DMA_DICR_MASTER = 1u << 23,
    DMA_DICR_FLAGS = 0x7F000000u,
};

struct DmaChannel {
    uint32_t madr, bcr, chcr;
};
struct DmaMdecAsync {
    uint8_t active, setup;
    uint32_t total, remaining, budget, reserved;
};
struct DmaCdromAsync {
    uint8_t active, reserved;
    uint32_t total, remaining, budget, start;
};
struct DmaDelayed {
    uint8_t pending;
    uint32_t words, cycles_left;
};

extern DmaChannel dma_channels[7];
extern uint32_t dma_dpcr, dma_dicr;
extern DmaMdecAsync mdec_async[2];
extern DmaCdromAsync cdrom_async;
extern DmaDelayed delayed_complete[7];
// Bit n set while delayed_complete[n] is pending: the catch-up loop's step and
// query look at the few pending completions only. Every write of an entry
// goes through delayed_set / delayed_clear (a restore rebuilds the mask).
extern uint8_t delayed_pending_mask;
inline void delayed_set(int n, const DmaDelayed& d)
{
    delayed_complete[n] = d;
    if (d.pending)
        delayed_pending_mask |= (uint8_t)(1u << n);
    else
        delayed_pending_mask &= (uint8_t)~(1u << n);
}
inline void delayed_clear(int n) { delayed_set(n, DmaDelayed{}); }
extern DmaGpuLinkedList gpu_linked_list;
extern uint32_t s_dma_ch_initiator_pc[7];

inline bool dma_channel_enabled(int n) { return (dma_dpcr >> (4 * n + 3)) & 1; }
inline bool dma_channel_started(int n) { return (dma_channels[n].chcr & DMA_CHCR_START) != 0; }
// The walker may run: a walk, CHCR 2 started, DPCR enabling channel 2.
inline bool dma_gpu_walk_runs() { return gpu_linked_list.active && dma_channel_started(2) && dma_channel_enabled(2); }

// Clears the start bits, sets the flag and raises line 3 as DICR allows.
void dma_complete_transfer(int n);

// --- GPU linked lists (dma_gpu.cpp) ---
// CHCR 2 started a linked list from RAM: start or continue the walk, then hold
// the CPU until it ends.
void dma_gpu_ll_begin(void);
// One dma_advance share of the walk.
void dma_gpu_ll_service(uint32_t cycles);
// A CHCR 2 write cleared the start bit during a walk.
void dma_gpu_ll_cancel_walk(void);
// A CHCR 2 read (counted for the statistics).
void dma_gpu_ll_note_chcr_read(void);
