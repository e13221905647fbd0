// The lap skip of tight loops, through the real interrupt check with the real
// root counters and vblank. A lap is what the interpreter or translated code
// does for one: its cycles into the open batch, its instructions counted (the
// interpreter), then the poll at the loop head: the interpreter's quiet poll,
// or translated code's block exit; or the interpreter's reduced quiet poll,
// which a run of the interpreter's makes while it calls nothing between its
// polls. Each row runs with the skip and without it:
// every poll the guest could tell apart (the cycle an interrupt is first seen
// on, the checks counted, the polls' cadence, the instructions counted) must
// be the same.
#include <gtest/gtest.h>

#include "cpu/dirty_ram_dispatch.h"
#include "cpu/interp_quiet_poll.h"
#include "runtime/cycles.h"
#include "runtime/idle_skip.h"
#include "runtime/interrupts.h"
#include "runtime/interrupts_internal.h"
#include "runtime/lap_skip.h"
#include "runtime/timers.h"
#include "runtime/translated_unit.h"
#include "runtime/video_timing.h"
#include "tests/kit/fixture_fn.h"

namespace {

constexpr uint32_t kLoop = 0x80012340;
constexpr uint32_t kRam = 0x80040000;
constexpr uint32_t kInsnsPerLap = 3;

enum class Lap { Pure, Store, Countdown, CountdownRa, Uneven, SettlesAfterCounting };
// Laps of Lap::SettlesAfterCounting that count two registers before the loop settles.
constexpr int kCountingLaps = 300;
enum class Poll { Interpreter, Translated, Reduced };

struct Seen {
    uint64_t cycle, fast_maintenance, entries, fast_none, insns, vblanks, timer2;
    uint64_t polls_at;  // guest cycle of the checks' first poll round
    uint32_t i_stat;
    bool operator==(const Seen&) const = default;
};

class LapSkip : public ::testing::Test {
protected:
    void SetUp() override
    {
        qfix::boot(&c);
        interrupts_init();
        timers_init();
        psx_irq_set_cause_ptr(&c.cop0[PSX_COP0_CAUSE]);
        c.cop0[PSX_COP0_SR] = 0;  // interrupts off: a raised line only pends
        i_mask = 0;
        psx_idle_skip_set_enabled(0);
    }

    // Laps at kLoop until an unmasked line pends or `max_laps` host laps ran,
    // with the skip on or off. `fm` presets the checks' poll cadence.
    Seen run(Poll poll, Lap kind, uint32_t cycles, uint32_t mask, bool skip, uint32_t fm = 0, int max_laps = 400000)
    {
        g_psx_lap_skip_enabled = skip ? 1 : 0;
        i_mask = mask;
        s_fast_maintenance = fm;
        uint64_t entries0 = 0, fast_none0 = 0, entries = 0, fast_none = 0;
        psx_interrupt_check_path_diag(&entries0, nullptr, &fast_none0, nullptr, nullptr, nullptr);
        Seen s{};
        const uint64_t rounds = g_psx_poll_rounds;
        interp::QuietPoll quiet = {};
        if (poll == Poll::Translated) psx_fn_enter();  // laps inside a translated function
        for (int i = 0; i < max_laps && !(i_stat & i_mask); i++) {
            const uint32_t q = kind == Lap::Uneven ? cycles + (i & 1) : cycles;
            psx_unit_charge(q);
            if (kind == Lap::Store) c.write32(kRam, (uint32_t)i);
            if (kind == Lap::Countdown) c.gpr[8]--;
            if (kind == Lap::CountdownRa) c.gpr[31]--;
            if (kind == Lap::SettlesAfterCounting && i < kCountingLaps) {
                c.gpr[8]--;
                c.gpr[9]++;
            }
            if (poll == Poll::Interpreter) {
                g_dirty_ram_insns_run += kInsnsPerLap;
                // A poll the quiet check declines goes through the dispatch's whole check.
                if (psx_check_interrupts_quiet(&c, kLoop) == 0) psx_check_interrupts_at(&c, kLoop);
            } else if (poll == Poll::Reduced) {
                g_dirty_ram_insns_run += kInsnsPerLap;
                // A declined poll ends the run: the dispatch's whole check, then a new run.
                if (interp::quiet_poll(&c, kLoop, quiet) == 0) {
                    psx_check_interrupts_at(&c, kLoop);
                    quiet = {};
                }
            } else {
                psx_block_exit(&c, kLoop);
            }
            if (!s.polls_at && g_psx_poll_rounds != rounds) s.polls_at = g_psx_poll_round_cycle;
        }
        if (poll == Poll::Translated) psx_fn_leave();
        s.cycle = psx_get_cycle_count();
        s.fast_maintenance = psx_interrupt_fast_maintenance();
        psx_interrupt_check_path_diag(&entries, nullptr, &fast_none, nullptr, nullptr, nullptr);
        s.entries = entries - entries0;
        s.fast_none = fast_none - fast_none0;
        s.insns = g_dirty_ram_insns_run;
        s.vblanks = g_vblank_raise_count;
        s.timer2 = g_timer_irq_fired[2];
        s.i_stat = i_stat;
        return s;
    }
    // One row: the laps with the skip and without it see the same.
    void check_row(Poll poll, Lap kind, uint32_t cycles, uint32_t mask, uint32_t fm, bool want_skips);
    CPUState c;
};

TEST_F(LapSkip, APureLapSkipsToWhereTheLapsWouldHaveSeenTheEvent)
{
    struct Row {
        const char* name;
        Lap kind;
        uint32_t cycles, mask, fm;
        bool skips;
    } rows[] = {
        {"polling, 40 cycles, the vblank", Lap::Pure, 40, 1, 0, true},
        {"spinning, 2 cycles, the vblank", Lap::Pure, 2, 1, 0, true},
        {"polling, 37 cycles, counter 2 at its target", Lap::Pure, 37, 0x40, 0, true},
        {"a lap as long as the service interval", Lap::Pure, 16384, 1, 0, false},
        {"the polls due 100 checks ahead", Lap::Pure, 40, 1, 0x3FFF - 100, true},
        {"a store every lap", Lap::Store, 40, 1, 0, false},
        {"a register counted down every lap", Lap::Countdown, 40, 1, 0, false},
        {"the last register counted down every lap", Lap::CountdownRa, 40, 1, 0, false},
        {"laps of 40 and 41 cycles", Lap::Uneven, 40, 1, 0, false},
        {"two registers counted, then polling", Lap::SettlesAfterCounting, 40, 1, 0, true},
        {"the polls due 30 checks ahead, two registers counted, then polling", Lap::SettlesAfterCounting, 40, 1,
         0x3FFF - 30, true},
    };
    for (const Row& w : rows) {
        for (Poll poll : {Poll::Interpreter, Poll::Translated, Poll::Reduced}) {
            SCOPED_TRACE(w.name);
            SCOPED_TRACE(poll == Poll::Interpreter ? "the interpreter's quiet poll"
                                                   : (poll == Poll::Translated ? "a block exit" : "the reduced poll"));
            check_row(poll, w.kind, w.cycles, w.mask, w.fm, w.skips);
        }
    }
}

void LapSkip::check_row(Poll poll, Lap kind, uint32_t cycles, uint32_t mask, uint32_t fm, bool want_skips)
{
    Seen seen[2];
    uint64_t skips[2];
    for (int skip = 0; skip < 2; skip++) {
        qfix::boot(&c);
        interrupts_init();
        timers_init();
        psx_video_timing_reset_vblank();
        g_dirty_ram_insns_run = 0;
        timers_write(0x1F801128, 30000);  // counter 2: target 30,000, interrupting, reset at the target
        timers_write(0x1F801124, 0x0058);
        psx_advance_cycles(interrupts_cycles_to_vblank() - 120000);
        i_stat = 0;
        for (uint64_t& f : g_timer_irq_fired) f = 0;
        const uint64_t before = g_psx_lap_skip_count;
        seen[skip] = run(poll, kind, cycles, mask, skip != 0, fm);
        skips[skip] = g_psx_lap_skip_count - before;
    }
    EXPECT_EQ(skips[0], 0u);
    if (want_skips)
        EXPECT_GT(skips[1], 0u);
    else
        EXPECT_EQ(skips[1], 0u);
    EXPECT_NE(seen[0].i_stat & mask, 0u) << "the loop saw its event";
    EXPECT_EQ(seen[1].cycle, seen[0].cycle);
    EXPECT_EQ(seen[1].fast_maintenance, seen[0].fast_maintenance);
    EXPECT_EQ(seen[1].entries, seen[0].entries);
    EXPECT_EQ(seen[1].fast_none, seen[0].fast_none);
    EXPECT_EQ(seen[1].insns, seen[0].insns);
    EXPECT_EQ(seen[1].polls_at, seen[0].polls_at);
    if (fm) {
        EXPECT_NE(seen[0].polls_at, 0u) << "the polls came due";
    }
    EXPECT_EQ(seen[1].vblanks, seen[0].vblanks);
    EXPECT_EQ(seen[1].timer2, seen[0].timer2);
    EXPECT_EQ(seen[1].i_stat, seen[0].i_stat);
}

// The reduced poll answers as the quiet check does: a poll at the cycle and pc
// of the last check that went the whole way (here one that saw an enabled
// software line, since cleared) is that check again, even after the run's
// first poll, at another pc, let the later ones take the short form.
class ReducedPoll : public LapSkip {};
TEST_F(ReducedPoll, APollAtTheLastWholeChecksCycleAndPcIsThatCheck)
{
    constexpr uint32_t kOther = kLoop + 0x40;
    for (Poll poll : {Poll::Interpreter, Poll::Reduced}) {
        SCOPED_TRACE(poll == Poll::Interpreter ? "the interpreter's quiet poll" : "the reduced poll");
        qfix::boot(&c);
        interrupts_init();
        timers_init();
        psx_advance_cycles(1000);
        c.cop0[PSX_COP0_SR] = 0x100;  // software line 0 enabled, interrupts off
        c.cop0[PSX_COP0_CAUSE] = 0x100;
        psx_check_interrupts_at(&c, kLoop);
        c.cop0[PSX_COP0_CAUSE] = 0;
        interp::QuietPoll quiet = {};
        auto at = [&](uint32_t pc) {
            return poll == Poll::Interpreter ? psx_check_interrupts_quiet(&c, pc) : interp::quiet_poll(&c, pc, quiet);
        };
        EXPECT_EQ(at(kOther), 2);
        EXPECT_EQ(at(kOther), 2);
        EXPECT_EQ(at(kLoop), 1) << "the same cycle and pc as the whole check";
        psx_unit_charge(1);
        EXPECT_EQ(at(kLoop), 2);
    }
}

// Where the idle skip watches loops (on by setting), the lap skip leaves
// them to it.
TEST_F(LapSkip, LeavesLoopsToTheIdleSkipWhenThatIsOn)
{
    psx_idle_skip_set_enabled(1);
    psx_advance_cycles(interrupts_cycles_to_vblank() - 100000);
    const uint64_t before = g_psx_lap_skip_count;
    run(Poll::Interpreter, Lap::Pure, 40, 1, true);
    run(Poll::Translated, Lap::Pure, 40, 1, true);
    EXPECT_EQ(g_psx_lap_skip_count, before);
    EXPECT_GT(g_idle_skip_count, 0u);
}

}  // namespace
