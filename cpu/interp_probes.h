// Diagnostics around interpreted code that the dispatch and the interpreter
// feed: the segment-miss recorder, the per-frame site counters, the
// call/return watch over interpreted JALR calls and the instruction-freeze
// counter. None of them changes guest state.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// A dispatch into game text without a translated body; returns the home
// address recorded, or 0.
uint32_t psx_segment_miss_note(uint32_t addr, int (*is_entry)(uint32_t), uint32_t ra, uint32_t sp, uint32_t frame);

// Per-frame counters of watched guest addresses: a dispatch into the dirty-RAM
// dispatch, and a call by interpreted code into translated code. Both are
// noted only while g_psx_site_counters_armed is set (some address is
// watched), which whatever arms a counter keeps.
extern int32_t g_psx_site_counters_armed;
void psx_site_counter_note_dispatch(uint32_t target);
void psx_site_counter_note_interp_call(uint32_t target);

// Call/return watch: a slot for a JALR at pc (kCallretUnwatched when not
// watched), then its outcome; an unwatched slot's outcome is nothing to the
// watch, so callers skip it. The interpreter asks for slots only while
// g_callret_watch_armed is set, which whatever arms the watch keeps.
enum : uint32_t { kCallretUnwatched = 0xFFFFFFFFu };
extern int32_t g_callret_watch_armed;
uint32_t callret_begin(CPUState* ctx, uint32_t pc, uint32_t target);
void callret_end(uint32_t slot, CPUState* ctx, int code);

// The overlay dispatch of the armed instruction-freeze address.
void xprobe_ifreeze_note(uint32_t phys);

// A crossing between compiled and interpreted code (phase 0 before a call,
// 1 after it), noted when the target is watched.
void dirty_ram_xprobe_call_note(CPUState* ctx, uint32_t target, uint32_t ret, int phase);

}
