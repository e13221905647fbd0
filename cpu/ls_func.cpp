// Function lockstep: a translated game function that the dirty-RAM dispatch
// runs inside the frame window is recorded from its first block leader to its
// return, then replayed in the interpreter from the registers at that leader;
// memory traffic, the pc it left with, the GPRs, HI and LO must agree.
// Each such run (the function from its entry, or from a resume address after
// a call) is one segment.
#include <cstring>

#include "cpu/interpreter.h"
#include "cpu/ls_trace.h"
#include "debug/debug_server.h"
#include "runtime/cycles.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"

namespace ls {

// Runs a translated function natively first and in the interpreter second, then compares the
// results. ls_func_enter arms a segment, the first leader that reaches func_leader snapshots the
// registers and starts recording, and ls_func_exit stops it and either counts the segment as
// skipped or passes it to lsf_replay_and_compare. There the trace is replayed on a copy of the
// snapshot, and judge picks the first difference, which stays latched for the JSON report. This
// flag is set from arming to exit; meanwhile block leaders go to func_leader and a shadow
// recording is refused.
uint8_t s_lsf_active = 0;

namespace {

constexpr uint32_t kFuncSteps = 250000;

int32_t s_lsf_frame_lo = 0, s_lsf_frame_hi = 0;
uint8_t s_lsf_record_only = 0;
uint8_t s_lsf_recording = 0;
uint8_t s_lsf_saw_irq = 0;
// The address given at arming, kept so that the exit can be matched with it. s_lsf_entry starts
// out equal but moves to the leader where the snapshot is taken.
uint32_t s_lsf_dispatch_entry = 0;
uint32_t s_lsf_entry = 0;
uint32_t s_lsf_frame = 0;
CPUState s_lsf_R0;
LsFuncDivergence s_lsf_div;
LsTraceEntry s_lsf_div_trace[kKeptEntries];
uint32_t s_lsf_div_trace_n = 0;
uint32_t s_lsf_div_idx = 0;

// Indexed by the LS_FUNC_* values, so the order must follow that enum. A kind added there without
// a name here would leave a null pointer at the end.
const char* const kNames[LS_FUNC_KIND_COUNT] = {"none",      "gpr",        "hi",           "lo",
                                               "pc",        "write-val",  "read-addr",    "write-addr",
                                               "trace-exhausted", "trace-leftover", "path-cap", "unsupported"};

bool in_window(uint64_t frame, int32_t lo, int32_t hi) { return (int64_t)frame >= lo && (int64_t)frame <= hi; }

uint32_t mismatch_kind()
{
    switch (s_ls_m_kind) {
    case kMismatchReadAddr: return LS_FUNC_READ_ADDR;
    case kMismatchWrite: return LS_FUNC_WRITE_ADDR;
    case kMismatchWriteValue: return LS_FUNC_WRITE_VAL;
    default: return LS_FUNC_TRACE_EXHAUSTED;
    }
}

struct Finding {
    uint32_t kind = LS_FUNC_NONE, pc = 0, addr = 0, expected = 0, actual = 0, reg = 0;
};

// The first difference, in the order of the checks.
Finding judge(const ReplayResult& r, const CPUState& interp, const CPUState& native, uint32_t end_pc)
{
    Finding f;
    // The index equals the count once the trace is used up, so the entry is read only while one is
    // left.
    const uint32_t left = s_ls_trace_idx < s_ls_trace_n ? s_ls_trace[s_ls_trace_idx].addr : 0;
    if (r.stop == Stop::Unsupported) {
        // The expected field carries the instruction word here, not a value the interpreter
        // computed.
        f = {LS_FUNC_UNSUPPORTED, r.bad_pc, 0, r.bad_insn, 0, 0};
    } else if (r.stop == Stop::Mismatch) {
        f = {mismatch_kind(), s_ls_m_pc, s_ls_m_addr, s_ls_m_exp, s_ls_m_act, 0};
    } else if (r.stop == Stop::Exhausted) {
        f = {LS_FUNC_TRACE_EXHAUSTED, s_ls_cur_pc, 0, s_ls_trace_n, s_ls_trace_idx, 0};
    } else if (r.stop == Stop::Cap) {
        f = {LS_FUNC_PATH_CAP, r.pc, 0, end_pc, r.pc, 0};
    } else if (s_ls_trace_idx != s_ls_trace_n) {
        // The replay reached the end pc too early in the trace: with 10 entries recorded and 7
        // consumed, expected is 10, actual is 7 and addr comes from entry 7.
        f = {LS_FUNC_TRACE_LEFTOVER, r.pc, left, s_ls_trace_n, s_ls_trace_idx, 0};
    } else if (r.pc != end_pc) {
        // replay_run stops when the low 29 bits agree, while this test takes all 32: 0x00012340
        // against 0x80012340 ends the replay but is reported here.
        f = {LS_FUNC_PC, r.pc, 0, r.pc, end_pc, 0};
    } else {
        // Registers are compared last, since they mean little unless both runs took the same path.
        // The lowest differing register wins: 5 interpreted against 6 native in gpr[2] gives reg
        // 2, expected 5, actual 6.
        for (uint32_t i = 0; i < 32; i++)
            if (interp.gpr[i] != native.gpr[i]) return {LS_FUNC_GPR, r.pc, 0, interp.gpr[i], native.gpr[i], i};
        if (interp.hi != native.hi) return {LS_FUNC_HI, r.pc, 0, interp.hi, native.hi, 0};
        if (interp.lo != native.lo) return {LS_FUNC_LO, r.pc, 0, interp.lo, native.lo, 0};
    }
    return f;
}

void end_recording()
{
    // The switch is shared, so it is turned off only when this recording is the one that turned it
    // on.
    if (s_lsf_recording && g_ls_mode == 1) g_ls_mode = 0;
    s_lsf_recording = 0;
}

}  // namespace

void func_note_exception() { s_lsf_saw_irq = 1; }

// Starts the recording at the first leader of an armed function.
void func_leader(uint32_t phys_pc, CPUState* ctx)
{
    // Later leaders of the same segment stop at s_lsf_recording, so the snapshot and the start of
    // the trace stay those of the first one.
    if (!ctx || s_lsf_recording || s_lsf_div.found || g_ls_mode != 0 || psx_get_in_exception()) return;
    std::memcpy(&s_lsf_R0, ctx, sizeof s_lsf_R0);
    // Leaders report physical addresses; the replay starts at the matching KSEG0 address, so
    // 0x00012340 becomes 0x80012340.
    s_lsf_entry = phys_pc | 0x80000000u;
    trace_clear();
    s_lsf_recording = 1;
    g_ls_mode = 1;
}

}  // namespace ls

using namespace ls;

extern "C" {

// The window is read only when a segment is armed, so one already under way is still evaluated at
// its exit.
void ls_func_set_window(int32_t lo, int32_t hi)
{
    s_lsf_frame_lo = lo;
    s_lsf_frame_hi = hi;
}

void ls_func_set_record_only(int flag) { s_lsf_record_only = flag ? 1 : 0; }

const char* ls_func_kind_name(uint32_t kind) { return kind < LS_FUNC_KIND_COUNT ? kNames[kind] : "none"; }

const LsFuncDivergence* ls_func_divergence(void) { return &s_lsf_div; }

void ls_func_enter(uint32_t addr, CPUState* ctx)
{
    // These cases leave the counters alone; the ones below are counted by the first reason that
    // applies, so a conflict outside the window counts as a conflict.
    if (!ctx || s_lsf_frame_hi == 0 || s_lsf_div.found) return;
    // A render pass diverts stores past the trace, and a replay inside one
    // would reach them: it counts as a conflict like any other user.
    if (g_ls_replay_active || g_ls_mode != 0 || s_lsf_active || s_ls_shadow_owner != kOwnerFree ||
        g_psx_render_pass_active) {
        s_lsf_div.skipped_conflict++;
        return;
    }
    if (psx_get_in_exception()) {
        s_lsf_div.skipped_irq++;
        return;
    }
    if (!in_window(s_frame_count, s_lsf_frame_lo, s_lsf_frame_hi)) {
        s_lsf_div.skipped_disabled++;
        return;
    }
    // Masking drops the segment bits, so 0x80012340 is tested as 0x00012340. Addresses in the
    // first 64 KiB or past the end of RAM are not armed, and not counted either.
    const uint32_t p = addr & 0x1FFFFFFFu;
    if (p < 0x10000 || p >= g_psx_ram_size) return;
    s_lsf_dispatch_entry = addr;
    s_lsf_entry = addr;
    s_lsf_frame = (uint32_t)s_frame_count;
    // Cleared at arming, not at the first leader, so an exception delivered before recording
    // starts also disqualifies the segment.
    s_lsf_saw_irq = 0;
    s_lsf_recording = 0;
    s_lsf_active = 1;
}

void ls_func_exit(uint32_t addr, CPUState* ctx, int result)
{
    if (!s_lsf_active) return;
    const bool recorded = s_lsf_recording != 0;
    // Recording ends before any of the returns below, so no path leaves the shared switch on; the
    // flag is copied first because this call clears it.
    end_recording();
    s_lsf_active = 0;
    // An exit for another address drops the armed segment. The later exit for the armed address
    // then finds s_lsf_active clear and does nothing.
    if (addr != s_lsf_dispatch_entry) {
        s_lsf_div.skipped_conflict++;
        return;
    }
    if (!recorded || !ctx || !result) {
        s_lsf_div.skipped_unhandled++;
        return;
    }
    // The trace is judged usable before record-only mode is considered, so that mode counts just
    // the segments that could have been replayed.
    if (s_lsf_saw_irq)
        s_lsf_div.skipped_irq++;
    else if (s_ls_overflow)
        s_lsf_div.skipped_overflow++;
    else if (s_lsf_record_only)
        s_lsf_div.segments_checked++;
    else
        lsf_replay_and_compare(ctx, s_lsf_frame, s_lsf_entry);
}

void lsf_replay_and_compare(CPUState* ctx, uint32_t frame, uint32_t entry)
{
    CPUState local;
    std::memcpy(&local, &s_lsf_R0, sizeof local);
    replay_rewind();
    // ctx holds the native result and is only read; the interpreter works on local.
    const uint32_t end_pc = ctx->pc;
    ReplayEnv env;
    replay_enter(&env);
    const ReplayResult r = replay_run(&local, entry, end_pc, kFuncSteps, false);
    replay_leave(&env);
    s_lsf_div.segments_checked++;
    if (s_lsf_div.found) return;
    // replay_leave does not touch the trace index or the mismatch fields, so judge can still read
    // them here.
    const Finding f = judge(r, local, *ctx, end_pc);
    if (f.kind == LS_FUNC_NONE) return;
    s_lsf_div.found = 1;
    s_lsf_div.kind = f.kind;
    s_lsf_div.frame = frame;
    s_lsf_div.entry = entry;
    s_lsf_div.pc = f.pc;
    s_lsf_div.addr = f.addr;
    s_lsf_div.expected = f.expected;
    s_lsf_div.actual = f.actual;
    s_lsf_div.reg = f.reg;
    s_lsf_div.trace_ops = s_ls_trace_n;
    s_lsf_div.replay_ops = s_ls_trace_idx;
    s_lsf_div.steps = r.steps;
    // The trace must be copied now, because the next recording by any user of it starts over at
    // entry 0.
    s_lsf_div_trace_n = keep_trace(s_lsf_div_trace);
    s_lsf_div_idx = s_ls_trace_idx;
}

// Until something is latched the record is zero, so the kind reads "none" and the trace list is
// empty while the counters still move.
int ls_get_func_json(char* buf, int size)
{
    const LsFuncDivergence& d = s_lsf_div;
    Json j(buf, size);
    j.add("{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"entry\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
          "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%u",
          (int)d.found, ls_func_kind_name(d.kind), d.frame, d.entry, d.pc, d.addr, d.expected, d.actual, d.reg);
    j.add(",\"segments_checked\":%llu,\"skipped_irq\":%llu,\"skipped_overflow\":%llu,\"skipped_unhandled\":%llu,"
          "\"skipped_conflict\":%llu,\"skipped_disabled\":%llu",
          (unsigned long long)d.segments_checked, (unsigned long long)d.skipped_irq,
          (unsigned long long)d.skipped_overflow, (unsigned long long)d.skipped_unhandled,
          (unsigned long long)d.skipped_conflict, (unsigned long long)d.skipped_disabled);
    j.add(",\"window\":[%d,%d],\"trace_ops\":%u,\"replay_ops\":%u,\"steps\":%u,\"div_idx\":%d", s_lsf_frame_lo,
          s_lsf_frame_hi, d.trace_ops, d.replay_ops, d.steps, (int)s_lsf_div_idx);
    return j.finish_with_trace(s_lsf_div_trace, s_lsf_div_trace_n);
}

}  // extern "C"
