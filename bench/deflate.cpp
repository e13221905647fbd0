// Archive decoding and installation: MB/s of the installer's DEFLATE decoder
// against zlib's inflate on the same 100 MiB entry (text-like and random
// content), and the wall time of installing one 256 MiB archive.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mods/deflate.h"
#include "mods/mod_helpers.h"
#include "mods/mod_package_manager.h"
#include "tests/kit/zip_kit.h"

namespace {

namespace fs = std::filesystem;

// 104,857,600 bytes, which still fits the 32-bit avail_in and avail_out counts that zlib takes in
// a single call.
constexpr size_t kEntrySize = 100u << 20;

struct Entry {
    std::string data;
    std::vector<uint8_t> stream;
};

// Builds an entry on first use and keeps it for the life of the process, so both decoders and
// every repetition work on the same stream and compression stays outside the timed loops. Empty
// data marks an entry not built yet. The kind indexes a two-element array unchecked, so it must be
// 0 or 1.
const Entry& entry(int kind)
{
    static Entry entries[2];
    Entry& e = entries[kind];
    if (e.data.empty()) {
        e.data = kind == 0 ? qtest::text_data(kEntrySize, 1) : qtest::random_data(kEntrySize, 2);
        const std::string s = qtest::raw_deflate(e.data, 6);
        e.stream.assign(s.begin(), s.end());
    }
    return e;
}

void BM_InflateDeflate(benchmark::State& state)
{
    const Entry& e = entry((int)state.range(0));
    std::vector<uint8_t> out;
    for (auto _ : state) {
        if (!QuarrinV4::inflate_deflate(e.stream.data(), e.stream.size(), e.data.size(), out) ||
            out.size() != e.data.size())
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)e.data.size());
    state.SetLabel(state.range(0) == 0 ? "text" : "random");
}

void BM_ZlibInflate(benchmark::State& state)
{
    const Entry& e = entry((int)state.range(0));
    // Sized before the loop, so zlib's time includes no allocation of the output.
    std::string out(e.data.size(), '\0');
    for (auto _ : state) {
        z_stream z{};
        // Negative window bits select a raw stream with a 32 KiB window (2^15), without zlib
        // header or checksum. Setup and teardown are inside the timed loop.
        inflateInit2(&z, -15);
        z.next_in = (Bytef*)e.stream.data();
        z.avail_in = (uInt)e.stream.size();
        z.next_out = (Bytef*)out.data();
        z.avail_out = (uInt)out.size();
        // All input and the full output space are given at once, so one call must reach the end of
        // the stream; any other result is a failure.
        if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("zlib failed");
        inflateEnd(&z);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts decompressed bytes, as the other decoder's benchmark does, so the two rates compare
    // directly.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)e.data.size());
    state.SetLabel(state.range(0) == 0 ? "text" : "random");
}

// One archive of 256 MiB expanded (the installer's limit): a manifest, a
// deflated text-like half and a stored random half, installed into a fresh
// mods folder each time.
void BM_InstallArchive256MiB(benchmark::State& state)
{
    const fs::path dir = fs::temp_directory_path() / ("quarrin-bench-deflate-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path archive = dir / "big.zip";
    {
        const std::string manifest =
            "format_version = 9\nid = \"big.mod\"\nversion = \"1.0.0\"\nname = \"Big\"\n[[target]]\n"
            "game_id = \"SLUS-00001\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\n";
        // The 4096 bytes held back leave room for the manifest. With a limit of 256 MiB each half
        // is (268,435,456 - 4,096) / 2 = 134,215,680 bytes.
        const size_t half = (QuarrinV4::kModMaxFileSize - 4096) / 2;
        qtest::ZipKit k;
        k.add(qtest::ZipKitEntry::file("manifest.toml", manifest, true))
            .add(qtest::ZipKitEntry::file("data/text.txt", qtest::text_data(half, 3), true))
            .add(qtest::ZipKitEntry::file("data/random.bin", qtest::random_data(half, 4)));
        k.write(archive.string());
    }
    state.counters["archive_MiB"] = (double)fs::file_size(archive) / (1 << 20);
    for (auto _ : state) {
        const fs::path mods = dir / "mods";
        QuarrinV4::ModPackageManager manager(mods);
        std::string error;
        if (!manager.install_archive(archive, nullptr, nullptr, &error)) state.SkipWithError(error.c_str());
        // Removing the installed files is kept off the clock, and the next install again finds no
        // mods folder.
        state.PauseTiming();
        fs::remove_all(mods);
        state.ResumeTiming();
    }
    fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_InflateDeflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2)->Repetitions(3);
BENCHMARK(BM_ZlibInflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2)->Repetitions(3);
// Each repetition calls the function anew, so the archive is rebuilt, untimed, before its single
// install.
BENCHMARK(BM_InstallArchive256MiB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

BENCHMARK_MAIN();
