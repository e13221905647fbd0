// The colour conversion's edge values in every kernel set, and the start-up
// self-check that keeps the vectorised kernels equal to the scalar ones.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "devices/mdec/kernels.h"
#include "devices/mdec/mdec.h"

using namespace mdec_kernels;

namespace {

std::vector<const Kernels*> all_kernels() { return {&scalar_kernels(), &simd_kernels()}; }

uint16_t pixel15(const Kernels& k, int y, int cr, int cb, RowFlags f)
{
    int16_t y8[8], cr4[4], cb4[4];
    for (auto& v : y8) v = (int16_t)y;
    for (auto& v : cr4) v = (int16_t)cr;
    for (auto& v : cb4) v = (int16_t)cb;
    uint8_t out[16];
    k.row15(y8, cr4, cb4, out, f);
    return (uint16_t)(out[0] | out[1] << 8);
}

void rgb24(const Kernels& k, int y, int cr, int cb, RowFlags f, uint8_t rgb[3])
{
    int16_t y8[8], cr4[4], cb4[4];
    for (auto& v : y8) v = (int16_t)y;
    for (auto& v : cr4) v = (int16_t)cr;
    for (auto& v : cb4) v = (int16_t)cb;
    uint8_t out[24];
    k.row24(y8, cr4, cb4, out, f);
    std::memcpy(rgb, out, 3);
}

TEST(MdecColour, EdgeValues)
{
    for (const Kernels* k : all_kernels()) {
        SCOPED_TRACE(k->name);
        uint8_t c[3];
        // Red: 127 + 178 = 305 wraps to -207 in 9 bits and clamps to -128: black, not white.
        rgb24(*k, 127, 127, 0, {false, false}, c);
        EXPECT_EQ(c[0], 0);
        EXPECT_EQ(c[2], 255);
        rgb24(*k, 127, 127, 0, {true, false}, c);
        EXPECT_EQ(c[0], 0x80);
        EXPECT_EQ(c[2], 0x7F);
        // Grey: every component is Y.
        rgb24(*k, -5, 0, 0, {false, false}, c);
        EXPECT_EQ(c[0], 123);
        EXPECT_EQ(c[1], 123);
        EXPECT_EQ(c[2], 123);

        // White with bit 15 set is 0xFFFF; signed output flips bit 4 of each component.
        EXPECT_EQ(pixel15(*k, 127, 0, 0, {false, true}), 0xFFFF);
        EXPECT_EQ(pixel15(*k, 127, 0, 0, {false, false}), 0x7FFF);
        EXPECT_EQ(pixel15(*k, 127, 0, 0, {true, false}), 0x7FFF ^ 0x4210);
        EXPECT_EQ(pixel15(*k, -128, 0, 0, {false, false}), 0x0000);
        // u = 4: ((4 & 0xFC) + 4) >> 3 = 1 per component.
        EXPECT_EQ(pixel15(*k, -124, 0, 0, {false, false}), 0x0421);
    }
}

TEST(MdecColour, ChromaCoversTwoPixelsAndRowsFollowTheBlocks)
{
    // Y1..Y4 quadrants and the 2x2 chroma sharing of one macroblock.
    Block b[6];
    for (auto& blk : b) std::memset(blk.v, 0, sizeof blk.v);
    for (int i = 0; i < 64; ++i) {
        b[2].v[i] = -100;
        b[3].v[i] = -50;
        b[4].v[i] = 50;
        b[5].v[i] = 100;
    }
    b[0].v[8 * 3 + 5] = 127;  // Cr at (3, 5): pixels (6..7, 10..11)
    for (const Kernels* k : all_kernels()) {
        SCOPED_TRACE(k->name);
        uint8_t out[768];
        macroblock_to_rgb24(*k, b, out, {false, false});
        auto at = [&](int y, int x, int c) { return out[(16 * y + x) * 3 + c]; };
        EXPECT_EQ(at(0, 0, 1), 28);
        EXPECT_EQ(at(0, 15, 1), 78);
        EXPECT_EQ(at(15, 0, 1), 178);
        EXPECT_EQ(at(15, 15, 1), 228);
        for (int y = 6; y <= 7; ++y)
            for (int x = 10; x <= 11; ++x) EXPECT_NE(at(y, x, 0), at(y, x, 1)) << y << "," << x;
        EXPECT_EQ(at(5, 10, 0), at(5, 10, 1));
        EXPECT_EQ(at(6, 12, 0), at(6, 12, 1));
    }
}

TEST(MdecSelfCheck, KernelsOfThisHostAgreeWithTheScalarDefinition)
{
    char report[4096];
    EXPECT_EQ(self_check(simd_kernels(), report, sizeof report), 1) << report;
    EXPECT_EQ(self_check(scalar_kernels(), report, sizeof report), 1) << report;
    mdec_init();  // runs the same check and returns
}

// A vectorised IDCT that is wrong in one sample of blocks with AC terms.
void off_by_one_idct(Block& b, const IdctPlan& plan)
{
    bool ac = false;
    for (int i = 1; i < 64; ++i) ac = ac || b.v[i] != 0;
    simd_kernels().idct(b, plan);
    if (ac) b.v[27] = (int16_t)(b.v[27] == 127 ? 126 : b.v[27] + 1);
}

void swapped_row24(const int16_t* y8, const int16_t* cr4, const int16_t* cb4, uint8_t* out, RowFlags f)
{
    simd_kernels().row24(y8, cr4, cb4, out, f);
    std::swap(out[3], out[5]);
}

TEST(MdecSelfCheck, ReportsTheFirstDifferingBlock)
{
    const Kernels broken{"broken", off_by_one_idct, simd_kernels().row24, simd_kernels().row15};
    char report[4096];
    ASSERT_EQ(self_check(broken, report, sizeof report), 0);
    const std::string r = report;
    EXPECT_EQ(r.rfind("IDCT block 8 differs (broken against scalar)", 0), 0u) << r;  // the first general block
    EXPECT_NE(r.find("coefficients"), std::string::npos);
    EXPECT_NE(r.find("scalar:"), std::string::npos);
    EXPECT_NE(r.find("broken:"), std::string::npos);

    const Kernels bad_rows{"rows", simd_kernels().idct, swapped_row24, simd_kernels().row15};
    ASSERT_EQ(self_check(bad_rows, report, sizeof report), 0);
    EXPECT_EQ(std::string(report).rfind("24-bit colour row 0 differs (rows against scalar; unsigned", 0), 0u)
        << report;

    // A small report buffer is cut, never overrun.
    char tiny[8];
    ASSERT_EQ(self_check(broken, tiny, sizeof tiny), 0);
    EXPECT_STREQ(tiny, "IDCT bl");
}

TEST(MdecSelfCheckDeathTest, AMismatchPrintsTheBlockAndEndsTheRun)
{
    const Kernels broken{"broken", off_by_one_idct, simd_kernels().row24, simd_kernels().row15};
    EXPECT_EXIT(check_or_halt(broken), ::testing::ExitedWithCode(1),
                "mdec: IDCT block 8 differs(.|\n)*mdec:   broken:\n(.|\n)*FATAL: MDEC self-check");
}

}  // namespace
