/*
 * Runs the config-check program on a small game file in a temporary project folder and checks its
 * exit status and output: the resolved record for a file that loads, one error line for a file
 * that does not.
 */
#include "tests/kit/paths.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

TEST(ConfigCheck, PrintsTheRecordOrTheErrorWithStatusOne)
{
    qtest::TempDir tmp;
    std::filesystem::create_directories(tmp.path() + "/.git");
    const std::string file = tmp.file("game.toml");
    qtest::write_file(file,
                      "[game]\nname = \"Demo\"\nexe = \"demo.exe\"\nload_address = \"80010000\"\n"
                      "text_size = \"800\"\n[recompiler]\nseeds = \"seeds.txt\"\n"
                      "[[draw_distance.clamp]]\naddress = \"80010000\"\nexpected = \"2882012C\"\nreg = 4\nmax = 9\n");
    qtest::RunResult r = qtest::run_program(qtest::tool_path("config-check"), {file});
    // No demo.exe is written, so entry_pc repeats load_address and stack_base is the default
    // 0x801FFFF0.
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char* want : {"name = \"Demo\"\n", "entry_pc = 0x80010000\n", "text_size = 0x00000800\n",
                             "stack_base = 0x801FFFF0\n", "out_stem = \"demo\"\n",
                             "draw_distance_clamp = 0x80010000 0x2882012C 4 9\n", "codegen_hash = 0x"})
        EXPECT_NE(r.output.find(want), std::string::npos) << want << "\n" << r.output;

    qtest::write_file(file, "[game]\nname = \"Demo\"\n");
    r = qtest::run_program(qtest::tool_path("config-check"), {file});
    EXPECT_EQ(r.status, 1);
    // Compares the whole output, so a stray extra line fails too.
    EXPECT_EQ(r.output, "config-check: " + file + ": [game] missing 'exe' or 'rom' field\n");
}
