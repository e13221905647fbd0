// COP2 register moves: the canonical form in CPUState, derived registers and
// the moves on the unpacked record.
#include <cstring>

#include <gtest/gtest.h>

#include "cpu/gte.h"
#include "cpu/gte_state.h"
#include "runtime/cpu_state.h"

using namespace Quarrin::GTE;

namespace {

// Drives the COP2 register moves on a zeroed CPUState and compares both what a read returns and
// the word held in cop2_data or cop2_ctrl. The rule behind it is that a write stores the canonical
// form at once: narrow registers extended, derived ones recomputed, so the stored word and the
// read agree. gte_canonicalize_cpu_state brings raw words into that form. The last test keeps an
// unpacked GTEState beside the CPUState, feeds both the same writes and expects them to stay
// equal.
struct Gte : ::testing::Test {
    CPUState ctx{};
    uint32_t rd(unsigned r) { return gte_read_data(&ctx, static_cast<uint8_t>(r)); }
    uint32_t rc(unsigned r) { return gte_read_ctrl(&ctx, static_cast<uint8_t>(r)); }
    void wd(unsigned r, uint32_t v) { gte_write_data(&ctx, static_cast<uint8_t>(r), v); }
    void wc(unsigned r, uint32_t v) { gte_write_ctrl(&ctx, static_cast<uint8_t>(r), v); }
};

TEST_F(Gte, DataRegisterWritesLeaveTheCanonicalForm)
{
    // Narrow registers keep the low 16 bits and extend them by kind: VZ0 written as 0x12348000
    // keeps 0x8000 and sign-extends to 0xFFFF8000, while SZ3 written as 0x80008000 zero-extends to
    // 0x8000. The last four rows hold full words and come back as written.
    struct Row {
        unsigned reg;
        uint32_t written, read;
    } rows[] = {
        {GTE_VZ0, 0x12348000, 0xFFFF8000}, {GTE_VZ2, 0xFFFF7FFF, 0x00007FFF},
        {GTE_OTZ, 0x8000FFFF, 0x0000FFFF}, {GTE_IR0, 0x0001F000, 0xFFFFF000},
        {GTE_SZ0, 0xFFFF1234, 0x00001234}, {GTE_SZ3, 0x80008000, 0x00008000},
        {GTE_VXY1, 0x80017FFF, 0x80017FFF}, {GTE_RGBC, 0xDEADBEEF, 0xDEADBEEF},
        {GTE_RES1, 0xCAFEF00D, 0xCAFEF00D}, {GTE_MAC2, 0x80000000, 0x80000000},
    };
    for (const Row& r : rows) {
        wd(r.reg, r.written);
        EXPECT_EQ(rd(r.reg), r.read) << "reg " << r.reg;
        // Looking at the array as well catches a write that stores the raw word and leaves the
        // extension to the read.
        EXPECT_EQ(ctx.cop2_data[r.reg], r.read) << "stored form of reg " << r.reg;
    }
}

TEST_F(Gte, IrWritesRepackIrgbAndOrgb)
{
    wd(GTE_IR1, 0x8000);  // negative: field 0
    EXPECT_EQ(rd(GTE_IR1), 0xFFFF8000u);
    EXPECT_EQ(rd(GTE_IRGB) & 0x1F, 0u);
    wd(GTE_IR2, 0x0F7F);  // 3967 / 128 = 30
    wd(GTE_IR3, 0x0F80);  // 3968 and above: 31
    // The fields are IR / 128 limited to 0..31, five bits each. IR1 is negative and gives 0, IR2
    // gives 30 at bit 5 and IR3 gives 31 at bit 10.
    EXPECT_EQ(rd(GTE_ORGB), (30u << 5) | (31u << 10));
    EXPECT_EQ(ctx.cop2_data[GTE_IRGB], ctx.cop2_data[GTE_ORGB]);

    // Writing IRGB goes the other way: bits above 14 are dropped and each field of 31 becomes 31 *
    // 128 = 0xF80 in its IR register.
    wd(GTE_IRGB, 0xFFFF7FFF);
    for (unsigned r = GTE_IR1; r <= GTE_IR3; ++r) EXPECT_EQ(rd(r), 0xF80u);
    EXPECT_EQ(rd(GTE_IRGB), 0x7FFFu);
    EXPECT_EQ(rd(GTE_ORGB), 0x7FFFu);

    // Clearing IR1 empties only the low five bits of the packed colour: 0x7FFF becomes 0x7FE0.
    wd(GTE_IR1, 0);
    wd(GTE_ORGB, 0x1234);  // the value is ignored: both follow IR1..IR3
    EXPECT_EQ(rd(GTE_ORGB), 0x7FE0u);
    EXPECT_EQ(ctx.cop2_data[GTE_IRGB], 0x7FE0u);
}

TEST_F(Gte, ScreenFifoPushesOnlyThroughSxyp)
{
    // Each write to SXYP shifts the queue down by one, so after three pushes the oldest is in SXY0
    // and the newest in SXY2, which SXYP mirrors.
    wd(GTE_SXYP, 0x00010001);
    wd(GTE_SXYP, 0x00020002);
    wd(GTE_SXYP, 0x00030003);
    EXPECT_EQ(rd(GTE_SXY0), 0x00010001u);
    EXPECT_EQ(rd(GTE_SXY1), 0x00020002u);
    EXPECT_EQ(rd(GTE_SXY2), 0x00030003u);
    EXPECT_EQ(rd(GTE_SXYP), 0x00030003u);

    // A direct write to SXY2 replaces the newest entry without a shift. The stored SXYP word has
    // to follow, or the mirror would go stale.
    wd(GTE_SXY2, 0x00090009);
    EXPECT_EQ(rd(GTE_SXY0), 0x00010001u);
    EXPECT_EQ(rd(GTE_SXY1), 0x00020002u);
    EXPECT_EQ(rd(GTE_SXYP), 0x00090009u);
    EXPECT_EQ(ctx.cop2_data[GTE_SXYP], 0x00090009u);
}

TEST_F(Gte, LeadingBitCount)
{
    // The count is of leading bits equal to bit 31, zeros or ones alike. 0x00001234 has its
    // highest set bit at 12, so 31 - 12 = 19, and 0xFFFF0000 starts with 16 ones.
    struct Row {
        uint32_t lzcs, lzcr;
    } rows[] = {{0, 32}, {0xFFFFFFFF, 32}, {0x00001234, 19}, {0xFFFF0000, 16},
                {0x80000000, 1}, {0x7FFFFFFF, 1}, {1, 31}, {0xFFFFFFFE, 31}};
    for (const Row& r : rows) {
        wd(GTE_LZCS, r.lzcs);
        EXPECT_EQ(rd(GTE_LZCR), r.lzcr) << std::hex << r.lzcs;
        EXPECT_EQ(rd(GTE_LZCS), r.lzcs);
    }
    wd(GTE_LZCR, 5);  // read-only
    // 31 is left over from the last row, 0xFFFFFFFE, so the 5 was dropped.
    EXPECT_EQ(rd(GTE_LZCR), 31u);
}

TEST_F(Gte, ControlRegisters)
{
    wc(GTE_C_H, 0xFFFF);
    EXPECT_EQ(rc(GTE_C_H), 0xFFFFFFFFu) << "H reads back sign-extended";
    // FLAG drops its low 12 bits and derives bit 31 from some of the others. 0x2000 (bit 13)
    // raises it and gives 0x80002000, while 0x1000 (bit 12) and 0x00780000 (bits 19 to 22) do not.
    struct Row {
        unsigned reg;
        uint32_t written, read;
    } rows[] = {
        {GTE_C_R33, 0x12348000, 0xFFFF8000}, {GTE_C_L33, 0x23030000, 0},
        {GTE_C_LB3, 0x55555555, 0x5555},     {GTE_C_DQA, 0x8057E810, 0xFFFFE810},
        {GTE_C_ZSF3, 0x0000F100, 0xFFFFF100}, {GTE_C_ZSF4, 0x7FFF0001, 1},
        {GTE_C_TRX, 0x80000001, 0x80000001}, {GTE_C_DQB, 0xFFFFFFFF, 0xFFFFFFFF},
        {0, 0xAAAA5555, 0xAAAA5555},          {GTE_C_OFY, 0x7FFFFFFF, 0x7FFFFFFF},
        {GTE_C_FLAG, 0xFFFFFFFF, 0xFFFFF000}, {GTE_C_FLAG, 0x00001000, 0x00001000},
        {GTE_C_FLAG, 0x00002000, 0x80002000}, {GTE_C_FLAG, 0x00780FFF, 0x00780000},
    };
    for (const Row& r : rows) {
        wc(r.reg, r.written);
        EXPECT_EQ(rc(r.reg), r.read) << "ctrl " << r.reg << " written " << std::hex << r.written;
        EXPECT_EQ(ctx.cop2_ctrl[r.reg], r.read);
    }
}

TEST_F(Gte, IndicesAbove31AreIgnoredAndReadZero)
{
    // With a nonzero fill, an index that wrapped to five bits would show: 32 would read register 0
    // and 255 would read register 31, not zero.
    std::memset(ctx.cop2_data, 0x5A, sizeof ctx.cop2_data);
    std::memset(ctx.cop2_ctrl, 0x5A, sizeof ctx.cop2_ctrl);
    gte_canonicalize_cpu_state(&ctx);
    CPUState before = ctx;
    for (unsigned r : {32u, 33u, 63u, 255u}) {
        wd(r, 0xFFFFFFFF);
        wc(r, 0xFFFFFFFF);
        EXPECT_EQ(rd(r), 0u);
        EXPECT_EQ(rc(r), 0u);
    }
    // The compare takes in the whole CPUState, so a write that ran past either array into another
    // field fails too.
    EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0);
}

TEST_F(Gte, CanonicalizeRewritesAStateLoadedAsRawWords)
{
    // Bit 15 is set in each word, which makes sign and zero extension differ, and the added index
    // tells the registers apart: IR2 is register 10, so 0xF0FA becomes 0xFFFFF0FA.
    for (unsigned r = 0; r < 32; ++r) {
        ctx.cop2_data[r] = 0x9876F0F0u + r;
        ctx.cop2_ctrl[r] = 0x1234F0F0u + r;
    }
    ctx.cop2_ctrl[GTE_C_FLAG] = 0xFFFFFFFF;
    gte_canonicalize_cpu_state(&ctx);
    const uint32_t* d = ctx.cop2_data;
    EXPECT_EQ(d[GTE_VZ1], 0xFFFFF0F3u);
    EXPECT_EQ(d[GTE_OTZ], 0xF0F7u);
    EXPECT_EQ(d[GTE_IR2], 0xFFFFF0FAu);
    EXPECT_EQ(d[GTE_SXYP], d[GTE_SXY2]);
    EXPECT_EQ(d[GTE_SZ3], 0xF103u);
    EXPECT_EQ(d[GTE_IRGB], 0u);  // IR1..IR3 negative
    EXPECT_EQ(d[GTE_ORGB], 0u);
    // LZCS is register 30 and holds 0x9876F10E, which starts with binary 1001: one leading 1.
    EXPECT_EQ(d[GTE_LZCR], 1u);
    EXPECT_EQ(d[GTE_VXY0], 0x9876F0F0u) << "raw registers stay";
    EXPECT_EQ(ctx.cop2_ctrl[GTE_C_H], 0xFFFFF10Au);
    EXPECT_EQ(ctx.cop2_ctrl[GTE_C_TRX], 0x1234F0F5u);
    // This differs from a register write, which would clear the low 12 bits and leave 0xFFFFF000.
    EXPECT_EQ(ctx.cop2_ctrl[GTE_C_FLAG], 0xFFFFFFFFu) << "FLAG is left as it is";
}

// The record-level moves and the unpack/pack pair agree with the CPUState
// moves for every register, over a stream of pseudo-random writes.
TEST_F(Gte, RecordMovesAgreeWithContextMoves)
{
    // A fixed seed gives the same writes on each run, so a failure can be repeated. It must not be
    // zero, because the shifts and xors below would then yield zero forever.
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return static_cast<uint32_t>(seed >> 11);
    };
    // Unpacked once and then changed only by its own moves, so an error in one of them stays
    // visible in later comparisons.
    GTEState s;
    gte_unpack(ctx, s);
    for (int i = 0; i < 4000; ++i) {
        const uint32_t reg = next() % 64, value = next();
        if (reg < 32) {
            gte_write_data(&ctx, static_cast<uint8_t>(reg), value);
            gte_mtc2(s, reg, value);
        } else {
            gte_write_ctrl(&ctx, static_cast<uint8_t>(reg - 32), value);
            gte_ctc2(s, reg - 32, value);
        }
        // The full comparison runs at i = 0, 97, 194 and so on, while the writes in between pile
        // up.
        if (i % 97 != 0) continue;
        // Two directions are checked: fresh is the current CPUState unpacked, and packed is the
        // long-lived record written back into a zeroed CPUState.
        GTEState fresh;
        gte_unpack(ctx, fresh);
        CPUState packed{};
        gte_pack(s, packed);
        for (uint32_t r = 0; r < 32; ++r) {
            ASSERT_EQ(gte_mfc2(s, r), gte_read_data(&ctx, static_cast<uint8_t>(r))) << "data " << r;
            ASSERT_EQ(gte_mfc2(fresh, r), gte_read_data(&ctx, static_cast<uint8_t>(r))) << "data " << r;
            ASSERT_EQ(gte_cfc2(s, r), gte_read_ctrl(&ctx, static_cast<uint8_t>(r))) << "ctrl " << r;
            // A command starts from FLAG without its summary bit.
            const uint32_t unpacked = r == GTE_C_FLAG ? 0x7FFFFFFFu : 0xFFFFFFFFu;
            // Only the freshly unpacked record lacks bit 31 of FLAG. The long-lived one got FLAG
            // through gte_ctc2 and must match in full, as the line for s requires.
            ASSERT_EQ(gte_cfc2(fresh, r), gte_read_ctrl(&ctx, static_cast<uint8_t>(r)) & unpacked) << "ctrl " << r;
        }
        ASSERT_EQ(std::memcmp(packed.cop2_data, ctx.cop2_data, sizeof ctx.cop2_data), 0);
        ASSERT_EQ(std::memcmp(packed.cop2_ctrl, ctx.cop2_ctrl, sizeof ctx.cop2_ctrl), 0);
    }
    EXPECT_EQ(gte_mfc2(s, 32), 0u);
    EXPECT_EQ(gte_cfc2(s, 32), 0u);
}

}  // namespace
