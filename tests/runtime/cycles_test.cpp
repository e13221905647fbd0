// Guest time: batching, the catch-up loop, deadlines, windows, section 6.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/memory.h"

namespace {

// Six recording devices in place of the real ones. Device 4 (the vblank
// counter's slot) can be given an event `vblank_at` cycles after boot.
struct Step {
    int device;
    uint32_t cycles;
};
// One entry for each advance call, in call order, over all six devices.
std::vector<Step> g_log;
uint64_t g_vblank_at = 0;       // 0: no event
uint64_t g_dev_time[6];         // cycles each device has been advanced

// The device number is a template parameter because the table holds plain functions without a
// context argument: each slot needs a function of its own that knows its number.
template <int D>
void rec_advance(uint32_t n)
{
    g_log.push_back({D, n});
    g_dev_time[D] += n;
}
// Cycles from the device's own time to its event, or 0xFFFFFFFF for none. With an event at 5 and
// the device at 4 the answer is 1.
template <int D>
uint32_t rec_query()
{
    if (D != 4 || g_vblank_at == 0) return 0xFFFFFFFFu;
    const uint64_t t = g_dev_time[4];
    // An event reached or passed counts as none; the subtraction below would otherwise give zero
    // or wrap around.
    if (t >= g_vblank_at) return 0xFFFFFFFFu;
    return (uint32_t)(g_vblank_at - t);
}
const PsxServiceDevice kRecording[6] = {
    {rec_advance<0>, rec_query<0>}, {rec_advance<1>, rec_query<1>}, {rec_advance<2>, rec_query<2>},
    {rec_advance<3>, rec_query<3>}, {rec_advance<4>, rec_query<4>}, {rec_advance<5>, rec_query<5>},
};

// Puts the recording devices in the service table around each test and restarts their log and
// clocks.
class Cycles : public ::testing::Test {
protected:
    void SetUp() override
    {
        psx_cycles_reset_for_boot();
        psx_devices_set_service_table(kRecording);
        g_log.clear();
        g_vblank_at = 0;
        // Device clocks restart together with the cycle counter, because the event time is counted
        // from boot.
        for (auto& t : g_dev_time) t = 0;
    }
    // Takes the recording devices out again, so later tests in this process do not write to the
    // log.
    void TearDown() override { psx_devices_set_service_table(nullptr); }

    // Steps of the log as "d:n" per device, grouped by rounds of six.
    static std::vector<uint32_t> rounds()
    {
        std::vector<uint32_t> r;
        for (size_t i = 0; i < g_log.size(); i += 6) {
            for (int d = 0; d < 6; d++) {
                EXPECT_LT(i + d, g_log.size());
                // A round cut short fails the check above but is not read past the end of the log.
                if (i + d < g_log.size()) {
                    EXPECT_EQ(g_log[i + d].device, d) << "devices step in the fixed order";
                    EXPECT_EQ(g_log[i + d].cycles, g_log[i].cycles);
                }
            }
            r.push_back(g_log[i].cycles);
        }
        return r;
    }
};

TEST_F(Cycles, BatchCommitsAtTheDeadlineAndServicesEveryDeviceOnceInOrder)
{
    psx_next_service_cycle = 10;
    psx_cyc_charge(3);
    psx_cyc_charge(3);
    psx_cyc_charge(3);
    EXPECT_EQ(psx_cycle_count, 0u);
    EXPECT_EQ(g_psx_cyc_batch, 9u);
    EXPECT_EQ(g_psx_cyc_batch_limit, 10u);
    EXPECT_EQ(psx_get_cycle_count(), 9u);
    EXPECT_TRUE(g_log.empty());

    // 9 + 3 = 12 passes the limit of 10. The whole batch is committed, not just the part up to the
    // deadline, so the devices advance by 12 in one step.
    psx_cyc_charge(3);
    EXPECT_EQ(psx_cycle_count, 12u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(rounds(), std::vector<uint32_t>{12});
    EXPECT_EQ(psx_devices_synced_cycle(), 12u);
    // No event ahead: the deadline is the longest allowed.
    EXPECT_EQ(psx_next_service_cycle, 12u + 0x4000);
}

TEST_F(Cycles, ReachedDeadlineCommitsEveryCharge)
{
    psx_next_service_cycle = 0;
    psx_cyc_charge(2);
    EXPECT_EQ(psx_cycle_count, 2u);  // limit 1: committed at once, service ran
    EXPECT_EQ(rounds(), std::vector<uint32_t>{2});
    // Far deadline: the batch limit is capped at 64.
    psx_cyc_charge(1);
    EXPECT_EQ(g_psx_cyc_batch_limit, 64u);
    EXPECT_EQ(psx_cycle_count, 2u);
}

TEST_F(Cycles, CatchUpStepsToTheCycleBeforeAnEventThenTheEventCycleAlone)
{
    g_vblank_at = 5;
    // The first query answers 5, so 4 cycles go at once. The next answers 1, and that cycle is
    // stepped alone. After it no event is left, and the remaining 95 go together.
    psx_advance_cycles(100);
    // 4, then the vblank's own cycle, then the rest.
    EXPECT_EQ(rounds(), (std::vector<uint32_t>{4, 1, 95}));
    EXPECT_EQ(psx_cycle_count, 100u);
    for (uint64_t t : g_dev_time) EXPECT_EQ(t, 100u);
}

TEST_F(Cycles, DeadlineFollowsTheNearestEvent)
{
    g_vblank_at = 300;
    psx_advance_cycles(100);
    // At cycle 100 the event is 200 away, nearer than the longest wait of 0x4000, so the deadline
    // is 100 + 200.
    EXPECT_EQ(psx_next_service_cycle, 300u);
}

TEST_F(Cycles, InsideTranslatedCodeTheBatchHasNoLimitUntilFlushed)
{
    psx_next_service_cycle = 10;
    // While this is set, passing the deadline of 10 commits nothing; the devices see the time only
    // at the explicit flush.
    g_psx_cyc_bb_defer = 1;
    for (int i = 0; i < 100; i++) psx_cyc_charge(1);
    EXPECT_EQ(psx_cycle_count, 0u);
    EXPECT_EQ(psx_get_cycle_count(), 100u);
    psx_cyc_batch_flush();
    EXPECT_EQ(psx_cycle_count, 100u);
    EXPECT_EQ(rounds(), std::vector<uint32_t>{100});
}

TEST_F(Cycles, LocalAccumulatorAbsorbsChargesUntilFlushed)
{
    psx_next_service_cycle = 1000;
    uint32_t acc = 0;
    // Charges now go to the caller's variable instead of the batch, and the cycle count still
    // includes them.
    g_psx_cyc_local_acc = &acc;
    psx_cyc_charge(5);
    psx_cyc_charge(7);
    EXPECT_EQ(acc, 12u);
    EXPECT_EQ(psx_cycle_count, 0u);
    EXPECT_EQ(psx_get_cycle_count(), 12u);
    // A charge that would pass the cap commits what was held, keeps the new charge.
    psx_cyc_charge(0x0FFFFFFF);
    EXPECT_EQ(psx_cycle_count, 12u);
    EXPECT_EQ(acc, 0x0FFFFFFFu);
    EXPECT_EQ(g_psx_cyc_local_acc, &acc);
    psx_cyc_batch_flush();
    EXPECT_EQ(acc, 0u);
    EXPECT_EQ(g_psx_cyc_local_acc, &acc);
    EXPECT_EQ(psx_cycle_count, 12u + 0x0FFFFFFF);
    // The accumulator is a local variable, so the global pointer has to be cleared before it goes
    // out of scope.
    g_psx_cyc_local_acc = nullptr;
}

TEST_F(Cycles, BatchOverflowCommitsTheOlderPartFirst)
{
    g_psx_cyc_bb_defer = 1;
    psx_cyc_charge(0xFFFFFFF0u);
    // The 32-bit batch cannot hold the sum: 0xFFFFFFF0 + 0x20 would wrap to 0x10 and lose 2^32
    // cycles.
    psx_cyc_charge(0x20);
    EXPECT_EQ(psx_cycle_count, 0xFFFFFFF0ull + 0x20);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    g_psx_cyc_bb_defer = 0;
}

TEST_F(Cycles, MmioSyncBringsDevicesToTheExactCycle)
{
    psx_next_service_cycle = 1000;
    psx_cyc_charge(7);  // in the batch
    psx_devices_mmio_sync();
    EXPECT_EQ(psx_cycle_count, 7u);
    EXPECT_EQ(psx_devices_synced_cycle(), 7u);
    EXPECT_EQ(rounds(), std::vector<uint32_t>{7});
    // Already in sync: only the deadline is recomputed.
    g_log.clear();
    g_vblank_at = 20;
    psx_devices_mmio_sync();
    EXPECT_TRUE(g_log.empty());
    // The devices stand at 7 and the query answers 13, which gives 20.
    EXPECT_EQ(psx_next_service_cycle, 20u);
}

uint64_t g_overrun_limit = 0;
int g_overrun_calls = 0;
// The window takes a plain function pointer, so the callback leaves its results in globals.
void on_overrun(uint64_t limit)
{
    g_overrun_limit = limit;
    g_overrun_calls++;
}

TEST_F(Cycles, FreezeWindowRestoresTimeAndCallsItsOverrunOnce)
{
    psx_advance_cycles(50);
    g_log.clear();
    psx_next_service_cycle = 60;
    psx_cyc_charge(3);  // left in the batch across the window
    PsxCycleWindow w;
    ASSERT_EQ(psx_cycle_freeze_begin(&w, 1000, on_overrun), 1);
    EXPECT_EQ(g_psx_render_pass_active, 1);
    EXPECT_EQ(psx_cycle_freeze_begin(&w, 1000, on_overrun), 0) << "windows do not nest";
    // The charges come to 4000 and the advances to 40000, far past the limit of 1000, yet the
    // callback may run only once.
    for (int i = 0; i < 40; i++) psx_cyc_charge(100);
    for (int i = 0; i < 400; i++) psx_advance_cycles(100);
    EXPECT_EQ(g_overrun_calls, 1);
    EXPECT_EQ(g_overrun_limit, 1000u);
    EXPECT_TRUE(g_log.empty()) << "no device runs while guest time is frozen";
    psx_cycle_freeze_end(&w);
    EXPECT_EQ(psx_cycle_count, 50u);
    // The batch, the deadline and the committed count return to their values at the start, so the
    // 3 pending cycles are neither lost nor committed.
    EXPECT_EQ(g_psx_cyc_batch, 3u);
    EXPECT_EQ(psx_next_service_cycle, 60u);
    EXPECT_EQ(g_psx_render_pass_active, 0);
    EXPECT_EQ(g_psx_guest_time_frozen, 0);
}

TEST_F(Cycles, UnchargedWindowRollsBackUnlessItRanPastItsLimit)
{
    psx_advance_cycles(10);
    PsxCycleWindow w;
    ASSERT_EQ(psx_cycle_uncharged_begin(&w, 1000), 1);
    EXPECT_EQ(g_psx_render_pass_active, 0);
    // 500 cycles stay below the limit of 1000, so the end can still take the time back and returns
    // 1.
    psx_advance_cycles(500);
    EXPECT_EQ(psx_cycle_uncharged_end(&w), 1);
    EXPECT_EQ(psx_cycle_count, 10u);

    g_log.clear();
    ASSERT_EQ(psx_cycle_uncharged_begin(&w, 1000), 1);
    for (int i = 0; i < 200; i++) psx_advance_cycles(100);  // passes the first deadline after 1000
    EXPECT_EQ(g_psx_guest_time_frozen, 0) << "thawed at the first deadline past the limit";
    EXPECT_FALSE(g_log.empty()) << "devices are serviced again once thawed";
    const uint64_t kept = psx_cycle_count;
    // Once devices have run on the new time it cannot be taken back: the end returns 0 and all 200
    // * 100 cycles stay.
    EXPECT_EQ(psx_cycle_uncharged_end(&w), 0);
    EXPECT_EQ(psx_cycle_count, kept);
    EXPECT_EQ(kept, 10u + 20000);
}

TEST_F(Cycles, Section6RoundTripsAndRefusesOtherSizes)
{
    psx_next_service_cycle = 1u << 20;
    psx_advance_cycles(0x1234);
    psx_cyc_charge(5);  // the writer flushes first
    // One byte more than the section, so the refused length 9 stays inside the buffer.
    uint8_t buf[9] = {};
    ASSERT_EQ(psx_cycles_snapshot_bytes(), 8u);
    psx_cycles_snapshot_write(buf);
    // 0x1234 + 5 = 0x1239, lowest byte first.
    EXPECT_EQ(buf[0], 0x39);
    EXPECT_EQ(buf[1], 0x12);

    psx_cycles_reset_for_boot();
    EXPECT_EQ(psx_cycles_snapshot_read(buf, 7), 0);
    EXPECT_EQ(psx_cycles_snapshot_read(buf, 9), 0);
    EXPECT_EQ(psx_cycle_count, 0u);
    EXPECT_EQ(psx_cycles_snapshot_read(buf, 8), 1);
    EXPECT_EQ(psx_cycle_count, 0x1239u);
}

TEST_F(Cycles, ResyncAfterRestoreResetsTimingFieldsAndCountsDevicesCurrent)
{
    CPUState c;
    psx_cpu_state_init(&c);
    c.muldiv_ready_cycle = 5;
    c.gte_ready_cycle = 9;
    c.load_credit[3] = 4;
    c.load_credit_index = 3;
    c.load_commit_credit = 5;
    psx_cycle_count = 7777;
    // Cycles pending from before the restore must be dropped, not added: the expected time is
    // 7777, not 7789.
    g_psx_cyc_batch = 12;
    g_psx_cyc_bb_defer = 2;
    psx_cycles_resync_after_restore(&c);
    EXPECT_EQ(c.muldiv_ready_cycle, 7777u);
    EXPECT_EQ(c.gte_ready_cycle, 7777u);
    EXPECT_EQ(c.load_credit[3], 0);
    EXPECT_EQ(c.load_credit_index, 0);
    EXPECT_EQ(c.load_last_target, 32);
    EXPECT_EQ(c.load_pending_target, 32);
    EXPECT_EQ(c.load_commit_credit, 0u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
    EXPECT_EQ(psx_devices_synced_cycle(), 7777u);
    // A deadline already reached, so the next charge commits at once and works out a new one.
    EXPECT_EQ(psx_next_service_cycle, 0u);
    EXPECT_EQ(c.read32, psx_read_word) << "accessors untouched";
}

TEST_F(Cycles, ConservativeSteppingAdvancesDevicesOneCycleAtATime)
{
    setenv("PSX_EVENT_STEP_CONSERVATIVE", "1", 1);
    psx_event_step_conservative_env_init();
    psx_cyc_charge(3);
    EXPECT_EQ(psx_cycle_count, 3u);
    EXPECT_EQ(rounds(), (std::vector<uint32_t>{1, 1, 1}));
    // The deadline stays at zero in this mode, so each later charge is serviced at once as well.
    EXPECT_EQ(psx_next_service_cycle, 0u);
    // The flag is a global that the fixture does not clear; left set, it would change the steps of
    // later tests.
    g_event_step_conservative = 0;
}

}  // namespace
