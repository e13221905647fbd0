// Overlay capture costs: the snapshot the emulation thread takes (a copy of
// RAM and the code bitmaps) at 2 and 8 MiB, a writer's commit of a snapshot
// whose every page holds code (JSON, Base64, hash and the files), and guest
// loads and stores with the data-shard notifications built in but no capture
// armed.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "cpu/dirty_ram_dispatch.h"
#include "overlay/capture_internal.h"
#include "overlay/data_shard.h"
#include "overlay/overlay_capture.h"
#include "runtime/memory.h"

namespace {

void set_ram(uint32_t bytes)
{
    g_psx_ram_size = bytes;
    g_psx_ram_mask = bytes - 1;
    for (uint32_t i = 0; i < bytes; i += 4) std::memcpy(g_psx_ram + i, &i, 4);
}

void BM_SnapshotCopy(benchmark::State& state)
{
    set_ram((uint32_t)state.range(0) << 20);
    for (uint32_t w = 0; w < DIRTY_RAM_WORD_BITMAP_WORDS; w += 7) g_dirty_ram_exec_pc_bitmap[w] = 0x11;
    for (auto _ : state) {
        CaptureSnapshot* s = capture_snapshot_create(0, g_psx_ram_size);
        benchmark::DoNotOptimize(s);
        capture_snapshot_free(s);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (g_psx_ram_size + 5 * DIRTY_RAM_WORD_BITMAP_WORDS * 4));
    state.SetLabel("snapshot of RAM and the bitmaps on the emulation thread");
}
BENCHMARK(BM_SnapshotCopy)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_WriterCommit(benchmark::State& state)
{
    set_ram(2u << 20);
    for (uint32_t w = 0; w < 0x200000 / 128; w += 2) g_dirty_ram_exec_pc_bitmap[w] = 0xFFFFFFFFu;
    char dir[] = "/tmp/quarrin-capture-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const std::string path = std::string(dir) + "/cap.json";
    overlay_capture_set_path(path.c_str());
    CaptureSnapshot* s = capture_snapshot_create(0, g_psx_ram_size);
    uint64_t seq = 1;
    for (auto _ : state) {
        s->ram[seq & 0xFFFFF] ^= 1;  // a new snapshot each time
        s->sequence = seq++;
        benchmark::DoNotOptimize(capture_snapshot_commit(s, "bench"));
    }
    capture_snapshot_free(s);
    state.SetBytesProcessed((int64_t)state.iterations() * g_psx_ram_size);
    state.SetLabel("MB of RAM written as capture JSON, hashed and committed");
    overlay_capture_reset_for_test();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_WriterCommit)->Unit(benchmark::kMillisecond);

void BM_GuestLoadsAndStores(benchmark::State& state)
{
    set_ram(2u << 20);
    uint32_t a = 0x80010000, v = 0;
    for (auto _ : state) {
        psx_write_word(a, v);
        v += psx_read_word(a + 4);
        benchmark::DoNotOptimize(psx_read_half(a + 8));
        a = 0x80010000 + ((a + 16) & 0xFFF0);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * 3);
    state.SetLabel(g_ds_recording ? "armed" : "guest accesses, data-shard notifications idle");
}
BENCHMARK(BM_GuestLoadsAndStores);

}  // namespace

BENCHMARK_MAIN();
