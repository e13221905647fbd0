// Reading a modded disc: sectors per second through the CD-ROM's image facade
// (cooked and raw Mode 2 Form 1 reads of a cue/bin) with no committed disc
// writes and with 1,000 of them, one on every sector read. The drive asks
// for 75 to 150 sectors a second at 1x and 2x, fast loading a few thousand.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "cdrom/iso_interface.h"
#include "mods/mod_runtime.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"

namespace {

namespace fs = std::filesystem;
namespace disc = qtest::disc;

constexpr uint32_t kFirst = 100;     // the patched sectors start past the volume's tables
constexpr uint32_t kPatched = 1000;  // sectors read per pass, each with one write when patched

struct Fixture {
    fs::path dir = fs::temp_directory_path() / ("quarrin-mod-disc-" + std::to_string(getpid()));
    std::string cue = (dir / "disc.cue").string();
    Fixture()
    {
        fs::create_directories(dir);
        disc::IsoBuilder b;
        b.add_file("SYSTEM.CNF", disc::system_cnf());
        b.set_min_sectors(kFirst + kPatched + 10);
        qtest::write_file((dir / "disc.bin").string(), disc::encode_mode2_form1(b.build(), 0));
        qtest::write_file(cue, disc::cue_text({{"disc.bin", {disc::CueTrackSpec{1, "MODE2/2352"}}}}));
        for (const char* kind : {"none", "patched"}) {
            const fs::path pkg = dir / kind / "installed/p/1.0.0";
            fs::create_directories(pkg);
            std::string m = "format_version = 7\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\n"
                            "game_id = \"*\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = true\n";
            if (std::string(kind) == "patched")
                for (uint32_t k = 0; k < kPatched; ++k)
                    m += "[[patch]]\nfeature = \"main\"\ntarget = \"disc_user\"\noffset = " +
                         std::to_string((uint64_t)(kFirst + k) * 2048 + 8) +
                         "\nexpected = \"00000000\"\nreplace = \"11223344\"\n";
            qtest::write_file((pkg / "manifest.toml").string(), m);
        }
    }
    ~Fixture()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void read_sectors(benchmark::State& state, bool raw)
{
    Fixture& f = fixture();
    const bool patched = state.range(0) != 0;
    std::string error;
    if (!QuarrinV4::mod_runtime_initialize(f.dir / (patched ? "patched" : "none"), "SLUS-00001", 0x80010000, "",
                                           error) ||
        !QuarrinV4::mod_runtime_commit(f.cue, error, true)) {
        state.SkipWithError(error.c_str());
        return;
    }
    mod_runtime_enable_disc_patches();
    iso_handle h = iso_open(f.cue.c_str());
    uint8_t sector[2352];
    const uint32_t length = raw ? 2352 : 2048;
    uint32_t lba = kFirst;
    for (auto _ : state) {
        const int ok = raw ? iso_read_raw_sector(h, lba, sector, length) : iso_read_sector(h, lba, sector, length);
        if (!ok || (patched && sector[raw ? 24 + 8 : 8] != 0x11)) {
            state.SkipWithError("read failed or not patched");
            break;
        }
        benchmark::DoNotOptimize(sector);
        if (++lba == kFirst + kPatched) lba = kFirst;
    }
    iso_close(h);
    state.SetItemsProcessed((int64_t)state.iterations());
    state.counters["sectors/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

void BM_CookedRead(benchmark::State& state) { read_sectors(state, false); }
void BM_RawRead(benchmark::State& state) { read_sectors(state, true); }
BENCHMARK(BM_CookedRead)->Arg(0)->Arg(1000)->ArgName("writes")->UseRealTime();
BENCHMARK(BM_RawRead)->Arg(0)->Arg(1000)->ArgName("writes")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
