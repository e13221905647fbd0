// CD-ROM drive cost: one device step (advance plus next-event query, the pair
// the catch-up loop calls) idle, with a read stream and with CD-DA play; and
// XA-ADPCM sectors decoded and resampled per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_xa.h"
#include "runtime/cycles.h"
#include "tests/kit/cdrom_harness.h"
#include "tests/kit/disc_kit.h"

namespace {

namespace fs = std::filesystem;
namespace kit = qtest::disc;
namespace cd = qtest::cd;

constexpr uint32_t kDataSectors = 3000;
constexpr uint32_t kAudioSectors = 3000;
constexpr uint32_t kXaFirst = 100, kXaCount = 64;

void write(const fs::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
}

// A two-track disc: data with a run of interleaved XA sectors, then CD-DA.
struct BenchDisc {
    fs::path dir;
    std::string cue;
    BenchDisc()
    {
        dir = fs::temp_directory_path() / ("quarrin-bench-cdrom-" + std::to_string(getpid()));
        fs::create_directories(dir);
        std::vector<kit::UserSector> user(kDataSectors);
        for (uint32_t l = 0; l < kDataSectors; ++l)
            for (int i = 0; i < 2048; ++i) user[l][(size_t)i] = (uint8_t)(l * 7 + (uint32_t)i);
        std::string track1 = kit::encode_mode2_form1(user, 0);
        for (uint32_t l = kXaFirst; l < kXaFirst + kXaCount; ++l)
            track1.replace((size_t)l * 2352, 2352, cd::xa_sector(l, 1, 0, 0x64, 0x01, cd::xa_groups(0x13, l)));
        write(dir / "bench (Track 1).bin", track1);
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
};

BenchDisc& disc()
{
    static BenchDisc d;
    return d;
}

// One catch-up step as the loop takes it: the query, then the advance; a
// raised interrupt is acknowledged as a guest would. Returns its type.
inline uint8_t step(cd::Drive& d)
{
    uint32_t n = cdrom_cycles_to_irq(0xFFFFFFFFu);
    n = std::clamp<uint32_t>(n, 1, 16384);
    psx_cycle_count += n;
    cdrom_advance(n);
    const uint8_t f = d.flag();
    if (f) d.ack();
    return f;
}

void setloc(cd::Drive& d, int lba)
{
    const int a = lba + 150;
    d.exchange(0x02, {cd::bcd(a / 4500), cd::bcd(a % 4500 / 75), cd::bcd(a % 75)});
}

void BM_StepIdle(benchmark::State& state)
{
    cd::Drive d;
    d.init(disc().cue);
    for (auto _ : state) {
        psx_cycle_count += 16384;
        benchmark::DoNotOptimize(cdrom_cycles_to_irq(0xFFFFFFFFu));
        cdrom_advance(16384);
    }
}
BENCHMARK(BM_StepIdle);

// Double speed at real speed, or instant mode at the full budget (arg 1).
void BM_StepReadStream(benchmark::State& state)
{
    cd::Drive d;
    d.init(disc().cue);
    if (state.range(0)) {
        cdrom_set_speed(0);
        cdrom_set_instant_rate(4096);
    }
    d.exchange(0x0E, {0x80});
    setloc(d, 200);
    d.exchange(0x06);
    for (auto _ : state) {
        step(d);
        if (cdrom_get_delivered_lba() >= (int32_t)kDataSectors - 10) {
            setloc(d, 200);
            d.exchange(0x06);
        }
    }
    state.counters["sectors"] = benchmark::Counter((double)cdrom_get_dataready_fires(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StepReadStream)->Arg(0)->Arg(1);

void BM_StepCddaPlay(benchmark::State& state)
{
    cd::Drive d;
    d.init(disc().cue);
    d.exchange(0x03, {0x02});
    for (auto _ : state)
        if (step(d) == 4) d.exchange(0x03, {0x02});  // end of the track: play it again
}
BENCHMARK(BM_StepCddaPlay);

// Decode plus resample of one sector: arg 0 stereo 37.8 kHz, 1 mono 18.9 kHz.
void BM_XaSectorDecode(benchmark::State& state)
{
    const bool mono = state.range(0) != 0;
    const std::vector<uint8_t> g = cd::xa_groups(0x25, 9);
    int32_t hl[2] = {0, 0}, hr[2] = {0, 0};
    std::vector<int16_t> dec(cdrom::XA_MAX_DECODED_FRAMES * 2), out(cdrom::XA_MAX_OUTPUT_FRAMES * 2);
    for (auto _ : state) {
        const int n = cdrom::xa_decode_sector(g.data(), mono ? 0x04 : 0x01, hl, hr, dec.data());
        benchmark::DoNotOptimize(cdrom::xa_resample(dec.data(), n, mono ? 18900 : 37800, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}
BENCHMARK(BM_XaSectorDecode)->Arg(0)->Arg(1);

// The whole drive path of an XA stream: read, route, decode, resample, push.
void BM_XaStreamSectors(benchmark::State& state)
{
    cd::Drive d;
    d.init(disc().cue);
    cdrom_set_speed(0);
    d.exchange(0x0E, {0xC0});
    setloc(d, kXaFirst);
    d.exchange(0x06);
    int64_t sectors = 0;
    for (auto _ : state) {
        psx_cycle_count += 225792;
        cdrom_advance(225792);
        if (cdrom_get_delivered_lba() >= (int32_t)(kXaFirst + kXaCount - 1)) {
            setloc(d, kXaFirst);
            d.exchange(0x06);
            psx_cycle_count += 225792;
            cdrom_advance(225792);
        }
        sectors++;
    }
    state.SetItemsProcessed(sectors);
}
BENCHMARK(BM_XaStreamSectors);

}  // namespace

BENCHMARK_MAIN();
