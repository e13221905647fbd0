// Dirty-page tracking: RAM pages into which code may have been loaded at run time.
#include "runtime/dirty_ram.h"

#include <cstdlib>
#include <cstring>

#include "cpu/dirty_ram_dispatch.h"
#include "platform/zero_pages.h"
#include "runtime/dirty_ram_internal.h"

extern "C" {

// Keeps one bit per 4 KiB RAM page for places where code may have arrived at run time, and answers
// whether an address lies in such a page. Marking calls set bits, a restored snapshot or a boot
// reset replaces the whole bitmap, and dirty_ram_is_dirty combines the bits with fixed address
// rules and two environment switches. The generation counter starts at 1 and moves when pages are
// marked or the bitmap is replaced, so a holder of an older value can tell that its answers may be
// stale.
uint32_t g_dirty_ram_code_gen = 1;

}

namespace {

uint32_t s_dirty_ram_bitmap[PSX_PAGE_BITMAP_WORDS];
int32_t s_force_interp = -1;
int32_t s_shellwin_interp = -1;

bool flag_on(const char* name, int32_t& cache)
{
    if (cache < 0) {
        const char* v = std::getenv(name);
        cache = (v && v[0] && v[0] != '0') ? 1 : 0;
    }
    return cache != 0;
}

}  // namespace

bool psx_dirty_force_interp(void) { return flag_on("PSX_FORCE_INTERP", s_force_interp); }

extern "C" {

int dirty_ram_is_dirty(uint32_t addr)
{
    // Drops the segment bits, so 0x80012000 and 0xA0012000 both become 0x12000. Offsets under 8
    // MiB are then folded onto the installed RAM, and anything still past its end is reported as
    // not dirty.
    uint32_t o = addr & 0x1FFFFFFF;
    if (o < 0x800000) o &= g_psx_ram_mask;
    if (o >= g_psx_ram_size) return 0;
    if (psx_dirty_force_interp() && o >= 0x10000) return 1;
    if (flag_on("PSX_SHELLWIN_INTERP", s_shellwin_interp) && o >= 0x30000 && o <= 0x5AFFF) return 1;
    // Past the switches, the bitmap decides only below 0x10000 and between the start of the text
    // image and the overlay floor; other RAM counts as dirty whatever its bit says.
    if (o >= g_overlay_region_floor) return 1;
    if (o >= 0x10000 && o < g_text_image_lo) return 1;
    return psx_page_bit(s_dirty_ram_bitmap, o / 4096) ? 1 : 0;
}

void dirty_ram_mark_kernel_write(uint32_t o)
{
    if (o >= 0x10000) return;
    if (o < g_psx_ram_size && !psx_page_bit(s_dirty_ram_bitmap, o / 4096)) {
        psx_page_set(s_dirty_ram_bitmap, o / 4096);
        g_dirty_ram_code_gen++;
    }
    // Runs even when the page was already marked: the bit and the generation change once, but a
    // later store can still hit another function's body.
    psx_kernel_bless_note_write(o);
}

void dirty_ram_mark_executable_range(uint32_t o, uint32_t length)
{
    uint32_t first, last;
    if (!psx_page_span(o, length, &first, &last)) return;
    psx_kernel_bless_note_range(o, length);
    for (uint32_t p = first; p <= last; p++) psx_page_set(s_dirty_ram_bitmap, p);
    g_dirty_ram_code_gen++;
}

void dirty_ram_clear_image_baseline(void)
{
    if (g_overlay_region_floor <= 0x10000) return;
    const uint32_t hi = g_overlay_region_floor < g_psx_ram_size ? g_overlay_region_floor : g_psx_ram_size;
    const uint32_t lo = g_text_image_lo > 0x10000 ? g_text_image_lo : 0x10000;
    if (lo >= hi) return;
    // hi is exclusive: with a floor of 0x80000, hi - 1 makes page 0x7F the last one cleared and
    // leaves page 0x80 alone.
    for (uint32_t p = lo / 4096; p <= (hi - 1) / 4096; p++) psx_page_clear(s_dirty_ram_bitmap, p);
}

uint32_t dirty_ram_get_bitmap(void) { return s_dirty_ram_bitmap[0]; }
uint32_t dirty_ram_get_bitmap_word(uint32_t i) { return i < PSX_PAGE_BITMAP_WORDS ? s_dirty_ram_bitmap[i] : 0; }
uint32_t dirty_ram_get_bitmap_word_count(void) { return ((g_psx_ram_size / 4096) + 31) / 32; }

void dirty_ram_set_bitmap_words(const uint32_t* words, uint32_t count)
{
    std::memset(s_dirty_ram_bitmap, 0, sizeof s_dirty_ram_bitmap);
    const uint32_t n = count < dirty_ram_get_bitmap_word_count() ? count : dirty_ram_get_bitmap_word_count();
    if (words) std::memcpy(s_dirty_ram_bitmap, words, n * 4);
    g_dirty_ram_code_gen++;
}

void dirty_ram_reset_for_boot(void)
{
    std::memset(s_dirty_ram_bitmap, 0, sizeof s_dirty_ram_bitmap);
    psx_text_guard_reset_bitmaps();
    psx_overlay_watch_reset();
    std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
    Quarrin::zero_fill(g_dirty_ram_exec_pc_bitmap, sizeof g_dirty_ram_exec_pc_bitmap);
    Quarrin::zero_fill(g_dirty_ram_dispatch_pc_bitmap, sizeof g_dirty_ram_dispatch_pc_bitmap);
    Quarrin::zero_fill(g_dirty_ram_dispatch_seg_bitmap, sizeof g_dirty_ram_dispatch_seg_bitmap);
    g_dirty_ram_code_gen++;
}

uint32_t dirty_ram_snapshot_bytes(void) { return dirty_ram_get_bitmap_word_count() * 4; }

void dirty_ram_snapshot_write(void* out)
{
    uint8_t* p = static_cast<uint8_t*>(out);
    for (uint32_t i = 0; i < dirty_ram_get_bitmap_word_count(); i++)
        for (int b = 0; b < 4; b++) p[4 * i + b] = (uint8_t)(s_dirty_ram_bitmap[i] >> (8 * b));
}

int dirty_ram_snapshot_read(const void* in, uint32_t size)
{
    // Rejecting bad input before anything is written leaves the current bitmap intact. A shorter
    // snapshot is accepted, and the pages it does not cover end up clear.
    if (!in || size % 4 != 0 || size / 4 > dirty_ram_get_bitmap_word_count()) return 0;
    uint32_t words[PSX_PAGE_BITMAP_WORDS] = {};
    const uint8_t* p = static_cast<const uint8_t*>(in);
    for (uint32_t i = 0; i < size / 4; i++)
        words[i] = p[4 * i] | p[4 * i + 1] << 8 | p[4 * i + 2] << 16 | (uint32_t)p[4 * i + 3] << 24;
    dirty_ram_set_bitmap_words(words, size / 4);
    return 1;
}

}  // extern "C"
