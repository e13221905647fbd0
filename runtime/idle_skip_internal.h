// The detector's watch state and its common case, for the interrupt check's
// fast path; not for other modules.
#pragma once
#include <cstdint>

#include "cpu/interpreter.h"
#include "cpu/ls_shadow.h"
#include "runtime/dispatch.h"
#include "runtime/idle_skip.h"
#include "runtime/memory.h"

extern "C" {

extern uint32_t s_idle_pc;           // loop being watched (0 none)
extern uint8_t s_idle_have_snap;     // a register snapshot exists for it
extern uint64_t s_idle_last_cycle;   // guest cycle at the last observation
extern uint64_t s_idle_last_stores;  // g_guest_store_count then
extern uint64_t s_idle_last_mmio;    // g_mmio_access_count then
extern uint32_t s_idle_quantum;      // cycles of one pass
extern int32_t s_idle_progress_reg;  // -2 not idle, -1 polling, 1..31 the register counted down
extern int32_t s_idle_progress_delta;
extern uint32_t s_idle_streak;       // passes in a row with the same length and effect

}  // extern "C"

// Watches pc from scratch: no snapshot, no streak.
static inline __attribute__((always_inline)) void psx_idle_watch(uint32_t pc, uint64_t now)
{
    s_idle_pc = pc;
    s_idle_have_snap = 0;
    s_idle_streak = 0;
    s_idle_quantum = 0;
    s_idle_progress_reg = -2;
    s_idle_last_cycle = now;
    s_idle_last_stores = g_guest_store_count;
    s_idle_last_mmio = g_mmio_access_count;
}

// The observation when it can only start a new watch (a new pc, or a pass
// that stored or touched I/O), which is what nearly every safe point of
// running code is: true when done. False, having changed nothing, when
// psx_idle_note_check must look (a candidate pass, or a case it forgets or
// ignores). now: the cycle count with the batch committed.
static inline __attribute__((always_inline)) bool psx_idle_note_quick(uint32_t pc, uint64_t now)
{
    if ((g_idle_skip_enabled != 1) | (pc == 0) | (g_ls_replay_active != 0) | (g_psx_call_bail != 0) |
        (g_precise_mode != 0) | (g_ls_mode != 0))
        return false;
    if (pc == s_idle_pc && g_guest_store_count == s_idle_last_stores && g_mmio_access_count == s_idle_last_mmio)
        return false;
    psx_idle_watch(pc, now);
    return true;
}
