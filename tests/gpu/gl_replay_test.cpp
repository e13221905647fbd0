// gpu-replay through the OpenGL back end against the software back end: the
// golden scene's VRAM at internal scales 1 and 2 (packed from the same
// sub-pixel as 1x), compared region by region, and GPUREAD after drawing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/kit/gl_window.h"
#include "tests/kit/paths.h"

namespace {

const std::vector<std::string> kEnv = {"LIBGL_ALWAYS_SOFTWARE=1", "LP_NUM_THREADS=2", "SDL_VIDEODRIVER=offscreen"};

std::vector<uint16_t> dump(const std::vector<std::string>& args, const std::string& script)
{
    qtest::TempDir dir;
    std::vector<std::string> a = args;
    a.insert(a.end(), {"--dump-vram", dir.file("vram.bin"), script});
    const auto r = qtest::run_program(qtest::tool_path("gpu-replay"), a, kEnv);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.output;  // 1: a software spot check the GL run misses
    const std::string bytes = qtest::read_file(dir.file("vram.bin"));
    std::vector<uint16_t> px(bytes.size() / 2);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = (uint16_t)((uint8_t)bytes[2 * i] | (uint8_t)bytes[2 * i + 1] << 8);
    return px;
}

struct Region {
    const char* name;
    int x0, y0, x1, y1;  // inclusive
};

// The scene's primitives (see tests/gpu/golden_scene.gpu).
const Region kRegions[] = {
    {"flat triangle", 10, 10, 70, 50},        {"gouraud triangle", 80, 10, 140, 60},
    {"gouraud quad", 145, 10, 220, 70},       {"semi-transparent quads", 10, 190, 160, 230},
    {"4-bit sprite", 10, 80, 25, 95},         {"modulated sprite", 30, 80, 45, 95},
    {"raw sprite", 50, 80, 65, 95},           {"semi-transparent sprite", 70, 80, 85, 95},
    {"texture window", 100, 80, 163, 111},    {"8-bit quad", 180, 80, 240, 140},
    {"15-bit semi-transparent quad", 250, 80, 315, 145}, {"shaded textured triangle", 10, 130, 90, 180},
    {"mask set and check", 100, 130, 159, 159}, {"lines", 170, 150, 300, 240},
    {"copy", 330, 10, 361, 25},               {"wrapping fill", 0, 300, 1023, 307},
    {"uploaded textures", 256, 0, 1023, 511},
};

struct Counts {
    int differ = 0;      // pixels that differ at all
    int mask_only = 0;   // of those, pixels whose colour agrees (only bit 15 differs)
    int two_steps = 0;   // pixels with a channel more than one 5-bit level off
    bool operator==(const Counts& o) const
    {
        return differ == o.differ && mask_only == o.mask_only && two_steps == o.two_steps;
    }
};

std::ostream& operator<<(std::ostream& os, const Counts& c)
{
    return os << "{" << c.differ << ", " << c.mask_only << ", " << c.two_steps << "}";
}

int level_step(uint16_t a, uint16_t b)
{
    int m = 0;
    for (int k = 0; k < 15; k += 5) m = std::max(m, std::abs(((a >> k) & 31) - ((b >> k) & 31)));
    return m;
}

const char* region_of(int x, int y)
{
    for (const Region& r : kRegions)
        if (x >= r.x0 && x <= r.x1 && y >= r.y0 && y <= r.y1) return r.name;
    return "elsewhere";
}

// Expected differences per region, the same at both scales except the lines.
// Every region not listed is identical. The causes:
// - textured pixels: the GL textured stage writes a texel's bit 15 to the
//   mask bit (set when the texel's bit or the set-mask flag is on); the
//   software raster writes bit 15 from the set-mask flag alone. Every texel of
//   the uploaded textures that has bit 15 gives one mask-only difference.
// - Gouraud shading: GL interpolates the vertex colours linearly at pixel
//   centres and truncates to 5 bits; the software raster steps 5-bit channels
//   from row-start values truncated per row. Where a colour changes by about
//   a level per pixel in both directions the two are up to two levels apart.
// - a Gouraud quad: GL shades each of its two triangles from its own three
//   corners, the software raster shades both from all four (along the quad's
//   rows), so the two differ most along the diagonal and in the corners.
// - the affine quads and the shaded textured triangle: u and v are likewise
//   interpolated at pixel centres on GL and taken from the triangle's plane
//   at the pixel's integer position in software, so some pixels take the
//   neighbouring texel.
// - triangle and line edges: GL covers a pixel whose centre lies inside (top-left
//   rule; thin lines leave their last point out), the software raster rounds
//   row ends up and draws both line ends; at 2x lines are one-pixel quads.
const std::map<std::string, Counts> kExpected1x = {
    {"gouraud triangle", {1545, 0, 423}},
    {"gouraud quad", {3719, 0, 2864}},
    {"lines", {80, 0, 33}},
    {"shaded textured triangle", {1055, 50, 94}},
    {"4-bit sprite", {16, 16, 0}},
    {"modulated sprite", {16, 16, 0}},
    {"raw sprite", {16, 16, 0}},
    {"semi-transparent sprite", {16, 16, 0}},
    {"15-bit semi-transparent quad", {675, 666, 9}},
    {"texture window", {128, 128, 0}},
};

std::map<std::string, Counts> compare(const std::vector<uint16_t>& sw, const std::vector<uint16_t>& gl,
                                      int* off_edge)
{
    std::map<std::string, Counts> out;
    *off_edge = 0;
    auto bg = [](uint16_t p) { return p == 0x2082 || p == 0x6318; };
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 1024; ++x) {
            const uint16_t a = sw[y * 1024 + x], b = gl[y * 1024 + x];
            if (a == b) continue;
            Counts& c = out[region_of(x, y)];
            ++c.differ;
            if ((a & 0x7FFF) == (b & 0x7FFF)) ++c.mask_only;
            if (level_step(a, b) > 1) ++c.two_steps;
            // A pixel only one back end drew lies on an edge of the software's coverage.
            if (bg(a) != bg(b)) {
                bool edge = false;
                for (int dy = -1; dy <= 1 && !edge; ++dy)
                    for (int dx = -1; dx <= 1 && !edge; ++dx) {
                        const int nx = x + dx, ny = y + dy;
                        if (nx < 0 || ny < 0 || nx > 1023 || ny > 511) continue;
                        edge = bg(sw[ny * 1024 + nx]) != bg(a);
                    }
                if (!edge) ++*off_edge;
            }
        }
    return out;
}

TEST(GlGoldenScene, MatchesTheSoftwareRasterRegionByRegion)
{
    if (!qtest::gl_context_available()) GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
    const std::string script = qtest::source_dir() + "/tests/gpu/golden_scene.gpu";
    const std::vector<uint16_t> sw = dump({}, script);
    ASSERT_EQ(sw.size(), 1024u * 512u);
    for (int scale : {1, 2}) {
        const std::vector<uint16_t> gl = dump({"--renderer", "opengl", "--scale", std::to_string(scale)}, script);
        ASSERT_EQ(gl.size(), sw.size());
        int off_edge = 0;
        const auto got = compare(sw, gl, &off_edge);
        std::map<std::string, Counts> want = kExpected1x;
        if (scale == 2) want["lines"] = {155, 0, 120};
        EXPECT_EQ(got, want) << "scale " << scale;
        EXPECT_EQ(off_edge, 0) << "scale " << scale;
    }
}

// The smallest cases of the two rasters' differences, each with its cause.
// Pixels are compared from --dump-vram of a software and an OpenGL run at 1x.
struct SmallCase {
    const char* name;
    const char* script;  // after the drawing-area reset; a file under tests/gpu when it ends in .gpu
    int differ;          // pixels that differ
    int one_only;        // of those, pixels only one back end drew
    int max_step;        // largest 5-bit channel difference where both drew
};

const SmallCase kSmallCases[] = {
    // GL samples every pixel 1/64 right of and below its integer point (the
    // u_shift of 0.5/scale - 1/64, which also lets increasing texture
    // coordinates floor to the texel the integer point truncates to): at the
    // top vertex (10,10) the two edges already enclose (10.016, 10.016),
    // while the software's row 10 is empty at its integer point.
    {"flat triangle", "GP0 207FFFFF 000A000A 000D0032 00280014\n", 1, 1, 0},
    // The same offset moves an edge of slope 100 pixels per row by 1.6
    // pixels: row ends of a near-horizontal triangle differ.
    {"thin triangle", "GP0 207FFFFF 00000000 0003012C 00040000\n", 10, 10, 0},
    // GL lines (diamond exit) against the software's walk, which draws both
    // ends and steps y at the half-way ties, where the offset keeps GL's
    // point on the row before: on a line of slope 1/2 every second point lies
    // a row apart. (256,256)-(259,257) differs only in its last point, which
    // GL leaves out.
    {"line", "GP0 407FFFFF 000A000A 00190028\nGP0 407FFFFF 0032000A 000B0064\nGP0 407FFFFF 01000100 01010103\n",
     33, 33, 0},
    // The software truncates each channel's edge and span steps toward
    // zero, so a falling channel (red from the top vertex) is rounded up
    // twice and takes the edge's value up to a pixel inside it; GL takes the
    // plane's value at the sample point, floored. 3 pixels on the edges.
    {"gouraud triangle", "GP0 300000FF 000A000A 0000FF00 000D0050 00FF0000 00500014\n", 2441, 3, 3},
    // One texel of red 30 drawn with the tint 0x87: GL modulates with the
    // 8-bit colour as the console does, (30 * 135) >> 7 = 31; the software
    // first cuts the tint to 5 bits (16) and keeps 30.
    {"modulated texel",
     "GP0 E1000108\nGP0 A0000000 00000200 00010001\nGP0 0000001E\nGP0 64878787 00100010 00000000 00010001\n", 1, 0,
     1},
    // The software shades a Gouraud quad from all four corners along its
    // rows; GL shades each of its two triangles from their own three, so the
    // two are furthest apart along the diagonal (up to 16 levels there).
    {"gouraud quad", "gouraud_quad.gpu", 1461, 0, 16},
};

TEST(GlSmallCases, DifferFromTheSoftwareRasterByTheirNamedRules)
{
    if (!qtest::gl_context_available()) GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
    for (const SmallCase& c : kSmallCases) {
        SCOPED_TRACE(c.name);
        qtest::TempDir dir;
        const std::string body = c.script;
        const std::string script = dir.file("case.gpu");
        qtest::write_file(script, "GP1 00000000\nGP0 E3000000\nGP0 E407FFFF\nGP0 E5000000\n" +
                                      (body.size() > 4 && body.substr(body.size() - 4) == ".gpu"
                                           ? qtest::read_file(qtest::source_dir() + "/tests/gpu/" + body)
                                           : body));
        const std::vector<uint16_t> sw = dump({}, script);
        const std::vector<uint16_t> gl = dump({"--renderer", "opengl"}, script);
        ASSERT_EQ(sw.size(), 1024u * 512u);
        ASSERT_EQ(gl.size(), sw.size());
        int differ = 0, one_only = 0, max_step = 0;
        for (size_t i = 0; i < sw.size(); ++i) {
            if (sw[i] == gl[i]) continue;
            ++differ;
            if ((sw[i] == 0) != (gl[i] == 0)) ++one_only;
            else max_step = std::max(max_step, level_step(sw[i], gl[i]));
        }
        EXPECT_EQ(differ, c.differ);
        EXPECT_EQ(one_only, c.one_only);
        EXPECT_EQ(max_step, c.max_step);
    }
}

// Reading VRAM back through GPUREAD returns what the software raster drew.
TEST(GlReadBack, GpuReadAfterDrawingReturnsTheSoftwareWords)
{
    if (!qtest::gl_context_available()) GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
    qtest::TempDir dir;
    const std::string script = dir.file("read.gpu");
    qtest::write_file(script,
                      "GP1 00000000\n"
                      "GP0 E3000000\nGP0 E407FFFF\nGP0 E5000000\n"
                      "GP0 02102030 00100010 00200040\n"          // fill
                      "GP0 607F4020 00180018 00080010\n"          // flat rectangle
                      "GP0 80000000 00100010 00100050 00080020\n"  // copy
                      "GP0 C0000000 00100010 00300050\n"          // read 80 x 48 from (16, 16)
                      "READ GPUREAD 1920\n");
    const auto sw = qtest::run_program(qtest::tool_path("gpu-replay"), {script}, kEnv);
    const auto gl = qtest::run_program(qtest::tool_path("gpu-replay"), {"--renderer", "opengl", "--scale", "2", script},
                                       kEnv);
    ASSERT_EQ(sw.status, 0) << sw.output;
    ASSERT_EQ(gl.status, 0) << gl.output;
    const std::string words = gl.output.substr(gl.output.find("GPUREAD"));
    EXPECT_EQ(words, sw.output);
    EXPECT_NE(sw.output.find("GPUREAD 3D043D04"), std::string::npos) << "the rectangle was read";
}

}  // namespace
