// The generic linked-list walker; the DMA controller gives it the operations
// that reach guest memory and the GPU.
#include "runtime/dma_gpu_ll.h"

namespace {

// Walks a GPU linked list in steps paid for with guest cycles. dma_gpu_ll_start arms the record;
// each dma_gpu_ll_advance call then spends its cycles on the countdown and runs a step when that
// is used up. All progress lies in DmaGpuLinkedList, so a walk can pause between calls and go on
// later. Memory and the GPU are reached through the ops, and a walk that ends or is aborted leaves
// through finish.
enum : uint32_t { kEndOfList = 0xFFFFFF };

uint32_t resolve(const DmaGpuLlOps* ops, void* ctx, uint32_t a)
{
    return ops->resolve_address ? ops->resolve_address(ctx, a) : a;
}

int begin(const DmaGpuLlOps* ops, void* ctx, uint32_t a, uint32_t words)
{
    // Reduced to 0 or 1 because step narrows the result to uint8_t: a plain 0x100 would become 0
    // and drop the node's words.
    return ops->begin_node ? ops->begin_node(ctx, a, words) != 0 : 1;
}

void finish(DmaGpuLinkedList* w, const DmaGpuLlOps* ops, void* ctx, int aborted)
{
    if (aborted) w->aborted = 1;
    w->active = 0;
    w->state = DMA_GPU_LL_IDLE;
    w->countdown = 0;
    // Comes last, so the callback finds the walker idle while nodes and steps still hold the
    // walk's totals.
    if (ops->complete) ops->complete(ctx, aborted ? 1 : w->aborted);
}

// One step; sets the countdown to its cost (0: the next step follows in the same cycle).
void step(DmaGpuLinkedList* w, const DmaGpuLlOps* ops, void* ctx)
{
    switch (w->state) {
    case DMA_GPU_LL_HEADER: {
        // Tested before the read: a limit of 3 lets three headers through and aborts at the
        // fourth.
        if (w->nodes >= w->node_limit) {
            finish(w, ops, ctx, 1);
            return;
        }
        // A followed link was already resolved once, so resolve_address must return its own
        // results unchanged.
        w->node = resolve(ops, ctx, w->node);
        const uint32_t header = ops->read_word(ctx, w->node);
        if (ops->observe_header) ops->observe_header(ctx, w->node, header);
        w->words = header >> 24;
        w->index = 0;
        w->next = header & kEndOfList;
        w->nodes++;
        w->steps++;
        if (w->words) {
            w->state = DMA_GPU_LL_BEGIN;
            w->emit = 1;
            w->countdown = 0;
            return;
        }
        w->empty_nodes++;
        w->emit = (uint8_t)begin(ops, ctx, w->node, 0);
        if (w->next == kEndOfList) {
            finish(w, ops, ctx, 0);
            return;
        }
        w->node = resolve(ops, ctx, w->next);
        w->countdown = 1;
        return;
    }
    case DMA_GPU_LL_BEGIN:
        w->emit = (uint8_t)begin(ops, ctx, w->node, w->words);
        w->state = DMA_GPU_LL_WORD;
        w->countdown = 1;
        return;
    case DMA_GPU_LL_WORD: {
        const uint32_t a = resolve(ops, ctx, w->node + 4 * w->index + 4);
        // A node that begin_node refused is not read, yet its words still count and cost a cycle
        // each, so the timing stays the same.
        if (w->emit) {
            const uint32_t word = ops->read_word(ctx, a);
            if (ops->emit_word) ops->emit_word(ctx, a, word);
        }
        w->index++;
        w->steps++;
        w->countdown = 1;
        if (w->index >= w->words) {
            if (w->next == kEndOfList) {
                finish(w, ops, ctx, 0);
                return;
            }
            w->state = DMA_GPU_LL_HEADER;
            w->node = resolve(ops, ctx, w->next);
        }
        return;
    }
    // Reached when an active record holds DMA_GPU_LL_IDLE, which a restored savestate may contain.
    default: finish(w, ops, ctx, 1); return;
    }
}

}  // namespace

extern "C" {

void dma_gpu_ll_start(DmaGpuLinkedList* w, uint32_t start, uint32_t node_limit)
{
    *w = DmaGpuLinkedList{};
    w->active = 1;
    w->state = DMA_GPU_LL_HEADER;
    w->start = w->node = start;
    w->countdown = 1;
    w->node_limit = node_limit;
    w->empty_nodes = -1;
}

void dma_gpu_ll_cancel(DmaGpuLinkedList* w) { *w = DmaGpuLinkedList{}; }

uint32_t dma_gpu_ll_cycles_to_event(const DmaGpuLinkedList* w)
{
    if (!w->active) return 0xFFFFFFFFu;
    return w->countdown ? w->countdown : 1;
}

// With 2 cycles on a fresh walk whose first node has 3 words, cycle 1 reads the header and begins
// the node, cycle 2 handles the first word, and the countdown of 1 waits for the next call.
void dma_gpu_ll_advance(DmaGpuLinkedList* w, uint32_t cycles, const DmaGpuLlOps* ops, void* ctx)
{
    if (!ops || !ops->read_word || cycles == 0 || !w->active) return;
    uint32_t left = cycles;
    while (w->active) {
        if (left < w->countdown) {
            w->countdown -= left;
            return;
        }
        left -= w->countdown;
        w->countdown = 0;
        step(w, ops, ctx);
        if (w->countdown != 0 && left == 0) return;
    }
}

}  // extern "C"
