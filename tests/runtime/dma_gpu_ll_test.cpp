// The linked-list walker on its own: a word map for memory and operations
// that record what reaches the GPU.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/dma_gpu_ll.h"

namespace {

// Runs the walker against a fake bus passed as the opaque pointer of each operation. Reads come
// from the map, the GPU-side operations append to one log in call order, and the completion is
// counted with its abort flag. Each test fills the map, starts a walk, hands it cycles, then
// compares the log with the walker's own counters. The abort flag begins at -1, so a walk that
// never completed differs from a clean end (0) and an abort (1).
struct Bus {
    std::map<uint32_t, uint32_t> mem;
    std::vector<std::string> log;
    int completions = 0;
    int aborted = -1;
};

// An address the test never set reads as 0, because the map's operator[] inserts a zero.
uint32_t rd(void* b, uint32_t a) { return static_cast<Bus*>(b)->mem[a]; }
void header(void* b, uint32_t a, uint32_t h)
{
    // Logs the word count from the header's top byte; numbers are decimal, so 0x100 appears as
    // 256.
    static_cast<Bus*>(b)->log.push_back("H " + std::to_string(a) + " " + std::to_string(h >> 24));
}
int begin(void* b, uint32_t a, uint32_t n)
{
    static_cast<Bus*>(b)->log.push_back("N " + std::to_string(a) + " " + std::to_string(n));
    return 1;
}
void emit(void* b, uint32_t a, uint32_t w)
{
    static_cast<Bus*>(b)->log.push_back("W " + std::to_string(a) + " " + std::to_string(w));
}
void done(void* b, int aborted)
{
    static_cast<Bus*>(b)->completions++;
    static_cast<Bus*>(b)->aborted = aborted;
}
const DmaGpuLlOps kOps = {nullptr, rd, header, begin, emit, done};

using Log = std::vector<std::string>;

TEST(GpuLinkedList, NodesAreWalkedWordByWordWithTheirOwnAddresses)
{
    Bus bus;
    bus.mem[0x100] = 0x03000200;  // 3 words, next 0x200
    bus.mem[0x104] = 11;
    bus.mem[0x108] = 12;
    bus.mem[0x10C] = 13;
    bus.mem[0x200] = 0x00000300;  // empty node
    bus.mem[0x300] = 0x01FFFFFF;  // 1 word, end
    bus.mem[0x304] = 31;
    DmaGpuLinkedList w;
    dma_gpu_ll_start(&w, 0x100, DMA_GPU_LL_NODE_LIMIT);
    EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 1u);

    // Cycle by cycle: a node of n words costs n + 1, an empty one 1.
    std::vector<size_t> log_sizes;
    while (w.active) {
        dma_gpu_ll_advance(&w, 1, &kOps, &bus);
        log_sizes.push_back(bus.log.size());
    }
    EXPECT_EQ(bus.log, (Log{"H 256 3", "N 256 3", "W 260 11", "W 264 12", "W 268 13", "H 512 0", "N 512 0",
                            "H 768 1", "N 768 1", "W 772 31"}));
    // A node's first cycle logs both H and N, and each later cycle logs one W. The empty node
    // therefore adds two entries in its single cycle, 5 to 7.
    EXPECT_EQ(log_sizes, (std::vector<size_t>{2, 3, 4, 5, 7, 9, 10})) << "4 + 1 + 2 cycles";
    EXPECT_EQ(bus.completions, 1);
    EXPECT_EQ(bus.aborted, 0);
    EXPECT_EQ(w.nodes, 3u);
    EXPECT_EQ(w.steps, 7u);
    EXPECT_EQ(w.empty_nodes, 0) << "one empty node, counted from -1";
    EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 0xFFFFFFFFu);
}

TEST(GpuLinkedList, LargeAdvancesRunEveryStepInsideThem)
{
    Bus bus;
    // The node's two words are left unset and read as 0; only the number of log entries matters
    // here.
    bus.mem[0x100] = 0x02FFFFFF;
    DmaGpuLinkedList w;
    dma_gpu_ll_start(&w, 0x100, DMA_GPU_LL_NODE_LIMIT);
    dma_gpu_ll_advance(&w, 2, &kOps, &bus);  // header, begin, first word
    EXPECT_EQ(bus.log.size(), 3u);
    EXPECT_TRUE(w.active);
    EXPECT_EQ(w.countdown, 1u);
    // One word is left, so the first cycle ends the walk and the other 999 have nothing to do.
    dma_gpu_ll_advance(&w, 1000, &kOps, &bus);
    EXPECT_FALSE(w.active);
    EXPECT_EQ(bus.log.size(), 4u);

    // Fewer cycles than the countdown only count it down.
    DmaGpuLinkedList v;
    dma_gpu_ll_start(&v, 0x100, DMA_GPU_LL_NODE_LIMIT);
    v.countdown = 5;
    dma_gpu_ll_advance(&v, 3, &kOps, &bus);
    EXPECT_EQ(v.countdown, 2u);
    EXPECT_EQ(v.steps, 0u);
    dma_gpu_ll_advance(&v, 0, &kOps, &bus);
    EXPECT_EQ(v.countdown, 2u);
}

TEST(GpuLinkedList, EndMarkerFirstAndSelfLoopsAndBadStates)
{
    Bus bus;
    // An end marker with no words still counts as one node and one step.
    bus.mem[0x100] = 0x00FFFFFF;
    DmaGpuLinkedList w;
    dma_gpu_ll_start(&w, 0x100, DMA_GPU_LL_NODE_LIMIT);
    dma_gpu_ll_advance(&w, 1, &kOps, &bus);
    EXPECT_FALSE(w.active);
    EXPECT_EQ(w.nodes, 1u);
    EXPECT_EQ(w.steps, 1u);
    EXPECT_EQ(bus.completions, 1);

    Bus loop;
    loop.mem[0x400] = 0x00000400;  // points at itself
    dma_gpu_ll_start(&w, 0x400, 10);
    // The budget far exceeds the ten nodes allowed, so the node limit is what ends this loop.
    dma_gpu_ll_advance(&w, 0xFFFFFFFFu, &kOps, &loop);
    EXPECT_FALSE(w.active);
    EXPECT_EQ(w.nodes, 10u);
    EXPECT_EQ(w.aborted, 1);
    EXPECT_EQ(loop.aborted, 1);
    EXPECT_EQ(w.node, 0x400u);

    Bus bad;
    dma_gpu_ll_start(&w, 0x100, 10);
    // A state the walker does not know ends the walk as aborted on its next step.
    w.state = 7;
    dma_gpu_ll_advance(&w, 1, &kOps, &bad);
    EXPECT_EQ(bad.aborted, 1);

    // Without a read operation nothing happens.
    const DmaGpuLlOps no_read = {nullptr, nullptr, nullptr, nullptr, nullptr, done};
    dma_gpu_ll_start(&w, 0x100, 10);
    // The walk stays active with no node counted, so it takes the cancel to end it.
    dma_gpu_ll_advance(&w, 5, &no_read, &bad);
    EXPECT_TRUE(w.active);
    dma_gpu_ll_cancel(&w);
    EXPECT_FALSE(w.active);
    EXPECT_EQ(w.nodes, 0u);
}

}  // namespace
