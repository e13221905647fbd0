// Render-pass transactions, the guest side: argument and status checks, the
// checkpoint around the plug-in's callback, guest time frozen with a cycle
// budget whose overrun leaves the callback with a long jump, the optional
// check that the restore was exact, faults with a per-session cut-off, and
// the statistics.
//
// No object with a destructor may live in a frame between the _setjmp of
// render_transaction and the watchdog's _longjmp: everything a pass keeps is
// in statics.
#include <setjmp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/render_pose.h"
#include "cpu/ls_shadow.h"
#include "cpu/precise_slice.h"
#include "debug/debug_server.h"
#include "frontend/frontend_services.h"
#include "frontend/netplay.h"
#include "overlay/overlay_loader.h"
#include "render_gl/gl_renderer.h"
#include "render_gl/render_pass.h"
#include "render_gl/render_pass_txn.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/dma.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "runtime/translated_unit.h"
#include "savestate/rewind.h"
#include "savestate/selfcheck.h"

namespace {

RenderPassStats s_stats;
// The record of the latest attempt. It is rewritten at the start of each transaction, and fail()
// copies it into the statistics.
RenderPassAttempt s_attempt;
uint64_t s_attempt_serial = 0;
// Moves on when a generation opens or the serial is advanced. Freshness compares it, so a new plan
// stops the next pass from reusing the back end's backups.
uint64_t s_plan_serial = 0;
uint32_t s_plan_period = 0;
// Set by render_pass_open_generation and cleared once a pass of either kind has begun in the back
// end. A refusal before that point leaves it set for the next try.
int s_open_generation = 0;

// Right after the last restore: a pass that finds all three unchanged (and no
// generation open) is fresh, and the back end may reuse its backups.
int s_restored_valid = 0;
uint64_t s_restored_plan = 0, s_restored_cycle = 0, s_restored_stores = 0;

// Non-zero from the checkpoint until the machine is restored, so a pass requested from inside a
// callback is refused as busy.
int s_nesting = 0;
CPUState* s_pass_cpu = nullptr;
// Set only while run_callback's frame is live. Jumping to s_abort_jmp after that frame has
// returned would be undefined behaviour.
int s_abort_armed = 0;
jmp_buf s_abort_jmp;
PsxCycleWindow s_freeze;
int s_netplay_allowed = 0;
int s_verify = -1;
uint64_t s_watchdog = 0;
double s_ms_per_tick = 0.0;
int s_pass_ok = 0;  // the callback's result, also written on the abort path

// In guest cycles. The environment variable can lower this budget but not raise it.
constexpr uint64_t kWatchdogDefault = 8000000;
constexpr uint32_t kFaultLimit = 8;

// The factor is cached once it is positive. A frequency of 0 yields 0, so times read as 0 ms
// instead of dividing by zero, and the next call asks again.
double ms_per_tick(void)
{
    if (s_ms_per_tick <= 0.0) {
        const uint64_t f = gl_renderer_perf_frequency();
        s_ms_per_tick = f ? 1000.0 / (double)f : 0.0;
    }
    return s_ms_per_tick;
}

// The first sample is taken whole, and later ones weigh a tenth: 2.0 followed by 3.0 gives 2.1.
void average(double* avg, double sample) { *avg = *avg <= 0.0 ? sample : 0.9 * *avg + 0.1 * sample; }

// Returns 0 so that a refusal can be recorded and returned in one statement. The reason pointer is
// stored, not copied, so the text must outlive the attempt record.
int fail(uint32_t status, const char* reason)
{
    s_attempt.status = status;
    s_attempt.reason = reason;
    s_stats.last_failure = s_attempt;
    return 0;
}

// A negative eye means a plain pass. Only the stereo end reports whether the picture was kept; the
// plain path returns 1, so its outcome rests on the callback's result alone.
int transaction_end(int eye, uint32_t value, int ok)
{
    if (eye >= 0) return gl_renderer_stereo_end(eye, ok);
    gl_renderer_pass_end(value, ok);
    return 1;
}

// Called when the frozen pass exceeds its cycle budget. While armed it does not return: control
// leaves the callback for the _setjmp in run_callback, skipping every frame in between, so cleanup
// after the jump is left to render_transaction. The flag is dropped before the jump so that the
// target is used once.
void watchdog_overrun(uint64_t)
{
    ++s_stats.watchdog_overruns;
    s_stats.watchdog_fired = 1;
    if (s_stats.watchdog_overruns <= 4 && s_pass_cpu)
        std::fprintf(stderr, "quarrin: render pass watchdog pc=0x%08X function=0x%08X ra=0x%08X last_store=0x%08X\n",
                     s_pass_cpu->pc, g_debug_current_func_addr, s_pass_cpu->gpr[31], g_debug_last_store_pc);
    if (s_abort_armed) {
        s_abort_armed = 0;
        _longjmp(s_abort_jmp, 1);
    }
}

// The callback under the abort target. Returns 0 after a watchdog abort.
// Kept out of render_transaction so that the jump lands in a frame that
// holds nothing but scalars set before the _setjmp.
int run_callback(CPUState* cpu, RenderPassCallback callback, void* user, uint32_t value)
{
    // The jump arrives here as a second return with a non-zero value. The buffer is filled anew
    // for each pass because it is valid only while this call is on the stack.
    if (_setjmp(s_abort_jmp) != 0) return 0;
    s_pass_cpu = cpu;
    s_abort_armed = 1;
    // Kept in a static because a non-volatile local changed after _setjmp has an indeterminate
    // value once _longjmp returns.
    s_pass_ok = callback(cpu, user, value) != 0;
    s_abort_armed = 0;
    return 1;
}

}  // namespace

extern "C" {

// The environment is read once and the answer kept. Unset, empty or anything starting with 0 means
// off, so "01" is off too.
int verify_on(void)
{
    if (s_verify < 0) {
        const char* v = std::getenv("PSX_RENDER_PASS_VERIFY");
        s_verify = v && *v && *v != '0' ? 1 : 0;
    }
    return s_verify;
}

// The environment is read on the first call. Accepted are whole decimal numbers from 1000 up to
// just below the default: "50000" passes, while "5e4" stops at the e and is ignored. Testing the
// first character for a digit also rejects "-5", which strtoull would convert to a huge value.
uint64_t watchdog_cycles(void)
{
    if (s_watchdog == 0) {
        s_watchdog = kWatchdogDefault;
        const char* v = std::getenv("PSX_RENDER_PASS_WATCHDOG");
        if (v && *v >= '0' && *v <= '9') {
            char* end = nullptr;
            const unsigned long long n = std::strtoull(v, &end, 10);
            if (*end == 0 && n >= 1000 && n < kWatchdogDefault) {
                s_watchdog = n;
                std::printf("quarrin: render pass watchdog lowered to %llu guest cycles (PSX_RENDER_PASS_WATCHDOG)\n",
                            n);
                std::fflush(stdout);
            }
        }
    }
    return s_watchdog;
}

// Counts and reports a pass that leaked or overran. The detail text has to be printed before it is
// cleared below. The session cut-off compares the sum of overruns and out-of-rectangle writes with
// the limit, so 3 of one and 5 of the other disable passes; ordinary callback failures do not
// count.
void note_fault(const char* reason)
{
    ++s_stats.faults;
    const char* detail = render_pass_abort_detail();
    if (s_stats.faults <= 4)
        std::fprintf(stderr, "quarrin: render pass rolled back (%s%s%s)\n", reason,
                     *detail ? "; restored skipped exits: " : "", detail);
    render_pass_abort_detail_clear();
    if (s_stats.watchdog_overruns + s_stats.out_of_rect_writes >= kFaultLimit && !s_stats.disabled) {
        s_stats.disabled = 1;
        std::fprintf(stderr, "quarrin: render passes disabled for this session after %u faults\n", kFaultLimit);
    }
}

// Gives the first reason that applies, so the order of the tests decides what a caller sees: a
// disabled session reports that even while netplay is active. The same test guards a transaction
// and answers the plug-in's status query.
uint32_t transaction_status(int stereo)
{
    if (s_stats.disabled) return RENDER_PASS_DISABLED;
    // The netplay permission lifts only the first condition. A netplay resimulation is refused
    // even when it is set.
    if ((psx_netplay_active() && !s_netplay_allowed) || psx_netplay_is_resimulating() ||
        psx_selfcheck_resim_active() || psx_rewind_is_open() || g_ls_mode != 0 || g_ls_replay_active)
        return RENDER_PASS_EXCLUDED;
    if (psx_presentation_fast_forward()) return RENDER_PASS_FAST_FORWARD;
    const int backend = stereo ? gl_renderer_stereo_unavailable() : gl_renderer_pass_unavailable();
    if (backend) return (uint32_t)backend;
    if (s_nesting || g_psx_guest_time_frozen || psx_get_in_exception() || dma_gpu_linked_list_active())
        return RENDER_PASS_BUSY;
    return RENDER_PASS_OK;
}

// Runs one pass and puts the machine back; eye is -1 for a plain pass. Refusals before the back
// end begins have nothing to undo. From a successful begin onward each path must reach
// transaction_end, and after the checkpoint also checkpoint_restore and psx_cycle_freeze_end. The
// result is 1 only when the callback succeeded, nothing was written outside the rectangle and the
// back end kept the picture.
int render_transaction(CPUState* cpu, const RenderPassRequest* request, RenderPassCallback callback, void* user,
                       int eye)
{
    // 1. The attempt record.
    std::memset(&s_attempt, 0, sizeof s_attempt);
    ++s_stats.attempts;
    s_attempt.serial = ++s_attempt_serial;
    s_attempt.plan_serial = s_plan_serial;
    s_attempt.cycle = psx_cycle_count;
    // Copied ahead of the argument check so that a refused request still shows its values. A
    // request too short for the structure is not read past its size field, and the record stays
    // zero there.
    if (request && request->size >= sizeof(RenderPassRequest)) {
        s_attempt.value = request->value;
        s_attempt.size = request->size;
        s_attempt.x = request->x;
        s_attempt.y = request->y;
        s_attempt.w = request->w;
        s_attempt.h = request->h;
    }
    const int stereo = eye >= 0;
    // 2. Arguments.
    if (!request || !cpu || !callback || request->size < sizeof(RenderPassRequest) || !request->w || !request->h ||
        (!stereo && (request->value < 1 || request->value > 65535))) {
        ++s_stats.argument_failures;
        return fail(0, "arguments");
    }
    // 3. Status.
    if (const uint32_t status = transaction_status(stereo)) {
        ++s_stats.status_refusals;
        return fail(status, "status");
    }
    // 4. Guest time as it stands, freshness.
    if (g_overlay_flush_pending_cycles) g_overlay_flush_pending_cycles();
    // Recorded again because flushing the pending cycles may have moved the counter, and the
    // freshness test below compares the flushed value.
    s_attempt.cycle = psx_cycle_count;
    const uint64_t t0 = gl_renderer_perf_ticks();
    const int generation = !stereo && s_open_generation;
    // Two passes run back to back see the same plan serial, cycle and store count, so the second
    // is fresh. A change in any of the three means the surfaces or the machine may have moved on,
    // and the back end is told to save again.
    const int fresh = !generation && !s_open_generation && s_restored_valid && s_restored_plan == s_plan_serial &&
                      s_restored_cycle == psx_cycle_count && s_restored_stores == g_guest_store_count;
    const int x = request->x, y = request->y, w = request->w, h = request->h;
    const uint32_t value = request->value;
    // 5. The back end saves its surfaces.
    const int begun =
        stereo ? gl_renderer_stereo_begin(x, y, w, h, fresh) : gl_renderer_pass_begin(x, y, w, h, generation, s_plan_period, fresh);
    if (!begun) {
        gl_renderer_pass_begin_diag(&s_attempt.begin);
        ++s_stats.backend_refusals;
        return fail(s_attempt.begin.status, s_attempt.begin.failure ? s_attempt.begin.failure : "gl_begin");
    }
    // 6.
    s_open_generation = 0;
    // The baseline for this pass: a higher count after the callback means that it wrote outside
    // its rectangle.
    const uint64_t leaks0 = gl_renderer_pass_leaks();
    // 7. The checkpoint.
    if (!checkpoint_save(cpu)) {
        gl_renderer_pass_begin_diag(&s_attempt.begin);
        ++s_stats.checkpoint_failures;
        // The status is read before the back end is closed and so describes the moment of the
        // failure. The close is still needed, because the begin above succeeded.
        const uint32_t status = transaction_status(stereo);
        transaction_end(eye, 0, 0);
        const char* why = render_pass_checkpoint_failure();
        return fail(status, why ? why : "checkpoint");
    }
    // 8.
    const int verifying = verify_on();
    // Taken before the callback so that the hash after the restore can be compared with it.
    const uint64_t h1 = verifying ? state_hash(cpu) : 0;
    const uint64_t t1 = gl_renderer_perf_ticks();
    s_nesting = 1;
    const uint64_t c0 = psx_cycle_count;
    if (stereo) render_stereo_note_eye_start(eye, c0, h1);
    // 9. Guest time frozen under the watchdog's budget.
    psx_cycle_freeze_begin(&s_freeze, watchdog_cycles(), watchdog_overrun);
    const uint64_t frozen_at = psx_get_cycle_count();
    // 10. The callback.
    s_pass_ok = 0;
    if (run_callback(cpu, callback, user, value)) {
        if (!s_pass_ok) ++s_stats.callback_failures;
        // An unbalanced nesting fails a stereo eye, but for a plain pass it is only counted and
        // reported.
        if (verifying && !nesting_balanced()) {
            ++s_stats.verify_mismatches;
            if (stereo) s_pass_ok = 0;
            std::fprintf(stderr, "quarrin: RENDER PASS VERIFY mismatch (host nesting not balanced after the pass)\n");
        }
    } else {
        s_pass_ok = 0;
        // The jump skipped whatever would have flushed the batched cycles on a normal return, so
        // they are flushed here, before the pass's cycles are measured.
        if (g_overlay_flush_pending_cycles) g_overlay_flush_pending_cycles();
        if (nesting_describe(s_freeze.bb_defer) > 0) ++s_stats.unbalanced_aborts;
        // Saved now because note_fault clears the detail text at the end of the transaction.
        std::memcpy(s_stats.last_abort_detail, render_pass_abort_detail(), sizeof s_stats.last_abort_detail);
    }
    s_abort_armed = 0;
    // 11.
    s_stats.last_pass_cycles = psx_get_cycle_count() - frozen_at;  // charges still in the batch included
    if (stereo) {
        // Read before the restore below, while the view the callback set is still in place.
        int32_t view[3];
        gte_render_view_get(view);
        render_stereo_note_eye_view(eye, view);
    }
    const uint64_t t2 = gl_renderer_perf_ticks();
    s_pass_cpu = nullptr;
    // 12. The back end keeps or drops the picture and puts its surfaces back.
    const uint64_t leaks = gl_renderer_pass_leaks();
    // A leak drops the picture even when the callback reported success.
    const bool leaked = leaks != leaks0;
    int ok = 0;
    if (leaked) {
        s_stats.out_of_rect_writes += leaks - leaks0;
        transaction_end(eye, 0, 0);
    } else {
        // The back end is closed on success and failure alike; only a kept picture passes its
        // value on.
        const int ended = s_pass_ok ? transaction_end(eye, value, 1) : transaction_end(eye, 0, 0);
        ok = s_pass_ok && ended;
        if (stereo && !ended) render_stereo_fail_eye(eye, "eye_capture");
    }
    // 13. The machine put back.
    const uint64_t t3 = gl_renderer_perf_ticks();
    // The machine is restored while guest time is still frozen, and nesting drops last, so no new
    // pass can start on a half-restored state. The freshness marks are taken after the thaw
    // because the next pass compares them with the running counters.
    checkpoint_restore(cpu);
    psx_cycle_freeze_end(&s_freeze);
    s_nesting = 0;
    s_restored_valid = 1;
    s_restored_plan = s_plan_serial;
    s_restored_cycle = psx_cycle_count;
    s_restored_stores = g_guest_store_count;
    const uint64_t t4 = gl_renderer_perf_ticks();
    // 14.
    const double k = ms_per_tick();
    // With verification on, the first state hash falls into the begin time, so these averages rise
    // without the pass itself being slower.
    average(&s_stats.average_begin_ms, (double)(t1 - t0) * k);
    average(&s_stats.average_run_ms, (double)(t2 - t1) * k);
    average(&s_stats.average_end_ms, (double)(t3 - t2) * k);
    average(&s_stats.average_restore_ms, (double)(t4 - t3) * k);
    // 15. The restore checked.
    if (verifying) {
        const uint64_t h2 = state_hash(cpu);
        ++s_stats.verifications;
        // VRAM has its own check in the back end, beside the hash of the machine state.
        if (h2 != h1 || !gl_renderer_pass_verify_vram()) {
            ++s_stats.verify_mismatches;
            if (stereo) {
                ok = 0;
                render_stereo_fail_eye(eye, "restore_verify");
            }
            if (s_stats.verify_mismatches <= 8)
                std::fprintf(stderr, "quarrin: RENDER PASS VERIFY mismatch (state %016llx -> %016llx)\n",
                             (unsigned long long)h1, (unsigned long long)h2);
        }
    }
    // 16.
    const uint64_t total = gl_renderer_perf_ticks() - t0;
    s_stats.last_pass_ms = (double)total * k;
    average(&s_stats.average_pass_ms, s_stats.last_pass_ms);
    // Only plain passes feed the planner's cost model; a stereo eye's time would skew the estimate
    // for generated frames.
    if (!stereo) gl_renderer_pass_note_cost(total);
    // 17.
    if (ok)
        ++s_stats.successes;
    else if (leaked)
        note_fault("VRAM write outside the pass rect");
    else if (s_stats.watchdog_fired)
        note_fault("guest-cycle watchdog");
    // Cleared after the fault is attributed, or the next failing pass would be blamed on this
    // overrun.
    s_stats.watchdog_fired = 0;
    // 18.
    if (!stereo) gl_renderer_pass_service_presents();
    return ok;
}

void render_pass_get_stats(RenderPassStats* out)
{
    if (!out) return;
    *out = s_stats;
    // Dropped writes are counted in a global array outside s_stats, so they are merged into the
    // caller's copy here.
    std::memcpy(out->dropped_writes, g_render_pass_dropped_writes, sizeof out->dropped_writes);
}

void render_pass_get_attempt(RenderPassAttempt* out)
{
    if (out) *out = s_attempt;
}

// Also lifts the fault cut-off, since the disabled flag is part of the cleared statistics, and
// withdraws the netplay permission. The attempt and plan serials run on, and the settings read
// from the environment stay.
void render_pass_reset_session(void)
{
    s_netplay_allowed = 0;
    std::memset(&s_stats, 0, sizeof s_stats);
    std::memset(g_render_pass_dropped_writes, 0, sizeof g_render_pass_dropped_writes);
    s_open_generation = 0;
    s_restored_valid = 0;
    s_restored_plan = s_restored_cycle = s_restored_stores = 0;
    std::memset(&s_attempt, 0, sizeof s_attempt);
    render_stereo_reset_session();
    gl_renderer_stereo_reset();
    gl_renderer_pass_set_flip_shown(0);
}

int render_pass_netplay_enabled(void) { return s_netplay_allowed; }

int psx_mod_set_render_pass_netplay(int on)
{
    s_netplay_allowed = on ? 1 : 0;
    return 1;
}

uint64_t render_pass_plan_serial(void) { return s_plan_serial; }

// Changes the serial without opening a generation, which is enough to make the next pass not
// fresh.
void render_pass_advance_plan_serial(void) { ++s_plan_serial; }

// The next plain pass takes the open flag and hands this period to the back end.
void render_pass_open_generation(uint32_t period)
{
    ++s_plan_serial;
    s_plan_period = period;
    s_open_generation = 1;
}

void render_pass_close_generation(void) { s_open_generation = 0; }

// A plan that found presents but could afford no phase counts as empty. One that found none counts
// as neither kind.
void render_pass_note_plan(uint32_t candidates, uint32_t phases)
{
    s_stats.candidate_phases += candidates;
    if (phases) {
        ++s_stats.plans;
        s_stats.planned_phases += phases;
    } else if (candidates) {
        ++s_stats.empty_plans;
    }
}

int psx_mod_render_pass(CPUState* cpu, const RenderPassRequest* request, RenderPassCallback callback, void* user)
{
    return render_transaction(cpu, request, callback, user, -1);
}

uint32_t psx_mod_render_pass_status(void) { return transaction_status(0); }

// Works only inside a pass, where the checkpoint undoes what the guest code changes.
int psx_mod_run_guest_span(CPUState* cpu, uint32_t start, uint32_t end)
{
    if (!g_psx_render_pass_active) return 0;
    const int ok = dirty_ram_run_span(cpu, start, end, 1000000);
    ++(ok ? s_stats.spans_run : s_stats.spans_failed);
    return ok;
}

int psx_mod_render_view_offset(int32_t x, int32_t y, int32_t z)
{
    if (!g_psx_render_pass_active) return 0;
    const int32_t view[3] = {x, y, z};
    gte_render_view_set(view);
    return 1;
}

// Accepts a pose only as a whole: the checks all come before the set, so a refused one leaves the
// current view unchanged.
int psx_mod_render_view(const void* pose)
{
    if (!g_psx_render_pass_active || !pose) return 0;
    RenderPose p;
    std::memcpy(&p, pose, sizeof p);
    // The enabled field has to hold at least the structure's size, so a plain 1 is refused.
    if (p.enabled < (int32_t)sizeof(RenderPose)) return 0;
    for (int32_t m : p.m)
        if (m < -4096 || m > 4096) return 0;
    for (int32_t v : p.view)
        if (v < -65536 || v > 65536) return 0;
    if (p.proj_override != 0 && p.proj_override != 1) return 0;
    // The unsigned cast also rejects negative values: -1 becomes 0xFFFFFFFF.
    if ((uint32_t)p.proj_h > 0xFFFF) return 0;
    // The scales matter only with the projection override on; otherwise zero or negative values
    // pass.
    if (p.proj_override && (p.x_scale <= 0 || p.y_scale <= 0)) return 0;
    gte_render_pose_set(&p);
    return 1;
}

}  // extern "C"
