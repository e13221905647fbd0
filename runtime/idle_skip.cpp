// Idle-loop skip detection. Every safe point with nothing pending is one
// observation; a loop is the same pc observed again with no store and no I/O
// access in between. Each pass is compared with the last: no register changed
// (polling), or exactly one went down by one (a countdown), and the pass took
// the same number of cycles as the one before. From the fourth such pass on,
// guest time jumps ahead, in whole passes, to the next event that could raise
// an interrupt the guest has enabled.
#include "runtime/idle_skip.h"

#include <cstdlib>
#include <cstring>

#include "frontend/netplay.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/idle_skip_internal.h"
#include "runtime/interrupts_internal.h"
#include "savestate/selfcheck.h"

namespace {

constexpr uint32_t kMaxQuantum = 0x8000;         // a pass longer than this is not a wait
constexpr uint64_t kMaxSkip = 1200000;           // at most this many cycles at once
constexpr uint32_t kStreakCap = 999999;          // the streak stops counting here
constexpr uint32_t kSkipFrom = 3;                // skip once the streak was this far

uint32_t s_idle_gpr[32];  // registers 1..31 at the snapshot (index 0 unused)
uint32_t s_idle_hi = 0, s_idle_lo = 0;

void take_snapshot(const CPUState* ctx, uint64_t now)
{
    std::memcpy(s_idle_gpr, ctx->gpr, sizeof s_idle_gpr);
    s_idle_hi = ctx->hi;
    s_idle_lo = ctx->lo;
    s_idle_have_snap = 1;
    s_idle_last_cycle = now;
    s_idle_last_effects = psx_idle_effects();
}

void forget()
{
    s_idle_pc = 0;
    s_idle_have_snap = 0;
    s_idle_streak = 0;
    s_idle_quantum = 0;
    s_idle_progress_reg = -2;
}

// What the pass did to the registers: -1 nothing, r when only register r
// went down by one, -2 anything else.
int32_t pass_effect(const CPUState* ctx)
{
    if (ctx->hi != s_idle_hi || ctx->lo != s_idle_lo) return -2;
    int32_t changed = -1;
    for (int32_t r = 1; r < 32; r++) {
        if (ctx->gpr[r] == s_idle_gpr[r]) continue;
        if (changed != -1) return -2;
        changed = r;
    }
    if (changed == -1) return -1;
    return ctx->gpr[changed] == s_idle_gpr[changed] - 1 ? changed : -2;
}

// The jump: whole passes up to the horizon; a countdown keeps one pass.
void skip(CPUState* ctx, uint32_t pc, uint32_t q)
{
    // The devices answer from where they were last brought up to date, which
    // may lie up to a service interval behind: bring them to now first, so
    // that the jump ends on the event's own cycle. An interrupt that fell due
    // meanwhile is raised here instead, and then there is nothing to skip.
    psx_devices_mmio_sync();
    if (i_stat & i_mask & 0x7FF) return;
    const uint64_t h = psx_idle_cycles_to_next_observable_event();
    if (h <= q) return;
    uint64_t n = (h + q - 1) / q;
    const int32_t r = s_idle_progress_reg;
    if (r > 0) {
        const uint64_t left = ctx->gpr[r] ? (uint64_t)ctx->gpr[r] - 1 : 0;
        if (left < n) n = left;
        if (n == 0) return;
    }
    const uint64_t c = (uint64_t)q * n;
    if (c > kMaxSkip) return;
    if (r > 0) ctx->gpr[r] -= (uint32_t)n;
    g_idle_skip_count++;
    g_idle_skip_cycles += c;
    g_idle_skip_last_pc = pc;
    g_idle_skip_last_quantum = q;
    psx_advance_cycles((uint32_t)c);
    s_idle_streak = 0;
    take_snapshot(ctx, psx_get_cycle_count());
}

}  // namespace

extern "C" {

// g_idle_skip_enabled is an exit gate (runtime/exit_gates.cpp).
int32_t g_idle_note_suppress = 0;
uint64_t g_idle_skip_count = 0;
uint64_t g_idle_skip_cycles = 0;
uint32_t g_idle_skip_last_pc = 0;
uint32_t g_idle_skip_last_quantum = 0;

uint32_t s_idle_pc = 0;
uint8_t s_idle_have_snap = 0;
uint64_t s_idle_last_cycle = 0;
uint64_t s_idle_last_effects = 0;
uint32_t s_idle_quantum = 0;
int32_t s_idle_progress_reg = -2;
int32_t s_idle_progress_delta = 0;
uint32_t s_idle_streak = 0;

int psx_idle_skip_is_enabled(void)
{
    if (psx_netplay_active() || psx_selfcheck_enabled()) return 0;
    if (g_idle_skip_enabled < 0) {
        const char* v = std::getenv("PSX_IDLE_SKIP");
        g_idle_skip_enabled = v && v[0] == '1' ? 1 : 0;
    }
    return g_idle_skip_enabled == 1;
}

void psx_idle_skip_set_enabled(int on)
{
    g_idle_skip_enabled = on ? 1 : 0;
    psx_irq_idle_skip_setting_changed();
}

void psx_idle_note_check(CPUState* ctx, uint32_t pc)
{
    if (g_ls_replay_active || psx_netplay_active() || psx_selfcheck_enabled() || g_idle_skip_enabled != 1 ||
        g_idle_note_suppress)
        return;
    if (pc == 0 || in_exception || g_psx_call_bail || g_precise_mode || g_ls_mode) {
        forget();
        return;
    }
    const uint64_t now = psx_cycle_count;
    if (psx_idle_note_quick(pc)) return;  // a new pc, or a pass with side effects
    if (!s_idle_have_snap) {
        s_idle_streak = 0;
        s_idle_quantum = 0;
        s_idle_progress_reg = -2;
        take_snapshot(ctx, now);
        return;
    }

    const int32_t progress = pass_effect(ctx);
    const int32_t delta = progress == -1 ? 0 : -1;
    const uint64_t q = now - s_idle_last_cycle;
    bool due = false;
    if (progress == -2 || q == 0 || q > kMaxQuantum) {
        s_idle_streak = 0;
        s_idle_quantum = 0;
        s_idle_progress_reg = -2;
    } else if ((uint32_t)q == s_idle_quantum && progress == s_idle_progress_reg && delta == s_idle_progress_delta) {
        if (s_idle_streak <= kStreakCap) {
            due = s_idle_streak >= kSkipFrom;
            s_idle_streak++;
        } else {
            due = true;
        }
    } else {
        s_idle_quantum = (uint32_t)q;
        s_idle_progress_reg = progress;
        s_idle_progress_delta = delta;
        s_idle_streak = 1;
    }
    take_snapshot(ctx, now);
    if (due) skip(ctx, pc, (uint32_t)q);
}

void psx_idle_skip_reset(uint64_t cycle)
{
    forget();
    s_idle_last_cycle = cycle;
    s_idle_last_effects = psx_idle_effects();
}

// --- Starvation hooks: no watchdog or ring in this build ---
void starvation_ring_record(uint32_t, uint32_t) {}
void starvation_watchdog_heartbeat(void) {}
void starvation_watchdog_check(void) {}
void starvation_ring_dump(void) {}
void starvation_ring_reset(void) {}
void starvation_ring_pc_sample(void) {}
uint64_t starvation_ring_total(void) { return 0; }
int starvation_ring_get(uint64_t, StarvationRecord*) { return 0; }

}  // extern "C"
