// The program's main job as the player starts it: the demo disc through the
// translated BIOS that ships beside the program, headless and in a real
// window under Xvfb, ended by SIGTERM, the orderly exit with its report.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/kit/child_process.h"
#include "tests/kit/gl_window.h"
#include "tests/kit/paths.h"
#include "tests/kit/png.h"
#include "tests/kit/xvfb.h"
#include "tests/startup/launch_kit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using qtest::built;
using qtest::Child;
using qtest::demo_built;
using qtest::DemoInstall;

using qtest::on_path;

uint64_t number_before(const std::string& text, const std::string& label)
{
    const size_t at = text.find(label);
    if (at == std::string::npos) return 0;
    size_t b = at;
    while (b > 0 && std::isdigit((unsigned char)text[b - 1])) --b;
    return std::strtoull(text.c_str() + b, nullptr, 10);
}

// The demo's picture: its dark backdrop, the blue checkered cube and the white title text.
bool demo_picture(const qtest::Rgba8Image& img)
{
    size_t blue = 0, white = 0, backdrop = 0;
    for (int y = 0; y < img.height; y += 2)
        for (int x = 0; x < img.width; x += 2) {
            const uint8_t* p = img.at(x, y);
            if (p[2] > 150 && p[0] < 100) ++blue;
            if (p[0] > 200 && p[1] > 200 && p[2] > 200) ++white;
            if (p[0] < 40 && p[1] < 30 && p[2] < 50 && (p[0] | p[1] | p[2])) ++backdrop;
        }
    const size_t samples = (size_t)(img.width / 2) * (img.height / 2);
    return blue > samples / 50 && white > 100 && backdrop > samples / 20;
}

// How long a run may take to the demo's first frames (the wait ends when
// they are there).
constexpr auto kDemoFramesWait = 120s;

// Runs the program until it executes, lets it run for each wait in turn
// until the game has started, and ends it with SIGTERM (headless runs are
// unpaced; a loaded machine may need longer to reach the game). Returns the
// last run's output.
std::string run_until_the_game_starts(DemoInstall& in, const std::vector<std::string>& args,
                                      const std::vector<std::string>& env,
                                      std::initializer_list<std::chrono::seconds> waits, int* status)
{
    std::string out;
    for (auto wait : waits) {
        Child run;
        if (!run.start(args, env, in.dir.path(), in.dir.file("out.log"))) {
            ADD_FAILURE() << "the program did not start";
            return out;
        }
        if (!run.wait_for("quarrin runtime: executing from PC=0xBFC00000", 30s)) {
            ADD_FAILURE() << run.output();
            return run.output();
        }
        std::this_thread::sleep_for(wait);
        // A sanitizer build on a loaded host may run the guest at a tenth of
        // its speed or less: let the demo reach its first frames first.
        run.wait_for("tty: demo: frame 30", kDemoFramesWait);
        *status = run.terminate(30s);
        out = run.output();
        if (out.find(", game started, ") != std::string::npos) break;
    }
    return out;
}

}  // namespace

TEST(DemoRun, HeadlessBootsTheDemoAndSigtermEndsItWithItsReport)
{
    if (!demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    DemoInstall in;
    int status = -1;
    // A BIOS of the player's is set aside: the game runs on the one that ships with the program.
    const std::string out = run_until_the_game_starts(in, {in.exe, "--headless", "--bios", "SCPH1001.BIN"},
                                                      {"DISPLAY=", "SDL_AUDIODRIVER=dummy"}, {2s, 6s}, &status);
    if (HasFailure()) return;
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(qlaunch::in_order(out, {"quarrin: loaded game config " + in.dir.file("game.toml") +
                                            " (Quarrin Demo, QRIN-00001)",
                                        "quarrin runtime: loading BIOS from " + in.dir.file("bios/openbios.bin"),
                                        "quarrin: text image guard armed (0x80010000..", "quarrin: headless frontend enabled",
                                        "image=OPENBIOS", "quarrin runtime: executing from PC=0xBFC00000",
                                        "quarrin: run summary: "}))
        << out;
    EXPECT_NE(out.find("quarrin: BIOS SCPH1001.BIN set aside: this build runs only the BIOS that ships with it "
                       "(OPENBIOS)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(", game started, "), std::string::npos) << out;
    EXPECT_NE(out.find("exit signal_sigterm; disc " + built("demo/quarrin-demo.cue")), std::string::npos) << out;
    EXPECT_GT(number_before(out, " vblanks ("), 30u) << out;
    EXPECT_GT(number_before(out, " GP0 words"), 1000u) << out;
    // An orderly exit, not a guest that fell out of its boot code.
    EXPECT_EQ(out.find("top-level dispatch returned"), std::string::npos);
    EXPECT_FALSE(fs::exists(in.dir.file("psx_cps_exit_trace.json")));
    EXPECT_TRUE(fs::exists(in.dir.file("psx_last_run_report.json")));
}

// The hidden OpenGL context draws the game through the OpenGL back end.
TEST(DemoRun, HiddenOpenGlRunsTheDemoOnTheOpenGlBackEnd)
{
    if (!demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    if (!qtest::gl_context_available()) GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
    DemoInstall in;
    int status = -1;
    const std::string out = run_until_the_game_starts(
        in, {in.exe, "--headless-opengl"},
        {"DISPLAY=", "SDL_AUDIODRIVER=dummy", "SDL_VIDEODRIVER=offscreen", "LIBGL_ALWAYS_SOFTWARE=1",
         "LP_NUM_THREADS=2"},
        {3s, 8s}, &status);
    if (HasFailure()) return;
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(qlaunch::in_order(out, {"quarrin: renderer backend requested: opengl (hidden context)",
                                        "quarrin: renderer = opengl (opengl)\n", "quarrin: OpenGL context created (",
                                        "quarrin: hidden OpenGL headless enabled (backend=opengl",
                                        "quarrin runtime: executing from PC=0xBFC00000", "quarrin: run summary: "}))
        << out;
    EXPECT_NE(out.find(", game started, "), std::string::npos) << out;
    EXPECT_NE(out.find("exit signal_sigterm; disc "), std::string::npos) << out;
    EXPECT_GT(number_before(out, " GP0 words"), 1000u) << out;
}

TEST(DemoRun, HeadlessWithIdleSkipRunsTheDemo)
{
    if (!demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    DemoInstall in;
    std::string out;
    // Wall time only decides how much is seen: a loaded host gets a longer run, never a failure.
    for (auto wait : {2s, 6s, 15s}) {
        Child run;
        ASSERT_TRUE(run.start({in.exe, "--headless"}, {"DISPLAY=", "SDL_AUDIODRIVER=dummy", "PSX_IDLE_SKIP=1"},
                              in.dir.path(), in.dir.file("out.log")));
        ASSERT_TRUE(run.wait_for("quarrin runtime: executing from PC=0xBFC00000", 30s)) << run.output();
        std::this_thread::sleep_for(wait);
        run.wait_for("tty: demo: frame 60", kDemoFramesWait);
        EXPECT_EQ(run.terminate(30s), 0);
        out = run.output();
        if (out.find(", game started, ") != std::string::npos && number_before(out, " vblanks (") > 60) break;
    }
    EXPECT_TRUE(qlaunch::in_order(out, {"quarrin: idle_skip enabled (environment override)\n",
                                        "quarrin runtime: executing from PC=0xBFC00000", "quarrin: run summary: "}))
        << out;
    EXPECT_NE(out.find(", game started, "), std::string::npos) << out;
    // The demo keeps drawing: each vblank it waited for is followed by its frame.
    const uint64_t vblanks = number_before(out, " vblanks (");
    EXPECT_GT(vblanks, 60u) << out;
    EXPECT_GT(number_before(out, " GP0 words"), 100 * vblanks) << out;
    EXPECT_EQ(out.find("top-level dispatch returned"), std::string::npos);
}

TEST(DemoRun, PsxIdleSkipDecidesOverTheGameFile)
{
    if (!demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    DemoInstall in("[runtime]\nidle_skip = true\n");
    const struct {
        std::string env, line;
    } rows[] = {
        {"PSX_IDLE_SKIP=0", "quarrin: idle_skip disabled (environment override)\n"},
        {"PSX_IDLE_SKIP=", "quarrin: idle_skip disabled (environment override)\n"},
        {"", "quarrin: idle_skip enabled\n"},  // unset: the game file decides
    };
    unsetenv("PSX_IDLE_SKIP");
    for (const auto& w : rows) {
        SCOPED_TRACE(w.env);
        Child run;
        std::vector<std::string> env = {"DISPLAY=", "SDL_AUDIODRIVER=dummy"};
        if (!w.env.empty()) env.push_back(w.env);
        ASSERT_TRUE(run.start({in.exe, "--headless"}, env, in.dir.path(), in.dir.file("out.log")));
        EXPECT_TRUE(run.wait_for("quarrin runtime: executing from PC=0xBFC00000", 30s)) << run.output();
        EXPECT_EQ(run.terminate(30s), 0);
        EXPECT_NE(run.output().find(w.line), std::string::npos) << run.output();
    }
}

TEST(DemoRun, WindowUnderXvfbShowsTheDemo)
{
    if (!demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    if (!qtest::Xvfb::available() || on_path("import").empty())
        GTEST_SKIP() << "Xvfb or ImageMagick import is not installed";
    const qtest::Xvfb xvfb("1280x960x24");
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    const std::string name = xvfb.display();
    DemoInstall in;

    Child run;
    ASSERT_TRUE(run.start({in.exe},
                          {"DISPLAY=" + name, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy"},
                          in.dir.path(), in.dir.file("out.log")));
    ASSERT_TRUE(run.wait_for("quarrin runtime: executing from PC=0xBFC00000", 30s)) << run.output();
    // The window runs paced; a loaded machine takes longer to reach the demo's
    // picture (the wait ends when it is there).
    const std::string png = in.dir.file("window.png");
    bool shown = false;
    for (const auto end = std::chrono::steady_clock::now() + kDemoFramesWait;
         !shown && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(500ms);
        const qtest::RunResult shot = qtest::run_program(on_path("import"), {"-display", name, "-window", "root", png});
        ASSERT_EQ(shot.status, 0) << shot.output;
        shown = demo_picture(qtest::read_png(png));
    }
    EXPECT_TRUE(shown) << png;
    EXPECT_EQ(run.terminate(30s), 0) << run.output();
    const std::string out = run.output();
    EXPECT_NE(out.find(", game started, "), std::string::npos) << out;
    EXPECT_GT(number_before(out, " presented)"), 10u) << out;
    if (const char* keep = std::getenv("QUARRIN_KEEP_SCREENSHOT")) fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
}

// `make run DISC=<missing file>`: the script says what it runs instead.
TEST(DemoRun, RunScriptNamesTheDiscItRunsInPlaceOfAMissingOne)
{
    if (!demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    qtest::TempDir build;
    qtest::install_program(qtest::program_path(), build.path());
    fs::create_directories(build.file("bios"));
    fs::create_directories(build.file("demo"));
    fs::copy_file(built("bios/openbios.bin"), build.file("bios/openbios.bin"));
    for (const auto& e : fs::directory_iterator(built("demo")))
        if (e.path().extension() == ".cue" || e.path().extension() == ".bin")
            fs::copy_file(e.path(), build.file("demo/" + e.path().filename().string()));
    // The script's own five seconds: its SIGTERM ends the run in order only
    // once the program has reached main and taken the signal over, which a
    // sanitizer build on a loaded host has been seen not to do within 1 s.
    const qtest::RunResult r =
        qtest::run_program("/bin/sh", {qtest::source_dir() + "/tools/run.sh", build.path()},
                           {"DISC=" + build.file("missing.cue"), "RUN_SECONDS=5", "DISPLAY=", "WAYLAND_DISPLAY=",
                            "SDL_AUDIODRIVER=dummy"});
    EXPECT_NE(r.output.find("run: no disc image at " + build.file("missing.cue") + "; running the demo disc " +
                            build.file("demo/quarrin-demo.cue") + " instead\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("exit signal_sigterm; disc " + build.file("demo/quarrin-demo.cue")), std::string::npos)
        << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
}
