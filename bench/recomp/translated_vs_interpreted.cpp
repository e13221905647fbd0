// Guest instructions per host second, translated and interpreted, on one
// guest test program run from its entry to its end (items_per_second is the
// figure). The translated image counts the instructions its blocks run, the
// interpreter its own. Run once more with PSX_FORCE_INTERP=1 for the
// interpreter running the program in place (as modified code) instead of
// calling from clean text through the dispatcher.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "cpu/dirty_ram_dispatch.h"
#include "tests/kit/paths.h"
#include "tests/recomp/guest_run.h"

extern "C" {
uint64_t g_psx_recomp_insns = 0;
}

namespace {

const qrecomp::GuestProgram& program()
{
    static qrecomp::GuestProgram p;
    static bool loaded = false;
    if (!loaded) {
        const std::string err = qrecomp::load_psx_exe(qtest::guest_path(std::string(QRECOMP_PROGRAM) + ".exe"), &p);
        if (!err.empty()) std::fprintf(stderr, "%s\n", err.c_str());
        loaded = true;
    }
    return p;
}

// The instructions of one whole run: those the translated code counted plus
// those the interpreter ran. Either may run the program (under
// PSX_FORCE_INTERP=1 translated code declines and the interpreter runs it in
// place), so both counts are taken in either mode.
struct RunCount {
    uint64_t translated = 0, interpreted = 0;
    uint64_t total() const { return translated + interpreted; }
};

RunCount instructions_per_run(qrecomp::Mode mode)
{
    CPUState c;
    qrecomp::boot_with_program(&c, program(), mode);
    const uint64_t translated = g_psx_recomp_insns, interpreted = g_dirty_ram_insns_run;
    qrecomp::run_only(&c, program());
    return {g_psx_recomp_insns - translated, g_dirty_ram_insns_run - interpreted};
}

void run(benchmark::State& state, qrecomp::Mode mode)
{
    if (program().text.empty()) {
        state.SkipWithError("the guest program was not built");
        return;
    }
    if (mode == qrecomp::Mode::Interpreted && !qrecomp::interpreter_available()) {
        state.SkipWithError("this build has no interpreter yet");
        return;
    }
    const RunCount count = instructions_per_run(mode);
    const uint64_t insns = count.total();
    if (insns == 0) {
        state.SkipWithError("a run counted no guest instructions");
        return;
    }
    CPUState c;
    qrecomp::boot_with_program(&c, program(), mode);
    // Only the runs are timed, by two clock reads each: pausing the
    // benchmark's own timer costs more than a short run of guest code, and a
    // game running on does not reload its program between functions.
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        qrecomp::reload_program(&c, program());
        const Clock::time_point t0 = Clock::now();
        const std::string error = qrecomp::run_only(&c, program());
        const Clock::time_point t1 = Clock::now();
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(c.gpr[2]);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * insns));
    state.counters["guest_insns_per_run"] = (double)insns;
    state.counters["interpreted_share"] = (double)count.interpreted / (double)insns;
}

void BM_Translated(benchmark::State& state) { run(state, qrecomp::Mode::Translated); }
void BM_Interpreted(benchmark::State& state) { run(state, qrecomp::Mode::Interpreted); }
BENCHMARK(BM_Translated)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_Interpreted)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
