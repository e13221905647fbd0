/*
 * Checks what can be read back from the GPU: GPUSTAT, the GPUREAD answers to information requests,
 * and the display geometry derived from the GP1 registers. Tests write registers through the
 * ports, sometimes after setting a gpu:: variable directly, and then compare the composed value.
 * The tables hold register values beside the expected result, with one GPU carried through all
 * rows. The last tests cover command words that end the program.
 */
#include "gpu/gpu_state.h"
#include "runtime/video_timing.h"
#include "tests/gpu/gpu_fixture.h"

namespace {

TEST_F(GpuTest, StatusAfterPowerOn)
{
    EXPECT_EQ(gpu_read_gpustat(), 0x14800000u);  // bits 23, 26, 28
    EXPECT_EQ(psx_video_timing_is_pal(), 0);
}

TEST(GpuPowerOn, PalSetsStatusBit20AndTiming)
{
    qtest::recording_backend_install();
    // The mode is only taken up by gpu_init, so it has to be set first; that is why this test
    // doesn't use the fixture, whose SetUp has already initialised the GPU.
    gpu_set_power_on_video_mode(1);
    gpu_init();
    EXPECT_EQ(gpu_read_gpustat(), 0x14900000u);
    EXPECT_EQ(psx_video_timing_is_pal(), 1);
    gpu_write_gp1(0x00000000);  // reset returns to NTSC, VRAM kept
    EXPECT_EQ(gpu_read_gpustat(), 0x14800000u);
    EXPECT_EQ(psx_video_timing_is_pal(), 0);
}

TEST_F(GpuTest, StatusComposesTheRegisters)
{
    gp0({0xE100010Fu});  // page x 15, colours 2
    gpu_write_gp1(0x03000000);  // display on
    gpu_write_gp1(0x04000002);  // DMA CPU->GP0
    // 0xF7 sets all mode bits except bit 3, the PAL bit. The fields are scattered in GPUSTAT: bits
    // 0-5 appear at 17-22, bit 6 at 16 and bit 7 at 14.
    gpu_write_gp1(0x080000F7);  // 640 wide, 480 lines, 24-bit, interlace, 368, flip
    gp0({0xE6000003u});
    const uint32_t s = gpu_read_gpustat();
    EXPECT_EQ(s & 0x1FF, 0x10Fu);
    EXPECT_EQ((s >> 11) & 3, 3u);       // mask bits
    EXPECT_EQ((s >> 14) & 1, 1u);       // reverse flag
    EXPECT_EQ((s >> 16) & 7, 7u);       // hres2, hres1 = 3
    EXPECT_EQ((s >> 19) & 1, 1u);       // vres
    EXPECT_EQ((s >> 21) & 3, 3u);       // 24-bit, interlace
    EXPECT_EQ((s >> 23) & 1, 0u);       // display on
    EXPECT_EQ((s >> 25) & 1, 1u);       // DMA request
    EXPECT_EQ((s >> 29) & 3, 2u);       // DMA direction
}

TEST_F(GpuTest, InterlaceOffForcesFieldBitClear)
{
    gpu::interlace_field = 1;
    gpu_write_gp1(0x08000000);
    EXPECT_EQ((gpu_read_gpustat() >> 13) & 1, 0u);
}

TEST_F(GpuTest, InformationRequestsAnswerThroughGpuread)
{
    gp0({0xE2012345u, 0xE3000000u | 600u << 10 | 17u, 0xE4000000u | 239u << 10 | 319u,
         0xE5000000u | 0x3FF800u});
    // The rows depend on their order: request 6 has no answer of its own and must leave the 2 that
    // request 7 put there.
    struct Case {
        uint32_t gp1;
        uint32_t expect;
    } cases[] = {
        {0x10000002, 0x12345},
        {0x10000003, 600u << 10 | 17u},  // ten bits kept as written
        {0x10000004, 239u << 10 | 319u},
        {0x10000005, 0x3FF800},          // offset (0, -1)
        {0x10000007, 2},
        {0x10000006, 2},                 // keeps the previous answer
        {0x1F000008, 0},                 // mirrors 10-1F
    };
    for (const Case& c : cases) {
        gpu_write_gp1(c.gp1);
        EXPECT_EQ(gpu_read_gpuread(), c.expect) << std::hex << c.gp1;
    }
}

TEST_F(GpuTest, DisplayWidthFromRangeAndMode)
{
    // Width is the range divided by the mode's clock divisor, rounded to a multiple of 4 and held
    // between 4 and 640. In mode 0 the divisor is 10, so 0xA00, or 2560, gives 256.
    struct Case {
        uint32_t mode, x1, x2, width;
    } cases[] = {
        {1, 0x260, 0xC60, 320},   // ((0xA00 / 8) + 2) & ~3
        {1, 0xC60, 0x260, 320},   // inverted range: the mode's width
        {0, 0x260, 0xC60, 256},
        {0x40, 0x260, 0xC60, 364},  // 368 mode, divisor 7: (365 + 2) & ~3
        {3, 0x000, 0xFFF, 640},   // capped
        {0, 0x260, 0x261, 4},     // (1/10 + 2) & ~3 = 0 -> 4
    };
    for (const Case& c : cases) {
        gpu_write_gp1(0x08000000 | c.mode);
        gpu_write_gp1(0x06000000 | c.x2 << 12 | c.x1);
        GpuDisplayInfo d;
        gpu_get_display_info(&d);
        EXPECT_EQ(d.width, c.width) << c.mode << " " << c.x1 << " " << c.x2;
    }
}

TEST_F(GpuTest, DisplayVerticalRanges)
{
    // The range is first clipped to the visible lines, which start at 16 for NTSC. So 0..240
    // leaves 224 lines with 16 skipped, and its centre is (16 + 240 - 272) / 2 = -8, where 272 is
    // the sum for a centred 16..256. In 24-bit mode the frame stays 240 high, and a late start
    // shows up as frame_top: 40 - 16 = 24.
    struct Case {
        uint32_t mode, y1, y2;
        uint32_t height, frame, top, skip;
        int32_t centre;
    } cases[] = {
        {0x00, 16, 256, 240, 240, 0, 0, 0},
        {0x08, 20, 308, 288, 288, 0, 0, 1},      // PAL reference sum is 326
        {0x10, 0, 240, 224, 240, 0, 16, -8},     // 24-bit NTSC
        {0x00, 256, 16, 240, 240, 0, 0, 0},      // inverted: 240 whatever the standard
        {0x08, 300, 20, 240, 240, 0, 0, 0},
        {0x00, 300, 400, 0, 0, 0, 0, 0},          // nothing visible (15-bit: frame = height)
        {0x24, 16, 256, 480, 480, 0, 0, 0},       // 480 lines doubles
        {0x10, 40, 256, 216, 240, 24, 0, 12},     // 24-bit, picture starts 24 lines down
    };
    for (const Case& c : cases) {
        gpu_write_gp1(0x08000000 | c.mode);
        gpu_write_gp1(0x07000000 | c.y2 << 10 | c.y1);
        GpuDisplayInfo d;
        gpu_get_display_info(&d);
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << c.y1 << ".." << c.y2);
        EXPECT_EQ(d.height, c.height);
        EXPECT_EQ(d.frame_height, c.frame);
        EXPECT_EQ(d.frame_top, c.top);
        EXPECT_EQ(d.skip_lines, c.skip);
        EXPECT_EQ(d.center_offset, c.centre);
    }
}

TEST_F(GpuTest, DisplayStartRecordsDistinctBases)
{
    // The repeated 0 is not recorded again and does not renew its place. Five distinct bases pass
    // through four slots, so 0, still the oldest, is the one that goes.
    for (uint32_t x : {0u, 320u, 0u, 640u, 100u, 200u}) gpu_write_gp1(0x05000000 | 5u << 10 | x);
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    EXPECT_EQ(d.vram_x, 200u);
    EXPECT_EQ(d.vram_y, 5u);
    ASSERT_EQ(gpu::ws_fb_n, 4u);
    const uint32_t expect[4] = {320, 640, 100, 200};  // oldest dropped
    for (int i = 0; i < 4; ++i) EXPECT_EQ(gpu::ws_fb_base[i], expect[i]);
}

TEST_F(GpuTest, VerticalRangeChangeIn24BitStartsPresentHold)
{
    gpu_write_gp1(0x08000010);  // 24-bit
    gpu_write_gp1(0x07000000 | 256u << 10 | 16u);
    EXPECT_EQ(gpu::s_d24_present_hold, 0);
    gpu_write_gp1(0x07000000 | 256u << 10 | 16u);  // same height
    EXPECT_EQ(gpu::s_d24_present_hold, 0);
    gpu::s_d24_upload_x1 = 640;
    // The height drops from 240 to 224. That change, not the write itself, starts the hold and
    // resets the upload extent.
    gpu_write_gp1(0x07000000 | 240u << 10 | 16u);
    EXPECT_EQ(gpu::s_d24_present_hold, 3);
    EXPECT_EQ(gpu::s_d24_upload_x1, 0u);
}

TEST_F(GpuTest, CommandBufferResetAbandonsPacket)
{
    // Without the reset the following E3 word would be swallowed as the triangle's next vertex.
    gp0({0x20FFFFFFu, 0});  // half a triangle
    gpu_write_gp1(0x01000000);
    gp0({0xE3000000u | 5u});
    EXPECT_EQ(gpu::draw_area_left, 5u);
    EXPECT_TRUE(draws().empty());
}

TEST_F(GpuTest, ResetRunsTheBackEndInitAndKeepsVram)
{
    gpu::vram[1234] = 0x7FFF;
    gpu_write_gp1(0x00000000);
    EXPECT_EQ(gpu::vram[1234], 0x7FFF);
    // The fixture cleared the call made at power-on, so this one belongs to the reset.
    EXPECT_EQ(calls({"init"}).size(), 1u);
    EXPECT_EQ(gpu_vram_peek(1234 % 1024, 1234 / 1024), 0x7FFF);
    // Coordinates outside 1024 by 512 read as 0 rather than wrapping round.
    EXPECT_EQ(gpu_vram_peek(1024, 0), 0);
    EXPECT_EQ(gpu_vram_peek(0, 512), 0);
}

using GpuDeathTest = GpuTest;

TEST_F(GpuDeathTest, UnknownGp1CommandsHalt)
{
    // EXPECT_EXIT runs the statement in a child process, so the halt doesn't end the test program.
    // The command is taken from the low six bits of the top byte, so 0x49 is reported as 0x09, but
    // the word is printed whole.
    EXPECT_EXIT(gpu_write_gp1(0x09000001), testing::ExitedWithCode(1),
                "GPU GP1 unknown command 0x09 \\(word 0x09000001\\)");
    EXPECT_EXIT(gpu_write_gp1(0x20ABCDEF), testing::ExitedWithCode(1),
                "GPU GP1 unknown command 0x20 \\(word 0x20ABCDEF\\)");
    EXPECT_EXIT(gpu_write_gp1(0x49000000), testing::ExitedWithCode(1),
                "GPU GP1 unknown command 0x09 \\(word 0x49000000\\)");
}

TEST_F(GpuDeathTest, UnknownGp0CommandsHalt)
{
    EXPECT_EXIT(gpu_write_gp0(0xF5123456), testing::ExitedWithCode(1),
                "GPU GP0 unknown command 0xF5 \\(word 0xF5123456\\)");
    EXPECT_EXIT(gpu_write_gp0(0x1F000001), testing::ExitedWithCode(1),
                "GPU GP0 unimplemented command 0x1F \\(word 0x1F000001\\)");
}

TEST_F(GpuDeathTest, WordsInsidePacketsAreNotChecked)
{
    // The top bytes here look like unknown commands but sit in size and colour words. 0xF500 is
    // just a height beyond the limit, and the top byte of a later colour is ignored, leaving
    // black.
    gp0({0x60000000u, 0, 0xF5000010u});  // height clamped to 511
    gp0({0x30000000u, 0, 0xFF000000u, 0, 0xF0000000u, 0});
    EXPECT_EQ(draws(), (Calls{"draw_flat_rect(0,0,16,511,0)", "draw_gouraud_triangle(0,0,0,0,0,0,0,0,0)"}));
}

}  // namespace
