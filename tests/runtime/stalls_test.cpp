// Multiply/divide and GTE waits.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "frontend/netplay.h"
#include "runtime/cycles.h"
#include "runtime/recompiled.h"
#include "tests/kit/fixture_fn.h"

namespace {

// Each test puts the CPU and the global cycle counters into a known state, runs one timing step
// and checks what it charged. The deadline for device service is moved far ahead so that no
// service falls into the measured cycles unless a test plans one.
class Stalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        qfix::boot(&c);
        psx_next_service_cycle = 1u << 30;
    }
    // Cycles charged by f.
    template <class F>
    uint64_t charged(F f)
    {
        // Counts only what f adds, so cycles that went by earlier in the test do not matter.
        const uint64_t before = psx_get_cycle_count();
        f();
        return psx_get_cycle_count() - before;
    }
    CPUState c;
};

// Latency comes in three steps: 7 cycles below 0x800, 10 below 0x100000, 14 from there on. The
// signed form judges a negative operand by its complement: 0xFFFFF800 becomes 0x7FF and takes 7,
// 0xFFFFF7FF becomes 0x800 and takes 10. Unsigned, both are simply large and take 14.
TEST_F(Stalls, MultLatencyDependsOnTheOperandMagnitude)
{
    struct Case {
        uint32_t rt, signed_lat, unsigned_lat;
    } cases[] = {
        {0, 7, 7},          {0x7FF, 7, 7},         {0x800, 10, 10},      {0xFFFFF, 10, 10},
        {0x100000, 14, 14}, {0xFFFFFFFF, 7, 14},   {0xFFFFF800, 7, 14},  {0xFFFFF7FF, 10, 14},
        {0x80000000, 14, 14},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(psx_mult_latency_s((int32_t)k.rt), k.signed_lat) << std::hex << k.rt;
        EXPECT_EQ(psx_mult_latency_u(k.rt), k.unsigned_lat) << std::hex << k.rt;
        EXPECT_EQ(psx_unit_mult_latency_s((int32_t)k.rt), k.signed_lat) << std::hex << k.rt << " in the unit";
        EXPECT_EQ(psx_unit_mult_latency_u(k.rt), k.unsigned_lat) << std::hex << k.rt << " in the unit";
    }
    // MULT with rs = 0x800 then an immediate MFLO waits 10: the time follows
    // rs (a small rt does not make it faster).
    psx_op_mult(&c, 0x800, 3);
    // The product is 0x800 * 3 = 0x1800. Nothing ran in between, so the full latency of 10 is
    // charged; had the 3 decided, it would be 7.
    EXPECT_EQ(charged([&] { EXPECT_EQ(psx_op_mflo(&c), 0x1800u); }), 10u);
}

// A divide takes 37 cycles, and 10 have gone by, so the first read waits 27. That wait brings the
// count up to the stamp, which is why reading the other half costs nothing more.
TEST_F(Stalls, MfloChargesWhatIsLeftOfTheDivide)
{
    psx_op_div(&c, 100, 7);
    psx_advance_cycles(10);
    EXPECT_EQ(charged([&] { EXPECT_EQ(psx_op_mflo(&c), 14u); }), 27u);
    EXPECT_EQ(charged([&] { psx_op_mfhi(&c); }), 0u) << "ready now";
}

// With 36 of 37 cycles gone a single cycle is left, and it is forgiven. The stamp is pulled back
// to the current count, so the cycle cannot be charged by a later read either.
TEST_F(Stalls, OneCycleBeforeReadyChargesNothing)
{
    psx_muldiv_set(&c, 37);
    psx_advance_cycles(36);
    EXPECT_EQ(charged([&] { psx_muldiv_stall(&c); }), 0u);
    EXPECT_EQ(c.muldiv_ready_cycle, psx_cycle_count);
}

// Waiting time also uses up load credits, otherwise the same cycles would count twice in the
// guest's favour. Here 3 cycles are left to wait, so register 8 keeps 5 - 3 = 2 credits.
TEST_F(Stalls, StallEatsTheCreditsBeingSpent)
{
    c.load_credit_index = 8;
    c.load_credit[8] = 5;
    psx_muldiv_set(&c, 37);
    psx_advance_cycles(34);  // 3 left
    psx_muldiv_stall(&c);
    EXPECT_EQ(c.load_credit[8], 2);
}

TEST_F(Stalls, MfloInAFixtureAfterADivide)
{
    // div; three independent instructions; mflo: 4 steps into the 37 cycles.
    g_psx_cyc_bb_defer = 1;
    psx_op_div(&c, 9, 2);
    for (int i = 0; i < 3; i++) psx_cyc_step(&c, 0);
    const uint64_t before = psx_get_cycle_count();
    // The MFLO's own step comes before its wait and counts towards the divide. Three steps plus
    // this one make 4, so 33 cycles remain and the instruction costs 34 in all.
    psx_cyc_step(&c, FX_R(2));
    EXPECT_EQ(psx_op_mflo(&c), 4u);
    EXPECT_EQ(psx_get_cycle_count() - before, 1u + 37u - 4u);
    g_psx_cyc_bb_defer = 0;
}

// Devices that only note how far they were brought: a service shows in the
// synced cycle and in the deadline it plans.
uint64_t g_dev_advanced = 0;
// The devices share one sum, which shows how much time was handed out but not to which device.
void dev_advance(uint32_t n) { g_dev_advanced += n; }
// The largest value stands for no event ahead, so the devices never pull the next deadline nearer.
uint32_t dev_query() { return 0xFFFFFFFFu; }
const PsxServiceDevice kQuietDevices[PSX_SERVICE_DEVICE_COUNT] = {
    {dev_advance, dev_query}, {dev_advance, dev_query}, {dev_advance, dev_query},
    {dev_advance, dev_query}, {dev_advance, dev_query}, {dev_advance, dev_query},
};

// Translated code's MULT/DIV set and MFHI/MFLO stall (in the unit) against
// the runtime's: from the same state, the same count, batch, stamp, credits,
// accumulator and device service, in every case the batch or the wait meets.
TEST_F(Stalls, TheUnitsMultiplierStepsAreTheRuntimes)
{
    // The times are relative, and to different points: ready counts from the end of the batch and
    // the accumulator, service_at from the committed count alone. With 5 cycles in the batch, a
    // service_at of 3 is therefore already overdue when the step begins.
    struct Case {
        const char* name;
        bool stall;            // else set with latency 37
        uint32_t batch;        // pending in the batch
        uint32_t ready;        // stamp, cycles after the count with the batch
        uint8_t credit;        // load credit being spent
        uint32_t service_at;   // deadline, cycles after the count (0: none)
        uint32_t local_acc;    // an accumulator attached holding this (0: none)
        bool conservative;
    } cases[] = {
        {"set, nothing pending", false, 0, 0, 0, 0, 0, false},
        {"set, a batch pending", false, 5, 0, 0, 0, 0, false},
        {"set, service due in the batch", false, 5, 0, 0, 3, 0, false},
        {"set, an accumulator attached", false, 5, 0, 0, 0, 4, false},
        {"set, conservative stepping", false, 5, 0, 0, 0, 0, true},
        {"stall, ready", true, 2, 0, 0, 0, 0, false},
        {"stall, one cycle left", true, 3, 1, 0, 0, 0, false},
        {"stall, a wait", true, 2, 20, 0, 0, 0, false},
        {"stall, a wait eating credits", true, 2, 20, 5, 0, 0, false},
        {"stall, a wait longer than the credits", true, 2, 3, 7, 0, 0, false},
        {"stall, service due in the batch", true, 2, 20, 0, 1, 0, false},
        {"stall, service due in the wait", true, 2, 20, 0, 10, 0, false},
        {"stall, an accumulator attached", true, 2, 20, 0, 0, 4, false},
        {"stall, conservative stepping", true, 2, 20, 0, 0, 0, true},
    };
    // Count and batch are kept apart on purpose: moving cycles from one to the other at a
    // different moment would not show in their sum.
    struct After {
        uint64_t count, ready, synced, deadline, advanced;
        uint32_t batch, acc;
        uint8_t credit;
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        After got[2];
        // Pass 0 runs the runtime's function and pass 1 the unit's. Both build the state from
        // scratch, so any difference comes from the step itself.
        for (int unit = 0; unit < 2; unit++) {
            SetUp();
            psx_devices_set_service_table(kQuietDevices);
            g_dev_advanced = 0;
            psx_advance_cycles(1000);
            // Brings the devices level with the count, so that the synced cycle and g_dev_advanced
            // afterwards tell only of service done by the step under test.
            psx_devices_service_to_now();
            uint32_t acc = k.local_acc;
            g_psx_cyc_bb_defer = 1;
            g_event_step_conservative = k.conservative ? 1 : 0;
            g_psx_cyc_batch = k.batch;
            if (k.local_acc) g_psx_cyc_local_acc = &acc;
            // The present moment as the guest sees it, with cycles not yet committed: for the
            // stall with an accumulator that is the count + 2 + 4, and the stamp lies 20 beyond.
            const uint64_t now = psx_cycle_count + k.batch + k.local_acc;
            // Set after the service above, since servicing plans a new deadline of its own.
            psx_next_service_cycle = k.service_at ? psx_cycle_count + k.service_at : 1u << 30;
            c.muldiv_ready_cycle = now + k.ready;
            c.load_credit_index = 8;
            c.load_credit[8] = k.credit;
            if (k.stall)
                unit ? psx_unit_muldiv_stall(&c) : psx_muldiv_stall(&c);
            else
                unit ? psx_unit_muldiv_set(&c, 37) : psx_muldiv_set(&c, 37);
            // Read before the clean-up, which clears some of these globals.
            got[unit] = {psx_cycle_count, c.muldiv_ready_cycle, psx_devices_synced_cycle(), psx_next_service_cycle,
                         g_dev_advanced, g_psx_cyc_batch, acc, c.load_credit[8]};
            // acc goes out of scope with this pass, so the global pointer to it must not stay set.
            g_psx_cyc_local_acc = nullptr;
            g_event_step_conservative = 0;
            g_psx_cyc_bb_defer = 0;
            psx_devices_set_service_table(nullptr);
        }
        EXPECT_EQ(got[1].count, got[0].count);
        EXPECT_EQ(got[1].batch, got[0].batch);
        EXPECT_EQ(got[1].acc, got[0].acc);
        EXPECT_EQ(got[1].ready, got[0].ready);
        EXPECT_EQ(got[1].credit, got[0].credit);
        EXPECT_EQ(got[1].synced, got[0].synced) << "devices serviced at another cycle";
        EXPECT_EQ(got[1].deadline, got[0].deadline);
        EXPECT_EQ(got[1].advanced, got[0].advanced);
    }
}

// Generated code's MULT/DIV and MFHI/MFLO, which hand their locally counted
// cycles over together with the commit their timing begins with, against the
// hand-over followed by the unit's step, in every state that takes one of
// their ways.
TEST_F(Stalls, GeneratedCodesMultiplierStepsHandTheirCountOverWithTheCommit)
{
    // Each value but kNone turns on one condition that can take the step off its common path.
    // kFull needs no switch in the loop below, because the case's own batch of 0xFFFFFFFE brings
    // it about: 3 more cycles no longer fit in 32 bits.
    enum Switch { kNone, kOutsideFunctions, kAccumulator, kConservative, kReplay, kInService, kFull };
    struct Case {
        const char* name;
        bool stall;
        uint32_t n;           // cycles counted locally
        uint32_t batch;       // pending in the batch
        uint32_t ready;       // stamp, cycles after the count with the batch and n
        uint32_t service_at;  // deadline, cycles after the count (0: none)
        Switch sw;
    } cases[] = {
        {"set, nothing counted or pending", false, 0, 0, 0, 0, kNone},
        {"set, counted", false, 3, 0, 0, 0, kNone},
        {"set, counted and a batch", false, 3, 5, 0, 0, kNone},
        {"set, service due", false, 3, 5, 0, 6, kNone},
        {"set, outside translated functions", false, 3, 5, 0, 0, kOutsideFunctions},
        {"set, an accumulator", false, 3, 5, 0, 0, kAccumulator},
        {"set, conservative stepping", false, 3, 5, 0, 0, kConservative},
        {"set, a replay", false, 3, 5, 0, 0, kReplay},
        {"set, in device service", false, 3, 5, 0, 0, kInService},
        {"set, a batch about to overflow", false, 3, 0xFFFFFFFEu, 0, 0, kFull},
        {"stall, ready", true, 1, 2, 0, 0, kNone},
        {"stall, one cycle left", true, 1, 2, 1, 0, kNone},
        {"stall, a wait", true, 1, 2, 20, 0, kNone},
        {"stall, nothing counted", true, 0, 0, 20, 0, kNone},
        {"stall, service due in the commit", true, 1, 2, 20, 2, kNone},
        {"stall, service due in the wait", true, 1, 2, 20, 10, kNone},
        {"stall, outside translated functions", true, 1, 2, 20, 0, kOutsideFunctions},
        {"stall, an accumulator", true, 1, 2, 20, 0, kAccumulator},
        {"stall, conservative stepping", true, 1, 2, 20, 0, kConservative},
        {"stall, a replay", true, 1, 2, 20, 0, kReplay},
        {"stall, a batch about to overflow", true, 3, 0xFFFFFFFEu, 20, 0, kFull},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        uint64_t got[2][9];
        // Pass 0 hands the local cycles over and then takes the unit's step; pass 1 does both in
        // one call. The two must not be told apart by anything the guest or the devices can see.
        for (int local = 0; local < 2; local++) {
            SetUp();
            psx_devices_set_service_table(kQuietDevices);
            g_dev_advanced = 0;
            psx_advance_cycles(1000);
            psx_devices_service_to_now();
            uint32_t acc = 4;
            g_psx_cyc_bb_defer = k.sw == kOutsideFunctions ? 0 : 1;
            if (k.sw == kAccumulator) g_psx_cyc_local_acc = &acc;
            if (k.sw == kConservative) g_event_step_conservative = 1;
            if (k.sw == kReplay) g_ls_replay_active = 1;
            if (k.sw == kInService) psx_in_device_service = 1;
            g_psx_cyc_batch = k.batch;
            psx_next_service_cycle = k.service_at ? psx_cycle_count + k.service_at : 1u << 30;
            // The stamp includes the cycles counted locally, since those have passed for the guest
            // even though neither the count nor the batch knows of them yet.
            c.muldiv_ready_cycle = psx_cycle_count + k.batch + k.n + k.ready;
            c.load_credit_index = 8;
            c.load_credit[8] = 6;
            // A working copy, because what is left of the local count after the call is one of the
            // compared values.
            uint32_t n = k.n;
            if (local) {
                k.stall ? psx_unit_muldiv_stall_local(&c, n) : psx_unit_muldiv_set_local(&c, 37, n);
            } else {
                psx_unit_charge_local(n);
                k.stall ? psx_unit_muldiv_stall(&c) : psx_unit_muldiv_set(&c, 37);
            }
            // The order must match the names in what[] below, or a failure would be reported under
            // the wrong name.
            const uint64_t v[9] = {psx_cycle_count, g_psx_cyc_batch,         acc,
                                   n,               c.muldiv_ready_cycle,    c.load_credit[8],
                                   g_dev_advanced,  psx_devices_synced_cycle(), psx_next_service_cycle};
            std::memcpy(got[local], v, sizeof v);
            g_psx_cyc_local_acc = nullptr;
            // SetUp is not relied on to clear these switches. One left on would put the next pass
            // or the next test on another path.
            g_event_step_conservative = g_ls_replay_active = 0;
            psx_in_device_service = 0;
            g_psx_cyc_bb_defer = 0;
            g_psx_cyc_batch = 0;
            psx_devices_set_service_table(nullptr);
        }
        const char* const what[9] = {"count", "batch", "accumulator", "local count", "stamp", "credit",
                                     "device advance", "devices' synced cycle", "deadline"};
        for (int i = 0; i < 9; i++) EXPECT_EQ(got[1][i], got[0][i]) << what[i];
    }
}

// Translated code's charge (in the unit) against psx_cyc_charge, with each
// switch that sends it off its common case set alone.
TEST_F(Stalls, TheUnitsChargeIsTheRuntimesWithEachSwitch)
{
    // The values index names[] and run without gaps from kNone to kFull, so a new switch needs a
    // name at the same position and the loop's bound adjusted if it becomes the last.
    enum Switch { kNone, kOutsideFunctions, kAccumulator, kFrozen, kConservative, kReplay, kNetplay, kInService, kFull };
    const char* const names[] = {"none", "outside translated functions", "an accumulator", "guest time frozen",
                                 "conservative stepping", "a replay", "a netplay session", "in device service",
                                 "a batch about to overflow"};
    for (int k = kNone; k <= kFull; k++) {
        SCOPED_TRACE(names[k]);
        uint64_t got[2][4];
        for (int unit = 0; unit < 2; unit++) {
            SetUp();
            psx_devices_set_service_table(kQuietDevices);
            g_dev_advanced = 0;
            uint32_t acc = 3;
            g_psx_cyc_bb_defer = k == kOutsideFunctions ? 0 : 1;
            // 0xFFFFFFFE + 5 passes the 32-bit limit, so the charge cannot simply be added to the
            // batch. The other cases start from a small batch of 4.
            g_psx_cyc_batch = k == kFull ? 0xFFFFFFFEu : 4;
            if (k == kAccumulator) g_psx_cyc_local_acc = &acc;
            if (k == kFrozen) g_psx_guest_time_frozen = 1;
            if (k == kConservative) g_event_step_conservative = 1;
            if (k == kReplay) g_ls_replay_active = 1;
            if (k == kNetplay) g_psx_netplay_session = 1;
            if (k == kInService) psx_in_device_service = 1;
            // Pass 0 charges through the runtime and pass 1 through the unit. Expected figures are
            // not spelled out: the runtime's result is the reference, whatever a switch makes it
            // do.
            unit ? psx_unit_charge(5) : psx_cyc_charge(5);
            got[unit][0] = psx_cycle_count;
            got[unit][1] = g_psx_cyc_batch;
            got[unit][2] = acc;
            got[unit][3] = g_dev_advanced;
            g_psx_cyc_local_acc = nullptr;
            g_psx_guest_time_frozen = g_event_step_conservative = g_ls_replay_active = g_psx_netplay_session = 0;
            psx_in_device_service = 0;
            g_psx_cyc_bb_defer = 0;
            g_psx_cyc_batch = 0;
            psx_devices_set_service_table(nullptr);
        }
        for (int i = 0; i < 4; i++) EXPECT_EQ(got[1][i], got[0][i]) << "value " << i;
    }
}

// A command waits for the one before it, then starts its own time. After 2 of the first 22 cycles
// the next command is charged 20, and its own 14 are still ahead when the stall follows at once.
// On an idle unit, setting a latency costs nothing.
TEST_F(Stalls, GteCommandsWaitForEachOther)
{
    EXPECT_EQ(psx_gte_cmd_latency(0x30), 22u);  // RTPT
    EXPECT_EQ(psx_gte_cmd_latency(0x3F), 38u);  // NCCT
    EXPECT_EQ(psx_gte_cmd_latency(0x41), 14u);  // only the low 6 bits count
    EXPECT_EQ(psx_gte_cmd_latency(0x02), 0u);   // unlisted
    EXPECT_EQ(charged([&] { psx_gte_set(&c, 22); }), 0u);
    psx_advance_cycles(2);
    EXPECT_EQ(charged([&] { psx_gte_set(&c, 14); }), 20u) << "the rest of the first";
    EXPECT_EQ(charged([&] { psx_gte_stall(&c); }), 14u);
    EXPECT_EQ(charged([&] { psx_gte_set(&c, 0); psx_gte_stall(&c); }), 0u) << "latency 0: ready at once";
}

TEST_F(Stalls, GteReadArrivesThroughTheLoadDelaySlot)
{
    psx_gte_set(&c, 10);
    psx_advance_cycles(4);
    // A RAM load's credits are still being spent on register 8.
    c.load_credit_index = 8;
    c.load_credit[8] = 3;
    // Of the command's 10 cycles 4 are gone, so the read waits 6. Those 6 cycles become register
    // 2's credit, but only as a pending load until the next instruction has stepped.
    EXPECT_EQ(charged([&] { psx_gte_read(&c, 2); }), 6u);
    EXPECT_EQ(c.load_pending_target, 2);
    EXPECT_EQ(c.load_commit_credit, 6u);
    EXPECT_EQ(c.load_credit_index, 0) << "a pending load implies credit index 0";
    psx_cyc_step(&c, 0);  // the delay slot commits the credits to register 2 alone
    EXPECT_EQ(c.load_credit_index, 2);
    EXPECT_EQ(c.load_credit[2], 6);
    // The wait of 6 outlasted register 8's 3 credits, so nothing of them may be left once register
    // 2's take over.
    EXPECT_EQ(c.load_credit[8], 0);
}

}  // namespace
