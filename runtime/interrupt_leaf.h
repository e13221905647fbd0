// The block-exit check's leaf case, inline: the whole check (batch commit
// included) when it calls nothing. psx_block_exit_check is this followed by
// its slow part; callers on the hottest path (the block exits of native
// overlay code) use the same two pieces so their common case is one function.
// Emulation thread only; not for translated code (it would tie every
// translated unit to the check's internals).
#pragma once
#include <cstdint>

#include "cpu/dirty_ram_dispatch.h"
#include "cpu/ls_shadow.h"
#include "frontend/netplay.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/cycles_internal.h"
#include "runtime/exit_gates.h"
#include "runtime/idle_skip_internal.h"
#include "runtime/interrupts_internal.h"
#include "runtime/lap_reads.h"
#include "runtime/lap_skip.h"

extern "C" {

// The check's path counters (reported by psx_interrupt_check_path_diag); its
// copy of the idle-skip setting, s_irq_idle_skip (-1 until the first full
// check reads it), is an exit gate (runtime/exit_gates.h).
extern uint64_t s_irq_path_entry, s_irq_path_fast_sr, s_irq_path_fast_none;
// The quiet block exits of native code (native_lines_quiet): each is one of
// the check's fast-none paths and one of the overlay loader's skip-none
// exits, and both reports add this count to their own.
extern uint64_t s_irq_path_native_quiet;

// The part of psx_block_exit_check after the leaf case declined: commit the
// batch, then the check at next unless guest time is frozen.
void psx_block_exit_check_rest(CPUState* ctx, uint32_t next);

// The lap skip's watch (runtime/lap_skip.h): the resume pc of the poll that
// starts a lap (0 none), the guest stores and I/O accesses then (reads the
// skip can repeat aside), the checks entered then, whether the watch is new
// since the last measure, and the polls at other pcs since (a lap may pass
// several block exits) with their resume pcs. psx_lap_measure looks at a
// poll that may end a lap.
enum { PSX_LAP_POLLS_MAX = 4 };
extern uint32_t g_psx_lap_pc;
extern uint64_t g_psx_lap_effects, g_psx_lap_entry;
extern uint8_t g_psx_lap_fresh;
extern uint32_t g_psx_lap_mid;
extern uint32_t g_psx_lap_mid_pc[PSX_LAP_POLLS_MAX - 1];
// Laps left unmeasured after one that changed the state in a way the skip
// cannot follow: lap_note spends them in line, so such a loop's polls make no call.
extern uint32_t g_psx_lap_cooldown;
void psx_lap_measure(CPUState* ctx, uint32_t pc);

}  // extern "C"

namespace psx_irq_leaf {

enum : uint32_t {
    kLines = 0x7FF,
    kSrIec = 1u << 0,
    kSrIm2 = 1u << 10,
    kSoftLines = 0x300,
    kPollEvery = 0x3FFF,  // polls every 16,384th check
};

__attribute__((always_inline)) inline uint32_t pending() { return i_stat & i_mask & kLines; }
__attribute__((always_inline)) inline bool interrupts_enabled(uint32_t sr)
{
    return (sr & (kSrIec | kSrIm2)) == (kSrIec | kSrIm2);
}

// The lines' part of both leaf checks: the polls not falling due, no line both
// pending and enabled (any pending line, with kNonePending false and
// interrupts enabled), no enabled software line when none is pending; counts
// the path taken. kIdleOff: the idle-skip setting is known read and off, so a
// check with nothing pending has no observation to give the detector.
template <bool kNonePending, bool kIdleOff>
__attribute__((always_inline)) inline bool lines_quiet(const CPUState* ctx, uint32_t resume)
{
    if (__builtin_expect(((s_fast_maintenance + 1) & kPollEvery) == 0, 0)) return false;
    const uint32_t sr = ctx->cop0[PSX_COP0_SR];
    if (!kNonePending && pending()) {
        if (interrupts_enabled(sr)) return false;
        s_irq_path_fast_sr++;
    } else {
        if (ctx->cop0[PSX_COP0_CAUSE] & sr & kSoftLines) return false;
        if (!kIdleOff && s_irq_idle_skip != 0) {
            if (s_irq_idle_skip < 0 || !psx_idle_note_quick(resume)) return false;
            // The accumulator is empty here, and the batch committed or about to be.
            s_last_interrupt_check_pc = resume;
            s_last_interrupt_check_cycle = psx_cycle_count + g_psx_cyc_batch;
        }
        s_irq_path_fast_none++;
    }
    s_irq_path_entry++;
    s_fast_maintenance++;
    return true;
}

// lines_quiet<true, true> for the block exits of native code, with its counts
// cut to the two no other count stands for: the poll countdown is raised
// first and lowered again when the polls fall due (one read-modify-write and
// a test), the fast-none count is s_irq_path_native_quiet. False, having
// changed nothing, where lines_quiet declines.
__attribute__((always_inline)) inline bool native_lines_quiet(const CPUState* ctx)
{
    if (ctx->cop0[PSX_COP0_CAUSE] & ctx->cop0[PSX_COP0_SR] & kSoftLines) return false;
    bool due;
#if defined(__x86_64__)
    asm("addl $1, %0\n\t"
        "testl %2, %0"
        : "+m"(s_fast_maintenance), "=@ccz"(due)
        : "i"(kPollEvery));
#else
    due = (++s_fast_maintenance & kPollEvery) == 0;
#endif
    if (__builtin_expect(due, 0)) {
        s_fast_maintenance--;
        return false;
    }
    s_irq_path_native_quiet++;
    s_irq_path_entry++;
    return true;
}

// The two fast paths of the check (masked interrupts, nothing to do) when
// they end without polls, taken after the flush or with a batch whose commit
// reaches no deadline. False, having changed nothing, whenever the full
// sequence has anything else to do: netplay, a handler running, a deferred
// switch, a software interrupt, the polls falling due, or, with nothing
// pending, an idle-skip setting not read yet or an observation the detector
// must look at. resume: the check's resume pc. kNonePending: the caller has
// just seen no line both pending and enabled.
template <bool kNonePending = false>
__attribute__((always_inline)) inline bool fast_check_done(const CPUState* ctx, uint32_t resume)
{
    if (__builtin_expect((in_exception | s_defer_switch_pending) != 0 || g_psx_netplay_session, 0)) return false;
    return lines_quiet<kNonePending, false>(ctx, resume);
}

// The flush's own slow cases: a local accumulator attached, conservative
// steps, a replay. The leaf checks leave those to the full sequence.
__attribute__((always_inline)) inline bool slow_charge_mode()
{
    return (g_psx_cyc_local_acc != nullptr) | g_event_step_conservative | g_ls_replay_active;
}
// Whether committing a batch of b cycles brings the devices' service due (a
// next service cycle of 0, due now, is below every count).
__attribute__((always_inline)) inline bool commit_reaches_deadline(uint32_t b)
{
    return b != 0 && psx_in_device_service == 0 && psx_cycle_count + b >= psx_next_service_cycle;
}
// The flush of a batch whose commit reaches no deadline.
__attribute__((always_inline)) inline void commit_quietly(uint32_t b)
{
    if (b != 0) {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        psx_cycle_count += b;
    }
}

// The leaf check below with every exit gate of the runtime's half known to
// be at rest: no slow charge mode, time not frozen, no netplay, idle skip
// read and off, no handler, no deferred switch, so fast_check_done's tests
// of those drop out. False, having changed nothing, when the batch commit
// reaches a deadline, a line is pending and enabled (or any is pending, with
// kNonePending false and interrupts enabled), a software line is enabled or
// the polls fall due.
template <bool kNonePending = false, bool kBatchNotDue = false>
__attribute__((always_inline)) inline bool open_check_done(const CPUState* ctx)
{
    const uint32_t b = g_psx_cyc_batch;
    if (!kBatchNotDue && commit_reaches_deadline(b)) return false;
    if (!lines_quiet<kNonePending, true>(ctx, 0)) return false;
    commit_quietly(b);
    return true;
}

// leaf_check_done whatever the gates say.
template <bool kNonePending = false, bool kBatchNotDue = false>
__attribute__((always_inline)) inline bool gated_check_done(const CPUState* ctx, uint32_t resume)
{
    if (__builtin_expect(slow_charge_mode(), 0)) return false;
    const uint32_t b = g_psx_cyc_batch;
    if (!kBatchNotDue && commit_reaches_deadline(b)) return false;
    if (!fast_check_done<kNonePending>(ctx, resume)) return false;
    commit_quietly(b);
    return true;
}

// The whole check (flush included) when it calls nothing: time not frozen,
// the batch commit reaches no service deadline and the fast paths apply. A
// leaf, so the common case costs a few loads; false, having changed nothing,
// otherwise. kBatchNotDue: the caller has just found the batch's commit
// reaching no deadline, with nothing changed since. Callers have seen time
// not frozen.
template <bool kNonePending = false, bool kBatchNotDue = false>
__attribute__((always_inline)) inline bool leaf_check_done(const CPUState* ctx, uint32_t resume)
{
    if (__builtin_expect(psx_exit_gates::runtime_words().open(), 1))
        return open_check_done<kNonePending, kBatchNotDue>(ctx);
    return gated_check_done<kNonePending, kBatchNotDue>(ctx, resume);
}

// The check a handler's own block exit makes while it runs with interrupts
// off, when nothing but the handler holds a gate: commit the batch and count
// the entry (all the whole sequence does then), unless the commit reaches a
// deadline. False, having changed nothing, otherwise.
__attribute__((always_inline)) inline bool masked_handler_done(const CPUState* ctx)
{
    if (ctx->cop0[PSX_COP0_SR] & kSrIec) return false;
    const uint32_t b = g_psx_cyc_batch;
    if (commit_reaches_deadline(b)) return false;
    commit_quietly(b);
    s_irq_path_entry++;
    return true;
}

// The resume pc of a check made at resume_pc (the interpreter's latch wins).
__attribute__((always_inline)) inline uint32_t resume_at(uint32_t resume_pc)
{
    return g_dirty_safe_resume_pc ? g_dirty_safe_resume_pc : resume_pc;
}

// Guest stores and I/O accesses but the reads the lap skip can repeat (a
// subset of the accesses: unchanged exactly when nothing else happened).
__attribute__((always_inline)) inline uint64_t lap_effects() { return psx_idle_effects() - g_psx_lap_reads; }

// The reasons psx_lap_measure's cooldown step has to end the watch that only
// a call can change (the watch's own state and the call bail aside).
__attribute__((always_inline)) inline bool lap_cooldown_settings_open()
{
    return !psx_in_device_service && !g_ls_mode && !g_precise_mode && !g_idle_note_suppress &&
           g_psx_lap_skip_enabled == 1;
}

// lap_note's step for a poll at pc != 0 with nothing done since the watch's
// last poll: the lap's end (the cooldown step in line, else the measure) or
// its middle; false, having changed nothing, when the lap has no room for
// another poll.
template <bool kSettingsOpen>
__attribute__((always_inline)) inline bool lap_step(CPUState* ctx, uint32_t pc)
{
    if (pc == g_psx_lap_pc) {
        // psx_lap_measure's cooldown step, when none of its reasons to end
        // the watch holds; anything else goes through the call.
        if (g_psx_lap_cooldown != 0 && !g_psx_lap_fresh && !g_psx_call_bail &&
            (kSettingsOpen || lap_cooldown_settings_open())) {
            g_psx_lap_entry = s_irq_path_entry;
            g_psx_lap_mid = 0;
            g_psx_lap_cooldown--;
            return true;
        }
        commit_quietly(g_psx_cyc_batch);  // a poll may leave it open: the measure reads the count
        psx_lap_measure(ctx, pc);
        return true;
    }
    if (g_psx_lap_mid < PSX_LAP_POLLS_MAX - 1) {
        g_psx_lap_mid_pc[g_psx_lap_mid++] = pc;
        return true;
    }
    return false;
}

// A new watch from the poll at pc.
__attribute__((always_inline)) inline void lap_restart(uint32_t pc, uint64_t effects)
{
    g_psx_lap_pc = pc;
    g_psx_lap_effects = effects;
    g_psx_lap_entry = s_irq_path_entry;
    g_psx_lap_mid = 0;
    g_psx_lap_fresh = 1;
}

// After a loop's poll (the interpreter's quiet poll, translated code's block
// exit) that the leaf check completed: nothing pending, batch committed. The
// common case, a poll after a store, only starts a new watch; a poll at
// another pc with nothing done since is a lap's middle. kSettingsOpen: the
// caller has seen lap_cooldown_settings_open() with nothing called since.
// Every way out leaves g_psx_lap_entry + g_psx_lap_mid == s_irq_path_entry
// and lap_effects() == g_psx_lap_effects.
template <bool kSettingsOpen = false>
__attribute__((always_inline)) inline void lap_note(CPUState* ctx, uint32_t pc)
{
    const uint64_t effects = lap_effects();
    if (effects == g_psx_lap_effects && s_irq_path_entry == g_psx_lap_entry + 1 + g_psx_lap_mid && pc != 0 &&
        lap_step<kSettingsOpen>(ctx, pc))
        return;
    lap_restart(pc, effects);
}

// lap_note for the next of a run of polls that each complete through the
// leaf check with nothing called between them (the interpreter's reduced
// quiet poll), the last one's lap_note made: only this poll has counted a
// check since (checks are calls), so the watch's check count holds.
template <bool kSettingsOpen>
__attribute__((always_inline)) inline void lap_note_next(CPUState* ctx, uint32_t pc)
{
    const uint64_t effects = lap_effects();
    if (effects == g_psx_lap_effects && pc != 0 && lap_step<kSettingsOpen>(ctx, pc)) return;
    lap_restart(pc, effects);
}

// lap_note_next for the reduced quiet poll (settings open, no call bail),
// which may stand the watch down: at the end of a lap with a cooldown to run
// (the lap changed the state in a way the skip cannot follow), the watch takes
// the cooldown step and the result is the polls the cooldown's laps make (the
// cooldown times the lap's polls), which the caller spends without watching
// before it starts the watch again (lap_restart); 0 otherwise. The watch's
// state stays as lap_note_next leaves it, so a run that ends in the pause
// leaves a watch whose check count no longer matches: the next poll starts it again.
__attribute__((always_inline)) inline uint32_t lap_note_pausing(CPUState* ctx, uint32_t pc)
{
    const uint64_t effects = lap_effects();
    if (effects == g_psx_lap_effects && pc != 0) {
        if (pc == g_psx_lap_pc) {
            const uint32_t checks = g_psx_lap_mid + 1;
            if (g_psx_lap_cooldown == 0 || g_psx_lap_fresh) {
                commit_quietly(g_psx_cyc_batch);  // a poll may leave it open: the measure reads the count
                psx_lap_measure(ctx, pc);
                if (g_psx_lap_cooldown == 0 || g_psx_lap_pc != pc) return 0;
            } else {
                g_psx_lap_entry = s_irq_path_entry;
                g_psx_lap_mid = 0;
            }
            return g_psx_lap_cooldown * checks;
        }
        if (g_psx_lap_mid < PSX_LAP_POLLS_MAX - 1) {
            g_psx_lap_mid_pc[g_psx_lap_mid++] = pc;
            return 0;
        }
    }
    lap_restart(pc, effects);
    return 0;
}

// psx_interrupts_checked_at_current_cycle itself.
__attribute__((always_inline)) inline bool checked_at_current_cycle(uint32_t pc)
{
    return s_last_interrupt_check_cycle == psx_cycles_now() && ((s_last_interrupt_check_pc ^ pc) & 0x1FFFFFFF) == 0;
}

// psx_check_interrupts_quiet itself (the interpreter's loops poll at every
// transfer that stays in them).
__attribute__((always_inline)) inline int quiet_check(CPUState* ctx, uint32_t pc)
{
    if (checked_at_current_cycle(pc)) return 1;
    // The transfer poll it stands for resumes at pc.
    if (g_psx_guest_time_frozen) return 2;
    if (!leaf_check_done(ctx, pc)) return 0;
    if (s_irq_idle_skip == 0) lap_note(ctx, pc);
    return 2;
}

// psx_block_exit_check itself, without the lap note (callers that want it
// make it, or leave it to idle skipping being known off, as the overlay
// wrapper does).
template <bool kNonePending = false, bool kBatchNotDue = false>
__attribute__((always_inline)) inline void block_exit_check(CPUState* ctx, uint32_t next)
{
    const psx_exit_gates::RuntimeWords g = psx_exit_gates::runtime_words();
    if (__builtin_expect(g.open(), 1)) {
        if (open_check_done<kNonePending, kBatchNotDue>(ctx)) return;
    } else if (g.handler_only()) {
        if (masked_handler_done(ctx)) return;
    } else if (!g_psx_guest_time_frozen && gated_check_done<kNonePending, kBatchNotDue>(ctx, resume_at(next))) {
        return;
    }
    psx_block_exit_check_rest(ctx, next);
}

}  // namespace psx_irq_leaf
