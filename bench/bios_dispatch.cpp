// The cost of one guest call through a BIOS dispatcher: the per-dispatch
// callback, the hook tests, the game checks, the binary search of a table as
// large as the biggest translated image's, the call, and the end of the call.
#include <benchmark/benchmark.h>

#include "runtime/bios_dispatch.h"
#include "runtime/cycles.h"
#include "tests/kit/bios_fixture.h"
#include "tests/kit/guest_memory.h"

namespace {

constexpr uint32_t kRows = 13012;
constexpr uint32_t kRet = 0x80011230u;

// A stand-in for a translated leaf function: returns at once.
void leaf(CPUState* c) { c->pc = c->gpr[31]; }

PsxBiosDispatchRow s_rows[kRows];

struct BigImage {
    static constexpr const PsxBiosDispatchRow* table = s_rows;
    static constexpr uint32_t rows = kRows;
    static constexpr uint32_t kernel_ram_lo = 0x500, kernel_len = 0x8000, kernel_rom_lo = 0x1FC10000;
    static constexpr uint32_t shell_ram_lo = 0x30000, shell_len = 0x2B000, shell_rom_lo = 0x1FC18000;
    static constexpr uint32_t special_pc = 0;
    static constexpr void (*special_fn)(CPUState*) = nullptr;
};

// ROM rows 16 bytes apart from 0x1FC00000, outside the kernel copy.
uint32_t row_address(uint32_t i) { return 0x1FC00000u + (i < 4096 ? i : i + 2048) * 16; }

void prepare(CPUState* c, qtest::TempDir& dir)
{
    qtest::boot_memory(dir);
    psx_cycles_reset_for_boot();
    psx_cpu_state_init(c);
    c->gpr[29] = 0x801FFF00u;
    psx_next_service_cycle = ~0ull;
}

// One iteration is one guest call of a leaf in a 13,012-row table, reached
// through the uncached ROM segment: Time is ns per dispatched call. The
// argument is how many distinct rows the calls spread over (a game's hot set,
// or the whole table in random order).
void BM_DispatchCallThroughALargeTable(benchmark::State& state)
{
    for (uint32_t i = 0; i < kRows; i++) s_rows[i] = {row_address(i), 0, leaf};
    qtest::TempDir dir;
    CPUState c;
    prepare(&c, dir);
    const uint32_t spread = (uint32_t)state.range(0);
    static uint32_t targets[4096];
    uint32_t x = 1;
    for (uint32_t& t : targets) {
        x = x * 1103515245u + 12345u;
        const uint32_t i = (x >> 8) % kRows;
        t = 0xA0000000u | row_address(spread >= kRows ? i : (i % spread) * (kRows / spread));
    }
    uint32_t n = 0;
    for (auto _ : state) {
        c.gpr[31] = kRet;
        psx_bios_dispatch_impl<BigImage>(&c, targets[n++ & 4095], kRet);
    }
    state.SetLabel("ns per guest call");
}
BENCHMARK(BM_DispatchCallThroughALargeTable)->Arg(64)->Arg(kRows);

// The fixture's caller and callee: a JAL, the callee's JR ra, and the resume
// of the caller; three dispatches of hand-written contract-keeping functions.
void BM_FixtureCallAndReturn(benchmark::State& state)
{
    CPUState c;
    if (!qfix::bios_fixture_boot(&c)) {
        state.SkipWithError("the fixture BIOS ROM was not built");
        return;
    }
    psx_next_service_cycle = ~0ull;
    for (auto _ : state) {
        c.gpr[31] = kRet;
        psx_dispatch_call(&c, 0xBFC00100, kRet);
        qfix::bios_log_clear();
    }
    state.SetLabel("ns per call with one nested call");
}
BENCHMARK(BM_FixtureCallAndReturn);

}  // namespace

BENCHMARK_MAIN();
