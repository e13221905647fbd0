// The bare-metal test programs of ../shared/testdata/hw-programs run through
// `psx-run --screenshot` and their screens against the console's pictures
// (320 x 224: the top 224 lines of the displayed area), compared pixel by
// pixel as 5-bit levels per channel; and single primitives of them replayed
// alone through `gpu-replay` against the same pictures where nothing else
// is drawn.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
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
     {1193, "lines are walked from the first point to the last with both end points plotted, and shaded lines "
            "step their 5-bit channels as c0 + k(c1 - c0)/n; the console leaves one end point out, spreads the "
            "minor steps of a line differently and shades in 8 bits"}},
    {"RenderPolygon16BPP",
     {5195, "a triangle's edge slopes are rounded away from zero and its rows begin and end at the edge "
            "positions rounded up; the console truncates the slopes and rounds the positions down (drawn that "
            "way, no pixel is more than 2 levels off). Gouraud colours are interpolated on 5-bit channels with "
            "the edge values truncated per row: up to 2 levels from the console's 8-bit colours"}},
    {"RenderTexturePolygonCLUT4BPP",
     {3690, "the triangles' edges as in RenderPolygon16BPP; where a texture drawn at 3/4 of its size puts a "
            "texel boundary exactly on a pixel, the exact coordinate (a triangle's plane, or u0 + j(u1 - u0)/w "
            "of the scaled rectangle a quad laid out as a sprite becomes) names the texel after it, the "
            "console's coordinate steps come out short of it and take the one before; shaded textures are "
            "modulated by 5-bit colours: up to 3 levels from the console's 8-bit ones"}},
    {"RenderTextureRectangle15BPP",
     {7776, "bits 12 and 13 of GP0 E1 (texture flip) are only reported: the rectangles drawn with them are not "
            "mirrored, and every differing pixel lies in one of them"}},
};

// The level of a channel of a reference picture's pixel.
int reference_level(const qtest::Rgba8Image& picture, int x, int y, int channel)
{
    static const std::array<int, 256> level = reference_decoder();
    return level[picture.at(x, y)[channel]];
}

// Pixels whose level differs in any channel; the whole area when the shot is too small.
int differing_pixels(const qtest::Rgba8Image& got, const qtest::Rgba8Image& want)
{
    if (got.width < want.width || got.height < want.height) return want.width * want.height;
    int n = 0;
    for (int y = 0; y < want.height; ++y)
        for (int x = 0; x < want.width; ++x)
            for (int k = 0; k < 3; ++k)
                if (got.at(x, y)[k] >> 3 != reference_level(want, x, y, k)) {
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
                  {"LIBGL_ALWAYS_SOFTWARE=1", "LP_NUM_THREADS=2", "SDL_VIDEODRIVER=offscreen"}),
          kExplainedGl);
}

// Where a texture is drawn at 3/4 of its size, every third row and column
// from the primitive's corner lies exactly on a texel boundary. There the
// exact coordinate names the texel after the boundary and the console takes
// the one before (its coordinate steps come out a little short), so a
// comparison over such a primitive leaves those rows and columns out.
struct ExactBoundaries {
    int x, y, w, h;  // the primitive's box
    bool on(int px, int py) const
    {
        return px >= x && py >= y && px < x + w && py < y + h && ((px - x) % 3 == 0 || (py - y) % 3 == 0);
    }
};

// Primitives of a program in gpu-replay scripts of their own (tests/gpu,
// after a setup script when the primitives need its texture), against the
// console's picture over a box that only they cover there.
struct Primitive {
    const char* setup;  // or null
    const char* script;
    const char* picture;  // below testdata/hw-programs
    int x0, y0, x1, y1;   // inclusive
    int tolerance;        // levels a channel may be off
    std::vector<ExactBoundaries> left_out;
    const char* what;
};
const char* const kClut4 = "GPU/16BPP/RenderTexturePolygon/CLUT4BPP/RenderTexturePolygonCLUT4BPP.png";
const Primitive kPrimitives[] = {
    // Its sloped edges start the rows on fractions of a pixel. Taking the
    // edge's texture coordinate to a row's first pixel shifted the texture
    // by that fraction row by row: the stem's outline columns 55 and 72 came
    // out dotted.
    {"arrow_texture.gpu", "textured_triangle_stem.gpu", kClut4, 50, 57, 77, 79, 0, {}, "a 1:1 textured triangle's stem"},
    // Each half shaded from its own three corners was up to 15 levels off.
    // The 2 levels left are the 5-bit interpolation of the colours.
    {nullptr, "gouraud_quad.gpu", "GPU/16BPP/RenderPolygon/RenderPolygon16BPP.png", 224, 148, 265, 165, 2, {},
     "a Gouraud-shaded quad with four different corners"},
    // The same for shaded textures: green and cyan where the console has
    // pink and white, up to 18 levels off. The 3 levels left are the 5-bit
    // colours modulating the texels (one step of a factor is two levels of a
    // white texel).
    {"arrow_texture.gpu", "shaded_textured_quads.gpu", kClut4, 224, 148, 287, 201, 3,
     {{224, 148, 48, 48}, {240, 154, 48, 48}}, "two Gouraud-shaded textured quads, one over the other"},
};

TEST(HwPrograms, PrimitivesAloneMatchTheConsole)
{
    QTEST_REQUIRE_SHARED();
    qtest::TempDir dir;
    for (const Primitive& p : kPrimitives) {
        const std::string gpu_dir = qtest::source_dir() + "/tests/gpu/";
        const std::string script = dir.file("script.gpu"), dump = dir.file("vram.bin");
        qtest::write_file(script, (p.setup ? qtest::read_file(gpu_dir + p.setup) : "") + qtest::read_file(gpu_dir + p.script));
        const auto r = qtest::run_program(qtest::tool_path("gpu-replay"), {"--dump-vram", dump, script});
        ASSERT_EQ(r.status, 0) << p.script << ": " << r.output;
        const std::string vram = qtest::read_file(dump);
        ASSERT_EQ(vram.size(), 1024u * 512 * 2);
        const qtest::Rgba8Image want = qtest::read_png(qtest::shared_path("testdata/hw-programs/") + p.picture);
        int off = 0, worst = 0, compared = 0;
        for (int y = p.y0; y <= p.y1; ++y)
            for (int x = p.x0; x <= p.x1; ++x) {
                if (std::any_of(p.left_out.begin(), p.left_out.end(), [&](const ExactBoundaries& b) { return b.on(x, y); }))
                    continue;
                const size_t i = (static_cast<size_t>(y) * 1024 + x) * 2;
                const int pixel = static_cast<uint8_t>(vram[i]) | static_cast<uint8_t>(vram[i + 1]) << 8;
                int d = 0;
                for (int k = 0; k < 3; ++k) d = std::max(d, std::abs(((pixel >> (5 * k)) & 31) - reference_level(want, x, y, k)));
                off += d > p.tolerance;
                worst = std::max(worst, d);
                ++compared;
            }
        EXPECT_GT(compared, 0) << p.script;
        EXPECT_EQ(off, 0) << p.what << " (" << p.script << "): " << off << " of " << compared << " pixels more than "
                          << p.tolerance << " levels off, the worst by " << worst;
    }
}

}  // namespace
