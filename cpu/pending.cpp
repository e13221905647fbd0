// Placeholders for the interpreter's services until it is built.
#include "cpu/dirty_ram_dispatch.h"
#include "cpu/ls_shadow.h"

extern "C" {

int32_t g_ls_mode = 0;
int32_t g_ls_replay_active = 0;
int32_t g_ls_suppress_record = 0;
uint32_t ls_read_hook(uint32_t, uint32_t, uint32_t value) { return value; }
void ls_write_hook(uint32_t, uint32_t, uint32_t) {}
void ls_shadow_record_unreplayable(void) {}
void ls_note_exception_entry(void) {}

int dirty_ram_dispatch(CPUState*, uint32_t, uint32_t) { return 0; }
void dirty_ram_ld_delay_discard(void) {}
void dirty_ram_irq_ambient_resync_after_restore(void) {}
uint32_t g_dirty_ram_exec_page_bitmap[64];
uint32_t g_dirty_ram_exec_pc_bitmap[DIRTY_RAM_WORD_BITMAP_WORDS];
uint32_t g_dirty_ram_dispatch_pc_bitmap[DIRTY_RAM_WORD_BITMAP_WORDS];
uint32_t g_dirty_ram_dispatch_seg_bitmap[3][DIRTY_RAM_WORD_BITMAP_WORDS];
uint32_t g_overlay_region_floor = 0x98000;
uint32_t g_text_image_lo = 0x10000;

}
