// The determinism self-check without a guest: its switch and settings with
// the enable line, the part comparison, and the masher against a script of
// the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "runtime/idle_skip.h"
#include "runtime/scheduler.h"
#include "savestate/selfcheck.h"
#include "tests/savestate/state_kit.h"

namespace {

// Drives the self-check through its environment variables and compares what it prints and answers.
// Each run goes through start(), which clears these variables, sets the wanted ones, resets the
// module and initialises it, since both the environment and the module's state outlive a test. The
// masher is checked by running ScriptMasher beside it from the same seed and demanding equal
// words, holds and states. A variable that a test sets but this list lacks would leak into later
// runs.
const char* const kVars[] = {"PSX_RB_SELFCHECK",           "PSX_RB_SELFCHECK_INTERVAL",  "PSX_RB_SELFCHECK_SPAN",
                             "PSX_RB_SELFCHECK_FAULT",     "PSX_RB_SELFCHECK_PRIME",     "PSX_RB_SELFCHECK_MASH",
                             "PSX_RB_SELFCHECK_MASH_RATE", "PSX_RB_SELFCHECK_MASH_SEED"};

// Starts the check with these variables (the rest unset); what it printed.
std::string start(CPUState* cpu, const std::vector<std::pair<const char*, const char*>>& env)
{
    for (const char* v : kVars) unsetenv(v);
    for (const auto& [name, value] : env) setenv(name, value, 1);
    // The reset must come before init, or the phase and frame count of the previous start would
    // still stand.
    psx_selfcheck_reset_for_test();
    testing::internal::CaptureStderr();
    psx_selfcheck_init(cpu, 0, 0x80010000u);
    return testing::internal::GetCapturedStderr();
}

// Takes the values as they stand after limiting, not as the environment gave them; fault and mash
// are printed as 0 or 1.
std::string enable_line(uint32_t interval, uint32_t span, int fault, uint32_t prime, int mash, uint32_t rate,
                        uint32_t seed)
{
    return "quarrin: selfcheck enabled interval=" + std::to_string(interval) + " span=" + std::to_string(span) +
           " fault=" + std::to_string(fault) + " prime=" + std::to_string(prime) + " mash=" + std::to_string(mash) +
           " rate=" + std::to_string(rate) + " seed=" + std::to_string(seed) + "\n";
}

// The masher as a script: xorshift32 with 0 replaced, the draws as described.
struct ScriptMasher {
    uint32_t x;
    // Shifts and xors turn 0 into 0 for ever, hence the replacement. For example, step(1) is
    // 0x42021: 1 becomes 0x2001, the right shift adds nothing, and the left shift by 5 adds
    // 0x40020.
    static uint32_t step(uint32_t v)
    {
        v ^= v << 13;
        v ^= v >> 17;
        v ^= v << 5;
        return v == 0 ? 0xA5A5A5A5u : v;
    }
    // Returns the pad word, in which a 0 bit is a pressed button, and its hold count. The number
    // of steps taken is part of the contract: two for an idle draw, four plus the picks for a
    // pressing one. One step more or less shifts every later draw.
    std::pair<uint16_t, uint32_t> draw(uint32_t rate)
    {
        static const uint16_t bits[12] = {0x10,   0x40,   0x80,  0x20,  0x1000, 0x2000,
                                          0x4000, 0x8000, 0x400, 0x800, 0x100,  0x200};
        const uint32_t g = step(x);
        uint32_t h = step(g);
        const uint32_t picks = h % 3 + 1;
        // Remainders 0 to rate - 1 press something, so rate 100 never idles and rate 1 idles on 99
        // remainders of 100. An idle word holds for 0 to 2 further frames, a pressing one for 1 to
        // 3.
        if (g % 100 >= rate) {
            x = h;
            return {0xFFFF, h % 3};
        }
        uint32_t t = h, pressed = 0;
        // The same button can come up twice, so the picks are an upper bound. Indexes 4, 4 and 0
        // press 0x1000 and 0x10 only, giving the word 0xEFEF.
        for (uint32_t k = 0; k < picks; k++) pressed |= bits[(t = step(t)) % 12];
        const uint32_t v = step(t);
        // Start is outside the table and has its own draw: remainders 0 to 7 of 100.
        if (v % 100 < 8) pressed |= 0x0008;
        x = step(v);
        return {(uint16_t)~pressed, x % 3 + 1};
    }
};

}  // namespace

// Each row changes one setting or two and expects the limited value: interval 120 to 1000000, span
// 4 to 120, prime 0 to 4, rate 1 to 100, and seed 0 becomes 1. Text that is no number gives the
// lowest span, 4, and not the default 32. The switch itself goes by its first character, so "0yes"
// is off and "yes" is on.
TEST(Selfcheck, SwitchSettingsAndTheEnableLine)
{
    qstate::Machine m;
    struct Row {
        std::vector<std::pair<const char*, const char*>> env;
        std::string line;  // empty: stays off
    } rows[] = {
        {{}, ""},
        {{{"PSX_RB_SELFCHECK", ""}}, ""},
        {{{"PSX_RB_SELFCHECK", "0"}}, ""},
        {{{"PSX_RB_SELFCHECK", "0yes"}}, ""},
        {{{"PSX_RB_SELFCHECK", "1"}}, enable_line(600, 32, 0, 1, 0, 75, 12648430)},
        {{{"PSX_RB_SELFCHECK", "yes"}}, enable_line(600, 32, 0, 1, 0, 75, 12648430)},
        {{{"PSX_RB_SELFCHECK", "1"}, {"PSX_RB_SELFCHECK_SPAN", "200"}}, enable_line(600, 120, 0, 1, 0, 75, 12648430)},
        {{{"PSX_RB_SELFCHECK", "1"}, {"PSX_RB_SELFCHECK_SPAN", "3"}}, enable_line(600, 4, 0, 1, 0, 75, 12648430)},
        {{{"PSX_RB_SELFCHECK", "1"}, {"PSX_RB_SELFCHECK_SPAN", "5"}}, enable_line(600, 5, 0, 1, 0, 75, 12648430)},
        {{{"PSX_RB_SELFCHECK", "1"}, {"PSX_RB_SELFCHECK_SPAN", "many"}}, enable_line(600, 4, 0, 1, 0, 75, 12648430)},
        {{{"PSX_RB_SELFCHECK", "1"}, {"PSX_RB_SELFCHECK_INTERVAL", "50"}},
         enable_line(120, 32, 0, 1, 0, 75, 12648430)},
        {{{"PSX_RB_SELFCHECK", "1"}, {"PSX_RB_SELFCHECK_INTERVAL", "121"}},
         enable_line(121, 32, 0, 1, 0, 75, 12648430)},
        {{{"PSX_RB_SELFCHECK", "1"}, {"PSX_RB_SELFCHECK_INTERVAL", "99999999999"}},
         enable_line(1000000, 32, 0, 1, 0, 75, 12648430)},
        {{{"PSX_RB_SELFCHECK", "1"}, {"PSX_RB_SELFCHECK_PRIME", "9"}}, enable_line(600, 32, 0, 4, 0, 75, 12648430)},
        {{{"PSX_RB_SELFCHECK", "1"}, {"PSX_RB_SELFCHECK_PRIME", "0"}}, enable_line(600, 32, 0, 0, 0, 75, 12648430)},
        {{{"PSX_RB_SELFCHECK", "1"}, {"PSX_RB_SELFCHECK_PRIME", "-2"}}, enable_line(600, 32, 0, 0, 0, 75, 12648430)},
        {{{"PSX_RB_SELFCHECK", "1"}, {"PSX_RB_SELFCHECK_FAULT", "1"}, {"PSX_RB_SELFCHECK_MASH", "7"}},
         enable_line(600, 32, 1, 1, 1, 75, 12648430)},
        {{{"PSX_RB_SELFCHECK", "1"}, {"PSX_RB_SELFCHECK_FAULT", "on"}, {"PSX_RB_SELFCHECK_MASH", "0"}},
         enable_line(600, 32, 0, 1, 0, 75, 12648430)},
        {{{"PSX_RB_SELFCHECK", "1"}, {"PSX_RB_SELFCHECK_MASH_RATE", "0"}}, enable_line(600, 32, 0, 1, 0, 1, 12648430)},
        {{{"PSX_RB_SELFCHECK", "1"}, {"PSX_RB_SELFCHECK_MASH_RATE", "101"}},
         enable_line(600, 32, 0, 1, 0, 100, 12648430)},
        {{{"PSX_RB_SELFCHECK", "1"}, {"PSX_RB_SELFCHECK_MASH_SEED", "0"}}, enable_line(600, 32, 0, 1, 0, 75, 1)},
        {{{"PSX_RB_SELFCHECK", "1"}, {"PSX_RB_SELFCHECK_MASH_SEED", "4294967295"}},
         enable_line(600, 32, 0, 1, 0, 75, 4294967295u)},
    };
    for (const Row& r : rows) {
        std::string what;
        for (const auto& [name, value] : r.env) what += std::string(name) + "=\"" + value + "\" ";
        SCOPED_TRACE(what);
        // The whole output is compared, so an additional line fails the row just as a wrong number
        // does.
        EXPECT_EQ(start(&m.cpu, r.env), r.line);
        EXPECT_EQ(psx_selfcheck_enabled(), r.line.empty() ? 0 : 1);
        EXPECT_EQ(psx_selfcheck_phase(), r.line.empty() ? 0 : 1);
    }
}

TEST(Selfcheck, IdleSkippingIsSwitchedOff)
{
    qstate::Machine m;
    // Switched on first, so that init has something to turn off and must print the notice ahead of
    // the enable line.
    psx_idle_skip_set_enabled(1);
    EXPECT_EQ(start(&m.cpu, {{"PSX_RB_SELFCHECK", "1"}}),
              "quarrin: selfcheck \xE2\x80\x94 idle_skip forced off\n" + enable_line(600, 32, 0, 1, 0, 75, 12648430));
    EXPECT_EQ(g_idle_skip_enabled, 0);
}

TEST(Selfcheck, StaysOffWithoutTheHleScheduler)
{
    qstate::Machine m;
    setenv("PSX_HLE_SCHEDULER", "0", 1);
    // Without this the check might stay on for a reason unrelated to init, and the text below
    // would mislead.
    ASSERT_EQ(psx_hle_scheduler_enabled(), 0);
    EXPECT_EQ(start(&m.cpu, {{"PSX_RB_SELFCHECK", "1"}}),
              "quarrin: selfcheck disabled \xE2\x80\x94 requires the HLE scheduler (rewind longjmp)\n");
    EXPECT_EQ(psx_selfcheck_enabled(), 0);
    // start() does not clear this variable, so leaving it set would keep the check off in later
    // tests.
    unsetenv("PSX_HLE_SCHEDULER");
}

// Off, the queries answer no and the per-frame entries do nothing.
TEST(Selfcheck, QueriesOfEachPhaseAndWhatIsIgnored)
{
    qstate::Machine m;
    start(&m.cpu, {});
    // Passes 0, which permits arming, so the count of 0 below comes from the check being off.
    psx_selfcheck_finish_frame(0);
    uint16_t w = 0x1234;
    EXPECT_EQ(psx_selfcheck_mash_override(&w), 0);
    EXPECT_EQ(w, 0x1234);
    EXPECT_EQ(psx_selfcheck_boundary(), 0u) << "no frame counted while off";
    EXPECT_EQ(psx_selfcheck_defer_present() | psx_selfcheck_resim_active() | psx_selfcheck_input_locked() |
                  psx_selfcheck_replay_input(),
              0);

    // Armed: nothing deferred or locked; no-arm frames never open a window.
    start(&m.cpu, {{"PSX_RB_SELFCHECK", "1"}});
    // Brings the window forward to frame 0. With the default interval of 600, fifty frames could
    // pass without reaching one, and the phase test would prove nothing.
    psx_selfcheck_set_next_window_for_test(0);
    // The argument 1 forbids arming, yet the frames are still counted, hence the boundary of 50.
    for (int i = 0; i < 50; i++) psx_selfcheck_finish_frame(1);
    EXPECT_EQ(psx_selfcheck_phase(), 1);
    EXPECT_EQ(psx_selfcheck_boundary(), 50u);
    EXPECT_EQ(psx_selfcheck_defer_present() | psx_selfcheck_resim_active() | psx_selfcheck_input_locked() |
                  psx_selfcheck_replay_input(),
              0);
    // Nor does a machine whose game has not started.
    psx_selfcheck_finish_frame(0);
    EXPECT_EQ(psx_selfcheck_phase(), 1);
    EXPECT_EQ(psx_selfcheck_mash_override(&w), 0) << "the masher is off";
}

TEST(Selfcheck, PartComparisonNamesTheDifferingPartsInOrder)
{
    SelfcheckFrame a{}, b{};
    // Each index gets its own value, so comparing part i of one frame with part j of the other
    // would show as a difference.
    for (int i = 0; i < SELFCHECK_DIGESTS; i++) a.digest[i] = b.digest[i] = 0x100u + (uint32_t)i;
    // The longest list, all fourteen names with their commas, takes 60 characters and a
    // terminator.
    char text[128];
    EXPECT_EQ(sc_diff_parts(&a, &b, text), 0);
    EXPECT_STREQ(text, "");
    struct Row {
        std::vector<int> changed;
        int count;
        const char* text;
    } rows[] = {
        {{3}, 1, "ram"},
        {{5}, 0, ""},   // the core value is not compared
        {{15}, 0, ""},  // nor the fifth serial-port part
        {{14, 0}, 2, "cpu,sioT"},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 14,
         "cpu,clk,tim,ram,dirty,av,aux,cd,spad,dma,sioR,sioP,sioM,sioT"},
    };
    for (const Row& r : rows) {
        SelfcheckFrame c = b;
        // Only the top bit changes, so a comparison that dropped high bits would miss it.
        for (int i : r.changed) c.digest[i] ^= 0x80000000u;
        c.rows[0].buttons = 0x1234;  // pad rows are no part
        EXPECT_EQ(sc_diff_parts(&a, &c, text), r.count) << r.text;
        EXPECT_STREQ(text, r.text);
    }
}

TEST(SelfcheckMasher, DrawsFollowAnIndependentScript)
{
    // Rate 100 takes the pressing path alone, rate 1 almost only the idle one, and 75 mixes them.
    for (uint32_t rate : {100u, 75u, 1u}) {
        SCOPED_TRACE("rate " + std::to_string(rate));
        ScriptMasher script{12648430u};
        uint32_t state = 12648430u;
        for (int i = 0; i < 32; i++) {
            uint16_t word = 0;
            // No draw yields 99, so an output left unwritten is caught.
            uint32_t hold = 99;
            sc_mash_draw(&state, rate, &word, &hold);
            const auto [want_word, want_hold] = script.draw(rate);
            ASSERT_EQ(word, want_word) << "draw " << i;
            ASSERT_EQ(hold, want_hold) << "draw " << i;
            // The state is compared too, so a wrong number of steps is reported at the draw where
            // it happens and not at a later one.
            ASSERT_EQ(state, script.x) << "draw " << i;
        }
    }
    // A zero state is replaced, never stuck.
    uint32_t state = 0;
    uint16_t word = 0;
    uint32_t hold = 0;
    sc_mash_draw(&state, 100, &word, &hold);
    EXPECT_NE(state, 0u);
}

TEST(SelfcheckMasher, EveryWordPressesOneToThreeButtonsForOneToThreeFrames)
{
    uint32_t state = 12648430u, starts = 0;
    for (int i = 0; i < 10000; i++) {
        uint16_t word = 0;
        uint32_t hold = 0;
        sc_mash_draw(&state, 100, &word, &hold);
        const uint16_t pressed = (uint16_t)~word;
        // Start is masked out because it may come on top of three picks, making four pressed bits.
        const int n = __builtin_popcount(pressed & ~0x0008u);
        ASSERT_GE(n, 1);
        ASSERT_LE(n, 3);
        // The table covers bits 4 to 15 and Start is bit 3, which leaves bits 0 to 2 never
        // pressed.
        ASSERT_EQ(pressed & 0x0007, 0) << "only the twelve buttons and Start";
        ASSERT_GE(hold, 1u);
        ASSERT_LE(hold, 3u);
        starts += (pressed & 0x0008) != 0;
    }
    // 8 percent of 10000 draws is 800, and the limits allow 150 either way. The seed is fixed, so
    // the count is the same on every run.
    EXPECT_GT(starts, 650u);
    EXPECT_LT(starts, 950u) << "Start on about 8 percent";
}

// Through the override: one draw per frame at most, the word kept for its
// hold frames, off in phase 0 and for a null sample.
TEST(SelfcheckMasher, TheWordChangesAtMostOncePerFrameAndIsHeld)
{
    qstate::Machine m;
    start(&m.cpu, {{"PSX_RB_SELFCHECK", "1"},
                   {"PSX_RB_SELFCHECK_MASH", "1"},
                   {"PSX_RB_SELFCHECK_MASH_RATE", "60"},
                   {"PSX_RB_SELFCHECK_MASH_SEED", "99"}});
    // Made before the first real call: had the refused call used up a draw, the script would be
    // out of step from frame 0.
    ASSERT_EQ(psx_selfcheck_mash_override(nullptr), 0);
    ScriptMasher script{99};
    // All buttons released is the starting word, so an idle first draw does not count as an edge.
    uint16_t want = 0xFFFF;
    uint32_t hold_left = 0, edges = 0;
    for (int frame = 0; frame < 200; frame++) {
        // A word lasts its hold count plus the frame it was drawn in. With hold 2 drawn at frame
        // 0, the count left reads 2, 1, 0 over frames 0 to 2, and frame 3 draws again.
        if (frame == 0 || hold_left == 0) {
            const auto [w, h] = script.draw(60);
            // A draw that repeats the current word, such as two idle ones in a row, is no edge.
            edges += w != want;
            want = w;
            hold_left = h;
        } else {
            hold_left--;
        }
        // Only the first call of a frame may draw or count down; the other two must repeat its
        // word.
        for (int call = 0; call < 3; call++) {
            uint16_t w = 0;
            ASSERT_EQ(psx_selfcheck_mash_override(&w), 1);
            ASSERT_EQ(w, want) << "frame " << frame << " call " << call;
        }
        ASSERT_EQ(psx_selfcheck_mash_hold_left(), hold_left) << "frame " << frame;
        // Ends the frame so that the next call may advance. The 1 keeps a window from opening,
        // which would leave the armed phase this test relies on.
        psx_selfcheck_finish_frame(1);
    }
    EXPECT_EQ(psx_selfcheck_mash_edges(), edges);
    // Guards against a run in which the word hardly changed and the comparisons meant little.
    EXPECT_GT(edges, 20u);
}
