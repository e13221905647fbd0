// GP0 words per second through the command stream and the polygon path (with
// the software back end as installed), and the GPUSTAT read that guest code
// polls in tight loops.
#include <benchmark/benchmark.h>

#include "gpu/gpu.h"

namespace {

void setup()
{
    gpu_init();
    gpu_write_gp0(0xE3000000);
    gpu_write_gp0(0xE4000000u | 239u << 10 | 319u);
}

void BM_Gp0ShadedTextured(benchmark::State& state)
{
    setup();
    const uint32_t packet[12] = {0x3C808080, 0x00100010, 0x7FC00000, 0x00404040, 0x00100040,
                                 0x00850030, 0x00202020, 0x00400010, 0x00003000, 0x00606060,
                                 0x00400040, 0x00003030};
    for (auto _ : state)
        for (uint32_t w : packet) gpu_write_gp0(w);
    state.SetItemsProcessed(state.iterations() * 12);
}
BENCHMARK(BM_Gp0ShadedTextured);

void BM_Gp0Upload(benchmark::State& state)
{
    setup();
    for (auto _ : state) {
        gpu_write_gp0(0xA0000000);
        gpu_write_gp0(0x00000000);
        gpu_write_gp0(0x00100040);  // 64 x 16
        for (int i = 0; i < 512; ++i) gpu_write_gp0(0x7FFF0421);
    }
    state.SetItemsProcessed(state.iterations() * 515);
}
BENCHMARK(BM_Gp0Upload);

void BM_GpustatRead(benchmark::State& state)
{
    setup();
    for (auto _ : state) benchmark::DoNotOptimize(gpu_read_gpustat());
}
BENCHMARK(BM_GpustatRead);

}  // namespace

BENCHMARK_MAIN();
