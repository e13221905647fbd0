// The text-image guard: a reference copy of the game text. Native dispatch is
// refused where RAM no longer holds the bytes the translation was made from.
#include <cstring>

#include "runtime/dirty_ram.h"
#include "runtime/dirty_ram_internal.h"

// The reference covers RAM [psx_text_ref_lo, psx_text_ref_hi).
uint32_t psx_text_ref_lo = 0, psx_text_ref_hi = 0;
uint8_t* psx_text_ref_image = nullptr;  // kept, not copied; blessing patches it in place
uint64_t psx_text_epoch = 1;
uint64_t psx_text_clock = 0;

namespace {

uint32_t s_text_modified_bitmap[PSX_PAGE_BITMAP_WORDS];
uint32_t s_text_diverged_bitmap[PSX_PAGE_BITMAP_WORDS];
uint64_t g_text_native_blocked = 0;
uint32_t g_text_diverged_pages = 0;
uint64_t g_text_exact_mismatches = 0;
PsxTextMismatch s_last_mismatch = {};

// Range lists found to match the reference, and when: a verdict holds while
// no store has reached any of its pages since, no dirty page was gained and
// neither the reference nor the guard's bitmaps changed (a new epoch).
struct Verdict {
    const PsxCodeRange* ranges;
    uint32_t count, code_gen;
    uint64_t epoch, clock;
};
Verdict s_verdicts[64];
uint64_t s_page_stamp[PSX_RAM_PAGES];     // the clock at each page's last such store
// 64-byte chunks of RAM that the code ranges of some verdict cover (only ever
// grows). A store can break a verdict only by writing bytes other than the
// reference's into such a chunk, so only those stores stamp their page: data
// that shares a page with code does not send its functions back to a compare.
constexpr uint32_t kChunkShift = 6;
uint32_t s_verdict_chunks[0x800000 >> kChunkShift >> 5];

Verdict& verdict_slot(const PsxCodeRange* ranges)
{
    const uintptr_t key = reinterpret_cast<uintptr_t>(ranges);
    return s_verdicts[(key >> 3 ^ key >> 9) & 63];
}

bool verdict_holds(const Verdict& v, const PsxCodeRange* ranges, uint32_t count)
{
    if (v.ranges != ranges || v.count != count || v.epoch != psx_text_epoch || v.code_gen != g_dirty_ram_code_gen)
        return false;
    for (uint32_t k = 0; k < count; k++) {
        const uint32_t start = ranges[k].addr & 0x1FFFFFFF;
        for (uint32_t page = start / 4096; page <= (start + ranges[k].length - 1) / 4096; page++)
            if (s_page_stamp[page] > v.clock) return false;
    }
    return true;
}

void cover_chunks(uint32_t start, uint32_t len)
{
    for (uint32_t k = start >> kChunkShift; k <= (start + len - 1) >> kChunkShift; k++) psx_page_set(s_verdict_chunks, k);
}

bool chunk_covered(uint32_t o) { return psx_page_bit(s_verdict_chunks, (o >> kChunkShift) % (sizeof s_verdict_chunks * 8)); }

bool inside_ref(uint32_t o, uint32_t len)
{
    return psx_text_ref_image && o >= psx_text_ref_lo && o <= psx_text_ref_hi && len <= psx_text_ref_hi - o;
}

bool page_marked(uint32_t page)
{
    return psx_page_bit(s_text_modified_bitmap, page) || dirty_ram_get_bitmap_word(page / 32) >> (page % 32) & 1;
}

// First differing byte of RAM against the reference over [o, o + len), or -1.
int64_t first_difference(uint32_t o, uint32_t len)
{
    const uint8_t* ram = memory_get_ram_ptr() + o;
    const uint8_t* ref = psx_text_ref_image + (o - psx_text_ref_lo);
    if (std::memcmp(ram, ref, len) == 0) return -1;
    for (uint32_t i = 0; i < len; i++)
        if (ram[i] != ref[i]) return i;
    return -1;
}

}  // namespace

void psx_text_guard_reset_bitmaps(void)
{
    psx_text_epoch++;
    std::memset(s_text_modified_bitmap, 0, sizeof s_text_modified_bitmap);
    std::memset(s_text_diverged_bitmap, 0, sizeof s_text_diverged_bitmap);
    g_text_diverged_pages = 0;
}

extern "C" {

void dirty_ram_register_text_image(uint32_t o, uint8_t* bytes, uint32_t size)
{
    if (!bytes || size == 0 || o >= g_psx_ram_size) return;
    psx_text_ref_image = bytes;
    psx_text_ref_lo = o;
    const uint32_t room = g_psx_ram_size - o;
    psx_text_ref_hi = o + (size < room ? size : room);
    psx_text_guard_reset_bitmaps();
    g_text_native_blocked = 0;
    g_text_exact_mismatches = 0;
    s_last_mismatch = {};
}

int dirty_ram_text_image_registered(void) { return psx_text_ref_image ? 1 : 0; }

void text_guard_note_write(uint32_t o, uint32_t value, uint32_t width)
{
    uint64_t& stamp = s_page_stamp[(o / 4096) % PSX_RAM_PAGES];
    if (!inside_ref(o, width)) {
        stamp = ++psx_text_clock;
        return;
    }
    if (psx_text_store_matches(o, value, width)) return;  // matching bytes keep matching code matching
    if (chunk_covered(o) || chunk_covered(o + width - 1)) stamp = ++psx_text_clock;
    psx_page_set(s_text_modified_bitmap, o / 4096);
}

int dirty_ram_text_native_ok(uint32_t o)
{
    if (psx_dirty_force_interp() && o >= 0x10000) return 0;
    if (!psx_text_ref_image || o < psx_text_ref_lo || o >= psx_text_ref_hi) return 1 - dirty_ram_is_dirty(o);
    const uint32_t page = o / 4096;
    if (psx_page_bit(s_text_diverged_bitmap, page)) {
        g_text_native_blocked++;
        return 0;
    }
    if (!page_marked(page)) return 1;
    const uint32_t left = psx_text_ref_hi - o;
    if (first_difference(o, left < 256 ? left : 256) < 0) return 1;
    psx_page_set(s_text_diverged_bitmap, page);
    g_text_diverged_pages++;
    g_text_native_blocked++;
    return 0;
}

int dirty_ram_text_native_ok_ranges_from(const PsxCodeRange* ranges, uint32_t count)
{
    if (count == 0 || !ranges || !psx_text_ref_image || psx_dirty_force_interp()) return 0;
    Verdict& v = verdict_slot(ranges);
    if (verdict_holds(v, ranges, count)) return 1;
    for (uint32_t k = 0; k < count; k++) {
        const uint32_t start = ranges[k].addr & 0x1FFFFFFF;
        const uint32_t len = ranges[k].length;
        if (len == 0 || start < psx_text_ref_lo || start >= psx_text_ref_hi || len > psx_text_ref_hi - start) {
            g_text_native_blocked++;
            return 0;
        }
        for (uint32_t page = start / 4096; page <= (start + len - 1) / 4096; page++) {
            if (!page_marked(page)) continue;
            const int64_t d = first_difference(start, len);
            if (d < 0) break;  // the whole range matches
            g_text_exact_mismatches++;
            const uint32_t at = start + (uint32_t)d;
            s_last_mismatch = {start, len, at, memory_get_ram_ptr()[at], psx_text_ref_image[at - psx_text_ref_lo]};
            g_text_native_blocked++;
            return 0;
        }
    }
    for (uint32_t k = 0; k < count; k++) cover_chunks(ranges[k].addr & 0x1FFFFFFF, ranges[k].length);
    v = {ranges, count, g_dirty_ram_code_gen, psx_text_epoch, psx_text_clock};
    return 1;
}

int dirty_ram_text_native_ok_ranges(const PsxCodeRange* ranges, uint32_t count)
{
    return dirty_ram_text_native_ok_ranges_from(ranges, count);
}

void dirty_ram_text_bless(uint32_t o, const uint8_t* bytes, uint32_t length)
{
    if (!bytes || length == 0 || !psx_text_ref_image) return;
    uint64_t lo = o, hi = (uint64_t)o + length;
    if (lo < psx_text_ref_lo) {
        bytes += psx_text_ref_lo - lo;
        lo = psx_text_ref_lo;
    }
    if (hi > psx_text_ref_hi) hi = psx_text_ref_hi;
    if (lo >= hi) return;
    uint8_t* ref = psx_text_ref_image + (lo - psx_text_ref_lo);
    const uint32_t n = (uint32_t)(hi - lo);
    if (std::memcmp(ref, bytes, n) == 0) return;
    std::memcpy(ref, bytes, n);
    psx_text_epoch++;
    for (uint64_t page = lo / 4096; page <= (hi - 1) / 4096; page++) psx_page_clear(s_text_diverged_bitmap, (uint32_t)page);
}

void dirty_ram_text_guard_resync_after_restore(void)
{
    psx_text_guard_reset_bitmaps();
    if (!psx_text_ref_image) return;
    const uint32_t hi = psx_text_ref_hi < g_psx_ram_size ? psx_text_ref_hi : g_psx_ram_size;
    for (uint32_t page = psx_text_ref_lo / 4096; page * 4096 < hi; page++) {
        const uint32_t a = page * 4096 > psx_text_ref_lo ? page * 4096 : psx_text_ref_lo;
        const uint32_t b = (page + 1) * 4096 < hi ? (page + 1) * 4096 : hi;
        if (a < b && first_difference(a, b - a) >= 0) psx_page_set(s_text_modified_bitmap, page);
    }
}

uint64_t dirty_ram_text_native_blocked(void) { return g_text_native_blocked; }
uint32_t dirty_ram_text_diverged_pages(void) { return g_text_diverged_pages; }
uint32_t dirty_ram_text_modified_bitmap_word(uint32_t i) { return i < PSX_PAGE_BITMAP_WORDS ? s_text_modified_bitmap[i] : 0; }
uint32_t dirty_ram_text_diverged_bitmap_word(uint32_t i) { return i < PSX_PAGE_BITMAP_WORDS ? s_text_diverged_bitmap[i] : 0; }

void dirty_ram_text_exact_mismatch_stats(uint64_t* mismatches, PsxTextMismatch* last)
{
    if (mismatches) *mismatches = g_text_exact_mismatches;
    if (last) *last = s_last_mismatch;
}

}  // extern "C"
