// The kept next events of the root counters and the vblank counter: after
// every change to their schedule the catch-up loop must set the same
// deadlines and raise the same interrupts on the same cycles as a loop that
// asks every device each time.
#include <vector>

#include <gtest/gtest.h>

#include "cdrom/cdrom.h"
#include "devices/sio/pad_slots.h"
#include "devices/sio/sio.h"
#include "devices/spu/spu.h"
#include "runtime/cycles.h"
#include "runtime/device_schedule.h"
#include "runtime/dma.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "runtime/timers.h"
#include "runtime/video_timing.h"

namespace {

constexpr uint32_t kAll = 0xFFFFFFFFu;
uint32_t reg(int counter, int r) { return 0x1F801100u + 0x10 * counter + 4 * r; }  // r: 0 count, 1 mode, 2 target

// The devices themselves, in a table of the test's own: the loop then keeps
// nothing and asks all six at every step.
const PsxServiceDevice kAsked[PSX_SERVICE_DEVICE_COUNT] = {
    {sio_advance, [] { return sio_cycles_to_irq(kAll); }},
    {cdrom_advance, [] { return cdrom_cycles_to_irq(kAll); }},
    {dma_advance, dma_cycles_to_internal_event},
    {timers_advance, [] { return timers_cycles_to_irq(kAll); }},
    {interrupts_advance_cycles, interrupts_cycles_to_vblank},
    {[](uint32_t) { psx_spu_sample_event_service(); }, psx_spu_sample_event_cycles_to_next},
};

struct Sample {
    uint64_t deadline, vblanks, fired[3];
    uint32_t i_stat, counters[3];
    bool operator==(const Sample& o) const
    {
        for (int i = 0; i < 3; i++)
            if (fired[i] != o.fired[i] || counters[i] != o.counters[i]) return false;
        return deadline == o.deadline && vblanks == o.vblanks && i_stat == o.i_stat;
    }
};

class KeptDeadlines : public ::testing::Test {
protected:
    void SetUp() override { boot(); }
    // The suites after this one start from a booted core with nothing fired.
    void TearDown() override
    {
        psx_devices_set_service_table(nullptr);
        g_psx_service_due_check = 0;
        sio_set_pad_connected(0, 0);
        boot();
        i_mask = 0;
    }
    static void boot()
    {
        psx_video_timing_set_pal(0);
        psx_cycles_reset_for_boot();
        interrupts_init();
        timers_init();
        spu_init();
        i_mask = 0x7FF;
        for (uint64_t& f : g_timer_irq_fired) f = 0;
    }
    static void program(int counter, uint32_t mode, uint32_t target)
    {
        timers_write(reg(counter, 2), target);
        timers_write(reg(counter, 1), mode);
    }
    // Runs `steps` uneven steps of guest time, `change` half-way, sampling
    // what the loop did after each.
    static std::vector<Sample> run(void (*setup)(), void (*change)(), int steps)
    {
        std::vector<Sample> out;
        setup();
        for (int s = 0; s < steps; s++) {
            if (s == steps / 2) change();
            psx_advance_cycles(97 + 1013 * (uint32_t)(s % 7));
            psx_devices_service_to_now();
            Sample k{psx_next_service_cycle, g_vblank_raise_count, {}, i_stat, {}};
            for (int i = 0; i < 3; i++) {
                k.fired[i] = g_timer_irq_fired[i];
                k.counters[i] = timers_read(reg(i, 0));
            }
            out.push_back(k);
            i_stat = 0;
        }
        return out;
    }
};

TEST_F(KeptDeadlines, EveryChangeToASchedulePublishesIt)
{
    static const uint16_t kCounters[3] = {0x0100, 0xFFF0, 0x0010};
    static const uint32_t kModes[3] = {0x0058, 0x0170, 0x0258};
    static const uint16_t kTargets[3] = {0x0180, 0x0004, 0x0020};
    static const uint32_t kZero[3] = {0, 0, 0};
    // Each change brings an event nearer than the one the loop had kept, so
    // a change left unpublished would be answered from the old event.
    const struct {
        const char* what;
        void (*setup)();
        void (*change)();
    } cases[] = {
        {"a mode write restarts a counter", [] { program(2, 0x50, 0x0100); },
         [] { timers_write(reg(2, 1), 0x50); }},
        {"a counter write", [] { program(2, 0x50, 0x0100); }, [] { timers_write(reg(2, 0), 0x00F0); }},
        // No counter interrupts at first: "none" is kept until the write.
        {"a mode write gives a counter its first interrupt", [] { program(2, 0x08, 0x0100); },
         [] { timers_write(reg(2, 1), 0x58); }},
        {"a target write", [] { program(2, 0x50, 0x0100); },
         [] { timers_write(reg(2, 2), timers_read(reg(2, 0)) + 0x40); }},
        // Only the wrap interrupts, yet the counter restarts at its target
        // first: each restart moves the wrap on.
        {"a reset at the target, the interrupt at the wrap", [] { program(2, 0x68, 0x2000); }, [] {}},
        {"a one-shot interrupt", [] { program(0, 0x10, 1500); }, [] {}},
        {"the line clock and the vblank on a new standard",
         [] {
             program(1, 0x158, 40);
             interrupts_set_cycles_since_vblank(500000);
         },
         [] { psx_video_timing_set_pal(1); }},
        {"the cycles since the vblank restored", [] {},
         [] { interrupts_set_cycles_since_vblank(g_psx_vblank_cycles - 300); }},
        {"a counters section restored", [] { program(2, 0x50, 0x0100); },
         [] { timers_set_snapshot(kCounters, kModes, kTargets, kZero, kZero); }},
        {"a step from outside the loop (no wrap on the way)", [] { program(2, 0x50, 0xFFF0); },
         [] { timers_advance(timers_cycles_to_irq(kAll) - 50); }},
        {"a vblank counter step from outside the loop", [] {},
         [] { interrupts_advance_cycles(interrupts_cycles_to_vblank() - 50); }},
        {"a boot", [] { program(2, 0x50, 0x0100); }, [] { boot(); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        boot();
        psx_devices_set_service_table(kAsked);
        const std::vector<Sample> asked = run(k.setup, k.change, 600);
        psx_devices_set_service_table(nullptr);
        boot();
        g_psx_service_due_check = 1;
        g_psx_service_due_checked = g_psx_service_due_mismatches = 0;
        const std::vector<Sample> kept = run(k.setup, k.change, 600);
        g_psx_service_due_check = 0;
        EXPECT_GT(g_psx_service_due_checked, 0u) << "kept answers were given";
        EXPECT_EQ(g_psx_service_due_mismatches, 0u);
        ASSERT_EQ(asked.size(), kept.size());
        for (size_t i = 0; i < asked.size(); i++) ASSERT_TRUE(asked[i] == kept[i]) << "step " << i;
        EXPECT_GT(kept.back().vblanks + kept.back().fired[0] + kept.back().fired[1] + kept.back().fired[2], 0u);
    }
}

// Guest time charged one cycle at a time after `change`, as guest code that
// touches no I/O charges it, until an interrupt in `bits` is raised: the
// cycles it took, or 0. With `every`, the devices are caught up at every
// cycle, which raises it on the cycle it falls on.
uint64_t cycles_to_raise(void (*setup)(), void (*change)(), uint32_t bits, bool every)
{
    setup();
    psx_advance_cycles(1000);
    psx_devices_service_to_now();
    i_stat = 0;
    change();
    const uint64_t at = psx_get_cycle_count();
    for (uint32_t n = 0; n < 0x8000; n++) {
        psx_cyc_charge(1);
        if (every) psx_devices_mmio_sync();
        if (i_stat & bits) return psx_get_cycle_count() - at;
    }
    return 0;
}

// A register access can bring an interrupt nearer than the deadline planned
// before it. Guest time charged after the access, as guest code charges it,
// must raise the interrupt on the cycle it falls on: the cycle a loop that
// catches the devices up at every cycle raises it on.
TEST_F(KeptDeadlines, ARegisterAccessPlansTheDeadlineAgain)
{
    const struct {
        const char* what;
        void (*setup)();
        void (*access)();
    } cases[] = {
        {"a mode write restarts a counter below its target", [] { mmio_write32(reg(2, 2), 256); },
         [] { mmio_write32(reg(2, 1), 0x58); }},
        {"a target write just ahead of the counter",
         [] {
             mmio_write32(reg(2, 2), 0xFFFF);
             mmio_write32(reg(2, 1), 0x58);
         },
         [] { mmio_write16(reg(2, 2), mmio_read16(reg(2, 0)) + 100); }},
        {"a byte write of the mode", [] { mmio_write32(reg(0, 2), 300); }, [] { mmio_write8(reg(0, 1), 0x58); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        uint64_t raised[2] = {0, 0};
        for (int every = 0; every < 2; every++) {
            boot();
            raised[every] = cycles_to_raise(k.setup, k.access, 0x70, every);
        }
        EXPECT_GT(raised[1], 0u);
        EXPECT_LT(raised[1], 1000u) << "an interrupt well before the deadline planned before the access";
        EXPECT_EQ(raised[0], raised[1]);
    }
}

// A schedule changed outside a register access and outside the catch-up loop
// (by the host, a restore, a step of the device's own, or an access inside a
// window that plans nothing) can bring an event nearer than the deadline
// planned before it: guest code that runs on without touching I/O must still
// meet it on its own cycle.
TEST_F(KeptDeadlines, AChangeMadeOutsideAnAccessIsServicedOnItsCycle)
{
    static uint32_t ntsc_frame;
    ntsc_frame = g_psx_vblank_cycles;
    const struct {
        const char* what;
        void (*setup)();
        void (*change)();
        uint32_t bits;
    } cases[] = {
        {"a counter's mode written by the host", [] { program(2, 0, 256); },
         [] { timers_write(reg(2, 1), 0x58); }, 0x40},
        {"a counters section restored", [] {},
         [] {
             static const uint16_t counters[3] = {0, 0, 0x0100}, targets[3] = {0, 0, 0x0180};
             static const uint32_t modes[3] = {0, 0, 0x0058}, zero[3] = {0, 0, 0};
             timers_set_snapshot(counters, modes, targets, zero, zero);
         },
         0x40},
        {"a counter stepped from outside the loop", [] { program(2, 0x58, 0xFFF0); },
         [] { timers_advance(timers_cycles_to_irq(kAll) - 50); }, 0x40},
        {"the cycles since the vblank restored", [] {},
         [] { interrupts_set_cycles_since_vblank(g_psx_vblank_cycles - 300); }, 1},
        {"a shorter frame on a new standard",
         [] {
             psx_video_timing_set_pal(1);
             interrupts_set_cycles_since_vblank(ntsc_frame - 3000);
         },
         [] { psx_video_timing_set_pal(0); }, 1},
        {"a counter written inside an uncharged window",
         [] { mmio_write32(reg(2, 2), 400); },
         [] {
             PsxCycleWindow w;
             ASSERT_EQ(psx_cycle_uncharged_begin(&w, 100000), 1);
             mmio_write32(reg(2, 1), 0x58);
             psx_cyc_charge(5000);
             ASSERT_EQ(psx_cycle_uncharged_end(&w), 1);
         },
         0x40},
        {"the vblank count restored inside a frozen window", [] {},
         [] {
             PsxCycleWindow w;
             ASSERT_EQ(psx_cycle_freeze_begin(&w, 100000, nullptr), 1);
             interrupts_set_cycles_since_vblank(g_psx_vblank_cycles - 700);
             psx_cycle_freeze_end(&w);
         },
         1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        uint64_t raised[2] = {0, 0};
        for (int every = 0; every < 2; every++) {
            boot();
            raised[every] = cycles_to_raise(k.setup, k.change, k.bits, every);
        }
        EXPECT_GT(raised[1], 0u);
        EXPECT_LT(raised[1], 4000u) << "an event well before the deadline planned before the change";
        EXPECT_EQ(raised[0], raised[1]);
    }
}

// A read of a register that moves only at device events skips the catch-up
// and the plan while nothing is due. A guest polling such a register one
// cycle at a time must see each event on the cycle it sees it on with every
// read caught up: a counter, the vblank, an SPU transfer's completion, a
// CD-ROM response and a serial byte's end, each polled where a guest waits
// for it.
TEST_F(KeptDeadlines, ASettledReadSeesEachEventOnItsCycle)
{
    const struct {
        const char* what;
        void (*setup)();
        bool (*seen)();
    } cases[] = {
        {"a counter's interrupt in I_STAT", [] { program(2, 0x58, 3000); },
         [] { return (mmio_read16(0x1F801070) & 0x40) != 0; }},
        {"the vblank in I_STAT", [] { interrupts_set_cycles_since_vblank(g_psx_vblank_cycles - 5000); },
         [] { return (mmio_read32(0x1F801070) & 1) != 0; }},
        {"an SPU transfer's completion in DICR",
         [] {
             dma_init();
             mmio_write32(0x1F8010F0, 1u << 19);
             mmio_write32(0x1F8010F4, 0x00900000);
             mmio_write32(0x1F8010C0, 0x1000);
             mmio_write32(0x1F8010C4, 0x00010010);  // 16 words: 768 cycles
             mmio_write32(0x1F8010C8, 0x01000201);
         },
         [] { return (mmio_read32(0x1F8010F4) & (1u << 28)) != 0; }},
        {"a CD-ROM response in its interrupt flags",
         [] {
             cdrom_init(nullptr);
             mmio_write8(0x1F801800, 0);
             mmio_write8(0x1F801801, 0x01);  // GetStat
             mmio_write8(0x1F801800, 1);
         },
         [] { return (mmio_read8(0x1F801803) & 7) != 0; }},
        {"a serial byte's end in the serial status (the pad driver's poll)",
         [] {
             sio_init();
             mmio_write16(0x1F80104A, 0x1003);  // transmit enabled, port 1 selected, acknowledge interrupt
             mmio_write8(0x1F801040, 0x01);
         },
         [] { return (mmio_read16(0x1F801044) & 2) != 0; }},
        {"the pad's acknowledge in a byte read of the serial status",
         [] {
             sio_init();
             sio_connect_pad(0);
             mmio_write16(0x1F80104A, 0x1003);
             mmio_write8(0x1F801040, 0x01);
         },
         [] { return (mmio_read8(0x1F801044) & 0x80) != 0; }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        uint64_t seen[2] = {0, 0};
        for (int settled = 0; settled < 2; settled++) {
            boot();
            g_psx_settled_reads = settled;
            g_psx_settled_reads_skipped = 0;
            psx_advance_cycles(1000);
            psx_devices_service_to_now();
            i_stat = 0;
            k.setup();
            const uint64_t at = psx_get_cycle_count();
            for (uint32_t n = 0; n < 0x20000 && !seen[settled]; n++) {
                psx_cyc_charge(1);
                if (k.seen()) seen[settled] = psx_get_cycle_count() - at;
            }
            EXPECT_EQ(g_psx_settled_reads_skipped > 0, settled == 1);
            g_psx_settled_reads = 1;
        }
        EXPECT_GT(seen[0], 0u);
        EXPECT_EQ(seen[0], seen[1]);
    }
}

}  // namespace
