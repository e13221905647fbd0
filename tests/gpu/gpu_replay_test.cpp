/*
 * Runs the gpu-replay tool as a separate program on short scripts and checks its exit status and
 * printed output. Scripts write GP0 and GP1 words, read or expect register values and peek at
 * VRAM. Status 0 means success, 1 a failed expectation or a GPU halt, and 2 a script or option
 * that can't be carried out.
 */
#include <gtest/gtest.h>

#include "tests/kit/paths.h"

namespace {

// Writes the script into the test's temporary directory and passes its path last, after the
// options. The directory must outlive the call, since dumps are read from it later.
qtest::RunResult replay(const qtest::TempDir& dir, const std::string& script,
                        std::vector<std::string> args = {})
{
    qtest::write_file(dir.file("script.txt"), script);
    args.push_back(dir.file("script.txt"));
    return qtest::run_program(qtest::tool_path("gpu-replay"), args);
}

TEST(GpuReplay, DrivesThePortsAndPrintsReads)
{
    qtest::TempDir dir;
    const auto r = replay(dir,
                          "# upload three pixels at (16, 20), then read them back\n"
                          "READ GPUSTAT\n"
                          "GP0 A0000000 00140010 00010003\n"
                          "GP0 00020001 0x00000003\n"
                          "GP0 C0000000 00140010 00010003\n"
                          "READ GPUREAD 2\n"
                          "EXPECT GPUSTAT 14800000\n"
                          "GP1 10000007\n"
                          "EXPECT GPUREAD 2\n"
                          "PEEK 18 20\n",
                          {"--dump-vram", dir.file("vram.bin")});
    EXPECT_EQ(r.status, 0) << r.output;
    // A met EXPECT prints nothing, so the second GPUSTAT check and the GPUREAD check leave no line
    // here.
    EXPECT_EQ(r.output, "GPUSTAT 14800000\nGPUREAD 00020001\nGPUREAD 00000003\nPEEK 18 20 0003\n");
    const std::string vram = qtest::read_file(dir.file("vram.bin"));
    ASSERT_EQ(vram.size(), 1048576u);
    // Pixels are two bytes, low byte first, so this is the low half of the pixel at (17, 20), the
    // second one uploaded.
    EXPECT_EQ(vram[(20 * 1024 + 17) * 2], 2);
}

TEST(GpuReplay, PalPowerOn)
{
    qtest::TempDir dir;
    const auto r = replay(dir, "READ GPUSTAT\n", {"--pal"});
    EXPECT_EQ(r.output, "GPUSTAT 14900000\n");
}

TEST(GpuReplay, FailedExpectationsAndBadScripts)
{
    qtest::TempDir dir;
    auto r = replay(dir, "EXPECT GPUSTAT 0\nEXPECT PEEK 0 0 0\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("gpu-replay: line 1: GPUSTAT is 14800000, expected 00000000"),
              std::string::npos)
        << r.output;
    r = replay(dir, "GP0 123456789\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("gpu-replay: line 1: not a 32-bit hex number: 123456789"),
              std::string::npos);
    r = replay(dir, "\nPEEK 1024 0\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("line 2: not a coordinate below 1024"), std::string::npos);
    r = replay(dir, "HASH\n", {"--scale", "5"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("gpu-replay: --scale takes 1, 2, 3 or 4, not 5"), std::string::npos);
    r = replay(dir, "GP1 0704D92C\n", {"--screenshot", dir.file("s.png")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("nothing is displayed"), std::string::npos) << r.output;
}

TEST(GpuReplay, UnknownCommandEndsTheRunThroughTheFatalHalt)
{
    qtest::TempDir dir;
    // The halt comes on the second line, so the READ after it must leave no output.
    const auto r = replay(dir, "GP0 E3000000\nGP0 FE000000\nREAD GPUSTAT\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("GPU GP0 unknown command 0xFE (word 0xFE000000)"), std::string::npos);
    EXPECT_EQ(r.output.find("GPUSTAT"), std::string::npos);
}

}  // namespace
