/*
 * Exercises two diagnostic traces of the Start button that environment variables switch on. Each
 * test sets its variables before its first trace call, captures stderr, and checks the text whole
 * or line by line through lines_of and edges. Times vary from run to run, so they are matched as
 * digits.
 */
#include "frontend/start_trace.h"

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        // On a last line without a newline, nl - at is still larger than what remains, so substr
        // stops at the end. A final newline adds no empty line: "a\nb\n" gives two.
        out.push_back(text.substr(at, nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

// The edge field of each consumer line.
std::vector<std::string> edges(const std::string& text)
{
    std::vector<std::string> out;
    const std::regex re("edge=([^ ]+)");
    for (const std::string& l : lines_of(text)) {
        std::smatch m;
        if (std::regex_search(l, m, re)) out.push_back(m[1]);
    }
    return out;
}

}  // namespace

TEST(StartTrace, BisectBannerOnceAndLineFormat)
{
    setenv("PSX_START_BISECT", "1", 1);
    CaptureStderr();
    EXPECT_EQ(psx_start_bisect_enabled(), 1);
    psx_start_bisect_log("offline", 7, 1, -1, 1, 0, 1, 0, 0);
    psx_start_bisect_log(nullptr, 8, -1, 0, -1, -1, 0, 1, 1);
    EXPECT_EQ(psx_start_bisect_enabled(), 1);
    const auto l = lines_of(GetCapturedStderr());
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0],
              "quarrin: start-bisect ON (PSX_START_BISECT=1 \u2014 every SDL/cap/stage/sio Start "
              "sample; hold Start 1s offline + online; compare streams)");
    EXPECT_TRUE(std::regex_match(l[1], std::regex("quarrin: start-bisect n=1 mode=offline "
                                                  "path=offline wall_ms=[0-9]+ sim=7 sdl=1 "
                                                  "cap=na deb=1 sio=0 latch=1 tip_hold=0 "
                                                  "resim=0")))
        << l[1];
    EXPECT_TRUE(std::regex_match(l[2], std::regex("quarrin: start-bisect n=2 mode=offline "
                                                  "path=\\? wall_ms=[0-9]+ sim=8 sdl=na cap=0 "
                                                  "deb=na sio=na latch=0 tip_hold=1 resim=1")))
        << l[2];
}

TEST(StartTrace, OnlyExactlyOneSwitchesOn)
{
    // "11" and "10" begin with 1 and must still count as off, as must an unset variable. The
    // disabled calls print nothing and the frame counter stays 0, so the one line expected below
    // is the catch-up notice, printed once for two calls.
    setenv("PSX_START_BISECT", "11", 1);
    setenv("PSX_START_CONSUMER", "10", 1);
    setenv("PSX_START_BISECT_SPIN", "1", 1);
    setenv("PSX_START_BISECT_NO_CATCHUP", "1", 1);
    unsetenv("PSX_START_BISECT_NO_TIPHOLD_CAPTURE");
    CaptureStderr();
    EXPECT_EQ(psx_start_bisect_enabled(), 0);
    EXPECT_EQ(psx_start_consumer_enabled(), 0);
    EXPECT_EQ(psx_start_bisect_no_tiphold_capture(), 0);
    EXPECT_EQ(psx_start_consumer_offline_frame(), 0u);
    psx_start_bisect_log("offline", 1, 1, 1, 1, 1, 1, 0, 0);
    psx_start_consumer_note(0, 1, 0xFFF7);
    EXPECT_EQ(psx_start_bisect_spin_log(), 1);
    EXPECT_EQ(psx_start_bisect_no_catchup(), 1);
    EXPECT_EQ(psx_start_bisect_no_catchup(), 1);
    EXPECT_EQ(GetCapturedStderr(), "quarrin: start-bisect NO catch-up budget\n");
}

TEST(StartTrace, ConsumerEdges)
{
    setenv("PSX_START_CONSUMER", "1", 1);
    CaptureStderr();
    EXPECT_EQ(psx_start_consumer_offline_frame(), 1u);
    EXPECT_EQ(psx_start_consumer_offline_frame(), 2u);
    // Start is bit 0x0008 and reads 0 when pressed, so 0xFFF7 is held and 0xFFFF released. Nine
    // calls give seven lines: the exact repeat and slot 6 are dropped. A new frame gets a line
    // even without a change, and a change within a frame gets one too.
    psx_start_consumer_note(1, 1, 0xFFFF);  // first sighting
    psx_start_consumer_note(1, 1, 0xFFFF);  // same frame, same state: nothing
    psx_start_consumer_note(1, 2, 0xFFFF);  // new frame, released
    psx_start_consumer_note(1, 3, 0xFFF7);  // held for three frames
    psx_start_consumer_note(1, 4, 0xFFF7);
    psx_start_consumer_note(1, 5, 0xFFF7);
    psx_start_consumer_note(1, 6, 0xFFFF);  // released
    psx_start_consumer_note(1, 6, 0xFFF7);  // same frame, changed: an edge
    psx_start_consumer_note(6, 7, 0xFFF7);  // no such slot
    const std::string out = GetCapturedStderr();
    const auto l = lines_of(out);
    // The banner and seven samples, which makes l[4] the sample with n=4, taken in frame 4.
    ASSERT_EQ(l.size(), 8u) << out;
    EXPECT_EQ(l[0].rfind("quarrin: start-consumer ON (PSX_START_CONSUMER=1 \u2014 per-sim", 0), 0u);
    EXPECT_EQ(edges(out), (std::vector<std::string>{"-", "-", "\u2193", "-", "-", "\u2191",
                                                    "\u2193"}));
    EXPECT_TRUE(std::regex_match(l[4], std::regex("quarrin: start-consumer n=4 mode=offline sim=4 "
                                                  "slot=1 start=1 edge=- buttons=fff7 "
                                                  "wall_ms=[0-9]+ resim=0")))
        << l[4];
}
