// The interpreter's loop-branch poll in its reduced form: after a poll that
// completed through the leaf check, with nothing called since, the next one
// asks only what moves with guest time. Shared by run_plain and run_mixed.
#pragma once
#include <cstdint>

#include "runtime/cpu_state.h"
#include "runtime/interrupt_leaf.h"

namespace interp {

// What a quiet poll that completed through the leaf check found, for the next
// poll of the same run (QuietPoll::known): the answers of everything it asks
// that only a call out can change (netplay, a handler running, a deferred
// switch, SR, CAUSE, the lines pending, the idle-skip setting, the charge
// mode, frozen time, the device service, the lap cooldown's settings) hold as
// long as nothing was called, so the next poll asks only what moves with
// guest time and the polls themselves: the cycle of the last check, the batch
// against the deadline, the maintenance count, the idle and lap watches. Kept with
// psx_irq_leaf::quiet_check.
struct QuietPoll {
    bool known;    // a poll of this run completed through the leaf check, nothing called since
    bool pending;  // it found a line pending (and masked)
    bool idle;     // the idle skip watches the loops (s_irq_idle_skip > 0, nothing pending)
    bool lap;      // the lap watch takes the polls (s_irq_idle_skip == 0)
    bool lap_open; // and lap_cooldown_settings_open()
    // Nothing pending, no idle watch, and the last check's cycle already past:
    // only an idle poll moves it, so no later poll of the run meets it again.
    bool plain;
    // Polls left for which the lap watch stands down (lap_note_pausing), then starts again.
    uint32_t lap_pause;
};

// The room a reduced poll leaves in the open batch for the words up to the
// next poll; less and it commits the batch (a charge past the limit would
// take the full charge, which ends the run's fast state).
inline constexpr uint32_t kPollRoom = 32;

// psx_irq_leaf::quiet_check at pc, the cheaper form once q.known; q is set
// from a poll that completed through the leaf check. Callers have seen
// g_psx_call_bail clear.
__attribute__((always_inline)) inline int quiet_poll(CPUState* c, uint32_t pc, QuietPoll& q)
{
    using namespace psx_irq_leaf;
    if (!q.known) {
        const int r = quiet_check(c, pc);
        if (r == 2 && !g_psx_guest_time_frozen) {
            q.known = true;
            q.pending = pending() != 0;
            q.idle = !q.pending && s_irq_idle_skip != 0;
            q.lap = s_irq_idle_skip == 0;
            q.lap_open = q.lap && lap_cooldown_settings_open();
            q.plain = !q.pending && !q.idle && s_last_interrupt_check_cycle != psx_cycle_count + g_psx_cyc_batch;
            q.lap_pause = 0;
        }
        return r;
    }
    const uint64_t count = psx_cycle_count;
    const uint32_t b = g_psx_cyc_batch;
    // A next service cycle of 0 (due now) is below every count.
    if (__builtin_expect(q.plain, 1)) {
        if (b != 0 && count + b >= psx_next_service_cycle) return 0;
        if (((s_fast_maintenance + 1) & kPollEvery) == 0) return 0;
        s_irq_path_fast_none++;
    } else {
        if (s_last_interrupt_check_cycle == count + b && ((s_last_interrupt_check_pc ^ pc) & 0x1FFFFFFF) == 0)
            return 1;
        if (b != 0 && count + b >= psx_next_service_cycle) return 0;
        if (((s_fast_maintenance + 1) & kPollEvery) == 0) return 0;
        if (q.pending) {
            s_irq_path_fast_sr++;
        } else {
            if (q.idle) {
                if (!psx_idle_note_quick(pc)) return 0;
                s_last_interrupt_check_pc = pc;
                s_last_interrupt_check_cycle = count + b;
            }
            s_irq_path_fast_none++;
        }
    }
    s_irq_path_entry++;
    s_fast_maintenance++;
    // The batch stays open while it has room for the words up to the next
    // poll: nothing the poll does reads it (the lap measure commits it first),
    // and the next words' charges then only add to it.
    if (b + kPollRoom >= g_psx_cyc_batch_limit) commit_quietly(b);
    if (q.lap_pause != 0) {
        if (--q.lap_pause == 0) lap_restart(pc, lap_effects());
    } else if (q.lap_open) {
        q.lap_pause = lap_note_pausing(c, pc);
    } else if (q.lap)
        lap_note_next<false>(c, pc);
    return 2;
}

}  // namespace interp
