// Resident file pack over 64 MiB of disc files: verifying the stored pack
// (read and SHA-256 of every blob) and building it from the effective disc
// (reads through the mod disc layer, hashing, writing and publishing the
// file), beside SHA-256 alone over the same number of bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cdrom/resident_pack.h"
#include "cdrom/sha256.h"
#include "mods/mod_runtime.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/paths.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 16;
constexpr size_t kFileBytes = 4u << 20;  // 16 x 4 MiB = 64 MiB

// The members point into one another: spec.files holds files.data(), and the entries of files hold
// c_str() pointers into names. So neither vector may grow once spec is filled, and a Fixture must
// not be copied or moved.
struct Fixture {
    qtest::TempDir tmp;
    std::vector<std::string> names;
    std::vector<PSXResidentFileSpec> files;
    PSXResidentSpec spec{};
    std::string pack_path;

    Fixture()
    {
        qtest::boot_memory(tmp);
        qtest::disc::IsoBuilder b;
        std::string bytes(kFileBytes, '\0');
        for (int f = 0; f < kFiles; ++f) {
            uint32_t seed = 77 + (uint32_t)f;
            // A linear congruential generator, seeded per file so that the files differ; bits 16
            // to 23 of each state become the byte. For file 0, seed 77 steps to 0xC8A5C702, so its
            // first byte is 0xA5.
            for (auto& c : bytes) c = (char)((seed = seed * 1103515245u + 12345u) >> 16);
            names.push_back("DATA/F" + std::to_string(f) + ".BIN");
            b.add_file(names.back(), bytes);
        }
        const auto user = b.build();
        const std::string iso = tmp.file("disc.iso");
        qtest::write_file(iso, qtest::disc::cooked_bytes(user));
        // A committed plan (one byte of the first file changed) gives the pack its cache key.
        const fs::path mods = tmp.file("mods");
        fs::create_directories(mods / "installed/p/1.0.0");
        // Two hex digits and the terminator.
        char expected[3];
        std::snprintf(expected, sizeof expected, "%02x", (uint8_t)user[b.lba_of(names[0])][0]);
        // The patch must match the byte on the disc and also change it. A byte below 0x10 prints
        // with a leading 0 and is replaced by 11, any other by 00: a5 becomes 00. The offset
        // counts 2,048 user bytes per sector, so a file at sector 30 would give 61440.
        qtest::write_file((mods / "installed/p/1.0.0/manifest.toml").string(),
                          "format_version = 7\nid = \"p\"\nversion = \"1.0.0\"\nname = \"p\"\n[[target]]\n"
                          "game_id = \"SLUS-00001\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\n"
                          "default_enabled = true\n[[patch]]\nfeature = \"main\"\ntarget = \"disc_user\"\noffset = " +
                              std::to_string((uint64_t)b.lba_of(names[0]) * 2048) + "\nexpected = \"" + expected +
                              "\"\nreplace = \"" + (expected[0] == '0' ? "11" : "00") + "\"\n");
        std::string error;
        if (!QuarrinV4::mod_runtime_initialize(mods, "SLUS-00001", 0x80012000, tmp.file("absent.exe"), error) ||
            !QuarrinV4::mod_runtime_commit(iso, error, true)) {
            std::fprintf(stderr, "bench: no mod plan: %s\n", error.c_str());
            std::abort();
        }
        // Set before the first prepare, so the pack lands under the temporary folder, where the
        // scan below looks for it.
        setenv("PSX_RESIDENT_CACHE", tmp.file("cache").c_str(), 1);
        for (const auto& n : names) files.push_back({n.c_str(), 0, nullptr});
        spec.size = sizeof spec;
        spec.title = "Bench";
        spec.format = "bench";
        spec.files = files.data();
        spec.file_count = kFiles;
        // This first build leaves the pack on disk for BM_VerifyCachedPack to find, even when that
        // benchmark runs alone.
        if (!psx_resident_prepare(&spec)) std::abort();
        // The one pack in the title's folder.
        for (const auto& e : fs::directory_iterator(tmp.file("cache/Bench"))) pack_path = e.path().string();
    }
};

Fixture& fixture()
{
    // Built on the first call, which both callers make ahead of their timed loop; a run filtered
    // to BM_Sha256SameBytes never pays for it.
    static std::unique_ptr<Fixture> f(new Fixture);
    return *f;
}

void BM_VerifyCachedPack(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        const PSXResidentPack* p = psx_resident_prepare(&f.spec);
        if (!p || p->data.size() < kFiles * kFileBytes) state.SkipWithError("not verified");
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kFiles * kFileBytes);
}
BENCHMARK(BM_VerifyCachedPack)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildFromDisc(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        // Each prepare writes the pack again, so it is deleted before every build, with the timer
        // stopped; otherwise later iterations would measure verification. This relies on the
        // rebuilt pack taking the same path.
        fs::remove(f.pack_path);
        state.ResumeTiming();
        const PSXResidentPack* p = psx_resident_prepare(&f.spec);
        if (!p) state.SkipWithError("not built");
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kFiles * kFileBytes);
}
// Wall time, so that waiting for the disk counts in the bytes per second.
BENCHMARK(BM_BuildFromDisc)->Unit(benchmark::kMillisecond)->UseRealTime();

// SHA-256 alone over the same bytes: the yardstick verification is held to.
void BM_Sha256SameBytes(benchmark::State& state)
{
    // A constant fill will do, as the work of SHA-256 depends on the length, here 67,108,864
    // bytes, and not on the content.
    std::vector<uint8_t> bytes(kFiles * kFileBytes, 0x5a);
    uint8_t digest[32];
    for (auto _ : state) {
        psx_sha256_compute(bytes.data(), bytes.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes.size());
}
BENCHMARK(BM_Sha256SameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
