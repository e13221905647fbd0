// Overlay dispatch: a valid candidate whose pages were not written (target
// 10 million dispatches/s), an address whose miss is cached (30 million/s), a
// written page re-hashed (CRC MB/s over 4-64 KiB of ranges), overlay block A
// of guest/overlay run natively against interpreted (target 5 times the
// guest instructions/s), and a native interrupt check with nothing pending
// (100 million/s).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cdrom/crc32.h"
#include "cpu/dirty_ram_dispatch.h"
#include "overlay/loader_internal.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_module_abi.h"
#include "platform/host.h"
#include "runtime/bios_registry.h"
#include "runtime/cpu_state.h"
#include "runtime/dirty_ram.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/paths.h"
#include "tests/recomp/guest_run.h"

extern "C" {
int qovl_fixture_calls = 0;  // the fixture modules count what they run here
}

namespace {

constexpr uint32_t kRa = 0x80001230u;

std::string tag_dir(const std::string& root, const char* game)
{
    char t[64];
    std::snprintf(t, sizeof t, "cg%d_%08x_gc%08x_f%u", OVERLAY_CODEGEN_VERSION, OVERLAY_CODEGEN_HASH, 0u,
                  OVERLAY_MODULE_FLAVOR);
    return root + "/" + game + "/gcc/" QUARRIN_HOST_PLATFORM_TAG "/" + t;
}

void make_dirs(const std::string& path)
{
    for (size_t p = 1; p <= path.size(); p++)
        if (p == path.size() || path[p] == '/') mkdir(path.substr(0, p).c_str(), 0700);
}

// The dispatch fixture at 0x00100000 over code words without transfers; its
// function k1 (0x80100010) covers `k1_bytes` from its entry.
struct Setup {
    qtest::TempDir tmp;
    std::string root;
    CPUState ctx;
    explicit Setup(uint32_t k1_bytes = 16)
    {
        char real[4096];
        root = std::string(realpath(tmp.path().c_str(), real)) + "/cache";
        const std::string dir = tag_dir(root, "BENCH");
        make_dirs(dir);
        setenv("PSX_OVERLAY_IMAGE_WARM", "0", 1);
        qtest::boot_memory(tmp);
        for (uint32_t o = 0; o < 0x20000; o += 4) {
            const uint32_t w = 0x24020000u | ((o / 4) & 0xFFFF);  // addiu v0, zero, n
            std::memcpy(g_psx_ram + 0x100000 + o, &w, 4);
        }
        std::string text = "# quarrin overlay provenance hosted-v1\n";
        char line[96];
        for (uint32_t k = 0; k < 5; k++) {
            const uint32_t a = 0x80100000u + 0x10u * k, n = k == 1 ? k1_bytes : 16;
            std::snprintf(line, sizeof line, "F %08X %08X\nR %08X %08X\n", a,
                          crc32_compute(g_psx_ram + (a & 0x1FFFFFFFu), n), a, n);
            text += line;
        }
        const std::string lib = dir + "/00100000_00000001" QUARRIN_HOST_MODULE_SUFFIX;
        qtest::write_file(lib, qtest::read_file(QOVL_FIXTURE_DIR "/fx_dispatch" QUARRIN_HOST_MODULE_SUFFIX));
        qtest::write_file(dir + "/00100000_00000001.ranges", text);
        chmod(lib.c_str(), 0644);
        chmod((dir + "/00100000_00000001.ranges").c_str(), 0644);
        ovl::g_cache_count = 0;
        overlay_loader_init(root.c_str(), "BENCH", 0);
        psx_cpu_state_init(&ctx);
        ctx.gpr[31] = kRa;
    }
};

uint64_t rehashes()
{
    uint64_t n = 0;
    overlay_loader_get_reload_debug(nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr);
    return n;
}

void BM_DispatchValidCandidate(benchmark::State& state)
{
    Setup s;
    if (!overlay_loader_dispatch(&s.ctx, 0x80100010u)) state.SkipWithError(overlay_loader_last_msg());
    for (auto _ : state) benchmark::DoNotOptimize(overlay_loader_dispatch(&s.ctx, 0x80100010u));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchValidCandidate);

void BM_DispatchCachedMiss(benchmark::State& state)
{
    Setup s;
    overlay_loader_dispatch(&s.ctx, 0x80100400u);
    for (auto _ : state) benchmark::DoNotOptimize(overlay_loader_dispatch(&s.ctx, 0x80100400u));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchCachedMiss);

void BM_DispatchAfterAWrite(benchmark::State& state)
{
    const uint32_t n = (uint32_t)state.range(0);
    Setup s(n);
    if (!overlay_loader_dispatch(&s.ctx, 0x80100010u)) state.SkipWithError(overlay_loader_last_msg());
    const uint32_t word = 0x80100010u + n - 4;
    uint32_t w;
    std::memcpy(&w, g_psx_ram + (word & 0x1FFFFF), 4);
    const uint64_t before = rehashes();
    for (auto _ : state) {
        psx_write_word(word, w);  // the same word back: the page was written, the code is the same
        benchmark::DoNotOptimize(overlay_loader_dispatch(&s.ctx, 0x80100010u));
    }
    if (rehashes() - before != (uint64_t)state.iterations()) state.SkipWithError("a dispatch did not re-hash");
    state.SetBytesProcessed((int64_t)state.iterations() * n);
}
BENCHMARK(BM_DispatchAfterAWrite)->Arg(4096)->Arg(16384)->Arg(65536);

// Block A's a_sum over 8 words (it calls a_mix), copied into RAM with guest
// stores and called as game code calls it, through the dispatcher of a back
// end without BIOS code: natively through the loader, and interpreted.
struct BlockA {
    static constexpr uint32_t kSum = 0x80100000u, kNumbers = 0x80180100u, kOut = 0x80180200u;
    qtest::TempDir tmp;
    CPUState ctx;
    uint64_t insns_per_call = 0, native_per_call = 0;
    std::string error;
    explicit BlockA(bool native)
    {
        setenv("PSX_OVERLAY_IMAGE_WARM", "0", 1);
        qtest::boot_memory(tmp);
        const std::string exe = qtest::read_file(QUARRIN_GUEST_DIR "/overlay_block_a.exe");
        if (exe.size() <= 2048) {
            error = "no overlay_block_a.exe";
            return;
        }
        for (size_t i = 2048; i + 4 <= exe.size(); i += 4) {
            uint32_t w;
            std::memcpy(&w, exe.data() + i, 4);
            psx_write_word(kSum + (uint32_t)(i - 2048), w);
        }
        for (uint32_t k = 0; k < 8; k++) psx_write_word(kNumbers + 4 * k, 100 + k);
        qrecomp::activate_bare_backend();
        if (native && !overlay_loader_active()) {
            ovl::g_cache_count = 0;
            overlay_loader_init(QOVL_COPY_CACHE, "OVERLAY-COPY", 0);
        }
        overlay_loader_set_native_exec(native);
        psx_cpu_state_init(&ctx);
        call();  // the module loads on the first call,
        call();  // and the dispatches of the next one remember their choices
        const uint64_t insns = g_dirty_ram_insns_run, ran = native_dispatches();
        if (!call()) {
            error = "a_sum stored a wrong result";
            return;
        }
        insns_per_call = g_dirty_ram_insns_run - insns;
        native_per_call = native_dispatches() - ran;
    }
    static uint64_t native_dispatches()
    {
        uint64_t n = 0;
        overlay_loader_get_counters(nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr);
        return n;
    }
    bool call()
    {
        psx_write_word(kOut, 0);
        ctx.gpr[4] = kNumbers;
        ctx.gpr[5] = 8;
        ctx.gpr[6] = kOut;
        ctx.gpr[29] = 0x801FFF00u;
        ctx.gpr[31] = kRa;
        ctx.pc = 0;
        psx_dispatch_call(&ctx, kSum, kRa);
        return psx_read_word(kOut) == 2602;  // a_mix(100 + ... + 107)
    }
};

void BM_BlockAInterpreted(benchmark::State& state)
{
    BlockA a(false);
    if (!a.error.empty()) state.SkipWithError(a.error.c_str());
    if (a.insns_per_call == 0 || a.native_per_call != 0) state.SkipWithError("block A ran natively");
    for (auto _ : state) a.call();
    state.counters["guest_insns_per_s"] =
        benchmark::Counter((double)a.insns_per_call * (double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["guest_insns_per_call"] = (double)a.insns_per_call;
}
BENCHMARK(BM_BlockAInterpreted);

void BM_BlockANative(benchmark::State& state)
{
    const uint64_t insns = BlockA(false).insns_per_call;  // what one call executes
    BlockA a(true);
    if (!a.error.empty()) state.SkipWithError(a.error.c_str());
    // The call of a_mix runs on the host stack and a_sum goes on natively:
    // two native dispatches, no third one resuming a_sum.
    if (a.insns_per_call != 0 || a.native_per_call != 2)
        state.SkipWithError(("block A did not run natively (a_sum, a_mix): " + std::to_string(a.insns_per_call) +
                             " interpreted, " + std::to_string(a.native_per_call) + " native")
                                .c_str());
    for (auto _ : state) a.call();
    state.counters["guest_insns_per_s"] =
        benchmark::Counter((double)insns * (double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BlockANative);

void BM_CiAtNothingPending(benchmark::State& state)
{
    Setup s;
    i_stat = 0;
    for (auto _ : state) overlay_ci_at_wrapper(&s.ctx, 0x80100014u);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CiAtNothingPending);

}  // namespace

// The loader keeps what it registered for the rest of the process, so each
// benchmark (and each written-range size) runs in a process of its own:
// candidates of one set-up would otherwise answer the dispatches of the next.
// With --benchmark_filter given, everything runs here.
int main(int argc, char** argv)
{
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], "--benchmark_filter", 18) == 0) {
            benchmark::Initialize(&argc, argv);
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            return 0;
        }
    const char* const each[] = {"BM_DispatchValidCandidate$", "BM_DispatchCachedMiss$",
                                "BM_DispatchAfterAWrite/4096$", "BM_DispatchAfterAWrite/16384$",
                                "BM_DispatchAfterAWrite/65536$", "BM_BlockAInterpreted$",
                                "BM_BlockANative$", "BM_CiAtNothingPending$"};
    int status = 0;
    for (const char* name : each) {
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            std::string filter = std::string("--benchmark_filter=^") + name;
            std::vector<char*> args(argv, argv + argc);
            args.push_back(filter.data());
            args.push_back(nullptr);
            int n = argc + 1;
            benchmark::Initialize(&n, args.data());
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            std::fflush(stdout);
            _exit(0);
        }
        int st = 0;
        if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) status = 1;
    }
    return status;
}
