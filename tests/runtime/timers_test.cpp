// Root counters: clock sources, target and wrap events in the modes that
// change them, the catch-up loop stopping at their interrupts, section 5.
#include <cstring>

#include <gtest/gtest.h>

#include "runtime/cycles.h"
#include "runtime/interrupts.h"
#include "runtime/timers.h"
#include "runtime/video_timing.h"

namespace {

constexpr uint32_t kBase = 0x1F801100;
uint32_t reg(int counter, int r) { return kBase + 0x10 * counter + 4 * r; }  // r: 0 count, 1 mode, 2 target

class Timers : public ::testing::Test {
protected:
    void SetUp() override
    {
        psx_cycles_reset_for_boot();
        interrupts_init();
        timers_init();
    }
    // Sets target then mode (a mode write restarts the counter at 0).
    static void program(int counter, uint32_t mode, uint32_t target)
    {
        timers_write(reg(counter, 2), target);
        timers_write(reg(counter, 1), mode);
    }
    static uint32_t count(int counter) { return timers_read(reg(counter, 0)); }
};

TEST_F(Timers, ClockSourcesDivideTheCycles)
{
    program(0, 0x100, 0xFFFF);  // dot clock: a tick per 5 cycles
    program(1, 0x100, 0xFFFF);  // line clock
    program(2, 0x200, 0xFFFF);  // system clock / 8
    timers_advance(12);
    EXPECT_EQ(count(0), 2u);
    uint32_t fractions[3];
    uint16_t c[3], t[3];
    uint32_t m[3], tg[3];
    timers_get_snapshot(c, m, t, tg, fractions);
    EXPECT_EQ(fractions[0], 2u);
    timers_advance(3);
    EXPECT_EQ(count(0), 3u);
    timers_get_snapshot(c, m, t, tg, fractions);
    EXPECT_EQ(fractions[0], 0u);
    EXPECT_EQ(count(2), 1u);  // 15 / 8

    timers_advance(2 * g_psx_hblank_cycles - 15);
    EXPECT_EQ(count(1), 2u);
    psx_video_timing_set_pal(1);
    timers_advance(2146);
    EXPECT_EQ(count(1), 2u) << "an NTSC line's cycles are short of a PAL line";
    timers_advance(11);
    EXPECT_EQ(count(1), 3u);

    program(1, 0, 0xFFFF);
    timers_advance(1000);
    EXPECT_EQ(count(1), 1000u) << "system clock";
}

TEST_F(Timers, CatchUpStopsAtTheTargetAndARepeatingCounterRestarts)
{
    i_mask = 0x7FF;
    program(1, 0x58, 100);  // reset at target, interrupt at target, repeat
    EXPECT_EQ(timers_cycles_to_irq(0xFFFFFFFF), 100u);
    EXPECT_EQ(timers_cycles_to_irq(~(1u << 5)), 0xFFFFFFFFu) << "line 5 not in the mask";

    psx_advance_cycles(99);
    psx_devices_service_to_now();
    EXPECT_EQ(i_stat & (1u << 5), 0u);
    EXPECT_EQ(count(1), 99u);
    psx_advance_cycles(1);
    psx_devices_service_to_now();
    EXPECT_NE(i_stat & (1u << 5), 0u) << "raised at the 100th tick";
    EXPECT_EQ(count(1), 0u) << "restarted at the target";
    EXPECT_EQ(timers_cycles_to_irq(0xFFFFFFFF), 100u);
    EXPECT_EQ(g_timer_irq_fired[1], 1u);

    // A catch-up over several periods raises at each of them.
    i_stat = 0;
    psx_advance_cycles(350);
    psx_devices_service_to_now();
    EXPECT_EQ(g_timer_irq_fired[1], 4u);
    EXPECT_EQ(count(1), 50u);
    const uint32_t mode = timers_read(reg(1, 1));
    EXPECT_NE(mode & 0x800, 0u) << "target reached";
    EXPECT_EQ(timers_read(reg(1, 1)) & 0x1800, 0u) << "reading the mode clears the reached bits";
}

TEST_F(Timers, OneShotToggleAndWrapModes)
{
    // One-shot pulse at the target: the interrupt bits go after the first event.
    program(0, 0x10, 10);
    timers_advance(10);
    EXPECT_EQ(g_timer_irq_fired[0], 1u);
    EXPECT_NE(i_stat & (1u << 4), 0u);
    EXPECT_EQ(timers_read(reg(0, 1)) & 0x70, 0u);
    EXPECT_EQ(timers_cycles_to_irq(0xFFFFFFFF), 0xFFFFFFFFu);
    timers_advance(0x20000);
    EXPECT_EQ(g_timer_irq_fired[0], 1u);

    // Toggle mode raises the line on every second event, and the request bit follows.
    i_stat = 0;
    program(2, 0xD8, 4);  // reset, irq at target, repeat, toggle
    timers_advance(4);
    EXPECT_NE(i_stat & (1u << 6), 0u);
    EXPECT_EQ(timers_read(reg(2, 1)) & 0x400, 0u) << "request shown (active low)";
    i_stat = 0;
    timers_advance(4);
    EXPECT_EQ(i_stat & (1u << 6), 0u);
    EXPECT_NE(timers_read(reg(2, 1)) & 0x400, 0u);
    timers_advance(4);
    EXPECT_NE(i_stat & (1u << 6), 0u);
    EXPECT_EQ(g_timer_irq_fired[2], 3u) << "every event counts, only every second raises";

    // Wrap past 0xFFFF; a target equal to the counter is a full 65,536 ticks away.
    i_stat = 0;
    program(1, 0x60, 0);  // irq at wrap, repeat
    timers_write(reg(1, 0), 0xFFF0);
    EXPECT_EQ(timers_cycles_to_irq(1u << 5), 0x10u);
    timers_advance(0x10);
    EXPECT_NE(i_stat & (1u << 5), 0u);
    EXPECT_NE(timers_read(reg(1, 1)) & 0x1000, 0u);
    program(1, 0x50, 7);
    timers_write(reg(1, 0), 7);
    EXPECT_EQ(timers_cycles_to_irq(1u << 5), 0x10000u);
}

TEST_F(Timers, DividedSourceEventsCountTheFraction)
{
    program(0, 0x150, 3);  // dot clock, irq at target, repeat
    timers_advance(7);     // 1 tick, fraction 2
    EXPECT_EQ(timers_cycles_to_irq(0xFFFFFFFF), 2u * 5 - 2);
    timers_advance(8);
    EXPECT_EQ(g_timer_irq_fired[0], 1u);
}

TEST_F(Timers, LongRunsOfASilentResettingCounterStayExact)
{
    program(0, 0x08, 1000);  // reset at target, no interrupts
    timers_advance(1000u * 1000u + 17);
    EXPECT_EQ(count(0), 17u);
    program(0, 0x08, 0);  // target 0: a full 65,536-tick period that also wraps
    timers_advance(0x10000u * 3 + 5);
    EXPECT_EQ(count(0), 5u);
    EXPECT_EQ(timers_read(reg(0, 1)) & 0x1800, 0x1800u);
}

TEST_F(Timers, ASilentCountNotesItsTargetAndWrapOnTheTickItMeetsThem)
{
    struct Case {
        uint32_t count, target, ticks, after, reached;  // reached: the mode's target (0x800) and wrap (0x1000) bits
    } cases[] = {
        {0x1234, 0x1234, 0x10000 - 0x1234, 0, 0x1000},  // a target equal to the count is a whole wrap away
        {0xFFF0, 0x10, 0x10, 0, 0x1000},
        {0xFFF0, 0x10, 0x0F, 0xFFFF, 0},
        {0xFFF0, 0x10, 0x20, 0x10, 0x1800},
        {0, 0x100, 0x100, 0x100, 0x800},
        {0, 0x100, 0xFF, 0xFF, 0},
    };
    for (const Case& c : cases) {
        program(0, 0, c.target);  // system clock, no reset, no interrupts
        timers_write(reg(0, 0), c.count);
        timers_advance(c.ticks);
        EXPECT_EQ(count(0), c.after) << std::hex << c.count << " + " << c.ticks;
        EXPECT_EQ(timers_read(reg(0, 1)) & 0x1800, c.reached) << std::hex << c.count << " + " << c.ticks;
    }
}

TEST_F(Timers, MirrorsAndUnmappedRegisters)
{
    timers_write(reg(0, 2), 0x12345);
    EXPECT_EQ(timers_read(reg(0, 2)), 0x2345u);
    EXPECT_EQ(timers_read(kBase + 0xC), 0u);
    EXPECT_EQ(timers_read(0x1F801130), 0u);
    timers_write(0x1F801130, 5);  // outside: nothing
    EXPECT_EQ(timers_read(reg(2, 1)) & 0x400, 0u) << "untouched mode";
    timers_write(reg(2, 1), 0xFFFF);
    EXPECT_EQ(timers_read(reg(2, 1)), 0x7FFu) << "10 bits kept, request bit set";
}

TEST_F(Timers, TickSteppingFollowsTheSameRules)
{
    program(1, 0x158, 100);  // line clock, reset at 100, irq, repeat
    program(2, 0x258, 10);   // system clock / 8
    program(0, 0x100, 0xFFFF);  // dot clock: gains nothing per tick
    timers_tick(80);
    EXPECT_EQ(count(1), (uint32_t)(g_psx_lines_per_frame % 100));
    EXPECT_EQ(g_timer_irq_fired[1], g_psx_lines_per_frame / 100);
    EXPECT_EQ(count(2), 0u) << "80 / 8 = 10 ticks reached the target and restarted";
    EXPECT_EQ(g_timer_irq_fired[2], 1u);
    EXPECT_EQ(count(0), 0u);
}

TEST_F(Timers, SectionFiveRoundTripsExactly)
{
    program(0, 0x158, 1234);
    program(1, 0xD8, 77);
    program(2, 0x200, 9);
    timers_advance(3333);
    uint8_t a[48], b[48];
    ASSERT_EQ(timers_snapshot_bytes(), 48u);
    timers_snapshot_write(a);
    timers_advance(999);
    EXPECT_EQ(timers_snapshot_read(a, 47), 0);
    EXPECT_EQ(timers_snapshot_read(a, 49), 0);
    timers_snapshot_write(b);
    EXPECT_NE(std::memcmp(a, b, 48), 0) << "a refused section changes nothing";
    ASSERT_EQ(timers_snapshot_read(a, 48), 1);
    timers_snapshot_write(b);
    EXPECT_EQ(std::memcmp(a, b, 48), 0);
    // The fraction is part of it: counter 0's next tick comes at the same cycle.
    uint16_t c0, t0;
    uint32_t m0;
    timers_get_debug(0, &c0, &t0, &m0, nullptr);
    EXPECT_EQ(c0, 3333u / 5);
    EXPECT_EQ(t0, 1234u);
    EXPECT_EQ(a[6] | a[7] << 8, (int)m0 & 0xFFFF) << "modes at offset 6";
}

// A fraction at or past its divisor (5, the longest line, 8) is a state no run
// leaves; restored, it would become a burst of ticks and interrupts.
TEST_F(Timers, SectionFiveWithAFractionPastItsDivisorIsRefused)
{
    program(2, 0x258, 2);  // divided by 8, interrupt at target 2, repeat
    timers_advance(100);
    uint8_t good[48], now[48];
    timers_snapshot_write(good);
    const struct {
        int counter;
        uint32_t refused, accepted;
    } cases[] = {{0, 5, 4}, {1, 2157, 2156}, {2, 8, 7}, {2, 0x68000000, 0}};
    for (const auto& c : cases) {
        uint8_t s[48];
        std::memcpy(s, good, 48);
        const auto put_fraction = [&](uint32_t v) {
            for (int b = 0; b < 4; b++) s[36 + 4 * c.counter + b] = (uint8_t)(v >> (8 * b));
        };
        put_fraction(c.refused);
        EXPECT_EQ(timers_snapshot_validate(s, 48), 0) << "counter " << c.counter << " fraction " << c.refused;
        EXPECT_EQ(timers_snapshot_read(s, 48), 0) << "counter " << c.counter << " fraction " << c.refused;
        timers_snapshot_write(now);
        EXPECT_EQ(std::memcmp(now, good, 48), 0) << "a refused section changes nothing";
        put_fraction(c.accepted);
        EXPECT_EQ(timers_snapshot_validate(s, 48), 1);
        EXPECT_EQ(timers_snapshot_read(s, 48), 1) << "counter " << c.counter << " fraction " << c.accepted;
        ASSERT_EQ(timers_snapshot_read(good, 48), 1);
    }
}

}  // namespace
