// The overlay dispatch's common case in line: a remembered choice run
// natively with nothing in the way. The dirty-RAM dispatch's route takes it
// so a native run costs no loader frame; everything else is
// overlay_loader_dispatch. Emulation thread only.
#pragma once
#include <cstdint>

#include "cpu/dirty_ram_dispatch.h"
#include "cpu/exec_phase.h"
#include "overlay/loader_internal.h"
#include "overlay/native_calls.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/dirty_ram.h"
#include "runtime/interrupts.h"
#include "runtime/translated_unit.h"

namespace ovl {

// The candidate a resume-by-range lookup found at seg | p, while the candidate
// generation stands.
struct RangeMemo {
    uint32_t key, gen;
    int32_t cand;
};
extern RangeMemo g_range_memo[16384];
inline RangeMemo& range_memo_slot(uint32_t key) { return g_range_memo[(key * 14769u) & 0x3FFFu]; }

// The choice the full lookup made at a dispatch address, reused while its
// generation stands: every event that can change which candidate the lookup
// picks (a write to watched code, a library loaded, a rescan, a candidate
// registered, re-hashed, blacklisted or touched by the shadow diff, a restore,
// a new probe address) moves the generation. A hit stands for that lookup
// exactly, fast-path counts included. Written only by the lookup
// (overlay/dispatch.cpp), which also keeps it apart from the miss records.
// outside_game, a property of addr alone (whatever the generation): addr lies
// outside the game image's row index and its text window, so the dirty-RAM
// dispatch's route need not test them.
struct ChoiceRecord {
    uint32_t addr, gen;
    int32_t cand;
    uint8_t by_range, outside_game;
    uint16_t pad;
};
extern ChoiceRecord g_choice[4096];
extern uint32_t g_choice_gen;  // never 0
inline ChoiceRecord& choice_slot(uint32_t p) { return g_choice[(p >> 2) & 4095u]; }

inline bool in_overlay_area(uint32_t addr)
{
    const uint32_t p = addr & 0x1FFFFFFFu;
    return p < 0x10000 || p >= g_overlay_region_floor || dirty_ram_is_dirty(addr);
}

inline void count_interp(uint32_t addr)
{
    g_dc.interp++;
    if ((addr & 0xE0000000u) != 0x80000000u) g_dc.alias_interp++;
}

// A resume-by-range choice's half of remembered_candidate: whether the range
// memo still holds it, with the lookup's fast-path counts added when it does.
// Out of line: guest calls from native code resume their caller without a
// dispatch, so range choices are seldom asked, and in line the compiler
// merges the two count updates into one slower one.
__attribute__((noinline)) inline bool range_choice_holds(const ChoiceRecord& ch, uint32_t addr, uint32_t seg,
                                                         uint32_t p)
{
    if (!g_psx_cps_mode) return false;
    const uint32_t key = seg | p;
    const RangeMemo& m = range_memo_slot(key);
    if (m.gen != g_cand_generation || m.key != key || m.cand != ch.cand) return false;
    // One range search when the address is outside the overlay area, two
    // (the lazy-load test, then the choice) inside it.
    g_dc.fastpath += in_overlay_area(addr) ? 2 : 1;
    return true;
}

// The remembered choice ch at addr, when the full lookup would make it again
// with nothing else to do: the same candidate, valid on the fast path, found
// exactly or (resume-by-range) through a range memo that still holds it.
// Returns the candidate with the lookup's fast-path counts added, or null
// (nothing counted). kMemoryOn: the caller has seen choices remembered
// (g_inline_runs_on).
template <bool kMemoryOn = false>
__attribute__((always_inline)) inline const OverlayCandidate* remembered_candidate(const ChoiceRecord& ch,
                                                                                   uint32_t addr, uint32_t seg,
                                                                                   uint32_t p)
{
    if (ch.addr != addr || ch.gen != g_choice_gen || (!kMemoryOn && !g_choice_memory)) return nullptr;
    const OverlayCandidate* k = &g_cand[ch.cand];
    // Kept in a register from here on: the compiler would compute the address
    // again at each use.
    asm("" : "+r"(k));
    if (((uint32_t)k->state | k->device_touch) != 0) return nullptr;
    if (__builtin_expect(!ch.by_range, 1)) {
        g_dc.fastpath++;
        return k;
    }
    return range_choice_holds(ch, addr, seg, p) ? k : nullptr;
}

// The remembered choice's candidate index when it holds (counted), else -1.
__attribute__((always_inline)) inline int remembered_choice(const ChoiceRecord& ch, uint32_t addr, uint32_t seg,
                                                            uint32_t p)
{
    return remembered_candidate(ch, addr, seg, p) ? ch.cand : -1;
}

// Steps 8-11 of a dispatch: the chosen candidate run natively, the
// execution phase put back to saved_phase (what it is on the way in).
// kInline: the caller has seen g_inline_runs_on (the hot table off, no pump at
// the return: the setting does not change while native code runs).
template <bool kInline = false>
__attribute__((always_inline)) inline int run_native_body(CPUState* c, const OverlayCandidate& k, int ci, uint32_t addr,
                                                           int saved_phase)
{
    void (*const fn)(CPUState*) = k.fn;
    void (*const flush)(void) = owner_flush(k.owner);
    const uint32_t entry = k.address;
    NativeRingRecord* const rec = native_ring_begin(entry, k.crc);
    const uint32_t saved_inprogress = g_native_inprogress;
    g_native_inprogress = entry;
    g_dc.calls_total++;
    if (!kInline) hot_note(entry);
    const int depth = g_active_depth;
    if (depth < 64) g_active_stack[depth] = ci;
    g_active_depth = depth + 1;
    g_dc.native++;
    c->pc = addr;
    g_exec_phase = 2;
    void (*saved_flush)(void) = g_overlay_flush_pending_cycles;
    g_overlay_flush_pending_cycles = flush;
    fn(c);
    if (g_overlay_flush_pending_cycles) g_overlay_flush_pending_cycles();
    g_overlay_flush_pending_cycles = saved_flush;
    g_exec_phase = saved_phase;
    // The optional pump at the dispatch's return.
    if (!kInline && g_irq_post_pump && !g_in_shadow) {
        const uint64_t now = psx_get_cycle_count();
        if (g_irq_budget == 0 || g_irq_last_check < 0 || now - (uint64_t)g_irq_last_check >= g_irq_budget) {
            if (g_irq_budget) g_irq_last_check = (int64_t)now;
            if (c->pc)
                psx_check_interrupts_at(c, c->pc);
            else
                psx_check_interrupts(c);
        } else {
            g_irq_suppressed++;
        }
    }
    if (g_active_depth > 0) g_active_depth--;
    native_ring_returned(rec);
    g_native_inprogress = saved_inprogress;
    if (g_bad_entry_flag) {
        g_bad_entry_flag = 0;
        g_dc.native--;
        count_interp(addr);
        return 0;
    }
    if ((addr & 0xE0000000u) != 0x80000000u) g_dc.alias_native++;
    return 1;
}

}  // namespace ovl

// overlay_loader_dispatch, its remembered-choice run in line: the same
// result, counters and rings. phase: the execution phase on the way in (the
// caller's own, so it is not read back); ch: choice_slot of addr's physical
// address.
__attribute__((always_inline)) inline int overlay_loader_dispatch_remembered(CPUState* c, uint32_t addr, int phase,
                                                                             const ovl::ChoiceRecord& ch)
{
    using namespace ovl;
    if (g_inline_runs_on) {
        const uint32_t p = addr & 0x1FFFFFFFu;
        const int ci = ch.cand;
        if (const OverlayCandidate* k = remembered_candidate<true>(ch, addr, addr & 0xE0000000u, p))
            return run_native_body<true>(c, *k, ci, addr, phase);
    }
    return overlay_loader_dispatch(c, addr);
}
