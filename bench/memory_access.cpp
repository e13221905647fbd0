// Host cost of guest memory through the accessors: RAM loads and stores (with
// their observers) and an I/O register read (with the device sync).
#include <benchmark/benchmark.h>

#include "runtime/cycles.h"
#include "runtime/memory.h"

namespace {

void BM_RamLoadWord(benchmark::State& state)
{
    uint32_t a = 0x80010000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(psx_read_word(a));
        a = 0x80010000 + ((a + 4) & 0xFFFC);
    }
    state.SetLabel("ns per RAM word load");
}
BENCHMARK(BM_RamLoadWord);

void BM_RamStoreWord(benchmark::State& state)
{
    uint32_t a = 0x80010000, v = 0;
    for (auto _ : state) {
        psx_write_word(a, v++);
        a = 0x80010000 + ((a + 4) & 0xFFFC);
    }
    state.SetLabel("ns per RAM word store");
}
BENCHMARK(BM_RamStoreWord);

void BM_IoRegisterRead(benchmark::State& state)
{
    psx_cycles_reset_for_boot();
    psx_devices_mmio_sync();
    for (auto _ : state) benchmark::DoNotOptimize(psx_read_word(0x1F801074));
    state.SetLabel("ns per I_MASK read (device sync included)");
}
BENCHMARK(BM_IoRegisterRead);

}  // namespace

BENCHMARK_MAIN();
