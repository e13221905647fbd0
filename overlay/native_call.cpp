// Guest calls from native overlay code, made on the host stack.
//
// Without this, a native function's `jal` ends its run: the dispatcher loop
// dispatches the callee, and when the callee returns it dispatches the return
// address, which resumes the caller (a second run of the same function). Here
// the caller hands the call to the host instead. Everything the loop's two
// steps would do happens the same way, except the second dispatch itself:
//  - the caller's return to the dispatcher: its epilogue (the translated-
//    function nesting, the batch flush of the outermost), its library flush,
//    its place on the active stack, the dirty-RAM dispatch's gap statistic;
//  - the loop's step for the target: the dispatch record, pc 0, the
//    dirty-RAM dispatch (which runs the callee natively with all of a native
//    dispatch's bookkeeping; its route's tests asked here), the RFE escape
//    check;
//  - the caller entered again: its place on the active stack, the nesting.
// So state seen inside the callee, and what an escape out of it leaves, is
// what the loop's step leaves. The call is made only where the loop's step
// for the target and its dispatch of the return address would do nothing
// else: no BIOS row, call vector, HLE hook, guest-function replacement or
// text route can claim either address, no dispatch duty is due, and the
// overlay dispatch would take its remembered choice (exact for the target, the
// caller itself for the return address). Nesting is limited; a deeper call
// leaves as before.
#include "overlay/native_call.h"

#include "cpu/dirty_ram_dispatch.h"
#include "cpu/exec_phase.h"
#include "cpu/interp_internal.h"
#include "cpu/interp_probes.h"
#include "debug/diag_traces.h"
#include "mods/dispatch_hooks.h"
#include "mods/mod_runtime.h"
#include "mods/text_xlate.h"
#include "overlay/fingerprint_switch.h"
#include "overlay/loader_internal.h"
#include "overlay/native_calls.h"
#include "overlay/remembered_dispatch.h"
#include "runtime/bios_hle.h"
#include "runtime/bios_image.h"
#include "runtime/cycles.h"
#include "runtime/dispatch.h"
#include "runtime/exception.h"
#include "runtime/fntrace.h"
#include "runtime/fntrace_watch.h"
#include "runtime/memory.h"
#include "runtime/translated_unit.h"
#include "runtime/unknown_dispatch.h"

extern "C" {
int32_t g_overlay_native_call_depth = 0;
}

namespace {

using namespace ovl;

// The dirty-RAM dispatch's pump gap (it pumps at 4096 interpreted instructions).
inline uint64_t pump_gap() { return g_dirty_ram_insns_run - interp::s_last_dirty_irq_pump_insns; }

// Nothing the loop's step or a dispatch does besides the native run is due:
// remembered choices run in line (g_inline_runs_on: native calls on, no
// shadow diff, the block list empty, choices remembered, no hot table, no
// return pump); no guest-function replacement, HLE hook, dispatch duty
// (trace, parity feed, translation hook) or fingerprint log; no bail under
// way and no bad entry reported.
inline bool dispatches_plain()
{
    return g_inline_runs_on &&
           ((uint32_t)g_bad_entry_flag | (uint32_t)g_psx_mod_guest_functions | (uint32_t)g_psx_call_bail |
            g_fntrace_duties | (uint32_t)g_parity_trace_armed) == 0 &&
           g_psx_bios_hle_hook == nullptr && !g_text_xlate_hook_on.load(std::memory_order_relaxed) && !overlay_fp_on();
}

// The loop's step for a would end in the dirty-RAM dispatch's in-line route to
// the loader: a RAM address (no mirror) past the call vectors and the
// exception sentinel (all below 0x100), with no BIOS row (those of RAM
// addresses lie in the kernel's RAM copy, and until the game starts in the
// shell window, which the ROM bounds), not the mod runtime's watched entry,
// and outside the game's index and text window (what the address's choice
// record notes). (The interpreter's span is asked apart: it can change while
// the call runs.)
inline bool plain_route(uint32_t a, const ChoiceRecord& ch)
{
    const uint32_t p = a & 0x1FFFFFFFu;
    const PsxBiosImage& im = psx_bios_image;
    return ch.addr == a && ch.outside_game && p < g_psx_ram_size && p >= 0x100u &&
           p - im.kbless_ram_lo >= im.kbless_ram_hi - im.kbless_ram_lo &&
           (p - im.shell_entry_phys >= im.size || fntrace_is_game_started()) && p != g_mod_runtime_entry_watch;
}

// The candidate the overlay dispatch at a would run from its remembered choice
// ch (remembered_candidate without its counts), or -1.
inline int choice_at(uint32_t a, const ChoiceRecord& ch, bool exact)
{
    if (ch.addr != a || ch.gen != g_choice_gen) return -1;  // remembered at all: dispatches_plain
    const OverlayCandidate& k = g_cand[ch.cand];
    if (((uint32_t)k.state | k.device_touch) != 0) return -1;
    if (!ch.by_range) return ch.cand;
    if (exact || !g_psx_cps_mode) return -1;
    const uint32_t key = (a & 0xE0000000u) | (a & 0x1FFFFFFFu);
    const RangeMemo& m = range_memo_slot(key);
    return m.gen == g_cand_generation && m.key == key && m.cand == ch.cand ? ch.cand : -1;
}

}  // namespace

extern "C" {

int overlay_native_call(CPUState* c, uint32_t target, uint32_t ret, OverlayFunctionFn self)
{
    // The caller is the innermost native run, on top of the active stack.
    const int depth = g_active_depth;
    if (depth < 1 || depth > 64 || g_overlay_native_call_depth >= OVERLAY_NATIVE_CALL_DEPTH_MAX ||
        g_rfe_escape_pending || pump_gap() >= 4096 || !dispatches_plain())
        return 0;
    const int ci = g_active_stack[depth - 1];
    const OverlayCandidate& k = g_cand[ci];
    const ChoiceRecord& cht = choice_slot(target & 0x1FFFFFFFu);
    const ChoiceRecord& chr = choice_slot(ret & 0x1FFFFFFFu);
    const int ti = choice_at(target, cht, true);
    if (k.fn != self || g_native_inprogress != k.address || !plain_route(target, cht) || !plain_route(ret, chr) ||
        interp::in_span(target) || ti < 0)
        return 0;

    // The caller's return to the dispatcher.
    const uint64_t gap = pump_gap();
    if (gap > g_dirty_pump_max_gap_insns) g_dirty_pump_max_gap_insns = gap;
    psx_fn_leave();
    if (g_overlay_flush_pending_cycles) g_overlay_flush_pending_cycles();
    g_active_depth = depth - 1;

    // The loop's step for the target.
    const int phase = g_exec_phase;
    g_exec_phase = 3;
    g_overlay_native_call_depth++;
    fntrace_record(c, target);
    c->pc = 0;
    if (dirty_ram_dispatch_chosen(c, target, g_cand[ti], ti) == 0) psx_unknown_dispatch(c, target, target & 0x1FFFFFFFu);
    if (g_rfe_escape_pending) psx_rfe_escape_check(c);
    g_overlay_native_call_depth--;
    g_exec_phase = phase;

    // The caller entered again.
    const int back = g_active_depth;
    if (back < 64) g_active_stack[back] = ci;
    g_active_depth = back + 1;
    psx_fn_enter();

    // Back at the return address, where the dispatch would resume the caller.
    if (c->pc != ret || back != depth - 1 || !dispatches_plain() || interp::in_span(ret) ||
        choice_at(ret, chr, false) != ci)
        return 0;
    c->pc = 0;
    return 1;
}

}  // extern "C"
