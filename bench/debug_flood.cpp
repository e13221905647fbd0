// The debug server's cost to a paced game: the demo in a window under Xvfb,
// its frame rate in windows without and with eight clients flooding the
// server (small commands, reads of 64 KiB and every kind of refused request).
// Counters: quiet_fps, flooded_fps, flooded_over_quiet (the target is at least
// 0.97), the same two rates over the emulation thread's own time (wall time
// less its waits for a CPU: quiet_own_fps, flooded_own_fps) and requests
// (answered during the flood windows).
//
// The game must have the machine's time to show the server's cost rather than
// the machine's load: on a shared host run it with a raised priority (the
// clients lower their own), e.g. `nice -n -10 build/bench/bench_debug_flood`.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "tests/kit/debug_client.h"
#include "tests/kit/debug_flood.h"
#include "tests/kit/child_process.h"
#include "tests/kit/xvfb.h"

namespace {

void BM_DebugFlood(benchmark::State& state)
{
    if (!qtest::demo_built() || !qtest::Xvfb::available()) {
        state.SkipWithError("needs the demo disc and Xvfb");
        return;
    }
    for (auto _ : state) {
        const qtest::Xvfb xvfb("1280x960x24");
        qtest::DemoInstall in;
        const int port = qdbg::free_port();
        qtest::Child run;
        run.start({in.exe, "--debug-server", "--debug-port", std::to_string(port), "--debug-out", in.dir.file("dbg")},
                  {"DISPLAY=" + xvfb.display(), "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy"}, in.dir.path(),
                  in.dir.file("out.log"));
        if (!run.wait_for("quarrin: debug server access token in ", std::chrono::seconds(60))) {
            state.SkipWithError("the program did not start its server");
            return;
        }
        const std::string token = qdbg::read_token(in.dir.file("dbg"));
        for (int i = 0; i < 300 && qdbg::frame_of(port, token) < 120; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const qdbg::FloodResult r = qdbg::flood(port, token, (int)state.range(0), 2000, run.pid);
        state.counters["quiet_fps"] = r.quiet_fps;
        state.counters["flooded_fps"] = r.flooded_fps;
        state.counters["quiet_own_fps"] = r.quiet_own_fps;
        state.counters["flooded_own_fps"] = r.flooded_own_fps;
        state.counters["flooded_over_quiet"] = r.quiet_fps > 0 ? r.flooded_fps / r.quiet_fps : 0;
        state.counters["requests"] = r.served;
        state.counters["wrong_answers"] = r.wrong;
        run.terminate(std::chrono::seconds(30));
    }
}
BENCHMARK(BM_DebugFlood)->Arg(5)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
