// Guest time: the counter, the charge paths and the windows. The catch-up loop
// that services the devices is in device_service.cpp.
#include "runtime/cycles.h"
#include "runtime/device_schedule.h"

#include <cstdlib>
#include <cstring>

#include "cpu/dirty_ram_dispatch.h"
#include "cpu/ls_shadow.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles_internal.h"
#include "runtime/idle_skip.h"

extern "C" {

// The time at any moment is this count plus the batch plus the attached accumulator, so code that
// moves cycles between them clears the source or it would be counted twice.
uint64_t psx_cycle_count = 0;
uint32_t g_psx_cyc_batch = 0;
uint32_t g_psx_cyc_batch_limit = 0;
int32_t g_psx_cyc_bb_defer = 0;
uint64_t psx_next_service_cycle = 0;
uint64_t g_psx_cycle_fast_limit = 0;
int32_t g_plp_cycle_diag = 0;
uint64_t g_plp_svc_calls = 0;
// g_psx_cyc_local_acc, g_event_step_conservative, g_psx_guest_time_frozen and
// psx_in_device_service are exit gates (runtime/exit_gates.cpp).
int32_t g_psx_render_pass_active = 0;

}  // extern "C"

namespace {

uint64_t s_freeze_start = 0;
// 0 means no limit. The static window state exists once, which is why a second window cannot open
// inside the first.
uint64_t s_freeze_limit = 0;
void (*s_freeze_overrun)(uint64_t) = nullptr;
uint8_t s_uncharged_active = 0;
uint8_t s_uncharged_thawed = 0;
uint8_t s_cycle_replay_active = 0;
uint64_t s_cycle_replay_live = 0;

// A frozen window is not listed: its charges take the ordinary path and reach the limit check when
// service falls due.
bool slow_charges() { return g_event_step_conservative != 0 || g_ls_replay_active != 0; }

void service_if_due()
{
    if (psx_cycles_service_due()) psx_devices_service_to_now();
}

// Common tail of every charge: add k to the count, servicing when due.
void commit(uint32_t k)
{
    if (slow_charges()) {
        psx_advance_cycles_slow(k);
        return;
    }
    psx_cycle_count += k;
    service_if_due();
}

// Folds the pending batch into n and commits the sum; a sum that would
// overflow 32 bits commits the batch first.
void fold_batch_and_commit(uint32_t n)
{
    // With a batch of 0xFFFFFFF0 and n of 0x20 the sum wraps to 0x10, below n, so the batch goes
    // into the count alone and n is committed after it.
    const uint32_t b = g_psx_cyc_batch;
    if (b != 0) {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        if ((uint32_t)(b + n) < n) {
            psx_cycle_count += b;
            service_if_due();
        } else {
            n += b;
        }
    }
    if (n == 0) return;
    commit(n);
}

// Detaches the local accumulator, commits its value with the batch folded in,
// and re-attaches it holding `keep`.
void drain_local_acc(uint32_t keep)
{
    uint32_t* acc = g_psx_cyc_local_acc;
    const uint32_t v = *acc;
    *acc = 0;
    // Detached because committing can run a service or an overrun callback: a charge landing in
    // the accumulator meanwhile would be lost when `keep` is written over it.
    g_psx_cyc_local_acc = nullptr;
    if (v != 0) fold_batch_and_commit(v);
    g_psx_cyc_local_acc = acc;
    *acc = keep;
}

// Saves and clears the accounting at the opening of a window.
void window_save(PsxCycleWindow* w)
{
    w->cycle_count = psx_cycle_count;
    w->next_service = psx_next_service_cycle;
    w->fast_limit = g_psx_cycle_fast_limit;
    w->batch = g_psx_cyc_batch;
    w->batch_limit = g_psx_cyc_batch_limit;
    w->local_acc = g_psx_cyc_local_acc;
    w->local_acc_value = g_psx_cyc_local_acc ? *g_psx_cyc_local_acc : 0;
    w->in_device_service = psx_in_device_service;
    w->bb_defer = g_psx_cyc_bb_defer;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    g_psx_cyc_local_acc = nullptr;
    // Cleared even when the window opens inside the catch-up loop, since service is never due
    // while it is set and the window's limit would go unchecked.
    psx_in_device_service = 0;
}

// Call after psx_next_service_cycle has been restored, as the batch limit depends on it. Cycles
// the window left in its own batch are overwritten.
void window_restore_charges(const PsxCycleWindow* w)
{
    g_psx_cyc_batch = w->batch;
    g_psx_cyc_batch_limit = psx_next_service_cycle == 0 ? 0 : w->batch_limit;  // a due service: the batch commits
    g_psx_cyc_local_acc = w->local_acc;
    if (w->local_acc) *w->local_acc = w->local_acc_value;
    psx_in_device_service = w->in_device_service;
    g_psx_cyc_bb_defer = w->bb_defer;
}

// Accesses inside a window plan nothing, and a device whose schedule changed
// there (a register written, a section restored) may now have an event before
// the deadline saved at its opening: that deadline stands only while no change
// was published since it was planned, else service falls due at once.
uint64_t restored_deadline(const PsxCycleWindow* w) { return g_psx_deadline_current ? w->next_service : 0; }

void detach_local_acc_zeroed()
{
    if (g_psx_cyc_local_acc) *g_psx_cyc_local_acc = 0;
    g_psx_cyc_local_acc = nullptr;
}

}  // namespace

extern "C" {

void psx_cycles_freeze_limit_check(void)
{
    // The limit is tested only when this deadline passes or an I/O access calls in, so an overrun
    // is noticed late: a limit of 0x5000 passes the check at 0x4000 cycles and trips at 0x8000.
    psx_next_service_cycle = psx_cycle_count + 0x4000;
    g_psx_cycle_fast_limit = 0;
    if (s_freeze_limit == 0 || psx_cycle_count - s_freeze_start <= s_freeze_limit) return;
    if (s_uncharged_active) {
        // An uncharged window past its limit becomes ordinary charged time: the freeze ends, and
        // the zero deadline makes the next charge catch the devices up.
        g_psx_guest_time_frozen = 0;
        s_freeze_limit = 0;
        s_uncharged_thawed = 1;
        psx_next_service_cycle = 0;
    } else if (s_freeze_overrun) {
        void (*cb)(uint64_t) = s_freeze_overrun;
        // Cleared before the call so that the callback runs once per window, even if it charges
        // cycles itself.
        s_freeze_overrun = nullptr;
        cb(s_freeze_limit);
    }
}

// Tries the destinations in a fixed order: slow path, the count itself during device service, the
// accumulator, then the batch. Only a commit or an accumulator drain can lead to device service.
void psx_cyc_charge(uint32_t n)
{
    if (slow_charges()) {
        psx_advance_cycles(n);
        return;
    }
    if (psx_in_device_service) {
        psx_cycle_count += n;
        return;
    }
    if (g_psx_cyc_local_acc) {
        const uint32_t v = *g_psx_cyc_local_acc;
        const uint32_t s = v + n;
        // The first test catches a 32-bit wrap, the second caps the accumulator. Past either, the
        // old value is committed and the accumulator restarts holding n.
        if (s >= v && s <= 0x0FFFFFFFu) {
            *g_psx_cyc_local_acc = s;
            return;
        }
        drain_local_acc(n);
        return;
    }
    const uint32_t b = g_psx_cyc_batch;
    const uint32_t s = b + n;
    if (s < b) {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        psx_cycle_count += b;
        service_if_due();
        commit(n);
        return;
    }
    // Deferred charges pile up without a look at the deadline, so devices wait for a flush, an
    // overflow or a later charge made with the nesting back at 0.
    if (g_psx_cyc_bb_defer > 0) {
        g_psx_cyc_batch = s;
        return;
    }
    if (b != 0) {
        if (s < g_psx_cyc_batch_limit) {
            g_psx_cyc_batch = s;
            return;
        }
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        commit(s);
        return;
    }
    // A batch never reaches past the deadline known at its start. With the deadline 10 cycles
    // ahead, charges of 4 and 4 stay batched and a third makes 12, which commits; 1,000 ahead
    // gives 64. A deadline already due gives 1, so any non-zero charge commits.
    uint32_t limit = 1;
    if (psx_next_service_cycle > psx_cycle_count) {
        const uint64_t ahead = psx_next_service_cycle - psx_cycle_count;
        limit = ahead < 64 ? (uint32_t)ahead : 64;
    }
    g_psx_cyc_batch_limit = limit;
    if (n < limit) {
        g_psx_cyc_batch = n;
        return;
    }
    commit(n);
}

// Leaves an attached accumulator alone: its cycles stay pending. With n at 0 a non-empty batch is
// still committed.
void psx_advance_cycles(uint32_t n) { fold_batch_and_commit(n); }

void psx_cyc_batch_flush(void)
{
    // Draining folds the batch in as well, so the step below has work only when the accumulator is
    // absent or empty.
    if (g_psx_cyc_local_acc && *g_psx_cyc_local_acc != 0) drain_local_acc(0);
    if (g_psx_cyc_batch != 0) {
        const uint32_t b = g_psx_cyc_batch;
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        commit(b);
    }
}

void psx_advance_cycles_slow(uint32_t n)
{
    if (g_ls_replay_active) {
        // Replay takes precedence over the other modes. Without an open cycle replay, the cycles
        // are dropped.
        if (s_cycle_replay_active) psx_cycle_count += n;
        return;
    }
    if (n == 0) return;
    if (g_psx_guest_time_frozen) {
        psx_cycle_count += n;
        if (psx_cycle_count < psx_next_service_cycle) return;
        psx_cycles_freeze_limit_check();
        return;
    }
    if (g_event_step_conservative) {
        // The stepping adds the n cycles to the count itself, so they must not be added here too.
        psx_cycles_step_conservative(n);
        return;
    }
    psx_cycle_count += n;
    service_if_due();
}

uint64_t psx_get_cycle_count(void)
{
    return psx_cycle_count + g_psx_cyc_batch + (g_psx_cyc_local_acc ? *g_psx_cyc_local_acc : 0);
}

// Puts the recorded count in place of the live one, which is kept aside. Returns 0 and changes
// nothing outside shadow execution or when a cycle replay is already open.
int psx_cycle_replay_begin(uint64_t recorded)
{
    if (!g_ls_replay_active || s_cycle_replay_active) return 0;
    s_cycle_replay_live = psx_cycle_count;
    psx_cycle_count = recorded;
    s_cycle_replay_active = 1;
    return 1;
}

// Returns an absolute count, not a difference: a replay begun at 1000 that charges 30 returns
// 1030. With no replay open it returns the live count and leaves it.
uint64_t psx_cycle_replay_end(void)
{
    const uint64_t taken = psx_cycle_count;
    if (s_cycle_replay_active) {
        psx_cycle_count = s_cycle_replay_live;
        s_cycle_replay_active = 0;
    }
    return taken;
}

// Returns 0 without touching w when a window is already open. The matching end must then be
// skipped, because it clears the frozen flag unconditionally and would close the outer window.
int psx_cycle_freeze_begin(PsxCycleWindow* w, uint64_t limit, void (*overrun)(uint64_t))
{
    if (!w || g_psx_guest_time_frozen) return 0;
    window_save(w);
    s_freeze_start = psx_cycle_count;
    s_freeze_limit = limit;
    s_freeze_overrun = overrun;
    g_psx_render_pass_active = 1;
    g_psx_guest_time_frozen = 1;
    psx_next_service_cycle = psx_cycle_count + 0x4000;
    g_psx_cycle_fast_limit = 0;
    return 1;
}

void psx_cycle_freeze_end(PsxCycleWindow* w)
{
    g_psx_render_pass_active = 0;
    g_psx_guest_time_frozen = 0;
    s_freeze_overrun = nullptr;
    s_freeze_limit = 0;
    // Without a saved window the freeze still ends, but the count keeps what ran inside it.
    if (!w) return;
    psx_cycle_count = w->cycle_count;
    psx_next_service_cycle = restored_deadline(w);
    g_psx_cycle_fast_limit = w->fast_limit;
    window_restore_charges(w);
}

int psx_cycle_uncharged_begin(PsxCycleWindow* w, uint64_t limit)
{
    if (!w || g_psx_guest_time_frozen) return 0;
    window_save(w);
    s_freeze_start = psx_cycle_count;
    s_freeze_limit = limit;
    s_freeze_overrun = nullptr;
    s_uncharged_active = 1;
    s_uncharged_thawed = 0;
    g_psx_guest_time_frozen = 1;
    psx_next_service_cycle = psx_cycle_count + 0x4000;
    g_psx_cycle_fast_limit = 0;
    return 1;
}

int psx_cycle_uncharged_end(PsxCycleWindow* w)
{
    const bool thawed = s_uncharged_thawed != 0;
    g_psx_guest_time_frozen = 0;
    s_uncharged_active = 0;
    s_uncharged_thawed = 0;
    s_freeze_limit = 0;
    if (!w) return 0;
    // After a thaw the window's cycles stay in the count and the deadline stands; only the batch,
    // the accumulator and the flags go back to their saved values. The result is then 0.
    if (!thawed) {
        psx_cycle_count = w->cycle_count;
        psx_next_service_cycle = restored_deadline(w);
        g_psx_cycle_fast_limit = w->fast_limit;
    }
    window_restore_charges(w);
    return thawed ? 0 : 1;
}

void psx_cycles_reset_for_boot(void)
{
    // The owner may still hold its pointer, so the value is zeroed too, or old cycles could be
    // charged after the boot.
    detach_local_acc_zeroed();
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    g_psx_cyc_bb_defer = 0;
    psx_cycle_count = 0;
    psx_cycles_set_synced(0);
    psx_next_service_cycle = 0;
    psx_in_device_service = 0;
    g_psx_cycle_fast_limit = 0;
    psx_cycles_reset_hook_schedule();
}

// Needs psx_cycle_count already restored, since the state rebuilt here is derived from it.
void psx_cycles_resync_after_restore(CPUState* ctx)
{
    detach_local_acc_zeroed();
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    g_psx_cyc_bb_defer = 0;
    // Marks the devices as standing at the restored count; otherwise the next service would step
    // them across the gap from their former cycle.
    psx_cycles_set_synced(psx_cycle_count);
    psx_next_service_cycle = 0;
    psx_in_device_service = 0;
    psx_idle_skip_reset(psx_cycle_count);
    if (ctx) {
        ctx->muldiv_ready_cycle = psx_cycle_count;
        ctx->gte_ready_cycle = psx_cycle_count;
        std::memset(ctx->load_credit, 0, sizeof ctx->load_credit);
        ctx->load_credit_index = 0;
        ctx->load_last_target = 32;
        ctx->load_pending_target = 32;
        ctx->load_commit_credit = 0;
    }
    dirty_ram_ld_delay_discard();
    dirty_ram_irq_ambient_resync_after_restore();
}

void psx_event_step_conservative_env_init(void)
{
    const char* v = std::getenv("PSX_EVENT_STEP_CONSERVATIVE");
    // Only the first character counts: "1" and "10" turn it on, while "true", an empty value or an
    // unset variable leave it off.
    g_event_step_conservative = (v && v[0] == '1') ? 1 : 0;
}

uint32_t psx_cycles_snapshot_bytes(void) { return 8; }

void psx_cycles_snapshot_write(void* out)
{
    // Only the count is stored, so pending cycles must be moved into it first. This can service
    // the devices and change their state.
    psx_cyc_batch_flush();
    uint8_t* p = static_cast<uint8_t*>(out);
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(psx_cycle_count >> (8 * i));
}

int psx_cycles_snapshot_read(const void* in, uint32_t size)
{
    if (!in || size != 8) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(in);
    uint64_t v = 0;
    // Widened before the shift, as bytes 4 to 7 move by 32 bits or more.
    for (int i = 0; i < 8; i++) v |= (uint64_t)p[i] << (8 * i);
    psx_cycle_count = v;
    return 1;
}

}  // extern "C"
