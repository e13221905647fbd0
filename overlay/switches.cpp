// The levers over native overlay code: native execution on or off, a block
// list of entries that must stay interpreted, the load freeze, and the policy
// deciding how often the interrupt checks native code makes at its block
// exits may run the runtime's interrupt safe point. Settings come from the
// environment once, at loader start-up; the debug server changes them later.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "overlay/loader_internal.h"
#include "overlay/native_calls.h"
#include "overlay/overlay_dispatch.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/exit_gates.h"
#include "runtime/idle_skip.h"
#include "runtime/interrupt_leaf.h"
#include "runtime/interrupts.h"

int32_t g_overlay_native_calls_on = 0;  // the loader starts inactive

namespace ovl {

int g_native_exec = 1;

int g_inline_runs_on = 0;

void inline_runs_sync(void)
{
    g_inline_runs_on = g_overlay_native_calls_on && !g_diff_mode && g_native_block_count == 0 && g_choice_memory &&
                               g_hot_on == 0 && !g_irq_post_pump
                           ? 1
                           : 0;
}

void native_exec_put(int on)
{
    g_native_exec = on;
    g_overlay_native_calls_on = g_active && on ? 1 : 0;
    inline_runs_sync();
}

void loader_active_put(void)
{
    g_active = 1;
    g_overlay_native_calls_on = g_native_exec ? 1 : 0;
    inline_runs_sync();
}
// g_irq_suppress, g_irq_budget and s_irq_no_cdrom are exit gates
// (runtime/exit_gates.cpp).
uint32_t g_irq_rate = 0;
uint64_t g_irq_calls = 0, g_irq_suppressed = 0;
int64_t g_irq_last_check = -1;
int g_irq_post_pump = 0;
int g_bad_entry_flag = 0;
int g_native_block_count = 0;

namespace {

int s_load_freeze = 0;
int s_irq_defer_cdrom = 0;
uint32_t s_block[64];
uint64_t s_block_hits = 0;
uint64_t s_skip_unit = 0, s_skip_suppress = 0, s_skip_none = 0, s_skip_status = 0, s_skip_delivery = 0,
         s_enter = 0;
uint32_t s_bad_owner = 0, s_bad_pc = 0;
uint64_t s_bad_count = 0;
int s_unit_defer = -1;

constexpr uint32_t kCdromLine = 1u << 2;

bool setting_set(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v && *v != '0';
}

bool setting_number(const char* name, uint32_t* out)
{
    const char* v = std::getenv(name);
    if (!v || !*v) return false;
    *out = (uint32_t)std::strtoul(v, nullptr, 0);
    return true;
}

// Batch cycles whose device service is due are committed even when the
// check itself is skipped, so devices keep running inside native loops.
// True when it committed them.
inline bool flush_if_due(void)
{
    const uint32_t b = g_psx_cyc_batch;
    if (__builtin_expect(b != 0, 0) && psx_in_device_service == 0 &&
        (psx_next_service_cycle == 0 || psx_cycle_count + b >= psx_next_service_cycle)) {
        psx_cyc_batch_flush();
        return true;
    }
    return false;
}

// commit_reaches_deadline(b) with every exit gate at rest: no device service
// runs.
inline bool due_at_rest(uint32_t b) { return b != 0 && psx_cycle_count + b >= psx_next_service_cycle; }

// Gates 1-3. True when the check is skipped.
__attribute__((noinline)) bool gated_slow(void)
{
    if (g_call_unit_depth >= 1) {
        s_skip_unit++;
        return true;
    }
    bool suppressed = g_in_shadow != 0;
    if (!suppressed && g_irq_suppress) {
        g_irq_calls++;
        suppressed = g_irq_rate == 0 || g_irq_calls % g_irq_rate != 0;
    }
    if (!suppressed && s_irq_no_cdrom) suppressed = (i_stat & i_mask) == kCdromLine;
    if (!suppressed && g_irq_budget) {
        const uint64_t now = psx_get_cycle_count();
        if (g_irq_last_check >= 0 && now - (uint64_t)g_irq_last_check < g_irq_budget)
            suppressed = true;
        else
            g_irq_last_check = (int64_t)now;
    }
    if (suppressed) {
        g_irq_suppressed++;
        s_skip_suppress++;
    }
    return suppressed;
}

// Nothing armed (the common case) lets every check through gates 1-3
// without counting, in one test.
inline bool gated(void)
{
    if (__builtin_expect(((uint32_t)g_call_unit_depth | (uint32_t)g_in_shadow | (uint32_t)g_irq_suppress |
                          (uint32_t)s_irq_no_cdrom | g_irq_budget) == 0,
                         1))
        return false;
    return gated_slow();
}

// Gates 4-6, counted; true when the check would deliver.
__attribute__((noinline)) bool classify_pending(const CPUState* ctx)
{
    if ((ctx->cop0[PSX_COP0_SR] & 0x401u) != 0x401u) {
        s_skip_status++;
        return false;
    }
    if (!psx_interrupt_delivery_needed(const_cast<CPUState*>(ctx))) {
        s_skip_delivery++;
        return false;
    }
    s_enter++;
    return true;
}

inline bool classify(const CPUState* ctx)
{
    if (__builtin_expect(!(i_stat & i_mask), 1)) {
        s_skip_none++;
        return false;
    }
    return classify_pending(ctx);
}

// The resume address lies inside the innermost running candidate. Only the
// idle-loop detector reads the suppression this decides, so while idle
// skipping is known to be off (0; -1 is not read yet) nothing is looked up.
inline bool resumes_inside(const CPUState* ctx, uint32_t resume)
{
    if (g_idle_skip_enabled == 0) return false;
    if (resume == ctx->gpr[PSX_REG_RA]) return true;
    if (g_active_depth < 1 || g_active_depth > 64) return false;
    const OverlayCandidate& k = g_cand[g_active_stack[g_active_depth - 1]];
    if ((resume & 0xE0000000u) != k.segment) return false;
    const uint32_t p = resume & 0x1FFFFFFFu;
    for (int r = 0; r < k.range_count; r++)
        if (p >= k.range_start[r] && (uint64_t)p < (uint64_t)k.range_start[r] + k.range_length[r]) return true;
    return false;
}

// The check after the gates, with the CD-ROM line held back when deferred.
template <typename Check>
inline void check_holding_cdrom(bool entered, Check check)
{
    const bool hold_cdrom = entered && s_irq_defer_cdrom && (i_stat & kCdromLine);
    if (hold_cdrom) i_stat &= ~kCdromLine;
    check();
    if (hold_cdrom) i_stat |= kCdromLine;
}

__attribute__((noinline)) void check_at_quietly(CPUState* ctx, uint32_t resume_pc, bool entered)
{
    check_holding_cdrom(entered, [&] {
        const bool quiet = resumes_inside(ctx, resume_pc);
        if (quiet) g_idle_note_suppress++;
        psx_block_exit_check(ctx, resume_pc);
        if (quiet) g_idle_note_suppress--;
    });
}

// The wrapper's whole sequence, for every case its common one leaves.
__attribute__((noinline)) void ci_at_sequence(CPUState* ctx, uint32_t resume_pc)
{
    const bool flushed = flush_if_due();
    if (gated()) return;
    if (__builtin_expect(!(i_stat & i_mask), 1)) {
        s_skip_none++;
        if (__builtin_expect(g_idle_skip_enabled == 0, 1)) {
            // Not flushed: the batch's commit was just seen to reach no
            // deadline (the gates change none of what that test reads).
            if (__builtin_expect(!flushed, 1))
                psx_irq_leaf::block_exit_check</*kNonePending=*/true, /*kBatchNotDue=*/true>(ctx, resume_pc);
            else
                psx_irq_leaf::block_exit_check</*kNonePending=*/true>(ctx, resume_pc);
            return;
        }
        check_at_quietly(ctx, resume_pc, false);
        return;
    }
    const bool entered = classify_pending(ctx);
    if (!entered && g_idle_skip_enabled == 0) {
        psx_block_exit_check(ctx, resume_pc);
        return;
    }
    check_at_quietly(ctx, resume_pc, entered);
}

}  // namespace

bool unit_defer_enabled(void)
{
    if (s_unit_defer < 0) {
        const char* v = std::getenv("PSX_OVERLAY_UNIT_DEFER");
        s_unit_defer = v && (*v == '0' || *v == 'n' || *v == 'N') ? 0 : 1;
    }
    return s_unit_defer != 0;
}

void read_settings(void)
{
    if (const char* v = std::getenv("PSX_NATIVE_BLOCK"); v && *v) {
        int seeded = 0;
        const char* s = v;
        while (*s) {
            while (*s == ' ' || *s == '\t' || *s == ',') s++;
            if (!*s) break;
            char* end = nullptr;
            const uint32_t a = (uint32_t)std::strtoul(s, &end, 0);
            if (end == s) {
                while (*s && *s != ' ' && *s != '\t' && *s != ',') s++;
                continue;
            }
            s = end;
            if (a == 0) continue;
            const int before = g_native_block_count;
            if (overlay_loader_native_block_add(a) > before) seeded++;
        }
        log("PSX_NATIVE_BLOCK seeded %d native-block entr%s from '%s'", seeded, seeded == 1 ? "y" : "ies", v);
    }
    if (setting_set("PSX_OVERLAY_NATIVE_OFF")) {
        native_exec_put(0);
        log("PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
    }
    uint32_t n = 0;
    if (setting_set("PSX_OVERLAY_IRQ_SUPPRESS")) {
        overlay_loader_set_irq_suppress(1, 0);
        log("PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot");
    } else if (setting_number("PSX_OVERLAY_IRQ_RATELIMIT", &n)) {
        overlay_loader_set_irq_suppress(1, n ? n : 1);
        log("PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every %u call(s)", g_irq_rate);
    }
    if (setting_number("PSX_OVERLAY_IRQ_BUDGET", &n) && n) {
        g_irq_budget = n;
        log("PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every %u guest cycle(s)", n);
    }
    if (setting_set("PSX_OVERLAY_IRQ_NO_CDROM")) {
        s_irq_no_cdrom = 1;
        log("PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed");
    }
    if (setting_set("PSX_OVERLAY_IRQ_DEFER_CDROM")) {
        s_irq_defer_cdrom = 1;
        log("PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred");
    }
    if (setting_set("PSX_OVERLAY_IRQ_POST_PUMP")) {
        g_irq_post_pump = 1;
        inline_runs_sync();
        log("PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled");
    }
    if (setting_set("PSX_OVERLAY_DIFF")) {
        g_diff_mode = 1;
        inline_runs_sync();
    }
    if (setting_number("PSX_OVERLAY_DIFF_ADDR", &n)) g_diff_addr = n;
}

}  // namespace ovl

using namespace ovl;

extern "C" {

// g_call_unit_depth (overlay/overlay_loader.h) is raised around a native call
// made from the interpreter's fetch path while unit deferral is on: native
// interrupt checks wait for the interpreter.

void overlay_loader_set_native_exec(int on) { native_exec_put(on ? 1 : 0); }
int overlay_loader_get_native_exec(void) { return g_native_exec; }
void overlay_loader_set_load_freeze(int on) { s_load_freeze = on ? 1 : 0; }
int overlay_loader_load_frozen(void) { return s_load_freeze; }
int overlay_loader_call_unit_depth(void) { return g_call_unit_depth; }

int overlay_loader_native_block_add(uint32_t addr)
{
    const uint32_t a = addr & 0x1FFFFFFFu;
    for (int i = 0; i < g_native_block_count; i++)
        if (s_block[i] == a) return g_native_block_count;
    if (g_native_block_count >= 64) return -1;
    s_block[g_native_block_count++] = a;
    inline_runs_sync();
    return g_native_block_count;
}

void overlay_loader_native_block_clear(void)
{
    g_native_block_count = 0;
    s_block_hits = 0;
    inline_runs_sync();
}

int overlay_loader_native_block_list(uint32_t* out, int max)
{
    for (int i = 0; out && i < g_native_block_count && i < max; i++) out[i] = s_block[i];
    return g_native_block_count;
}

uint64_t overlay_loader_native_block_hits(void) { return s_block_hits; }

int overlay_native_blocked(uint32_t addr)
{
    const uint32_t a = addr & 0x1FFFFFFFu;
    for (int i = 0; i < g_native_block_count; i++)
        if (s_block[i] == a) {
            s_block_hits++;
            return 1;
        }
    return 0;
}

void overlay_ci_wrapper(CPUState* ctx)
{
    flush_if_due();
    if (gated()) return;
    const bool entered = classify(ctx);
    check_holding_cdrom(entered, [&] { psx_check_interrupts(ctx); });
}

// Called at every block exit of native code. The common case, every exit gate
// at rest (no switch armed, idle skipping known off, no handler, nothing the
// runtime's check would act on), a batch whose commit reaches no deadline and
// nothing pending, is the runtime's block-exit check, its leaf case in line.
void overlay_ci_at_wrapper(CPUState* ctx, uint32_t resume_pc)
{
    using namespace psx_irq_leaf;
    const bool at_rest = psx_exit_gates::all_at_rest();
    if (__builtin_expect(at_rest, 1) && !due_at_rest(g_psx_cyc_batch) && !(i_stat & i_mask)) {
        s_skip_none++;
        if (__builtin_expect(open_check_done</*kNonePending=*/true, /*kBatchNotDue=*/true>(ctx), 1)) return;
        psx_block_exit_check_rest(ctx, resume_pc);
        return;
    }
    ci_at_sequence(ctx, resume_pc);
}

namespace {

// The charging exit's general case, out of line (as its other calls are, each
// a tail call) so that its common case needs no frame.
__attribute__((noinline)) int charge_then_exit(CPUState* ctx, uint32_t resume_pc, uint32_t n)
{
    if (n) psx_cyc_charge(n);
    overlay_ci_at_wrapper(ctx, resume_pc);
    return 0;
}

// The at-rest case with the batch b (the count added) whose commit reaches a
// deadline, or with a line pending: the whole sequence.
__attribute__((noinline)) int charged_sequence(CPUState* ctx, uint32_t resume_pc, uint32_t b)
{
    g_psx_cyc_batch = b;
    ci_at_sequence(ctx, resume_pc);
    return 0;
}

// The at-rest case with nothing pending whose lines test declined: the
// check's slow part.
__attribute__((noinline)) int charged_check_rest(CPUState* ctx, uint32_t resume_pc, uint32_t b)
{
    g_psx_cyc_batch = b;
    s_skip_none++;
    psx_block_exit_check_rest(ctx, resume_pc);
    return 0;
}

}  // namespace

// A block exit of native code with the cycles its code counted since it last
// charged any (n): psx_cyc_charge(n) and overlay_ci_at_wrapper in one call.
// With every exit gate at rest no slow charge mode and no local accumulator
// is on and no device service runs, so inside a translated function the
// charge is the add to the batch the commit takes next. 1 when that case's
// quiet commit was all that ran (its skip-none count is the check's
// native-quiet count, native_lines_quiet).
// The batch with the count added (b) is stored only where a call reads it:
// the quiet commit leaves the batch empty either way.
int overlay_ci_at_charge_wrapper(CPUState* ctx, uint32_t resume_pc, uint32_t n)
{
    using namespace psx_irq_leaf;
    if (__builtin_expect(psx_exit_gates::all_at_rest() && g_psx_cyc_bb_defer > 0, 1)) {
        const uint32_t b = g_psx_cyc_batch + n;
        if (__builtin_expect(b >= n, 1)) {
            // The two cases of commit_quietly apart, so that neither tests b twice.
            if (__builtin_expect(b != 0, 1)) {
                const uint64_t at = psx_cycle_count + b;
                if (__builtin_expect(at >= psx_next_service_cycle || (i_stat & i_mask), 0))
                    return charged_sequence(ctx, resume_pc, b);
                if (__builtin_expect(!native_lines_quiet(ctx), 0)) return charged_check_rest(ctx, resume_pc, b);
                g_psx_cyc_batch = 0;
                g_psx_cyc_batch_limit = 0;
                psx_cycle_count = at;
                return 1;
            }
            if (__builtin_expect(i_stat & i_mask, 0)) return charged_sequence(ctx, resume_pc, 0);
            if (__builtin_expect(!native_lines_quiet(ctx), 0)) return charged_check_rest(ctx, resume_pc, 0);
            return 1;
        }
    }
    return charge_then_exit(ctx, resume_pc, n);
}

void overlay_loader_set_irq_suppress(int on, uint32_t rate)
{
    g_irq_suppress = on ? 1 : 0;
    g_irq_rate = rate;
    g_irq_calls = 0;
    g_irq_suppressed = 0;
}

void overlay_loader_get_irq_suppress(int* on, uint32_t* rate, uint64_t* suppressed)
{
    if (on) *on = g_irq_suppress;
    if (rate) *rate = g_irq_rate;
    if (suppressed) *suppressed = g_irq_suppressed;
}

void overlay_loader_get_ci_skip_diag(uint64_t* unit, uint64_t* suppress, uint64_t* none, uint64_t* status,
                                     uint64_t* delivery, uint64_t* enter)
{
    if (unit) *unit = s_skip_unit;
    if (suppress) *suppress = s_skip_suppress;
    if (none) *none = s_skip_none + s_irq_path_native_quiet;
    if (status) *status = s_skip_status;
    if (delivery) *delivery = s_skip_delivery;
    if (enter) *enter = s_enter;
}

void psx_native_bad_entry(CPUState*, uint32_t owner, uint32_t pc)
{
    g_bad_entry_flag = 1;
    s_bad_owner = owner;
    s_bad_pc = pc;
    s_bad_count++;
}

void overlay_loader_bad_entry_stats(uint32_t* owner, uint32_t* pc, uint64_t* count)
{
    if (owner) *owner = s_bad_owner;
    if (pc) *pc = s_bad_pc;
    if (count) *count = s_bad_count;
}

}  // extern "C"
