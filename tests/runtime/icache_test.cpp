// Instruction-cache timing: fills, hits, uncached code, isolated stores, section 16.
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "tests/kit/fixture_fn.h"

namespace {

class ICache : public ::testing::Test {
protected:
    void SetUp() override
    {
        qfix::boot(&c);
        psx_next_service_cycle = 1u << 30;
    }
    uint64_t fetch(uint32_t a)
    {
        const uint64_t before = psx_get_cycle_count();
        psx_icache_fetch(&c, a);
        return psx_get_cycle_count() - before;
    }
    CPUState c;
};

TEST_F(ICache, LineFillHitAndPartialFill)
{
    EXPECT_EQ(fetch(0x80010000), 7u);
    EXPECT_EQ(fetch(0x80010000), 0u);
    EXPECT_EQ(fetch(0x8001000C), 0u) << "the whole line was filled";
    EXPECT_EQ(fetch(0x80010028), 5u) << "entered at its third word";
    EXPECT_EQ(fetch(0x8001002C), 0u);
    EXPECT_EQ(fetch(0x80010020), 7u) << "words before the entry stayed invalid";
    EXPECT_EQ(fetch(0x80011000), 7u) << "same index, other tag";
    EXPECT_EQ(fetch(0x80010000), 7u) << "evicted";
}

TEST_F(ICache, UncachedSegmentCostsFourEveryTime)
{
    EXPECT_EQ(fetch(0xBFC00000), 4u);
    EXPECT_EQ(fetch(0xBFC00000), 4u);
    EXPECT_EQ(fetch(0xA0010000), 4u);
}

TEST_F(ICache, MissEndsTheCreditsBeingSpent)
{
    c.load_credit_index = 8;
    c.load_credit[8] = 4;
    fetch(0x80010000);
    EXPECT_EQ(c.load_credit_index, 0);
    EXPECT_EQ(c.load_credit[8], 0);
}

TEST_F(ICache, IsolatedStoresSetOrClearTags)
{
    fetch(0x80010000);
    // Bit 11 with a non-zero low field; bit 2 clear stores 0 whatever the value.
    psx_icache_isc_store(0x801, 0x80010008, 0xFFFFFFFF);
    EXPECT_EQ(fetch(0x80010000), 7u) << "a store of 0 invalidates the whole line";
    psx_icache_isc_store(0x804, 0x80010040, 0xF);
    EXPECT_EQ(fetch(0x80010044), 0u) << "V = 0xF with bit 2 set validates the line";
    psx_icache_isc_store(0x800, 0x80010040, 0);  // low bits 0: ignored
    EXPECT_EQ(fetch(0x80010044), 0u);
}

TEST(ICacheEnv, SwitchedOffNoFetchCosts)
{
    setenv("PSX_ICACHE", "0", 1);
    CPUState c;
    qfix::boot(&c);
    psx_next_service_cycle = 1u << 30;
    psx_icache_fetch(&c, 0x80010000);
    psx_icache_fetch(&c, 0xBFC00000);
    EXPECT_EQ(psx_get_cycle_count(), 0u);
}

TEST_F(ICache, FixtureBlockFetchesOncePerLine)
{
    // Eight instructions from 0x80010008: lines at ...00 (entered at word 2) and ...10.
    struct Fx {
        static void fn(CPUState* ctx)
        {
            FX_BEGIN(ctx, 80010008);
            FX_START();
            FX_BLOCK(80010008);
            FX_NOP(80010008);
            FX_NOP(8001000C);
            FX_NOP(80010010);
            FX_NOP(80010014);
            FX_NOP(80010018);
            FX_JR(8001001C, 31);
            FX_NOP(80010020);
            FX_LEAVE();
            FX_END();
        }
    };
    c.gpr[31] = 0;
    Fx::fn(&c);
    // 5 + 7 + 7 for the three lines, one cycle per instruction.
    EXPECT_EQ(psx_cycle_count, 5u + 7u + 7u + 7u);
    const uint64_t second = psx_cycle_count;
    Fx::fn(&c);
    EXPECT_EQ(psx_cycle_count - second, 7u) << "all hits the second time";
}

TEST_F(ICache, Section16RoundTripsAndRefusesOtherSizes)
{
    fetch(0x80010000);
    ASSERT_EQ(psx_icache_snapshot_bytes(), 4096u);
    std::vector<uint8_t> buf(4097);
    psx_icache_snapshot_write(buf.data());
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(buf[2], 0x01);
    EXPECT_EQ(buf[3], 0x80);
    psx_icache_reset();
    EXPECT_EQ(psx_icache_snapshot_read(buf.data(), 4095), 0);
    EXPECT_EQ(psx_icache_snapshot_read(buf.data(), 4097), 0);
    EXPECT_EQ(fetch(0x80010000), 7u) << "refused: still reset";
    psx_icache_reset();
    ASSERT_EQ(psx_icache_snapshot_read(buf.data(), 4096), 1);
    EXPECT_EQ(fetch(0x80010000), 0u);
}

TEST_F(ICache, ShadowReplayRunsOnTheRecordedTags)
{
    ASSERT_EQ(psx_icache_shadow_record_begin(), 1);
    fetch(0x80010000);  // live tags now hold the line
    ASSERT_EQ(psx_icache_shadow_replay_begin(), 1);
    EXPECT_EQ(fetch(0x80010000), 7u) << "replay starts from the recorded tags";
    psx_icache_shadow_replay_end();
    EXPECT_EQ(fetch(0x80010000), 0u) << "live tags are back";
    EXPECT_EQ(psx_icache_shadow_replay_begin(), 0) << "not recorded";
}

}  // namespace
