/*
 * Checks how the GP0 port turns a stream of single words into packets, VRAM uploads, VRAM reads
 * and polylines. A word either starts a command, continues one or feeds a transfer, and
 * gpu::gp0_state tells which, so several tests check that it returns to GP0_IDLE on exactly the
 * right word. Pixels go in through gpu_write_gp0 and come back through gpu_read_gpuread.
 */
#include "gpu/gpu_state.h"
#include "tests/gpu/gpu_fixture.h"

namespace {

TEST_F(GpuTest, PacketRunsOnItsLastWord)
{
    gp0({0x20000010u, 0x00000000u, 0x0000000Au});
    EXPECT_TRUE(draws().empty());
    gp0({0x000A0000u});
    EXPECT_EQ(draws(), Calls{"draw_flat_triangle(0,0,10,0,0,10,2)"});
    EXPECT_EQ(gpu_get_gp0_count(), 4u);
}

TEST_F(GpuTest, OneWordCommandRunsAtOnce)
{
    gp0({0xE6000001u});
    EXPECT_EQ(calls({"set_mask_bits"}), Calls{"set_mask_bits(1,0)"});
}

TEST_F(GpuTest, SourceAddressLatchedAtCommandStartNotByPolylines)
{
    // The address changes before the second word, so the check shows that the one in force at the
    // command word is kept. The packet must then be completed, or 0x48000000 would be taken as a
    // vertex.
    gpu_set_gp0_source(0x80010000);
    gpu_write_gp0(0x20000000);
    gpu_set_gp0_source(0x80010004);
    gpu_write_gp0(0);
    EXPECT_EQ(gpu::gp0_cmd_source_addr, 0x80010000u);
    gp0({0, 0});
    gpu_set_gp0_source(0x80020000);
    gpu_write_gp0(0x48000000);  // polyline command word
    EXPECT_EQ(gpu::gp0_cmd_source_addr, 0x80010000u);
}

// Uploads w x h pixels whose values are their index + 1 (bit 15 clear).
void upload(int x, int y, int w, int h)
{
    gpu_write_gp0(0xA0000000);
    gpu_write_gp0(static_cast<uint32_t>(y) << 16 | static_cast<uint32_t>(x));
    gpu_write_gp0(static_cast<uint32_t>(h) << 16 | static_cast<uint32_t>(w));
    const int n = w * h;
    // Two pixels travel per word, low half first. An odd count leaves a spare pixel in the last
    // word: three pixels are sent as 0x00020001 and 0x00040003.
    for (int i = 0; i < n; i += 2)
        gpu_write_gp0(static_cast<uint32_t>(i + 2) << 16 | static_cast<uint32_t>(i + 1));
}

TEST_F(GpuTest, UploadConsumesExactlyItsWords)
{
    upload(10, 20, 3, 1);  // two words; the high half of the second is dropped
    EXPECT_EQ(gpu::gp0_state, gpu::GP0_IDLE);
    EXPECT_EQ(calls({"vram_transfer_in"}), Calls{"vram_transfer_in(10,20,3,1)"});
    EXPECT_EQ(gpu::vram[20 * 1024 + 10], 1);
    EXPECT_EQ(gpu::vram[20 * 1024 + 12], 3);
    EXPECT_EQ(gpu::vram[20 * 1024 + 13], 0);
    gp0({0xE3000007u});  // the next word is a command again
    EXPECT_EQ(gpu::draw_area_left, 7u);
}

TEST_F(GpuTest, UploadOfSizeZeroIsTheWholeVram)
{
    gp0({0xA0000000u, 0, 0});
    // 1024 x 512 pixels at two per word make 262144 words, so the loop below leaves exactly one
    // outstanding.
    EXPECT_EQ(gpu::vram_write_remaining, 262144);
    for (int i = 0; i < 262143; ++i) gpu_write_gp0(0x00010001);
    EXPECT_EQ(gpu::gp0_state, gpu::GP0_CPU_TO_VRAM);
    gpu_write_gp0(0x00020002);
    EXPECT_EQ(gpu::gp0_state, gpu::GP0_IDLE);
    EXPECT_EQ(gpu::vram[511 * 1024 + 1023], 2);
}

TEST_F(GpuTest, UploadWrapsAtTheVramEdges)
{
    upload(1022, 511, 4, 2);
    EXPECT_EQ(gpu::vram[511 * 1024 + 1022], 1);
    EXPECT_EQ(gpu::vram[511 * 1024 + 1023], 2);
    EXPECT_EQ(gpu::vram[511 * 1024 + 0], 3);   // x wraps, no carry into y
    EXPECT_EQ(gpu::vram[0 * 1024 + 1022], 5);  // y wraps
    EXPECT_EQ(gpu::vram[0 * 1024 + 1], 8);
}

TEST_F(GpuTest, UploadHonoursMaskBits)
{
    gpu::vram[0] = 0x8123;
    gp0({0xE6000002u});  // check mask
    upload(0, 0, 2, 1);
    // The marked pixel is kept but still uses up its source pixel, so its neighbour gets 2 and not
    // 1.
    EXPECT_EQ(gpu::vram[0], 0x8123);
    EXPECT_EQ(gpu::vram[1], 2);
    gp0({0xE6000001u});  // set mask
    upload(4, 0, 2, 1);
    EXPECT_EQ(gpu::vram[4], 0x8001);
    EXPECT_EQ(gpu::vram[5], 0x8002);
}

TEST_F(GpuTest, VramReadReturnsPackedPixelsAndClearsReady)
{
    upload(100, 50, 3, 1);
    gp0({0xC0000000u, 50u << 16 | 100u, 1u << 16 | 3u});
    // Bit 27 stays set until the last word has been fetched; three pixels take two reads.
    EXPECT_NE(gpu_read_gpustat() & (1u << 27), 0u);
    EXPECT_EQ(gpu_read_gpuread(), 0x00020001u);
    EXPECT_NE(gpu_read_gpustat() & (1u << 27), 0u);
    EXPECT_EQ(gpu_read_gpuread(), 0x00000003u);  // odd count: upper half 0
    EXPECT_EQ(gpu_read_gpustat() & (1u << 27), 0u);
    EXPECT_EQ(gpu_read_gpuread(), 0x00000003u);  // the latch afterwards
}

TEST_F(GpuTest, VramReadWrapsAndRowsAdvance)
{
    gpu::vram[10 * 1024 + 1023] = 0x1111;
    gpu::vram[10 * 1024 + 0] = 0x2222;
    gpu::vram[11 * 1024 + 1023] = 0x3333;
    gpu::vram[11 * 1024 + 0] = 0x4444;
    gp0({0xC0000000u, 10u << 16 | 1023u, 2u << 16 | 2u});
    EXPECT_EQ(gpu_read_gpuread(), 0x22221111u);
    EXPECT_EQ(gpu_read_gpuread(), 0x44443333u);
    EXPECT_EQ(gpu_read_gpustat() & (1u << 27), 0u);
}

TEST_F(GpuTest, CommandsStillRunDuringVramRead)
{
    gp0({0xC0000000u, 0, 1u << 16 | 4u});
    gp0({0xE3000009u});
    EXPECT_EQ(gpu::draw_area_left, 9u);
    EXPECT_NE(gpu_read_gpustat() & (1u << 27), 0u);
}

TEST_F(GpuTest, MonochromePolylineNeedsTwoVerticesBeforeItEnds)
{
    // 0x55555555 looks like a terminator but is only the second vertex
    // (-683, -683); the pen starts at (0, -700).
    gp0({0x480000FFu, 0x05440000u, 0x55555555u});
    EXPECT_EQ(gpu::gp0_state, gpu::GP0_POLYLINE);
    gp0({0x05A805A8u /* (-600, -600) */, 0x50005000u});
    EXPECT_EQ(gpu::gp0_state, gpu::GP0_IDLE);
    EXPECT_EQ(draws(), (Calls{"draw_line(0,-700,-683,-683,31)", "draw_line(-683,-683,-600,-600,31)"}));
}

TEST_F(GpuTest, PolylineSegmentTooLongMovesThePen)
{
    gp0({0xE5000000u | 3u << 11});  // offset y 3
    // The first segment is 1024 wide and is not drawn, but its end still becomes the next start:
    // the following line runs from 512 to 0, with the y offset of 3 added.
    gp0({0x48000000u, 0x00000600u /* x -512 */, 0x00000200u /* x 512 */, 0x00000000u,
         0x50005000u});
    EXPECT_EQ(draws(), Calls{"draw_line(512,3,0,3,0)"});
}

TEST_F(GpuTest, ShadedPolylineReadsColourAfterFirstVertex)
{
    gp0({0xE4000000u | 511u << 10 | 1023u});
    // After the first vertex the words alternate colour and vertex, so an end marker can only
    // stand where a colour would. The first such word is still read as a colour, because one
    // vertex makes no line.
    gp0({0x580000F8u, 0x00000000u, 0x55555555u /* a colour, not the end */, 0x00100010u,
         0x50005000u});
    EXPECT_EQ(gpu::gp0_state, gpu::GP0_IDLE);
    // 0x55555555 -> r 0x55>>3 = 10, g 10, b 10
    EXPECT_EQ(draws(), Calls{"draw_shaded_line(0,0,31,16,16," + std::to_string(10 | 10 << 5 | 10 << 10) + ")"});
}

TEST_F(GpuTest, PolylineCommandSetsSemiTransparencyOnce)
{
    gp0({0xE1000040u});  // blend mode 2
    // The blend call comes with the command word, before any vertex has arrived.
    gp0({0x4A000000u});
    EXPECT_EQ(calls({"set_semi_transparency"}), Calls{"set_semi_transparency(1,2)"});
}

}  // namespace
