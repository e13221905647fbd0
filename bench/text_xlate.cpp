// What text translation costs a guest call: calls through a BIOS dispatcher
// (its per-dispatch trace runs the translation hook) with translation off,
// and on with a 10,000-entry table and argument registers that are mostly
// not strings; and the hook alone on such arguments. The second program,
// bench_text_xlate_hook_out, is the same with the hook compiled out of the
// trace, the baseline for the "off" figure.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "mods/dispatch_hooks.h"
#include "mods/text_xlate.h"
#include "runtime/bios_dispatch.h"
#include "runtime/cycles.h"
#include "runtime/memory.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/paths.h"

namespace {

constexpr uint32_t kRows = 1024;
constexpr uint32_t kRet = 0x80011230u;
constexpr uint32_t kStrings = 0x80100000u;

void leaf(CPUState* c) { c->pc = c->gpr[31]; }

PsxBiosDispatchRow s_rows[kRows];

struct Image {
    static constexpr const PsxBiosDispatchRow* table = s_rows;
    static constexpr uint32_t rows = kRows;
    static constexpr uint32_t kernel_ram_lo = 0x500, kernel_len = 0x8000, kernel_rom_lo = 0x1FC10000;
    static constexpr uint32_t shell_ram_lo = 0x30000, shell_len = 0x2B000, shell_rom_lo = 0x1FC18000;
    static constexpr uint32_t special_pc = 0;
    static constexpr void (*special_fn)(CPUState*) = nullptr;
};

uint32_t row_address(uint32_t i) { return 0x1FC00000u + i * 16; }

// Three katakana and a counter in full-width digits: string i of the table.
std::string source_string(uint32_t i)
{
    std::string s = "\x83\x41\x83\x4E\x83\x8A";
    for (uint32_t d = 10000; d; d /= 10) {
        s += '\x82';
        s += (char)(0x4F + (i / d) % 10);
    }
    return s;
}

// Argument sets as games pass them: numbers, colours, coordinates, pointers
// to structures and, one set in eight, a string (half of them translated).
struct Args {
    uint32_t r[4];
};
Args s_args[4096];

void prepare_args()
{
    uint8_t* ram = memory_get_ram_ptr();
    uint32_t x = 7;
    for (uint32_t i = 0; i < 4096; i++) {
        x = x * 1103515245u + 12345u;
        Args& a = s_args[i];
        a.r[0] = (x >> 8) & 0xFF;                     // a small count
        a.r[1] = 0x00808080u | (x & 0x7F);            // a colour
        a.r[2] = 0x80180000u + ((x >> 4) & 0xFFF0);   // a structure of zeros
        a.r[3] = (uint32_t)((x >> 12) & 0x1FF) << 16; // packed coordinates
        if (i % 8 == 0) {
            const uint32_t n = (x >> 3) % 20000;     // under 10,000: translated
            const uint32_t at = kStrings + (i / 8) * 32;
            const std::string s = source_string(n);
            std::memcpy(ram + (at & 0x1FFFFFu), s.c_str(), s.size() + 1);
            a.r[1] = at;
        }
    }
}

struct Session {
    qtest::TempDir dir;
    CPUState c{};
    explicit Session(bool translate)
    {
        for (uint32_t i = 0; i < kRows; i++) s_rows[i] = {row_address(i), 0, leaf};
        qtest::boot_memory(dir);
        psx_cycles_reset_for_boot();
        psx_cpu_state_init(&c);
        c.gpr[29] = 0x801FFF00u;
        psx_next_service_cycle = ~0ull;
        if (!translate) return;
        std::filesystem::create_directories(dir.file("translations"));
        std::string toml;
        char hex[3];
        for (uint32_t i = 0; i < 10000; i++) {
            toml += "[[entry]]\nsrc_hex = \"";
            for (unsigned char b : source_string(i)) {
                std::snprintf(hex, sizeof hex, "%02X", b);
                toml += hex;
            }
            toml += "\"\nen = \"Line " + std::to_string(i) + "\"\n";
        }
        qtest::write_file(dir.file("translations/bench.toml"), toml);
        text_xlate_init(dir.path().c_str(), "en");
        prepare_args();
    }
};

void run_calls(benchmark::State& state, Session& s)
{
    uint32_t n = 0;
    for (auto _ : state) {
        const Args& a = s_args[n & 4095];
        std::memcpy(&s.c.gpr[4], a.r, sizeof a.r);
        s.c.gpr[31] = kRet;
        psx_bios_dispatch_impl<Image>(&s.c, 0xA0000000u | row_address(n & (kRows - 1)), kRet);
        n++;
    }
    state.SetItemsProcessed(state.iterations());
}

// Items per second: guest calls (two dispatches each: the callee and the return).
void BM_CallsTranslationOff(benchmark::State& state)
{
    Session s(false);
    run_calls(state, s);
}
BENCHMARK(BM_CallsTranslationOff);

#ifndef QUARRIN_XLATE_HOOK_OUT
void BM_CallsTranslationOn(benchmark::State& state)
{
    Session s(true);
    run_calls(state, s);
}
BENCHMARK(BM_CallsTranslationOn);

// Items per second: hook calls on the argument sets alone.
void BM_HookOnMostlyNotStrings(benchmark::State& state)
{
    Session s(true);
    uint32_t n = 0;
    for (auto _ : state) {
        const Args& a = s_args[n++ & 4095];
        std::memcpy(&s.c.gpr[4], a.r, sizeof a.r);
        text_xlate_on_dispatch(&s.c, 0x80012340u);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HookOnMostlyNotStrings);
#endif

}  // namespace

BENCHMARK_MAIN();
