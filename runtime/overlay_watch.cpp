// Overlay watch: write generations of the RAM pages where overlay modules may
// be loaded, so the overlay loader notices changed code.
#include <cstring>

#include "cpu/dirty_ram_dispatch.h"
#include "overlay/overlay_loader.h"
#include "runtime/dirty_ram.h"
#include "runtime/dirty_ram_internal.h"

uint32_t psx_overlay_watch_bitmap[PSX_PAGE_BITMAP_WORDS];

namespace {

uint32_t s_overlay_page_gen[PSX_RAM_PAGES];

void set_range(uint32_t o, uint32_t length, bool on)
{
    uint32_t first, last;
    if (!psx_page_span(o, length, &first, &last)) return;
    for (uint32_t p = first; p <= last; p++) on ? psx_page_set(psx_overlay_watch_bitmap, p) : psx_page_clear(psx_overlay_watch_bitmap, p);
}

}  // namespace

void psx_overlay_watch_reset(void)
{
    std::memset(psx_overlay_watch_bitmap, 0, sizeof psx_overlay_watch_bitmap);
    std::memset(s_overlay_page_gen, 0, sizeof s_overlay_page_gen);
    // The loader may have indexed its cache before this boot: its ranges
    // stay watched, or code loaded over them later would never be noticed.
    overlay_loader_watch_again();
}

extern "C" {

void overlay_watch_set_range(uint32_t o, uint32_t length) { set_range(o, length, true); }
void overlay_watch_clear_range(uint32_t o, uint32_t length) { set_range(o, length, false); }

void overlay_watch_note_write(uint32_t o, uint32_t width)
{
    const uint32_t page = o / 4096;
    if (o >= g_psx_ram_size) return;
    if (psx_page_bit(g_dirty_ram_exec_page_bitmap, page)) {
        // 1,024 words per page: 32 bitmap words in each per-word plane.
        const uint32_t w = page * 32;
        std::memset(&g_dirty_ram_exec_pc_bitmap[w], 0, 32 * 4);
        std::memset(&g_dirty_ram_dispatch_pc_bitmap[w], 0, 32 * 4);
        for (auto& plane : g_dirty_ram_dispatch_seg_bitmap) std::memset(&plane[w], 0, 32 * 4);
        psx_page_clear(g_dirty_ram_exec_page_bitmap, page);
    }
    if (psx_page_bit(psx_overlay_watch_bitmap, page)) {
        s_overlay_page_gen[page]++;
        overlay_loader_note_code_write();
        overlay_loader_active_write_check(o, width);
    }
}

uint32_t overlay_watch_pagegen_sum(uint32_t o, uint32_t length)
{
    uint32_t first, last, sum = 0;
    if (!psx_page_span(o, length, &first, &last)) return 0;
    for (uint32_t p = first; p <= last; p++) sum += s_overlay_page_gen[p];
    return sum;
}

void overlay_watch_invalidate_after_ram_restore(void)
{
    for (uint32_t& g : s_overlay_page_gen) g++;
    overlay_loader_note_code_write();
    dirty_ram_text_guard_resync_after_restore();
    psx_kernel_bless_clear_verdicts(false);
    overlay_loader_resync_validation_after_restore();
}

}  // extern "C"
