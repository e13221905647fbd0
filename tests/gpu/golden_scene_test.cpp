// The golden scene (tests/gpu/golden_scene.gpu) through gpu-replay and the
// software back end at internal scales 1, 2 and 4: its spot checks hold and
// VRAM and the high-resolution surface hash to the recorded values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "tests/kit/paths.h"
#include "tests/kit/png.h"

namespace {

const char* const kVramHash = "B7A0C37ED9DC06E7";

qtest::RunResult replay(const std::string& script_path, int scale)
{
    return qtest::run_program(qtest::tool_path("gpu-replay"),
                              {"--scale", std::to_string(scale), script_path});
}

std::string scene() { return qtest::read_file(qtest::source_dir() + "/tests/gpu/golden_scene.gpu"); }

TEST(GoldenScene, HashesAtScalesOneTwoAndFour)
{
    const std::string path = qtest::source_dir() + "/tests/gpu/golden_scene.gpu";
    struct Case {
        int scale;
        const char* hires;
    };
    for (const Case& c : {Case{1, nullptr}, Case{2, "2048x1024 BF2D070627AF07E5"},
                          Case{4, "4096x2048 8A887D91E8FC7CAA"}}) {
        const auto r = replay(path, c.scale);
        EXPECT_EQ(r.status, 0) << r.output;
        // The 1x raster does not depend on the internal scale.
        std::string want = std::string("HASH VRAM ") + kVramHash + "\n";
        if (c.hires) want += std::string("HASH HIRES ") + c.hires + "\n";
        EXPECT_EQ(r.output, want) << "scale " << c.scale;
    }
}

// The dither flag of the drawing mode changes nothing: the software back end
// never dithers.
TEST(GoldenScene, DitherFlagChangesNothing)
{
    std::istringstream in(scene());
    std::string out, line;
    int changed = 0;
    while (std::getline(in, line)) {
        if (line.rfind("GP0 E1", 0) == 0) {
            const unsigned long w = std::strtoul(line.c_str() + 4, nullptr, 16);
            if (w & 0x200) ++changed;
            char buf[32];
            std::snprintf(buf, sizeof buf, "GP0 %08lX", w & ~0x200ul);
            line = buf;
        }
        out += line + "\n";
    }
    ASSERT_GT(changed, 0);
    qtest::TempDir dir;
    qtest::write_file(dir.file("scene.gpu"), out);
    const auto r = replay(dir.file("scene.gpu"), 1);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, std::string("HASH VRAM ") + kVramHash + "\n");
}

TEST(GoldenScene, PicturesOfTheDisplayAndVram)
{
    qtest::TempDir dir;
    const auto r = qtest::run_program(qtest::tool_path("gpu-replay"),
                                      {"--scale", "2", "--screenshot", dir.file("shot.png"), "--hires",
                                       dir.file("hires.png"), "--vram", dir.file("vram.png"),
                                       qtest::source_dir() + "/tests/gpu/golden_scene.gpu"});
    ASSERT_EQ(r.status, 0) << r.output;
    const auto shot = qtest::read_png(dir.file("shot.png"));
    const auto hires = qtest::read_png(dir.file("hires.png"));
    const auto vram = qtest::read_png(dir.file("vram.png"));
    ASSERT_EQ(shot.width, 320);
    ASSERT_EQ(shot.height, 240);
    EXPECT_EQ(hires.width, 640);
    EXPECT_EQ(hires.height, 480);
    ASSERT_EQ(vram.width, 1024);
    ASSERT_EQ(vram.height, 512);
    // The flat red triangle: the screenshot shifts 5-bit channels (248),
    // the VRAM picture widens them (255).
    EXPECT_EQ(shot.at(10, 10)[0], 248);
    EXPECT_EQ(shot.at(10, 10)[1], 0);
    EXPECT_EQ(vram.at(10, 10)[0], 255);
    EXPECT_EQ(hires.at(20, 20)[0], 255);
    // The fill that wrapped past column 1023 shows at the left of VRAM.
    EXPECT_EQ(vram.at(5, 300)[2], 255);
}

}  // namespace
