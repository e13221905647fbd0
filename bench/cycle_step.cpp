// The fixed cost every translated instruction pays: the timing step, with the
// batch committed at block exits (one exit per eight instructions).
#include <benchmark/benchmark.h>

#include <cstring>

#include "runtime/translated_unit.h"

namespace {

void prepare(CPUState* c)
{
    psx_cycles_reset_for_boot();
    psx_cpu_state_init(c);
    psx_next_service_cycle = ~0ull;  // no device work: the step and the commit alone
}

// One iteration is one guest instruction, so Time is host ns per guest
// instruction: its step plus its share of the block-exit commit.
void BM_TimingStepAndBatchCommit(benchmark::State& state)
{
    CPUState c;
    prepare(&c);
    psx_fn_enter();
    uint32_t mask = 0x30;
    uint32_t n = 0;
    for (auto _ : state) {
        psx_cyc_step(&c, mask);
        mask ^= 0x4;
        if ((++n & 7) == 0) psx_cyc_batch_flush();
        benchmark::DoNotOptimize(c.load_credit_index);
    }
    psx_fn_leave();
    state.SetLabel("ns per guest instruction");
}
BENCHMARK(BM_TimingStepAndBatchCommit);

// A RAM word load through the unit fast path (step, commit, charge, read),
// then its delay slot: Time is ns per pair.
void BM_RamLoadFastPath(benchmark::State& state)
{
    CPUState c;
    prepare(&c);
    psx_fn_enter();
    uint32_t a = 0x80001000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(psx_cyc_load_word(&c, a, 8, 1u << 4));
        psx_cyc_step(&c, 0);
        a = 0x80001000 + ((a + 4) & 0xFFC);
    }
    psx_fn_leave();
    state.SetLabel("ns per load + delay slot");
}
BENCHMARK(BM_RamLoadFastPath);

}  // namespace

BENCHMARK_MAIN();
