// Page bitmaps shared by the code-write guards; not for other modules.
#pragma once
#include <cstdint>
#include <cstring>

#include "cpu/dirty_ram_dispatch.h"
#include "runtime/dirty_ram.h"
#include "runtime/memory.h"

enum { PSX_PAGE_BITMAP_WORDS = 64, PSX_RAM_PAGES = 2048 };

static inline bool psx_page_bit(const uint32_t* bm, uint32_t page) { return (bm[page / 32] >> (page % 32)) & 1; }
static inline void psx_page_set(uint32_t* bm, uint32_t page) { bm[page / 32] |= 1u << (page % 32); }
static inline void psx_page_clear(uint32_t* bm, uint32_t page) { bm[page / 32] &= ~(1u << (page % 32)); }

// Pages of (offset, length) inside RAM; false when empty or outside.
static inline bool psx_page_span(uint32_t off, uint32_t len, uint32_t* first, uint32_t* last)
{
    if (len == 0 || off >= g_psx_ram_size) return false;
    uint32_t end = off + len - 1;
    if (end < off || end >= g_psx_ram_size) end = g_psx_ram_size - 1;
    *first = off / 4096;
    *last = end / 4096;
    return true;
}

// Flag switches read once: on when set, non-empty and not beginning with "0".
bool psx_dirty_force_interp(void);

// Text guard and kernel bless state resets used by the boot and restore paths.
void psx_text_guard_reset_bitmaps(void);
void psx_kernel_bless_clear_verdicts(bool count);
// A RAM store at a kernel offset: bodies containing it lose their verdicts.
void psx_kernel_bless_note_write(uint32_t ram_offset);
void psx_overlay_watch_reset(void);

// State the store path tests inline before calling an observer.
extern uint32_t psx_overlay_watch_bitmap[PSX_PAGE_BITMAP_WORDS];
extern uint32_t psx_text_ref_lo, psx_text_ref_hi;  // hi 0: no reference
extern uint8_t* psx_text_ref_image;
// Verdicts of the text guard hold while neither changes: the epoch moves with
// the reference and the guard's bitmaps, the clock with every store that could
// break a verdict.
extern uint64_t psx_text_epoch, psx_text_clock;

// A store of 1, 2 or 4 bytes at o that lies inside the reference and writes
// exactly its bytes: the guard has nothing to note (text data, cleared memory).
static inline bool psx_text_store_matches(uint32_t o, uint32_t value, uint32_t width)
{
    if (!psx_text_ref_image || width > psx_text_ref_hi - o) return false;
    const uint8_t* ref = psx_text_ref_image + (o - psx_text_ref_lo);
    uint32_t r = ref[0], keep = 0xFFu;
    if (width == 4) {
        std::memcpy(&r, ref, 4);
        keep = 0xFFFFFFFFu;
    } else if (width == 2) {
        r |= (uint32_t)ref[1] << 8;
        keep = 0xFFFFu;
    }
    return ((value ^ r) & keep) == 0;
}

// The code-write observers of one RAM store (offset inside RAM): each is a
// bounds or bit test unless the store can matter to it.
static inline void psx_note_ram_store(uint32_t o, uint32_t value, uint32_t width)
{
    if (o < 0x10000) dirty_ram_mark_kernel_write(o);
    if (o >= psx_text_ref_lo && o < psx_text_ref_hi && !psx_text_store_matches(o, value, width))
        text_guard_note_write(o, value, width);
    const uint32_t page = o / 4096;
    if (psx_page_bit(g_dirty_ram_exec_page_bitmap, page) || psx_page_bit(psx_overlay_watch_bitmap, page))
        overlay_watch_note_write(o, width);
}
