// GTE commands per second through gte_execute (unpack, command, pack, busy
// stamp), on register values of an ordinary 3D scene.
#include <benchmark/benchmark.h>

#include "cpu/gte.h"
#include "cpu/gte_commands.h"
#include "render_gl/projection.h"
#include "runtime/cpu_state.h"

namespace {

using namespace Quarrin::GTE;

constexpr uint32_t SF = 1u << 19, LM = 1u << 10;

uint32_t xy(int x, int y) { return static_cast<uint16_t>(x) | static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16; }

void scene(CPUState& ctx)
{
    ctx = CPUState{};
    auto c = [&](unsigned r, uint32_t v) { gte_write_ctrl(&ctx, static_cast<uint8_t>(r), v); };
    auto d = [&](unsigned r, uint32_t v) { gte_write_data(&ctx, static_cast<uint8_t>(r), v); };
    // A rotation of about 30 degrees about Y, a camera 2000 units away.
    c(0, xy(0x0DDB, 0)); c(1, xy(0x0800, 0)); c(2, xy(0x1000, 0)); c(3, xy(-0x0800, 0)); c(4, 0x0DDB);
    c(5, 40); c(6, static_cast<uint32_t>(-25)); c(7, 2000);
    // Light and colour matrices, background and far colour.
    c(8, xy(0x0800, 0x0800)); c(9, xy(0x0800, 0x0400)); c(10, xy(0x0C00, 0x0400)); c(11, xy(0x0200, 0x0E00)); c(12, 0x0200);
    c(13, 0x200); c(14, 0x200); c(15, 0x300);
    c(16, xy(0x1000, 0x0400)); c(17, xy(0x0200, 0x0800)); c(18, xy(0x0C00, 0x0200)); c(19, xy(0x0100, 0x0400)); c(20, 0x0E00);
    c(21, 0x400); c(22, 0x500); c(23, 0x800);
    c(24, 160 << 16); c(25, 120 << 16); c(26, 320); c(27, static_cast<uint32_t>(-0x1E0)); c(28, 0x1400000);
    c(29, 0x155); c(30, 0x100);
    d(0, xy(-300, 150)); d(1, 120); d(2, xy(250, -90)); d(3, static_cast<uint32_t>(-80)); d(4, xy(40, 320)); d(5, 200);
    d(6, 0x30A08040);
    d(8, 0x0800);
}

void run(benchmark::State& state, uint32_t word)
{
    CPUState ctx;
    scene(ctx);
    const CPUState start = ctx;
    int64_t n = 0;
    for (auto _ : state) {
        gte_execute(&ctx, word);
        benchmark::DoNotOptimize(ctx.cop2_data[GTE_MAC0]);
        if ((++n & 255) == 0) ctx = start;  // keep the values those of the scene
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_GteRtpt(benchmark::State& s) { run(s, GTE_CMD_RTPT | SF | LM); }

// RTPT with and without projection capture: frames of 4,096 commands, each
// with its own first vertex (as the objects of a scene have), every frame
// closed and matched with the one before.
void rtpt_frames(benchmark::State& state, bool capture)
{
    constexpr uint32_t kFrame = 4096;
    CPUState ctx;
    scene(ctx);
    const CPUState start = ctx;
    PsxProjectionHistory* h = capture ? psx_projection_create(kFrame) : nullptr;
    if (h) psx_projection_capture_begin(h);
    const uint32_t word = GTE_CMD_RTPT | SF | LM;
    uint32_t i = 0;
    for (auto _ : state) {
        ctx.cop2_data[0] = i;
        gte_execute(&ctx, word);
        benchmark::DoNotOptimize(ctx.cop2_data[GTE_MAC0]);
        if (++i == kFrame) {
            i = 0;
            ctx = start;
            if (h) {
                psx_projection_capture_end(h, 1, 1000);
                psx_projection_capture_begin(h);
            }
        }
    }
    psx_projection_destroy(h);
    state.SetItemsProcessed(state.iterations());
}
void BM_GteRtptFrames(benchmark::State& s) { rtpt_frames(s, false); }
void BM_GteRtptProjectionCapture(benchmark::State& s) { rtpt_frames(s, true); }
BENCHMARK(BM_GteRtptFrames);
BENCHMARK(BM_GteRtptProjectionCapture);
void BM_GteNcdt(benchmark::State& s) { run(s, GTE_CMD_NCDT | SF | LM); }
void BM_GteMvmva(benchmark::State& s) { run(s, GTE_CMD_MVMVA | SF | (0u << 17) | (0u << 15) | (0u << 13)); }
BENCHMARK(BM_GteRtpt);
BENCHMARK(BM_GteNcdt);
BENCHMARK(BM_GteMvmva);

}  // namespace

BENCHMARK_MAIN();
