// Disc-layer throughput: the two hash functions, and cooked sector reads from
// cue/bin and from CHD images of every CD codec, in order and at random.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cdrom/crc32.h"
#include "cdrom/iso_reader.h"
#include "cdrom/sha256.h"
#include "tests/kit/chd_kit.h"
#include "tests/kit/disc_kit.h"

namespace {

namespace fs = std::filesystem;
namespace kit = qtest::disc;

constexpr uint32_t kDataSectors = 12000;
constexpr uint32_t kAudioSectors = 3000;

void write(const fs::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
}

// A data track of four kinds of content in runs of 64 sectors: text-like
// bytes, structured tables, incompressible blocks (as video, streamed audio
// and packed files are) and sparse records, plus tonal CD audio. The
// incompressible quarter takes most of the decoding time; the by-content
// benchmarks give each kind's own rate, for discs of other proportions.
struct BenchDisc {
    fs::path dir;
    std::string cue;
    BenchDisc()
    {
        dir = fs::temp_directory_path() / ("quarrin-bench-disc-" + std::to_string(getpid()));
        fs::create_directories(dir);
        std::vector<kit::UserSector> user(kDataSectors);
        std::mt19937 rng(7);
        for (uint32_t l = 0; l < kDataSectors; ++l) {
            const int kind = (int)(l / 64 % 4);
            for (int i = 0; i < 2048; ++i)
                user[l][i] = kind == 0   ? (uint8_t)"quarrin disc bench text "[(i + l) % 24]
                             : kind == 1 ? (uint8_t)((i / 4) * (l % 7 + 1))
                             : kind == 2 ? (uint8_t)rng()
                                         : (uint8_t)(i % 16 == 0 ? rng() : 0);
        }
        write(dir / "bench (Track 1).bin", kit::encode_mode2_form1(user, 0));
        write(dir / "bench (Track 2).bin", kit::audio_sectors(kAudioSectors, 3));
        cue = (dir / "bench.cue").string();
        write(cue, kit::cue_text({{"bench (Track 1).bin", {{1, "MODE2/2352"}}},
                                  {"bench (Track 2).bin", {{2, "AUDIO", 0, 150}}}}));
    }
    ~BenchDisc()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The image for one kind, made on first use; empty when it cannot be made.
    std::string image(const std::string& kind)
    {
        if (kind == "bin") return cue;
        const std::string out = (dir / ("bench_" + kind + ".chd")).string();
        if (fs::exists(out)) return out;
        if (kind == "cdzs") {
            qtest::chd::Build b;
            b.metadata = {qtest::chd::cht2(1, "MODE2_RAW", (int)kDataSectors),
                          qtest::chd::cht2(2, "AUDIO", (int)kAudioSectors, 150, "VAUDIO")};
            std::ifstream a(dir / "bench (Track 1).bin", std::ios::binary), c(dir / "bench (Track 2).bin", std::ios::binary);
            std::string d((std::istreambuf_iterator<char>(a)), {}), m((std::istreambuf_iterator<char>(c)), {});
            b.frames = qtest::chd::frames_of({{d, false}, {m, true}});
            write(out, qtest::chd::build_chd(b));
            return out;
        }
        std::string log;
        if (!qtest::chd::chdman_createcd(cue, out, kind, &log)) return "";
        return out;
    }
};

BenchDisc& disc()
{
    static BenchDisc d;
    return d;
}

void BM_Crc32(benchmark::State& st)
{
    std::vector<uint8_t> buf((size_t)st.range(0));
    std::mt19937 rng(1);
    for (auto& b : buf) b = (uint8_t)rng();
    uint32_t c = 0;
    for (auto _ : st) benchmark::DoNotOptimize(c = crc32_compute(buf.data(), buf.size()));
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)buf.size());
}
BENCHMARK(BM_Crc32)->Arg(2352)->Arg(1 << 20);

void BM_Sha256(benchmark::State& st)
{
    std::vector<uint8_t> buf((size_t)st.range(0));
    std::mt19937 rng(2);
    for (auto& b : buf) b = (uint8_t)rng();
    uint8_t out[32];
    for (auto _ : st) {
        psx_sha256_compute(buf.data(), buf.size(), out);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)buf.size());
}
BENCHMARK(BM_Sha256)->Arg(1 << 20);

// Cooked reads of the sectors that `next_lba` names, one an iteration.
template <typename NextLba>
void cooked_reads(benchmark::State& st, const std::string& kind, NextLba next_lba)
{
    const std::string path = disc().image(kind);
    PS1::ISOReader r;
    if (path.empty() || !r.Open(path)) {
        st.SkipWithError(("no " + kind + " image (is chdman installed?)").c_str());
        return;
    }
    uint8_t buf[2048];
    for (auto _ : st) {
        if (!r.ReadSector(next_lba(), buf)) {
            st.SkipWithError("read failed");
            return;
        }
        benchmark::DoNotOptimize(buf);
    }
    st.SetItemsProcessed((int64_t)st.iterations());
    st.counters["sectors/s"] = benchmark::Counter((double)st.iterations(), benchmark::Counter::kIsRate);
}

// Over the data track, in order or at random.
void cooked_reads(benchmark::State& st, const std::string& kind, bool random)
{
    std::mt19937 rng(3);
    uint32_t lba = 0;
    cooked_reads(st, kind, [&] { return lba = random ? rng() % kDataSectors : (lba + 1) % kDataSectors; });
}

constexpr const char* kContentNames[4] = {"text", "tables", "incompressible", "sparse"};
constexpr uint32_t kSectorsPerContent = kDataSectors / 4 / 64 * 64;

// In order over the sectors of one kind of content (the benchmark's argument).
void cooked_reads_of_content(benchmark::State& st, const std::string& kind)
{
    const uint32_t content = (uint32_t)st.range(0);
    uint32_t i = 0;
    st.SetLabel(kContentNames[content]);
    cooked_reads(st, kind, [&] {
        const uint32_t lba = ((i / 64) * 4 + content) * 64 + i % 64;
        i = (i + 1) % kSectorsPerContent;
        return lba;
    });
}

#define DISC_BENCH(kind)                                                                             \
    void BM_Cooked_##kind##_sequential(benchmark::State& st) { cooked_reads(st, #kind, false); } \
    void BM_Cooked_##kind##_random(benchmark::State& st) { cooked_reads(st, #kind, true); }      \
    BENCHMARK(BM_Cooked_##kind##_sequential);                                                     \
    BENCHMARK(BM_Cooked_##kind##_random)

#define CONTENT_BENCH(kind)                                                                     \
    void BM_CookedByContent_##kind(benchmark::State& st) { cooked_reads_of_content(st, #kind); } \
    BENCHMARK(BM_CookedByContent_##kind)->DenseRange(0, 3)

DISC_BENCH(bin);
DISC_BENCH(cdlz);
DISC_BENCH(cdzl);
DISC_BENCH(cdfl);
DISC_BENCH(cdzs);
CONTENT_BENCH(cdlz);
CONTENT_BENCH(cdzl);
CONTENT_BENCH(cdfl);
CONTENT_BENCH(cdzs);

}  // namespace

BENCHMARK_MAIN();
