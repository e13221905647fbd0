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
    // The check count (s_irq_path_entry) of the poll that ends the lap
    // watch's pause (lap_note_pausing) and starts it again; the polls before
    // it make no lap note.
    uint64_t lap_resume;
    // Polls whose check count lies below this take the quickest form: plain,
    // in the pause, and the polls' cadence not due (in a run that calls
    // nothing only its polls count checks and the cadence, one each).
    uint64_t quick_below;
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
            q.lap_resume = 0;
            q.quick_below = 0;
        }
        return r;
    }
    const uint64_t count = psx_cycle_count;
    const uint32_t b = g_psx_cyc_batch;
    const uint64_t entry = s_irq_path_entry + 1;
    // A next service cycle of 0 (due now) is below every count.
    if (__builtin_expect(entry < q.quick_below, 1)) {
        // The batch needs no test against the deadline: every batch of a run
        // that calls nothing was opened in it (the poll that made the run
        // known committed the last), with its limit at the deadline at the
        // most (charge_in_batch), and only a commit, which closes it, moves the count.
        s_irq_path_fast_none++;
        s_irq_path_entry = entry;
        s_fast_maintenance++;
        if (b + kPollRoom >= g_psx_cyc_batch_limit) commit_quietly(b);
        return 2;
    }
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
    s_irq_path_entry = entry;
    s_fast_maintenance++;
    // The batch stays open while it has room for the words up to the next
    // poll: nothing the poll does reads it (the lap measure commits it first),
    // and the next words' charges then only add to it.
    if (b + kPollRoom >= g_psx_cyc_batch_limit) commit_quietly(b);
    if (entry <= q.lap_resume) {
        if (entry == q.lap_resume) lap_restart(pc, lap_effects());
    } else if (q.lap_open) {
        if (const uint32_t pause = lap_note_pausing(c, pc)) {
            const uint64_t now = s_irq_path_entry;
            q.lap_resume = now + pause;
            // The poll at which the polls' cadence falls due takes the whole form.
            const uint64_t due = now + (kPollEvery + 1) - (s_fast_maintenance & kPollEvery);
            q.quick_below = !q.plain ? 0 : (due < q.lap_resume ? due : q.lap_resume);
        }
    } else if (q.lap)
        lap_note_next<false>(c, pc);
    return 2;
}

}  // namespace interp
