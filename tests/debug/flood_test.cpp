// Eight clients flood the debug server of the demo running paced in a window
// under Xvfb, every answer checked, and the game keeps its frame rate.
//
// The margin here is generous: on a machine shared by many builds the paced
// game's own rate wanders by more than the flood changes it. The 3% figure
// is measured by bench_debug_flood.
//
// A game that reaches its pace shows the server's cost in its frame rate. One
// that does not (a sanitizer build, a host short of CPUs) runs flat out, so
// its rate moves with every thread the host runs beside it: there the same
// rule is applied to the time the emulation thread had, the wall time less
// its waits for a CPU, which is what the server's work on that thread takes
// from the frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "tests/kit/debug_client.h"
#include "tests/kit/debug_flood.h"
#include "tests/kit/child_process.h"
#include "tests/kit/xvfb.h"

using namespace std::chrono_literals;

TEST(DebugFlood, EightClientsLeaveThePacedGameRunning)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    if (!qtest::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
    const qtest::Xvfb xvfb("1280x960x24");
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    qtest::DemoInstall in;
    const int port = qdbg::free_port();
    const std::string out = in.dir.file("dbg");
    qtest::Child run;
    // The software presenter: the OpenGL one draws through llvmpipe here,
    // which on a loaded host keeps the demo at a fraction of its pace (12 of
    // 60 fps seen), and a game short of its pace shows every thread the host
    // runs beside it in its frame rate, the flood's among them.
    ASSERT_TRUE(run.start({in.exe, "--renderer", "software", "--debug-server", "--debug-port", std::to_string(port),
                           "--debug-out", out},
                          {"DISPLAY=" + xvfb.display(), "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy"},
                          in.dir.path(), in.dir.file("out.log")));
    ASSERT_TRUE(run.wait_for("quarrin: debug server access token in ", 60s)) << run.output();
    const std::string token = qdbg::read_token(out);
    // Up to a minute: a sanitizer build on a loaded machine reaches frame 120 in tens of seconds.
    for (int i = 0; i < 1200 && qdbg::frame_of(port, token) < 120; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GE(qdbg::frame_of(port, token), 120u) << run.output();

    // Five seconds of each, and at least 30 frames a window.
    const qdbg::FloodResult r = qdbg::flood(port, token, 3, 1700, run.pid, 30);
    std::printf("quiet %.2f fps, flooded %.2f fps; over the emulation thread's own time %.2f and %.2f fps; "
                "%d requests answered\n",
                r.quiet_fps, r.flooded_fps, r.quiet_own_fps, r.flooded_own_fps, r.served);
    EXPECT_EQ(r.wrong, 0) << r.first_wrong;
    EXPECT_GT(r.served, 100) << "the flood reached the server";
    // Frames advance at all (a sanitizer build on a loaded machine runs the
    // demo at a few frames a second).
    EXPECT_GT(r.quiet_fps, 2.0) << "the paced window runs";
    constexpr double kNtscFieldRate = 59.94;
    if (r.quiet_fps >= 0.9 * kNtscFieldRate)
        EXPECT_GE(r.flooded_fps, r.quiet_fps * 0.7) << "the paced game keeps its rate";
    else
        EXPECT_GE(r.flooded_own_fps, r.quiet_own_fps * 0.7) << "the server takes at most 30 % of the frame time";
    EXPECT_EQ(run.terminate(30s), 0);
    EXPECT_NE(run.output().find("quarrin: run summary: "), std::string::npos);
}
