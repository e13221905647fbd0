// Savestates of the demo's state (booted on our BIOS, at frame 120) with 2 and
// 8 MiB of main RAM: a compressed save (the slot file's image), a load of it,
// and a raw buffer save (rewind, the rollback copy), with the share of the raw
// save that reading VRAM back through the renderer takes. Targets: compressed
// save within two frames (33 ms), raw save under 2 ms, load under 20 ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/demo_bench.h"
#include "gpu/gr_backend.h"
#include "runtime/memory.h"
#include "savestate/boot_state.h"

namespace {

constexpr uint32_t kFrame = 120;
constexpr uint32_t kEntry = 0x80010000u;
CPUState* s_cpu = nullptr;

double now_ms() { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::vector<uint8_t> image(bool raw)
{
    uint8_t* data = nullptr;
    size_t n = 0;
    if (raw) boot_state_save_buffer_raw(s_cpu, memory_get_bios_checksum(), kEntry, &data, &n);
    else boot_state_save_buffer(s_cpu, memory_get_bios_checksum(), kEntry, &data, &n);
    std::vector<uint8_t> v(data, data + n);
    std::free(data);
    return v;
}

void save(benchmark::State& st, bool raw)
{
    size_t bytes = 0;
    for (auto _ : st) {
        uint8_t* data = nullptr;
        size_t n = 0;
        const int ok = raw ? boot_state_save_buffer_raw(s_cpu, memory_get_bios_checksum(), kEntry, &data, &n)
                           : boot_state_save_buffer(s_cpu, memory_get_bios_checksum(), kEntry, &data, &n);
        if (!ok) st.SkipWithError("the writer failed");
        bytes = n;
        std::free(data);
    }
    st.counters["image_bytes"] = (double)bytes;
    if (raw) {
        // The VRAM read-back alone, against the mean raw save.
        std::vector<uint16_t> vram(1024 * 512);
        const int reps = 50;
        const double t0 = now_ms();
        for (int i = 0; i < reps; i++) gr_vram_transfer_out(0, 0, 1024, 512, vram.data());
        st.counters["vram_readback_ms"] = (now_ms() - t0) / reps;
    }
}

void load(benchmark::State& st)
{
    const std::vector<uint8_t> img = image(false);
    // The loader prints its timing line once per load: not into the report.
    {
        qbench::Quiet q;
        for (auto _ : st)
            if (!boot_state_load_buffer(img.data(), img.size(), memory_get_bios_checksum(), kEntry, s_cpu))
                st.SkipWithError("the load failed");
    }
    st.counters["image_bytes"] = (double)img.size();
}

}  // namespace

int main(int argc, char** argv)
{
    return qbench::main_on_demo(kFrame, argc, argv, [](CPUState* cpu, const std::string& ram) {
        s_cpu = cpu;
        benchmark::RegisterBenchmark(("BM_SaveCompressed" + ram).c_str(), save, false)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_Load" + ram).c_str(), load)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_SaveRaw" + ram).c_str(), save, true)->Unit(benchmark::kMillisecond);
    });
}
