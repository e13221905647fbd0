// The demo in a real window under Xvfb through the OpenGL presenter: its
// picture at one guest frame against the software presenter's, the start-up
// fallback when no OpenGL 3.3 context can be made, and frame interpolation's
// cadence.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/kit/child_process.h"
#include "tests/kit/paths.h"
#include "tests/kit/png.h"
#include "tests/kit/xvfb.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using qtest::Child;
using qtest::DemoInstall;

const char* kVideo = "[video]\nantialiasing = false\nwindow_width = 1280\n";

#define REQUIRE_XVFB_AND_DEMO()                                                                  \
    do {                                                                                         \
        if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";   \
        if (!qtest::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";                  \
    } while (0)

std::vector<std::string> window_env(const qtest::Xvfb& x, std::vector<std::string> more = {})
{
    std::vector<std::string> env = {"DISPLAY=" + x.display(), "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                                    "LIBGL_ALWAYS_SOFTWARE=1", "LP_NUM_THREADS=2"};
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// How long a windowed run may take to its screenshot. The wait ends as soon
// as the shot is there; a sanitizer build on a loaded host runs the guest at
// a tenth of its speed or less and needs minutes where a release build needs
// seconds.
constexpr auto kShotWait = 240s;

// One windowed run to QUARRIN_TEST_SHOT=N:FILE; returns its output.
std::string shot_run(DemoInstall& in, const qtest::Xvfb& x, const std::string& renderer, int vblank,
                     const std::string& file, std::vector<std::string> env_more, int* status)
{
    env_more.push_back("QUARRIN_TEST_SHOT=" + std::to_string(vblank) + ":" + file);
    Child run;
    if (!run.start({in.exe, "--renderer", renderer}, window_env(x, env_more), in.dir.path(),
                   in.dir.file(renderer + ".log"))) {
        ADD_FAILURE() << "the program did not start";
        return "";
    }
    const bool done = run.wait_for("quarrin: test screenshot at vblank", kShotWait);
    *status = run.terminate(done ? 30s : 5s, done ? 0 : 15);
    return run.output();
}

// Differences between two pictures of one size, pixel by pixel (the largest
// channel difference), restricted to the pixels `keep` accepts.
struct Agreement {
    size_t pixels = 0, within8 = 0;
    double sum = 0;
    size_t buckets[6] = {};
    double share() const { return pixels ? (double)within8 / pixels : 0; }
    double mean() const { return pixels ? sum / (3.0 * pixels) : 0; }
    std::string histogram() const
    {
        char line[256];
        std::snprintf(line, sizeof line,
                      "%zu pixels, worst channel difference: 0 %zu, 1-2 %zu, 3-8 %zu, 9-32 %zu, 33-128 %zu, >128 %zu",
                      pixels, buckets[0], buckets[1], buckets[2], buckets[3], buckets[4], buckets[5]);
        return line;
    }
    void add(const uint8_t* a, const uint8_t* b)
    {
        int worst = 0;
        for (int c = 0; c < 3; ++c) {
            const int d = std::abs((int)a[c] - (int)b[c]);
            worst = d > worst ? d : worst;
            sum += d;
        }
        ++pixels;
        within8 += worst <= 8;
        ++buckets[worst == 0 ? 0 : worst <= 2 ? 1 : worst <= 8 ? 2 : worst <= 32 ? 3 : worst <= 128 ? 4 : 5];
    }
};

// The display pixel a window pixel shows: the software presenter scales by
// whole pixels, the OpenGL presenter samples the picture inset by half a
// texel at each edge (texel centres on the window's edges).
int sw_source(int X, int window, int native) { return X * native / window; }
int gl_source(int X, int window, int native)
{
    const int t = (int)std::floor(0.5 + (native - 1) * (X + 0.5) / window);
    return t < native ? t : native - 1;
}

TEST(GlWindowRun, OpenGlPictureAgreesWithTheSoftwarePicture)
{
    REQUIRE_XVFB_AND_DEMO();
    const qtest::Xvfb xvfb("1280x960x24");
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    DemoInstall in(kVideo);
    int status = -1;
    const std::string sw_png = in.dir.file("software.png"), gl_png = in.dir.file("opengl.png");
    const std::string sw = shot_run(in, xvfb, "software", 100, sw_png, {}, &status);
    EXPECT_EQ(status, 0) << sw;
    EXPECT_NE(sw.find("quarrin: test screenshot at vblank 100: " + sw_png + " (ok=1)\n"), std::string::npos) << sw;
    const std::string gl = shot_run(in, xvfb, "opengl", 100, gl_png, {}, &status);
    EXPECT_EQ(status, 0) << gl;
    EXPECT_NE(gl.find("quarrin: GL GPU pipeline ready (internal scale 1x"), std::string::npos) << gl;
    EXPECT_NE(gl.find("quarrin: test screenshot at vblank 100: " + gl_png + " (ok=1)\n"), std::string::npos) << gl;
    ASSERT_TRUE(fs::exists(sw_png) && fs::exists(gl_png));
    if (const char* keep = std::getenv("QUARRIN_KEEP_SCREENSHOT")) {
        fs::copy_file(sw_png, std::string(keep) + ".software.png", fs::copy_options::overwrite_existing);
        fs::copy_file(gl_png, std::string(keep) + ".opengl.png", fs::copy_options::overwrite_existing);
    }
    const qtest::Rgba8Image sw_win = qtest::read_png(sw_png), gl_win = qtest::read_png(gl_png);
    const qtest::Rgba8Image sw_disp = qtest::read_png(sw_png + ".display.png");
    const qtest::Rgba8Image gl_disp = qtest::read_png(gl_png + ".display.png");
    ASSERT_EQ(sw_win.width, 1280);
    ASSERT_EQ(gl_win.width, 1280);
    ASSERT_EQ(sw_win.height, 960);
    ASSERT_EQ(gl_win.height, 960);
    ASSERT_EQ(sw_disp.width, 320);
    ASSERT_EQ(gl_disp.width, 320);
    ASSERT_EQ(sw_disp.height, 240);
    ASSERT_EQ(gl_disp.height, 240);

    // The demo's frame-number text (the top lines, left of where the cube may
    // reach) is the same picture in both runs.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 150; ++x)
            ASSERT_EQ(std::memcmp(sw_disp.at(x, y), gl_disp.at(x, y), 3), 0) << "text pixel " << x << "," << y;

    // Each presenter shows its own frame: every window pixel against the
    // display pixel it samples.
    Agreement sw_own, gl_own, both, same_source;
    size_t raster_differs = 0;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) raster_differs += std::memcmp(sw_disp.at(x, y), gl_disp.at(x, y), 3) != 0;
    for (int Y = 0; Y < 960; ++Y)
        for (int X = 0; X < 1280; ++X) {
            const uint8_t* s = sw_disp.at(sw_source(X, 1280, 320), sw_source(Y, 960, 240));
            const uint8_t* g = gl_disp.at(gl_source(X, 1280, 320), gl_source(Y, 960, 240));
            sw_own.add(sw_win.at(X, Y), s);
            gl_own.add(gl_win.at(X, Y), g);
            both.add(sw_win.at(X, Y), gl_win.at(X, Y));
            if (std::memcmp(s, g, 3) == 0) same_source.add(sw_win.at(X, Y), gl_win.at(X, Y));
        }
    std::printf("software window / its display: %s\n", sw_own.histogram().c_str());
    std::printf("OpenGL window / its display: %s\n", gl_own.histogram().c_str());
    std::printf("software / OpenGL windows: %s (mean %.2f)\n", both.histogram().c_str(), both.mean());
    std::printf("  where both show the same display colour: %s (mean %.2f)\n", same_source.histogram().c_str(),
                same_source.mean());
    std::printf("display pixels the two rasters drew differently: %zu of 76800\n", raster_differs);
    EXPECT_EQ(sw_own.within8, sw_own.pixels) << sw_own.histogram();
    EXPECT_EQ(gl_own.within8, gl_own.pixels) << gl_own.histogram();
    EXPECT_GE(same_source.share(), 0.99) << same_source.histogram();
    EXPECT_LE(same_source.mean(), 2.0) << same_source.histogram();
}

// The picture of `native_w` x `native_h` texels a window shows, its
// presenter's sampling undone: texel (t, u) is the first window pixel whose
// source it is. At magnifications of 1 and more every texel has one.
qtest::Rgba8Image texels_shown(const qtest::Rgba8Image& win, int native_w, int native_h, bool opengl)
{
    auto first_pixels = [&](int window, int native) {
        std::vector<int> first(native, -1);
        for (int X = window - 1; X >= 0; --X)
            first[opengl ? gl_source(X, window, native) : sw_source(X, window, native)] = X;
        return first;
    };
    const std::vector<int> xs = first_pixels(win.width, native_w), ys = first_pixels(win.height, native_h);
    qtest::Rgba8Image out;
    out.width = native_w;
    out.height = native_h;
    out.rgba.resize((size_t)native_w * native_h * 4);
    for (int y = 0; y < native_h; ++y)
        for (int x = 0; x < native_w; ++x) {
            EXPECT_TRUE(xs[x] >= 0 && ys[y] >= 0) << "texel " << x << "," << y << " is not shown";
            if (xs[x] >= 0 && ys[y] >= 0) std::memcpy(&out.rgba[((size_t)y * native_w + x) * 4], win.at(xs[x], ys[y]), 4);
        }
    return out;
}

// A display pixel both 1x captures show alike, with its eight neighbours:
// the raised-resolution pictures hold the same content around it.
bool settled(const qtest::Rgba8Image& a, const qtest::Rgba8Image& b, int x, int y)
{
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx, ny = y + dy;
            if (nx < 0 || ny < 0 || nx >= a.width || ny >= a.height) continue;
            if (std::memcmp(a.at(nx, ny), b.at(nx, ny), 3) != 0) return false;
        }
    return true;
}

// One windowed run to QUARRIN_TEST_SHOT, started by `start` and finished by
// `finish`, so that two can run side by side (each with its own display and
// install: the window shot reads the window's own pixels).
struct ShotRun {
    qtest::Xvfb xvfb{"1280x960x24"};
    DemoInstall in{kVideo};
    Child run;
    std::string png, output;
    int status = -1;
    void start(const std::string& renderer, int vblank, std::vector<std::string> env)
    {
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        png = in.dir.file(renderer + ".png");
        env.push_back("QUARRIN_TEST_SHOT=" + std::to_string(vblank) + ":" + png);
        ASSERT_TRUE(run.start({in.exe, "--renderer", renderer}, window_env(xvfb, env), in.dir.path(),
                              in.dir.file(renderer + ".log")));
    }
    void finish()
    {
        const bool done = run.wait_for("quarrin: test screenshot at vblank", kShotWait);
        status = run.terminate(done ? 30s : 5s, done ? 0 : 15);
        output = run.output();
    }
};

// The demo at a raised internal scale through both renderers: the pictures
// each window shows (presenter sampling undone) compared texel by texel.
// An early vblank (the cube is drawn from the demo's first frames) keeps the
// raised-resolution runs short.
void compare_raised(int scale, int vblank, const std::vector<std::string>& env, const std::string& gl_line)
{
    ShotRun sw, gl;
    sw.start("software", vblank, env);
    gl.start("opengl", vblank, env);
    sw.finish();
    gl.finish();
    EXPECT_EQ(sw.status, 0) << sw.output;
    EXPECT_EQ(gl.status, 0) << gl.output;
    const std::string requested = ": " + std::to_string(scale) + "x requested\n";
    EXPECT_NE(sw.output.find(requested), std::string::npos) << sw.output;
    EXPECT_NE(gl.output.find(requested), std::string::npos) << gl.output;
    EXPECT_NE(gl.output.find(gl_line), std::string::npos) << gl.output;
    ASSERT_TRUE(fs::exists(sw.png) && fs::exists(gl.png)) << sw.output << gl.output;
    const qtest::Rgba8Image sw_disp = qtest::read_png(sw.png + ".display.png");
    const qtest::Rgba8Image gl_disp = qtest::read_png(gl.png + ".display.png");
    ASSERT_EQ(sw_disp.width, 320);
    ASSERT_EQ(gl_disp.width, 320);
    ASSERT_EQ(sw_disp.height, 240);
    ASSERT_EQ(gl_disp.height, 240);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 150; ++x)
            ASSERT_EQ(std::memcmp(sw_disp.at(x, y), gl_disp.at(x, y), 3), 0) << "text pixel " << x << "," << y;
    const int w = 320 * scale, h = 240 * scale;
    const qtest::Rgba8Image sw_hr = texels_shown(qtest::read_png(sw.png), w, h, false);
    const qtest::Rgba8Image gl_hr = texels_shown(qtest::read_png(gl.png), w, h, true);
    Agreement all, calm;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            all.add(sw_hr.at(x, y), gl_hr.at(x, y));
            if (settled(sw_disp, gl_disp, x / scale, y / scale)) calm.add(sw_hr.at(x, y), gl_hr.at(x, y));
        }
    size_t raster_differs = 0;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) raster_differs += std::memcmp(sw_disp.at(x, y), gl_disp.at(x, y), 3) != 0;
    std::printf("%dx, software / OpenGL pictures: %s (within 8: %.1f %%, mean %.2f)\n", scale,
                all.histogram().c_str(), 100.0 * all.share(), all.mean());
    std::printf("  where both 1x captures agree around the pixel: %s (within 8: %.1f %%, mean %.2f)\n",
                calm.histogram().c_str(), 100.0 * calm.share(), calm.mean());
    std::printf("display pixels the two 1x captures show differently: %zu of 76800\n", raster_differs);
    // Where the rasters agree the presenters show the same picture (the GL
    // presenter's 255/248 scale puts it up to 7 levels apart); elsewhere the
    // rasters' own rules differ (tests/gpu/gl_replay_test.cpp names them).
    EXPECT_GE(calm.share(), 0.99) << calm.histogram();
    EXPECT_LE(calm.mean(), 2.0) << calm.histogram();
}

TEST(GlWindowRun, AtTwiceTheResolutionThePicturesAgreeWhereTheRastersDo)
{
    REQUIRE_XVFB_AND_DEMO();
    compare_raised(2, 70, {"PSX_INTERNAL_RESOLUTION=480"}, "quarrin: GL GPU pipeline ready (internal scale 2x, ");
}

// With the full-VRAM surface limited to 2x, 4x is drawn into a window tile.
TEST(GlWindowRun, AtFourTimesThroughAWindowTileThePicturesAgreeWhereTheRastersDo)
{
    REQUIRE_XVFB_AND_DEMO();
    compare_raised(4, 50, {"PSX_INTERNAL_RESOLUTION=960", "PSX_GL_MAX_DIM=2048"},
                   "quarrin: GL high-resolution window x=[0,320) at 4x: ");
}

TEST(GlWindowRun, WithoutAThreeThreeContextTheSoftwarePresenterKeepsTheFactor)
{
    REQUIRE_XVFB_AND_DEMO();
    const qtest::Xvfb xvfb("1280x960x24");
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    DemoInstall in(kVideo);
    int status = -1;
    const std::string png = in.dir.file("fallback.png");
    const std::string out = shot_run(in, xvfb, "opengl", 120, png,
                                     {"MESA_GL_VERSION_OVERRIDE=3.0", "PSX_INTERNAL_RESOLUTION=480"}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("quarrin: GL context creation failed ("), std::string::npos) << out;
    EXPECT_NE(out.find("quarrin: OpenGL unavailable; software renderer at 2x\n"), std::string::npos) << out;
    EXPECT_NE(out.find("(ok=1)"), std::string::npos) << out;
    const qtest::Rgba8Image im = qtest::read_png(png);
    EXPECT_EQ(im.width, 1280);
    EXPECT_EQ(im.height, 960);
}

TEST(GlWindowRun, InterpolationCadence)
{
    REQUIRE_XVFB_AND_DEMO();
    const qtest::Xvfb xvfb("1280x960x24");
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    DemoInstall in("[video]\nwindow_width = 640\n");
    Child run;
    ASSERT_TRUE(run.start({in.exe, "--renderer", "opengl"},
                          window_env(xvfb, {"PSX_FRAME_INTERPOLATION=1", "PSX_FRAME_INTERPOLATION_FPS=120",
                                            "PSX_GL_INTERP_DIAG=1", "QUARRIN_TEST_INTERP_COSTS=1"}),
                          in.dir.path(), in.dir.file("out.log")));
    ASSERT_TRUE(run.wait_for("quarrin runtime: executing from PC=0xBFC00000", 30s)) << run.output();
    // The second cadence line covers five seconds of a running game (which a
    // slow build reaches later: the same limit as a screenshot's).
    const std::string line = "quarrin: GL temporal-blend cadence: ";
    const std::string costs = "quarrin: test interpolation costs: ";
    bool two = false;
    for (const auto end = std::chrono::steady_clock::now() + kShotWait;
         !two && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(500ms);
        const std::string out = run.output();
        const size_t first = out.find(costs);
        two = first != std::string::npos && out.find(costs, first + 1) != std::string::npos;
    }
    EXPECT_EQ(run.terminate(30s), 0);
    const std::string out = run.output();
    EXPECT_NE(out.find("quarrin: GL temporal frame blending enabled: 120.0 presents/s from 59.940 guest frames/s on "
                       "the render thread (linear blend; no motion vectors)\n"),
              std::string::npos)
        << out;
    ASSERT_TRUE(two) << out;
    const size_t at = out.rfind(line, out.rfind(costs));
    double captures = 0, presents = 0, work = 0, present = 0, waiting = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + at + line.size(), "%lf captures/s, %lf presents/s", &captures, &presents), 2);
    ASSERT_EQ(std::sscanf(out.c_str() + out.rfind(costs) + costs.size(),
                          "%lf ms guest work per interval, %lf ms per present, %lf ms waiting", &work, &present,
                          &waiting),
              3);
    const std::string figures = out.substr(at);
    // Whatever the host manages, every guest frame is shown at least once and
    // no interval presents more than its two in-between frames.
    EXPECT_GE(presents, captures * 0.97) << figures;
    EXPECT_LE(presents, 2 * captures * 1.03) << figures;
    // The rates themselves hold where the host has the time for them: a guest
    // frame's own work plus one present (the guest's rate), plus two (the
    // target's), within the 16.68 ms of a guest frame with a margin for the
    // load's swings. llvmpipe under load often has not: at 14.6 ms of the
    // 16.68 a busy host's scheduling alone cost 8 % of the frames, so the
    // guest's rate is held to only with a quarter of the frame to spare.
    const double frame_ms = 1000.0 / 59.94;
    if (work + present > 0.75 * frame_ms)
        GTEST_SKIP() << "the host cannot keep the guest's rate beside one present: " << figures;
    EXPECT_NEAR(captures, 59.94, 59.94 * 0.03) << figures;
    if (work + 2 * present > 0.75 * frame_ms)
        GTEST_SKIP() << "the host cannot present twice per guest frame: " << figures;
    EXPECT_NEAR(presents, 119.88, 119.88 * 0.03) << figures;
}

TEST(GlWindowRun, HiddenContextHasNoInterpolation)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    DemoInstall in;
    Child run;
    ASSERT_TRUE(run.start({in.exe, "--headless-opengl"},
                          {"DISPLAY=", "SDL_VIDEODRIVER=offscreen", "SDL_AUDIODRIVER=dummy", "LIBGL_ALWAYS_SOFTWARE=1",
                           "LP_NUM_THREADS=2", "PSX_FRAME_INTERPOLATION=1"},
                          in.dir.path(), in.dir.file("out.log")));
    EXPECT_TRUE(run.wait_for("quarrin: GL temporal frame blending disabled (host 0.0 Hz)\n", 30s)) << run.output();
    run.terminate(30s);
}

}  // namespace
