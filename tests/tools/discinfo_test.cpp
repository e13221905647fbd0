/*
 * Runs the discinfo tool as a separate program and checks its exit status and printed text. One
 * test gives it a complete disc written by the kit, the other a cue sheet with a missing track
 * file and then no arguments at all. The table of contents is cut out of the output and hashed by
 * sha256sum, so the printed fingerprint is checked by an independent program.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"

namespace {

// Returns the text between two markers, or an empty string when either is missing. The search for
// the end marker begins at the start marker, so an earlier copy of it is ignored.
std::string between(const std::string& s, const std::string& from, const std::string& to)
{
    const size_t a = s.find(from);
    const size_t b = s.find(to, a == std::string::npos ? 0 : a);
    if (a == std::string::npos || b == std::string::npos) return "";
    return s.substr(a + from.size(), b - a - from.size());
}

TEST(Discinfo, ShowsTheKitDisc)
{
    qtest::TempDir tmp;
    const auto k = qtest::disc::write_kit_disc(tmp.path());
    const auto r = qtest::run_program(qtest::tool_path("discinfo"), {k.bin1, "--serial", "SLUS-12345"});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string& o = r.output;
    // Times count 75 sectors a second plus the two-second lead: 550 is 7 s and 25 sectors, printed
    // as 00:09:25.
    for (const char* line : {
             "note: Mounting \"game.cue\" instead of \"game (Track 1).bin\" so the disc's 2 tracks (including CD audio) are available.\n",
             "tracks: 2\n",
             "  track 01 data  start      0 (00:02:00) pregap      0\n",
             "  track 02 audio start    550 (00:09:25) pregap    400\n",
             "lead-out: 850 (00:13:25)\n",
             "sector 16: primary volume descriptor, root directory at 22 (2048 bytes)\n",
             "volume id: QUARRIN_TEST\n",
             "serial: SLUS-12345\n",
             "region: NTSC-U\n",
             "serial matches: yes\n",
         })
        EXPECT_NE(o.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << o;
    EXPECT_NE(o.find("mounted: " + k.cue + "\n"), std::string::npos) << o;

    // The fingerprint is the SHA-256 of the TOC text as printed.
    const std::string toc = between(o, "--- toc ---\n", "--- end toc ---\n");
    // Stops here on an empty cut, before anything is hashed.
    ASSERT_EQ(toc.rfind("quarrin-toc-v1\ntracks=2\nleadout=850\n", 0), 0u) << toc;
    qtest::write_file(tmp.file("toc.txt"), toc);
    const auto sum = qtest::run_program("/usr/bin/sha256sum", {tmp.file("toc.txt")});
    ASSERT_EQ(sum.status, 0);
    // sha256sum prints 64 hex digits and then the file name, which is dropped.
    EXPECT_NE(o.find("fingerprint: " + sum.output.substr(0, 64) + "\n"), std::string::npos) << o;
}

TEST(Discinfo, ReportsWhatCannotBeOpened)
{
    qtest::TempDir tmp;
    qtest::write_file(tmp.file("lost.cue"), "FILE \"lost.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    const auto r = qtest::run_program(qtest::tool_path("discinfo"), {tmp.file("lost.cue")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("references files that are not next to it: \"lost.bin\"."), std::string::npos) << r.output;
    // Status 2 marks a wrong command line, 1 a disc that cannot be opened.
    EXPECT_EQ(qtest::run_program(qtest::tool_path("discinfo"), {}).status, 2);
}

}  // namespace
