// Statistics of DMA channel 2's linked-list walks and of the CPU holds they
// cause, for the debug server.
#pragma once
#include <cstdint>

extern "C" {

typedef struct DmaGpuOtCancel {
    uint32_t store_pc;
    uint32_t chcr;
    uint32_t nodes;
    uint32_t steps;
    uint32_t cycles;  // saturated
    uint32_t chcr_reads;
} DmaGpuOtCancel;

typedef struct DmaGpuOtStats {
    uint64_t walks_started;
    uint64_t starts_while_active;
    uint64_t walks_completed;
    uint64_t walks_cancelled;
    uint32_t last_nodes, max_nodes;
    uint32_t last_steps, max_steps;
    uint64_t last_cycles, max_cycles;
    uint8_t walk_active;  // filled in by the getter
    uint64_t chcr_reads;
    uint64_t chcr_reads_during_walk;
    uint32_t initiator_pc;  // filled in by the getter
    uint32_t cancel_pos;
    DmaGpuOtCancel cancels[8];
} DmaGpuOtStats;

typedef struct DmaGpuHoldStats {
    uint64_t holds;
    uint64_t cycles;
    uint64_t host_us;
    uint64_t steps;
    uint64_t iterations;
    uint64_t exc_holds;
    uint64_t exc_cycles;
    uint64_t exc_host_us;
} DmaGpuHoldStats;

typedef struct DmaGpuHoldRecord {
    uint64_t hold;
    uint64_t cycle_start;
    uint32_t cycles;
    uint32_t steps;
    uint32_t iterations;
    uint32_t host_us;  // saturated
    uint32_t frame;
    uint32_t store_pc;
    uint32_t madr;
    uint8_t in_exception;
    uint8_t still_active;
} DmaGpuHoldRecord;
enum { DMA_GPU_HOLD_RING_SIZE = 4096 };

void dma_debug_get_gpu_ot_stats(DmaGpuOtStats* out);
// The ring (record = hold & 0xFFF; null until the first hold).
void dma_debug_get_gpu_hold(DmaGpuHoldStats* out, const DmaGpuHoldRecord** ring);

}
