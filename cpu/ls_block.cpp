// Block lockstep: inside the frame window every block leader replays the
// block recorded at the previous leader in the interpreter and then records
// from itself. A block is compared by its memory traffic: its reads and
// writes, in order, with their addresses, sizes and written values.
#include <cstring>

#include "cpu/ls_trace.h"
#include "debug/debug_server.h"
#include "runtime/cycles.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"

namespace ls {

uint8_t s_ls_prev_valid = 0;

namespace {

constexpr uint32_t kBlockSteps = 512;

int32_t s_ls_frame_lo = 0, s_ls_frame_hi = 0;
uint8_t s_ls_record_only = 0;
CPUState s_ls_R0;
uint32_t s_ls_block = 0;
LsBlockDivergence s_ls_div;
LsTraceEntry s_ls_div_trace[kKeptEntries];
uint32_t s_ls_div_trace_n = 0;
uint32_t s_ls_div_idx = 0;

const char* const kNames[LS_BLOCK_KIND_COUNT] = {"none",      "reg",       "hi",         "lo",
                                                "write-val", "read-addr", "write-addr", "trace-exhausted",
                                                "compiled-extra-ops", "path-cap"};

// Ends the recording of a block without checking it.
void forget_block()
{
    if (s_ls_prev_valid && g_ls_mode == 1) g_ls_mode = 0;
    s_ls_prev_valid = 0;
}

void latch(uint32_t kind, uint32_t frame, uint32_t pc, uint32_t addr, uint32_t expected, uint32_t actual)
{
    if (s_ls_div.found) return;
    s_ls_div.found = 1;
    s_ls_div.kind = kind;
    s_ls_div.frame = frame;
    s_ls_div.block = s_ls_block;
    s_ls_div.pc = pc;
    s_ls_div.addr = addr;
    s_ls_div.expected = expected;
    s_ls_div.actual = actual;
    s_ls_div_trace_n = keep_trace(s_ls_div_trace);
    s_ls_div_idx = s_ls_trace_idx;
}

// Replays the recorded block up to the current leader.
void check_block(uint32_t leader, uint32_t frame)
{
    g_ls_mode = 0;
    if (s_ls_record_only) {
        s_ls_div.blocks_checked++;
        return;
    }
    CPUState local;
    std::memcpy(&local, &s_ls_R0, sizeof local);
    replay_rewind();
    ReplayEnv env;
    replay_enter(&env);
    const ReplayResult r = replay_run(&local, s_ls_block | 0x80000000u, leader, kBlockSteps, true);
    replay_leave(&env);
    s_ls_div.blocks_checked++;
    switch (r.stop) {
    case Stop::Mismatch: {
        const uint32_t kind = s_ls_m_kind == kMismatchReadAddr    ? LS_BLOCK_READ_ADDR
                              : s_ls_m_kind == kMismatchWrite      ? LS_BLOCK_WRITE_ADDR
                              : s_ls_m_kind == kMismatchWriteValue ? LS_BLOCK_WRITE_VAL
                                                                   : LS_BLOCK_TRACE_EXHAUSTED;
        latch(kind, frame, s_ls_m_pc, s_ls_m_addr, s_ls_m_exp, s_ls_m_act);
        break;
    }
    case Stop::Exhausted: latch(LS_BLOCK_TRACE_EXHAUSTED, frame, s_ls_cur_pc, 0, s_ls_trace_n, s_ls_trace_idx); break;
    case Stop::AtPc:
        // The replay arrived where the native code did, with native accesses left.
        if (s_ls_trace_idx < s_ls_trace_n && !s_ls_overflow)
            latch(LS_BLOCK_COMPILED_EXTRA_OPS, frame, r.pc, s_ls_trace[s_ls_trace_idx].addr, s_ls_trace_n,
                  s_ls_trace_idx);
        break;
    default: break;  // a control transfer elsewhere, an instruction a replay cannot run, the step cap
    }
}

}  // namespace

}  // namespace ls

using namespace ls;

extern "C" {

void ls_set_window(int32_t lo, int32_t hi)
{
    s_ls_frame_lo = lo;
    s_ls_frame_hi = hi;
    // A block recorded under the old window is not checked under the new one;
    // without this, closing the window would leave recording on for good.
    forget_block();
}

void ls_set_record_only(int flag) { s_ls_record_only = flag ? 1 : 0; }

const char* ls_block_kind_name(uint32_t kind) { return kind < LS_BLOCK_KIND_COUNT ? kNames[kind] : "none"; }

const LsBlockDivergence* ls_block_divergence(void) { return &s_ls_div; }

void ls_at_leader(uint32_t phys_pc, CPUState* ctx)
{
    if (s_lsf_active) {
        func_leader(phys_pc, ctx);
        return;
    }
    if (!ctx || s_ls_frame_hi == 0 || s_ls_div.found || g_ls_replay_active) return;
    // Handler code is never recorded (the memory paths skip exceptions): its
    // leaders neither check nor record, so the interrupted block is checked
    // at the next leader outside the handler. The shadow check owns the trace
    // while it holds it, and a render pass diverts stores past the trace.
    if (psx_get_in_exception() || s_ls_shadow_owner != kOwnerFree || g_psx_render_pass_active) return;
    const uint64_t frame = s_frame_count;
    if ((int64_t)frame < s_ls_frame_lo || (int64_t)frame > s_ls_frame_hi) {
        forget_block();
        return;
    }
    if (s_ls_prev_valid) {
        check_block(phys_pc, (uint32_t)frame);
        s_ls_prev_valid = 0;
        if (s_ls_div.found) return;
    }
    const uint32_t p = phys_pc & 0x1FFFFFFFu;
    if (p < 0x10000 || p >= g_psx_ram_size || g_ls_dirty_observe || g_ls_mode != 0) return;
    std::memcpy(&s_ls_R0, ctx, sizeof s_ls_R0);
    s_ls_block = p;
    trace_clear();
    s_ls_prev_valid = 1;
    g_ls_mode = 1;
}

int ls_get_diverge_json(char* buf, int size)
{
    const LsBlockDivergence& d = s_ls_div;
    Json j(buf, size);
    j.add("{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"block\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
          "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":0,\"blocks_checked\":%llu",
          (int)d.found, ls_block_kind_name(d.kind), d.frame, d.block, d.pc, d.addr, d.expected, d.actual,
          (unsigned long long)d.blocks_checked);
    j.add(",\"window\":[%d,%d],\"div_idx\":%d", s_ls_frame_lo, s_ls_frame_hi, (int)s_ls_div_idx);
    return j.finish_with_trace(s_ls_div_trace, s_ls_div_trace_n);
}

}  // extern "C"
