// Which VRAM lines changed since the savestate layer last copied VRAM.
// Tracking starts off; while it is off every query answers "all dirty".
#pragma once
#include <cstdint>

extern "C" {

extern uint32_t g_psx_vram_dirty_tracking;  // the switch; writers test it themselves

void gpu_vram_dirty_set_tracking(int on);
int gpu_vram_dirty_tracking(void);
// Sets one line's bit (line modulo 512) without testing the switch.
void gpu_vram_dirty_mark_row_impl(uint32_t line);
void gpu_vram_dirty_mark_rows(uint32_t first, uint32_t count);
void gpu_vram_dirty_mark_all(void);
void gpu_vram_dirty_mark_rect(int x, int y, int w, int h);
void gpu_vram_dirty_clear(void);
int gpu_vram_dirty_any(void);
uint32_t gpu_vram_dirty_row_count(void);
const uint64_t* gpu_vram_dirty_mask(void);  // eight words, line r = bit (r & 63) of word r >> 6
int gpu_vram_dirty_verify_enabled(void);    // PSX_NET_VRAM_DIRTY_VERIFY

}  // extern "C"

// Writers: one test of the switch at the call site.
inline void gpu_vram_dirty_note_row(uint32_t line)
{
    if (g_psx_vram_dirty_tracking) gpu_vram_dirty_mark_row_impl(line);
}
