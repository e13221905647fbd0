// State digests over the live devices and memory.
#include "savestate/digests.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "cdrom/crc32.h"
#include "devices/mdec/mdec.h"
#include "devices/sio/sio_snapshot.h"
#include "devices/spu/spu.h"
#include "gpu/gpu.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/dirty_ram.h"
#include "runtime/dma.h"
#include "runtime/icache.h"
#include "runtime/interrupts.h"
#include "runtime/le_bytes.h"
#include "runtime/memory.h"
#include "runtime/timers.h"
#include "runtime/video_timing.h"

// Reduces the running machine to 32-bit CRCs, so that two states can be compared by a few numbers.
// Device state goes through its snapshot writer into a reusable buffer that is then hashed; RAM,
// VRAM, SPU RAM and the scratchpad are hashed in place. Finished digests are chained into wider
// ones: core and CD-ROM into master, SPU and MDEC into aux, and aux with CD-ROM, scratchpad, DMA
// and SIO into the baseline extension. The buffers and the cached SPU switch are unlocked process
// state, so calls must not overlap.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "tables are fed to the CRC in host order");

namespace {

// Running CRCs start here and stay uninverted between updates; the closing ~ belongs to the last
// step only.
constexpr uint32_t kCrcStart = 0xFFFFFFFFu;
constexpr uint32_t kScratchpadBytes = 1024;
constexpr uint32_t kMaxBitmapWords = 64;

// A snapshot buffer that only grows; kept for the process.
struct Scratch {
    uint8_t* data = nullptr;
    size_t capacity = 0;
};
// s_shared serves SPU, MDEC, DMA and the SIO fallback in turn. That works because each CRC is
// finished before the next section overwrites the buffer.
Scratch s_cdrom, s_gpu, s_sio, s_sio_parts, s_shared;

const uint32_t* s_sio_ends_override = nullptr;
int32_t s_spu_regs_only = -1;  // -1 until the first SPU digest reads the switch

bool grow(Scratch& s, size_t n)
{
    if (n <= s.capacity) return true;
    // A failed realloc leaves the old block allocated, so data and capacity change only after
    // success.
    uint8_t* p = static_cast<uint8_t*>(std::realloc(s.data, n));
    if (!p) return false;
    s.data = p;
    s.capacity = n;
    return true;
}

// A digest as a further CRC item: its 4 little-endian bytes.
uint32_t feed(uint32_t crc, uint32_t value)
{
    uint8_t b[4];
    psxle::Writer{b}.u32(value);
    return crc32_update(crc, b, sizeof b);
}

// The device's section, written into `s`: null with *n = 0 when the device
// has no section or the buffer cannot grow (*failed then).
template <class Write>
const uint8_t* section(Scratch& s, uint32_t n, Write write, bool* failed = nullptr)
{
    // Clearing the flag first lets a caller tell "no section" (null, false) from "no memory"
    // (null, true). The returned pointer holds until the same buffer is next used.
    if (failed) *failed = false;
    if (n == 0) return nullptr;
    if (!grow(s, n)) {
        if (failed) *failed = true;
        return nullptr;
    }
    write(s.data);
    return s.data;
}

// Returns 0 both for a device without a section and for a failed allocation; a caller that must
// tell them apart uses section() directly.
template <class Write>
uint32_t section_crc(Scratch& s, uint32_t n, Write write)
{
    const uint8_t* p = section(s, n, write);
    return p ? crc32_compute(p, n) : 0;
}

uint32_t cdrom_section_crc() { return section_crc(s_cdrom, cdrom_snapshot_bytes(), cdrom_snapshot_write); }
uint32_t spu_section_crc() { return section_crc(s_shared, spu_snapshot_bytes(), spu_snapshot_write); }
uint32_t mdec_section_crc() { return section_crc(s_shared, mdec_snapshot_bytes(), mdec_snapshot_write); }

bool spu_regs_only()
{
    // The environment is read once and only the exact value "1" counts. The setting changes the
    // SPU digest and through it aux and the baseline extension, so compare digests only between
    // runs that agree on it.
    if (s_spu_regs_only < 0) {
        const char* v = std::getenv("PSX_RB_SPU_DIG_REGS_ONLY");
        s_spu_regs_only = v && std::strcmp(v, "1") == 0 ? 1 : 0;
        if (s_spu_regs_only)
            std::fprintf(stderr, "quarrin: rb SPU digest REGS-ONLY (PSX_RB_SPU_DIG_REGS_ONLY=1 \xE2\x80\x94 skip SPU "
                                 "RAM in spu/aux)\n");
    }
    return s_spu_regs_only == 1;
}

void sio_ends(uint32_t e[5])
{
    if (s_sio_ends_override)
        std::memcpy(e, s_sio_ends_override, 5 * sizeof(uint32_t));
    else
        sio_snapshot_section_ends(e);
}

// The part ends describe a section of n bytes: ascending, inside it, the
// last one its end.
bool sio_ends_fit(const uint32_t e[5], uint32_t n)
{
    // Equal neighbours are allowed and mean an empty part: ends 10, 20, 20, 30, 40 fit n = 40, but
    // not n = 44, where the last end misses the section's end.
    uint32_t prev = 0;
    for (int i = 0; i < 5; i++) {
        if (e[i] < prev || e[i] > n) return false;
        prev = e[i];
    }
    return e[4] == n;
}

}  // namespace

extern "C" {

void netplay_core_digest_parts(const void* cpu, NetplayCoreDigest* out)
{
    if (!out) return;
    // Cleared before the cpu check, so a null cpu yields zeros in every part, not stale values.
    std::memset(out, 0, sizeof *out);
    if (!cpu) return;
    const uint8_t* c = static_cast<const uint8_t*>(cpu);

    // Registers, pc, HI, LO; of COP0 only SR, CAUSE and EPC (the others are
    // not machine state a replay must repeat); both COP2 banks.
    uint32_t crc = crc32_update(kCrcStart, c, 140);
    // COP0 starts at byte 140, so SR, register 12, is at 140 + 12 * 4 = 188, with CAUSE and EPC
    // behind it. COP2 follows COP0's 32 words at 268 and ends at 524.
    crc = crc32_update(crc, c + 188, 12);
    out->cpu = ~crc32_update(crc, c + 268, 256);

    uint8_t t[20];
    psxle::Writer w{t};
    const uint64_t cycles = psx_get_cycle_count();
    w.u32((uint32_t)cycles);
    w.u32((uint32_t)(cycles >> 32));
    w.u32(i_stat);
    w.u32(i_mask);
    w.u32(interrupts_get_cycles_since_vblank());
    crc = crc32_update(kCrcStart, t, sizeof t);
    out->timing = ~crc32_update(crc, g_psx_icache_tv, sizeof g_psx_icache_tv);

    uint16_t counters[3], targets[3];
    uint32_t modes[3], toggles[3], fractions[3];
    timers_get_snapshot(counters, modes, targets, toggles, fractions);
    // The feeding order (modes before targets, unlike the getter's arguments) is part of the
    // digest's value. The arrays go in as they lie in memory, which is why the host must be
    // little-endian.
    crc = crc32_update(kCrcStart, counters, sizeof counters);
    crc = crc32_update(crc, modes, sizeof modes);
    crc = crc32_update(crc, targets, sizeof targets);
    crc = crc32_update(crc, toggles, sizeof toggles);
    out->timers = ~crc32_update(crc, fractions, sizeof fractions);

    const uint8_t* ram = memory_get_ram_ptr();
    const uint32_t ram_bytes = memory_get_ram_bytes();
    out->ram = ram && ram_bytes ? crc32_compute(ram, ram_bytes) : 0;

    uint32_t words[kMaxBitmapWords];
    uint32_t count = dirty_ram_get_bitmap_word_count();
    // The cap keeps the copy inside the stack array; only the words filled below are hashed.
    if (count > kMaxBitmapWords) count = kMaxBitmapWords;
    for (uint32_t i = 0; i < count; i++) words[i] = dirty_ram_get_bitmap_word(i);
    out->dirty = crc32_compute(words, (uint64_t)count * 4);

    // Core is the CRC of the five finished part digests, 20 bytes in this fixed order, so a
    // mismatch can be traced to a part.
    crc = feed(kCrcStart, out->cpu);
    crc = feed(crc, out->timing);
    crc = feed(crc, out->timers);
    crc = feed(crc, out->ram);
    out->core = ~feed(crc, out->dirty);
}

uint32_t netplay_core_digest(const void* cpu)
{
    NetplayCoreDigest d;
    netplay_core_digest_parts(cpu, &d);
    return d.core;
}

uint32_t netplay_master_digest(const void* cpu)
{
    // Without this, a null cpu would still give a plausible value, made from a zero core and the
    // live CD-ROM.
    if (!cpu) return 0;
    const uint32_t crc = feed(kCrcStart, netplay_core_digest(cpu));
    return ~feed(crc, netplay_cdrom_digest());
}

uint32_t netplay_cdrom_digest(void) { return cdrom_section_crc(); }

uint32_t netplay_av_digest(void)
{
    uint32_t crc = kCrcStart;
    const uint32_t n = gpu_snapshot_bytes();
    bool failed = false;
    if (const uint8_t* p = section(s_gpu, n, [](uint8_t* b) { gpu_snapshot_write(b); }, &failed))
        crc = crc32_update(crc, p, n);
    // A failed buffer gives 0 instead of a digest of VRAM alone. With neither section nor VRAM the
    // result is also 0, since ~0xFFFFFFFF is 0.
    if (failed) return 0;
    if (const uint16_t* vram = gpu_get_vram()) crc = crc32_update(crc, vram, gpu_get_vram_bytes());
    return ~crc;
}

uint32_t netplay_spu_regs_digest(void) { return spu_section_crc(); }

uint32_t netplay_spu_digest(void)
{
    const bool regs_only = spu_regs_only();
    // The section CRC is fed even when it is 0, so the RAM bytes always follow a four-byte item.
    uint32_t crc = feed(kCrcStart, spu_section_crc());
    if (!regs_only)
        if (const uint8_t* ram = spu_get_ram_ptr()) crc = crc32_update(crc, ram, spu_get_ram_bytes());
    return ~crc;
}

uint32_t netplay_mdec_digest(void) { return mdec_section_crc(); }

uint32_t netplay_aux_digest(void)
{
    const uint32_t crc = feed(kCrcStart, netplay_spu_digest());
    return ~feed(crc, mdec_section_crc());
}

uint32_t netplay_spad_digest(void)
{
    const uint8_t* p = memory_get_scratchpad_ptr();
    return p ? crc32_compute(p, kScratchpadBytes) : 0;
}

uint32_t netplay_dma_digest(void) { return section_crc(s_shared, dma_snapshot_bytes(), dma_snapshot_write); }

uint32_t netplay_sio_digest(void)
{
    const uint32_t n = sio_snapshot_bytes();
    uint32_t e[5];
    sio_ends(e);
    // Without usable part ends the tail cannot be located, so the whole section is hashed.
    if (!sio_ends_fit(e, n)) return section_crc(s_shared, n, sio_snapshot_write);
    const uint8_t* p = section(s_sio, n, sio_snapshot_write);
    // Stops at the fourth end and leaves the fifth part out: with ends 10, 20, 20, 30, 40 only
    // bytes 0 to 29 count.
    return p ? crc32_compute(p, e[3]) : 0;
}

uint32_t netplay_sio_digest_parts(NetplaySioDigest* out)
{
    if (!out) return 0;
    std::memset(out, 0, sizeof *out);
    const uint32_t n = sio_snapshot_bytes();
    uint32_t e[5];
    sio_ends(e);
    if (!sio_ends_fit(e, n)) return 0;
    const uint8_t* p = section(s_sio_parts, n, sio_snapshot_write);
    if (!p) return 0;
    uint32_t from = 0;
    for (int i = 0; i < 4; i++) {
        out->part[i] = crc32_compute(p + from, e[i] - from);
        from = e[i];
    }
    // Here from equals e[3], so this covers exactly the tail that netplay_sio_digest skips; its
    // CRC is also the return value.
    out->part[4] = crc32_compute(p + from, n - from);
    return out->part[4];
}

uint32_t netplay_baseline_ext_digest(void)
{
    // Neither the core digest nor GPU state enters here; those need their own comparison.
    uint32_t crc = feed(kCrcStart, netplay_aux_digest());
    crc = feed(crc, netplay_cdrom_digest());
    crc = feed(crc, netplay_spad_digest());
    crc = feed(crc, netplay_dma_digest());
    return ~feed(crc, netplay_sio_digest());
}

// Keeps the pointer, not a copy: the five values must outlive their use, and null returns to the
// device's own ends.
void netplay_digest_set_sio_ends_for_test(const uint32_t* ends) { s_sio_ends_override = ends; }

// Makes the next SPU digest read the environment again; the buffers and the ends override stay.
void netplay_digest_reset_for_test(void) { s_spu_regs_only = -1; }

}  // extern "C"
