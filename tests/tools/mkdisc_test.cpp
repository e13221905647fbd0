/*
 * Runs the mkdisc tool once per output name and checks which files appear and which track file the
 * cue sheet names.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/kit/paths.h"

namespace fs = std::filesystem;

namespace {

// OUT names the image; an OUT that ends in ".cue" is the cue sheet's own name.
TEST(Mkdisc, OutputNameWithOrWithoutTheCueExtension)
{
    qtest::TempDir tmp;
    qtest::write_file(tmp.file("main.exe"), std::string(4096, 'x'));
    struct Case {
        // The expected names show that the extension is recognized in any letter case and kept as
        // typed, while the track file is named without it.
        std::string out, cue, bin;
    } const cases[] = {
        {"plain", "plain.cue", "plain (Track 1).bin"},
        {"named.cue", "named.cue", "named (Track 1).bin"},
        {"UPPER.CUE", "UPPER.CUE", "UPPER (Track 1).bin"},
    };
    for (const Case& c : cases) {
        const auto r = qtest::run_program(qtest::tool_path("mkdisc"),
                                          {"--file", "MAIN.EXE=" + tmp.file("main.exe"), tmp.file(c.out)});
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(fs::exists(tmp.file(c.cue))) << c.out;
        EXPECT_TRUE(fs::exists(tmp.file(c.bin))) << c.out;
        // Catches an extension added twice, such as named.cue.cue.
        EXPECT_FALSE(fs::exists(tmp.file(c.cue + ".cue"))) << c.out;
        EXPECT_NE(qtest::read_file(tmp.file(c.cue)).find("FILE \"" + c.bin + "\" BINARY"), std::string::npos) << c.out;
    }
}

}  // namespace
