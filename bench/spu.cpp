// SPU mixing speed and the resampling ring's pull.
//
// BM_SpuRender24VoicesReverb/<pitch span>: 24 looping voices (all five ADPCM
// filters, exponential attacks, a third with volume sweeps), all feeding the
// "Hall" reverb with writes enabled; rendered in the pump's 2,048-frame
// chunks. The pitches spread evenly over 0x0800 .. 0x0800 + span, so span
// 0x1000 averages 44.1 kHz samples and 0x3000 about twice that (twice the
// block decoding). "x_realtime" is stereo frames per host second over 44,100
// (target: at least 100 on one core); "x_realtime_best" is the same for the
// fastest single call, the figure to read on a machine shared with other work.
// BM_RabPull: 44,100 -> 48,000 Hz pulls of 1,024 frames with the ring kept
// near its target; items are output frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "devices/spu/spu.h"
#include "frontend/audio_ring.h"

namespace {

void spu_reg(uint32_t a, uint16_t v) { spu_write(a, v); }

void busy_spu(int pitch_span)
{
    spu_init();
    uint8_t* ram = spu_get_ram();
    for (int b = 0; b < 8; ++b) {
        uint8_t* blk = ram + 0x1000 + 16 * b;
        blk[0] = (uint8_t)(0x10 * (b % 5) + 3 + (b & 3));
        blk[1] = b == 0 ? 4 : (b == 7 ? 3 : 0);
        for (int i = 2; i < 16; ++i) blk[i] = (uint8_t)(i * 37 + b * 11);
    }
    static const uint16_t hall[32] = {
        0x01A5, 0x0139, 0x6000, 0x5000, 0x4C00, 0xB800, 0xBC00, 0xC000, 0x6000, 0x5C00, 0x15BA,
        0x11BB, 0x14C2, 0x10BD, 0x11BC, 0x0DC1, 0x11C0, 0x0DC3, 0x0DC0, 0x09C1, 0x0BC4, 0x07C1,
        0x0A00, 0x06CD, 0x09C2, 0x05C1, 0x05C0, 0x041A, 0x0274, 0x013A, 0x8000, 0x8000};
    for (int k = 0; k < 32; ++k) spu_reg(0x1F801DC0 + 2 * k, hall[k]);
    spu_reg(0x1F801DA2, (0x80000 - 0xADE0) / 8);
    spu_reg(0x1F801D84, 0x3000);
    spu_reg(0x1F801D86, 0x3000);
    for (int v = 0; v < 24; ++v) {
        const uint32_t base = 0x1F801C00 + 16 * v;
        spu_reg(base + 0, v % 3 == 0 ? 0xC000 | 40 : 0x1800);  // a third sweep
        spu_reg(base + 2, 0x1800);
        spu_reg(base + 4, (uint16_t)(0x0800 + pitch_span * v / 23));
        spu_reg(base + 6, 0x1000 / 8);
        spu_reg(base + 8, (uint16_t)(0x8000 | (20 + v) << 8 | 0xF0));
        spu_reg(base + 10, 0x1FC0);
        spu_reg(base + 14, 0x1000 / 8);
    }
    spu_reg(0x1F801D98, 0xFFFF);
    spu_reg(0x1F801D9A, 0x00FF);
    spu_reg(0x1F801D80, 0x3FFF);
    spu_reg(0x1F801D82, 0x3FFF);
    spu_reg(0x1F801DAA, 0x8000 | 0x80 | 0x05);
    spu_reg(0x1F801D88, 0xFFFF);
    spu_reg(0x1F801D8A, 0x00FF);
}

void BM_SpuRender24VoicesReverb(benchmark::State& state)
{
    busy_spu((int)state.range(0));
    std::vector<int16_t> out(2048 * 2);
    double fastest = 1e9;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        spu_render(out.data(), 2048);
        benchmark::DoNotOptimize(out.data());
        fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    SpuDebugInfo d;
    spu_debug_info(&d);
    if (d.active_mask != 0xFFFFFF) state.SkipWithError("not every voice stayed active");
    state.SetItemsProcessed(state.iterations() * 2048);
    state.counters["x_realtime"] =
        benchmark::Counter((double)state.iterations() * 2048 / 44100.0, benchmark::Counter::kIsRate);
    state.counters["x_realtime_best"] = 2048 / 44100.0 / fastest;
}
BENCHMARK(BM_SpuRender24VoicesReverb)->Arg(0x1000)->Arg(0x3000)->Unit(benchmark::kMicrosecond);

void BM_RabPull(benchmark::State& state)
{
    RabConfig c;
    rab_config_defaults(&c);
    c.input_rate = 44100;
    c.output_rate = 48000;
    RabState s;
    if (rab_init(&s, &c) != RAB_OK) {
        state.SkipWithError("rab_init failed");
        return;
    }
    std::vector<int16_t> in(941 * 2), out(1024 * 2);
    for (size_t i = 0; i < in.size(); ++i) in[i] = (int16_t)((i * 2654435761u) >> 20);
    for (int i = 0; i < 9; ++i) rab_push(&s, in.data(), 941);  // past the start fill
    for (auto _ : state) {
        rab_push(&s, in.data(), 941);  // 1,024 output frames' worth of input
        rab_pull(&s, out.data(), 1024);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 1024);
    rab_free(&s);
}
BENCHMARK(BM_RabPull)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
