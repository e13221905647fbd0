// The autocompile runner's share of a host frame: its poll with nothing to do
// (target under 1 us) and committing one prepared shard (target under 2 ms),
// and the rescan that ends every run over 500 indexed shards (target under
// 5 ms), also when the run added one.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cdrom/crc32.h"
#include "overlay/autocompile.h"
#include "overlay/loader_internal.h"
#include "overlay/overlay_module_abi.h"
#include "platform/host.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/paths.h"

extern "C" {
int qovl_fixture_calls = 0;  // the fixture modules count what they run here
}

namespace {

void make_dirs(const std::string& path)
{
    for (size_t p = 1; p <= path.size(); p++)
        if (p == path.size() || path[p] == '/') mkdir(path.substr(0, p).c_str(), 0700);
}

// Two fixture functions at 0x80100000 over what RAM holds.
std::string manifest()
{
    std::string t = "# quarrin overlay provenance hosted-v1\n";
    char line[64];
    for (uint32_t a : {0x80100000u, 0x80100010u}) {
        std::snprintf(line, sizeof line, "F %08X %08X\nR %08X 00000010\n", a,
                      crc32_compute(g_psx_ram + (a & 0x1FFFFFFFu), 0x10), a);
        t += line;
    }
    return t;
}

// A cache of n shards (the good fixture under n names), the loader on it.
struct Tree {
    qtest::TempDir tmp;
    std::string root, dir;
    std::vector<std::string> paths;
    explicit Tree(int n)
    {
        char real[4096], tag[64];
        root = std::string(realpath(tmp.path().c_str(), real)) + "/cache";
        std::snprintf(tag, sizeof tag, "cg%d_%08x_gc%08x_f%u", OVERLAY_CODEGEN_VERSION, OVERLAY_CODEGEN_HASH, 0u,
                      OVERLAY_MODULE_FLAVOR);
        dir = root + "/BENCH/gcc/" QUARRIN_HOST_PLATFORM_TAG "/" + tag;
        make_dirs(dir);
        setenv("PSX_OVERLAY_IMAGE_WARM", "0", 1);
        qtest::boot_memory(tmp);
        ovl::g_cache_count = 0;
        lib = qtest::read_file(QOVL_FIXTURE_DIR "/fx_good" QUARRIN_HOST_MODULE_SUFFIX);
        text = manifest();
        while ((int)paths.size() < n) add();
    }
    // One more shard (the fixture under the next name), as a compile publishes it.
    std::string add()
    {
        char name[64];
        std::snprintf(name, sizeof name, "/00100000_%08X", (unsigned)paths.size());
        paths.push_back(dir + name + QUARRIN_HOST_MODULE_SUFFIX);
        qtest::write_file(dir + name + ".ranges", text);
        qtest::write_file(paths.back(), lib);
        return paths.back();
    }
    std::string lib, text;
};

void BM_PollNothingToDo(benchmark::State& state)
{
    for (auto _ : state) autocompile_poll_main();
}
BENCHMARK(BM_PollNothingToDo);

void BM_PollCommitsOnePreparedShard(benchmark::State& state)
{
    Tree t(0);
    overlay_loader_init(t.root.c_str(), "BENCH", 0);
    for (auto _ : state) {
        state.PauseTiming();
        // A shard the cache has not indexed yet.
        const std::string path = t.add();
        OverlayPublished* pub = overlay_loader_prepare_published(path.c_str());
        if (!pub) state.SkipWithError(overlay_loader_last_msg());
        autocompile_queue_prepared(pub);
        const int before = overlay_loader_loaded_count();
        state.ResumeTiming();
        autocompile_poll_main();
        state.PauseTiming();
        if (overlay_loader_loaded_count() != before + 1) state.SkipWithError("the shard was not registered");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PollCommitsOnePreparedShard)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_RescanFiveHundredShards(benchmark::State& state)
{
    Tree t(500);
    overlay_loader_init(t.root.c_str(), "BENCH", 0);
    if (overlay_loader_cache_count() != 500) state.SkipWithError("not every shard was indexed");
    for (auto _ : state) overlay_loader_rescan();
    state.counters["shards"] = overlay_loader_cache_count();
}
BENCHMARK(BM_RescanFiveHundredShards)->Unit(benchmark::kMillisecond);

// The rescan that ends a run which published one more shard.
void BM_RescanFiveHundredShardsAndANewOne(benchmark::State& state)
{
    Tree t(500);
    overlay_loader_init(t.root.c_str(), "BENCH", 0);
    for (auto _ : state) {
        state.PauseTiming();
        t.add();
        state.ResumeTiming();
        overlay_loader_rescan();
    }
    if (overlay_loader_cache_count() != (int)t.paths.size()) state.SkipWithError("a new shard was not indexed");
}
BENCHMARK(BM_RescanFiveHundredShardsAndANewOne)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
