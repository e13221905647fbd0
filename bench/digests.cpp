// State digests on the demo's state (booted on our BIOS, at frame 120) with 2
// and 8 MiB of main RAM: the self-check's per-frame digest set and the CRC's
// throughput over main RAM. Targets: the digest set under a quarter of a
// frame (4 ms) with 2 MiB, and no allocation after the first frame (the
// counter "allocs_per_frame", counted through the wrapped allocator).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/demo_bench.h"
#include "cdrom/crc32.h"
#include "runtime/memory.h"
#include "savestate/selfcheck.h"
#include "tests/kit/alloc_count.h"

namespace {

constexpr uint32_t kFrame = 120;
CPUState* s_cpu = nullptr;

void digest_set(benchmark::State& st)
{
    setenv("PSX_RB_SELFCHECK", "1", 1);
    {
        qbench::Quiet q;
        psx_selfcheck_init(s_cpu, memory_get_bios_checksum(), 0x80010000u);
    }
    SelfcheckFrame rec{};
    sc_capture_digests(&rec);  // the first frame grows the scratch buffers
    uint64_t allocations = 0;
    {
        qtest::AllocationCount counted;
        for (auto _ : st) {
            sc_capture_digests(&rec);
            benchmark::DoNotOptimize(rec.digest[5]);
        }
        allocations = counted.count();
    }
    st.counters["allocs_per_frame"] = (double)allocations / (double)st.iterations();
}

void crc_ram(benchmark::State& st)
{
    const uint8_t* ram = memory_get_ram_ptr();
    const uint32_t n = memory_get_ram_bytes();
    for (auto _ : st) benchmark::DoNotOptimize(crc32_update(0xFFFFFFFFu, ram, n));
    st.SetBytesProcessed((int64_t)st.iterations() * n);
}

}  // namespace

int main(int argc, char** argv)
{
    return qbench::main_on_demo(kFrame, argc, argv, [](CPUState* cpu, const std::string& ram) {
        s_cpu = cpu;
        benchmark::RegisterBenchmark(("BM_SelfcheckDigestSet" + ram).c_str(), digest_set)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_Crc32Ram" + ram).c_str(), crc_ram)->Unit(benchmark::kMillisecond);
    });
}
