// A lockstep replay: the interpreter re-runs recorded code on a copy of the
// registers with reads answered from the trace and writes compared with it.
// The replay must leave nothing behind: guest time, the cycle batch, the
// pending load of kernel code and the interpreter's records are put back.
#include "cpu/dirty_ram_dispatch.h"
#include "cpu/interpreter.h"
#include "cpu/ls_trace.h"
#include "runtime/cycles.h"
#include "runtime/exception.h"
#include "runtime/scheduler.h"
#include "runtime/translated_unit.h"

namespace ls {

void replay_enter(ReplayEnv* env)
{
    env->mode = g_ls_mode;
    env->replay_active = g_ls_replay_active;
    env->unsupported_seen = g_unsupported_seen;
    env->unsupported_pc = g_unsupported_pc;
    env->unsupported_insn = g_unsupported_insn;
    env->unsupported_reason = g_unsupported_reason;
    env->aborts = g_dirty_ram_aborts;
    env->insns_run = g_dirty_ram_insns_run;
    env->batch = g_psx_cyc_batch;
    env->batch_limit = g_psx_cyc_batch_limit;
    env->local_acc = g_psx_cyc_local_acc;
    env->local_acc_value = g_psx_cyc_local_acc ? *g_psx_cyc_local_acc : 0;
    env->cycle_count = psx_cycle_count;
    dirty_ram_ld_delay_save(env->ld_pend);
    env->last_store_pc = g_debug_last_store_pc;
    env->rfe_escape_pending = g_rfe_escape_pending;
    env->exc_escape_reason = g_exc_escape_reason;
    env->pc0_reason = g_pc0_reason;

    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    g_psx_cyc_local_acc = nullptr;
    dirty_ram_ld_delay_discard();
    g_ls_mode = 2;
    g_ls_replay_active = 1;
}

void replay_leave(const ReplayEnv* env)
{
    g_ls_mode = env->mode;
    g_ls_replay_active = env->replay_active;
    g_unsupported_seen = env->unsupported_seen;
    g_unsupported_pc = env->unsupported_pc;
    g_unsupported_insn = env->unsupported_insn;
    g_unsupported_reason = env->unsupported_reason;
    g_dirty_ram_aborts = env->aborts;
    g_dirty_ram_insns_run = env->insns_run;
    g_psx_cyc_batch = env->batch;
    g_psx_cyc_batch_limit = env->batch_limit;
    g_psx_cyc_local_acc = env->local_acc;
    if (env->local_acc) *env->local_acc = env->local_acc_value;
    psx_cycle_count = env->cycle_count;
    dirty_ram_ld_delay_restore(env->ld_pend);
    g_debug_last_store_pc = env->last_store_pc;
    g_rfe_escape_pending = env->rfe_escape_pending;
    g_exc_escape_reason = env->exc_escape_reason;
    g_pc0_reason = env->pc0_reason;
}

namespace {

// BREAK, and a SYSCALL other than entering or leaving a critical section
// (which only change the context): their handlers, a thread switch or the
// trap's exit would run for real.
bool runs_a_handler(uint32_t w, const CPUState* ctx)
{
    if ((w >> 26) != 0) return false;
    if ((w & 0x3F) == 0x0D) return true;
    return (w & 0x3F) == 0x0C && ctx->gpr[4] != 1 && ctx->gpr[4] != 2;
}

bool same_pc(uint32_t a, uint32_t b) { return ((a ^ b) & 0x1FFFFFFFu) == 0; }

}  // namespace

ReplayResult replay_run(CPUState* ctx, uint32_t start, uint32_t stop_pc, uint32_t max_steps, bool stop_on_transfer)
{
    ReplayResult r = {Stop::Cap, start, 0, 0, 0};
    uint32_t v = start;
    while (r.steps < max_steps) {
        s_ls_cur_pc = v;
        uint32_t off;
        if (!interp_fetch_offset(v, &off)) {
            r = {Stop::Unsupported, v, r.steps, v, 0};
            return r;
        }
        const uint32_t w = fetch_word(v);
        if (runs_a_handler(w, ctx)) {
            r = {Stop::Unsupported, v, r.steps, v, w};
            return r;
        }
        g_unsupported_seen = 0;
        uint32_t next = v + 4;
        const int transfer = exec_one_fetched(ctx, v, w, &next);
        r.steps++;
        if (g_unsupported_seen) {
            r = {Stop::Unsupported, v, r.steps, g_unsupported_pc, g_unsupported_insn};
            return r;
        }
        v = transfer ? ctx->pc : next;
        r.pc = v;
        if (s_ls_mismatch) {
            r.stop = Stop::Mismatch;
            return r;
        }
        if (s_ls_replay_done) {
            r.stop = Stop::Exhausted;
            return r;
        }
        if (same_pc(v, stop_pc)) {
            r.stop = Stop::AtPc;
            return r;
        }
        if (transfer && stop_on_transfer) {
            r.stop = Stop::Transfer;
            return r;
        }
    }
    r.stop = Stop::Cap;
    r.pc = v;
    return r;
}

}  // namespace ls
