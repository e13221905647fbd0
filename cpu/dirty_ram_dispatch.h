// The interpreter's dispatch of guest code that the translated images do not
// cover (modified RAM, overlays), and the state it keeps.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// Runs guest code at pc that no BIOS table runs: translated game code, an
// overlay module or the interpreter. Non-zero when it ran code.
int dirty_ram_dispatch(CPUState* ctx, uint32_t pc, uint32_t ret);
// A dispatch into image code through another segment than the one it is named
// by (diagnostics only; kind 1 BIOS).
void psx_segment_miss_record_kind(uint32_t pc, uint32_t canonical, uint32_t ra, uint32_t sp, uint32_t frame,
                                  uint32_t kind);
// The pc at which an asynchronous return from a guest exception resumes (0:
// none), and the counters of dispatches that reached the exception sentinel.
extern uint32_t g_async_rfe_resume_pc;
extern uint64_t g_sentinel_reach_traps;
extern uint32_t g_sentinel_reach_async;
extern uint64_t g_async_rfe_fire_count;
// Clears the interpreter's pending load-delay slot.
void dirty_ram_ld_delay_discard(void);
// Re-bases the interpreter's poll count and clears its entry-poll flag.
void dirty_ram_irq_ambient_resync_after_restore(void);

// The interpreter's safe-resume latch: a pc where the interrupted code can be
// resumed and the id (1..6) of the site that armed it (0 none).
extern uint32_t g_dirty_safe_resume_pc;
extern int32_t g_cosim_dirty_pump_site;
// Non-zero while the interpreter runs guest code (cleared around a handler).
extern int32_t g_dirty_interp_active;

// Records of executed and dispatched guest code: one bit per 4 KiB page, and
// one bit per RAM word (8 MiB) in each word plane.
enum { DIRTY_RAM_WORD_BITMAP_WORDS = 0x800000 / 4 / 32 };
extern uint32_t g_dirty_ram_exec_page_bitmap[64];
extern uint32_t g_dirty_ram_exec_pc_bitmap[DIRTY_RAM_WORD_BITMAP_WORDS];
extern uint32_t g_dirty_ram_dispatch_pc_bitmap[DIRTY_RAM_WORD_BITMAP_WORDS];
extern uint32_t g_dirty_ram_dispatch_seg_bitmap[3][DIRTY_RAM_WORD_BITMAP_WORDS];

// RAM offsets set by start-up: where the overlay region and the game text begin.
extern uint32_t g_overlay_region_floor;  // 0x98000 until set
extern uint32_t g_text_image_lo;         // 0x10000 until set

}
