// Guest instructions per host second through the dirty-RAM dispatch and the
// interpreter: an ALU/branch loop, a RAM load/store loop and a call-heavy
// loop, all in modified RAM (the overlay region), as run-time loaded code is.
// Each benchmark iteration is one dispatch, which yields after 1,000,000
// interpreted instructions.
#include <benchmark/benchmark.h>

#include "bench/interp_loops.h"
#include "cpu/dirty_ram_dispatch.h"

namespace {

using namespace interp_loops;

void run(benchmark::State& state, const Code& code)
{
    Machine m;
    code.store();
    m.c.pc = code.base();
    const uint64_t insns0 = g_dirty_ram_insns_run;
    for (auto _ : state) {
        const uint32_t pc = m.c.pc;
        if (!dirty_ram_dispatch(&m.c, pc, 0)) state.SkipWithError("the dispatch refused the loop");
    }
    state.SetItemsProcessed((int64_t)(g_dirty_ram_insns_run - insns0));
    state.counters["guest_ips"] =
        benchmark::Counter((double)(g_dirty_ram_insns_run - insns0), benchmark::Counter::kIsRate);
}

void BM_InterpAluBranchLoop(benchmark::State& state) { run(state, alu_loop()); }
void BM_InterpLoadStoreLoop(benchmark::State& state) { run(state, load_store_loop()); }
void BM_InterpCallLoop(benchmark::State& state) { run(state, call_loop()); }

void BM_InterpStraightLine(benchmark::State& state) { run(state, straight_loop()); }
BENCHMARK(BM_InterpStraightLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpAluBranchLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpLoadStoreLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpCallLoop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
