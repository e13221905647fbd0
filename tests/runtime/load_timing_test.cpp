// Load timing by region, the slow load paths and their switches.
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/kit/fixture_fn.h"
#include "tests/kit/guest_memory.h"

namespace {

class LoadTiming : public ::testing::Test {
protected:
    void SetUp() override
    {
        qtest::boot_memory(dir);
        psx_cycles_reset_for_boot();
        psx_cpu_state_init(&c);
        psx_next_service_cycle = 1ull << 40;
    }
    // Cycles charged by the address-dependent part of a load.
    uint64_t readmem(uint32_t addr, uint32_t width, bool pending)
    {
        c.load_last_target = pending ? 8 : 32;
        const uint64_t before = psx_get_cycle_count();
        psx_cyc_readmem(&c, addr & 0x1FFFFFFF, width, 2, 9);
        return psx_get_cycle_count() - before;
    }
    qtest::TempDir dir;
    CPUState c;
};

TEST_F(LoadTiming, CostByRegion)
{
    struct Case {
        const char* what;
        uint32_t addr, width;
        uint64_t charge;  // nothing pending
        uint32_t credit;
    } cases[] = {
        {"RAM", 0x80000100, 4, 7, 5},
        {"RAM mirror", 0x00600100, 2, 7, 5},
        {"scratchpad", 0x1F800010, 4, 0, 0},
        {"BIOS", 0xBFC00000, 4, 4, 2},
        {"SPU word", 0x1F801C00, 4, 40, 38},
        {"SPU half", 0x1F801C02, 2, 20, 18},
        {"CD-ROM byte", 0x1F801801, 1, 10, 8},
        {"CD-ROM word", 0x1F801800, 4, 28, 26},
        {"timers", 0x1F801100, 4, 5, 3},
        {"I_STAT", 0x1F801070, 4, 5, 3},
        {"GPU", 0x1F801814, 4, 5, 3},
        {"other I/O", 0x1F801200, 4, 4, 2},
        {"expansion", 0x1F000000, 4, 4, 2},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(readmem(k.addr, k.width, false), k.charge) << k.what;
        EXPECT_EQ(c.load_commit_credit, k.credit) << k.what;
        EXPECT_EQ(c.load_pending_target, 9) << k.what;
        EXPECT_EQ(readmem(k.addr, k.width, true), k.charge == 0 ? 0 : k.charge - 2) << k.what << " after a load";
    }
}

TEST_F(LoadTiming, SlowWordLoadIsAStepPlusTheRegionCost)
{
    g_psx_cyc_bb_defer = 1;
    EXPECT_EQ(psx_cyc_load_word_slow(&c, 0xBFC00004, 8, FX_R(4)), qtest::bios_word(1));
    EXPECT_EQ(psx_get_cycle_count(), 1u + 4u);
    psx_cyc_step(&c, 0);  // delay slot: the target receives the cost as credits
    EXPECT_EQ(c.load_credit[8], 2);
    EXPECT_EQ(c.load_credit_index, 8);
    // A byte load from RAM: the same model, read directly.
    psx_write_byte(0x80000123, 0x9A);
    const uint64_t before = psx_get_cycle_count();
    EXPECT_EQ(psx_cyc_load_byte(&c, 0x80000123, 10, 0), 0x9Au);
    // Its step is paid by a credit; the delay slot already committed the
    // earlier load, so none is pending: 2 + 3 + 2.
    EXPECT_EQ(psx_get_cycle_count() - before, 0u + 7u);
    g_psx_cyc_bb_defer = 0;
}

TEST_F(LoadTiming, Lwc2ReadIsChargedButTakesNoStep)
{
    psx_write_word(0x80000200, 0x01020304);
    c.load_last_target = 32;  // as after any step
    EXPECT_EQ(psx_cyc_lwc2_read(&c, 0x80000200), 0x01020304u);
    EXPECT_EQ(psx_get_cycle_count(), 1u + 3u + 2u);
    EXPECT_EQ(c.load_pending_target, 32);
}

TEST(LoadTimingEnv, LoadDelayOffChargesSlowLoadsNothingButLwc2Still)
{
    setenv("PSX_LOAD_DELAY", "0", 1);
    qtest::TempDir dir;
    qtest::boot_memory(dir);
    CPUState c;
    psx_cycles_reset_for_boot();
    psx_cpu_state_init(&c);
    psx_next_service_cycle = 1ull << 40;
    EXPECT_EQ(psx_cyc_load_word_slow(&c, 0xBFC00000, 8, 0), qtest::bios_word(0));
    EXPECT_EQ(psx_get_cycle_count(), 0u);
    psx_cyc_lwc2_read(&c, 0x80000000);
    EXPECT_EQ(psx_get_cycle_count(), 4u) << "base 1 + RAM 3 (the fresh context's last target is 0)";
}

TEST(LoadTimingEnv, MmioWaitOffLeavesTheBaseAndPollProofAddsToRamOnly)
{
    setenv("PSX_MMIO_WAIT", "0", 1);
    setenv("PSX_POLL_PROOF", "3", 1);
    qtest::TempDir dir;
    qtest::boot_memory(dir);
    CPUState c;
    psx_cycles_reset_for_boot();
    psx_cpu_state_init(&c);
    psx_next_service_cycle = 1ull << 40;
    const auto cost = [&](uint32_t a) {
        c.load_last_target = 8;
        const uint64_t before = psx_get_cycle_count();
        psx_cyc_readmem(&c, a, 4, 2, 9);
        return psx_get_cycle_count() - before;
    };
    EXPECT_EQ(cost(0x1F801100), 2u) << "timer read: base only";
    EXPECT_EQ(cost(0x1F801C00), 2u);
    EXPECT_EQ(cost(0x00000100), 5u + 3u) << "RAM keeps its wait, plus the poll proof";
    EXPECT_EQ(cost(0x1FC00000), 2u) << "ROM: no poll proof";
}

}  // namespace
