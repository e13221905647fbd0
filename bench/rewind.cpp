// Rewind on the demo's state (booted on our BIOS, at frame 120) with 2 and 8
// MiB of main RAM: a capture into a full ring (the raw image, its store and
// the thumbnail), the work of a rewind load short of resuming the guest (the pc
// check, the copy of the machine kept for a refused apply, the load of the raw
// image), and the memory a full ring of depth 200 holds against 200 images and
// 200 thumbnail entries. Targets: a capture under 2 ms with 2 MiB, a load
// under 5 ms, the ring within 10% of its images and thumbnails.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/demo_bench.h"
#include "runtime/memory.h"
#include "savestate/boot_state.h"
#include "savestate/rewind.h"
#include "savestate/savestate.h"

namespace {

constexpr uint32_t kFrame = 120;
constexpr uint32_t kEntry = 0x80010000u;
constexpr uint32_t kResume = 0x80010000u;  // any usable pc: the benchmarks never resume
constexpr double kThumbEntry = 49156;
CPUState* s_cpu = nullptr;

double rss_bytes()
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return (double)resident * (double)sysconf(_SC_PAGESIZE);
}

bool start_rewind(int depth)
{
    qbench::Quiet q;
    psx_rewind_reset_for_test();
    psx_rewind_set_enabled(1);
    psx_rewind_set_depth(depth);
    psx_rewind_set_interval(1);
    return psx_rewind_configure(memory_get_bios_checksum(), kEntry) == 1;
}

bool capture_once()
{
    psx_rewind_note_frame();
    const uint32_t before = psx_rewind_frame();
    psx_rewind_poll(s_cpu, kResume);
    return !psx_rewind_capture_due() && psx_rewind_tick_at(psx_rewind_count() - 1) == before;
}

// Captures into a full ring (each evicts the oldest), as in a run past its
// first depth x interval frames.
void capture(benchmark::State& st)
{
    if (!start_rewind(50)) st.SkipWithError("rewind did not start");
    for (int i = 0; i < 50; i++) capture_once();
    for (auto _ : st)
        if (!capture_once()) st.SkipWithError("no capture");
    uint64_t n = 0;
    psx_rewind_image_at(0, &n);
    st.counters["image_bytes"] = (double)n;
    psx_rewind_shutdown();
    // The thumbnail's share: the display sampled alone.
    std::vector<uint32_t> px(REWIND_THUMB_W * REWIND_THUMB_H);
    const int reps = 50;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; i++) savestate_sample_display(px.data(), 0);
    st.counters["thumbnail_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / reps;
}

// A rewind load's work up to the resume.
void load(benchmark::State& st)
{
    uint8_t* img = nullptr;
    size_t len = 0;
    CPUState at = *s_cpu;
    at.pc = kResume;
    boot_state_save_buffer_raw(&at, memory_get_bios_checksum(), kEntry, &img, &len);
    qbench::Quiet q;
    for (auto _ : st) {
        uint32_t pc = 0;
        if (!boot_state_image_pc(img, len, &pc)) st.SkipWithError("no pc");
        uint8_t* before = nullptr;
        size_t before_len = 0;
        boot_state_save_buffer_raw(s_cpu, memory_get_bios_checksum(), kEntry, &before, &before_len);
        int partly = 0;
        if (!boot_state_load_buffer_ex(img, len, memory_get_bios_checksum(), kEntry, s_cpu, &partly))
            st.SkipWithError("the load failed");
        std::free(before);
    }
    std::free(img);
}

// A full ring of depth 200 (and 20 captures more, evicting), against 200
// images and 200 thumbnail entries.
void ring_memory(benchmark::State& st)
{
    for (auto _ : st) {
        psx_rewind_shutdown();
        const double base = rss_bytes();
        if (!start_rewind(200)) st.SkipWithError("rewind did not start");
        for (int i = 0; i < 220; i++)
            if (!capture_once()) st.SkipWithError("no capture");
        const double held = rss_bytes() - base;
        uint64_t n = 0;
        psx_rewind_image_at(0, &n);
        const double want = 200.0 * ((double)n + kThumbEntry);
        st.counters["ring_mib"] = held / 1048576.0;
        st.counters["images_and_thumbs_mib"] = want / 1048576.0;
        st.counters["ratio"] = held / want;
        psx_rewind_shutdown();
    }
}

}  // namespace

int main(int argc, char** argv)
{
    return qbench::main_on_demo(kFrame, argc, argv, [](CPUState* cpu, const std::string& ram) {
        s_cpu = cpu;
        benchmark::RegisterBenchmark(("BM_RewindCapture" + ram).c_str(), capture)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_RewindLoad" + ram).c_str(), load)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_RewindRingMemory" + ram).c_str(), ring_memory)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    });
}
