// One render pass (a 320 x 240 rectangle filled by the callback) at internal
// scale 1 and 2, fresh (nothing changed since the previous restore: the
// backups are reused) and not fresh (one guest store in between), on the
// software GL driver. The counters split the pass into begin (request to
// checkpoint), run (the callback), end (capture and surfaces put back) and
// restore (the machine put back), in milliseconds; "overhead" is all but the
// callback. Run once with PSX_RENDER_PASS_VERIFY=1 for the verified figures
// (the switch is read once per process).
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/gl_bench_start.h"
#include "gpu/gr_backend.h"
#include "render_gl/gl_present.h"
#include "render_gl/render_pass.h"
#include "runtime/cpu_state.h"
#include "runtime/memory.h"
#include "tests/kit/guest_memory.h"

namespace {

std::vector<uint16_t> g_vram(1024 * 512);
CPUState g_cpu;

bool start_at(int scale)
{
    static qtest::TempDir* dir = nullptr;
    if (!dir) {
        dir = new qtest::TempDir();
        qtest::boot_memory(*dir);
        psx_cpu_state_init(&g_cpu);
    }
    if (!gl_bench_start(g_vram, scale, 320, 240, 0x7FFF)) return false;
    gl_backend_get()->init(g_vram.data());
    flush_cpu_upload();
    gl_renderer_set_interpolation(1, 60, 120, 30, 2);
    gl_renderer_set_interpolation_source(1);
    interp_capture(s_hr_fbo, 0, 0, 320, 240, 0, 0, 0, 0, 0, 1);
    render_pass_reset_session();
    render_pass_open_generation(1);
    return gl_renderer_pass_unavailable() == 0;
}

int fill(CPUState*, void*, uint32_t)
{
    gl_backend_get()->fill_rect(0, 0, 320, 240, 0x1234);
    return 1;
}

// Arguments: scale, fresh (1) or not (0).
void BM_RenderPass(benchmark::State& state)
{
    if (!start_at((int)state.range(0))) {
        state.SkipWithError("render passes unavailable (no OpenGL context?)");
        return;
    }
    const bool fresh = state.range(1) != 0;
    const RenderPassRequest req{16, 32768, 0, 0, 320, 240};
    uint32_t store = 0;
    psx_mod_render_pass(&g_cpu, &req, fill, nullptr);  // the generation pass
    const uint64_t reused0 = gl_renderer_pass_backups_reused();
    for (auto _ : state) {
        if (!fresh) psx_write_word(0x80100000u, ++store);
        if (!psx_mod_render_pass(&g_cpu, &req, fill, nullptr)) {
            state.SkipWithError("a pass failed");
            break;
        }
        glFinish();
    }
    RenderPassStats s{};
    render_pass_get_stats(&s);
    state.counters["begin_ms"] = s.average_begin_ms;
    state.counters["run_ms"] = s.average_run_ms;
    state.counters["end_ms"] = s.average_end_ms;
    state.counters["restore_ms"] = s.average_restore_ms;
    state.counters["overhead_ms"] = s.average_begin_ms + s.average_end_ms + s.average_restore_ms;
    state.counters["reused"] = (double)(gl_renderer_pass_backups_reused() - reused0) / (double)state.iterations();
}
BENCHMARK(BM_RenderPass)
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({2, 1})
    ->Args({2, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
