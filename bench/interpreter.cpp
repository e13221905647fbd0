// Guest instructions per host second through the dirty-RAM dispatch and the
// interpreter: an ALU/branch loop, a RAM load/store loop and a call-heavy
// loop, all in modified RAM (the overlay region), as run-time loaded code is.
// Each benchmark iteration is one dispatch, which yields after 1,000,000
// interpreted instructions.
#include <benchmark/benchmark.h>

#include "bench/interp_loops.h"

namespace {

using namespace interp_loops;

void run(benchmark::State& state, const Code& code)
{
    Machine m;
    const uint64_t insns = time_dispatches(state, m, code);
    state.SetItemsProcessed((int64_t)insns);
    state.counters["guest_ips"] = benchmark::Counter((double)insns, benchmark::Counter::kIsRate);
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
