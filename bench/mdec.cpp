// MDEC decode throughput in macroblocks per second: vectorised and scalar
// kernels, 15- and 24-bit output, on a synthetic stream and (when the shared
// test data is present) on a picture recorded from a console.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "devices/mdec/kernels.h"
#include "devices/mdec/mdec.h"

namespace {

constexpr uint32_t kData = 0x1F801820, kControl = 0x1F801824;

// The scale matrix games upload: entry (k, x) = 0x8000 * a_k * cos((2x+1) k pi / 16)
// with a_0 = 1/sqrt(2), a_k = 1 otherwise; floor of the magnitude, complemented
// when negative.
int16_t standard_idct(int k, int x)
{
    const double a = k == 0 ? std::sqrt(0.5) : 1.0;
    const double v = 32768.0 * a * std::cos((2 * x + 1) * k * M_PI / 16.0);
    const int m = (int)std::floor(std::fabs(v));
    return (int16_t)(v < 0 ? ~m : m);
}

void send(const std::vector<uint32_t>& w)
{
    for (size_t i = 0; i < w.size();) {
        const uint32_t n = mdec_dma_write_words(w.data() + i, (uint32_t)(w.size() - i));
        if (n == 0) break;
        i += n;
    }
}

void setup()
{
    mdec_init();
    mdec_write(kControl, 0xE0000000u);
    std::vector<uint32_t> q(32);
    for (int i = 0; i < 32; ++i) q[i] = (uint32_t)(16 + i) * 0x01010101u;
    mdec_write(kData, 2u << 29 | 1);
    send(q);
    std::vector<uint32_t> t(32);
    for (int i = 0; i < 32; ++i)
        t[i] = (uint16_t)standard_idct(i / 4, 2 * (i % 4)) | (uint32_t)(uint16_t)standard_idct(i / 4, 2 * (i % 4) + 1) << 16;
    mdec_write(kData, 3u << 29);
    send(t);
}

// 300 macroblocks (one 320x240 frame) with the coefficient density of a
// typical movie: a DC term and a handful of low-frequency AC terms per block.
std::vector<uint32_t> synthetic_frame()
{
    uint32_t r = 1;
    auto next = [&r]() {
        r = r * 1103515245u + 12345u;
        return r >> 8;
    };
    std::vector<uint16_t> h;
    for (int b = 0; b < 300 * 6; ++b) {
        h.push_back((uint16_t)(8u << 10 | (next() & 0x3FF)));
        const int n = (int)(next() % 12);
        for (int i = 0; i < n; ++i) h.push_back((uint16_t)((next() % 3) << 10 | (((next() % 64) - 32) & 0x3FF)));
        h.push_back(0xFE00);
    }
    if (h.size() & 1) h.push_back(0xFE00);
    std::vector<uint32_t> w(h.size() / 2);
    for (size_t i = 0; i < w.size(); ++i) w[i] = h[2 * i] | (uint32_t)h[2 * i + 1] << 16;
    return w;
}

std::vector<uint32_t> recorded_frame()
{
    const std::string path = std::string(QUARRIN_SHARED_DIR) + "/testdata/mdec/sunset.mdec";
    std::vector<uint32_t> w;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        w.resize(56960 / 4);
        w.resize(std::fread(w.data(), 4, w.size(), f));
        std::fclose(f);
    }
    return w;
}

void decode_frames(benchmark::State& state, const std::vector<uint32_t>& frame, int depth, bool simd)
{
    if (frame.empty()) {
        state.SkipWithError("stream not available");
        return;
    }
    setup();
    mdec_kernels::select_kernels(simd);
    state.SetLabel(mdec_kernels::active_kernels().name);
    const uint32_t command = 1u << 29 | (uint32_t)depth << 27 | (uint32_t)frame.size();
    MdecDebugState d{};
    for (auto _ : state) {
        mdec_write(kControl, 0xE0000000u);  // drop the previous frame's output (tables stay)
        mdec_write(kData, command);
        send(frame);
        benchmark::ClobberMemory();
    }
    mdec_debug_get_state(&d);
    state.SetItemsProcessed((int64_t)state.iterations() * d.decode_macroblocks);
    state.counters["macroblocks/s"] =
        benchmark::Counter((double)state.iterations() * d.decode_macroblocks, benchmark::Counter::kIsRate);
}

void BM_MdecSynthetic(benchmark::State& s) { decode_frames(s, synthetic_frame(), (int)s.range(0), s.range(1) != 0); }
void BM_MdecRecorded(benchmark::State& s) { decode_frames(s, recorded_frame(), (int)s.range(0), s.range(1) != 0); }

// Arguments: depth (3 = 15-bit, 2 = 24-bit), vectorised (1) or scalar (0).
BENCHMARK(BM_MdecSynthetic)->ArgNames({"depth", "simd"})->Args({3, 1})->Args({3, 0})->Args({2, 1})->Args({2, 0});
BENCHMARK(BM_MdecRecorded)->ArgNames({"depth", "simd"})->Args({3, 1})->Args({3, 0})->Args({2, 1})->Args({2, 0});

}  // namespace

BENCHMARK_MAIN();
