// Feeds the savestate section readers: the first input byte picks the section
// (CPU, cycles, dirty RAM, function trace, icache, interrupts, scratchpad, mod
// arenas, timers, DMA, GPU, CD-ROM, MDEC, serial port, SPU), the rest is the
// section. Every run starts from the same busy baseline of every device.
// Checks, besides the sanitizers: a refused section leaves every section's
// bytes exactly as they were; an accepted one writes back bytes that read
// again and write back unchanged (and, for the fixed layouts that hold every
// field verbatim, the input itself); the restored device survives a short run.
// With QUARRIN_FUZZ_SEEDS=<dir> the first call writes one seed per section.
// A restored device may still end the process on guest-made data (an unknown
// GP0 command in a walk over RAM that a transfer filled): judge such exits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "cpu/gte.h"
#include "devices/mdec/mdec.h"
#include "devices/sio/memcard.h"
#include "devices/sio/pad_slots.h"
#include "devices/sio/sio.h"
#include "devices/sio/sio_snapshot.h"
#include "devices/spu/spu.h"
#include "gpu/gpu.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/dirty_ram.h"
#include "runtime/dma.h"
#include "runtime/fntrace.h"
#include "runtime/icache.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "runtime/timers.h"
#include "runtime/video_timing.h"

namespace {

using Bytes = std::vector<uint8_t>;

CPUState s_cpu;

struct Section {
    const char* name;
    uint32_t (*bytes)();
    void (*write)(uint8_t*);
    int (*read)(const uint8_t*, uint32_t);
    bool verbatim;    // an accepted section writes back exactly as it came
    void (*run)();    // a short run of the restored device, or null
};

// Adapters to one signature.
uint32_t cpu_bytes() { return psx_cpu_snapshot_bytes(); }
void cpu_write(uint8_t* p) { psx_cpu_snapshot_write(&s_cpu, p); }
int cpu_read(const uint8_t* p, uint32_t n) { return psx_cpu_snapshot_read(&s_cpu, p, n); }
void cycles_write(uint8_t* p) { psx_cycles_snapshot_write(p); }
int cycles_read(const uint8_t* p, uint32_t n) { return psx_cycles_snapshot_read(p, n); }
void dirty_write(uint8_t* p) { dirty_ram_snapshot_write(p); }
int dirty_read(const uint8_t* p, uint32_t n) { return dirty_ram_snapshot_read(p, n); }
void fntrace_write(uint8_t* p) { fntrace_snapshot_write(p); }
int fntrace_read(const uint8_t* p, uint32_t n) { return fntrace_snapshot_read(p, n); }
void icache_write(uint8_t* p) { psx_icache_snapshot_write(p); }
int icache_read(const uint8_t* p, uint32_t n) { return psx_icache_snapshot_read(p, n); }
void irq_write(uint8_t* p) { interrupts_snapshot_write(p); }
int irq_read(const uint8_t* p, uint32_t n) { return interrupts_snapshot_read(p, n); }
void scratch_write(uint8_t* p) { psx_scratchpad_snapshot_write(p); }
int scratch_read(const uint8_t* p, uint32_t n) { return psx_scratchpad_snapshot_read(p, n); }
void mod_write(uint8_t* p) { psx_mod_memory_snapshot_write(p); }
int mod_read(const uint8_t* p, uint32_t n) { return psx_mod_memory_snapshot_read(p, n); }
void timers_write_(uint8_t* p) { timers_snapshot_write(p); }
int timers_read_(const uint8_t* p, uint32_t n) { return timers_snapshot_read(p, n); }
void dma_write_(uint8_t* p) { dma_snapshot_write(p); }
int dma_read_(const uint8_t* p, uint32_t n) { return dma_snapshot_read(p, n); }
void gpu_write_(uint8_t* p) { gpu_snapshot_write(p); }
void sio_write_(uint8_t* p) { sio_snapshot_write(p); }
int sio_read_(const uint8_t* p, uint32_t n) { return sio_snapshot_read(p, n); }

[[noreturn]] void fail_run(const char* name, const char* what)
{
    std::fprintf(stderr, "snapshot_sections: %s: %s\n", name, what);
    std::abort();
}

void step_devices(uint32_t cycles)
{
    psx_advance_cycles(cycles);
    psx_devices_service_to_now();
}

// The loader's canonical form of the GTE block, then the assigned commands
// with both shift and saturation settings on the restored registers.
void run_cpu()
{
    gte_canonicalize_cpu_state(&s_cpu);
    static const uint8_t kCommands[] = {0x01, 0x06, 0x0C, 0x10, 0x11, 0x12, 0x13, 0x14, 0x16, 0x1B, 0x1C, 0x1E,
                                        0x20, 0x28, 0x29, 0x2A, 0x2D, 0x2E, 0x30, 0x3D, 0x3E, 0x3F};
    for (uint8_t c : kCommands)
        for (uint32_t variant = 0; variant < 2; variant++) {
            const uint32_t sf_lm = variant ? (1u << 19) | (1u << 10) : 0u;
            const uint32_t mx_v_cv = variant ? (1u << 17) | (2u << 15) | (3u << 13) : 0u;
            gte_execute(&s_cpu, 0x4A000000u | sf_lm | mx_v_cv | c);
        }
}

// The loader's resync after a restored clock, then a little guest time.
void run_cycles()
{
    psx_cycles_resync_after_restore(&s_cpu);
    step_devices(3000);
}

void run_interrupts()
{
    interrupts_resync_after_restore();
    const uint64_t raised = g_vblank_raise_count;
    interrupts_cycles_to_vblank();
    interrupts_advance_cycles(1000);
    if (g_vblank_raise_count - raised > 2) fail_run("interrupts", "a burst of vblanks");
}

void run_timers()
{
    for (int i = 0; i < 3; i++) timers_read(0x1F801100 + 16 * i);
    uint64_t fired = 0;
    for (uint64_t f : g_timer_irq_fired) fired -= f;
    timers_advance(5000);
    for (uint64_t f : g_timer_irq_fired) fired += f;
    // 5,000 cycles hold at most one interrupt per cycle.
    if (fired > 3 * 5000) fail_run("timers", "a burst of interrupts");
    timers_cycles_to_irq(0x70);
}

void run_dma()
{
    dma_cycles_to_internal_event();
    dma_cycles_to_irq(0xFFFF);
    for (int i = 0; i < 4; i++) dma_advance(500);
    dma_read(0x1F8010F4);
}

void run_gpu()
{
    gpu_read_gpustat();
    for (int i = 0; i < 8; i++) gpu_write_gp0(0x00010001u * (uint32_t)i);
    for (int i = 0; i < 8; i++) gpu_read_gpuread();
}

void run_cdrom()
{
    cdrom_accelerate_after_savestate();
    for (uint32_t idx = 0; idx < 4; idx++) {
        cdrom_write(0x1F801800, idx);
        for (uint32_t r = 0; r < 4; r++) cdrom_read(0x1F801800 + r);
    }
    for (int i = 0; i < 8 && cdrom_dma_ready(); i++) cdrom_dma_read();
    cdrom_cycles_to_irq(0xFFFF);
    for (int i = 0; i < 3; i++) cdrom_tick();
}

void run_mdec()
{
    mdec_read(0x1F801824);
    for (int i = 0; i < 64 && mdec_dma_read_ready(); i++) mdec_dma_read_word();
    for (int i = 0; i < 32 && mdec_dma_write_ready(); i++) mdec_dma_write_word(0xFE00FE00u + (uint32_t)i);
    for (int i = 0; i < 64 && mdec_dma_read_ready(); i++) mdec_dma_read_word();
}

void run_sio()
{
    sio_read(0x1F801044);
    sio_read(0x1F801040);
    sio_advance(3000);
    // Three bytes more of whatever exchange the section left going.
    for (uint32_t b : {0x42u, 0x00u, 0x5Au}) {
        sio_write(0x1F801040, b);
        sio_advance(1100);
        sio_read(0x1F801040);
        sio_advance(200);
        sio_write(0x1F80104A, sio_peek_ctrl() | 0x10);
    }
    sio_tick(64);
    sio_cycles_to_irq(0x80);
    sio_card_protocol_active();
}

void run_spu()
{
    int16_t out[2 * 64];
    spu_render(out, 64);
    spu_read(0x1F801DAE);
}

const Section kSections[] = {
    {"cpu", cpu_bytes, cpu_write, cpu_read, true, run_cpu},
    {"cycles", psx_cycles_snapshot_bytes, cycles_write, cycles_read, true, run_cycles},
    {"dirty_ram", dirty_ram_snapshot_bytes, dirty_write, dirty_read, true, nullptr},
    {"fntrace", fntrace_snapshot_bytes, fntrace_write, fntrace_read, false, nullptr},
    {"icache", psx_icache_snapshot_bytes, icache_write, icache_read, true, nullptr},
    {"interrupts", interrupts_snapshot_bytes, irq_write, irq_read, true, run_interrupts},
    {"scratchpad", psx_scratchpad_snapshot_bytes, scratch_write, scratch_read, true, nullptr},
    {"mod_memory", psx_mod_memory_snapshot_bytes, mod_write, mod_read, true, nullptr},
    {"timers", timers_snapshot_bytes, timers_write_, timers_read_, true, run_timers},
    {"dma", dma_snapshot_bytes, dma_write_, dma_read_, false, run_dma},
    {"gpu", gpu_snapshot_bytes, gpu_write_, gpu_snapshot_read, true, run_gpu},
    {"cdrom", cdrom_snapshot_bytes, cdrom_snapshot_write, cdrom_snapshot_read, false, run_cdrom},
    {"mdec", mdec_snapshot_bytes, mdec_snapshot_write, mdec_snapshot_read, false, run_mdec},
    {"sio", sio_snapshot_bytes, sio_write_, sio_read_, false, run_sio},
    {"spu", spu_snapshot_bytes, spu_snapshot_write, spu_snapshot_read, true, run_spu},
};
constexpr size_t kCount = sizeof kSections / sizeof kSections[0];

Bytes take(const Section& s)
{
    Bytes b(s.bytes());
    if (!b.empty()) s.write(b.data());
    return b;
}

Bytes s_baseline[kCount];
uint64_t s_accepted[kCount], s_refused[kCount], s_rewritten[kCount];

// With QUARRIN_FUZZ_STATS set: how many inputs each reader took and refused.
void print_stats()
{
    for (size_t i = 0; i < kCount; i++)
        std::fprintf(stderr, "snapshot_sections: %-10s accepted %llu (written back otherwise %llu) refused %llu\n",
                     kSections[i].name, (unsigned long long)s_accepted[i], (unsigned long long)s_rewritten[i],
                     (unsigned long long)s_refused[i]);
}

[[noreturn]] void fail(const Section& s, const char* what)
{
    std::fprintf(stderr, "snapshot_sections: %s: %s\n", s.name, what);
    std::abort();
}

Bytes pattern(uint32_t n, uint32_t seed)
{
    Bytes b(n);
    for (uint32_t i = 0; i < n; i++) b[i] = (uint8_t)((i * 37u + seed) ^ (i >> 3));
    return b;
}

uint8_t bcd(uint32_t v) { return (uint8_t)((v / 10) << 4 | v % 10); }

// 100 raw Mode 2 sectors: Form 1 data, every fifth one a Form 2 XA audio sector.
std::string write_disc()
{
    const std::string path = "/tmp/fuzz-snap-disc.bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return path;
    for (uint32_t lba = 0; lba < 100; lba++) {
        uint8_t sec[2352] = {};
        std::memset(sec + 1, 0xFF, 10);
        const uint32_t a = lba + 150;
        sec[12] = bcd(a / 4500);
        sec[13] = bcd(a / 75 % 60);
        sec[14] = bcd(a % 75);
        sec[15] = 2;
        const bool audio = lba % 5 == 4;
        const uint8_t sub[4] = {1, 1, (uint8_t)(audio ? 0x64 : 0x08), (uint8_t)(audio ? 0x01 : 0x00)};
        std::memcpy(sec + 16, sub, 4);
        std::memcpy(sec + 20, sub, 4);
        // Every word's top byte 0, so that a restored walk over a sector that
        // reached RAM meets only harmless GP0 commands.
        for (uint32_t i = 24; i < 2352; i++) sec[i] = i % 4 == 3 ? 0 : (uint8_t)(i * 13 + lba);
        std::fwrite(sec, 1, sizeof sec, f);
    }
    std::fclose(f);
    return path;
}

void cd_command(uint8_t cmd, std::initializer_list<uint8_t> params)
{
    cdrom_write(0x1F801800, 0);
    for (uint8_t p : params) cdrom_write(0x1F801802, p);
    cdrom_write(0x1F801801, cmd);
    step_devices(60000);
    cdrom_write(0x1F801800, 1);
    cdrom_write(0x1F801803, 0x1F);  // acknowledge
    cdrom_write(0x1F801800, 0);
}

// Every device away from its reset values, some of them part way through a
// transfer or a command.
void busy_baseline()
{
    psx_cycles_reset_for_boot();
    interrupts_init();
    i_mask = 0x7FF;
    std::memset(g_psx_ram, 0, g_psx_ram_size);
    psx_mod_memory_alloc(96, 4);
    psx_mod_gpu_dma_memory_alloc(40, 4);

    const Bytes cpu = pattern(psx_cpu_snapshot_bytes(), 5);
    psx_cpu_snapshot_read(&s_cpu, cpu.data(), (uint32_t)cpu.size());
    const Bytes ic = pattern(psx_icache_snapshot_bytes(), 9);
    psx_icache_snapshot_read(ic.data(), (uint32_t)ic.size());
    const Bytes sp = pattern(0x400, 3);
    psx_scratchpad_snapshot_read(sp.data(), 0x400);
    Bytes dr(dirty_ram_snapshot_bytes());
    for (size_t i = 0; i < dr.size(); i += 5) dr[i] = 0x81;
    dirty_ram_snapshot_read(dr.data(), (uint32_t)dr.size());
    const uint8_t started[4] = {1, 0, 0, 0};
    fntrace_snapshot_read(started, 4);

    timers_init();
    timers_write(0x1F801104, 0x58);
    timers_write(0x1F801108, 700);
    timers_write(0x1F801124, 0x258);
    timers_write(0x1F801128, 90);

    dma_init();
    dma_write(0x1F8010F0, 0x0FEDCBA9);
    dma_write(0x1F8010F4, 0x00FF8000);
    dma_write(0x1F801080, 0x00001000);
    dma_write(0x1F801084, 0x00100010);
    dma_write(0x1F8010A0, 0x00000100);

    gpu_init();
    gpu_write_gp1(0x08000009);
    gpu_write_gp1(0x05000000 | 20 << 10 | 64);
    gpu_write_gp1(0x06000000 | 0xC60 << 12 | 0x260);
    gpu_write_gp0(0xE100020A);
    gpu_write_gp0(0xE3000000 | 8 << 10 | 16);
    gpu_write_gp0(0xE4000000 | 239 << 10 | 319);
    gpu_write_gp0(0xE5000000 | (uint32_t(-8) & 0x7FF) | 5 << 11);
    gpu_write_gp0(0xE6000003);
    gpu_write_gp0(0xA0000000);
    gpu_write_gp0(0x00200010);
    gpu_write_gp0(0x00040004);
    gpu_write_gp0(0x11112222);

    // A small raw disc, read from sector 16 on.
    const std::string disc = write_disc();
    cdrom_init(disc.c_str());
    cd_command(0x0E, {0x80});               // Setmode: double speed
    cd_command(0x02, {0x00, 0x02, 0x16});  // Setloc 00:02:16
    cd_command(0x06, {});                  // ReadN
    step_devices(1500000);
    cdrom_write(0x1F801800, 1);
    cdrom_write(0x1F801803, 0x1F);  // acknowledge
    cdrom_write(0x1F801800, 0);
    cdrom_write(0x1F801803, 0x80);  // want the sector
    step_devices(30000);

    mdec_init();
    mdec_write(0x1F801820, 0x30000000u | 2u << 27 | 40u);  // decode 40 words
    for (uint32_t i = 0; i < 6; i++) mdec_dma_write_word(0x00100010u * i + 0xFE00u);

    memcard_init_slots("/tmp/fuzz-snap-cards", nullptr);
    sio_init();
    sio_set_pad_connected(0, 1);
    sio_write(0x1F80104E, 0x88);
    sio_write(0x1F80104A, 0x1003);
    sio_write(0x1F801040, 0x01);
    sio_advance(500);

    spu_init();
    spu_write(0x1F801DAA, 0xC000);
    for (int v = 0; v < 4; v++) {
        const uint32_t base = 0x1F801C00 + 16u * (uint32_t)v;
        spu_write(base + 0, 0x3FFF);
        spu_write(base + 2, 0x3FFF);
        spu_write(base + 4, 0x0800 + 0x300u * (uint32_t)v);
        spu_write(base + 6, 0x0200);
        spu_write(base + 8, 0x80FF);
        spu_write(base + 10, 0x1FC0);
    }
    for (uint32_t i = 0; i < 64; i++) spu_get_ram_ptr()[0x1000 + i] = (uint8_t)(i * 29 + 3);
    spu_write(0x1F801D88, 0x000F);
    int16_t out[2 * 300];
    spu_render(out, 300);

    step_devices(20000);

    // MDEC and CD-ROM transfers part way, then a GPU list of 64 one-word
    // nodes walked part way.
    dma_write(0x1F8010F0, dma_read(0x1F8010F0) | 0x8808);
    dma_write(0x1F801080, 0x2000);
    dma_write(0x1F801084, 0x00100020);
    dma_write(0x1F801088, 0x01000201);
    dma_write(0x1F8010B0, 0x3000);
    dma_write(0x1F8010B4, 0x00010200);
    dma_write(0x1F8010B8, 0x11000000);
    step_devices(40);
    for (uint32_t k = 0; k < 64; k++) {
        const uint32_t node = 0x4000 + 8 * k, header = 1u << 24 | (k == 63 ? 0xFFFFFFu : node + 8);
        std::memcpy(g_psx_ram + node, &header, 4);
    }
    gpu_write_gp1(0x04000002);
    dma_write(0x1F8010A0, 0x4000);
    g_psx_guest_time_frozen = 1;  // no hold: the walk goes on with the devices
    dma_write(0x1F8010A8, 0x01000401);
    g_psx_guest_time_frozen = 0;
    if (std::getenv("QUARRIN_FUZZ_STATS"))
        std::fprintf(stderr, "snapshot_sections: walk started %d\n", dma_gpu_linked_list_active());
    step_devices(20);
}

void restore_baseline()
{
    // RAM is not among the sections; zero words walk as empty GP0 commands.
    std::memset(g_psx_ram, 0, g_psx_ram_size);
    for (size_t i = 0; i < kCount; i++)
        if (kSections[i].read(s_baseline[i].data(), (uint32_t)s_baseline[i].size()) != 1)
            fail(kSections[i], "the baseline does not load back");
    spu_cd_audio_reset();
}

void write_seeds(const char* dir)
{
    for (size_t i = 0; i < kCount; i++) {
        const std::string path = std::string(dir) + "/" + kSections[i].name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) continue;
        const uint8_t sel = (uint8_t)i;
        std::fwrite(&sel, 1, 1, f);
        std::fwrite(s_baseline[i].data(), 1, s_baseline[i].size(), f);
        std::fclose(f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    busy_baseline();
    for (size_t i = 0; i < kCount; i++) s_baseline[i] = take(kSections[i]);
    restore_baseline();
    for (size_t i = 0; i < kCount; i++)
        if (take(kSections[i]) != s_baseline[i]) fail(kSections[i], "the baseline does not round-trip");
    if (const char* dir = std::getenv("QUARRIN_FUZZ_SEEDS")) write_seeds(dir);
    if (std::getenv("QUARRIN_FUZZ_STATS")) {
        std::fprintf(stderr, "snapshot_sections: baseline disc %d reading %d walk %d\n", cdrom_has_disc(),
                     cdrom_data_read_active(), dma_gpu_linked_list_active());
        std::atexit(print_stats);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20)) return 0;
    const size_t which = data[0] % kCount;
    const Section& s = kSections[which];
    restore_baseline();
    Bytes before[kCount];
    for (size_t i = 0; i < kCount; i++) before[i] = take(kSections[i]);

    // A copy of exactly the section's bytes, so that any over-read is caught.
    const uint32_t n = (uint32_t)(size - 1);
    uint8_t* in = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    if (n) std::memcpy(in, data + 1, n);
    const int ok = s.read(n ? in : nullptr, n);
    if (ok != 0 && ok != 1) fail(s, "a result other than 1 or 0");
    (ok ? s_accepted : s_refused)[which]++;
    if (!ok) {
        for (size_t i = 0; i < kCount; i++)
            if (take(kSections[i]) != before[i]) fail(kSections[i], "a refused section changed the state");
        std::free(in);
        return 0;
    }
    const Bytes once = take(s);
    if (once.size() != n || std::memcmp(once.data(), in, n) != 0) {
        s_rewritten[which]++;
        if (std::getenv("QUARRIN_FUZZ_DIFF")) {
            std::fprintf(stderr, "snapshot_sections: %s %u -> %zu bytes, differing at", s.name, n, once.size());
            for (size_t i = 0, shown = 0; i < n && i < once.size() && shown < 12; i++)
                if (once[i] != in[i]) std::fprintf(stderr, " %zu:%02x>%02x", i, in[i], once[i]), shown++;
            std::fprintf(stderr, "\n");
        }
    }
    // Shorter older layouts (interrupts, dirty pages) write back in the current one.
    if (s.verbatim && n == before[which].size() && (once.size() != n || std::memcmp(once.data(), in, n) != 0))
        fail(s, "an accepted section writes back other bytes");
    std::free(in);
    if (s.read(once.data(), (uint32_t)once.size()) != 1) fail(s, "what an accepted section writes is refused");
    if (take(s) != once) fail(s, "a second round trip changed the bytes");
    if (s.run) s.run();
    return 0;
}
