// What the mod hook gates cost: interpreted instructions per second with no
// hooks (bench_mod_hooks, and bench_mod_hooks_gates_out built with the gates
// compiled out), and guest calls per second through the interpreter's
// dispatch with no function-entry hooks, with 100 of which none matches, and
// with one matching hook whose handler returns at once.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "cpu/dirty_ram_dispatch.h"
#include "mods/interp_hooks.h"
#include "mods/mod_runtime.h"
#include "mods/plugin_registry.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/mips_asm.h"

namespace {

using namespace qasm;

constexpr uint32_t kCode = 0x80100000u;  // modified RAM, as run-time loaded code is
constexpr uint32_t T0 = 8, T1 = 9, T2 = 10, T3 = 11, T4 = 12, T5 = 13, T6 = 14, T7 = 15, V0 = 2, RA = 31;
constexpr uint32_t kCallee = kCode + 4 * 4 + 8;  // the called function of the call loop

struct Machine {
    qtest::TempDir dir;
    CPUState c;
    Machine()
    {
        qtest::boot_memory(dir);
        psx_cycles_reset_for_boot();
        psx_cpu_state_init(&c);
        psx_cpu_state_publish(&c, 0, 0);
        c.cop0[PSX_COP0_SR] = 0;
    }
};

Code alu_loop()
{
    Code k(kCode);
    k.li(T0, 0x7FFFFFFF);
    const uint32_t loop = k.here();
    k.emit(addu(T1, T1, T0));
    k.emit(xor_(T2, T2, T1));
    k.emit(sll(T3, T2, 3));
    k.emit(subu(T4, T3, T1));
    k.emit(or_(T5, T4, T2));
    k.emit(slt(T6, T5, T1));
    k.emit(addiu(T0, T0, -1));
    k.emit(bne(T0, 0, k.to(loop)));
    k.emit(andi(T7, T5, 0xFF));
    return k;
}

// Seven instructions per call.
Code call_loop()
{
    Code k(kCode);
    k.li(T0, 0x7FFFFFFF);
    const uint32_t loop = k.here();
    const uint32_t fn = loop + 4 * 4;
    k.emit(jal(fn));
    k.emit(addiu(T0, T0, -1));
    k.emit(bne(T0, 0, k.to(loop)));
    k.emit(nop());
    k.emit(addu(V0, V0, T0));  // fn
    k.emit(jr(RA));
    k.emit(xori(T1, V0, 0x55));
    return k;
}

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
    code.store();
    m.c.pc = code.base();
    const uint64_t insns0 = g_dirty_ram_insns_run;
    for (auto _ : state) {
        const uint32_t pc = m.c.pc;
        if (!dirty_ram_dispatch(&m.c, pc, 0)) state.SkipWithError("the dispatch refused the loop");
    }
    const double items = (double)(g_dirty_ram_insns_run - insns0) / insns_per_item;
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
void BM_CallsWithoutHooks(benchmark::State& state) { run(state, call_loop(), nullptr, 7); }
void BM_CallsWith100HooksNoneMatching(benchmark::State& state) { run(state, call_loop(), "bench.miss", 7); }
void BM_CallsWithAMatchingHook(benchmark::State& state) { run(state, call_loop(), "bench.match", 7); }

BENCHMARK(BM_InterpretedInstructions)->Unit(benchmark::kMillisecond);
#ifndef QUARRIN_MOD_GATES_OUT
BENCHMARK(BM_CallsWithoutHooks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallsWith100HooksNoneMatching)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallsWithAMatchingHook)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
