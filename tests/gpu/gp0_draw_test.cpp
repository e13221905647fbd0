/*
 * Sends GP0 drawing packets through the command port and compares the text recorded by the back
 * end with the expected calls. Small helpers pack vertices, texture coordinates and draw areas
 * into words; a test then reads draws() for drawing or calls() for state changes such as blending.
 * GPU state is global and set up afresh per test, while the record grows until cleared, so some
 * tests clear it between packets.
 */
#include "gpu/gpu_state.h"
#include "tests/gpu/gpu_fixture.h"

namespace {

// Packs y into bits 16-26 and x into bits 0-10 as 11-bit two's complement, so the usable range is
// -1024 to 1023; xy(-1, 0) gives 0x7FF.
uint32_t xy(int x, int y)
{
    return (static_cast<uint32_t>(y) & 0x7FF) << 16 | (static_cast<uint32_t>(x) & 0x7FF);
}
// Nothing is masked, so u and v must stay within 0 to 255 or they spill into the next field. In
// polygons the high half carries the CLUT in the first texture word and the page in the second.
uint32_t uv(int u, int v, uint32_t high = 0) { return high << 16 | static_cast<uint32_t>(v) << 8 | u; }
std::string str(int v) { return std::to_string(v); }

class DrawTest : public GpuTest {
protected:
    // Opens the draw area to all of VRAM, then clears the record again because the two area words
    // themselves reach the back end as set_draw_area calls.
    void SetUp() override
    {
        GpuTest::SetUp();
        area(0, 0, 1023, 511);
        qtest::recorded_clear();
    }
    static void area(int l, int t, int r, int b)
    {
        gp0({0xE3000000u | static_cast<uint32_t>(t) << 10 | static_cast<uint32_t>(l),
             0xE4000000u | static_cast<uint32_t>(b) << 10 | static_cast<uint32_t>(r)});
    }
    // A textured quad 0x2C with the given corners and texture coordinates.
    static void textured_quad(const int (&x)[4], const int (&y)[4], const int (&u)[4],
                              const int (&v)[4])
    {
        const uint32_t clut = (100u << 6 | 2u), page = 0x85;
        gp0({0x2C808080u, xy(x[0], y[0]), uv(u[0], v[0], clut), xy(x[1], y[1]), uv(u[1], v[1], page),
             xy(x[2], y[2]), uv(u[2], v[2]), xy(x[3], y[3]), uv(u[3], v[3])});
    }
};

const std::string kTexArgs = ",32,100,133)";  // CLUT x 32, y 100, page 0x85

TEST_F(DrawTest, TriangleTooLargeIsDropped)
{
    gp0({0x20000000u, xy(-600, 0), xy(500, 0), xy(0, 10)});  // 1100 wide
    gp0({0x20000000u, xy(0, 0), xy(0, 512), xy(10, 0)});     // 512 tall
    EXPECT_TRUE(draws().empty());
    gp0({0x20000000u, xy(-512, 0), xy(511, 0), xy(0, 511)});  // 1023 x 511 fits
    EXPECT_EQ(draws(), Calls{"draw_flat_triangle(-512,0,511,0,0,511,0)"});
}

// The second half goes out as vertices 2, 1, 3. The size limit applies to each half alone: -1000
// to 100 is 1100 wide and drops the first, while the second spans only 0 to 100 and survives.
TEST_F(DrawTest, QuadSplitsIntoTwoTrianglesAndDropsAnOversizedHalf)
{
    gp0({0x2800001Fu, xy(0, 0), xy(10, 0), xy(0, 10), xy(10, 10)});
    EXPECT_EQ(draws(), (Calls{"draw_flat_triangle(0,0,10,0,0,10,3)",
                              "draw_flat_triangle(0,10,10,0,10,10,3)"}));
    qtest::recorded_clear();
    gp0({0x28000000u, xy(-1000, 0), xy(100, 0), xy(0, 100), xy(100, 100)});
    EXPECT_EQ(draws(), Calls{"draw_flat_triangle(0,100,100,0,100,100,0)"});
}

TEST_F(DrawTest, SpriteOrderTexturedQuadBecomesOneRectangle)
{
    textured_quad({0, 16, 0, 16}, {0, 0, 16, 16}, {0, 16, 0, 16}, {0, 0, 16, 16});
    EXPECT_EQ(draws(), Calls{"draw_textured_rect(0,0,16,16,0,0" + kTexArgs});
    EXPECT_EQ(calls({"set_color_modulation"}), Calls{"set_color_modulation(128,128,128,0)"});
}

TEST_F(DrawTest, MirroredOrFlippedTexturedQuadBecomesScaledRectangle)
{
    // The scaled call takes the texture coordinates of the top left and bottom right corners.
    // Mirroring u or mirroring x both give u 16 to 0, hence two equal calls. In the third quad a u
    // span of 15 over 16 pixels rules out the unscaled call.
    textured_quad({0, 16, 0, 16}, {0, 0, 16, 16}, {16, 0, 16, 0}, {0, 0, 16, 16});
    textured_quad({16, 0, 16, 0}, {0, 0, 16, 16}, {0, 16, 0, 16}, {0, 0, 16, 16});
    textured_quad({0, 16, 0, 16}, {0, 0, 16, 16}, {0, 15, 0, 15}, {0, 0, 16, 16});
    EXPECT_EQ(draws(), (Calls{"draw_textured_rect_scaled(0,0,16,16,16,0,0,16" + kTexArgs,
                              "draw_textured_rect_scaled(0,0,16,16,16,0,0,16" + kTexArgs,
                              "draw_textured_rect_scaled(0,0,16,16,0,0,15,16" + kTexArgs}));
}

TEST_F(DrawTest, RotatedTexturedQuadStaysTwoTriangles)
{
    // The corners form a diamond with no horizontal or vertical edge, so a rectangle call could
    // not express it.
    textured_quad({8, 16, 0, 8}, {0, 8, 8, 16}, {0, 16, 0, 16}, {0, 0, 16, 16});
    const Calls d = draws();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0], "draw_textured_triangle(8,0,0,0,16,8,16,0,0,8,0,16" + kTexArgs);
    EXPECT_EQ(d[1], "draw_textured_triangle(0,8,0,16,16,8,16,0,8,16,16,16" + kTexArgs);
}

TEST_F(DrawTest, TexturedPolygonStoresItsPageEvenWhenRejected)
{
    // At 1100 wide nothing is drawn, yet the page in the second texture word must still reach
    // GPUSTAT bits 0-8, because later textured rectangles carry no page of their own.
    gp0({0x24000000u, xy(-600, 0), uv(0, 0), xy(500, 0), uv(0, 0, 0x1A7), xy(0, 0), uv(0, 0)});
    EXPECT_TRUE(draws().empty());
    EXPECT_EQ(gpu_read_gpustat() & 0x1FF, 0x1A7u);  // x 7, y 0, blend 1, depth 3
}

TEST_F(DrawTest, SemiTransparentAxisAlignedQuadIsOneRectangle)
{
    gp0({0xE1000020u});  // blend mode 1
    gp0({0x2A00001Fu, xy(10, 20), xy(30, 20), xy(10, 40), xy(30, 40)});
    EXPECT_EQ(draws(), Calls{"draw_flat_rect(10,20,20,20,3)"});
    EXPECT_EQ(calls({"set_semi_transparency"}), Calls{"set_semi_transparency(1,1)"});
    qtest::recorded_clear();
    gp0({0x2800001Fu, xy(10, 20), xy(30, 20), xy(10, 40), xy(30, 40)});
    EXPECT_EQ(draws().size(), 2u);
}

TEST_F(DrawTest, FullScreenFlatQuadIsOneRectangle)
{
    // A small opaque quad splits into two triangles even when axis-aligned; at 320 by 240 it must
    // become a single call.
    gp0({0x28000000u, xy(0, 0), xy(320, 0), xy(0, 240), xy(320, 240)});
    EXPECT_EQ(draws(), Calls{"draw_flat_rect(0,0,320,240,0)"});
}

TEST_F(DrawTest, PolygonOutsideTheDrawAreaIsSkipped)
{
    area(100, 0, 200, 511);
    qtest::recorded_clear();
    // The right edge at 50 lies left of the area and is skipped. A vertex exactly on x 100 is
    // enough to draw, so the bound is inclusive.
    gp0({0x20000000u, xy(0, 0), xy(50, 0), xy(0, 50)});
    EXPECT_TRUE(draws().empty());
    gp0({0x20000000u, xy(0, 0), xy(100, 0), xy(0, 50)});  // touches x 100
    EXPECT_EQ(draws().size(), 1u);
}

TEST_F(DrawTest, DrawOffsetIsApplied)
{
    gp0({0xE5000000u | 0x7FFu << 11 | 5u});  // (5, -1)
    // The offset moves (0,1), (8,1) and (0,9) to (5,0), (13,0) and (5,8). Colour channels drop
    // from 8 bits to 5, so a green of 0xFF becomes 31 << 5.
    gp0({0x30000000u, xy(0, 1), 0x0000FF00u, xy(8, 1), 0x00FF0000u, xy(0, 9)});
    EXPECT_EQ(draws(), Calls{"draw_gouraud_triangle(5,0,0,13,0," + str(31 << 5) + ",5,8," +
                             str(31 << 10) + ")"});
}

TEST_F(DrawTest, ShadedTexturedTrianglePassesFullColours)
{
    // Here the colours stay 24-bit and travel with their vertices, so no modulation call is
    // expected.
    gp0({0x35123456u, xy(0, 0), uv(1, 2, 0), 0x00ABCDEFu, xy(8, 0), uv(3, 4, 0x8), 0x00010203u,
         xy(0, 8), uv(5, 6)});
    EXPECT_EQ(draws(), Calls{"draw_shaded_textured_triangle(0,0,1,2," + str(0x123456) + ",8,0,3,4," +
                             str(0xABCDEF) + ",0,8,5,6," + str(0x010203) + ",0,0,8,1)"});
    EXPECT_TRUE(calls({"set_color_modulation"}).empty());
    EXPECT_EQ(calls({"set_semi_transparency"}), Calls{"set_semi_transparency(0,0)"});
}

TEST_F(DrawTest, FillRoundsAndIgnoresDrawState)
{
    // An ordinary primitive would be clipped by this tiny area and shifted by the offset of 100;
    // the expected fills show neither effect.
    area(500, 500, 501, 501);
    gp0({0xE5000000u | 100u});
    qtest::recorded_clear();
    struct Case {
        uint32_t pos, size;
        std::string expect;
    } cases[] = {
        {0x000103FF, 0x00020001, "fill_rect(1008,1,16,2,"},    // x 0x3F0, w 16
        {0x00000000, 0x000103F1, "fill_rect(0,0,1024,1,"},     // rounds up to 1024
        {0x00000010, 0x00010000, "fill_rect(16,0,0,1,"},        // width 0 fills nothing
        {0x02000000, 0x03FF0010, "fill_rect(0,0,16,511,"},      // y and h masked to 9 bits
    };
    for (const Case& c : cases) gp0({0x02FFFFFFu, c.pos, c.size});
    const Calls d = draws();
    ASSERT_EQ(d.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(d[i], cases[i].expect + "32767)");
}

TEST_F(DrawTest, CopySizeZeroIsTheWholeVram)
{
    // Position words hold y above x, so the source is (1023, 511) and the target (6, 5). A size of
    // 0 stands for 1024 by 512.
    gp0({0x80000000u, 0x01FF03FFu, 0x00050006u, 0});
    gp0({0x80000000u, 0x00000000u, 0x00000000u, 0x00020003u});
    EXPECT_EQ(draws(), (Calls{"copy_rect(1023,511,6,5,1024,512)", "copy_rect(0,0,0,0,3,2)"}));
}

TEST_F(DrawTest, FreeRectangleSizes)
{
    // The same 1024 by 1024 size takes two routes: the flat form clamps it, while the textured
    // form keeps ten bits of the width, turning 0x400 into 0.
    gp0({0x60000010u, xy(0, 0), 0x04000400u});  // clamped to 1023 x 511
    gp0({0x64808080u, xy(0, 0), uv(0, 0), 0x04000400u});  // masked: width 0, nothing
    gp0({0x60000010u, xy(0, 0), 0x00000010u});  // height 0, nothing
    EXPECT_EQ(draws(), Calls{"draw_flat_rect(0,0,1023,511,2)"});
}

TEST_F(DrawTest, TexturedRectangleUsesRegisterPage)
{
    // Rectangles have no page word, so page, depth and blend mode come from E1. The colour
    // 0x102030 is blue, green, red from the top byte, which gives the modulation 48, 32, 16.
    gp0({0xE1000000u | 1u << 7 | 3u << 5 | 4u});  // page x 4, blend 3, 8-bit
    gp0({0x67102030u, xy(3, 4), uv(5, 6, 100u << 6 | 2u), 0x00080010u});
    EXPECT_EQ(draws(), Calls{"draw_textured_rect(3,4,16,8,5,6,32,100," + str(4 | 3 << 5 | 1 << 7) + ")"});
    EXPECT_EQ(calls({"set_color_modulation", "set_semi_transparency"}),
              (Calls{"set_color_modulation(48,32,16,1)", "set_semi_transparency(1,3)"}));
}

TEST_F(DrawTest, FixedSizeRectanglesAndDrawAreaTests)
{
    area(100, 100, 200, 200);
    qtest::recorded_clear();
    gp0({0x78000000u, xy(0, 0)});               // 16x16 flat: no area test, reaches the back end
    gp0({0x70000000u, xy(0, 0)});               // 8x8 flat outside: dropped
    gp0({0x70000000u, xy(95, 95)});             // 8x8 overlapping: drawn
    gp0({0x68000000u, xy(0, 0)});               // dot outside: dropped
    gp0({0x6C808080u, xy(0, 0), uv(1, 2)});     // textured dot: no area test
    gp0({0x7C808080u, xy(300, 0), uv(0, 0)});   // 16x16 textured outside: dropped
    gp0({0x74808080u, xy(150, 150), uv(7, 8)}); // 8x8 textured
    EXPECT_EQ(draws(), (Calls{"draw_flat_rect(0,0,16,16,0)", "draw_flat_rect(95,95,8,8,0)",
                              "draw_textured_rect(0,0,1,1,1,2,0,0,0)",
                              "draw_textured_rect(150,150,8,8,7,8,0,0,0)"}));
}

TEST_F(DrawTest, LinesLongerThanTheLimitAreDropped)
{
    gp0({0x40000000u, xy(-512, 0), xy(512, 0)});   // 1024 wide: nothing
    gp0({0x40000000u, xy(-512, 0), xy(511, 0)});
    gp0({0x5000001Fu, xy(0, 0), 0x00F80000u, xy(0, 511)});
    EXPECT_EQ(draws(), (Calls{"draw_line(-512,0,511,0,0)",
                              "draw_shaded_line(0,0,3,0,511," + str(31 << 10) + ")"}));
}

TEST_F(DrawTest, EnvironmentCommandsReachTheBackEnd)
{
    // Each corner is forwarded as it arrives, so E3 first goes out with the old right and bottom,
    // 1023 and 511. The top of 600 is kept as written although VRAM has 512 lines.
    gp0({0xE2FABCDEu, 0xE3000000u | 600u << 10 | 17u, 0xE4000000u | 300u << 10 | 400u,
         0xE5000000u | 0x3FF800u, 0xE6000003u});
    EXPECT_EQ(calls({"set_texture_window", "set_draw_area", "set_draw_offset", "set_mask_bits"}),
              (Calls{"set_texture_window(" + str(0xABCDE) + ")", "set_draw_area(17,600,1023,511)",
                     "set_draw_area(17,600,400,300)", "set_draw_offset(0,-1)", "set_mask_bits(1,1)"}));
    EXPECT_EQ(gpu::draw_area_top, 600u);
    EXPECT_EQ(gpu::g_doff_min_this, -1);
    EXPECT_EQ(gpu_read_gpustat() & (3u << 11), 3u << 11);
    GpuDrawArea a;
    gpu_get_draw_area(&a);
    EXPECT_EQ(a.left, 17);
    EXPECT_EQ(a.right, 400);
    EXPECT_EQ(a.offset_y, -1);
}

TEST_F(DrawTest, DrawModeSetsStatusBitsWithoutABackEndCall)
{
    // Bits 0-10 keep their places and bit 11 moves to bit 15, so 0x7FF plus 0x8000 gives 0x87FF.
    gp0({0xE1000FFFu});
    EXPECT_EQ(gpu_read_gpustat() & 0xFFFF, 0x87FFu);  // bit 11 of E1 is GPUSTAT bit 15
    EXPECT_TRUE(qtest::recorded_calls().empty());
}

}  // namespace
