// The interpreter's load/store shadow: recording and replaying the loads and
// stores of a stretch of guest code. The memory paths and the timing models
// consult its flags.
#pragma once
#include <cstdint>

extern "C" {

extern int32_t g_ls_mode;             // 0 off, 1 recording, 2 replaying
extern int32_t g_ls_replay_active;    // 1 while a recorded shadow replays
extern int32_t g_ls_suppress_record;  // >0: recording suppressed (interrupt checks)

// While recording: appends a load record and returns value; while replaying:
// the recorded value of a matching load (else marks a divergence, 0).
uint32_t ls_read_hook(uint32_t addr, uint32_t width, uint32_t value);
// While recording appends a store record; while replaying compares. Never writes memory.
void ls_write_hook(uint32_t addr, uint32_t width, uint32_t value);
// The current recording cannot be replayed (a cache-isolated store happened).
void ls_shadow_record_unreplayable(void);
// A guest exception was delivered during a recording.
void ls_note_exception_entry(void);

}
