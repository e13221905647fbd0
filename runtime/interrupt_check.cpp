// The safe-point interrupt check: whether to deliver now, the maintenance
// polls that ride on it, the post-interrupt cooldown and the deferral of guest
// thread switches made by a handler.
//
// No object with a non-trivial destructor may live on these frames: a handler
// leaves through a jump, and a thread switch jumps to the scheduler.
#include <csetjmp>
#include <cstddef>
#include <cstring>
#include <cstdlib>

#include "cdrom/cdrom.h"
#include "cpu/dirty_ram_dispatch.h"
#include "cpu/ls_shadow.h"
#include "debug/debug_server.h"
#include "debug/event_ring.h"
#include "devices/sio/sio.h"
#include "frontend/netplay.h"
#include "gpu/gpu.h"
#include "overlay/overlay_loader.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/cycles_internal.h"
#include "runtime/dispatch.h"
#include "runtime/dma.h"
#include "runtime/exception.h"
#include "runtime/fatal.h"
#include "runtime/gpr_changes.h"
#include "runtime/idle_skip_internal.h"
#include "runtime/interrupt_leaf.h"
#include "runtime/interrupts_internal.h"
#include "runtime/lap_path.h"
#include "runtime/lap_reads.h"
#include "runtime/lap_skip.h"
#include "runtime/memory.h"
#include "runtime/device_schedule.h"
#include "runtime/scheduler.h"
#include "runtime/timers.h"
#include "runtime/video_timing.h"
#include "savestate/rewind.h"
#include "savestate/savestate.h"
#include "savestate/selfcheck.h"

namespace {

using namespace psx_irq_leaf;

enum : uint32_t {
    kTcbInUse = 0x4000,
    kCooldownUnacked = 0x2000,  // nothing acknowledged: wait 8,192 cycles
    kCooldownDefault = 0x80,
    kControllerLine = 1u << 7,  // no cooldown once the controller line is acknowledged
};

// The game's two vblank-wait call sites that netplay never interrupts for a lone vblank.
constexpr uint32_t kNetplayVblankWaitSites[2] = {0x8006CD54, 0x800768C8};

uint64_t s_need_defer, s_need_irq, s_skip_none, s_skip_sr, s_skip_cooldown, s_skip_nested;
uint64_t s_irq_path_eval;
uint32_t s_last_istat = 0;
uint16_t s_last_outcome = 0xFFFF;

uint32_t sr_of(const CPUState* c) { return c->cop0[PSX_COP0_SR]; }
uint32_t soft_lines(const CPUState* c) { return c->cop0[PSX_COP0_CAUSE] & sr_of(c) & kSoftLines; }
bool deliverable(uint32_t sr, uint32_t p, uint32_t s) { return (sr & kSrIec) && (((sr & kSrIm2) && p) || s); }
bool cooldown_running(uint64_t now) { return post_exception_cooldown_until && now < post_exception_cooldown_until; }
bool nested_refused() { return exception_nest_depth > 1 || g_rfe_escape_pending || g_exc_escape_reason; }

// One check's share of the recorder suppression, lowered once however the check ends.
struct Suppression {
    bool raised = false;
    void raise()
    {
        g_ls_suppress_record++;
        raised = true;
    }
    void lower()
    {
        if (raised && g_ls_suppress_record > 0) g_ls_suppress_record--;
        raised = false;
    }
};

void run_polls(CPUState* ctx, uint32_t pc)
{
    g_psx_poll_rounds++;
    g_psx_poll_round_cycle = psx_cycle_count;
    savestate_poll(ctx, pc);
    psx_netplay_poll_snap(ctx, pc);
    psx_selfcheck_poll(ctx, pc);
    psx_rewind_poll(ctx, pc);
    debug_server_poll();
    psx_exit_request_poll();  // an interruption signal's orderly exit
}

void fast_maintenance(CPUState* ctx)
{
    if ((++s_fast_maintenance & kPollEvery) == 0) run_polls(ctx, s_compiled_interrupt_resume_pc);
}

void record_outcome(uint16_t outcome)
{
    if (outcome >= 0x201 && outcome <= 0x204 && outcome != s_last_outcome)
        event_ring_record(2, (uint8_t)(outcome - 0x200));
    s_last_outcome = outcome;
}

bool dispatchable_pc(uint32_t pc) { return pc && (pc & 3) == 0 && psx_is_dispatchable(pc); }

// Hands the thread entered to the run loop; does not return.
[[noreturn]] void escape_to_scheduler(uint32_t target)
{
    s_compiled_interrupt_resume_pc = 0;
    g_dirty_interp_active = 0;
    g_sched_escape.code = SCHED_ESCAPE_THREAD_SWITCH;
    g_sched_escape.target_tcb = target;
    g_sched_escape.resume_pc = 0;
    _longjmp(g_scheduler_jmpbuf, 1);
}

// A handler made another thread current: switch now, or defer the switch
// while native frames of the interrupted thread are live.
void thread_switch_after_handler(CPUState* ctx, const PsxDelivery& d, Suppression& sup)
{
    const uint32_t from = d.tcb_before, to = d.tcb_after;
    if (!from || !to || from == to || !psx_hle_scheduler_enabled() || ctx->read32(to) != kTcbInUse) return;
    if (overlay_loader_shadow_native_thread_switch_bail()) return;
    const uint32_t epc = g_exception_real_epc;
    const bool nested_host_call = g_call_unit_depth != 0 || g_psx_dispatch_depth != 0;
    if (defer_switch_enabled() && nested_host_call && epc && epc != PSX_EXC_SENTINEL && (epc & 0x1FFF0000) &&
        dispatchable_pc(epc)) {
        // The native frames of the interrupted thread are still live: let it
        // continue and switch at the next full check outside them.
        for (int r = 0; r < 32; r++) ctx->gpr[r] = d.gpr[r];
        ctx->hi = d.hi;
        ctx->lo = d.lo;
        ctx->cop0[PSX_COP0_SR] = d.sr;
        ctx->pc = epc;
        psx_sched_set_current_tcb(ctx, from);
        s_defer_switch_from = from;
        s_defer_switch_target = to;
        s_defer_switch_pending = 1;
        s_compiled_interrupt_resume_pc = 0;
        debug_server_log_thread_event(0x1F, ctx, from, to, epc);
        return;
    }
    debug_server_log_thread_event(0x1E, ctx, from, to, 0);
    sup.lower();
    escape_to_scheduler(to);
}

// A deferred switch at a full check outside handlers. Returns false when the check must end.
bool run_deferred_switch(CPUState* ctx, Suppression& sup)
{
    if (!psx_hle_scheduler_enabled()) return true;
    const uint32_t from = s_defer_switch_from, to = s_defer_switch_target;
    if (!from || !to || psx_sched_current_tcb(ctx) != from) {
        s_defer_switch_pending = 0;
        s_defer_switch_from = s_defer_switch_target = 0;
        debug_server_log_thread_event(0x21, ctx, from, to, 0);
        return true;
    }
    const uint32_t pc = s_last_interrupt_check_pc;
    if (g_cosim_dirty_pump_site != 0 || !dispatchable_pc(pc)) return true;  // stays pending
    if (overlay_loader_shadow_native_thread_switch_bail()) return false;
    s_defer_switch_pending = 0;
    s_defer_switch_from = s_defer_switch_target = 0;
    psx_sched_save_context(ctx, from, pc);
    psx_sched_set_current_tcb(ctx, to);
    debug_server_log_thread_event(0x20, ctx, from, to, pc);
    sup.lower();
    escape_to_scheduler(to);
}

// Bookkeeping, the handler, then the cooldown.
void deliver(CPUState* ctx, uint32_t p, Suppression& sup)
{
    g_irq_deliver_count++;
    if (p & 1) g_vblank_deliver_count++;
    if (p & 4) g_cdrom_deliver_count++;
    PsxIrqCtxEntry* e = psx_irqctx_next();
    e->cycle_entry = psx_get_cycle_count();
    e->frame = (uint32_t)s_frame_count;
    e->i_stat = i_stat;
    e->i_mask = i_mask;
    e->sr = sr_of(ctx);
    e->watch_word = ctx->read32(0x80079D44);
    e->cdrom_dma_active = (uint32_t)dma_cdrom_transfer_active();
    e->vblank_pending = p & 1;
    e->dma_exec_depth = g_dma_exec_depth;

    const uint8_t outer = in_exception;
    PsxDelivery d;
    psx_exception_deliver(ctx, p, e, &d);

    const uint64_t now = psx_get_cycle_count();
    const uint32_t was = d.istat_at_entry, is = i_stat;
    if (p && is == was)
        post_exception_cooldown_until = now + kCooldownUnacked;
    else if ((p | (was & ~is)) & kControllerLine)
        post_exception_cooldown_until = 0;
    else
        post_exception_cooldown_until = now + kCooldownDefault;
    sup.lower();
    if (!outer) thread_switch_after_handler(ctx, d, sup);
}

// Step 11: deliver or say why not.
void evaluate(CPUState* ctx, Suppression& sup)
{
    s_irq_path_eval++;
    const uint32_t p = pending(), s = soft_lines(ctx), sr = sr_of(ctx);
    if (!p && !s) {
        record_outcome(0);
        return;
    }
    if (in_exception && (nested_refused() || !(sr & kSrIec))) {
        if (exception_nest_depth >= 2)
            g_nestgate_depth++;
        else if (g_rfe_escape_pending)
            g_nestgate_rfepend++;
        else if (g_exc_escape_reason)
            g_nestgate_escreason++;
        else
            g_nestgate_iec++;
        exception_reentry_blocks++;
        record_outcome(0x201);
        return;
    }
    if (post_exception_cooldown_until) {
        if (psx_get_cycle_count() < post_exception_cooldown_until) {
            record_outcome(0x202);
            return;
        }
        post_exception_cooldown_until = 0;
    }
    if (!(sr & kSrIec)) {
        record_outcome(0x203);
        return;
    }
    if (!deliverable(sr, p, s)) {
        record_outcome(0x204);
        return;
    }
    record_outcome(0x100);
    event_ring_record_aux(1, 0, (int32_t)psx_irq_resume_pc());
    deliver(ctx, p, sup);
}

// Whether a check would act now, without counting (netplay's flush decision).
bool action_due(CPUState* ctx)
{
    if (s_defer_switch_pending) return true;
    if (!pending() && !soft_lines(ctx)) return false;
    if (!interrupts_enabled(sr_of(ctx)) || cooldown_running(psx_get_cycle_count())) return false;
    return !(in_exception && nested_refused());
}

// --- The lap skip of tight loops (runtime/lap_skip.h) ---

// The CPU state a lap could change, apart from pc (the resume pc stands for it).
struct LapState {
    uint32_t gpr[32], hi, lo, cop[96];
    uint64_t muldiv_ready, gte_ready;
    uint8_t load[36];
    uint32_t commit;
};
static_assert(offsetof(CPUState, cop2_ctrl) + sizeof(CPUState::cop2_ctrl) - offsetof(CPUState, cop0) ==
                  sizeof(LapState::cop),
              "COP0 and both COP2 banks lie together");
static_assert(offsetof(CPUState, load_pending_target) + 1 - offsetof(CPUState, load_credit) == sizeof(LapState::load),
              "the load-timing bytes lie together");

// What the reads the skip can repeat leave behind, counted: the reads, the
// I/O accesses, the shadow watch's hits, the settled reads, the CD-ROM's
// trace entries and the serial port's accesses.
struct LapCounts {
    uint64_t reads, mmio, shadow, settled, cd_trace;
    uint32_t sio;
    bool operator==(const LapCounts&) const = default;
};

LapCounts lap_counts()
{
    return {g_psx_lap_reads, g_mmio_access_count, g_shadow_mmio_hits, g_psx_settled_reads_skipped, cdrom_trace_count(),
            sio_access_count()};
}

LapCounts lap_rise(const LapCounts& a, const LapCounts& b)
{
    return {a.reads - b.reads, a.mmio - b.mmio, a.shadow - b.shadow, a.settled - b.settled, a.cd_trace - b.cd_trace,
            a.sio - b.sio};
}

// The path a lap's checks take, as the state at its polls decides: the leaf
// check with nothing pending, the leaf check with a line pending but masked
// in SR, or a handler's check with interrupts off (it only commits and counts).
enum class LapChecks { kNone, kMasked, kHandler, kOther };

LapChecks lap_checks(const CPUState* c)
{
    const uint32_t sr = sr_of(c);
    if (in_exception) return (sr & kSrIec) ? LapChecks::kOther : LapChecks::kHandler;
    if (!pending()) return LapChecks::kNone;
    return interrupts_enabled(sr) ? LapChecks::kOther : LapChecks::kMasked;
}

// The watch's pc, effects and entry count are the leaf header's globals.
struct LapWatch {
    bool have;            // `state` and the fields below describe the last poll
    LapState state;
    uint64_t cycle, synced, insns;
    LapCounts counts;
    uint64_t quantum, insns_per_lap;  // the last lap measured
    uint32_t checks;                  // its polls
    LapCounts per_lap;                // its reads' traces and counts
    uint32_t reg, delta;              // the register it counted (0 none) and by how much
    uint32_t streak;                  // laps in a row with that length and no other change
    LapChecks kind;                   // the path its checks took
};
LapWatch s_lap{};
constexpr uint32_t kLapSkipFrom = 3;
// A loop that changes its registers in a way the skip cannot follow is
// measured again only after this many laps, so that its laps do not pay for
// a snapshot each.
constexpr uint32_t kLapCooldown = 64;

void lap_take(const CPUState* c, LapState* s)
{
    std::memcpy(s->gpr, c->gpr, sizeof s->gpr);
    s->hi = c->hi;
    s->lo = c->lo;
    std::memcpy(s->cop, c->cop0, sizeof s->cop);
    s->muldiv_ready = c->muldiv_ready_cycle;
    s->gte_ready = c->gte_ready_cycle;
    std::memcpy(s->load, c->load_credit, sizeof s->load);
    s->commit = c->load_commit_credit;
}

// How the state differs from the snapshot: -1 not at all, r when only
// general register r does, -2 otherwise (two registers are found changed
// before the rest is compared).
int32_t lap_diff(const CPUState* c, const LapState& s)
{
    const uint32_t changed = psx_gpr_changes(c->gpr, s.gpr) & ~1u;  // r0 is always 0
    if (changed & (changed - 1)) return -2;
    if (!(s.hi == c->hi && s.lo == c->lo && std::memcmp(s.cop, c->cop0, sizeof s.cop) == 0 &&
          s.muldiv_ready == c->muldiv_ready_cycle && s.gte_ready == c->gte_ready_cycle &&
          std::memcmp(s.load, c->load_credit, sizeof s.load) == 0 && s.commit == c->load_commit_credit))
        return -2;
    return changed ? (int32_t)__builtin_ctz(changed) : -1;
}

bool lap_skip_enabled()
{
    if (g_psx_lap_skip_enabled < 0) {
        const char* v = std::getenv("PSX_LAP_SKIP");
        g_psx_lap_skip_enabled = v && v[0] == '0' ? 0 : 1;
    }
    return g_psx_lap_skip_enabled == 1;
}

// The reads of the last lap (m of them, the newest last), when the log holds them all.
bool lap_reads(uint64_t m, PsxLapRead* out)
{
    if (m > PSX_LAP_READ_LOG) return false;
    for (uint64_t i = 0; i < m; i++)
        out[i] = g_psx_lap_read_log[(g_psx_lap_reads - m + i) % PSX_LAP_READ_LOG];
    return true;
}

bool cdrom_register(uint32_t a) { return a >= 0x1F801800 && a <= 0x1F801803; }

// The laps of `w` that can be skipped from `now` as far as the reads go (the
// trace entries they leave, the serial port's debugger poll), `limit` at most.
uint64_t lap_read_limit(const LapWatch& w, const PsxLapRead* reads, uint64_t limit)
{
    const LapCounts& p = w.per_lap;
    const uint64_t m = p.reads;
    if (m == 0) return limit;
    // Each read is one access and one settled read; the CD-ROM's each leave an entry.
    if (p.mmio != m || p.settled != m) return 0;
    uint64_t cd = 0;
    for (uint64_t i = 0; i < m; i++) cd += cdrom_register(reads[i].addr);
    if (p.cd_trace != cd) return 0;
    // No skipped access may be the serial port's 1,024th, which polls the debug server.
    if (p.sio) {
        const uint64_t left = 1023 - (sio_access_count() & 1023);
        if (limit > left / p.sio) limit = left / p.sio;
    }
    return limit;
}

// The reads of n skipped laps, each as it would have been made: its counts,
// its trace entry at its own cycle, its place in the log.
void lap_repeat_reads(const LapWatch& w, const PsxLapRead* reads, uint64_t n)
{
    const LapCounts& p = w.per_lap;
    const uint64_t m = p.reads;
    if (m == 0) return;
    const uint64_t q = w.quantum;
    if (p.cd_trace) {
        uint32_t addr[PSX_LAP_READ_LOG], value[PSX_LAP_READ_LOG];
        uint64_t cycle[PSX_LAP_READ_LOG];
        uint32_t cd = 0;
        for (uint64_t i = 0; i < m; i++)
            if (cdrom_register(reads[i].addr)) {
                addr[cd] = reads[i].addr;
                value[cd] = reads[i].value;
                cycle[cd++] = reads[i].cycle;
            }
        cdrom_trace_repeat_reads(addr, value, cycle, cd, n, q);
    }
    g_mmio_access_count += n * p.mmio;
    g_shadow_mmio_hits += n * p.shadow;
    g_psx_settled_reads_skipped += n * p.settled;
    sio_access_count_add((uint32_t)(n * p.sio));
    g_psx_lap_reads += n * m;
    for (uint64_t i = 0; i < m; i++) {
        PsxLapRead r = reads[i];
        r.cycle += n * q;
        g_psx_lap_read_log[(g_psx_lap_reads - m + i) % PSX_LAP_READ_LOG] = r;
    }
}

// A poll at the resume pc of the lap's first, its other polls between and no
// store or I/O access but reads the skip can repeat: measure the lap, and
// skip once it repeats.
void lap_measure(CPUState* ctx)
{
    LapWatch& w = s_lap;
    if (g_psx_lap_fresh) {  // a new watch since the last measure
        g_psx_lap_fresh = 0;
        w.have = false;
        g_psx_lap_cooldown = 0;
    }
    const uint64_t now = psx_cycle_count, synced = psx_devices_synced_cycle(), insns = g_dirty_ram_insns_run;
    const LapCounts counts = lap_counts();
    const uint32_t checks = g_psx_lap_mid + 1;
    uint32_t polls[PSX_LAP_POLLS_MAX];
    std::memcpy(polls, g_psx_lap_mid_pc, sizeof g_psx_lap_mid_pc);  // those past the lap's middle are overwritten or unused
    polls[checks - 1] = g_psx_lap_pc;
    g_psx_lap_entry = s_irq_path_entry;
    g_psx_lap_mid = 0;
    const LapChecks kind = lap_checks(ctx);
    if (kind == LapChecks::kOther || psx_in_device_service || g_ls_mode || g_precise_mode || g_psx_call_bail || g_idle_note_suppress ||
        !lap_skip_enabled()) {
        g_psx_lap_pc = 0;
        return;
    }
    if (g_psx_lap_cooldown) {  // lap_note takes this step in line in the common case
        g_psx_lap_cooldown--;
        return;
    }
    // A catch-up between the polls may have changed what the loop reads.
    const int32_t diff = w.have && synced == w.synced ? lap_diff(ctx, w.state) : -2;
    if (diff == -2 || ctx->muldiv_ready_cycle > w.cycle || ctx->gte_ready_cycle > w.cycle) {
        // The state changed over a lap: no snapshot until the cooldown has
        // run out (the watch then starts again from a fresh one).
        const bool cool = w.have && synced == w.synced;
        if (cool) g_psx_lap_cooldown = kLapCooldown;
        else lap_take(ctx, &w.state);
        w.have = !cool;
        w.streak = 0;
        w.quantum = 0;
    } else {
        const uint64_t q = now - w.cycle, d = insns - w.insns;
        const LapCounts per = lap_rise(counts, w.counts);
        const uint32_t reg = diff > 0 ? (uint32_t)diff : 0, delta = reg ? ctx->gpr[reg] - w.state.gpr[reg] : 0;
        if (q != 0 && q == w.quantum && d == w.insns_per_lap && checks == w.checks && per == w.per_lap &&
            reg == w.reg && delta == w.delta && kind == w.kind) {
            if (w.streak < kLapSkipFrom) w.streak++;
        } else {
            w.quantum = q;
            w.insns_per_lap = d;
            w.checks = checks;
            w.per_lap = per;
            w.reg = reg;
            w.delta = delta;
            w.kind = kind;
            w.streak = q != 0;
        }
        if (reg) w.state.gpr[reg] = ctx->gpr[reg];
    }
    w.cycle = now;
    w.synced = synced;
    w.insns = insns;
    w.counts = counts;
    if (w.streak < kLapSkipFrom || psx_next_service_cycle <= now) return;

    // Every skipped lap's commits and its checks lie before the service
    // deadline, so no catch-up runs in them (and each read stays settled);
    // and none of their checks is the one that runs the polls.
    const uint64_t q = w.quantum;
    const uint64_t to_deadline = (psx_next_service_cycle - 1 - now) / q;
    // A handler's checks run no polls.
    const uint64_t to_polls = kind == LapChecks::kHandler
                                  ? to_deadline
                                  : ((uint64_t)(kPollEvery + 1) - (s_fast_maintenance & kPollEvery) - 1) / checks;
    uint64_t n = to_deadline < to_polls ? to_deadline : to_polls;
    PsxLapRead reads[PSX_LAP_READ_LOG];
    if (!lap_reads(w.per_lap.reads, reads)) n = 0;
    n = lap_read_limit(w, reads, n);
    if (n != 0 && w.reg) {
        const uint64_t laps = psx_lap_countdown_laps(ctx, g_psx_lap_pc, polls, checks, reads,
                                                     (uint32_t)w.per_lap.reads, w.reg, w.delta);
        if (laps == 0) {
            // A countdown the skip cannot follow.
            g_psx_lap_cooldown = kLapCooldown;
            w.have = false;
            w.streak = 0;
            return;
        }
        if (laps < n) n = laps;
    }
    if (n == 0) return;
    psx_cycle_count += n * q;
    s_irq_path_entry += n * checks;
    if (kind != LapChecks::kHandler) {
        s_fast_maintenance += (uint32_t)(n * checks);
        (kind == LapChecks::kNone ? s_irq_path_fast_none : s_irq_path_fast_sr) += n * checks;
    }
    g_dirty_ram_insns_run += n * w.insns_per_lap;
    lap_repeat_reads(w, reads, n);
    if (w.reg) {
        ctx->gpr[w.reg] += (uint32_t)n * w.delta;
        w.state.gpr[w.reg] = ctx->gpr[w.reg];
    }
    g_psx_lap_skip_count++;
    g_psx_lap_skip_cycles += n * q;
    g_psx_lap_skip_laps += n;
    w.cycle = psx_cycle_count;
    w.insns = g_dirty_ram_insns_run;
    w.counts = lap_counts();
    g_psx_lap_entry = s_irq_path_entry;
    g_psx_lap_effects = lap_effects();
}


// The check after the flush, when the fast paths did not apply.
void check_rest(CPUState* ctx)
{
    const uint32_t resume = psx_irq_resume_pc();
    Suppression sup;
    bool flush_at_end = false;

    if (psx_netplay_active()) {
        if (resume) s_last_interrupt_check_pc = resume;
        if (!in_exception && !s_defer_switch_pending) {
            gpu_vblank_flush_present();
            flush_at_end = action_due(ctx);
        }
        if (!in_exception && pending() == 1 &&
            (s_last_interrupt_check_pc == kNetplayVblankWaitSites[0] ||
             s_last_interrupt_check_pc == kNetplayVblankWaitSites[1]))
            goto end;
    }

    s_irq_path_entry++;
    if (!in_exception && !s_defer_switch_pending && pending() && !interrupts_enabled(sr_of(ctx))) {
        s_irq_path_fast_sr++;
        fast_maintenance(ctx);
        goto end;
    }
    if (s_irq_idle_skip < 0) s_irq_idle_skip = psx_idle_skip_is_enabled();

    {
        bool full;
        if (in_exception) {
            if (!(sr_of(ctx) & kSrIec)) goto end;
            full = true;
        } else {
            const uint32_t s = soft_lines(ctx);
            if (!pending() && !s && !s_defer_switch_pending) {
                if (s_irq_idle_skip) {
                    s_last_interrupt_check_pc = resume;
                    s_last_interrupt_check_cycle = psx_get_cycle_count();
                    psx_idle_note_check(ctx, resume);
                }
                if (!pending()) {
                    s_irq_path_fast_none++;
                    fast_maintenance(ctx);
                    goto end;
                }
            }
            full = s_defer_switch_pending || (s && !pending());
        }

        s_last_interrupt_check_pc = resume;
        s_last_interrupt_check_cycle = psx_get_cycle_count();
        sup.raise();
        total_checks++;
        if (!full) {
            if ((total_checks & kPollEvery) == 0) run_polls(ctx, resume);
        } else {
            if ((total_checks & kPollEvery) == 0) {
                debug_server_poll();
                psx_exit_request_poll();
            }
            interrupts_service_scheduled_events();
            if (!pending()) psx_idle_note_check(ctx, s_last_interrupt_check_pc);
            if (!in_exception) {
                const uint32_t pc = s_last_interrupt_check_pc;
                savestate_poll(ctx, pc);
                psx_netplay_poll_snap(ctx, pc);
                psx_selfcheck_poll(ctx, pc);
                psx_rewind_poll(ctx, pc);
                if (s_defer_switch_pending && !run_deferred_switch(ctx, sup)) goto end;
                dispatch_count++;
            }
            if (i_stat != s_last_istat) {
                s_last_istat = i_stat;
                event_ring_record(4, 0);
            }
        }
        evaluate(ctx, sup);
    }

end:
    if (flush_at_end && !s_defer_switch_pending) gpu_vblank_flush_present();
    sup.lower();
}

__attribute__((noinline)) void check(CPUState* ctx)
{
    if (g_psx_guest_time_frozen) return;
    psx_cyc_batch_flush_inline();
    if (fast_check_done(ctx, psx_irq_resume_pc())) return;
    check_rest(ctx);
}

__attribute__((noinline)) void check_at(CPUState* ctx, uint32_t resume_pc)
{
    const uint32_t saved = s_compiled_interrupt_resume_pc;
    s_compiled_interrupt_resume_pc = resume_pc;
    psx_cyc_batch_flush_inline();
    if (!fast_check_done(ctx, psx_irq_resume_pc())) check_rest(ctx);
    s_compiled_interrupt_resume_pc = saved;
}

// A check inside a handler that runs with interrupts off (IEc clear), as
// the handler's own block exits make it: the whole sequence commits the
// batch, counts the entry and ends, since nothing can be delivered and no
// poll rides on it. Done here when the commit reaches no service deadline
// and nothing else would act (netplay, a slow charge mode, the idle-skip
// setting not read yet); false, having changed nothing, otherwise.
bool masked_handler_check_done(const CPUState* ctx)
{
    if (!in_exception || g_psx_netplay_session || s_irq_idle_skip < 0 || slow_charge_mode()) return false;
    return masked_handler_done(ctx);
}

}  // namespace

extern "C" {

uint64_t s_irq_path_entry, s_irq_path_fast_sr, s_irq_path_fast_none, s_irq_path_native_quiet;
// s_irq_idle_skip is an exit gate (runtime/exit_gates.cpp).

__attribute__((noinline)) void psx_block_exit_check_rest(CPUState* ctx, uint32_t next)
{
    if (!g_psx_guest_time_frozen && masked_handler_check_done(ctx)) {
        if (s_irq_idle_skip == 0) psx_irq_leaf::lap_note(ctx, resume_at(next));
        return;
    }
    psx_cyc_batch_flush();
    if (!g_psx_guest_time_frozen) check_at(ctx, next);
}

int32_t g_psx_lap_skip_enabled = -1;
uint32_t g_psx_lap_cooldown;
uint64_t g_psx_lap_skip_count = 0, g_psx_lap_skip_cycles = 0, g_psx_lap_skip_laps = 0;
uint64_t g_psx_poll_rounds = 0, g_psx_poll_round_cycle = 0;
uint32_t g_psx_lap_pc = 0;
uint64_t g_psx_lap_effects = 0, g_psx_lap_entry = 0;
uint8_t g_psx_lap_fresh = 1;
uint32_t g_psx_lap_mid = 0;
uint32_t g_psx_lap_mid_pc[PSX_LAP_POLLS_MAX - 1];

__attribute__((noinline)) void psx_lap_measure(CPUState* ctx, uint32_t) { lap_measure(ctx); }

void psx_check_interrupts(CPUState* ctx)
{
    if (g_psx_guest_time_frozen || leaf_check_done(ctx, psx_irq_resume_pc())) return;
    check(ctx);
}

void psx_check_interrupts_at(CPUState* ctx, uint32_t resume_pc)
{
    if (g_psx_guest_time_frozen || leaf_check_done(ctx, resume_at(resume_pc))) return;
    check_at(ctx, resume_pc);
}

void psx_block_exit_check(CPUState* ctx, uint32_t next)
{
    const psx_exit_gates::RuntimeWords g = psx_exit_gates::runtime_words();
    if (__builtin_expect(g.open(), 1)) {
        if (open_check_done(ctx)) {
            psx_irq_leaf::lap_note(ctx, resume_at(next));  // idle skipping is off
            return;
        }
    } else if (g.handler_only()) {
        if (psx_irq_leaf::masked_handler_done(ctx)) {
            psx_irq_leaf::lap_note(ctx, resume_at(next));  // idle skipping is off
            return;
        }
    } else if (!g_psx_guest_time_frozen) {
        const uint32_t resume = resume_at(next);
        if (gated_check_done(ctx, resume)) {
            if (s_irq_idle_skip == 0) psx_irq_leaf::lap_note(ctx, resume);
            return;
        }
    }
    psx_block_exit_check_rest(ctx, next);
}

int psx_check_interrupts_quiet(CPUState* ctx, uint32_t pc) { return psx_irq_leaf::quiet_check(ctx, pc); }

void psx_check_interrupts_dispatch_entry(CPUState* ctx, uint32_t pc)
{
    if (psx_interrupts_checked_at_current_cycle(pc)) return;
    psx_check_interrupts_at(ctx, pc);
}

int psx_interrupts_checked_at_current_cycle(uint32_t pc) { return psx_irq_leaf::checked_at_current_cycle(pc); }

int psx_interrupt_delivery_needed(CPUState* ctx)
{
    if (g_psx_guest_time_frozen) return 0;
    if (s_defer_switch_pending) {
        s_need_defer++;
        return 1;
    }
    if (!pending() && !soft_lines(ctx)) {
        s_skip_none++;
        return 0;
    }
    if (!interrupts_enabled(sr_of(ctx))) {
        s_skip_sr++;
        return 0;
    }
    if (cooldown_running(psx_get_cycle_count())) {
        s_skip_cooldown++;
        return 0;
    }
    if (in_exception && nested_refused()) {
        s_skip_nested++;
        return 0;
    }
    s_need_irq++;
    return 1;
}

uint32_t cycles_to_next_event(void)
{
    const uint32_t m = i_mask;
    uint32_t e = (m & 1) ? interrupts_cycles_to_vblank() : 0xFFFFFFFFu;
    const uint32_t q[] = {timers_cycles_to_irq(m), cdrom_cycles_to_irq(m), dma_cycles_to_irq(m), sio_cycles_to_irq(m)};
    for (uint32_t v : q)
        if (v < e) e = v;
    return e;
}

int psx_irq_arm_compiled_resume_pc(uint32_t pc)
{
    if (pc == 0) return 1;
    if (pc & 3) return 0;
    s_compiled_interrupt_resume_pc = pc;
    s_last_interrupt_check_pc = pc;
    return 1;
}

void psx_irq_clear_resume_latches(void)
{
    s_compiled_interrupt_resume_pc = 0;
    s_last_interrupt_check_pc = 0;
    s_last_interrupt_check_cycle = UINT64_MAX;
}

void psx_irq_idle_skip_setting_changed(void) { s_irq_idle_skip = -1; }

uint32_t psx_last_irq_check_pc(void) { return s_last_interrupt_check_pc; }
uint32_t psx_compiled_irq_resume_pc(void) { return s_compiled_interrupt_resume_pc; }
uint64_t psx_last_irq_check_cycle(void) { return s_last_interrupt_check_cycle; }
uint64_t psx_interrupt_total_checks(void) { return total_checks; }
uint32_t psx_interrupt_fast_maintenance(void) { return s_fast_maintenance; }

int defer_switch_enabled(void)
{
    static int enabled = -1;
    if (enabled < 0) {
        const char* v = std::getenv("PSX_DEFER_SWITCH");
        enabled = (v && v[0] == '0') ? 0 : 1;
    }
    return enabled;
}

void psx_interrupt_delivery_diag(uint64_t* need_defer, uint64_t* need_irq, uint64_t* skip_none, uint64_t* skip_sr,
                                 uint64_t* skip_cooldown, uint64_t* skip_nested)
{
    if (need_defer) *need_defer = s_need_defer;
    if (need_irq) *need_irq = s_need_irq;
    if (skip_none) *skip_none = s_skip_none;
    if (skip_sr) *skip_sr = s_skip_sr;
    if (skip_cooldown) *skip_cooldown = s_skip_cooldown;
    if (skip_nested) *skip_nested = s_skip_nested;
}

void psx_interrupt_check_path_diag(uint64_t* entry, uint64_t* fast_sr, uint64_t* fast_none, uint64_t* checks,
                                   uint64_t* eval, uint64_t* delivered)
{
    if (entry) *entry = s_irq_path_entry;
    if (fast_sr) *fast_sr = s_irq_path_fast_sr;
    if (fast_none) *fast_none = s_irq_path_fast_none + s_irq_path_native_quiet;
    if (checks) *checks = total_checks;
    if (eval) *eval = s_irq_path_eval;
    if (delivered) *delivered = g_irq_deliver_count;
}

}  // extern "C"

uint32_t psx_irq_resume_pc(void)
{
    return g_dirty_safe_resume_pc ? g_dirty_safe_resume_pc : s_compiled_interrupt_resume_pc;
}
