// Presents through the OpenGL presenter on the software GL driver: one
// present per path (VRAM display, native-wide is left to its own setup, CPU
// frame, blank, held frame) at internal scale 1 and 2 in a 1280 x 960
// window, and interpolated presents at 60 -> 120 against their slots (also
// in a 640 x 480 window).
// Each iteration ends with glFinish, so the figures include the GPU's work.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "frontend/sdl_compat.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_renderer.h"
#include "render_gl/gl_state.h"
#include "tests/kit/gl_window.h"
#include "bench/gl_bench_start.h"

namespace {

std::vector<uint16_t> g_vram(1024 * 512);

bool start_at(int scale) { return gl_bench_start(g_vram, scale, 1280, 960, 0x7FFF); }

// Argument: the scale. Every iteration is a full present (forced, never skipped).
void BM_PresentVram(benchmark::State& state)
{
    if (!start_at((int)state.range(0))) return state.SkipWithError("no OpenGL context");
    for (auto _ : state) {
        gl_renderer_invalidate_present();
        gl_renderer_present_vram(0, 0, 320, 240, 1, 1);
        glFinish();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PresentVram)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PresentCpuFrame(benchmark::State& state)
{
    if (!start_at((int)state.range(0))) return state.SkipWithError("no OpenGL context");
    std::vector<uint32_t> frame(640 * 480, 0xFF336699u);
    for (auto _ : state) {
        gl_renderer_present(frame.data(), 640, 480, 1, 1, 0);
        glFinish();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PresentCpuFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PresentBlank(benchmark::State& state)
{
    if (!start_at((int)state.range(0))) return state.SkipWithError("no OpenGL context");
    for (auto _ : state) {
        gl_renderer_present_blank();
        glFinish();
    }
}
BENCHMARK(BM_PresentBlank)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PresentHeld(benchmark::State& state)
{
    if (!start_at((int)state.range(0))) return state.SkipWithError("no OpenGL context");
    gl_renderer_invalidate_present();
    gl_renderer_present_vram(0, 0, 320, 240, 1, 1);
    for (auto _ : state) {
        gl_renderer_present_hold_last();
        glFinish();
    }
}
BENCHMARK(BM_PresentHeld)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Guest intervals at 60 frames/s blended into 120 presents/s: the share of
// presents that started within 1 ms of their slot. Arguments: the scale and
// the window's width (4:3); at 640 x 480 one present on the software driver
// can fit the 8.3 ms between slots, at 1280 x 960 it cannot.
void BM_InterpolatedPresents(benchmark::State& state)
{
    if (!start_at((int)state.range(0))) return state.SkipWithError("no OpenGL context");
    SDL_Window* win = SDL_GL_GetCurrentWindow();
    const int w = (int)state.range(1);
    SDL_SetWindowSize(win, w, w * 3 / 4);
    gl_renderer_set_interpolation(1, 120, 120, 60, 0);
    const uint64_t timed0 = s_interp_timed, on0 = s_interp_on_time;
    uint16_t v = 0;
    for (auto _ : state) {
        ++v;
        g_vram[(size_t)(v & 127) * 1024 + 10] = v & 0x7FFF;  // a new frame each interval
        up_add(10, v & 127, 10, v & 127);
        gl_renderer_present_vram(0, 0, 320, 240, 1, 1);
    }
    const double timed = (double)(s_interp_timed - timed0);
    state.counters["presents"] = timed;
    state.counters["on_time_pct"] = timed > 0 ? 100.0 * (double)(s_interp_on_time - on0) / timed : 0.0;
    gl_renderer_set_interpolation(0, 0, 0, 60, 0);
    SDL_SetWindowSize(win, 1280, 960);
}
BENCHMARK(BM_InterpolatedPresents)
    ->Args({1, 1280})
    ->Args({2, 1280})
    ->Args({1, 640})
    ->Iterations(120)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
