// The self-check in the program as a developer runs it: headless on the demo
// disc, windows opening at frame 900 and every 600 frames after a window,
// replays that start from identical digests and pass; the masher, the fault
// injection and the two switches that change how it starts. SIGTERM ends
// every run with status 0.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/kit/child_process.h"
#include "tests/kit/paths.h"

using namespace std::chrono_literals;

namespace {

// The sanitizers slow the program about tenfold: longer waits, and there the
// second window comes after the shortest interval.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Default for each wait on an expected text; ending the program afterwards has its own 30 seconds.
constexpr std::chrono::milliseconds kLimit = kSanitized ? 270s : 120s;

// The run's output once `text` appeared (the test fails when it did not),
// after SIGTERM ended it with status 0.
std::string run_until(const std::vector<std::string>& env, const std::string& text,
                      std::chrono::milliseconds limit = kLimit)
{
    // Declared before the child so that it is destroyed after it: the install folder still exists
    // while the child is being cleaned up.
    qtest::DemoInstall in;
    qtest::Child run;
    std::vector<std::string> all = {"DISPLAY=", "SDL_AUDIODRIVER=dummy", "PSX_RB_SELFCHECK=1",
                                    "PSX_RB_SELFCHECK_SPAN=8"};
    all.insert(all.end(), env.begin(), env.end());
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns a string. After a failure the steps below still run, and the
    // caller gets whatever output there is.
    EXPECT_TRUE(run.start({in.exe, "--headless"}, all, in.dir.path(), in.dir.file("out.log")));
    EXPECT_TRUE(run.wait_for(text, limit)) << run.output();
    EXPECT_EQ(run.terminate(30s), 0);
    // Read after the program has ended, so it also holds what was printed between the awaited text
    // and the exit.
    return run.output();
}

uint32_t number_after(const std::string& out, const std::string& text)
{
    const size_t at = out.find(text);
    // A missing text gives 0, which the range checks on the window frames reject. Parsing stops at
    // the first character that is not a digit.
    return at == std::string::npos ? 0 : (uint32_t)std::strtoul(out.c_str() + at + text.size(), nullptr, 10);
}

// The rest of the line that begins with `text`.
std::string line_of(const std::string& out, const std::string& text)
{
    const size_t at = out.find(text);
    if (at == std::string::npos) return "";
    // If the line has no newline yet, npos - at is still larger than what remains, and substr cuts
    // it to the end of the output.
    return out.substr(at, out.find('\n', at) - at);
}

}  // namespace

TEST(DemoProgramSelfcheck, TwoWindowsPassAndEveryReplayStartsFromIdenticalDigests)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    // The sanitized run sets 120 through the environment; otherwise the variable is left out and
    // 600 is the program's own default. The enabled line and the distance between the windows are
    // both checked against this value.
    const uint32_t interval = kSanitized ? 120 : 600;
    const std::string out = run_until(kSanitized ? std::vector<std::string>{"PSX_RB_SELFCHECK_INTERVAL=120"}
                                                 : std::vector<std::string>{},
                                      "quarrin: selfcheck win#2 PASS");
    EXPECT_TRUE(qtest::in_order(out, {"quarrin: selfcheck enabled interval=" + std::to_string(interval) +
                                          " span=8 fault=0 prime=1 mash=0 rate=75 seed=12648430\n",
                               "quarrin: selfcheck win#1 snap boundary=",
                               "quarrin: selfcheck win#1 ambient-prime begin",
                               "quarrin: selfcheck win#1 ambient-prime done \xE2\x80\x94 starting counted resims\n",
                               "quarrin: selfcheck win#1 replay#1 begin", "quarrin: selfcheck win#1 replay#2 begin",
                               " post_load MATCH ", "quarrin: selfcheck win#1 replay#3 begin", " post_load MATCH ",
                               "quarrin: selfcheck win#1 PASS warm-resim(#2vs#3) 8/8; ", "(pass=1 fail=0)\n",
                               "quarrin: selfcheck win#2 snap boundary=", "quarrin: selfcheck win#2 replay#3 begin",
                               " post_load MATCH ", "quarrin: selfcheck win#2 PASS warm-resim(#2vs#3) 8/8; ",
                               "(pass=2 fail=0)\n"})) << out;
    // The search is case-sensitive, so the lower-case "mismatched=" count of a PASS line does not
    // trip the MISMATCH check.
    EXPECT_EQ(out.find("DIVERGE"), std::string::npos) << out;
    EXPECT_EQ(out.find("MISMATCH"), std::string::npos) << out;
    EXPECT_EQ(out.find("aborted"), std::string::npos) << out;
    // The first window at frame 900; the second an interval after the first
    // ended (8 recorded frames and four replays of 8).
    const uint32_t first = number_after(out, "win#1 snap boundary=");
    const uint32_t second = number_after(out, "win#2 snap boundary=");
    EXPECT_GE(first, 900u);
    EXPECT_LE(first, 910u);
    // 40 is 8 recorded frames plus 4 * 8 replayed ones, the priming replay included. With a first
    // window at 900 and an interval of 600, the second must open between 1540 and 1550.
    EXPECT_GE(second, first + 40 + interval);
    EXPECT_LE(second, first + 40 + interval + 10);
}

TEST(DemoProgramSelfcheck, TheMasherDrivesThePadsAndWindowsStillPass)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    const std::string out = run_until({"PSX_RB_SELFCHECK_MASH=1"}, "quarrin: selfcheck win#1 PASS");
    const std::string pass = line_of(out, "quarrin: selfcheck win#1 PASS");
    const size_t edges = pass.rfind(" mash_edges=");
    // Has to stop the test here: npos + 12 would wrap round to 11, and the number would be read
    // from an unrelated place in the line.
    ASSERT_NE(edges, std::string::npos) << pass;
    // 12 is the length of " mash_edges=", leading space included, so parsing starts at the first
    // digit.
    EXPECT_GT(std::strtoul(pass.c_str() + edges + 12, nullptr, 10), 100u) << "the pads changed from frame 1 on";
    EXPECT_EQ(out.find("DIVERGE"), std::string::npos) << out;
}

TEST(DemoProgramSelfcheck, AnInjectedFaultIsOneColdMismatchAndTheWindowStillPasses)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    const std::string out = run_until({"PSX_RB_SELFCHECK_FAULT=1"}, "quarrin: selfcheck win#1 PASS");
    // The fault goes into replay 1 alone. It therefore shows in the cold comparison of replays 1
    // and 2, as one RAM difference at index 4 with equal registers, while the warm comparison of 2
    // and 3, which decides the PASS, stays at 8/8.
    EXPECT_TRUE(qtest::in_order(out, {"quarrin: selfcheck enabled interval=600 span=8 fault=1 ",
                               "quarrin: selfcheck win#1 replay#1 begin",
                               "quarrin: selfcheck win#1 fault injected idx=4\n",
                               "quarrin: selfcheck win#1 replay#2 begin",
                               "quarrin: selfcheck win#1 COLD idx=4 parts=ram raw_pc=",
                               "quarrin: selfcheck win#1 cold idx=4 gpr_diff n=0 (none)\n",
                               "quarrin: selfcheck win#1 replay#3 begin",
                               "quarrin: selfcheck win#1 PASS warm-resim(#2vs#3) 8/8; cold(#1vs#2) mismatched=1/8; "})) << out;
    // Searching from one character past the first hit finds a second one, if there is one. With no
    // hit at all, npos + 1 is 0 and this check would pass, so it relies on the ordered list above
    // to prove the first.
    EXPECT_EQ(out.find("COLD idx=", out.find("COLD idx=4") + 1), std::string::npos) << "one cold mismatch";
}

TEST(DemoProgramSelfcheck, IdleSkippingIsForcedOff)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    // The enabled line is enough to wait for, as this test needs no window to open.
    const std::string out = run_until({"PSX_IDLE_SKIP=1"}, "quarrin: selfcheck enabled ");
    EXPECT_NE(out.find("quarrin: selfcheck \xE2\x80\x94 idle_skip forced off\n"), std::string::npos) << out;
}

TEST(DemoProgramSelfcheck, WithoutTheHleSchedulerItStaysOff)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    // With the self-check off there is no line of its own to wait for, so the demo's clock is
    // used. 960 lies past frame 900, where the first window opens in the other runs, which gives
    // the absence of "win#" below its meaning.
    const std::string out = run_until({"PSX_HLE_SCHEDULER=0"}, "tty: demo: frame 960\n");
    EXPECT_NE(out.find("quarrin: selfcheck disabled \xE2\x80\x94 requires the HLE scheduler (rewind longjmp)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("selfcheck enabled"), std::string::npos) << out;
    EXPECT_EQ(out.find("selfcheck win#"), std::string::npos) << out;
}
