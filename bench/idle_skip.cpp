// What idle-loop skipping costs where it finds nothing to skip, and what it
// gains where the game waits.
//
// BM_BlockExitLoop/skip:N: a translated loop whose every pass stores to RAM,
// so it never repeats: each iteration is one pass (eight instructions with
// their timing steps, one of them a store through the translated store path,
// then the block exit's interrupt check), with skipping off (0) and on (1).
// items_per_second is checks per second.
//
// BM_DemoHeadless/skip:N: the program on the demo's game file, headless and unpaced,
// for a few wall seconds with PSX_IDLE_SKIP=0 and =1; the counter
// vblanks_per_wall_s comes from the run summary (the demo waits for each
// vblank in our BIOS's event wait, a polling loop).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "runtime/cycles.h"
#include "runtime/idle_skip.h"
#include "runtime/interrupts.h"
#include "runtime/timers.h"
#include "runtime/translated_unit.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/paths.h"

namespace {

constexpr uint32_t kLoop = 0x80012340;
constexpr uint32_t kRam = 0x80040000;

void BM_BlockExitLoop(benchmark::State& state)
{
    {
        qtest::TempDir dir;
        qtest::boot_memory(dir);
    }
    psx_cycles_reset_for_boot();
    static CPUState c;
    psx_cpu_state_init(&c);
    interrupts_init();
    timers_init();
    psx_irq_set_cause_ptr(&c.cop0[PSX_COP0_CAUSE]);
    c.cop0[PSX_COP0_SR] = 0x401;
    i_mask = 0;  // nothing ever pends: every check takes the path with nothing to do
    psx_idle_skip_set_enabled((int)state.range(0));
    uint32_t v = 0;
    psx_fn_enter();
    for (auto _ : state) {
        // Seven ALU instructions and a store, as translated code runs them.
        for (uint32_t r = 8; r < 15; r++) {
            psx_cyc_step(&c, 1u << r);
            c.gpr[r] += r;
        }
        psx_cyc_step(&c, (1u << 8) | (1u << 29));
        psx_unit_store<4>(&c, kRam, ++v);
        psx_block_exit(&c, kLoop);
    }
    psx_fn_leave();
    benchmark::DoNotOptimize(psx_get_cycle_count());
    if (g_idle_skip_count != 0) state.SkipWithError("a loop that stores every pass was skipped");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockExitLoop)->ArgName("skip")->Arg(0)->Arg(1);

std::string built(const std::string& rel) { return std::string(QUARRIN_BINARY_DIR) + "/" + rel; }

void BM_DemoHeadless(benchmark::State& state)
{
    namespace fs = std::filesystem;
    if (!fs::exists(built("bios/openbios.bin")) || !fs::exists(built("demo/quarrin-demo.cue"))) {
        state.SkipWithError("the BIOS and the demo disc were not built");
        return;
    }
    const int seconds = 4;
    for (auto _ : state) {
        qtest::TempDir dir;
        const std::string exe = qtest::install_program(qtest::program_path(), dir.path());
        fs::create_directories(dir.file("bios"));
        fs::copy_file(built("bios/openbios.bin"), dir.file("bios/openbios.bin"));
        qtest::write_file(dir.file("game.toml"), "[game]\nname = \"Quarrin Demo\"\nid = \"QRIN-00001\"\nexe = \"" +
                                                     std::string(QUARRIN_GUEST_DIR) + "/demo.exe\"\ndiscs = [\"" +
                                                     built("demo/quarrin-demo.cue") + "\"]\n[recompiler]\nseeds = \"seeds\"\n");
        const std::vector<std::string> env = {"DISPLAY=", "SDL_AUDIODRIVER=dummy",
                                              state.range(0) ? "PSX_IDLE_SKIP=1" : "PSX_IDLE_SKIP=0"};
        // SIGTERM ends the run the orderly way, with its summary.
        const qtest::RunResult r = qtest::run_program(
            "/usr/bin/env", {"timeout", "-s", "TERM", std::to_string(seconds), exe, "--headless"}, env, dir.path());
        const size_t at = r.output.find("quarrin: run summary: ");
        double wall = 0;
        unsigned long long vblanks = 0;
        if (at == std::string::npos ||
            std::sscanf(r.output.c_str() + at, "quarrin: run summary: %lf s wall, %llu vblanks", &wall, &vblanks) != 2 ||
            wall <= 0) {
            std::fprintf(stderr, "%s\n", r.output.c_str());  // what the program said instead
            state.SkipWithError("no run summary");
            return;
        }
        state.counters["vblanks"] = (double)vblanks;
        state.counters["vblanks_per_wall_s"] = (double)vblanks / wall;
    }
}
BENCHMARK(BM_DemoHeadless)->ArgName("skip")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
