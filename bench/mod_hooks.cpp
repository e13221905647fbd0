// What the mod hook gates cost: interpreted instructions per second with no
// hooks (bench_mod_hooks, and bench_mod_hooks_gates_out built with the gates
// compiled out), and guest calls per second through the interpreter's
// dispatch with no function-entry hooks, with 100 of which none matches, and
// with one matching hook whose handler returns at once.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/interp_loops.h"
#include "mods/interp_hooks.h"
#include "mods/mod_runtime.h"
#include "mods/plugin_registry.h"

namespace {

using namespace interp_loops;

// A committed plan that lists `id`, and its hooks activated.
bool activate(const qtest::TempDir& dir, const std::string& id)
{
    namespace fs = std::filesystem;
    const fs::path mods = dir.file("mods");
    fs::create_directories(mods / "installed" / "bench" / "1.0.0");
    qtest::write_file((mods / "installed/bench/1.0.0/manifest.toml").string(),
                      "format_version = 7\nid = \"bench\"\nversion = \"1.0.0\"\nname = \"b\"\n[[target]]\ngame_id = "
                      "\"SLUS-00001\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = true\n"
                      "[[plugin]]\nfeature = \"main\"\nid = \"" +
                          id + "\"\n");
    std::string error;
    if (!QuarrinV4::mod_runtime_initialize(mods, "SLUS-00001", 0x80010000, "", error) ||
        !QuarrinV4::mod_runtime_commit({}, error, true))
        return false;
    mod_runtime_activate_plugins();
    return true;
}

void run(benchmark::State& state, const Code& code, const char* plugin, double insns_per_item)
{
    Machine m;
    if (plugin && !activate(m.dir, plugin)) {
        state.SkipWithError("the plan did not commit");
        return;
    }
    const double items = (double)time_dispatches(state, m, code) / insns_per_item;
    state.SetItemsProcessed((int64_t)items);
    state.counters["per_second"] = benchmark::Counter(items, benchmark::Counter::kIsRate);
    state.SetLabel(std::string("function-entry hooks ") + std::to_string(g_psx_mod_function_entry_hooks));
}

const bool k_registered = [] {
    for (uint32_t i = 0; i < 100; ++i)
        QuarrinV4::mod_register_function_entry_plugin("bench.miss", 0x80200000u + 8 * i, [](CPUState*, uint32_t) {});
    QuarrinV4::mod_register_function_entry_plugin("bench.match", kCallee, [](CPUState*, uint32_t) {});
    return true;
}();

void BM_InterpretedInstructions(benchmark::State& state) { run(state, alu_loop(), nullptr, 1); }
BENCHMARK(BM_InterpretedInstructions)->Unit(benchmark::kMillisecond);

// The call loop's hooks need the gates compiled in.
#ifndef QUARRIN_MOD_GATES_OUT
void BM_CallsWithoutHooks(benchmark::State& state) { run(state, call_loop(), nullptr, 7); }
void BM_CallsWith100HooksNoneMatching(benchmark::State& state) { run(state, call_loop(), "bench.miss", 7); }
void BM_CallsWithAMatchingHook(benchmark::State& state) { run(state, call_loop(), "bench.match", 7); }

BENCHMARK(BM_CallsWithoutHooks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallsWith100HooksNoneMatching)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallsWithAMatchingHook)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
