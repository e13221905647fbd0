// Guest stores made while a render pass runs: what reaches RAM, the
// scratchpad and the I/O callback, and the class of what is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "render_gl/render_pass.h"

namespace {

struct Io {
    uint32_t addr, value, width;
};
std::vector<Io> g_io;
void io(uint32_t a, uint32_t v, uint32_t w) { g_io.push_back({a, v, w}); }

struct Target {
    std::vector<uint8_t> ram = std::vector<uint8_t>(2u << 20, 0);
    uint8_t pad[0x400] = {};
    PsxRenderPassTarget t{};
    Target() { t = {ram.data(), (uint32_t)ram.size(), pad, 0x400, 0, io}; }
};

TEST(RenderPassStore, RamMirrorsScratchpadAndRefusals)
{
    Target m;
    g_io.clear();
    EXPECT_EQ(render_pass_store_to(&m.t, 0x80000100, 0xAABBCCDD, 4), -1);
    EXPECT_EQ(m.ram[0x100], 0xDD);
    EXPECT_EQ(m.ram[0x103], 0xAA);
    // The first 8 MiB mirror 2 MiB of RAM four times.
    EXPECT_EQ(render_pass_store_to(&m.t, 0x00600010, 0x1234, 2), -1);
    EXPECT_EQ(m.ram[0x10], 0x34);
    EXPECT_EQ(m.ram[0x11], 0x12);
    EXPECT_EQ(render_pass_store_to(&m.t, 0xA0200004, 0x77, 1), -1) << "KSEG1, second mirror";
    EXPECT_EQ(m.ram[4], 0x77);
    EXPECT_EQ(render_pass_store_to(&m.t, 0x1F8003FE, 0xBEEF, 2), -1);
    EXPECT_EQ(m.pad[0x3FE], 0xEF);
    EXPECT_EQ(m.pad[0x3FF], 0xBE);
    EXPECT_EQ(render_pass_store_to(&m.t, 0x00900000, 1, 4), 5) << "beyond the mirrors";
    EXPECT_EQ(render_pass_store_to(&m.t, 0xFFFE0130, 1, 4), 5) << "cache control";
    EXPECT_EQ(render_pass_store_to(&m.t, 0x1F804000, 1, 4), 5);
    EXPECT_EQ(render_pass_store_to(&m.t, 0x1F000000, 1, 4), 5) << "expansion region";
    EXPECT_TRUE(g_io.empty());

    // Cache isolated: swallowed, nothing changes.
    m.t.cache_isolated = 1;
    EXPECT_EQ(render_pass_store_to(&m.t, 0x80000100, 0, 4), -1);
    EXPECT_EQ(m.ram[0x100], 0xDD);
    EXPECT_EQ(render_pass_store_to(&m.t, 0x1F801810, 0, 4), -1);
    EXPECT_TRUE(g_io.empty());
}

TEST(RenderPassStore, IoClassTable)
{
    Target m;
    struct Case {
        uint32_t addr, value, width;
        int want;
    } cases[] = {
        {0x1F801810, 0xE1000000, 4, -1},  // GP0 word
        {0x1F801810, 0xE100, 2, 4},       // GP0 half-word
        {0x1F801814, 0x10000007, 4, -1},  // GP1 0x10 (GPU info)
        {0x1F801814, 0x04000002, 4, -1},  // GP1 0x04 (DMA direction)
        {0x1F801814, 0x08000001, 4, 4},   // GP1 0x08 (display mode)
        {0x1F801814, 0x1000, 2, 4},
        {0x1F801070, 0x0, 4, -1},         // interrupt status
        {0x1F801074, 0x1, 4, -1},         // interrupt mask
        {0x1F8010F0, 0x0, 4, -1},         // DMA control
        {0x1F8010F4, 0x0, 4, -1},         // DMA interrupt
        {0x1F8010A0, 0x0, 4, -1},         // channel 2
        {0x1F8010AC, 0x0, 4, -1},
        {0x1F8010E8, 0x0, 4, -1},         // channel 6
        {0x1F801080, 0x0, 4, 3},          // channel 0
        {0x1F8010B0, 0x0, 4, 3},          // channel 3
        {0x1F801C00, 0x0, 2, 0},          // SPU voice
        {0x1F801DAA, 0x0, 2, 0},          // SPU control
        {0x1F801800, 0x0, 1, 1},          // CD-ROM
        {0x1F801803, 0x0, 1, 1},
        {0x1F801100, 0x0, 2, 2},          // timer 0
        {0x1F801128, 0x0, 2, 2},          // timer 2 target
        {0x1F801040, 0x0, 1, 5},          // SIO
        {0x1F801820, 0x0, 4, 5},          // MDEC
    };
    for (const Case& c : cases) {
        g_io.clear();
        EXPECT_EQ(render_pass_store_to(&m.t, c.addr, c.value, c.width), c.want) << std::hex << c.addr;
        EXPECT_EQ(render_pass_mmio_class(c.addr, c.value, c.width), c.want) << std::hex << c.addr;
        ASSERT_EQ(g_io.size(), c.want < 0 ? 1u : 0u) << std::hex << c.addr;
        if (c.want < 0) {
            EXPECT_EQ(g_io[0].addr, c.addr);
            EXPECT_EQ(g_io[0].value, c.value);
            EXPECT_EQ(g_io[0].width, c.width);
        }
    }
    // KSEG1 addresses of I/O route the same way.
    g_io.clear();
    EXPECT_EQ(render_pass_store_to(&m.t, 0xBF801810, 0xE1000000, 4), -1);
    EXPECT_EQ(g_io.size(), 1u);
}

}  // namespace
