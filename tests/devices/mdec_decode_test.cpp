// Decoded output against the independent reference of the fixture, and the
// block decoder's rules for coefficients, padding and stop reasons.
#include <gtest/gtest.h>

#include <cstring>

#include "devices/mdec/kernels.h"
#include "devices/mdec/mdec.h"
#include "devices/mdec/state.h"
#include "runtime/cycles.h"
#include "tests/devices/mdec_fixture.h"

using namespace mdec_test;

namespace {

RefTables standard_tables()
{
    RefTables t;
    std::memcpy(t.lum, kStandardQuant, 64);
    std::memcpy(t.col, kStandardQuant, 64);
    std::memcpy(t.idct, kStandardIdct, sizeof t.idct);
    return t;
}

// Distinct, uneven tables, so that a swapped table or a transposed matrix shows.
RefTables odd_tables()
{
    RefTables t;
    uint32_t r = 12345;
    for (int i = 0; i < 64; ++i) {
        r = r * 1103515245u + 12345u;
        t.lum[i] = (uint8_t)(1 + (r >> 16) % 60);
        t.col[i] = (uint8_t)(1 + (r >> 8) % 90);
        t.idct[i] = (int16_t)(r >> 8);
    }
    t.lum[5] = 0;  // a zero entry takes the unscaled path
    return t;
}

void load(const RefTables& t)
{
    mdec_init();
    reset_decoder();
    upload_quant(t.lum, t.col);
    upload_idct(t.idct);
}

struct Case {
    const char* name;
    int depth;
    bool is_signed;
    bool bit15;
    int max_ac;  // 0: DC-only blocks
    bool odd;
    bool simd;
};

class MdecDecodeAgainstReference : public ::testing::TestWithParam<Case> {};

TEST_P(MdecDecodeAgainstReference, OutputEqualsReference)
{
    const Case& c = GetParam();
    mdec_kernels::select_kernels(c.simd);
    const RefTables t = c.odd ? odd_tables() : standard_tables();
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        load(t);
        const int blocks = c.depth <= 1 ? 40 : 6 * 12;
        const std::vector<uint16_t> s = random_stream(seed, blocks, c.max_ac);
        const std::vector<uint8_t> want = reference_decode(padded(s), c.depth, c.is_signed, c.bit15, t);
        ASSERT_FALSE(want.empty());
        const std::vector<uint8_t> got = decode(s, c.depth, c.is_signed, c.bit15);
        ASSERT_EQ(got.size(), want.size()) << "seed " << seed;
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], want[i]) << "seed " << seed << " byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, MdecDecodeAgainstReference,
    ::testing::Values(Case{"mono8_dc", 1, false, false, 0, false, true}, Case{"mono8", 1, false, false, 20, false, true},
                      Case{"mono4_signed", 0, true, false, 40, true, true},
                      Case{"rgb24_dc", 2, false, false, 0, false, true}, Case{"rgb24", 2, false, false, 20, false, true},
                      Case{"rgb24_signed_odd", 2, true, false, 63, true, true},
                      Case{"rgb15_dc", 3, false, true, 0, false, true}, Case{"rgb15", 3, false, false, 20, false, true},
                      Case{"rgb15_signed_bit15_odd", 3, true, true, 63, true, true},
                      Case{"rgb24_scalar", 2, false, false, 30, true, false},
                      Case{"rgb15_scalar", 3, true, false, 30, true, false},
                      Case{"mono_scalar", 1, true, false, 30, true, false}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Coefficients of one block, read straight from the block decoder.
struct Coefficients {
    mdec_kernels::Block b;
    uint32_t pos = 0;
    bool decoded = false;
    bool has_ac = false;
};

Coefficients coefficients(const std::vector<uint16_t>& in, const uint8_t* table)
{
    Coefficients c;
    c.decoded = mdec_detail::rle_block(c.b, table, in.data(), c.pos, (uint32_t)in.size(), c.has_ac);
    return c;
}

TEST(MdecBlockDecoder, DcAndAcScaling)
{
    uint8_t table[64];
    std::memset(table, 2, sizeof table);
    // DC 1 with table[0] = 2: 1 * 2 * 16, 8 nearer zero; the scale bits do not apply to it.
    EXPECT_EQ(coefficients({0xFC01, 0xFE00}, table).b.v[0], 24);
    EXPECT_EQ(coefficients({0x03FF, 0xFE00}, table).b.v[0], -24);  // -1
    table[0] = 0;
    EXPECT_EQ(coefficients({0x0001, 0xFE00}, table).b.v[0], 32);
    EXPECT_EQ(coefficients({0x0200, 0xFE00}, table).b.v[0], -16384);  // -512 * 32

    // AC at zig-zag 1 (storage index 8: column 1, row 0), scale 3, table 2:
    // v * 6 = 30 -> low bits cleared 24 -> * 2 = 48 -> 40.
    table[0] = 2;
    Coefficients c = coefficients({0x0C00, 0x0005, 0xFE00}, table);
    EXPECT_EQ(c.b.v[8], 40);
    EXPECT_TRUE(c.has_ac);
    // Negative: -5 * 6 = -30 -> -32 -> -64 -> -56.
    EXPECT_EQ(coefficients({0x0C00, 0x03FB, 0xFE00}, table).b.v[8], -56);
    // Scale 0 gives v * 32 without the table.
    EXPECT_EQ(coefficients({0x0000, 0x0005, 0xFE00}, table).b.v[8], 160);
    // Large values clamp.
    std::memset(table, 255, sizeof table);
    EXPECT_EQ(coefficients({0xFC00, 0x01FF, 0xFE00}, table).b.v[8], 16383);
    // A run of 2 reaches zig-zag 3 (storage 2: column 0, row 2).
    std::memset(table, 1, sizeof table);
    EXPECT_EQ(coefficients({0x0400, 0x0801, 0xFE00}, table).b.v[2], (int16_t)(((1 * 1) & ~7) * 2 - 8));
}

TEST(MdecBlockDecoder, PaddingRunsAndEnds)
{
    uint8_t table[64];
    std::memset(table, 1, sizeof table);
    // Padding before the DC word is skipped; the end-of-block word is consumed.
    Coefficients c = coefficients({0xFE00, 0xFE00, 0x0001, 0xFE00, 0x0007}, table);
    EXPECT_TRUE(c.decoded);
    EXPECT_EQ(c.pos, 4u);
    EXPECT_FALSE(c.has_ac);
    EXPECT_EQ(c.b.v[0], 8);

    // Only padding left: the last 0xFE00 is the DC word (-512, scale 63).
    c = coefficients({0xFE00, 0xFE00}, table);
    EXPECT_TRUE(c.decoded);
    EXPECT_EQ(c.pos, 2u);
    EXPECT_EQ(c.b.v[0], -512 * 16 + 8);

    // A run that carries past 63 ends the block and is consumed, unstored.
    c = coefficients({0x0001, 0xFC05, 0x0009}, table);
    EXPECT_EQ(c.pos, 2u);
    EXPECT_FALSE(c.has_ac);

    // Reaching 63 ends the block without consuming more.
    c = coefficients({0x0401, 0xF805, 0xFE00}, table);  // run 62 -> k = 63
    EXPECT_EQ(c.pos, 2u);
    EXPECT_EQ(c.b.v[63], (int16_t)((5 & ~7) * 2 - 8));

    // Nothing left: no block, nothing consumed.
    std::vector<uint16_t> none;
    uint16_t dummy = 0;
    mdec_kernels::Block b;
    uint32_t pos = 0;
    bool ac = true;
    EXPECT_FALSE(mdec_detail::rle_block(b, table, &dummy, pos, 0, ac));
    EXPECT_EQ(pos, 0u);
}

std::vector<uint16_t> dc_blocks(int n)
{
    std::vector<uint16_t> s;
    for (int i = 0; i < n; ++i) {
        s.push_back((uint16_t)(0x0400 | (i * 7 & 0x1FF)));
        s.push_back(0xFE00);
    }
    return s;
}

MdecDebugState state()
{
    MdecDebugState d;
    mdec_debug_get_state(&d);
    return d;
}

TEST(MdecDecodeStops, ColourStreamEndingInsideAMacroblockKeepsTheCompleteOnes)
{
    const RefTables t = standard_tables();
    load(t);
    // Two whole macroblocks, then Cr and Cb of a third: the data ends before Y1.
    std::vector<uint16_t> s = dc_blocks(6 * 2 + 2);
    ASSERT_EQ(s.size() % 2, 0u);
    const uint64_t before = g_mdec_decode_count;
    const std::vector<uint8_t> got = decode(s, 2, false, false);
    EXPECT_EQ(got.size(), 2u * 768u);
    EXPECT_EQ(got, reference_decode(s, 2, false, false, t));
    const MdecDebugState d = state();
    EXPECT_EQ(d.decode_stop_reason, 4u);
    EXPECT_EQ(d.decode_macroblocks, 2u);
    EXPECT_EQ(d.decode_blocks, 14u);
    EXPECT_EQ(d.decode_end_position, (uint32_t)s.size());
    EXPECT_EQ(d.decode_start_halfwords, (uint32_t)s.size());
    EXPECT_EQ(g_mdec_decode_count, before + 1);

    // At a macroblock boundary the reason is 1; inside, one more than the block
    // that could not start (Cb 3, Y1 4 ... Y4 7).
    for (int extra = 0; extra < 6; ++extra) {
        load(t);
        std::vector<uint16_t> e = dc_blocks(6 + extra);
        decode(e, 3, false, false);
        EXPECT_EQ(state().decode_stop_reason, extra == 0 ? 1u : (uint32_t)extra + 2) << extra;
        EXPECT_EQ(state().decode_macroblocks, 1u);
    }
}

TEST(MdecDecodeStops, MonochromeAndActivity)
{
    load(standard_tables());
    psx_cycle_count = 5'000'000;
    decode(dc_blocks(3), 1, false, false);
    EXPECT_EQ(state().decode_stop_reason, 1u);
    EXPECT_EQ(state().decode_macroblocks, 3u);
    // Monochrome decodes do not count as movie activity.
    EXPECT_EQ(mdec_recently_active(30), 0);
    EXPECT_EQ(mdec_color_age_cycles(), -1);

    decode(dc_blocks(6), 3, false, false);
    EXPECT_EQ(mdec_last_color_decode_cycle, 5'000'000u);
    const int64_t window8 = 8 * 338688 + 169344;
    psx_cycle_count += (uint64_t)window8;
    EXPECT_EQ(mdec_recently_active(8), 1);
    EXPECT_EQ(mdec_color_age_cycles(), window8);
    psx_cycle_count += 1;
    EXPECT_EQ(mdec_recently_active(8), 0);
    EXPECT_EQ(mdec_recently_active(30), 1);
    EXPECT_EQ(mdec_recently_active(-1), 0);
    // A decode cycle ahead of the clock (as after a clock rewind) is not recent.
    psx_cycle_count = 4'000'000;
    EXPECT_EQ(mdec_recently_active(1000), 0);
    EXPECT_EQ(mdec_color_age_cycles(), -1);
    EXPECT_EQ(mdec_get_decode_count(), g_mdec_decode_count);
}

TEST(MdecDecode, UntilAMatrixIsUploadedSamplesAreZero)
{
    mdec_init();
    reset_decoder();
    std::vector<uint16_t> s = random_stream(9, 6, 20);
    const std::vector<uint8_t> got = decode(s, 1, false, false);
    ASSERT_FALSE(got.empty());
    for (uint8_t b : got) ASSERT_EQ(b, 128);
}

}  // namespace
