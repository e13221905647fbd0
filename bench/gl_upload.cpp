// CPU-to-GL uploads of a 320 x 240 rectangle (a movie frame) at internal
// scale 1 and 2, and a read-back of the whole VRAM, on the software GL driver
// (LP_NUM_THREADS sets its thread count; 2 when unset). Each iteration ends
// with glFinish, so the figures include the GPU's side of the work.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "render_gl/gl_coherence.h"
#include "render_gl/gl_renderer.h"
#include "render_gl/gl_state.h"
#include "tests/kit/gl_window.h"
#include "bench/gl_bench_start.h"

namespace {

std::vector<uint16_t> g_vram(1024 * 512);

// One window for the whole run; the renderer is restarted when the scale changes.
bool start_at(int scale) { return gl_bench_start(g_vram, scale, 320, 240, 0xFFFF); }

// Arguments: the scale, then 0 for a frame without mask bits (as movies are:
// one copy pass) or 1 for one with both kinds (two passes).
void BM_UploadMovieFrame(benchmark::State& state)
{
    if (!start_at((int)state.range(0))) {
        state.SkipWithError("no OpenGL context");
        return;
    }
    const uint16_t mask = state.range(1) ? 0xFFFF : 0x7FFF;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) g_vram[(size_t)y * 1024 + x] = (uint16_t)((x * 7 + y * 13) * 2654435761u >> 16) & mask;
    uint16_t v = 0;
    for (auto _ : state) {
        // A new frame in the CPU copy each time, as a movie writes it.
        g_vram[(size_t)(v & 255) * 1024 + (v & 255)] = v & 0x7FFF;
        ++v;
        up_add_transfer(0, 0, 320, 240);
        flush_cpu_upload();
        glFinish();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 320 * 240 * 2);
}
BENCHMARK(BM_UploadMovieFrame)->Args({1, 0})->Args({2, 0})->Args({2, 1})->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FullVramReadBack(benchmark::State& state)
{
    if (!start_at((int)state.range(0))) {
        state.SkipWithError("no OpenGL context");
        return;
    }
    for (auto _ : state) {
        // GL drew over everything: pack the whole surface and read it back.
        gl_rect_extend(&s_pack_dirty, 0, 0, 1023, 511);
        s_cpu_dirty.valid = 0;
        s_gpu_dirty = 1;
        ensure_cpu();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 1024 * 512 * 2);
}
BENCHMARK(BM_FullVramReadBack)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
