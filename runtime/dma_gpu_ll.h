// The GPU linked-list walker of DMA channel 2: a state machine that takes one
// step per guest cycle through an ordering table in RAM. Each node starts with
// a header (word count << 24 | next node address), 0xFFFFFF ending the list.
// A node with n words costs n + 1 cycles, an empty node 1 cycle.
#pragma once
#include <cstdint>

extern "C" {

enum {
    DMA_GPU_LL_IDLE = 0,
    DMA_GPU_LL_HEADER = 1,  // read a header
    DMA_GPU_LL_BEGIN = 2,   // begin a node
    DMA_GPU_LL_WORD = 3,    // emit a word
    DMA_GPU_LL_NODE_LIMIT = 0x40000,  // a longer list (a loop) is aborted
};

typedef struct DmaGpuLinkedList {
    uint8_t active;
    uint8_t state;
    uint8_t emit;     // the current node's words are sent
    uint8_t aborted;  // the walk ended early
    uint32_t start;   // first node address
    uint32_t node;    // current node address
    uint32_t next;    // header & 0xFFFFFF
    uint32_t words;   // header >> 24
    uint32_t index;   // words of the current node already emitted
    uint32_t countdown;
    uint32_t nodes;
    uint32_t node_limit;
    uint32_t steps;        // headers read plus words emitted
    int32_t empty_nodes;   // from -1: the ordering-table rank for the widescreen engine
} DmaGpuLinkedList;

// What a walk touches. read_word is required; an empty resolve keeps the
// address, an empty begin_node counts as 1.
typedef struct DmaGpuLlOps {
    uint32_t (*resolve_address)(void* ctx, uint32_t addr);
    uint32_t (*read_word)(void* ctx, uint32_t addr);
    void (*observe_header)(void* ctx, uint32_t addr, uint32_t header);
    int (*begin_node)(void* ctx, uint32_t addr, uint32_t words);
    void (*emit_word)(void* ctx, uint32_t addr, uint32_t word);
    void (*complete)(void* ctx, int aborted);
} DmaGpuLlOps;

void dma_gpu_ll_start(DmaGpuLinkedList* w, uint32_t start, uint32_t node_limit);
void dma_gpu_ll_cancel(DmaGpuLinkedList* w);
// 0xFFFFFFFF when idle, else the countdown (at least 1).
uint32_t dma_gpu_ll_cycles_to_event(const DmaGpuLinkedList* w);
// Runs the steps that fall within the cycles.
void dma_gpu_ll_advance(DmaGpuLinkedList* w, uint32_t cycles, const DmaGpuLlOps* ops, void* ctx);

}
