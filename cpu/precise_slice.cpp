// Precise slices (a translated block interpreted so that an interrupt is taken
// at its exact instruction) and guest spans (a stretch of one function run on
// demand with a budget).
#include "cpu/precise_slice.h"

#include <cstdlib>

#include "cpu/dirty_ram_dispatch.h"
#include "cpu/exec_phase.h"
#include "cpu/interp_exec.h"
#include "cpu/interp_internal.h"
#include "cpu/interpreter.h"
#include "runtime/dirty_ram.h"
#include "runtime/game_code.h"
#include "runtime/interrupts.h"
#include "runtime/bios_registry.h"
#include "runtime/dispatch.h"
#include "runtime/exception.h"
#include "runtime/fntrace.h"
#include "runtime/traps.h"
#include "runtime/unknown_dispatch.h"
#include "runtime/translated_unit.h"

extern "C" {

// These two counters add up over the whole run, while the other slice diagnostics are overwritten.
uint64_t g_slice_fired = 0, g_slice_irq_taken = 0;
uint32_t g_slice_entry_deliverable = 0, g_slice_last_block = 0, g_slice_last_first_pc = 0,
         g_slice_last_first_insn = 0;
// Written only when an interrupt is taken, so after a slice that took none they still describe an
// earlier one.
uint32_t g_slice_last_committed = 0, g_slice_last_istat = 0, g_slice_last_imask = 0, g_slice_last_sr = 0;
uint32_t g_slice_exit_pc = 0, g_slice_exit_reason = 0, g_slice_exit_iter = 0, g_slice_exit_dispatchable = 0,
         g_slice_exit_dirty = 0, g_slice_exit_in_text = 0, g_slice_exit_want = 0;

}  // extern "C"

namespace interp {

// Physical bounds of the active span, the upper one exclusive. An upper bound of 0 means no span
// is active.
uint32_t s_span_lo = 0, s_span_hi = 0;

}  // namespace interp

namespace {

using interp::s_span_hi;
using interp::s_span_lo;

constexpr uint32_t kSliceIterations = 200000;

// -1 means not read yet; read_slice_settings replaces it once, and later changes to the
// environment have no effect.
int32_t s_slice_always = -1;
int32_t s_slice_margin = -1;
DirtyRamSpanFailure s_span_failure = {};

void read_slice_settings()
{
    if (s_slice_always < 0) {
        const char* v = std::getenv("PSX_PRECISE_ALWAYS");
        s_slice_always = (v && v[0] == '1') ? 1 : 0;
    }
    if (s_slice_margin < 0) {
        const char* v = std::getenv("PSX_PRECISE_MARGIN");
        // Unset, empty or non-numeric text gives 0, and the result is clamped to 0..0x7FFFFFFF:
        // "250" gives 250, "-5" gives 0.
        const long n = (v && *v) ? std::strtol(v, nullptr, 10) : 0;
        s_slice_margin = n < 0 ? 0 : (n > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)n);
    }
}

// True when the CPU would accept an interrupt now: interrupts enabled in SR bit 0, no exception
// being handled, and either an unmasked device interrupt with SR bit 10 set or a software
// interrupt (bits 8 and 9) both pending in CAUSE and enabled in SR.
bool deliverable(const CPUState* c)
{
    const uint32_t sr = c->cop0[PSX_COP0_SR];
    if (!(sr & 1) || psx_get_in_exception()) return false;
    return ((i_stat & i_mask) && (sr & 0x400u)) || (sr & c->cop0[PSX_COP0_CAUSE] & 0x300u);
}

// Where the dispatcher can resume: outside game text, in dirty RAM, or at a
// game function entry.
bool resumable(uint32_t v)
{
    return !psx_game_address_in_text(v) || dirty_ram_is_dirty(v) || psx_game_is_function_entry(v);
}

// Takes the deliverable interrupt at v; returns the pc execution continues at.
uint32_t take_interrupt(CPUState* c, uint32_t v)
{
    // Everything before v has run and v itself has not, so v is the exact return point of the
    // interrupt.
    g_slice_last_committed = v;
    g_slice_last_istat = i_stat;
    g_slice_last_imask = i_mask;
    g_slice_last_sr = c->cop0[PSX_COP0_SR];
    c->pc = v;
    g_dirty_safe_resume_pc = v;
    const int32_t site = g_cosim_dirty_pump_site;
    g_cosim_dirty_pump_site = DIRTY_PUMP_SLICE;
    psx_check_interrupts(c);
    g_cosim_dirty_pump_site = site;
    // A pc of 0 after the check names no place to continue, so execution goes on at the
    // interrupted instruction.
    if (c->pc == 0) {
        c->pc = v;
        g_async_rfe_fire_count++;
    }
    g_dirty_safe_resume_pc = 0;
    g_slice_irq_taken++;
    return c->pc;
}

void span_fail(CPUState* c, uint32_t code, uint32_t pc, uint32_t start, uint32_t end, uint32_t detail,
               uint64_t insns)
{
    s_span_failure.code = code;
    s_span_failure.pc = pc;
    s_span_failure.start = start;
    s_span_failure.end = end;
    s_span_failure.ra = c ? c->gpr[PSX_REG_RA] : 0;
    s_span_failure.detail = detail;
    s_span_failure.instructions = insns;
}

}  // namespace

extern "C" {

void psx_precise_slice_init_from_env(void)
{
    const char* v = std::getenv("PSX_PRECISE_SLICE");
    g_psx_precise_slice = (v && v[0] == '1') ? 1 : 0;
}

int psx_slice_block_impl(CPUState* c, uint32_t block_pc, uint32_t block_cycles, int32_t force)
{
    // The g_precise_mode test also refuses a slice inside a slice, since a running slice sets it
    // to 1.
    if (!g_psx_precise_slice || g_precise_mode || psx_get_in_exception()) return 0;
    read_slice_settings();
    const bool pending = deliverable(c);
    if (!s_slice_always && !pending && !force) {
        uint64_t cost = (uint64_t)block_cycles + (uint64_t)s_slice_margin;
        if (cost > 0xFFFFFFFFu) cost = 0xFFFFFFFFu;
        // The block stays native only if the next event lies strictly beyond its cost. With a cost
        // of 20 cycles, an event 21 cycles away lets it run natively and one 20 away makes a
        // slice.
        if (cycles_to_next_event() > cost) return 0;
    }

    g_slice_fired++;
    g_slice_entry_deliverable = pending ? 1 : 0;
    c->pc = block_pc;
    // Every way out of the loop below is a break, so these saved values are always put back.
    const int32_t saved_precise = g_precise_mode, saved_active = g_dirty_interp_active;
    const int saved_phase = g_exec_phase;
    g_precise_mode = 1;
    g_dirty_interp_active = 1;
    g_exec_phase = 1;
    g_slice_last_block = block_pc;
    g_slice_last_first_pc = block_pc;
    g_slice_last_first_insn = fetch_word(block_pc);
    g_slice_exit_pc = block_pc;
    g_slice_exit_reason = SLICE_RUNNING;
    g_slice_exit_iter = 0;
    g_slice_exit_dispatchable = 0;
    g_slice_exit_dirty = dirty_ram_is_dirty(block_pc) ? 1 : 0;
    g_slice_exit_in_text = psx_game_address_in_text(block_pc) ? 1 : 0;
    g_slice_exit_want = 0;

    uint32_t v = block_pc;
    uint32_t iter = 0;
    uint32_t reason = SLICE_RUNNING;
    bool taken = false;
    for (;;) {
        // An interrupt already deliverable is taken before the block's first instruction. The
        // taken flag limits a slice to one interrupt; if the pc it leads to is not resumable,
        // interpretation simply carries on from there.
        if (!taken && deliverable(c)) {
            v = take_interrupt(c, v);
            taken = true;
            if (resumable(v)) {
                reason = SLICE_RESUMABLE;
                break;
            }
        }
        // exec_one reports a refused instruction through this flag, so a stale value would end the
        // slice wrongly.
        g_unsupported_seen = 0;
        uint32_t next = v + 4;
        int r = 0;
        uint32_t off;
        if (interp_fetch_offset(v, &off)) {
            r = interp::exec_one(c, v, interp::ram_word(off), &next);
        } else {
            g_unsupported_seen = 1;
            g_unsupported_pc = v;
            g_unsupported_insn = 0;
            g_unsupported_reason = "fetch outside RAM";
            g_dirty_ram_aborts++;
        }
        if (g_unsupported_seen) {
            v = r ? c->pc : next;
            g_unsupported_seen = 0;
            reason = SLICE_UNSUPPORTED;
            break;
        }
        g_dirty_ram_insns_run++;
        v = r ? c->pc : next;
        bool transfer = r != 0;
        // The instruction has completed and v is already its successor, so the interrupt lands
        // between the two.
        if (!taken && deliverable(c)) {
            v = take_interrupt(c, v);
            taken = true;
            transfer = true;
        }
        c->pc = v;
        if (g_psx_call_bail) {
            reason = SLICE_BAIL;
            break;
        }
        // Straight-line progress alone does not end a slice, even where the address is resumable;
        // it takes a control transfer or a taken interrupt.
        if ((transfer || taken) && resumable(v)) {
            reason = SLICE_RESUMABLE;
            break;
        }
        // Counts only instructions after which the slice goes on: one that leaves after its third
        // instruction reports 2.
        if (++iter >= kSliceIterations) {
            reason = SLICE_ITERATIONS;
            break;
        }
    }

    g_precise_mode = saved_precise;
    g_dirty_interp_active = saved_active;
    g_exec_phase = saved_phase;
    c->pc = v;
    g_slice_exit_pc = v;
    g_slice_exit_reason = reason;
    g_slice_exit_iter = iter;
    g_slice_exit_want = reason == SLICE_RESUMABLE ? 1 : 0;
    const bool dirty = dirty_ram_is_dirty(v) != 0, in_text = psx_game_address_in_text(v) != 0;
    // Judged from the final pc whatever the exit reason, so a bail at a function entry gives
    // dispatchable 1 but want 0.
    g_slice_exit_dispatchable = (!in_text || dirty) ? 1 : (psx_game_is_function_entry(v) ? 1 : 0);
    g_slice_exit_dirty = dirty ? 1 : 0;
    g_slice_exit_in_text = in_text ? 1 : 0;
    return 1;
}

int dirty_ram_run_span(CPUState* c, uint32_t start, uint32_t end, uint64_t budget)
{
    // Segment bits are dropped: 0x80010000 becomes 0x00010000.
    const uint32_t ps = start & 0x1FFFFFFF, pe = end & 0x1FFFFFFF;
    // The interpreter fetches from RAM only: a span must lie inside RAM (the
    // 8 MiB window, within the visible size).
    const bool in_ram = ps < 0x800000 && pe <= 0x800000 && (ps & g_psx_ram_mask) < g_psx_ram_size &&
                        pe - ps <= g_psx_ram_size;
    // Spans do not nest: a request made while one is active fails and leaves the active bounds
    // alone. A start above end makes pe - ps wrap, which the ps >= pe test catches.
    if (!c || s_span_hi != 0 || ((start ^ end) & 0xE0000000u) || (start & 3) || (end & 3) || ps >= pe || !in_ram) {
        span_fail(c, SPAN_FAIL_ARGUMENTS, start, start, end, 0, 0);
        return 0;
    }
    s_span_lo = ps;
    s_span_hi = pe;
    c->pc = start;
    const uint64_t insns0 = g_dirty_ram_insns_run;
    uint32_t code = 0, detail = 0;
    for (;;) {
        const uint32_t v = c->pc;
        const uint32_t ra = c->gpr[PSX_REG_RA];
        if (v == end) break;
        if (v == 0) {
            code = SPAN_FAIL_RETURNED;
            break;
        }
        if (g_psx_call_bail) {
            code = SPAN_FAIL_BAIL;
            break;
        }
        if (interp::in_span(v)) {
            // Tested after the check for end, so a span that arrives there over budget still
            // succeeds. Using exactly the budget is allowed.
            if (g_dirty_ram_insns_run - insns0 > budget) {
                code = SPAN_FAIL_BUDGET;
                break;
            }
            if (!dirty_ram_dispatch(c, v, end)) {
                code = SPAN_FAIL_DISPATCH;
                break;
            }
            continue;
        }
        // Outside the span: only a call made from inside it, returning into it.
        const uint32_t call = fetch_word(ra - 8);
        const bool call_in_span = interp::in_span(ra - 8);
        const bool is_call = (call >> 26) == 3 || ((call >> 26) == 0 && (call & 63) == 9);
        // ra may equal end because the call and its delay slot can be the last two instructions of
        // the span.
        if (!call_in_span || !is_call || !(interp::in_span(ra) || ra == end)) {
            code = SPAN_FAIL_LEFT;
            break;
        }
        // Cleared first so that afterwards 0 or ra both count as a normal return, and another
        // value is a failure.
        c->pc = 0;
        psx_dispatch_call(c, v, ra);
        if (g_psx_call_bail) {
            code = SPAN_FAIL_BAIL;
            break;
        }
        if (c->pc != 0 && c->pc != ra) {
            code = SPAN_FAIL_CALL_RETURN;
            detail = c->pc;
            break;
        }
        c->pc = ra;
    }
    const uint64_t insns = g_dirty_ram_insns_run - insns0;
    s_span_lo = 0;
    s_span_hi = 0;
    // Done on success and failure alike, and before span_fail reads ra, so a load still pending
    // reaches its register first.
    dirty_ram_ld_delay_flush(c);
    // Success leaves the failure record untouched, so it may still hold an earlier failure.
    if (code == 0) return 1;
    span_fail(c, code, c->pc, start, end, detail, insns);
    return 0;
}

void dirty_ram_span_get(uint32_t* lo, uint32_t* hi)
{
    if (lo) *lo = s_span_lo;
    if (hi) *hi = s_span_hi;
}

// Stores the bounds unchecked, in the physical form dirty_ram_span_get returns. A non-zero hi
// makes dirty_ram_run_span refuse until it is set back to 0.
void dirty_ram_span_set(uint32_t lo, uint32_t hi)
{
    s_span_lo = lo;
    s_span_hi = hi;
}

void dirty_ram_span_last_failure(DirtyRamSpanFailure* out)
{
    if (out) *out = s_span_failure;
}

}  // extern "C"
