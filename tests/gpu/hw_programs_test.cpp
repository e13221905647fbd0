// The bare-metal test programs of ../shared/testdata/hw-programs run through
// `psx-run --screenshot` and their screens against the console's pictures
// (320 x 224: the top 224 lines of the displayed area), compared pixel by
// pixel as 5-bit levels per channel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/kit/gl_window.h"
#include "tests/kit/paths.h"
#include "tests/kit/png.h"

namespace {

namespace fs = std::filesystem;

// The console's pictures show the 32 levels of a 5-bit channel as these
// values: a brightening curve, not a linear widening (level 15 is 175 and
// level 16 is 183, where the screenshot's read-out gives 120 and 128). Every
// value in the pictures is one of them, so they decode to levels exactly.
constexpr std::array<uint8_t, 32> kReferenceLevels = {0,   23,  47,  63,  79,  95,  103, 111, 119, 127, 135,
                                                      143, 151, 159, 167, 175, 183, 191, 199, 207, 211, 215,
                                                      219, 223, 227, 231, 235, 239, 243, 247, 251, 255};

// 8-bit value of a reference picture -> its level, -1 for a value outside the curve.
std::array<int, 256> reference_decoder()
{
    std::array<int, 256> level;
    level.fill(-1);
    for (int i = 0; i < 32; ++i) level[kReferenceLevels[i]] = i;
    return level;
}

// Screens that differ from the console's by what our drawing rules do
// differently from the console, with the number of differing pixels: a change
// of that number is a change of the screen and needs a look.
struct Explained {
    int pixels;
    const char* why;
};
const std::map<std::string, Explained> kExplained = {
    {"RenderLine16BPP",
     {1193, "lines are walked from the first point to the last, both drawn, and shaded lines step their 5-bit "
            "channels as c0 + k(c1 - c0)/n; the console steps its lines differently, leaves one end point out "
            "and shades in 8 bits"}},
    {"RenderPolygon16BPP",
     {5763, "a triangle's rows begin and end at the edge positions rounded up (the console rounds them down), "
            "and Gouraud colours are interpolated on 5-bit channels with the edge values truncated per row "
            "(the console interpolates 8-bit colours)"}},
    {"RenderTexturePolygonCLUT4BPP",
     {3926, "a triangle's rows begin and end at the edge positions rounded up, u and v run from the exact edge "
            "values across the whole-pixel row, and shading is interpolated on 5-bit channels"}},
    {"RenderTextureRectangle15BPP",
     {7776, "bits 12 and 13 of GP0 E1 (texture flip) are ignored: the rectangles drawn with them are not mirrored"}},
};

// Pixels whose level differs in any channel; the whole area when the shot is too small.
int differing_pixels(const qtest::Rgba8Image& got, const qtest::Rgba8Image& want)
{
    if (got.width < want.width || got.height < want.height) return want.width * want.height;
    static const std::array<int, 256> level = reference_decoder();
    int n = 0;
    for (int y = 0; y < want.height; ++y)
        for (int x = 0; x < want.width; ++x)
            for (int k = 0; k < 3; ++k)
                if (got.at(x, y)[k] >> 3 != level[want.at(x, y)[k]]) {
                    ++n;
                    break;
                }
    return n;
}

// Every program's screen and its number of pixels differing from the
// console's, run through psx-run with the given extra arguments.
std::map<std::string, int> run_all(const std::vector<std::string>& extra, const std::vector<std::string>& env)
{
    std::map<std::string, int> out;
    const std::string runner = qtest::tool_path("psx-run");
    const std::string root = qtest::shared_path("testdata/hw-programs");
    std::vector<fs::path> programs;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().extension() == ".exe") programs.push_back(e.path());
    std::sort(programs.begin(), programs.end());
    EXPECT_FALSE(programs.empty());
    qtest::TempDir dir;
    for (const fs::path& exe : programs) {
        const std::string name = exe.stem().string();
        fs::path reference = exe;
        reference.replace_extension(".png");
        const std::string shot = dir.file(name + ".png");
        // Every program has drawn its final screen after four frames.
        std::vector<std::string> args = {"--frames", "4", "--screenshot", shot};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(exe.string());
        const auto r = qtest::run_program(runner, args, env, dir.path());
        EXPECT_TRUE(r.status == 0 && fs::exists(shot)) << name << " did not run: " << r.output;
        out[name] = fs::exists(shot) ? differing_pixels(qtest::read_png(shot), qtest::read_png(reference.string()))
                                     : -1;
    }
    return out;
}

void check(const std::map<std::string, int>& diffs, const std::map<std::string, Explained>& explained)
{
    for (const auto& [name, diff] : diffs) {
        const auto why = explained.find(name);
        if (diff != 0) std::printf("%s: %d pixels differ\n", name.c_str(), diff);
        if (why == explained.end()) {
            EXPECT_EQ(diff, 0) << name << " differs from the console's picture without an explanation";
        } else {
            if (diff != 0) std::printf("  (%s)\n", why->second.why);
            EXPECT_EQ(diff, why->second.pixels) << name << ": the screen changed";
        }
    }
    for (const auto& [name, e] : explained) EXPECT_TRUE(diffs.count(name)) << "no program " << name;
}

void require_runner()
{
    if (access(qtest::tool_path("psx-run").c_str(), X_OK) != 0)
        GTEST_SKIP() << "psx-run is not built yet (it needs the interpreter)";
}

TEST(HwPrograms, ScreensMatchTheConsole)
{
    QTEST_REQUIRE_SHARED();
    require_runner();
    if (IsSkipped()) return;
    check(run_all({}, {}), kExplained);
}

// The same programs drawn by the OpenGL back end: the screens the software
// renderer matches exactly match exactly here too; the others differ by what
// the GL raster does differently.
const std::map<std::string, Explained> kExplainedGl = {
    {"RenderLine16BPP",
     {1183, "lines at 1x are GL lines: pixels are chosen by the diamond-exit rule (the last point is left out) "
            "and shaded lines interpolate their colour at pixel centres, then truncate to 5 bits; the console "
            "walks and shades its lines differently"}},
    {"RenderPolygon16BPP",
     {4499, "a pixel is drawn when its centre lies inside the triangle (GL's top-left rule) and Gouraud colours "
            "are interpolated linearly at pixel centres, then truncated to 5 bits; the console rounds its edges "
            "and steps 8-bit colours per row"}},
    {"RenderTexturePolygonCLUT4BPP",
     {3135, "the same coverage rule, and u and v interpolated at pixel centres, so edge pixels and some texel "
            "boundaries differ from the console's stepping"}},
    {"RenderTextureRectangle15BPP",
     {7776, "bits 12 and 13 of GP0 E1 (texture flip) are ignored by the GPU emulation before either back end "
            "draws: the rectangles drawn with them are not mirrored"}},
};

TEST(HwPrograms, OpenGlScreensMatchWhereSoftwareMatches)
{
    QTEST_REQUIRE_SHARED();
    require_runner();
    if (IsSkipped()) return;
    if (!qtest::gl_context_available()) GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
    check(run_all({"--renderer", "opengl"},
                  {"LIBGL_ALWAYS_SOFTWARE=1", "LP_NUM_THREADS=2", "SDL_VIDEODRIVER=offscreen",
                   "ASAN_OPTIONS=detect_leaks=0"}),
          kExplainedGl);
}

}  // namespace
