// The dirty-RAM dispatch: the fixed order of routes for a target no BIOS table
// runs, the interpretation loop with its polls and hand-offs, and the
// statistics it keeps. Nothing here allocates; the per-instruction path is one
// fetch from the RAM buffer, the interpreter and a few compares.
#include "cpu/dirty_ram_dispatch.h"

#include <cstdlib>

#include "cpu/exec_phase.h"
#include "cpu/interp_exec.h"
#include "cpu/interp_mixed_run.h"
#include "cpu/interp_internal.h"
#include "cpu/interp_probes.h"
#include "cpu/interpreter.h"
#include "cpu/ls_shadow.h"
#include "debug/debug_server.h"
#include "mods/interp_hooks.h"
#include "overlay/fingerprint_switch.h"
#include "overlay/native_call.h"
#include "overlay/overlay_loader.h"
#include "overlay/remembered_dispatch.h"
#include "platform/thread_stack.h"
#include "runtime/dirty_ram.h"
#include "runtime/fatal.h"
#include "runtime/game_code.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "runtime/bios_registry.h"
#include "runtime/dispatch.h"
#include "runtime/exception.h"
#include "runtime/fntrace.h"
#include "runtime/fntrace_watch.h"
#include "runtime/game_text.h"
#include "runtime/traps.h"
#include "runtime/unknown_dispatch.h"

extern "C" {

int g_exec_phase = 0;
int32_t g_dirty_interp_active = 0;
uint32_t g_dirty_safe_resume_pc = 0;
int32_t g_cosim_dirty_pump_site = 0;
uint32_t g_dirty_interp_chain_target = 0;
uint32_t g_async_rfe_resume_pc = 0;
int32_t g_mixed_depth = 0;

DirtyRamPcEntry g_dirty_ram_pc_table[DIRTY_RAM_PC_TABLE_SIZE];
uint32_t g_dirty_ram_exec_page_bitmap[64];
uint32_t g_dirty_ram_exec_pc_bitmap[DIRTY_RAM_WORD_BITMAP_WORDS];
uint32_t g_dirty_ram_dispatch_pc_bitmap[DIRTY_RAM_WORD_BITMAP_WORDS];
uint32_t g_dirty_ram_dispatch_seg_bitmap[3][DIRTY_RAM_WORD_BITMAP_WORDS];
uint32_t g_overlay_region_floor = 0x98000;
uint32_t g_text_image_lo = 0x10000;

uint64_t g_dirty_ram_blocks_run = 0;
uint64_t g_dirty_ram_insns_run = 0;
uint64_t g_dirty_window_dispatches = 0;
uint64_t g_dirty_ram_aborts = 0;
uint64_t g_dirty_ram_guard_yields = 0;
uint64_t g_dirty_ram_native_handoffs = 0;
uint64_t g_dirty_pump_max_gap_insns = 0;
uint64_t g_dirty_pump_count = 0;
uint64_t g_sentinel_reach_dirty = 0;
uint64_t g_sentinel_reach_traps = 0;
uint64_t g_async_rfe_fire_count = 0;
uint64_t g_pczero_count = 0;
uint64_t g_dirty_ram_unsupported_midblock = 0;

uint32_t g_pczero_latched = 0, g_pczero_addr = 0, g_pczero_ra = 0, g_pczero_in_exc = 0, g_pczero_async_rfe = 0,
         g_pczero_dirty_safe = 0;
uint32_t g_dirty_ram_last_unsupported_entry = 0, g_dirty_ram_last_unsupported_entry_ra = 0,
         g_dirty_ram_last_unsupported_entry_sp = 0, g_dirty_ram_last_unsupported_insns = 0,
         g_dirty_ram_last_unsupported_pc = 0, g_dirty_ram_last_unsupported_insn = 0;
const char* g_dirty_ram_last_unsupported_reason = nullptr;
uint32_t g_sentinel_reach_async = 0;

}  // extern "C"

namespace interp {

PendingLoad s_ld_pend = {};
uint64_t s_last_dirty_irq_pump_insns = 0;

int poll_at(CPUState* c, uint32_t pc, int32_t site)
{
    s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
    c->pc = pc;
    if (!psx_interrupts_checked_at_current_cycle(pc)) {
        const uint32_t safe = g_dirty_safe_resume_pc;
        const int32_t old_site = g_cosim_dirty_pump_site;
        g_dirty_safe_resume_pc = pc;
        g_cosim_dirty_pump_site = site;
        psx_check_interrupts(c);
        g_dirty_safe_resume_pc = safe;
        g_cosim_dirty_pump_site = old_site;
    }
    if (g_psx_call_bail) return 1;
    if (c->pc == 0 && pc != 0) {
        c->pc = pc;
        g_async_rfe_fire_count++;
    }
    if (c->pc == 0 || ((c->pc ^ pc) & 0x1FFFFFFF) == 0) {
        c->pc = pc;
        return 0;
    }
    return 2;
}

}  // namespace interp

namespace {

using interp::s_last_dirty_irq_pump_insns;

constexpr uint32_t kSentinel = 0x80000048u;
constexpr uint64_t kInstructionGuard = 1000000;
constexpr const char* kRecursionMessage =
    "dispatch recursion guard tripped \xE2\x80\x94 runaway self-call (see dispatch_depth + dirty_block cycle for "
    "the recursing PC)";
constexpr const char* kGuardReason = "instruction guard";

uint32_t s_interp_entry_poll = 0;
int32_t s_rec_limit = 0;
uint8_t s_rec_guard = 0;
// The depth above which the recursion guard looks: -1 until the limit is
// read, the limit then, the largest depth once the guard tripped.
int32_t s_rec_trip = -1;
int32_t s_entry_poll_enabled = -1;
int32_t s_mixed_owner = -1;
int32_t s_mixed_stack_kb = -1;

// A decimal setting: `dflt` when unset or empty, at least `floor`.
int32_t read_decimal(const char* name, int32_t dflt, int32_t below, int32_t floor)
{
    const char* v = std::getenv(name);
    if (!v || !*v) return dflt;
    const long n = std::strtol(v, nullptr, 10);
    if (n < below) return floor;
    return n > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)n;
}

bool flag_unless_zero(const char* name)
{
    const char* v = std::getenv(name);
    return !(v && v[0] == '0');
}

int32_t recursion_limit()
{
    if (s_rec_limit == 0) s_rec_limit = read_decimal("PSX_RECURSION_LIMIT", 256, 33, 32);
    return s_rec_limit;
}

__attribute__((noinline)) void recursion_guard()
{
    if (s_rec_guard) return;
    s_rec_trip = recursion_limit();
    if (g_psx_dispatch_depth > s_rec_trip) {
        s_rec_guard = 1;
        s_rec_trip = 0x7FFFFFFF;
        psx_fatal_halt(kRecursionMessage);
    }
}

bool entry_poll_enabled()
{
    if (s_entry_poll_enabled < 0) s_entry_poll_enabled = flag_unless_zero("PSX_DIRTY_ENTRY_POLL") ? 1 : 0;
    return s_entry_poll_enabled != 0;
}

bool mixed_owner_enabled()
{
    if (s_mixed_owner < 0) s_mixed_owner = flag_unless_zero("PSX_MIXED_OWNER") ? 1 : 0;
    return s_mixed_owner != 0;
}

size_t mixed_stack_watermark()
{
    if (s_mixed_stack_kb < 0) s_mixed_stack_kb = read_decimal("PSX_MIXED_STACK_KB", 700, 65, 64);
    return (size_t)s_mixed_stack_kb * 1024;
}

inline uint32_t phys(uint32_t a) { return a & 0x1FFFFFFF; }
inline bool same_page(uint32_t a, uint32_t b) { return ((a ^ b) & 0x1FFFF000u) == 0; }

// Translated game code, bracketed by the function lockstep.
int run_compiled(CPUState* c, uint32_t target)
{
    g_mixed_depth++;
    ls_func_enter(target, c);
    const int phase = g_exec_phase;
    g_exec_phase = 3;
    const int ran = psx_dispatch_game_compiled(c, target);
    g_exec_phase = phase;
    ls_func_exit(target, c, ran);
    g_mixed_depth--;
    return ran;
}

void set_bit(uint32_t* plane, uint32_t p) { plane[p >> 7] |= 1u << ((p >> 2) & 31); }

__attribute__((noinline)) void latch_pczero(CPUState* c, uint32_t target)
{
    g_pczero_count++;
    if (!g_pczero_latched) {
        g_pczero_latched = 1;
        g_pczero_addr = target;
        g_pczero_ra = c->gpr[PSX_REG_RA];
        g_pczero_in_exc = psx_get_in_exception() ? 1 : 0;
        g_pczero_async_rfe = g_async_rfe_resume_pc;
        g_pczero_dirty_safe = g_dirty_safe_resume_pc;
    }
}

__attribute__((noinline)) void pump_gap(CPUState* c)
{
    g_dirty_pump_count++;
    interp::poll_at(c, c->pc, DIRTY_PUMP_GAP);
    g_dirty_safe_resume_pc = 0;
}

// Steps 15 and 16 of every handled dispatch: the pc-zero latch and the gap
// pump, each out of line (a handled dispatch seldom needs either).
inline int finish(CPUState* c, uint32_t target)
{
    if (__builtin_expect(c->pc == 0, 0)) latch_pczero(c, target);
    const uint64_t gap = g_dirty_ram_insns_run - s_last_dirty_irq_pump_insns;
    if (gap > g_dirty_pump_max_gap_insns) g_dirty_pump_max_gap_insns = gap;
    if (__builtin_expect(gap >= 4096, 0)) pump_gap(c);
    return 1;
}

struct Dispatch {
    CPUState* c;
    uint32_t target;
    uint32_t ret;
    uint32_t p;     // physical target
    uint32_t m;     // mask of the fetch window
    DirtyRamPcEntry* entry;
    bool fp_owed;
    OverlayRegsSnap snap;

    void settle_fingerprint()
    {
        if (fp_owed) overlay_fp_log(target, &snap, c, 0);
        fp_owed = false;
    }

    // A loop exit: count the block and its instructions; chain to the guest pc.
    int leave(uint64_t insns, bool chain)
    {
        g_dirty_ram_blocks_run++;
        if (entry) entry->insns += insns;
        if (chain) g_dirty_interp_chain_target = c->pc;
        interp::ld_pend_flush(c);
        settle_fingerprint();
        return finish(c, target);
    }

    int yield_at_guard(uint32_t v)
    {
        g_dirty_ram_guard_yields++;
        g_dirty_ram_blocks_run++;
        g_dirty_ram_last_unsupported_pc = v;
        g_dirty_ram_last_unsupported_insn = fetch_word(v);
        g_dirty_ram_last_unsupported_reason = kGuardReason;
        c->pc = v;
        g_dirty_interp_chain_target = v;
        if (entry) entry->insns += kInstructionGuard;
        if (g_dirty_ram_insns_run - s_last_dirty_irq_pump_insns >= 4096) {
            interp::ld_pend_flush(c);
            interp::poll_at(c, v, DIRTY_PUMP_AT_GUARD);
            g_dirty_safe_resume_pc = 0;
        }
        interp::ld_pend_flush(c);
        settle_fingerprint();
        return finish(c, target);
    }

    int unsupported_midblock(uint64_t insns)
    {
        g_dirty_ram_unsupported_midblock++;
        g_dirty_ram_last_unsupported_entry = target;
        g_dirty_ram_last_unsupported_entry_ra = c->gpr[PSX_REG_RA];
        g_dirty_ram_last_unsupported_entry_sp = c->gpr[PSX_REG_SP];
        g_dirty_ram_last_unsupported_insns = (uint32_t)insns;
        g_dirty_ram_last_unsupported_pc = g_unsupported_pc;
        g_dirty_ram_last_unsupported_insn = g_unsupported_insn;
        g_dirty_ram_last_unsupported_reason = g_unsupported_reason;
        c->pc = 0;
        interp::ld_pend_flush(c);
        settle_fingerprint();
        return finish(c, target);
    }

    void start(CPUState* cpu, uint32_t to, uint32_t back)
    {
        c = cpu;
        target = to;
        ret = back;
        p = phys(to);
        m = p < 0x800000 ? g_psx_ram_mask : 0x1FFFFFFFu;
        entry = nullptr;
        fp_owed = false;
    }

    // Where a dispatch starts: from its first route, after the translated-code
    // route declined it, or after the loader's (the target then outside the
    // span and the text window).
    enum class From { first_route, after_compiled, after_loader };

    int interpret(bool may_hand_off, bool page_dirty);
    int run(From from);
    int after_routes(bool in_text, bool outside_span);
};

// The interpretation loop.
int Dispatch::interpret(bool may_hand_off, bool page_dirty)
{
    uint32_t v = target;
    uint64_t i = 0;
    bool plain = false;  // the plain state, asked again after every call out
    uint32_t page_gen = g_dirty_ram_code_gen;  // the dirty map page_dirty was read from
    for (;;) {
        if (__builtin_expect(i == kInstructionGuard, 0)) return yield_at_guard(v);
        // Runs of plain instructions inside a dirty page need none of the checks below.
        uint32_t off, w = 0;
        uint32_t next = v + 4;
        int r = 0;
        if (__builtin_expect(interp::fetch_offset(v, &off), 1)) {
            w = interp::ram_word(off);
            if (!plain) plain = interp::plain_state();
            // Runs of plain instructions inside a dirty page need none of the checks below.
            if (plain && page_dirty && !may_hand_off && (interp::is_plain_alu(w) || (w >> 26) - 1 < 7) &&
                interp::plain_run_timing(c)) {
                const interp::PlainLoop loop = {(p & m) >= 0x10000 && page_gen == g_dirty_ram_code_gen, i};
                const interp::PlainRun run = interp::run_plain(c, &v, ret, (uint32_t)(kInstructionGuard - i), loop);
                if (run.top) {
                    i += run.top;
                    if (run.outcall) plain = false;
                    if (run.branched) goto transfer;  // v is the branch, on the page it left
                    continue;
                }
            }
            // Mixed code (loads, stores, calls and returns, load credits left) on the same terms.
            if (plain && page_dirty && !may_hand_off) {
                const bool allowed = (p & m) >= 0x10000;
                const interp::MixedRun run =
                    interp::run_mixed(c, &v, ret, (uint32_t)(kInstructionGuard - i), i, allowed, page_gen);
                if (run.top) {
                    i += run.top;
                    if (run.outcall) plain = false;
                    if (run.end == interp::MixedEnd::Transfer) goto transfer;
                    if (run.end == interp::MixedEnd::Sequential) {
                        next = run.next;
                        goto sequential;
                    }
                    continue;
                }
            }
            if (plain) {
                bool outcall = false;
                if (interp::exec_alu_plain(c, v, w, &outcall)) {
                    plain = !outcall;
                    g_dirty_ram_insns_run++;
                    i++;
                    goto sequential;
                }
                if (interp::exec_branch_plain(c, v, w, &outcall)) {
                    plain = !outcall;
                    g_dirty_ram_insns_run++;
                    i++;
                    goto transfer;
                }
                if (interp::exec_mem_plain(c, v, w, &outcall)) {
                    plain = false;
                    g_dirty_ram_insns_run++;
                    i++;
                    goto sequential;
                }
            }
            // A replay reports its mismatches at the interpreted pc.
            if (__builtin_expect(g_ls_replay_active != 0, 0)) ls_replay_note_pc(v);
            r = exec_one_fetched(c, v, w, &next);
            plain = false;
        } else {
            g_unsupported_seen = 1;
            g_unsupported_pc = v;
            g_unsupported_insn = 0;
            g_unsupported_reason = "fetch outside RAM";
            g_dirty_ram_aborts++;
        }
        if (__builtin_expect(g_unsupported_seen != 0, 0)) {
            if (i == 0) return 0;
            return unsupported_midblock(i);
        }
        g_dirty_ram_insns_run++;
        if (__builtin_expect((w & 0xFFE0F000u) == 0x40806000u, 0)) {
            // MTC0 to SR or CAUSE with a software interrupt raised and enabled.
            const uint32_t sr = c->cop0[PSX_COP0_SR];
            if ((sr & c->cop0[PSX_COP0_CAUSE] & 0x300u) && (sr & 1)) {
                const uint32_t resume = next ? next : v + 4;
                const uint32_t safe = g_dirty_safe_resume_pc;
                c->pc = resume;
                g_dirty_safe_resume_pc = resume;
                interp::ld_pend_flush(c);
                psx_check_interrupts(c);
                g_dirty_safe_resume_pc = safe;
            }
        }
        i++;
        if (!r) goto sequential;

    transfer: {
            // A control transfer through the pc field.
            plain = false;
            if (g_psx_call_bail) return leave(i, false);
            if (g_rfe_escape_pending) psx_rfe_escape_check(c);
            const uint32_t vn = c->pc;
            if (vn == 0) return leave(i, true);
            if (!psx_interrupts_checked_at_current_cycle(vn)) {
                const uint32_t safe = g_dirty_safe_resume_pc;
                const int32_t site = g_cosim_dirty_pump_site;
                s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
                g_dirty_safe_resume_pc = vn;
                g_cosim_dirty_pump_site = DIRTY_PUMP_AFTER_TRANSFER;
                psx_check_interrupts(c);
                g_dirty_safe_resume_pc = safe;
                g_cosim_dirty_pump_site = site;
            }
            if (g_psx_call_bail) return leave(i, false);
            if (c->pc == 0) {
                c->pc = vn;
                g_async_rfe_fire_count++;
            }
            if ((c->pc ^ vn) & 0x1FFFFFFF) return leave(i, true);
            uint32_t vo;
            if ((p & m) < 0x10000 || vn == ret || !interp::fetch_offset(vn, &vo) || vo < 0x10000) return leave(i, true);
            // A transfer within the page already known dirty needs no lookup.
            const bool known = page_dirty && same_page(v, vn) && page_gen == g_dirty_ram_code_gen;
            if (!known && !dirty_ram_is_dirty(vn)) return leave(i, true);
            if (overlay_loader_is_candidate(phys(vn)) && overlay_loader_dispatch(c, vn)) {
                g_dirty_ram_native_handoffs++;
                return leave(i, false);
            }
            if (may_hand_off && interp_enter_compiled(c, vn)) {
                g_dirty_ram_native_handoffs++;
                return leave(i, true);
            }
            if (PSX_MOD_FUNCTION_ENTRY_GATE_AT(vn) && psx_mod_function_entry(c, vn)) return leave(i, true);
            v = vn;
            if (!known) page_gen = g_dirty_ram_code_gen;
            page_dirty = true;
            if ((i & 4095) == 0) {
                debug_server_poll();
                debug_server_wait_if_paused();
            }
            continue;
        }

    sequential:
        const uint32_t vn = next;
        if (may_hand_off && psx_game_text_native_ok_full(vn) && interp_enter_compiled(c, vn)) {
            g_dirty_ram_native_handoffs++;
            return leave(i, true);
        }
        if (ret != 0 && vn == ret) {
            c->pc = ret;
            if (!psx_interrupts_checked_at_current_cycle(ret)) {
                interp::poll_at(c, ret, DIRTY_PUMP_AT_RETURN_PC);
            }
            return leave(i, true);
        }
        if (phys(vn) < 0x10000 && !interp::s_ld_pend.armed && psx_kernel_patch_range_ends_at(phys(vn)) &&
            psx_kernel_bless_dispatchable(phys(vn))) {
            c->pc = vn;
            g_dirty_ram_native_handoffs++;
            return leave(i, true);
        }
        if (same_page(v, vn) && page_dirty) {
            v = vn;
            continue;
        }
        if (dirty_ram_is_dirty(vn)) {
            page_dirty = true;
            page_gen = g_dirty_ram_code_gen;
            v = vn;
            continue;
        }
        if (psx_game_address_in_text(vn) && !psx_game_text_native_ok(vn)) {
            page_dirty = false;
            v = vn;
            continue;
        }
        c->pc = vn;
        dirty_ram_pump_boundary(c, vn, DIRTY_PUMP_AT_BOUNDARY);
        return leave(i, true);
    }
}

int Dispatch::run(From from)
{
    bool outside_span = true;
    if (from == From::first_route) {
        outside_span = !interp::in_span(target);

        // Exception sentinel: the return address planted for an exception handler.
        if (target == kSentinel) {
            g_sentinel_reach_dirty++;
            const bool in_exc = psx_get_in_exception() != 0;
            if (!in_exc) g_sentinel_reach_traps++;
            g_sentinel_reach_async = g_async_rfe_resume_pc;
            c->pc = 0;
            if (in_exc) psx_exception_longjmp();
            if (g_async_rfe_resume_pc != 0) {
                g_async_rfe_fire_count++;
                c->pc = g_async_rfe_resume_pc;
            }
            return finish(c, target);
        }

        if (outside_span && psx_game_index_holds(target) && psx_game_text_native_ok(target) && run_compiled(c, target))
            return finish(c, target);
    }

    // The routes after translated game code's: the text window's note and the
    // loader (with its fingerprint when enabled).
    bool in_text = false;
    if (from != From::after_loader) {
        in_text = true;
        if (outside_span) {
            in_text = psx_game_text_window_holds(target);
            if (in_text)
                psx_segment_miss_note(target, psx_game_is_function_entry, c->gpr[PSX_REG_RA], c->gpr[PSX_REG_SP],
                                      (uint32_t)s_frame_count);
            const bool window = p < 0x10000 || p >= g_overlay_region_floor || dirty_ram_is_dirty(target);
            if (overlay_fp_enabled() && window && overlay_loader_is_candidate(p)) {
                overlay_regs_snap(&snap, c);
                xprobe_ifreeze_note(p);
                if (overlay_loader_dispatch(c, target)) {
                    overlay_fp_log(target, &snap, c, 1);
                    return finish(c, target);
                }
                fp_owed = true;
            } else if (overlay_loader_dispatch(c, target)) {
                return finish(c, target);
            }
        }
    }
    return after_routes(in_text, outside_span);
}

// Everything after the routes that need no interpretation: the code check,
// the statistics, the entry poll and the interpretation loop.
int Dispatch::after_routes(bool in_text, bool outside_span)
{
    // Code nobody announced must at least look like code.
    if (!in_text && !dirty_ram_is_dirty(target)) {
        const uint32_t q = p & m;
        if (q >= g_psx_ram_size) return 0;
        if (q < g_overlay_region_floor && (q < 0x10000 || q >= g_text_image_lo)) return 0;
        const uint32_t w = interp::ram_word(q & ~3u);
        if (!dirty_ram_word_looks_decodable(w)) return 0;
        dirty_ram_mark_executable_range(q, 4);
    }

    g_unsupported_seen = 0;
    if (outside_span) {
        if (p < 0x10000 || p >= g_overlay_region_floor || dirty_ram_is_dirty(target)) g_dirty_window_dispatches++;
        if (PSX_MOD_FUNCTION_ENTRY_GATE_AT(target) && psx_mod_function_entry(c, target)) return finish(c, target);
        entry = dirty_ram_pc_entry(target);
        if (entry) entry->hits++;
        if (p < 0x800000) {
            set_bit(g_dirty_ram_dispatch_pc_bitmap, p);
            const uint32_t seg = target >> 29;
            if (seg == 0) set_bit(g_dirty_ram_dispatch_seg_bitmap[0], p);
            else if (seg == 4) set_bit(g_dirty_ram_dispatch_seg_bitmap[1], p);
            else if (seg == 5) set_bit(g_dirty_ram_dispatch_seg_bitmap[2], p);
        }
    }
    if (entry && target != g_dirty_interp_chain_target) {
        entry->entries++;
        uint8_t ok = 0;
        entry->occ_crc = psx_overlay_resident_crc_at(p, &ok);
        entry->occ_ok = ok;
        entry->ext_ra = c->gpr[PSX_REG_RA];
    }
    g_dirty_interp_chain_target = 0;
    const bool page_dirty = dirty_ram_is_dirty(target) != 0;

    // Entry poll: at once when an enabled interrupt could be taken, else every 64th entry.
    if (entry_poll_enabled()) {
        const uint32_t sr = c->cop0[PSX_COP0_SR];
        bool poll;
        if ((i_stat & i_mask) && !psx_get_in_exception() && (sr & 0x401u) == 0x401u)
            poll = true;
        else
            poll = (++s_interp_entry_poll & 63) == 0;
        if (poll) {
            c->pc = target;
            s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
            psx_check_interrupts_at(c, target);
            if (c->pc == 0) c->pc = target;
            if (g_psx_call_bail || phys(c->pc) != p) {
                g_dirty_ram_blocks_run++;
                if (!g_psx_call_bail) g_dirty_interp_chain_target = c->pc;
                interp::ld_pend_flush(c);
                settle_fingerprint();
                return finish(c, target);
            }
        }
    }

    // Without any translated game code nothing can be handed off.
    return interpret(in_text && outside_span && k_psx_game_dispatch_count != 0, page_dirty);
}

// The game-start check and the site counter's note of a dispatch, either due.
__attribute__((noinline)) void notes_at_start(CPUState* c, uint32_t target)
{
    if (g_fntrace_start_pending) fntrace_maybe_mark_game_started(c, target);
    if (g_psx_site_counters_armed) psx_site_counter_note_dispatch(target);
}

// A dispatch from the given step on, in a frame of its own.
__attribute__((noinline)) int run_from(CPUState* c, uint32_t target, uint32_t ret, Dispatch::From from)
{
    Dispatch d;
    d.start(c, target, ret);
    return d.run(from);
}

// The first routes of Dispatch::run for a target outside the interpreter's
// span other than the sentinel, in line, so that a translated game function
// and a native overlay function cost no interpreter frame: inside the game
// image's row index its translated function (psx_game_text_native_ok is 0
// elsewhere: a range test on the image's constants instead of the call); else,
// outside the text window with fingerprints off, the loader's native run (a
// remembered choice's in line). A remembered choice at the target that knows
// it outside both (the usual overlay dispatch) spares the two range tests.
// Whatever they leave goes on from where they stopped.
inline int route(CPUState* c, uint32_t target, uint32_t ret)
{
    if (__builtin_expect(!interp::in_span(target) && target != kSentinel, 1)) {
        const ovl::ChoiceRecord* chp = &ovl::choice_slot(phys(target));
        asm("" : "+r"(chp));  // kept in a register: the compiler would compute the slot again
        const ovl::ChoiceRecord& ch = *chp;
        if (__builtin_expect(ch.addr != target || !ch.outside_game, 0)) {
            if (psx_game_index_holds(target)) {
                if (psx_game_text_native_ok(target) && run_compiled(c, target)) return finish(c, target);
                return run_from(c, target, ret, Dispatch::From::after_compiled);
            }
            if (psx_game_text_window_holds(target)) return run_from(c, target, ret, Dispatch::From::after_compiled);
        }
        if (!overlay_fp_on()) {
            // Phase 1: what dirty_ram_dispatch has just set.
            if (overlay_loader_dispatch_remembered(c, target, 1, ch)) return finish(c, target);
            return run_from(c, target, ret, Dispatch::From::after_loader);
        }
        return run_from(c, target, ret, Dispatch::From::after_compiled);
    }
    return run_from(c, target, ret, Dispatch::From::first_route);
}

// A dispatch's entry and exit around its body: the recursion and start-up
// notes, then the interpreter-active flag and phase 1 while the body runs.
template <typename Body>
inline __attribute__((always_inline)) int entered(CPUState* c, uint32_t target, Body body)
{
    if (__builtin_expect(g_psx_dispatch_depth > s_rec_trip, 0)) recursion_guard();
    if (__builtin_expect((g_fntrace_start_pending | g_psx_site_counters_armed) != 0, 0)) notes_at_start(c, target);

    const int32_t active = g_dirty_interp_active;
    const int phase = g_exec_phase;
    g_dirty_interp_active = 1;
    g_exec_phase = 1;
    const int r = body();
    g_dirty_interp_active = active;
    g_exec_phase = phase;
    return r;
}

}  // namespace

extern "C" {

DirtyRamPcEntry* dirty_ram_pc_entry(uint32_t a)
{
    const uint32_t key = a & 0x1FFFFFFF;
    const uint32_t start = (a * 227761u) & (DIRTY_RAM_PC_TABLE_SIZE - 1);
    for (uint32_t k = 0; k < DIRTY_RAM_PC_PROBE; k++) {
        DirtyRamPcEntry& e = g_dirty_ram_pc_table[(start + k) & (DIRTY_RAM_PC_TABLE_SIZE - 1)];
        if (e.pc == key) return &e;
        if (e.pc == 0) {
            e.pc = key;
            return &e;
        }
    }
    return nullptr;
}

// The native ring record's fields as plain stores: GCC's straight-line
// vectorizer would pack two of them through vector registers (four
// instructions for two stores, on every native run).
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-slp-vectorize")))
#endif
int dirty_ram_dispatch(CPUState* c, uint32_t target, uint32_t ret)
{
    return entered(c, target, [&] { return route(c, target, ret); });
}

int dirty_ram_dispatch_chosen(CPUState* c, uint32_t target, const OverlayCandidate& k, int ci)
{
    return entered(c, target, [&] {
        ovl::g_dc.fastpath++;  // what remembered_candidate counts for an exact choice
        return ovl::run_native_body<true>(c, k, ci, target, 1) ? finish(c, target)
                                                                : run_from(c, target, 0, Dispatch::From::after_loader);
    });
}

int dirty_ram_interp_is_active(void) { return g_dirty_interp_active; }
int psx_exec_phase(void) { return g_exec_phase; }

void dirty_ram_ld_delay_flush(CPUState* c) { interp::ld_pend_flush(c); }
void dirty_ram_ld_delay_discard(void) { interp::s_ld_pend = {}; }

void dirty_ram_ld_delay_save(uint32_t* record)
{
    if (!record) return;
    record[0] = interp::s_ld_pend.rt;
    record[1] = interp::s_ld_pend.val;
    record[2] = interp::s_ld_pend.age;
    record[3] = interp::s_ld_pend.armed;
}

void dirty_ram_ld_delay_restore(const uint32_t* record)
{
    if (!record) return;
    interp::s_ld_pend.rt = record[0] & 31;
    interp::s_ld_pend.val = record[1];
    interp::s_ld_pend.age = record[2] ? 1 : 0;
    interp::s_ld_pend.armed = record[3] ? 1 : 0;
}

uint64_t dirty_ram_irq_ambient_resync_after_restore(void)
{
    s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
    s_interp_entry_poll = 0;
    return g_dirty_ram_insns_run;
}

int interp_enter_compiled(CPUState* c, uint32_t target)
{
    if (g_psx_site_counters_armed) psx_site_counter_note_interp_call(target);
    if (!psx_game_text_native_ok(target)) return 0;
    // A deep host stack is not grown further: unwind to the dispatcher, which
    // resumes at the target from a shallow stack.
    if (mixed_owner_enabled() && psx_host_stack_in_use() > mixed_stack_watermark()) {
        c->pc = target;
        g_psx_call_bail = 1;
        return 1;
    }
    return run_compiled(c, target);
}

int dirty_ram_pump_boundary(CPUState* c, uint32_t pc, int32_t site)
{
    return interp::poll_at(c, pc, site) == 0 ? 0 : 1;
}

}  // extern "C"
