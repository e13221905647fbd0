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
// g_guest_store_count + g_mmio_access_count then: both only grow, so the sum
// is unchanged exactly when neither changed.
extern uint64_t s_idle_last_effects;
extern uint32_t s_idle_quantum;      // cycles of one pass
extern int32_t s_idle_progress_reg;  // -2 not idle, -1 polling, 1..31 the register counted down
extern int32_t s_idle_progress_delta;
extern uint32_t s_idle_streak;       // passes in a row with the same length and effect

}  // extern "C"

// Guest stores and I/O accesses so far.
static inline __attribute__((always_inline)) uint64_t psx_idle_effects(void)
{
    return g_guest_store_count + g_mmio_access_count;
}

// Watches pc from scratch. Only what the next observation reads is written:
// without a snapshot it takes one, and resets the streak, the pass length and
// the effect with it, from the cycle count of that moment.
static inline __attribute__((always_inline)) void psx_idle_watch(uint32_t pc)
{
    s_idle_pc = pc;
    s_idle_have_snap = 0;
    s_idle_last_effects = psx_idle_effects();
}

// The observation when it can only start a new watch (a new pc, or a pass
// that stored or touched I/O), which is what nearly every safe point of
// running code is: true when done. False, having changed nothing, when
// psx_idle_note_check must look (a candidate pass, or a case it forgets or
// ignores).
static inline __attribute__((always_inline)) bool psx_idle_note_quick(uint32_t pc)
{
    if ((g_idle_skip_enabled != 1) | (pc == 0) | (g_ls_replay_active != 0) | (g_psx_call_bail != 0) |
        (g_precise_mode != 0) | (g_ls_mode != 0) | (g_idle_note_suppress != 0))
        return false;
    if (pc == s_idle_pc && psx_idle_effects() == s_idle_last_effects)
        return false;
    psx_idle_watch(pc);
    return true;
}
