// gte-replay: the console's recorded GTE cases replay without a difference,
// and the tool reports differences and bad logs.
#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include "cpu/gte.h"
#include "cpu/gte_commands.h"
#include "runtime/cpu_state.h"
#include "tests/kit/paths.h"

namespace {

// Runs gte-replay as a separate program on log files and checks its exit status and output: 0 when
// each case matches, 1 when a case differs, 2 when the log or the arguments cannot be used. One
// test replays the recorded console log. The others write small logs made by sqr_case, which
// computes the expected read-back with gte_execute and then damages it on request.
std::string last_line(const std::string& out)
{
    std::string s = out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    // With a single line rfind returns npos, and npos + 1 wraps to 0, so the whole string is
    // returned.
    return s.substr(s.rfind('\n') + 1);
}

// The per-command count line.
std::string tally(const char* command, unsigned passed, unsigned failed)
{
    char buf[96];
    // The name is padded to 20 columns to match the tool's layout exactly. A change of spacing
    // there breaks each test that looks for a tally.
    std::snprintf(buf, sizeof buf, "%-20s %u passed, %u failed\n", command, passed, failed);
    return buf;
}

// Every recorded case matches, unassigned command included. Cases where the
// runtime deliberately differs from the console would be listed here with
// their rule; there are none.
TEST(GteReplay, ConsoleLogReplaysWithoutDifference)
{
    QTEST_REQUIRE_SHARED();
    const std::string log = qtest::shared_path("testdata/gte/gte_hw_fuzz_tests_1_25.log");
    const std::string text = qtest::read_file(log);
    size_t cases = 0;
    // Counts the case headers independently of the tool, so cases it skipped would show up in the
    // last line's total.
    for (size_t at = text.find("\nTest "); at != std::string::npos; at = text.find("\nTest ", at + 1)) ++cases;
    // Without a lower bound, a log with no recognised case could pass with nothing replayed.
    ASSERT_GT(cases, 500u);

    const auto r = qtest::run_program(qtest::tool_path("gte-replay"), {log});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("FAIL"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(tally("0x30 RTPT", 25, 0)), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(tally("0x00 (unassigned)", 25, 0)), std::string::npos) << r.output;
    EXPECT_EQ(last_line(r.output), std::to_string(cases) + " passed, 0 failed");
}

// A case built from the coprocessor's own answer for SQR, with one register
// of the read-back changed and one missing.
std::string sqr_case(unsigned wrong_reg, bool drop_last)
{
    CPUState ctx{};
    std::ostringstream log;
    log << "-------------- GTE 0x28 SQR (seed = 0x1)\nTest 7\n";
    for (unsigned r = 0; r < 64; ++r) {
        // Registers are written in ascending order, so the IRGB write at 28 comes after the zeros
        // for IR1 to IR3 (9 to 11) and sets IR1 to 2 * 128. Index 58 is control register 26, H,
        // which reads back as 0xFFFF8000.
        const uint32_t v = r == 28 ? 0x2 : r == 58 ? 0x8000 : 0;  // IRGB: IR1 = 0x100
        log << "> r[" << r << "] = 0x" << std::hex << v << std::dec << "\n";
        if (r < 32)
            gte_write_data(&ctx, static_cast<uint8_t>(r), v);
        else
            gte_write_ctrl(&ctx, static_cast<uint8_t>(r - 32), v);
    }
    log << "GTE 0x28 SQR (sf=1, lm=0, tx=0, vx=0, mx=0)\n";
    // Bit 19 is the sf flag of the line above: the square 0x100 * 0x100 = 0x10000 is shifted right
    // by 12, so MAC1 becomes 0x10.
    gte_execute(&ctx, Quarrin::GTE::GTE_CMD_SQR | (1u << 19));
    // drop_last leaves out r[63], which is FLAG.
    for (unsigned r = 0; r < (drop_last ? 63u : 64u); ++r) {
        uint32_t v = r < 32 ? gte_read_data(&ctx, static_cast<uint8_t>(r)) : gte_read_ctrl(&ctx, static_cast<uint8_t>(r - 32));
        // Flips the lowest bit of one expected value. An index outside 0..63, such as the 99 used
        // below, changes nothing.
        if (r == wrong_reg) v ^= 1;
        log << "< r[" << r << "] = 0x" << std::hex << v << std::dec << "\n";
    }
    log << "\n";
    return log.str();
}

TEST(GteReplay, ReportsDifferingRegistersAndCounts)
{
    qtest::TempDir dir;
    qtest::write_file(dir.file("ok.log"), sqr_case(99, false));
    auto r = qtest::run_program(qtest::tool_path("gte-replay"), {dir.file("ok.log")});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(last_line(r.output), "1 passed, 0 failed");

    // Three cases in one log: MAC1 altered, r[63] missing, and one intact. The tool has to carry
    // on after a failure to count 1 passed and 2 failed.
    qtest::write_file(dir.file("bad.log"), sqr_case(25, false) + sqr_case(99, true) + sqr_case(99, false));
    r = qtest::run_program(qtest::tool_path("gte-replay"), {dir.file("bad.log")});
    EXPECT_EQ(r.status, 1) << r.output;
    // The log claims 0x10 ^ 1 = 0x11 for MAC1, while the replay computes 0x10.
    EXPECT_NE(r.output.find("FAIL Test 7 (line 2): GTE 0x28 SQR, word 0x0080028\n"
                            "  r[25] MAC1   expected 0x00000011, got 0x00000010\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("the read-back lacks 1 of the 64 registers"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(tally("0x28 SQR", 1, 2)), std::string::npos) << r.output;
    EXPECT_EQ(last_line(r.output), "1 passed, 2 failed");
}

TEST(GteReplay, RefusesUnreadableOrMalformedLogs)
{
    qtest::TempDir dir;
    auto r = qtest::run_program(qtest::tool_path("gte-replay"), {dir.file("absent.log")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("gte-replay: cannot open"), std::string::npos) << r.output;

    std::string text = sqr_case(99, false);
    text.replace(text.find("> r[3] = 0x0"), 12, "> r[3] = zz");
    qtest::write_file(dir.file("garbled.log"), text);
    r = qtest::run_program(qtest::tool_path("gte-replay"), {dir.file("garbled.log")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("garbled.log:6: malformed register write: > r[3] = zz"), std::string::npos) << r.output;

    // 64 is the first index past the 32 data and 32 control registers.
    qtest::write_file(dir.file("index.log"), "-------------- GTE 0x28 SQR\nTest 1\n> r[64] = 0x1\n");
    r = qtest::run_program(qtest::tool_path("gte-replay"), {dir.file("index.log")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("index.log:3: malformed register write"), std::string::npos) << r.output;

    r = qtest::run_program(qtest::tool_path("gte-replay"), {});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("usage: gte-replay FILE"), std::string::npos);
}

}  // namespace
