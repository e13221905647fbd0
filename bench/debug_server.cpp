// What the debug server costs the emulation thread where nothing is asked of
// it, and what one hardware event costs to record.
//
// BM_PollNotStarted: debug_server_poll in a run without --debug-server.
// BM_PollStartedIdle: the same with the server listening and no request posted.
// BM_EventRingRecord: one event_ring_record_aux, as the interrupt check, the
// timers and DMA call it.
// BM_Command/<name>: one command run as the poll runs it (the emulation
// thread's share of a request), reply formatting included.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "debug/debug_server.h"
#include "debug/event_ring.h"
#include "debug/server_internal.h"
#include "tests/kit/debug_client.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/paths.h"

namespace {

void BM_PollNotStarted(benchmark::State& state)
{
    for (auto _ : state) debug_server_poll();
}
BENCHMARK(BM_PollNotStarted);

void BM_PollStartedIdle(benchmark::State& state)
{
    static qtest::TempDir* dir = nullptr;
    if (!dir) {
        dir = new qtest::TempDir;
        debug_server_configure(dir->file("out").c_str(), 0);
        if (!debug_server_init(qdbg::free_port())) {
            state.SkipWithError("the server did not start");
            return;
        }
    }
    for (auto _ : state) debug_server_poll();
}
BENCHMARK(BM_PollStartedIdle);

void BM_EventRingRecord(benchmark::State& state)
{
    uint32_t i = 0;
    for (auto _ : state) event_ring_record_aux(EVENT_RING_DMA_KICK, 2, ++i);
    benchmark::DoNotOptimize(event_ring_total());
}
BENCHMARK(BM_EventRingRecord);

// Commands as the safe-point poll runs them, reply formatting included.
void BM_Command(benchmark::State& state, const char* line)
{
    static qtest::TempDir* dir = nullptr;
    if (!dir) {
        dir = new qtest::TempDir;
        qtest::boot_memory(*dir);
    }
    uint64_t bytes = 0;
    for (auto _ : state) {
        uint64_t len = 0;
        benchmark::DoNotOptimize(debug_server_execute(line, &len));
        bytes += len;
    }
    state.SetBytesProcessed((int64_t)bytes);
}
BENCHMARK_CAPTURE(BM_Command, frame, R"({"cmd":"frame","id":1})");
BENCHMARK_CAPTURE(BM_Command, read_ram_64k, R"({"cmd":"read_ram","addr":"0x80010000","len":65536})");
BENCHMARK_CAPTURE(BM_Command, get_registers, R"({"cmd":"get_registers"})");
BENCHMARK_CAPTURE(BM_Command, event_ring_tail_20, R"({"cmd":"event_ring_tail","n":20})");

}  // namespace

BENCHMARK_MAIN();
