// The host frame in a child process (tools/frame-driver): pacing to the
// guest's video standard, fast forward, the window-close exit, screenshots of
// the software path, the input files of a first run, and a real window under
// Xvfb photographed from outside.
#include "frontend/input_config.h"
#include "tests/kit/paths.h"
#include "tests/kit/xvfb.h"
#include "tests/kit/png.h"
#include "tools/frame-driver/pattern.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;
namespace fs = std::filesystem;

namespace {

// The software renderer on the offscreen driver's own memory framebuffer.
// Without SDL_FRAMEBUFFER_ACCELERATION=0, SDL backs that framebuffer with a
// hidden OpenGL texture: every present then also waits for llvmpipe and its
// raster threads (about 9 ms a present in a sanitizer build against 0.5 ms),
// which a loaded host cannot fit into a period, and the pacing runs measure
// that instead of the pacer.
const std::vector<std::string> kHeadless = {"SDL_VIDEODRIVER=offscreen", "SDL_RENDER_DRIVER=software",
                                            "SDL_FRAMEBUFFER_ACCELERATION=0", "SDL_AUDIODRIVER=dummy"};

qtest::RunResult drive(const std::vector<std::string>& args, const std::vector<std::string>& env = kHeadless)
{
    return qtest::run_program(qtest::tool_path("frame-driver"), args, env);
}

double number_after(const std::string& text, const std::string& label)
{
    const size_t at = text.find(label);
    if (at == std::string::npos) return -1;
    return std::atof(text.c_str() + at + label.size());
}

// A stall of the machine of twelve periods or more restarts the pacer's
// cadence from where it resumes; the driver says how often and by how much in
// all. A pacer that overshoots its deadlines shows up as frequent restarts.
struct Stalls {
    int restarts;
    double ms;
};
Stalls stalls_of(const std::string& output)
{
    return {(int)number_after(output, "cadence restarts "), number_after(output, " after stalls of ")};
}
constexpr int kMostRestarts = 10;

// 600 vblanks; the elapsed time less what stalls of the machine moved the
// cadence by, tried twice when the machine stalled the first run.
void expect_pacing(const std::string& standard, double want_ms, const std::vector<std::string>& lines)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const qtest::RunResult r = drive({"pace", standard, "600"});
        ASSERT_EQ(r.status, 0) << r.output;
        for (const std::string& l : lines) EXPECT_NE(r.output.find(l + "\n"), std::string::npos) << l << "\n" << r.output;
        EXPECT_NE(r.output.find("presents 600\n"), std::string::npos) << r.output;
        const Stalls stalls = stalls_of(r.output);
        ASSERT_GE(stalls.ms, 0) << r.output;
        const double ms = number_after(r.output, "600 vblanks in ") - stalls.ms;
        if (stalls.restarts <= kMostRestarts && std::abs(ms - want_ms) <= want_ms * 0.01) return;
        if (attempt == 1)
            ADD_FAILURE() << "600 vblanks took " << ms << " ms without the stalls, want " << want_ms << " +-1%, "
                          << stalls.restarts << " restarts (at most " << kMostRestarts << ")\n"
                          << r.output;
    }
}

struct FastForward {
    double ms;
    int presents;
    int waits;
    Stalls stalls;
};

// The dummy video driver keeps presents cheap, so that the waits set the time.
FastForward fast_forward(const std::string& speed, int frames)
{
    const qtest::RunResult r = drive({"ff", std::to_string(frames + 1)},
                                     {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy",
                                      "PSX_FAST_FORWARD_SPEED=" + speed});
    EXPECT_EQ(r.status, 0) << r.output;
    return {number_after(r.output, "frames in "), (int)number_after(r.output, "presents "),
            (int)number_after(r.output, "waits "), stalls_of(r.output)};
}

// A child started in the background, its standard output read through a pipe.
struct Background {
    pid_t pid = -1;
    int out = -1;
    ~Background()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env)
    {
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> a, ev;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        for (const auto& s : env) ev.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        ev.push_back(nullptr);
        const int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), ev.data());
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        out = fds[0];
        if (rc != 0) pid = -1;
        return rc == 0;
    }
    // Reads until `text` has appeared or the time is up.
    bool wait_for(const std::string& text, int seconds)
    {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        fcntl(out, F_SETFL, O_NONBLOCK);
        while (std::chrono::steady_clock::now() < end) {
            char buf[256];
            const ssize_t n = read(out, buf, sizeof buf);
            if (n > 0) got.append(buf, (size_t)n);
            if (got.find(text) != std::string::npos) return true;
            if (n == 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

using qtest::on_path;

}  // namespace

TEST(FrameDriver, PacesNtscVblanks)
{
    expect_pacing("ntsc", 600 * 16.683350016683352,
                  {"quarrin: host refresh unknown; keeping 59.94 Hz pacing",
                   "quarrin: present cadence: wall-clock pacer (16.6834 ms/frame); driver vsync off (host "
                   "refresh unknown)"});
}

TEST(FrameDriver, PacesPalVblanksAfterTheSwitch)
{
    expect_pacing("pal", 600 * 20.0, {"quarrin: guest video standard PAL: pacing 50.00 Hz"});
}

TEST(FrameDriver, FastForwardPresentsAndWaits)
{
    const double period = 16.683350016683352;
    // 4x: a quarter period per frame, every second frame presented.
    // Never faster than the speed; a busy machine may only make it slower (the
    // pacer restarts its cadence after a stall of twelve steps).
    const FastForward x4 = fast_forward("4", 120);
    EXPECT_EQ(x4.presents, 60);
    EXPECT_GE(x4.ms, 120 * period / 4 * 0.97);
    // The upper bound only needs to tell 4x from the next slower speed (2x):
    // anything tighter measures the machine's load, not the pacer. Stalls of
    // the machine that restarted the cadence are not the pacer's.
    EXPECT_LT(x4.ms - x4.stalls.ms, 120 * period / 2);
    EXPECT_LE(x4.stalls.restarts, kMostRestarts);
    // 8x: an eighth of a period, every fourth frame.
    const FastForward x8 = fast_forward("8", 120);
    EXPECT_EQ(x8.presents, 30);
    EXPECT_GE(x8.ms, 120 * period / 8 * 0.97);
    EXPECT_LT(x8.ms - x8.stalls.ms, 120 * period / 4);
    EXPECT_LE(x8.stalls.restarts, kMostRestarts);
    // max: every fourth frame, and never a wait, not even on the presented ones.
    const FastForward max = fast_forward("max", 120);
    EXPECT_EQ(max.presents, 30);
    EXPECT_EQ(max.waits, 0);
}

TEST(FrameDriver, WindowCloseRunsTheShutdownAndExitsZero)
{
    const qtest::RunResult r = drive({"close"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("frame-driver: gamepad_open=1\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("frame-driver: exit origin=sdl_window_close gamepad_open=0\n"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("returned after a quit event"), std::string::npos) << r.output;
}

TEST(FrameDriver, ScreenshotOfTheSoftwarePathHoldsThePresentedPixels)
{
    qtest::TempDir dir;
    const std::string png = dir.file("shot.png");
    const qtest::RunResult r = drive({"shot", png});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("frame-driver: shot ok=1 seq=1"), std::string::npos) << r.output;
    const qtest::Rgba8Image img = qtest::read_png(png);
    // 320 x 240 staged at scale 2 and shown on a 1280 x 960 logical view: 4 x 4 per VRAM pixel.
    ASSERT_EQ(img.width, 1280);
    ASSERT_EQ(img.height, 960);
    int wrong = 0;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const uint32_t want = frame_driver::argb_of(frame_driver::pattern_pixel(x / 4, y / 4));
            const uint8_t* p = img.at(x, y);
            const uint32_t got = 0xFF000000u | p[0] << 16 | p[1] << 8 | p[2];
            if (got != want && wrong++ < 5) ADD_FAILURE() << "pixel " << x << "," << y << std::hex << " " << got << " want " << want;
        }
    EXPECT_EQ(wrong, 0);
}

TEST(FrameDriver, FirstRunWritesTheInputFilesBesideTheProgram)
{
    qtest::TempDir dir;
    const fs::path exe = fs::path(dir.path()) / "frame-driver";  // no extension, as programs are here
    fs::copy_file(qtest::tool_path("frame-driver"), exe);
    const qtest::RunResult r = qtest::run_program(exe.string(), {"input-files"}, kHeadless, "/");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string keybinds = (fs::path(dir.path()) / "keybinds.ini").string();
    EXPECT_EQ(r.output, "[Keybinds] Wrote " + keybinds + "\nframe-driver: deadzone=3277\n");
    EXPECT_EQ(qtest::read_file(dir.file("input.ini")), kDefaultInputIni);
    const std::string kb = qtest::read_file(keybinds);
    EXPECT_EQ(kb.rfind("# Quarrin Keyboard Keybinds (keyboard -> DualShock).\n", 0), 0u);
    EXPECT_NE(kb.find("[player5]\nup        = Up\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(exe / "keybinds.ini"));

    // A second run reads them.
    const qtest::RunResult again = qtest::run_program(exe.string(), {"input-files"}, kHeadless, "/");
    EXPECT_EQ(again.output, "[Keybinds] Loaded " + keybinds + "\nframe-driver: deadzone=3277\n");
}

TEST(FrameDriver, RealWindowUnderXvfbShowsThePattern)
{
    if (!qtest::Xvfb::available() || on_path("import").empty())
        GTEST_SKIP() << "Xvfb or ImageMagick import is not installed";
    const qtest::Xvfb xvfb("1600x1200x24");
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    const std::string name = xvfb.display();

    Background window;
    ASSERT_TRUE(window.start({qtest::tool_path("frame-driver"), "show"},
                             {"DISPLAY=" + name, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy"}));
    ASSERT_TRUE(window.wait_for("frame-driver: ready", 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    qtest::TempDir dir;
    const std::string png = dir.file("outside.png");
    const qtest::RunResult shot = qtest::run_program(on_path("import"), {"-display", name, "-window", "root", png});
    ASSERT_EQ(shot.status, 0) << shot.output;
    const qtest::Rgba8Image img = qtest::read_png(png);
    ASSERT_GE(img.width, 1280);
    ASSERT_GE(img.height, 960);
    // The window sits at the top left; each bar is 160 pixels wide, 480 high.
    for (int bar = 0; bar < 8; ++bar) {
        const uint32_t want = frame_driver::argb_of(frame_driver::bar_colour(bar));
        for (int y : {40, 240, 440}) {
            const uint8_t* p = img.at(bar * 160 + 80, y);
            EXPECT_EQ(0xFF000000u | p[0] << 16 | p[1] << 8 | p[2], want) << "bar " << bar << " line " << y;
        }
    }
    // The checker half: neighbouring pixels of one VRAM column pair differ.
    const uint8_t* a = img.at(2, 700);
    const uint8_t* b = img.at(6, 700);
    EXPECT_NE(a[2], b[2]);
}

// Through the OpenGL presenter: the pattern at the fit rule's offsets (a
// 1280 x 960 window holds the 4:3 picture whole), in the swap's screenshot
// and photographed from outside under Xvfb. GL shows a 5-bit channel c as
// 8c * 255/248 (the software read-out widens it to 8c + c/4: at most one
// level apart), and samples the native picture inset by half a texel at
// each edge, so the comparison takes each VRAM pixel's centre.
int pattern_mismatches(const qtest::Rgba8Image& img, int x0, int y0)
{
    int wrong = 0;
    for (int vy = 0; vy < frame_driver::kDisplayH; ++vy)
        for (int vx = 0; vx < frame_driver::kDisplayW; ++vx) {
            const uint32_t want = frame_driver::argb_of(frame_driver::pattern_pixel(vx, vy));
            // Texel v covers window pixels around v * (window / (native - 1)) - 1/2.
            const int cx = std::clamp((int)std::lround(vx * 1280.0 / 319 - 0.5), 0, 1279);
            const int cy = std::clamp((int)std::lround(vy * 960.0 / 239 - 0.5), 0, 959);
            const uint8_t* p = img.at(x0 + cx, y0 + cy);
            for (int c = 0; c < 3; ++c)
                if (std::abs((int)p[c] - (int)(want >> (16 - 8 * c) & 0xFF)) > 1) {
                    if (wrong++ < 5) ADD_FAILURE() << "VRAM pixel " << vx << "," << vy;
                    break;
                }
        }
    return wrong;
}

const std::vector<std::string> kHeadlessGl = {"SDL_VIDEODRIVER=offscreen", "SDL_AUDIODRIVER=dummy",
                                              "LIBGL_ALWAYS_SOFTWARE=1", "LP_NUM_THREADS=2"};

TEST(FrameDriver, OpenGlScreenshotShowsThePatternAtTheFitOffsets)
{
    qtest::TempDir dir;
    const std::string png = dir.file("shot.png");
    const qtest::RunResult r = drive({"--renderer", "opengl", "shot", png}, kHeadlessGl);
    if (r.output.find("GL context creation failed") != std::string::npos) GTEST_SKIP() << r.output;
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("frame-driver: shot ok=1 seq=1"), std::string::npos) << r.output;
    const qtest::Rgba8Image img = qtest::read_png(png);
    ASSERT_EQ(img.width, 1280);
    ASSERT_EQ(img.height, 960);
    EXPECT_EQ(pattern_mismatches(img, 0, 0), 0);
}

TEST(FrameDriver, OpenGlWindowUnderXvfbGivesTheSamePixels)
{
    if (!qtest::Xvfb::available() || on_path("import").empty())
        GTEST_SKIP() << "Xvfb or ImageMagick import is not installed";
    const qtest::Xvfb xvfb("1600x1200x24");
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    const std::string name = xvfb.display();
    Background window;
    ASSERT_TRUE(window.start({qtest::tool_path("frame-driver"), "--renderer", "opengl", "show"},
                             {"DISPLAY=" + name, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                              "LIBGL_ALWAYS_SOFTWARE=1", "LP_NUM_THREADS=2"}));
    ASSERT_TRUE(window.wait_for("frame-driver: ready", 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    qtest::TempDir dir;
    const std::string png = dir.file("outside.png");
    const qtest::RunResult shot = qtest::run_program(on_path("import"), {"-display", name, "-window", "root", png});
    ASSERT_EQ(shot.status, 0) << shot.output;
    const qtest::Rgba8Image img = qtest::read_png(png);
    ASSERT_GE(img.width, 1280);
    ASSERT_GE(img.height, 960);
    EXPECT_EQ(pattern_mismatches(img, 0, 0), 0);
}
