// Committing mods: the SHA-256 rate of the image fingerprint on a 700 MB
// image, and the time of committing a one-patch plan again on the same disc
// path (the disc is fingerprinted once per path, so the repeat hashes nothing).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "mods/image_fingerprint.h"
#include "mods/mod_runtime.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kImageSize = 700ull * 1000 * 1000;

// A scratch folder with a 700 MB image and a mods folder holding one package
// with one guarded main_exe write, removed at exit.
struct Fixture {
    fs::path dir = fs::temp_directory_path() / ("quarrin-mod-commit-" + std::to_string(getpid()));
    fs::path image = dir / "image.bin";
    fs::path mods = dir / "mods";
    Fixture()
    {
        fs::create_directories(mods / "installed/one/1.0.0");
        FILE* f = std::fopen(image.c_str(), "wb");
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = (char)(i * 2654435761u >> 13);
        for (uint64_t left = kImageSize; left > 0;) {
            const size_t n = (size_t)std::min<uint64_t>(left, block.size());
            std::fwrite(block.data(), 1, n, f);
            left -= n;
        }
        std::fclose(f);
        FILE* m = std::fopen((mods / "installed/one/1.0.0/manifest.toml").c_str(), "wb");
        std::fputs("format_version = 7\nid = \"one\"\nversion = \"1.0.0\"\nname = \"One\"\n[[target]]\ngame_id = \"*\"\n"
                   "[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = true\n"
                   "[[patch]]\nfeature = \"main\"\ntarget = \"main_exe\"\naddress = 0x80010000\n"
                   "expected = \"00112233\"\nreplace = \"44556677\"\n",
                   m);
        std::fclose(m);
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

void BM_Sha256File(benchmark::State& state)
{
    const Fixture& f = fixture();
    std::string digest;
    for (auto _ : state)
        if (!QuarrinV4::sha256_file(f.image, digest)) state.SkipWithError("fingerprint failed");
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kImageSize);
}
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CommitOnePatchPlanAgain(benchmark::State& state)
{
    const Fixture& f = fixture();
    std::string error;
    if (!QuarrinV4::mod_runtime_initialize(f.mods, "SLUS-00001", 0x80010000, "", error) ||
        !QuarrinV4::mod_runtime_commit(f.image, error, true)) {  // the one commit that hashes the image
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state)
        if (!QuarrinV4::mod_runtime_commit(f.image, error, true)) state.SkipWithError(error.c_str());
    state.SetLabel(QuarrinV4::mod_runtime_fingerprint().substr(0, 16));
}
BENCHMARK(BM_CommitOnePatchPlanAgain)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
