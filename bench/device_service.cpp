// The catch-up loop on the real devices, with the root counters and the
// vblank counter running (counter 0 interrupts every 2,000 cycles, counter 2
// every 8 x 3,000).
//
// BM_ServiceAtEachDeadline: guest time jumps to the next service deadline;
// one iteration is one catch-up (the events found on the way, the deadline
// set again). items_per_second is catch-ups per second.
// BM_RegisterPollSync: a loop that reads a device register every 8 cycles, as
// a program waiting on a status bit does: 8 cycles, then the I/O decode's
// sync. items_per_second is polls per second.
#include <benchmark/benchmark.h>

#include "devices/spu/spu.h"
#include "runtime/cycles.h"
#include "runtime/interrupts.h"
#include "runtime/timers.h"
#include "runtime/video_timing.h"

namespace {

void prepare()
{
    psx_video_timing_set_pal(0);
    psx_cycles_reset_for_boot();
    interrupts_init();
    timers_init();
    spu_init();
    i_mask = 0x7FF;
    timers_write(0x1F801108, 2000);
    timers_write(0x1F801104, 0x58);  // reset at target, interrupt there, repeat
    timers_write(0x1F801128, 3000);
    timers_write(0x1F801124, 0x258);  // the same on the system clock / 8
    psx_devices_service_to_now();
}

void BM_ServiceAtEachDeadline(benchmark::State& state)
{
    prepare();
    for (auto _ : state) {
        psx_advance_cycles((uint32_t)(psx_next_service_cycle - psx_cycle_count));
        i_stat = 0;
    }
    benchmark::DoNotOptimize(psx_get_cycle_count());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServiceAtEachDeadline);

void BM_RegisterPollSync(benchmark::State& state)
{
    prepare();
    for (auto _ : state) {
        psx_cyc_charge(8);
        psx_devices_mmio_sync();
        i_stat = 0;
    }
    benchmark::DoNotOptimize(psx_get_cycle_count());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterPollSync);

}  // namespace

BENCHMARK_MAIN();
