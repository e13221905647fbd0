// Guards that keep native code running only on the bytes it was translated
// from, at 4 KiB page granularity (2,048 pages cover 8 MiB):
//  - dirty pages: RAM into which code may have been loaded at run time;
//  - the text-image guard: a reference copy of the game text, refusing native
//    dispatch where RAM has diverged from it;
//  - the kernel bless: a kernel function living in RAM runs natively only
//    while its body matches the ROM's copy;
//  - the overlay watch: write generations of pages where overlays may load.
// The store path reports every RAM store here.
#pragma once
#include <cstdint>

#include "runtime/bios_image.h"

extern "C" {

extern uint32_t g_dirty_ram_code_gen;  // raised whenever the dirty bitmap gains bits or is replaced

// --- Dirty pages ---
int dirty_ram_is_dirty(uint32_t addr);
void dirty_ram_mark_executable_range(uint32_t ram_offset, uint32_t length);
void dirty_ram_mark_kernel_write(uint32_t ram_offset);
void dirty_ram_clear_image_baseline(void);
uint32_t dirty_ram_get_bitmap(void);
uint32_t dirty_ram_get_bitmap_word(uint32_t i);
uint32_t dirty_ram_get_bitmap_word_count(void);  // 16 at 2 MiB, 64 at 8 MiB
void dirty_ram_set_bitmap_words(const uint32_t* words, uint32_t count);
void dirty_ram_reset_for_boot(void);

// Savestate section 14: the bitmap's first word-count words, little-endian.
uint32_t dirty_ram_snapshot_bytes(void);
void dirty_ram_snapshot_write(void* out);
// Accepts a multiple of 4 bytes holding at most the word count.
int dirty_ram_snapshot_read(const void* in, uint32_t size);

// --- Text-image guard ---
typedef struct PsxCodeRange {
    uint32_t addr;
    uint32_t length;
} PsxCodeRange;
// The bytes are kept (not copied) for the rest of the run.
void dirty_ram_register_text_image(uint32_t ram_offset, uint8_t* bytes, uint32_t size);
int dirty_ram_text_image_registered(void);
int dirty_ram_text_native_ok(uint32_t ram_offset);
int dirty_ram_text_native_ok_ranges_from(const PsxCodeRange* ranges, uint32_t count);
int dirty_ram_text_native_ok_ranges(const PsxCodeRange* ranges, uint32_t count);
void text_guard_note_write(uint32_t ram_offset, uint32_t value, uint32_t width);
void dirty_ram_text_bless(uint32_t ram_offset, const uint8_t* bytes, uint32_t length);
void dirty_ram_text_guard_resync_after_restore(void);
uint64_t dirty_ram_text_native_blocked(void);
uint32_t dirty_ram_text_diverged_pages(void);
uint32_t dirty_ram_text_modified_bitmap_word(uint32_t i);
uint32_t dirty_ram_text_diverged_bitmap_word(uint32_t i);
typedef struct PsxTextMismatch {
    uint32_t range_lo, range_len, mismatch_addr, live, ref;
} PsxTextMismatch;
void dirty_ram_text_exact_mismatch_stats(uint64_t* mismatches, PsxTextMismatch* last);

// --- Kernel bless ---
int psx_kernel_bless_dispatchable(uint32_t ram_addr);
void psx_kernel_bless_note_range(uint32_t ram_offset, uint32_t length);
int psx_kernel_patch_cmp(const PsxBiosKernelPatchRange* ranges, uint32_t count, const uint8_t* ram,
                         const uint8_t* rom, uint32_t kernel_ram_start, uint32_t kernel_rom_off,
                         uint32_t body_start, uint32_t body_end, uint64_t* skips);
int psx_kernel_patch_ends_at(const PsxBiosKernelPatchRange* ranges, uint32_t count, uint32_t addr);
int psx_kernel_patch_range_ends_at(uint32_t addr);
typedef struct PsxKernelBlessStats {
    uint64_t bodies, identical, mismatched, native_hits, verifies, invalidations, patch_ranges, patch_skips;
} PsxKernelBlessStats;
void psx_kernel_bless_stats(PsxKernelBlessStats* out);
void psx_kernel_bless_resync_after_restore(void);
void psx_kernel_bless_reset_for_boot(void);

// --- Overlay watch ---
void overlay_watch_set_range(uint32_t ram_offset, uint32_t length);
void overlay_watch_clear_range(uint32_t ram_offset, uint32_t length);
void overlay_watch_note_write(uint32_t ram_offset, uint32_t width);
uint32_t overlay_watch_pagegen_sum(uint32_t ram_offset, uint32_t length);
void overlay_watch_invalidate_after_ram_restore(void);

}  // extern "C"
