// Drawing through the OpenGL back end against the software back end, on the
// software GL driver (LP_NUM_THREADS sets its thread count; 2 when unset):
// the golden scene's GP0 stream and a mix of sprites and triangles, each run
// ended by reading VRAM back so that the GL work counts, at internal scales 1
// and 2; and how fast the flat batch takes triangles (its flush excluded).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_handover.h"
#include "render_gl/gl_parts.h"
#include "render_gl/gl_renderer.h"
#include "render_gl/gl_state.h"
#include "tests/kit/gl_window.h"
#include "tests/kit/paths.h"


namespace {

std::vector<uint16_t> g_vram(1024 * 512);
std::vector<uint16_t> g_out(1024 * 512);

// Chooses the back end (1 OpenGL) and scale; the GL renderer is restarted when they change.
bool start(bool opengl, int scale)
{
    static std::unique_ptr<qtest::GlWindow> win;
    if (!opengl) {
        if (s_raster_ok == 1) gl_renderer_shutdown();
        gr_install_backend(&SW_BACKEND, GR_BACKEND_SOFTWARE);
        gr_set_scale(scale);
        gr_init(g_vram.data());
        return true;
    }
    if (!win) win = std::make_unique<qtest::GlWindow>(320, 240);
    if (!win->ok()) return false;
    gr_install_backend(gl_backend_get(), GR_BACKEND_OPENGL);
    if (s_raster_ok != 1 || s_out_scale != scale) {
        gl_renderer_shutdown();
        gr_set_scale(scale);
        gr_init(g_vram.data());
        if (!gl_renderer_init_context(win->window()) || s_out_scale != scale) return false;
    }
    return true;
}

// The golden scene's GP0 and GP1 words, and how many of them start a primitive.
struct Stream {
    std::vector<std::pair<int, uint32_t>> words;  // port, word
    int primitives = 0;
};

const Stream& golden_scene()
{
    static Stream s;
    if (!s.words.empty()) return s;
    // From the source tree (__FILE__ is relative to the build folder when ccache rewrites paths).
    std::ifstream in(qtest::source_dir() + "/tests/gpu/golden_scene.gpu");
    for (std::string line; std::getline(in, line);) {
        std::istringstream t(line.substr(0, line.find('#')));
        std::string cmd;
        t >> cmd;
        if (cmd != "GP0" && cmd != "GP1") continue;
        bool first = true;
        for (std::string w; t >> w; first = false) {
            const uint32_t v = (uint32_t)std::strtoul(w.c_str(), nullptr, 16);
            s.words.push_back({cmd == "GP0" ? 0 : 1, v});
            const uint32_t top = v >> 29;
            if (first && cmd == "GP0" && top >= 1 && top <= 3) ++s.primitives;
        }
    }
    return s;
}

void read_back(void) { gr_vram_transfer_out(0, 0, 1024, 512, g_out.data()); }

// Arguments: 1 OpenGL / 0 software, the scale.
void BM_GoldenScene(benchmark::State& state)
{
    if (!start(state.range(0) != 0, (int)state.range(1))) {
        state.SkipWithError("no OpenGL context");
        return;
    }
    gpu_init();
    const Stream& s = golden_scene();
    if (s.words.empty()) {
        state.SkipWithError("golden scene not found");
        return;
    }
    const uint64_t tex0 = s_batch_total, flat0 = s_fb_flushes, hand0 = s_handovers;
    for (auto _ : state) {
        for (const auto& [port, w] : s.words) port ? gpu_write_gp1(w) : gpu_write_gp0(w);
        read_back();
    }
    state.SetItemsProcessed(state.iterations() * s.primitives);
    if (state.range(0)) {
        // Batch flushes per frame (one frame is one pass over the scene).
        state.counters["tex_flushes"] = (double)(s_batch_total - tex0) / (double)state.iterations();
        state.counters["flat_flushes"] = (double)(s_fb_flushes - flat0) / (double)state.iterations();
        // Scenes handed to the driver's raster threads during the frame (before its waits).
        state.counters["handovers"] = (double)(s_handovers - hand0) / (double)state.iterations();
        // One more frame, untimed, read from the coherence ring: how often GL
        // packed its surface into the 16-bit texture and how many pixels that
        // covered, how many rectangles it uploaded (each a point where the
        // driver must finish the queued drawing), and the stencil rebuilds.
        const uint64_t from = gl_renderer_coh_total(), rebuilds = s_stencil_rebuilds;
        for (const auto& [port, w] : s.words) port ? gpu_write_gp1(w) : gpu_write_gp0(w);
        read_back();
        double packs = 0, packed = 0, uploads = 0;
        GlCoherenceRecord r;
        for (uint64_t i = from; i < gl_renderer_coh_total(); ++i) {
            if (!gl_renderer_coh_get(i, &r)) continue;
            if (r.kind == GL_COH_PACK) {
                ++packs;
                packed += (double)(r.x1 - r.x0 + 1) * (r.y1 - r.y0 + 1);
            }
            uploads += r.kind == GL_COH_UPLOAD;
        }
        state.counters["packs"] = packs;
        state.counters["packed_px"] = packed;
        state.counters["uploads"] = uploads;
        state.counters["stencil_rebuilds"] = (double)(s_stencil_rebuilds - rebuilds);
    }
}
BENCHMARK(BM_GoldenScene)->Args({0, 1})->Args({1, 1})->Args({0, 2})->Args({1, 2})->Unit(benchmark::kMillisecond)->UseRealTime();

// 256 textured 16 x 16 sprites, 256 flat and 256 Gouraud triangles a frame.
void BM_SpriteTriangleMix(benchmark::State& state)
{
    if (!start(state.range(0) != 0, (int)state.range(1))) {
        state.SkipWithError("no OpenGL context");
        return;
    }
    std::vector<uint16_t> tex(64 * 64);
    for (size_t i = 0; i < tex.size(); ++i) tex[i] = (uint16_t)(i * 2654435761u >> 17) | 1;
    gr_vram_transfer_in(512, 0, 64, 64, tex.data());
    gr_set_draw_area(0, 0, 319, 239);
    const uint64_t tex0 = s_batch_total, flat0 = s_fb_flushes, hand0 = s_handovers;
    for (auto _ : state) {
        for (int i = 0; i < 256; ++i) {
            const int x = (i * 37) % 300, y = (i * 53) % 220;
            gr_draw_textured_rect(x, y, 16, 16, (uint16_t)(i & 3) * 16, 0, 0, 0, 0x108);
            gr_draw_flat_triangle(x, y, x + 20, y + 3, x + 4, y + 18, (uint16_t)(i * 0x0421));
            gr_draw_gouraud_triangle(y, x % 220, 0x001F, y + 18, x % 220 + 2, 0x03E0, y + 6, x % 220 + 15, 0x7C00);
        }
        read_back();
    }
    state.SetItemsProcessed(state.iterations() * 768);
    if (state.range(0)) {
        state.counters["tex_flushes"] = (double)(s_batch_total - tex0) / (double)state.iterations();
        state.counters["flat_flushes"] = (double)(s_fb_flushes - flat0) / (double)state.iterations();
        state.counters["handovers"] = (double)(s_handovers - hand0) / (double)state.iterations();
    }
}
BENCHMARK(BM_SpriteTriangleMix)->Args({0, 1})->Args({1, 1})->Args({0, 2})->Args({1, 2})->Unit(benchmark::kMillisecond)->UseRealTime();

// Triangles into the flat batch: the time of appending them, without the flush.
void BM_FlatBatchTriangles(benchmark::State& state)
{
    if (!start(true, 1)) {
        state.SkipWithError("no OpenGL context");
        return;
    }
    const int xs[3] = {10, 40, 12}, ys[3] = {10, 14, 40};
    const uint16_t cs[3] = {0x1F, 0x3E0, 0x7C00};
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 2730; ++i) gpu_geometry(GL_TRIANGLES, xs, ys, cs, 3, -1);
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        flush_flat_batch();
        glFinish();
    }
    state.SetItemsProcessed(state.iterations() * 2730);
}
BENCHMARK(BM_FlatBatchTriangles)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
