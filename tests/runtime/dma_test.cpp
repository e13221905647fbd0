// The DMA controller over the real GPU, SPU and MDEC: registers, OTC, block
// and linked-list GPU transfers with their completion timing, the fatal
// length check, section 12 and the host CD write.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/mdec/mdec.h"
#include "devices/spu/spu.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gr_backend.h"
#include "runtime/cycles.h"
#include "runtime/device_schedule.h"
#include "runtime/dma.h"
#include "runtime/dma_gpu.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "runtime/timers.h"
#include "runtime/video_timing.h"
#include "tests/kit/recording_backend.h"

namespace {

constexpr uint32_t kDpcr = 0x1F8010F0, kDicr = 0x1F8010F4;
constexpr uint32_t kLine3 = 1u << 3;

uint32_t madr(int n) { return 0x1F801080 + 16 * n; }
uint32_t bcr(int n) { return madr(n) + 4; }
uint32_t chcr(int n) { return madr(n) + 8; }
uint32_t enable_bit(int n) { return 1u << (4 * n + 3); }

uint32_t rd(uint32_t a) { return psx_read_word(a); }
void wr(uint32_t a, uint32_t v) { psx_write_word(a, v); }

// A white GP0 fill of w x h at (x, y) (x and w multiples of 16).
std::vector<uint32_t> fill(uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    return {0x02FFFFFFu, y << 16 | x, h << 16 | w};
}
std::string fill_call(int x, int y, int w, int h)
{
    return "fill_rect(" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," +
           std::to_string(h) + ",32767)";
}

class Dma : public ::testing::Test {
protected:
    void SetUp() override
    {
        psx_cycles_reset_for_boot();
        std::memset(g_psx_ram, 0, g_psx_ram_size);
        interrupts_init();
        i_mask = 0x7FF;
        dma_init();
        qtest::recording_backend_install();
        gpu_init();
        qtest::recorded_clear();
        // The walker's statistics count from the start of the process (the
        // start-up's one dma_init keeps them): a test reads its own walks and
        // holds against these.
        dma_debug_get_gpu_ot_stats(&ot0);
        dma_debug_get_gpu_hold(&hold0, nullptr);
    }
    DmaGpuOtStats ot0{};
    DmaGpuHoldStats hold0{};
    static void enable(int n) { dma_write(kDpcr, dma_read(kDpcr) | enable_bit(n)); }
    static void put(uint32_t a, const std::vector<uint32_t>& words)
    {
        for (uint32_t w : words) {
            wr(a, w);
            a += 4;
        }
    }
    static void run(uint32_t cycles)
    {
        psx_advance_cycles(cycles);
        psx_devices_service_to_now();
    }
    static std::vector<uint8_t> section()
    {
        std::vector<uint8_t> b(dma_snapshot_bytes());
        dma_snapshot_write(b.data());
        return b;
    }
};

TEST_F(Dma, ResetStateAndADisabledChannel)
{
    EXPECT_EQ(dma_read(kDpcr), 0x07654321u);
    EXPECT_EQ(dma_read(kDicr), 0u);
    wr(0x1000, 0xAAAAAAAA);
    dma_write(madr(6), 0x1000);
    dma_write(bcr(6), 4);
    dma_write(chcr(6), 0x11000002);  // DPCR bit 27 is clear after reset
    EXPECT_EQ(dma_read(chcr(6)), 0x11000002u) << "nothing started: the start bit stays";
    EXPECT_EQ(rd(0x1000), 0xAAAAAAAAu);
    EXPECT_EQ(dma_read(0x1F8010F8), 0u);
    EXPECT_EQ(dma_read(madr(0) + 2), 0u) << "unaligned: open bus";
    EXPECT_EQ(dma_read(madr(0) + 0xC), 0u);
}

TEST_F(Dma, OrderingTableClearWritesTheList)
{
    enable(6);
    dma_write(kDicr, 0x00C00000);  // master and channel 6
    dma_write(madr(6), 0x001FFFFC);
    dma_write(bcr(6), 4);
    dma_write(chcr(6), 0x11000002);
    EXPECT_EQ(rd(0x1FFFFC), 0x1FFFF8u);
    EXPECT_EQ(rd(0x1FFFF8), 0x1FFFF4u);
    EXPECT_EQ(rd(0x1FFFF4), 0x1FFFF0u);
    EXPECT_EQ(rd(0x1FFFF0), 0x00FFFFFFu);
    EXPECT_EQ(rd(0x1FFFEC), 0u);
    EXPECT_EQ(dma_read(madr(6)), 0x001FFFFCu) << "MADR is left alone";
    EXPECT_EQ(dma_read(chcr(6)) & (1u << 24), 0u) << "done at once";
    EXPECT_EQ(dma_read(kDicr), 0xC0C00000u) << "flag 6 and the master flag";
    EXPECT_NE(i_stat & kLine3, 0u);
}

TEST_F(Dma, DicrFlagsForceAndMaster)
{
    enable(6);
    dma_write(madr(6), 0x100);
    dma_write(bcr(6), 1);
    dma_write(kDicr, 0x00400000);  // channel 6 enabled, master clear
    dma_write(chcr(6), 0x11000000);
    EXPECT_EQ(dma_read(kDicr), 0x00400000u) << "no flag without the master bit";
    dma_write(kDicr, 0x00C00000);
    EXPECT_EQ(i_stat & kLine3, 0u) << "setting the master bit later raises nothing";

    // Flags: bit 26 clears flag 2 only.
    enable(2);
    dma_write(kDicr, 0x00C40000);
    dma_write(madr(2), 0x200);
    dma_write(bcr(2), 0x00010000);  // block: size 0 -> nothing moves, done at once
    dma_write(chcr(2), 0x01000201);
    dma_write(chcr(6), 0x11000000);
    EXPECT_EQ(dma_read(kDicr) & 0x7F000000u, 0x44000000u);
    dma_write(kDicr, 0x04C40000);
    EXPECT_EQ(dma_read(kDicr), 0xC0C40000u);

    // Force raises line 3 at once while the output is low.
    dma_write(kDicr, 0x40000000);  // clear flag 6, all enables off
    i_stat = 0;
    dma_write(kDicr, 0x00008000);
    EXPECT_NE(i_stat & kLine3, 0u);
    EXPECT_EQ(dma_read(kDicr), 0x80008000u);
}

TEST_F(Dma, GpuBlockTransferCompletesAfterItsLength)
{
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < 5; i++) {
        const std::vector<uint32_t> f = fill(16 * i, i, 16, 1);
        words.insert(words.end(), f.begin(), f.end());
    }
    words.push_back(0);  // GP0 NOP: 16 words
    put(0x4000, words);
    enable(2);
    dma_write(kDicr, 0x00840000);
    dma_write(madr(2), 0x4000);
    dma_write(bcr(2), 0x00010010);  // one block of 16
    const uint64_t gp0_before = gpu_get_gp0_count();
    dma_write(chcr(2), 0x01000201);
    EXPECT_EQ(gpu_get_gp0_count() - gp0_before, 16u);
    EXPECT_EQ(qtest::recorded_draws(),
              (std::vector<std::string>{fill_call(0, 0, 16, 1), fill_call(16, 1, 16, 1), fill_call(32, 2, 16, 1),
                                        fill_call(48, 3, 16, 1), fill_call(64, 4, 16, 1)}));
    EXPECT_EQ(gpu::gp0_cmd_source_addr, 0x4000u + 15 * 4) << "each word announced with its RAM address";
    EXPECT_EQ(dma_read(madr(2)), 0x4040u);
    EXPECT_NE(dma_read(chcr(2)) & (1u << 24), 0u) << "busy until the completion";
    EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFF), 16u);
    EXPECT_EQ(dma_cycles_to_irq(0), 0xFFFFFFFFu);

    run(15);
    EXPECT_EQ(i_stat & kLine3, 0u);
    run(1);
    EXPECT_NE(i_stat & kLine3, 0u) << "16 cycles later";
    EXPECT_EQ(dma_read(chcr(2)) & (1u << 24), 0u);
    EXPECT_EQ(dma_read(kDicr), 0x84840000u);

    // During a render pass the same transfer completes at once.
    i_stat = 0;
    dma_write(kDicr, 0x04840000);
    dma_write(madr(2), 0x4000);
    g_psx_render_pass_active = 1;
    dma_write(chcr(2), 0x01000201);
    g_psx_render_pass_active = 0;
    EXPECT_NE(i_stat & kLine3, 0u);
}

TEST_F(Dma, LinkedListIsWalkedIntoTheGpuWhileTheCpuWaits)
{
    std::vector<uint32_t> a = {0x03001100};
    const std::vector<uint32_t> fa = fill(32, 3, 16, 2);
    a.insert(a.end(), fa.begin(), fa.end());
    put(0x1000, a);
    put(0x1100, {0x00001200});  // an empty node
    std::vector<uint32_t> c = {0x03FFFFFF};
    const std::vector<uint32_t> fc = fill(64, 5, 32, 1);
    c.insert(c.end(), fc.begin(), fc.end());
    put(0x1200, c);

    enable(2);
    dma_write(kDicr, 0x00840000);
    dma_write(madr(2), 0x80001000);
    dma_write(bcr(2), 0);
    const uint64_t t0 = psx_get_cycle_count();
    dma_write(chcr(2), 0x01000401);

    EXPECT_EQ(qtest::recorded_draws(), (std::vector<std::string>{fill_call(32, 3, 16, 2), fill_call(64, 5, 32, 1)}));
    EXPECT_EQ(gpu::gp0_cmd_source_addr, 0x1204u) << "the last command came from the third node";
    EXPECT_EQ(psx_get_cycle_count() - t0, 4u + 1 + 4) << "the CPU was held for the walk";
    EXPECT_EQ(dma_read(madr(2)), 0x00FFFFFFu);
    EXPECT_EQ(dma_read(chcr(2)) & (1u << 24), 0u);
    EXPECT_NE(i_stat & kLine3, 0u);
    EXPECT_EQ(dma_gpu_linked_list_active(), 0);
    DmaGpuOtStats s;
    dma_debug_get_gpu_ot_stats(&s);
    EXPECT_EQ(s.walks_started - ot0.walks_started, 1u);
    EXPECT_EQ(s.walks_completed - ot0.walks_completed, 1u);
    EXPECT_EQ(s.last_nodes, 3u);
    EXPECT_EQ(s.last_steps, 9u);
    DmaGpuHoldStats h;
    const DmaGpuHoldRecord* ring = nullptr;
    dma_debug_get_gpu_hold(&h, &ring);
    EXPECT_EQ(h.holds - hold0.holds, 1u);
    EXPECT_EQ(h.cycles - hold0.cycles, 9u);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring[hold0.holds & (DMA_GPU_HOLD_RING_SIZE - 1)].still_active, 0);
}

// The ordering-table rank the GPU was at for each fill, in order.
std::vector<int> s_fill_ranks;
void (*s_recorded_fill)(int, int, int, int, uint16_t) = nullptr;
void install_rank_noting_fills()
{
    static GrBackend table;
    table = *gr_current_backend();
    s_recorded_fill = table.fill_rect;
    table.fill_rect = [](int x, int y, int w, int h, uint16_t c) {
        s_fill_ranks.push_back(gpu::gp0_ot_rank);
        s_recorded_fill(x, y, w, h, c);
    };
    gr_install_backend(&table, GR_BACKEND_SOFTWARE);
    s_fill_ranks.clear();
}

// Lists a held walk takes: every node drawing, and ordering tables of mostly
// empty entries (the walk ending on an empty entry or on a drawing one; links
// mirrored, unaligned and through the GPU arena; a loop cut at the node limit).
struct ListShape {
    const char* name;
    uint32_t start, draws;
    void (*build)(const std::function<void(uint32_t, const std::vector<uint32_t>&)>& put);
};
std::vector<uint32_t> node(uint32_t words, uint32_t next, const std::vector<uint32_t>& body = {})
{
    std::vector<uint32_t> n = {words << 24 | next};
    n.insert(n.end(), body.begin(), body.end());
    return n;
}
// Entry i of an ordering table at 0x1000; a drawing entry hangs a fill at 0x8000.
void ordering_table(const std::function<void(uint32_t, const std::vector<uint32_t>&)>& put, uint32_t entries,
                    bool last_draws, bool odd_links)
{
    uint32_t arena = 0;
    if (odd_links) arena = psx_mod_gpu_dma_memory_alloc(8, 4) & 0xFFFFFF;
    for (uint32_t i = 0; i < entries; i++) {
        uint32_t next = i + 1 < entries ? 0x1000 + 4 * (i + 1) : 0xFFFFFF;
        if (odd_links && next != 0xFFFFFF) {
            if (i % 7 == 3) next |= 0x200000;  // a mirror of the same RAM
            if (i % 11 == 4) next += 2;        // the low bits are dropped
            if (i == entries / 2) {            // two empty entries in the arena
                put(0x80000000u | arena, node(0, arena + 4));
                put(0x80000000u | (arena + 4), node(0, next));
                next = arena;
            }
        }
        const bool draws = i % 29 == 5 || (last_draws && i + 1 == entries);
        if (draws) {
            const uint32_t prim = 0x8000 + 16 * i;
            put(prim, node(3, next, fill(16 * (i % 8), i, 16, 1)));
            next = prim;
        }
        put(0x1000 + 4 * i, node(0, next));
    }
}
const ListShape kListShapes[] = {
    {"every node draws", 0x1000, 60,
     [](const auto& put) {
         for (uint32_t i = 0; i < 60; i++)
             put(0x1000 + 16 * i, node(3, i + 1 < 60 ? 0x1000 + 16 * (i + 1) : 0xFFFFFF, fill(16 * (i % 8), i, 16, 1)));
     }},
    {"an ordering table ending on an empty entry", 0x1000, 11, [](const auto& put) { ordering_table(put, 300, false, false); }},
    {"odd links, ending on a drawing entry", 0x1000, 11, [](const auto& put) { ordering_table(put, 290, true, true); }},
    {"a loop cut at the node limit", 0x2000, 0, [](const auto& put) { put(0x2000, node(0, 0x2000)); }},
};

// The CPU held by a walk is charged one cycle at a time, each caught up at
// once. The hold's own cycles (no deadline asked between them, and runs of
// them before the other devices' next event) must meet the same events on the
// same cycles: a counter interrupting every 37 cycles, a vblank and the
// walk's completion, all inside the hold; and with an SPU transfer completing
// inside it too, so that DMA has more than the walk to do for a while.
TEST_F(Dma, AHeldWalkMeetsEveryEventOnTheCycleItsCatchUpsMeetItOn)
{
    for (const ListShape& shape : kListShapes)
        for (const bool spu : {false, true}) {
            SCOPED_TRACE(std::string(shape.name) + (spu ? ", with an SPU transfer" : ", the walk alone"));
            struct Outcome {
                uint64_t cycles, synced, deadline, vblanks, fired, walk_cycles;
                uint32_t i_stat, dicr_flags, nodes, steps;
                std::vector<uint8_t> dma, counters;
                std::vector<std::string> draws;
                std::vector<int> ranks;
            };
            auto walk = [this, spu, &shape](int fast) {
                SetUp();
                install_rank_noting_fills();
                timers_init();
                for (uint64_t& f : g_timer_irq_fired) f = 0;
                shape.build([](uint32_t a, const std::vector<uint32_t>& words) { put(a, words); });
                timers_write(0x1F801128, 37);
                timers_write(0x1F801124, 0x58);  // counter 2: an interrupt at each target, restarted there
                interrupts_set_cycles_since_vblank(g_psx_vblank_cycles - 100);
                enable(2);
                dma_write(kDicr, 0x00940000);
                dma_write(madr(2), 0x80000000u | shape.start);
                dma_write(bcr(2), 0);
                if (spu) {
                    spu_init();
                    enable(4);
                    dma_write(madr(4), 0x8000);
                    dma_write(bcr(4), 0x00010003);  // 3 words: complete 144 cycles on
                    dma_write(chcr(4), 0x01000201);
                }
                run(3);
                g_psx_hold_cycles_fast = fast;
                mmio_write32(chcr(2), 0x01000401);  // as the guest starts it
                g_psx_hold_cycles_fast = 1;
                std::vector<uint8_t> counters(timers_snapshot_bytes());
                timers_snapshot_write(counters.data());
                DmaGpuOtStats ot{};
                dma_debug_get_gpu_ot_stats(&ot);  // the cycle the walk's last step saw
                return Outcome{psx_get_cycle_count(), psx_devices_synced_cycle(), psx_next_service_cycle,
                               g_vblank_raise_count, g_timer_irq_fired[2], ot.last_cycles, i_stat,
                               dma_read(kDicr) >> 24 & 0x7F, ot.last_nodes, ot.last_steps,
                               section(), counters, qtest::recorded_draws(), s_fill_ranks};
            };
            const Outcome each = walk(0), held = walk(1);
            EXPECT_EQ(held.draws.size(), shape.draws);
            EXPECT_GT(held.fired, 5u);
            EXPECT_EQ(held.vblanks, 1u);
            EXPECT_NE(held.i_stat & kLine3, 0u);
            EXPECT_EQ(held.cycles, each.cycles);
            EXPECT_EQ(held.synced, each.synced);
            EXPECT_EQ(held.deadline, each.deadline);
            EXPECT_EQ(held.vblanks, each.vblanks);
            EXPECT_EQ(held.fired, each.fired);
            EXPECT_EQ(held.walk_cycles, each.walk_cycles);
            EXPECT_EQ(held.nodes, each.nodes);
            EXPECT_EQ(held.steps, each.steps);
            EXPECT_EQ(held.i_stat, each.i_stat);
            EXPECT_EQ(held.dma, each.dma);
            EXPECT_EQ(held.counters, each.counters);
            EXPECT_EQ(held.draws, each.draws);
            EXPECT_EQ(held.ranks, each.ranks);
            EXPECT_EQ(held.dicr_flags, spu ? 0x14u : 0x04u);
            EXPECT_EQ(held.dicr_flags, each.dicr_flags);
        }
}

TEST_F(Dma, ASelfLoopingListStopsAtTheNodeLimitAndStillCompletes)
{
    put(0x2000, {0x00002000});
    enable(2);
    dma_write(kDicr, 0x00840000);
    dma_write(madr(2), 0x2000);
    dma_write(chcr(2), 0x01000401);
    DmaGpuOtStats s;
    dma_debug_get_gpu_ot_stats(&s);
    EXPECT_EQ(s.last_nodes, 262144u);
    EXPECT_EQ(s.walks_completed - ot0.walks_completed, 1u);
    EXPECT_EQ(dma_read(madr(2)), 0x2000u) << "left at the node where it stopped";
    EXPECT_EQ(dma_read(kDicr) & 0x04000000u, 0x04000000u);
    EXPECT_NE(i_stat & kLine3, 0u);
    EXPECT_EQ(psx_get_cycle_count(), 262144u + 1) << "a cycle per node, then the abort";
}

TEST_F(Dma, AWalkStartedWhileAnotherRunsIsNotRestartedAndCancelStopsIt)
{
    put(0x3000, {0x00003000});  // loops until the limit
    enable(2);
    dma_write(madr(2), 0x3000);
    g_psx_guest_time_frozen = 1;  // no hold: the walk proceeds with guest time
    dma_write(chcr(2), 0x01000401);
    g_psx_guest_time_frozen = 0;
    EXPECT_EQ(dma_gpu_linked_list_active(), 1);
    dma_advance(10);
    dma_write(madr(2), 0x5000);
    g_psx_guest_time_frozen = 1;
    dma_write(chcr(2), 0x01000401);
    g_psx_guest_time_frozen = 0;
    DmaGpuOtStats s;
    dma_debug_get_gpu_ot_stats(&s);
    EXPECT_EQ(s.walks_started - ot0.walks_started, 1u);
    EXPECT_EQ(s.starts_while_active - ot0.starts_while_active, 1u);
    (void)dma_read(chcr(2));
    dma_write(chcr(2), 0x00000401);  // clear the start bit
    dma_debug_get_gpu_ot_stats(&s);
    EXPECT_EQ(dma_gpu_linked_list_active(), 0);
    EXPECT_EQ(s.walks_cancelled - ot0.walks_cancelled, 1u);
    EXPECT_EQ(s.last_nodes, 10u);
    EXPECT_EQ(s.cancels[ot0.cancel_pos & 7].chcr_reads, 1u);
    EXPECT_EQ(dma_read(madr(2)), 0x5000u) << "a cancel leaves MADR";
    EXPECT_EQ(dma_read(kDicr), 0u);
}

TEST_F(Dma, ChannelTwoBlockMovingNothingIsNotFatal)
{
    enable(2);
    dma_write(kDicr, 0x00840000);
    dma_write(madr(2), 0x100);
    dma_write(bcr(2), 0x00100000);  // count 16, size 0
    dma_write(chcr(2), 0x01000201);
    EXPECT_EQ(dma_read(chcr(2)) & (1u << 24), 0u) << "completed at once";
    EXPECT_NE(i_stat & kLine3, 0u);
}

TEST_F(Dma, InsaneBlockLengthsEndTheRun)
{
    EXPECT_EXIT(
        {
            enable(4);
            dma_write(bcr(4), 0x00100000);  // 16 x 0x10000 words
            dma_write(chcr(4), 0x01000201);
        },
        ::testing::ExitedWithCode(1), "DMA ch4 insane transfer length 0x100000 words \\(MADR=0x00000000 BCR=0x00100000 CHCR=0x01000201\\)");
    EXPECT_EXIT(
        {
            enable(2);
            dma_write(bcr(2), 0x80010010);  // 0x8001 blocks of 16 words
            dma_write(chcr(2), 0x01000201);
        },
        ::testing::ExitedWithCode(1), "DMA ch2 insane transfer length 0x80010 words");
}

TEST_F(Dma, SpuTransfersBothWaysThroughTheSpu)
{
    spu_init();
    for (uint32_t i = 0; i < 8; i++) wr(0x6000 + 4 * i, 0x01020304u * (i + 1));
    enable(4);
    dma_write(kDicr, 0x00900000);
    spu_write(0x1F801DA6, 0x100 / 8);  // SPU transfer address
    dma_write(madr(4), 0x6000);
    dma_write(bcr(4), 0x00020004);  // 2 blocks of 4
    dma_write(chcr(4), 0x01000201);
    const uint8_t* sram = spu_get_ram_ptr();
    ASSERT_NE(sram, nullptr);
    for (uint32_t i = 0; i < 8; i++) {
        uint32_t w;
        std::memcpy(&w, sram + 0x100 + 4 * i, 4);
        EXPECT_EQ(w, 0x01020304u * (i + 1)) << "word " << i;
    }
    EXPECT_EQ(dma_read(madr(4)), 0x6020u);
    EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFF), 8u * 48);
    run(8 * 48);
    EXPECT_NE(i_stat & kLine3, 0u);

    // Back into RAM; BCR 0 in manual mode is 0x10000 words.
    spu_write(0x1F801DA6, 0x100 / 8);
    dma_write(madr(4), 0x80000);
    dma_write(bcr(4), 0);
    dma_write(chcr(4), 0x01000000);
    EXPECT_EQ(rd(0x80000), 0x01020304u);
    EXPECT_EQ(rd(0x8001C), 0x01020304u * 8);
    EXPECT_EQ(dma_read(madr(4)), 0x80000u + 0x40000u);
}

TEST_F(Dma, MdecTransfersMoveTheDecoderStreamsAsDirectCallsWould)
{
    // The decoder's own entry points first, then the same through channels 0 and 1.
    const std::vector<uint32_t> in = {0x28000002u, 0xFE000412u, 0xFE000437u};  // two DC-only blocks, 8-bit
    auto prepare = [] {
        mdec_init();
        mdec_write(0x1F801824, 0x80000000u);
        mdec_write(0x1F801824, 0x60000000u);
        mdec_write(0x1F801820, 0x40000000u);  // luma quant table: 16 words
        for (int i = 0; i < 16; i++) mdec_dma_write_word(0x02020202u);
        mdec_write(0x1F801820, 0x60000000u);  // scale table: 32 words
        for (int i = 0; i < 32; i++) mdec_dma_write_word(0x16A116A1u + (uint32_t)i);
    };
    prepare();
    for (uint32_t w : in) mdec_dma_write_word(w);
    std::vector<uint32_t> direct;
    while (mdec_dma_read_ready()) direct.push_back(mdec_dma_read_word());
    ASSERT_EQ(direct.size(), 32u);

    prepare();
    put(0x7000, in);
    enable(0);
    enable(1);
    dma_write(kDicr, 0x00830000);
    dma_write(madr(0), 0x7000);
    dma_write(bcr(0), 3);
    dma_write(chcr(0), 0x01000001);
    dma_write(madr(1), 0x8000);
    dma_write(bcr(1), 32);
    dma_write(chcr(1), 0x01000000);
    EXPECT_NE(dma_read(chcr(0)) & (1u << 24), 0u) << "words move as guest time passes";
    run(3);
    EXPECT_EQ(dma_read(chcr(0)) & (1u << 24), 0u);
    EXPECT_EQ(dma_read(kDicr) & 0x7F000000u, 0x01000000u);
    run(32 * 14 - 2);  // the output's budget starts in the cycle its input completed
    EXPECT_NE(dma_read(chcr(1)) & (1u << 24), 0u) << "14 cycles a word";
    run(1);
    EXPECT_EQ(dma_read(chcr(1)) & (1u << 24), 0u);
    EXPECT_EQ(dma_read(kDicr) & 0x7F000000u, 0x03000000u);
    for (uint32_t i = 0; i < 32; i++) EXPECT_EQ(rd(0x8000 + 4 * i), direct[i]) << "word " << i;
    EXPECT_EQ(dma_read(madr(1)), 0x8080u);
}

TEST_F(Dma, CancellingStopsAsyncTransfersWithoutAFlag)
{
    mdec_init();
    enable(0);
    dma_write(kDicr, 0x00810000);
    dma_write(madr(0), 0x7000);
    dma_write(bcr(0), 0x00010020);
    dma_write(chcr(0), 0x01000201);
    dma_write(chcr(0), 0x00000201);
    run(100);
    EXPECT_EQ(dma_read(kDicr), 0x00810000u);
    DmaDebugState d;
    dma_debug_get_state(&d);
    EXPECT_EQ(d.ch[0].busy, 0u);

    // The CD-ROM channel towards the drive only stops; towards RAM it waits for data.
    enable(3);
    dma_write(kDicr, 0x00880000);
    dma_write(bcr(3), 0x00010010);
    dma_write(chcr(3), 0x11000001);
    EXPECT_EQ(dma_read(chcr(3)), 0x00000001u);
    dma_write(chcr(3), 0x11000000);
    EXPECT_EQ(dma_cdrom_transfer_active(), 1);
    dma_write(chcr(3), 0x00000000);
    EXPECT_EQ(dma_cdrom_transfer_active(), 0);
    run(1000);
    EXPECT_EQ(dma_read(kDicr), 0x00880000u);
    EXPECT_EQ(i_stat & kLine3, 0u);
}

TEST_F(Dma, SectionTwelveRoundTripsAndARefusedOneChangesNothing)
{
    enable(2);
    enable(6);
    dma_write(kDicr, 0x00840000);
    dma_write(madr(2), 0x4000);
    dma_write(bcr(2), 0x00010008);
    dma_write(chcr(2), 0x01000201);  // a completion pending in 8 cycles
    dma_write(madr(5), 0x12345678);
    const std::vector<uint8_t> a = section();
    ASSERT_EQ(a.size(), 253u);

    run(8);
    ASSERT_EQ(dma_read(chcr(2)) & (1u << 24), 0u);
    std::vector<uint8_t> bad = a;
    bad[146] = 1;                       // walker active
    bad[147] = 3;                       // emitting
    bad[150 + 12] = 2;                  // 2 words in the node
    bad[150 + 16] = 3;                  // index 3
    const std::vector<uint8_t> before = section();
    EXPECT_EQ(dma_snapshot_validate(bad.data(), 253), 0);
    EXPECT_EQ(dma_snapshot_read(bad.data(), 253), 0);
    EXPECT_EQ(section(), before) << "nothing taken over";
    bad[150 + 16] = 1;
    bad[147] = 4;  // no such state
    EXPECT_EQ(dma_snapshot_read(bad.data(), 253), 0);
    EXPECT_EQ(dma_snapshot_read(a.data(), 252), 0);
    EXPECT_EQ(section(), before);
    // An MDEC budget of more than two seconds of cycles would move billions of
    // words in one step.
    for (size_t budget_at : {102u, 120u}) {
        bad = a;
        const uint32_t budget = (1u << 26) + 1;
        for (int b = 0; b < 4; b++) bad[budget_at + b] = (uint8_t)(budget >> (8 * b));
        EXPECT_EQ(dma_snapshot_validate(bad.data(), 253), 0) << "budget at " << budget_at;
        EXPECT_EQ(dma_snapshot_read(bad.data(), 253), 0) << "budget at " << budget_at;
        EXPECT_EQ(section(), before);
    }

    EXPECT_EQ(dma_snapshot_validate(a.data(), 253), 1);
    ASSERT_EQ(dma_snapshot_read(a.data(), 253), 1);
    EXPECT_EQ(section(), a);
    EXPECT_NE(dma_read(chcr(2)) & (1u << 24), 0u);
    EXPECT_EQ(dma_read(madr(5)), 0x12345678u);
    i_stat = 0;
    run(8);
    EXPECT_NE(i_stat & kLine3, 0u) << "the restored completion fires on time";
}

TEST_F(Dma, HostCdWritesReachRamAndTheLog)
{
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(dma_host_cdrom_write(0x80010002, bytes, 8, 10), 0) << "unaligned address";
    EXPECT_EQ(dma_host_cdrom_write(0x80010000, bytes, 6, 10), 0) << "unaligned length";
    EXPECT_EQ(dma_host_cdrom_write(0x80010000, nullptr, 8, 10), 0);
    EXPECT_EQ(dma_host_cdrom_write(0x801FFFFC, bytes, 8, 10), 0) << "past the end of RAM";
    EXPECT_EQ(dma_host_cdrom_write(0x80010000, nullptr, 0, 10), 1);
    ASSERT_EQ(dma_host_cdrom_write(0x80010000, bytes, 8, 77), 1);
    EXPECT_EQ(rd(0x10000), 0x04030201u);
    EXPECT_EQ(rd(0x10004), 0x08070605u);
    ASSERT_EQ(dma_host_cdrom_write(0x801C0000, bytes, 4, 78), 1);  // the kernel's CD window: not logged
    ASSERT_EQ(dma_host_cdrom_write(0x80020000, bytes, 4, -1), 1);  // no LBA: not logged
    EXPECT_EQ(cd_dma_log_get_total(), 1u);
    int32_t lba = 0;
    uint32_t addr = 0, len = 0;
    cd_dma_log_get_entry(0, &lba, &addr, &len);
    EXPECT_EQ(lba, 77);
    EXPECT_EQ(addr, 0x10000u);
    EXPECT_EQ(len, 8u);
    cd_dma_log_get_entry(1, &lba, &addr, &len);
    EXPECT_EQ(lba, -1);
    EXPECT_EQ(dma_read(kDicr), 0u);
    EXPECT_EQ(g_dma_exec_depth, 0);
    EXPECT_EQ(g_dma_cur_ch, -1);
}

}  // namespace
