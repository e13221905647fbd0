// Kernel bless: a translated BIOS kernel function that lives in RAM runs
// natively only while its body is byte-identical to the ROM's copy (skipping
// the words the BIOS patches itself). Verdicts are cached per body until a
// write into the kernel window invalidates them.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/bios_image.h"
#include "runtime/dirty_ram.h"
#include "runtime/dirty_ram_internal.h"

namespace {

// Capacity of the verdict array. A body table with more rows turns the whole feature off in
// configure(), so an index from find_body stays inside s_kbless_state.
enum { kMaxBodies = 4096 };

int32_t s_kbless_enabled = -1;  // -1 not configured, 0 off, 1 on
// RAM offsets s_kb_lo up to, but not including, s_kb_lo + s_kb_span correspond to the ROM bytes
// starting at s_kb_rom_off.
uint32_t s_kb_lo = 0, s_kb_span = 0, s_kb_rom_off = 0;
const PsxBiosKernelPatchRange* s_kb_pr = nullptr;
uint32_t s_kb_pr_n = 0;
uint8_t s_kbless_state[kMaxBodies];  // 0 unchecked, 1 identical, 2 mismatch
uint64_t s_native_hits = 0, s_verifies = 0, s_mismatches = 0, s_invalidations = 0, s_patch_skips = 0;

bool bodies_usable() { return psx_bios_kernel_body_count >= 1 && psx_bios_kernel_body_count <= kMaxBodies; }

bool overlaps_window(uint32_t o, uint32_t length)
{
    // The end saturates instead of wrapping: o 0xFFFFFFF0 with length 0x20 gives 0xFFFFFFFF, where
    // a 32-bit sum would give 0x10 and could miss the window.
    const uint64_t end = (uint64_t)o + length > 0xFFFFFFFFull ? 0xFFFFFFFFull : (uint64_t)o + length;
    return o < (uint64_t)s_kb_lo + s_kb_span && end > s_kb_lo;
}

// Runs on the first dispatch query after start or after psx_kernel_bless_reset_for_boot, while
// s_kbless_enabled is still -1.
void configure()
{
    const char* v = std::getenv("PSX_KERNEL_BLESS");
    s_kbless_enabled = (v && v[0] == '0') ? 0 : 1;
    if (psx_bios_kernel_body_count > kMaxBodies) s_kbless_enabled = 0;
    s_kb_lo = psx_bios_image.kbless_ram_lo;
    s_kb_span = psx_bios_image.kbless_ram_hi - psx_bios_image.kbless_ram_lo;
    s_kb_rom_off = psx_bios_image.kbless_rom_off;
    const char* pr = std::getenv("PSX_KERNEL_PATCH_RANGES");
    // Without the ranges, words the BIOS patched count as differences, so the bodies holding them
    // fail the comparison.
    const bool ignore_ranges = pr && pr[0] == '0';
    s_kb_pr = ignore_ranges ? nullptr : psx_bios_kernel_patch_ranges;
    s_kb_pr_n = (ignore_ranges || !psx_bios_kernel_patch_ranges) ? 0 : psx_bios_kernel_patch_range_count;
    // An inverted window has already wrapped the unsigned span above (lo 0x500, hi 0x400 gives
    // 0xFFFFFF00), so it is zeroed here.
    if (psx_bios_image.kbless_ram_hi <= psx_bios_image.kbless_ram_lo) {
        s_kb_span = 0;
        s_kbless_enabled = 0;
        return;
    }
    // compare_bytes reads the ROM at s_kb_rom_off plus the offset into the window, so the whole
    // window must fit in the 512 KiB image. The 64-bit sum keeps a large offset from wrapping past
    // the test.
    if ((uint64_t)s_kb_rom_off + s_kb_span > 0x80000) {
        std::fprintf(stderr, "FATAL: psx_bios_image kbless window [0x%X,+0x%X) exceeds the %u-byte ROM\n", s_kb_rom_off,
                     s_kb_span, 524288u);
        std::exit(1);
    }
}

// Binary search, so the table must be sorted by ascending entry. Only an exact entry matches; an
// address in the middle of a body gives null and leaves *index alone.
const PsxBiosKernelBody* find_body(uint32_t entry, uint32_t* index)
{
    uint32_t lo = 0, hi = psx_bios_kernel_body_count;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        const uint32_t e = psx_bios_kernel_bodies[mid].entry;
        if (e == entry) {
            *index = mid;
            return &psx_bios_kernel_bodies[mid];
        }
        if (e < entry)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

bool compare_bytes(const uint8_t* ram, const uint8_t* rom, uint32_t lo_ram, uint32_t rom_off, uint32_t a, uint32_t b)
{
    // An empty stretch counts as equal. This covers patch ranges that touch or overlap, and keeps
    // b - a from wrapping.
    if (a >= b) return true;
    return std::memcmp(ram + a, rom + rom_off + (a - lo_ram), b - a) == 0;
}

}  // namespace

void psx_kernel_bless_clear_verdicts(bool count)
{
    if (!bodies_usable()) return;
    for (uint32_t i = 0; i < psx_bios_kernel_body_count; i++)
        if (s_kbless_state[i]) {
            s_kbless_state[i] = 0;
            if (count) s_invalidations++;
        }
}

void psx_kernel_bless_note_write(uint32_t o)
{
    if (s_kbless_enabled != 1 || o < s_kb_lo || o >= s_kb_lo + s_kb_span || !bodies_usable()) return;
    // The scan does not stop at the first hit, because bodies may overlap and each one holding o
    // must be compared again. Mismatches are dropped too, so a body whose bytes are put back can
    // run natively again.
    for (uint32_t i = 0; i < psx_bios_kernel_body_count; i++) {
        const PsxBiosKernelBody& b = psx_bios_kernel_bodies[i];
        if (b.body_start <= o && o < b.body_end && s_kbless_state[i]) {
            s_kbless_state[i] = 0;
            s_invalidations++;
        }
    }
}

extern "C" {

// Returns 0 when equal and 1 when different, comparing only the gaps between patch ranges, which
// must be sorted by start. For a body 0x100-0x140 with a range 0x110-0x118, it compares
// 0x100-0x110, then 0x118-0x140 (ends exclusive).
int psx_kernel_patch_cmp(const PsxBiosKernelPatchRange* ranges, uint32_t count, const uint8_t* ram,
                         const uint8_t* rom, uint32_t kernel_ram_start, uint32_t kernel_rom_off,
                         uint32_t body_start, uint32_t body_end, uint64_t* skips)
{
    if (body_start >= body_end) return 0;
    uint32_t pos = body_start;
    for (uint32_t i = 0; i < count && pos < body_end; i++) {
        const PsxBiosKernelPatchRange& r = ranges[i];
        if (r.end <= pos) continue;
        if (r.start >= body_end) break;
        if (!compare_bytes(ram, rom, kernel_ram_start, kernel_rom_off, pos, r.start)) return 1;
        if (skips) (*skips)++;
        // Clamped because a range may run past the end of the body.
        pos = r.end < body_end ? r.end : body_end;
    }
    return compare_bytes(ram, rom, kernel_ram_start, kernel_rom_off, pos, body_end) ? 0 : 1;
}

int psx_kernel_patch_ends_at(const PsxBiosKernelPatchRange* ranges, uint32_t count, uint32_t addr)
{
    for (uint32_t i = 0; ranges && i < count; i++)
        if (ranges[i].end == addr) return 1;
    return 0;
}

int psx_kernel_patch_range_ends_at(uint32_t addr) { return psx_kernel_patch_ends_at(s_kb_pr, s_kb_pr_n, addr); }

int psx_kernel_bless_dispatchable(uint32_t a)
{
    if (s_kbless_enabled < 0) configure();
    if (s_kbless_enabled != 1 || a < s_kb_lo || a >= s_kb_lo + s_kb_span) return 0;
    uint32_t i = 0;
    const PsxBiosKernelBody* b = find_body(a, &i);
    if (!b) return 0;
    // A cached mismatch is refused without another comparison until a write or reset clears it.
    if (s_kbless_state[i] == 2) return 0;
    if (s_kbless_state[i] == 1) {
        s_native_hits++;
        return 1;
    }
    s_verifies++;
    // A body row reaching outside the kernel window is never compared against other memory.
    const bool inside = b->body_start >= s_kb_lo && b->body_end <= s_kb_lo + s_kb_span;
    if (!inside || psx_kernel_patch_cmp(s_kb_pr, s_kb_pr_n, memory_get_ram_ptr(), memory_get_bios_ptr(), s_kb_lo, s_kb_rom_off,
                             b->body_start, b->body_end, &s_patch_skips)) {
        s_kbless_state[i] = 2;
        s_mismatches++;
        return 0;
    }
    s_kbless_state[i] = 1;
    s_native_hits++;
    return 1;
}

// Unlike the single-offset note above, any overlap drops the verdicts of all bodies; those still
// intact pass again at their next dispatch.
void psx_kernel_bless_note_range(uint32_t o, uint32_t length)
{
    if (length == 0 || s_kbless_enabled != 1 || !overlaps_window(o, length)) return;
    psx_kernel_bless_clear_verdicts(true);
}

void psx_kernel_bless_stats(PsxKernelBlessStats* out)
{
    if (!out) return;
    *out = {};
    out->bodies = bodies_usable() ? psx_bios_kernel_body_count : 0;
    for (uint32_t i = 0; i < out->bodies; i++) {
        if (s_kbless_state[i] == 1) out->identical++;
        if (s_kbless_state[i] == 2) out->mismatched++;
    }
    out->native_hits = s_native_hits;
    out->verifies = s_verifies;
    out->invalidations = s_invalidations;
    out->patch_ranges = s_kb_pr_n;
    out->patch_skips = s_patch_skips;
}

// The configuration stays, and the dropped verdicts are not counted as invalidations.
void psx_kernel_bless_resync_after_restore(void) { std::memset(s_kbless_state, 0, sizeof s_kbless_state); }

void psx_kernel_bless_reset_for_boot(void)
{
    // Makes the next dispatch query read the environment and the BIOS image's window again. The
    // statistics counters keep running.
    s_kbless_enabled = -1;
    s_kb_lo = s_kb_span = s_kb_rom_off = 0;
    s_kb_pr = nullptr;
    s_kb_pr_n = 0;
    std::memset(s_kbless_state, 0, sizeof s_kbless_state);
}

}  // extern "C"
