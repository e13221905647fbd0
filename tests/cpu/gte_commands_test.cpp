// GTE commands through gte_execute: the divider, projection, the MVMVA and
// averaging quirks, flags, unassigned commands and the projection hook.
#include <cstring>

#include <gtest/gtest.h>

#include "cpu/gte.h"
#include "cpu/gte_commands.h"
#include "cpu/gte_divide.h"
#include "cpu/gte_state.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"

using namespace Quarrin::GTE;

namespace {

// SF shifts the MAC results right by 12; LM raises the lower limit of IR1 to IR3 from -0x8000 to
// 0.
constexpr uint32_t SF = 1u << 19, LM = 1u << 10;
constexpr uint32_t mvmva(uint32_t mx, uint32_t v, uint32_t cv) { return GTE_CMD_MVMVA | mx << 17 | v << 15 | cv << 13; }
constexpr uint32_t bit(int n) { return 1u << n; }

// GoogleTest builds a new fixture for each test, so every register starts at zero and tests write
// only what they need. Register access goes through the gte_read and gte_write functions, so their
// conversions apply here too.
struct GteCmd : ::testing::Test {
    CPUState ctx{};
    uint32_t rd(unsigned r) { return gte_read_data(&ctx, static_cast<uint8_t>(r)); }
    uint32_t flag() { return gte_read_ctrl(&ctx, GTE_C_FLAG); }
    void wd(unsigned r, uint32_t v) { gte_write_data(&ctx, static_cast<uint8_t>(r), v); }
    void wc(unsigned r, uint32_t v) { gte_write_ctrl(&ctx, static_cast<uint8_t>(r), v); }
    // Each half goes through uint16_t first; otherwise a negative x would sign-extend over y.
    // xy(-1, 0) gives 0x0000FFFF.
    static uint32_t xy(int16_t x, int16_t y) { return static_cast<uint16_t>(x) | static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16; }
    void run(uint32_t word) { gte_execute(&ctx, word); }
    // Identity rotation in 4.12, so that with sf the transform is V + TR.
    void identity_rt()
    {
        // Registers 0 to 3 pack two matrix elements each, low half first, so the ones on the
        // diagonal are the low halves of registers 0 and 2, plus R33.
        wc(0, 0x1000);
        wc(1, 0);
        wc(2, 0x1000);
        wc(3, 0);
        wc(GTE_C_R33, 0x1000);
    }
};

TEST(GteDivide, TableAndEdges)
{
    // Index 256 is a valid entry too, so the table is one longer than a byte can index.
    EXPECT_EQ(gte_div_table_entry(0), 255);
    EXPECT_EQ(gte_div_table_entry(1), 253);
    EXPECT_EQ(gte_div_table_entry(255), 0);
    EXPECT_EQ(gte_div_table_entry(256), 0);
    bool ovf = false;
    // The divide overflows unless h < 2 * sz, which also covers a zero divisor, and the quotient
    // then saturates at 0x1FFFF.
    EXPECT_EQ(gte_divide(0, 0, &ovf), 0x1FFFFu);
    EXPECT_TRUE(ovf);
    ovf = false;
    EXPECT_EQ(gte_divide(1000, 500, &ovf), 0x1FFFFu) << "1000 < 1000 is false";
    EXPECT_TRUE(ovf);
    ovf = false;
    // (1000 * 0x20000 / 501 + 1) / 2 = 0x1FEFA; the table's reciprocal rounds up.
    EXPECT_EQ(gte_divide(1000, 501, &ovf), 0x1FEFBu);
    EXPECT_FALSE(ovf);
    // Reaches 0x20000 and is clamped without the overflow flag.
    EXPECT_EQ(gte_divide(0xFE3F, 0x7F20, &ovf), 0x1FFFFu);
    // 0xFE3F is one below 2 * 0x7F20 = 0xFE40, so the divide itself is legal and only the rounded
    // result goes over the limit.
    EXPECT_FALSE(ovf);
}

TEST_F(GteCmd, RtpsDivideOverflowSetsBit17)
{
    struct Row {
        uint32_t h, trz;
        bool overflow;
    } rows[] = {{0, 0, true}, {1000, 500, true}, {1000, 501, false}};
    for (const Row& r : rows) {
        ctx = CPUState{};
        wc(GTE_C_H, r.h);
        wc(GTE_C_TRX + 2, r.trz);  // RT = 0, V0 = 0: SZ3 = TRZ
        wc(GTE_C_DQA, 1);          // MAC0 = quotient
        run(GTE_CMD_RTPS | SF);
        EXPECT_EQ(rd(GTE_SZ3), r.trz);
        EXPECT_EQ((flag() & bit(17)) != 0, r.overflow) << r.h << "/" << r.trz;
        // Bit 31 summarises the error bits, bit 17 among them. Nothing else saturates with these
        // inputs, so it must follow the divide overflow exactly.
        EXPECT_EQ((flag() & bit(31)) != 0, r.overflow);
        bool ovf = false;
        EXPECT_EQ(rd(GTE_MAC0), gte_divide(r.h, r.trz, &ovf));
    }
}

TEST_F(GteCmd, RtptAdvancesTheFifosThreeTimesAndCuesTheLastVertex)
{
    identity_rt();
    wc(GTE_C_H, 300);
    wc(GTE_C_OFX, 160 << 16);
    wc(GTE_C_OFY, 120 << 16);
    wc(GTE_C_DQA, 0x100);
    wc(GTE_C_DQB, 0x10000);
    // The SZ FIFO holds four entries, so three pushes move this value from SZ3 down to SZ0. The
    // SXY FIFO holds three, so the value pushed next is gone by the end.
    wd(GTE_SZ3, 77);
    wd(GTE_SXYP, 0x00050005);
    const int16_t vx[3] = {10, -20, 30}, vy[3] = {5, 6, -7}, vz[3] = {400, 800, 1600};
    for (int i = 0; i < 3; ++i) {
        wd(GTE_VXY0 + 2 * i, xy(vx[i], vy[i]));
        wd(GTE_VZ0 + 2 * i, static_cast<uint16_t>(vz[i]));
    }
    run(GTE_CMD_RTPT | SF);
    EXPECT_EQ(rd(GTE_SZ0), 77u);
    uint32_t q[3];
    for (int i = 0; i < 3; ++i) {
        bool ovf = false;
        q[i] = gte_divide(300, static_cast<uint32_t>(vz[i]), &ovf);
        EXPECT_EQ(rd(GTE_SZ0 + 1 + i), static_cast<uint32_t>(vz[i]));
        // Vertex 0 has a quotient of 300/400, or 0.75 in 16.16, so x = 10 lands at 160 + 7.5 and
        // the shift drops the fraction to give 167.
        const int32_t sx = static_cast<int32_t>((int64_t{q[i]} * vx[i] + (160 << 16)) >> 16);
        const int32_t sy = static_cast<int32_t>((int64_t{q[i]} * vy[i] + (120 << 16)) >> 16);
        EXPECT_EQ(rd(GTE_SXY0 + i), xy(static_cast<int16_t>(sx), static_cast<int16_t>(sy))) << "vertex " << i;
    }
    // Only the last quotient feeds the depth cue: 300/1600 is about 0x3000, so MAC0 is near
    // 0x310000 and IR0 near 0x310, inside its 0 to 0x1000 range.
    const int64_t mac0 = int64_t{q[2]} * 0x100 + 0x10000;
    EXPECT_EQ(rd(GTE_MAC0), static_cast<uint32_t>(mac0));
    EXPECT_EQ(rd(GTE_IR0), static_cast<uint32_t>(mac0 >> 12));
    EXPECT_EQ(rd(GTE_IR1), 30u) << "IR from the last vertex";
    EXPECT_EQ(flag(), 0u);
    // The ready cycle is an absolute cycle count, not a duration.
    EXPECT_EQ(ctx.gte_ready_cycle, psx_get_cycle_count() + 22) << "busy for RTPT's latency";
}

TEST_F(GteCmd, RtpsIr3SaturatesSilentlyUnlessTheDepthLeaves16Bits)
{
    wc(GTE_C_R33, 0x1000);
    wc(GTE_C_H, 100);
    // lm, sf clear: MAC3 = -0x1000 (the depth is -1) -> IR3 = 0 without bit 22.
    wd(GTE_VZ0, static_cast<uint16_t>(-1));
    run(GTE_CMD_RTPS | LM);
    EXPECT_EQ(rd(GTE_MAC3), static_cast<uint32_t>(-0x1000));
    EXPECT_EQ(rd(GTE_IR3), 0u);
    // The bits are tested one by one because SZ3 = 0 also makes the divide overflow, which sets
    // bits 17 and 31.
    EXPECT_EQ(flag() & bit(22), 0u);
    EXPECT_NE(flag() & bit(18), 0u) << "SZ3 limited to 0";
    // A depth of -0x8001 leaves the 16-bit range: bit 22, whatever lm and sf say.
    wc(GTE_C_TRX + 2, static_cast<uint32_t>(-0x7001));
    // -0x7001 - 0x1000 = -0x8001, the first depth below the signed 16-bit range.
    wd(GTE_VZ0, static_cast<uint16_t>(-0x1000));
    run(GTE_CMD_RTPS | LM | SF);
    EXPECT_EQ(rd(GTE_IR3), 0u);
    EXPECT_NE(flag() & bit(22), 0u);
}

// The transform accumulator is 44 bits wide: a sum that passes below the range
// and back wraps around, as the console shows (replay log, RTPT test 920).
TEST_F(GteCmd, RtpsTransformWrapsAt44Bits)
{
    wc(3, 0xFFFFFFFF);                 // R31 = R32 = -1
    wc(GTE_C_R33, 0xAAAA);             // -0x5556
    wc(GTE_C_TRX + 2, 0x7FFFFFFF);     // TRZ
    wd(GTE_VXY0, xy(-12665, -32488));
    wd(GTE_VZ0, 24661);
    wc(GTE_C_H, 0x60C9);
    // TRZ * 0x1000 is 2^43 - 4096. Adding R31 * VX = 12665 passes the top (bit 28) and wraps to
    // the negative end; R33 * VZ = -538744206 then passes the bottom (bit 25) and wraps back.
    // Wrapping only the final sum would give the same MAC3 but lose both flags.
    run(GTE_CMD_RTPS | SF);
    EXPECT_EQ(rd(GTE_MAC3), 0x7FFDFE40u);
    EXPECT_EQ(rd(GTE_SZ3), 0xFFFFu);
    EXPECT_EQ(flag() & (bit(28) | bit(25)), bit(28) | bit(25)) << "both overflow directions were passed";
}

TEST_F(GteCmd, MvmvaFarColourReachesOnlyTheFlags)
{
    wc(GTE_C_RFC, 0x7FFF);  // FC1 * 0x1000 alone is 0x7FFF000 >> 12 = 0x7FFF
    wc(8, xy(0x1000, 0x100));  // L11 = 0x1000, L12 = 0x100
    wc(9, 0);
    wd(GTE_VXY0, xy(0x10, 0x20));
    run(mvmva(1, 0, 2) | SF);
    EXPECT_EQ(rd(GTE_MAC1), 2u) << "MAC1 = L12 * VY >> 12 only";
    EXPECT_EQ(rd(GTE_IR1), 2u);
    // 0x7FFF + 0x10 = 0x800F is over 0x7FFF and raises bit 24, although that partial sum is then
    // dropped. What remains is 0x100 * 0x20 >> 12 = 2.
    EXPECT_EQ(flag(), bit(31) | bit(24)) << "(FC1 + L11*VX) >> 12 leaves the 16-bit range";

    // The background colour is still zero, so both products count: 0x10 + 2 = 0x12.
    run(mvmva(1, 0, 1) | SF);  // the background colour is added normally
    EXPECT_EQ(rd(GTE_MAC1), 0x12u);
    EXPECT_EQ(flag(), 0u);
}

TEST_F(GteCmd, MvmvaFourthMatrixIsTheSelectorsGarbage)
{
    wd(GTE_RGBC, 0x10);   // R = 16: row 1 = (-256, 256, IR0)
    wd(GTE_IR0, 3);
    wc(1, 5);             // R13 = 5
    wc(2, 7);             // R22 = 7
    wd(GTE_IR1, 1);
    wd(GTE_IR2, 2);
    wd(GTE_IR3, 4);
    // Selector 3 takes IR1 to IR3 as the vector and adds no translation. Rows 2 and 3 repeat R13
    // and R22 across all columns, so each multiplies 1 + 2 + 4 = 7.
    run(mvmva(3, 3, 3));
    EXPECT_EQ(rd(GTE_MAC1), static_cast<uint32_t>(-256 * 1 + 256 * 2 + 3 * 4));
    EXPECT_EQ(rd(GTE_MAC2), 5u * 7);
    EXPECT_EQ(rd(GTE_MAC3), 7u * 7);
}

TEST_F(GteCmd, AveragesLimitOtz)
{
    for (unsigned r = GTE_SZ0; r <= GTE_SZ3; ++r) wd(r, 0x1000);
    wc(GTE_C_ZSF3, static_cast<uint32_t>(-0x100));
    // AVSZ3 leaves out SZ0: -0x100 * 0x3000 >> 12 = -0x300, which is limited to 0.
    run(GTE_CMD_AVSZ3);
    EXPECT_EQ(rd(GTE_OTZ), 0u);
    EXPECT_EQ(flag(), bit(31) | bit(18));
    EXPECT_EQ(rd(GTE_MAC0), static_cast<uint32_t>(-0x100 * 0x3000));

    wc(GTE_C_ZSF4, 0x400);
    // All four depths count here: 0x400 * 0x4000 >> 12 = 0x1000. The clean flag also shows that
    // each command clears the previous one's bits. With 0x7FFF below, the result 0x1FFFC is
    // limited to 0xFFFF.
    run(GTE_CMD_AVSZ4);
    EXPECT_EQ(rd(GTE_OTZ), 0x1000u);
    EXPECT_EQ(flag(), 0u);
    wc(GTE_C_ZSF4, 0x7FFF);
    run(GTE_CMD_AVSZ4);
    EXPECT_EQ(rd(GTE_OTZ), 0xFFFFu);
    EXPECT_EQ(flag(), bit(31) | bit(18));
}

TEST_F(GteCmd, GpfAndGplSetNoMacOverflow)
{
    wd(GTE_IR0, 0x7FFF);
    wd(GTE_IR1, 0x7FFF);
    run(GTE_CMD_GPF);
    EXPECT_EQ(rd(GTE_MAC1), 0x3FFF0001u);
    EXPECT_EQ(rd(GTE_IR1), 0x7FFFu);
    // Bit 24 is the IR1 limit and bit 21 the red limit, since MAC1 / 16 is far above 255.
    EXPECT_EQ(flag(), bit(31) | bit(24) | bit(21));

    // MAC1 * 0x1000 + IR1 * IR0 passes 2^43: the sum wraps in 32 bits, unflagged.
    wd(GTE_MAC1, 0x7FFFFFFF);
    // This relies on GPF having left IR1 at 0x7FFF. The 32-bit result is 0x8003FFEF, which is
    // negative, so IR1 and red now hit their lower limits and set the same flag bits as before.
    run(GTE_CMD_GPL | SF);
    EXPECT_EQ(flag() & 0x7E000000u, 0u);
    EXPECT_EQ(rd(GTE_MAC1), 0x7FFFFFFFu + ((0x7FFFu * 0x7FFFu) >> 12));
    EXPECT_EQ(rd(GTE_IR1), 0xFFFF8000u);
    EXPECT_EQ(flag(), bit(31) | bit(24) | bit(21));
}

TEST_F(GteCmd, ColourFifoAndDepthCue)
{
    // DPCS with IR0 = 0 keeps the colour; IR0 = 0x1000 reaches the far colour.
    wd(GTE_RGBC, 0xAB302010);
    // Far colours carry four fraction bits, so these stand for 0x10, 0x20 and 0xFF. Red and green
    // match the source colour, and only blue changes below; the top byte 0xAB is carried through.
    wc(GTE_C_RFC, 0x100);
    wc(GTE_C_RFC + 1, 0x200);
    wc(GTE_C_RFC + 2, 0xFF0);
    run(GTE_CMD_DPCS | SF);
    EXPECT_EQ(rd(GTE_RGB2), 0xAB302010u);
    wd(GTE_IR0, 0x1000);
    run(GTE_CMD_DPCS | SF);
    EXPECT_EQ(rd(GTE_RGB1), 0xAB302010u);
    EXPECT_EQ(rd(GTE_RGB2), 0xABFF2010u);
    EXPECT_EQ(flag(), 0u);
}

TEST_F(GteCmd, UnassignedCommandsChangeNothingAndAreCounted)
{
    for (unsigned r = 0; r < 32; ++r) {
        wd(r, 0x01234567u * (r + 1));
        wc(r, 0x89ABCDEFu * (r + 3));
    }
    // A command that ran would clear FLAG, so a nonzero value must survive. Its low 12 bits always
    // read as zero, which turns 0x293 into 0x000 below.
    wc(GTE_C_FLAG, 0xEFE14293);
    const CPUState before = ctx;
    // The counter is shared beyond this fixture, so the test compares the increase, not the total.
    const uint64_t count = gte_unassigned_command_count();
    ::testing::internal::CaptureStderr();
    // Only the low six bits select the command: 0x40 and 0x1FFFFC0 both decode as command 0x00.
    for (uint32_t word : {0x00u, 0x40u, 0x02u, 0x1Au, 0x3Cu, 0x1FFFFC0u})
        run(word);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::memcmp(before.cop2_data, ctx.cop2_data, sizeof ctx.cop2_data), 0);
    EXPECT_EQ(std::memcmp(before.cop2_ctrl, ctx.cop2_ctrl, sizeof ctx.cop2_ctrl), 0);
    EXPECT_EQ(flag(), 0xEFE14000u);
    EXPECT_EQ(gte_unassigned_command_count(), count + 6);
    EXPECT_NE(err.find("quarrin: WARNING: GTE command 0x00"), std::string::npos) << err;
    EXPECT_EQ(err.find("WARNING", err.find("WARNING") + 1), std::string::npos) << "reported once: " << err;
    for (uint32_t c = 0; c < 64; ++c)
        EXPECT_EQ(gte_command_name(c) != nullptr,
                  c == 0x01 || c == 0x06 || c == 0x0C || (c >= 0x10 && c <= 0x14) || c == 0x16 || c == 0x1B ||
                      c == 0x1C || c == 0x1E || c == 0x20 || c == 0x28 || c == 0x29 || c == 0x2A || c == 0x2D ||
                      c == 0x2E || c == 0x30 || c == 0x3D || c == 0x3E || c == 0x3F)
            << c;
}

int s_hook_calls = 0;
// A nonzero return asks for the transform to be restored after the command, and zero keeps the
// change. OFX serves here as the switch between the two.
int hook_moves_translation(CPUState* ctx, uint32_t)
{
    ++s_hook_calls;
    ctx->cop2_ctrl[GTE_C_TRX] = 0x100;  // this command projects with TRX = 0x100
    return ctx->cop2_ctrl[GTE_C_OFX] == 0 ? 1 : 0;
}

TEST_F(GteCmd, ProjectionHookMayChangeAndRestoreTheTransform)
{
    // The hook is a global pointer, so it must be cleared at the end or later tests would project
    // through it. The checks use EXPECT, not ASSERT, so a failure still reaches that line.
    g_psx_projection_command = hook_moves_translation;
    wc(GTE_C_H, 0x100);
    wc(GTE_C_TRX + 2, 0x200);
    wc(GTE_C_TRX, 7);
    run(GTE_CMD_RTPS | SF);
    // The rotation and V0 are zero, so IR1 is simply TRX.
    EXPECT_EQ(rd(GTE_IR1), 0x100u) << "the hook's translation was used";
    EXPECT_EQ(gte_read_ctrl(&ctx, GTE_C_TRX), 7u) << "and undone";
    wc(GTE_C_OFX, 1);
    run(GTE_CMD_RTPT | SF);
    EXPECT_EQ(gte_read_ctrl(&ctx, GTE_C_TRX), 0x100u) << "kept when the hook asks";
    run(GTE_CMD_NCLIP);
    // This MVMVA uses the same rotation and translation as a projection, yet must not call the
    // hook. The count of 2 also shows that RTPT calls it once, not once per vertex.
    run(mvmva(0, 0, 0));
    EXPECT_EQ(s_hook_calls, 2) << "only projections call the hook";
    g_psx_projection_command = nullptr;
}

}  // namespace
