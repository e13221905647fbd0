// The overlay module cache: a scan of 1,000 shards with manifests (target
// under 100 ms), the exact-entry test every interpreted dispatch makes
// (target 200 million calls/s), and the load of a 100-function module (by the
// loader's own timer).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cdrom/crc32.h"
#include "overlay/loader_internal.h"
#include "overlay/overlay_module_abi.h"
#include "platform/host.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/paths.h"

extern "C" {
// Measures three costs of the overlay loader on a throwaway cache folder. Each case builds a Tree
// first, which boots guest memory and creates the folder the loader searches, then writes copies
// of a prebuilt fixture module with a manifest beside each, and only then calls
// overlay_loader_init. The order matters because the manifests carry checksums of guest RAM as it
// stands after the boot. The loader's cache count is global, so it is set back to zero wherever a
// case needs a fresh index.
int qovl_fixture_calls = 0;  // the fixture modules count what they run here
}

namespace {

// The "BENCH" folder has to agree with the id the cases pass to overlay_loader_init.
std::string tag_dir(const std::string& root)
{
    char t[64];
    std::snprintf(t, sizeof t, "cg%d_%08x_gc%08x_f%u", OVERLAY_CODEGEN_VERSION, OVERLAY_CODEGEN_HASH, 0u,
                  OVERLAY_MODULE_FLAVOR);
    return root + "/BENCH/gcc/" QUARRIN_HOST_PLATFORM_TAG "/" + t;
}

void make_dirs(const std::string& path)
{
    // Creates every prefix in turn: "/a/b" gives "/a", then "/a/b". Starting at 1 skips the
    // leading slash, and mkdir's result is ignored because the upper folders already exist.
    for (size_t p = 1; p <= path.size(); p++)
        if (p == path.size() || path[p] == '/') mkdir(path.substr(0, p).c_str(), 0700);
}

// Manifest of n fixture functions (0x80100000 + 0x10 k) over what RAM holds.
std::string manifest(int n)
{
    std::string t = "# quarrin overlay provenance hosted-v1\n";
    char line[64];
    for (int k = 0; k < n; k++) {
        const uint32_t a = 0x80100000u + 0x10u * (uint32_t)k;
        // The mask turns the guest address into a RAM offset, 0x80100010 into 0x100010, so guest
        // memory must be booted before this runs.
        const uint32_t crc = crc32_compute(g_psx_ram + (a & 0x1FFFFFFFu), 0x10);
        std::snprintf(line, sizeof line, "F %08X %08X\nR %08X 00000010\n", a, crc, a);
        t += line;
    }
    return t;
}

struct Tree {
    // Declared first so that the scratch folder exists before the paths built from it and outlives
    // them.
    qtest::TempDir tmp;
    std::string root, dir;
    Tree()
    {
        char real[4096];
        root = std::string(realpath(tmp.path().c_str(), real)) + "/cache";
        dir = tag_dir(root);
        make_dirs(dir);
        setenv("PSX_OVERLAY_IMAGE_WARM", "0", 1);
        qtest::boot_memory(tmp);
        ovl::g_cache_count = 0;  // the benchmark library may run a case more than once per process
    }
};

std::string fixture(const char* v) { return std::string(QOVL_FIXTURE_DIR "/fx_") + v + QUARRIN_HOST_MODULE_SUFFIX; }

void BM_ScanThousandShards(benchmark::State& state)
{
    Tree t;
    const std::string lib = qtest::read_file(fixture("good")), text = manifest(2);
    // The shards differ only in the file name's suffix; module and manifest are the same bytes
    // 1,000 times.
    for (int k = 0; k < 1000; k++) {
        char name[64];
        std::snprintf(name, sizeof name, "/00100000_%08X", k);
        qtest::write_file(t.dir + name + QUARRIN_HOST_MODULE_SUFFIX, lib);
        qtest::write_file(t.dir + name + ".ranges", text);
    }
    // Preflighted once (the flag is there), as every scan after the first finds it.
    char flag[32];
    std::snprintf(flag, sizeof flag, "/.abi_%08x.ok", OVERLAY_MODULE_ABI);
    qtest::write_file(t.dir + flag, "");
    overlay_loader_init(t.root.c_str(), "BENCH", 0);
    if (overlay_loader_cache_count() != 1000) state.SkipWithError("not every shard was indexed");
    for (auto _ : state) {
        ovl::g_cache_count = 0;  // every iteration indexes all 1,000 afresh
        scan_cache_dir();
    }
    state.counters["shards"] = overlay_loader_cache_count();
    state.counters["lazy"] = overlay_loader_lazy_count();
}
BENCHMARK(BM_ScanThousandShards)->Unit(benchmark::kMillisecond);

void BM_IsCandidate(benchmark::State& state)
{
    Tree t;
    qtest::write_file(t.dir + "/00100000_00000001" QUARRIN_HOST_MODULE_SUFFIX, qtest::read_file(fixture("hundred")));
    qtest::write_file(t.dir + "/00100000_00000001.ranges", manifest(100));
    overlay_loader_init(t.root.c_str(), "BENCH", 0);
    uint32_t a = 0x00100000, hits = 0;
    for (auto _ : state) {
        for (int k = 0; k < 1024; k++) {
            hits += (uint32_t)overlay_loader_is_candidate(a);
            // Steps word by word and wraps inside 2 MiB: 0x1FFFFC + 4 masks to 0. A full sweep is
            // 524,288 addresses, of which the manifest lists 100 as entries, so the figure is
            // mostly that of misses.
            a = (a + 4) & 0x1FFFFC;
        }
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_IsCandidate);

void BM_LoadHundredFunctionModule(benchmark::State& state)
{
    Tree t;
    const std::string lib = qtest::read_file(fixture("hundred")), text = manifest(100);
    std::vector<std::string> paths;
    for (int k = 0; k < 64; k++) {
        char name[64];
        std::snprintf(name, sizeof name, "/00100000_%08X", k);
        paths.push_back(t.dir + name + QUARRIN_HOST_MODULE_SUFFIX);
        qtest::write_file(paths.back(), lib);
        qtest::write_file(t.dir + name + ".ranges", text);
    }
    overlay_loader_init(t.root.c_str(), "BENCH", 0);
    size_t next = 0;
    for (auto _ : state) {
        // Each iteration loads a module file not loaded before. The end test comes first, so paths
        // is never indexed past its last element.
        if (next == paths.size() || load_one_dll(paths[next++].c_str(), nullptr) != 100)
            state.SkipWithError(overlay_loader_last_msg());
    }
    uint64_t total = 0, max = 0, last = 0;
    overlay_loader_load_times(&total, &max, &last);
    state.counters["loader_us_mean"] = next ? (double)total / (double)next : 0;
    state.counters["loader_us_max"] = (double)max;
}
// The count equals the 64 files written above; raising it alone makes the loop run out of paths
// and report an error.
BENCHMARK(BM_LoadHundredFunctionModule)->Iterations(64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
