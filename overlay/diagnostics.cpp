// The overlay loader's own instruments: the shadow diff that runs a candidate
// both ways and withdraws it when native and interpreted results differ, the
// fingerprint log, the ring of recent native calls, the hot table, the
// call-site probe, the counters and the JSON reports. Nothing here changes
// what runs except the shadow diff. The rings are allocated on first use.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/crc32.h"
#include "cpu/dirty_ram_dispatch.h"
#include "cpu/exec_phase.h"
#include "cpu/gte.h"
#include "cpu/ls_shadow.h"
#include "debug/debug_server.h"
#include "overlay/fingerprint_switch.h"
#include "overlay/loader_internal.h"
#include "overlay/native_call.h"
#include "overlay/overlay_dispatch.h"
#include "platform/zero_pages.h"
#include "runtime/bios_registry.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/dispatch.h"
#include "runtime/icache.h"
#include "runtime/interrupts.h"
#include "runtime/interrupts_internal.h"
#include "runtime/memory.h"
#include "runtime/translated_unit.h"

namespace ovl {

// Written only through overlay_loader_set_diff_mode, which reduces it to 0 or 1 and calls
// inline_runs_sync after the change. shadow_try does not look at it, so testing it is the caller's
// part.
int g_diff_mode = 0;
// Zero lets the shadow take each candidate until it has 32 clean passes; any other value narrows
// it to the code around that guest address, see shadow_selects.
uint32_t g_diff_addr = 0;
// g_in_shadow is an exit gate (runtime/exit_gates.cpp).
NativeRingRecord* g_native_ring = nullptr;
// The dump takes slot seq % kRing as the newest record and a stored seq of 0 as an empty slot, so
// real records must be numbered from 1.
uint64_t g_native_ring_seq = 0;
// -1 means not decided yet: the first hot_note_slow reads the environment and settles it at 0 or
// 1.
int g_hot_on = -1;

namespace {

using RingRecord = NativeRingRecord;
constexpr uint32_t kRing = kNativeRing;

// --- hot table ---
struct HotSlot {
    // One slot of a direct-mapped table: an address that hashes to a slot held by another address
    // takes it over, so counts are approximate.
    uint32_t addr, count;
};
HotSlot s_hot[256];

// --- fingerprints ---
struct FpRecord {
    // Both register arrays hold the 32 general registers at 0..31, hi at 32 and lo at 33, the
    // layout snap_regs writes and regs_crc expects.
    uint64_t seq, cycle;
    uint32_t addr, in_crc, out_crc;
    int32_t native;
    uint32_t in_regs[34], out_regs[34];
};
constexpr uint32_t kFp = 65536;
FpRecord* s_fp = nullptr;
// The number of records ever logged, and so the next sequence number. Record seq lies in slot seq
// % kFp; once the ring is full the oldest one is overwritten.
uint64_t s_fp_seq = 0;

// --- call-site probe ---
struct Probe {
    // The initial 0xFFFFFFFF cannot equal an address masked to 29 bits, so the probe matches no
    // physical address until one is set.
    uint32_t addr;
    uint64_t hits;
    int candidate;
    uint32_t entry;
    int nranges, matched, outcome, containing;
} s_probe = {0xFFFFFFFFu, 0, -1, 0, 0, 0, 0, 0};

// --- shadow diff ---
struct Divergence {
    uint64_t seq;
    uint32_t addr;
    // kind is the number compare assigns, or 16 when the replay did not start or did not follow
    // the trace, or 18 when a thread switch cut it short. reg repeats index for kind 2 and is -1
    // otherwise.
    int kind, index, reg;
    // hi and lo are flags saying that those registers differ, not their values.
    uint32_t reg_native, reg_interp, hi, lo, ram_off, ram_native, ram_interp;
    uint64_t cycle_native, cycle_interp;
    // trace_ops is the length of the recorded load/store trace and replay_ops how much of it the
    // native run consumed; the other trace fields are what ls_shadow_replay_end reported.
    uint32_t trace_ops, replay_ops, trace_kind, trace_pc, trace_addr, trace_expected, trace_actual;
};
// The limit per address keeps one function that differs on each call from filling the whole table.
constexpr int kDivMax = 512, kDivPerAddr = 16;
Divergence* s_div = nullptr;
int s_div_count = 0;
struct Detail {
    // Full register files of the first divergence only; once captured is set, later ones leave
    // this record alone.
    int captured;
    uint32_t addr;
    uint32_t native[32], interp[32];
    uint32_t hi_n, hi_i, lo_n, lo_i;
} s_detail = {};
uint64_t s_shadow_calls = 0, s_divergences = 0, s_skipped_device = 0, s_gated = 0;
uint32_t s_escapes = 0, s_escapes_native = 0;
uint32_t s_first_div_addr = 0;

// The globals a shadow run changes, kept to be put back afterwards. shadow_save fills this by
// position, so a field added or moved here must be added or moved there as well.
struct ShadowSaved {
    int irq_suppress, native_exec, mmio_watch, phase, call_bail;
    uint32_t fn_entry;
    uint64_t irq_calls, irq_suppressed;
};
// The candidate under test, or -1 when no shadow run is active. There is one set of shadow state,
// which is why shadow_try does not nest.
int s_shadow_cand = -1;
int s_sched_bail = 0;
int s_replaying = 0;
// The value of g_exc_setjmp_epoch on entry; an escape with a higher epoch ends the shadow run.
uint64_t s_shadow_epoch = 0;
ShadowSaved s_saved;
// Which recordings or replays are open at this moment, so that abort_replays closes just those
// when control leaves in the middle of a run.
bool s_ls_recording = false, s_ls_replaying = false, s_ic_replaying = false, s_cyc_replaying = false;

// Only the first character counts: unset, empty, "0" and "01" are off, while "1" and "yes" are on.
bool setting_set(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v && *v != '0';
}

void snap_regs(uint32_t* out, const CPUState* c)
{
    std::memcpy(out, c->gpr, 32 * 4);
    out[32] = c->hi;
    out[33] = c->lo;
}

// Register zero is skipped, so the checksum covers 33 words: r1 to r31, then hi and lo.
uint32_t regs_crc(const uint32_t* regs34)
{
    return ~crc32_update(0xFFFFFFFFu, regs34 + 1, 33 * 4);
}

// Ranges are half open: 0x1000 with length 0x100 and a range starting at 0x1100 do not overlap.
// The ends are summed in 64 bits, so a range reaching the top of the address space does not wrap.
bool ranges_overlap(const OverlayCandidate& a, const OverlayCandidate& b)
{
    for (int i = 0; i < a.range_count; i++)
        for (int j = 0; j < b.range_count; j++)
            if (a.range_start[i] < (uint64_t)b.range_start[j] + b.range_length[j] &&
                b.range_start[j] < (uint64_t)a.range_start[i] + a.range_length[i])
                return true;
    return false;
}

// The starts are compared unmasked, so p and the candidate's ranges must both be physical
// addresses.
bool holds(const OverlayCandidate& k, uint32_t p)
{
    for (int r = 0; r < k.range_count; r++)
        if (p >= k.range_start[r] && (uint64_t)p < (uint64_t)k.range_start[r] + k.range_length[r]) return true;
    return false;
}

// The manifest's starts may carry segment bits, so unlike holds this masks each one before
// comparing it with the physical p.
int holds_addr(const OverlayManifestFunction& f, uint32_t p)
{
    for (int r = 0; r < f.range_count; r++) {
        const uint32_t s = f.range_start[r] & 0x1FFFFFFFu;
        if (p >= s && (uint64_t)p < (uint64_t)s + f.range_length[r]) return 1;
    }
    return 0;
}

// Decides whether candidate ci is to be shadowed. The limit of 32 passes applies only without a
// chosen address; with one, each entry that qualifies is run both ways, however often it has
// matched.
bool shadow_selects(int ci)
{
    const OverlayCandidate& k = g_cand[ci];
    if (!g_diff_addr) return k.diff_passes < 32;
    const uint32_t a = g_diff_addr & 0x1FFFFFFFu;
    if (k.address == a || holds(k, a)) return true;
    // Candidates that share bytes with any candidate at the chosen address are included too, even
    // if their own ranges do not hold that address.
    for (int o = overlay_loader_first_candidate(a); o >= 0; o = g_cand[o].next)
        if (o != ci && ranges_overlap(g_cand[o], k)) return true;
    return false;
}

void shadow_save(void)
{
    s_saved = {g_irq_suppress, g_native_exec, g_shadow_mmio_watch, g_exec_phase, g_psx_call_bail,
               g_psx_last_fn_entry, g_irq_calls, g_irq_suppressed};
}

// Undoes what shadow_try changed, including the interrupt counters, so the extra native run leaves
// no mark on them. It needs a preceding shadow_save, as it writes back whatever s_saved holds.
void shadow_restore(void)
{
    g_irq_suppress = s_saved.irq_suppress;
    native_exec_put(s_saved.native_exec);
    g_shadow_mmio_watch = s_saved.mmio_watch;
    g_exec_phase = s_saved.phase;
    g_psx_call_bail = s_saved.call_bail;
    g_psx_last_fn_entry = s_saved.fn_entry;
    g_irq_calls = s_saved.irq_calls;
    g_irq_suppressed = s_saved.irq_suppressed;
}

// The cycle replay is opened last and is closed first. s_ls_recording also stands for the
// instruction cache recording, which shadow_try opens just before the load/store one and has no
// flag of its own.
void abort_replays(void)
{
    if (s_cyc_replaying) psx_cycle_replay_end();
    if (s_ic_replaying || s_ls_recording) psx_icache_shadow_abort();
    if (s_ls_recording || s_ls_replaying) ls_shadow_abort();
    s_ls_recording = s_ls_replaying = s_ic_replaying = s_cyc_replaying = false;
}

// Stands in for the end of shadow_try when control left the run without coming back through it.
// Without this g_in_shadow would stay set, no further shadow would start, and interrupts would
// stay suppressed.
void shadow_escape_cleanup(void)
{
    if (s_shadow_cand >= 0) {
        // An escaped run proves nothing about the candidate, so its clean passes start again from
        // zero.
        g_cand[s_shadow_cand].diff_passes = 0;
        g_cand[s_shadow_cand].device_touch = 1;
        choices_forget();
    }
    abort_replays();
    s_escapes++;
    // Must be read before s_replaying is cleared: it tells escapes out of the native replay from
    // those out of the reference run.
    if (s_replaying) s_escapes_native++;
    s_replaying = 0;
    shadow_restore();
    g_in_shadow = 0;
    s_shadow_cand = -1;
}

void run_pending_flush(void)
{
    if (void (*f)(void) = g_overlay_flush_pending_cycles) {
        // Cleared before the call, so a flush that comes back here finds nothing pending and the
        // same cycles are not flushed twice.
        g_overlay_flush_pending_cycles = nullptr;
        f();
    }
}

// The first difference between the native copy and the interpreter's result.
struct Diff {
    // kind 0 means no difference; index is the element within the array or field group that
    // differed.
    int kind = 0, index = 0;
    uint32_t native = 0, interp = 0;
};

// Stops at the lowest differing index and fills d; when the arrays are equal d is left untouched.
// Elements are compared at full width but reported as 32 bits.
template <typename T>
bool differs(const T* a, const T* b, int n, int kind, Diff* d)
{
    for (int i = 0; i < n; i++)
        if (a[i] != b[i]) {
            *d = {kind, i, (uint32_t)a[i], (uint32_t)b[i]};
            return true;
        }
    return false;
}

// The order sets what is reported: pc, general registers, hi and lo, coprocessor state, then load
// and unit timing, and the cycle count last. If both pc and v0 differ the result is kind 1; kind
// 15 means everything compared before it was equal.
Diff compare(const CPUState& n, const CPUState& r, uint64_t cyc_n, uint64_t cyc_i)
{
    Diff d;
    if (n.pc != r.pc) return {1, 0, n.pc, r.pc};
    if (differs(n.gpr, r.gpr, 32, 2, &d)) return d;
    if (n.hi != r.hi) return {3, 0, n.hi, r.hi};
    if (n.lo != r.lo) return {4, 0, n.lo, r.lo};
    if (differs(n.cop0, r.cop0, 32, 5, &d) || differs(n.cop2_data, r.cop2_data, 32, 6, &d) ||
        differs(n.cop2_ctrl, r.cop2_ctrl, 32, 7, &d))
        return d;
    if (n.muldiv_ready_cycle != r.muldiv_ready_cycle)
        return {8, 0, (uint32_t)n.muldiv_ready_cycle, (uint32_t)r.muldiv_ready_cycle};
    if (n.gte_ready_cycle != r.gte_ready_cycle) return {9, 0, (uint32_t)n.gte_ready_cycle, (uint32_t)r.gte_ready_cycle};
    // The array uses indexes 0 to 32; the three load fields that follow report 33, 34 and 35 so
    // that each has an index of its own.
    if (differs(n.load_credit, r.load_credit, 33, 10, &d)) return d;
    if (n.load_credit_index != r.load_credit_index) return {11, 33, n.load_credit_index, r.load_credit_index};
    if (n.load_last_target != r.load_last_target) return {12, 34, n.load_last_target, r.load_last_target};
    if (n.load_pending_target != r.load_pending_target) return {13, 35, n.load_pending_target, r.load_pending_target};
    if (n.load_commit_credit != r.load_commit_credit) return {14, 0, n.load_commit_credit, r.load_commit_credit};
    // Only the low halves fit here: 0x100000005 against 5 would show as 5 and 5. The divergence
    // record keeps both full counts in its cycle fields.
    if (cyc_n != cyc_i) return {15, 0, (uint32_t)cyc_n, (uint32_t)cyc_i};
    return d;
}

// Stores the first divergence in full in s_detail, then adds a table entry if there is room.
// s_divergences is counted by the caller, so the total goes on rising when the table is full or
// could not be allocated.
void record_divergence(uint32_t addr, const Diff& d, const CPUState& n, const CPUState& r, uint64_t cyc_n,
                       uint64_t cyc_i, uint32_t trace_ops, uint32_t replay_ops, uint32_t tkind, uint32_t tpc,
                       uint32_t taddr, uint32_t texp, uint32_t tact)
{
    if (!s_detail.captured) {
        s_detail.captured = 1;
        s_detail.addr = addr;
        std::memcpy(s_detail.native, n.gpr, sizeof s_detail.native);
        std::memcpy(s_detail.interp, r.gpr, sizeof s_detail.interp);
        s_detail.hi_n = n.hi;
        s_detail.hi_i = r.hi;
        s_detail.lo_n = n.lo;
        s_detail.lo_i = r.lo;
        s_first_div_addr = addr;
    }
    if (!s_div) s_div = static_cast<Divergence*>(Quarrin::alloc_zero_pages((size_t)kDivMax * sizeof(Divergence)));
    if (!s_div || s_div_count >= kDivMax) return;
    // Entries already held for this address; the seventeenth for one address is dropped.
    int same = 0;
    for (int i = 0; i < s_div_count; i++) same += s_div[i].addr == addr;
    if (same >= kDivPerAddr) return;
    Divergence& v = s_div[s_div_count++];
    v = {};
    // shadow_try has already counted this call, so the first shadowed call has seq 1.
    v.seq = s_shadow_calls;
    v.addr = addr;
    v.kind = d.kind;
    v.index = d.index;
    v.reg = d.kind == 2 ? d.index : -1;
    v.reg_native = d.native;
    v.reg_interp = d.interp;
    // Computed whatever the kind is, so a record of a general register difference still shows
    // whether hi or lo differed too.
    v.hi = n.hi != r.hi;
    v.lo = n.lo != r.lo;
    v.cycle_native = cyc_n;
    v.cycle_interp = cyc_i;
    v.trace_ops = trace_ops;
    v.replay_ops = replay_ops;
    v.trace_kind = tkind;
    v.trace_pc = tpc;
    v.trace_addr = taddr;
    v.trace_expected = texp;
    v.trace_actual = tact;
}

// A JSON text fitted to the caller's buffer: an append that does not fit
// whole changes nothing, and the caller always closes what it opened.
struct Json {
    char* b;
    size_t cap, len = 0;
    Json(char* text, size_t size) : b(text), cap(size)
    {
        if (b && cap) b[0] = 0;
    }
    // Counts the place of the terminating zero as well, so a value of 1 means no further character
    // fits.
    size_t left() const { return cap > len ? cap - len : 0; }
    bool add(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (!b || left() < 2) return false;
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(b + len, cap - len, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted; at or above the space left the text was cut, so
        // the terminator goes back to the old end.
        if (n < 0 || (size_t)n >= cap - len) {
            b[len] = 0;
            return false;
        }
        len += (size_t)n;
        return true;
    }
    // A record goes in only with `reserve` characters left and room for the close.
    bool record(size_t reserve, size_t close, const char* fmt, ...) __attribute__((format(printf, 4, 5)))
    {
        // The reserve is a fixed demand: a record is refused below it even if it would have
        // fitted.
        if (left() < reserve || left() <= close) return false;
        const size_t mark = len;
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(b + len, cap - len, fmt, ap);
        va_end(ap);
        // The closing characters and the zero must still fit after the record. With 10 places left
        // and a close of 2, a record of 7 leaves 3, enough for "]}" and the zero; one of 8 is
        // refused.
        if (n < 0 || (size_t)n + close >= cap - len) {
            len = mark;
            b[len] = 0;
            return false;
        }
        len += (size_t)n;
        return true;
    }
    // The header did not fit: the smallest closed value of the same kind.
    int fallback(const char* empty)
    {
        // Drops whatever was written so far. For "{}" the buffer must hold 3 bytes; a smaller one
        // gets an empty string and the result 0.
        len = 0;
        if (!b || cap == 0) return 0;
        if (std::strlen(empty) >= cap) {
            b[0] = 0;
            return 0;
        }
        std::snprintf(b, cap, "%s", empty);
        return (int)std::strlen(b);
    }
    int done() const { return (int)len; }
};

// Indexed by register number, so the order is fixed: t8 and t9 stand at 24 and 25, after s7.
const char* const kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                   "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                   "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

// Lists all candidates, or with `at` only those chained at address `only`, with more fields. A
// list that outgrows the buffer ends at the last whole record and is still valid JSON.
int dump_candidate_list(uint32_t only, bool at, char* text, size_t size)
{
    Json j(text, size);
    if (!j.add("[") || j.left() < 2) return j.fallback("[]");
    const char* sep = "";
    const size_t reserve = at ? 180 : 160;
    auto one = [&](int ci) {
        const OverlayCandidate& k = g_cand[ci];
        uint32_t live = 0;
        // The checksum is taken over RAM as it is now, so match tells whether the candidate fits
        // at this moment, whatever its state says. Ranges that cannot be read give match 0.
        const bool in_ram = ranges_live_crc(k.range_start, k.range_length, k.range_count, &live);
        const int match = in_ram && live == k.crc;
        // The sum computed now, printed as gen beside val_gen, the sum stored in the candidate;
        // different values mean the two were taken at different page generations.
        const uint32_t gen = cand_pagegen_sum(k);
        bool ok;
        if (at)
            ok = j.record(reserve, 1,
                          "%s{\"index\":%d,\"addr\":\"0x%08X\",\"seg\":\"0x%08X\",\"state\":%d,\"nranges\":%d,"
                          "\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,\"val_gen\":%u,\"gen\":%u,\"dll\":%d,"
                          "\"diff_passes\":%u,\"device_touch\":%d}",
                          sep, ci, k.address, k.segment, k.state, k.range_count, k.crc, live, match, k.pagegen_sum,
                          gen, k.owner, k.diff_passes, (int)k.device_touch);
        else
            ok = j.record(reserve, 1,
                          "%s{\"addr\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\","
                          "\"match\":%d,\"val_gen\":%u,\"gen\":%u,\"dll\":%d,\"diff_passes\":%u}",
                          sep, k.address, k.state, k.range_count, k.crc, live, match, k.pagegen_sum, gen, k.owner,
                          k.diff_passes);
        sep = ",";
        return ok;
    };
    if (at) {
        for (int ci = overlay_loader_first_candidate(only); ci >= 0; ci = g_cand[ci].next)
            if (!one(ci)) break;
    } else {
        for (int ci = 0; ci < g_cand_count; ci++)
            if (!one(ci)) break;
    }
    j.add("]");
    return j.done();
}

}  // namespace

// Allocates the ring and then begins the record in the ordinary way. g_native_ring must be set
// before native_ring_begin is called.
NativeRingRecord* native_ring_begin_first(uint32_t addr, uint32_t crc)
{
    g_native_ring = static_cast<RingRecord*>(Quarrin::alloc_zero_pages((size_t)kRing * sizeof(RingRecord)));
    if (!g_native_ring) {
        // Without memory the caller still gets a record it can write to. The ring pointer stays
        // null, so the dump lists nothing.
        static RingRecord s_unkept;
        return &s_unkept;
    }
    return native_ring_begin(addr, crc);
}

// Counts one call of addr. The first call also decides whether counting is on and passes that on
// through inline_runs_sync.
void hot_note_slow(uint32_t addr)
{
    if (g_hot_on < 0) {
        g_hot_on = setting_set("PSX_RUNTIME_PERF_DIAG") ? 1 : 0;
        inline_runs_sync();
    }
    if (!g_hot_on) return;
    // Hashes the word address; 177 is odd, so 256 consecutive words fall into 256 different slots.
    // 0x80010000 goes to slot 0 and 0x80010004 to slot 177.
    HotSlot& h = s_hot[((addr / 4) * 177u) & 0xFFu];
    if (h.addr == addr)
        h.count++;
    else
        h = {addr, 1};
}

// p must be physical, as the stored address was masked when the probe was set.
bool probe_wanted(uint32_t p) { return g_psx_cps_mode && p == s_probe.addr; }

// A negative containing marks a note that is not a hit: the count and the last containing value
// stay, while the other fields are overwritten.
void probe_note(int found, uint32_t entry, int nranges, int containing, int matched, int outcome)
{
    if (containing >= 0) {
        s_probe.hits++;
        s_probe.containing = containing;
    }
    s_probe.candidate = found;
    s_probe.entry = entry;
    s_probe.nranges = nranges;
    s_probe.matched = matched;
    s_probe.outcome = outcome;
}

// Returns 1 when the entry has been dealt with and *result is set, 0 when the shadow declines and
// leaves *result alone. On a full run the interpreter works on the real context and its result
// stays there; the native code runs afterwards on a copy against the recorded trace, and the two
// are compared.
int shadow_try(CPUState* c, int ci, uint32_t addr, bool by_range, int* result)
{
    const uint32_t p = addr & 0x1FFFFFFFu;
    // A range re-entry into the very candidate being replayed runs natively.
    if (g_in_shadow) {
        if (s_replaying && by_range && ci == s_shadow_cand) {
            *result = run_native(c, ci, addr, by_range);
            return 1;
        }
        // Other entries during a shadow are declined, since a second run would overwrite s_saved
        // and the open trace.
        return 0;
    }
    if (p < 0x10000 || !shadow_selects(ci)) return 0;
    // Entries into the middle of a function and entries during an exception are not compared: they
    // are counted as interpreted and reported with result 0.
    if (by_range || psx_get_in_exception()) {
        s_gated++;
        g_dc.interp++;
        if ((addr & 0xE0000000u) != 0x80000000u) g_dc.alias_interp++;
        *result = 0;
        return 1;
    }
    OverlayCandidate& k = g_cand[ci];
    // Entry.
    g_in_shadow = 1;
    s_shadow_cand = ci;
    s_sched_bail = 0;
    s_shadow_epoch = g_exc_setjmp_epoch;
    // Must come before the assignments below, or the changed values would be the ones restored.
    shadow_save();
    g_irq_suppress = 1;
    // Native execution is off for the reference run, so functions it calls are interpreted as
    // well.
    native_exec_put(0);
    const CPUState before = *c;
    const uint32_t ra = c->gpr[PSX_REG_RA];
    // Cycles still held in the batch must reach psx_cycle_count before it is read, or the start
    // point would be too low and both measurements wrong.
    psx_cyc_batch_flush();
    const uint64_t cyc0 = psx_cycle_count;
    // The reference run, recorded: its result is the one that stands.
    const uint64_t mmio0 = g_shadow_mmio_hits, gte0 = g_gte_command_count;
    const bool ic = psx_icache_shadow_record_begin() != 0;
    s_ls_recording = ls_shadow_record_begin() != 0;
    g_shadow_mmio_watch = 1;
    c->pc = addr;
    dirty_ram_dispatch(c, addr, ra);
    g_shadow_mmio_watch = s_saved.mmio_watch;
    uint32_t trace_ops = 0;
    int saw_exception = 0;
    // The recording is ended only if it began; a failed end leaves the run without a trace to
    // replay.
    const bool replayable = s_ls_recording && ls_shadow_record_end(&trace_ops, &saw_exception) != 0;
    s_ls_recording = false;
    s_shadow_calls++;
    psx_cyc_batch_flush();
    const uint64_t cyc_interp = psx_cycle_count - cyc0;
    // A device access, a GTE command or an exception rules out the replay, so such a call is
    // counted as skipped.
    const bool touched = g_shadow_mmio_hits != mmio0 || g_gte_command_count != gte0 || saw_exception;
    // The context already holds the interpreter's result, so leaving here costs only the
    // comparison. The candidate's pass count is neither raised nor reset.
    if (!ic || !replayable || touched) {
        s_skipped_device++;
        psx_icache_shadow_abort();
        ls_shadow_abort();
        shadow_restore();
        g_in_shadow = 0;
        s_shadow_cand = -1;
        *result = 1;
        return 1;
    }
    // The native replay on a copy of the context from before the call.
    CPUState native = before;
    native.pc = addr;
    // Each replay starts only if the one before it did. After a partial start the native code does
    // not run, but whatever was opened is still closed below.
    s_ls_replaying = ls_shadow_replay_begin() != 0;
    s_ic_replaying = s_ls_replaying && psx_icache_shadow_replay_begin() != 0;
    s_cyc_replaying = s_ic_replaying && psx_cycle_replay_begin(cyc0) != 0;
    const bool started = s_ls_replaying && s_ic_replaying && s_cyc_replaying;
    uint64_t cyc_native = 0;
    uint32_t consumed = 0, tkind = 0, tpc = 0, taddr = 0, texp = 0, tact = 0;
    bool replay_ok = false;
    if (started) {
        s_replaying = 1;
        // The pending flush belongs to whoever was running before; the candidate gets its own
        // library's flush for the replay, and the earlier pointer is put back after it.
        void (*saved_flush)(void) = g_overlay_flush_pending_cycles;
        g_overlay_flush_pending_cycles = owner_flush(k.owner);
        g_exec_phase = 2;
        k.fn(&native);
        if (g_overlay_flush_pending_cycles) g_overlay_flush_pending_cycles();
        g_overlay_flush_pending_cycles = saved_flush;
        g_exec_phase = 3;
        // The native code left at a guest call or jump: the guest goes on
        // from there, and from the call's return address once it returns.
        // A dispatched call ends back at its return address with the stack
        // pointer it started with, so only a call, or a jump at the entry's
        // stack level, is dispatched as one; the rest of the function after
        // a call runs in the function's frame up to ra. What follows runs
        // natively where it can, as without the shadow: code the interpreter
        // replays from the trace takes no guest time.
        const uint32_t entry_sp = before.gpr[PSX_REG_SP];
        native_exec_put(s_saved.native_exec);
        // The limit ends a replay that keeps jumping without reaching ra; the pc it stopped at
        // then shows up in the comparison.
        for (int n = 0; n < 8192 && native.pc != 0 && native.pc != ra && !g_psx_call_bail; n++) {
            const uint32_t next = native.pc, cont = native.gpr[PSX_REG_RA];
            // With entry ra 0x80012000, leaving at pc 0x80050000 with ra 0x80011008 is a call.
            // After it returns pc is 0x80011008, and if ra still holds that value cont equals
            // next, so the rest of the function is not taken for another call.
            const bool call = cont != ra && cont != next;
            // Cleared so that a pc still zero after the dispatch means the callee returned.
            native.pc = 0;
            if (call) {
                psx_dispatch_call(&native, next, cont);
                if (native.pc == 0) native.pc = cont;
            } else if (native.gpr[PSX_REG_SP] == entry_sp) {
                psx_dispatch_call(&native, next, ra);
            } else if (!dirty_ram_dispatch(&native, next, ra)) {
                native.pc = next;  // nothing runs there: the end pc shows it
                break;
            }
        }
        native_exec_put(0);
        // A call that returned ends at its return address, as the interpreter's run does.
        if (native.pc == 0) native.pc = ra;
        s_replaying = 0;
        psx_cyc_batch_flush();
    }
    // The loads and stores are judged here, not in compare: a run that strayed from the trace
    // fails even if its registers came out equal.
    replay_ok = s_ls_replaying && ls_shadow_replay_end(&consumed, &tkind, &tpc, &taddr, &texp, &tact) != 0;
    s_ls_replaying = false;
    if (s_ic_replaying) psx_icache_shadow_replay_end();
    s_ic_replaying = false;
    // Measured from cyc0, like cyc_interp, so the two counts compare directly.
    if (s_cyc_replaying) cyc_native = psx_cycle_replay_end() - cyc0;
    s_cyc_replaying = false;
    g_irq_calls = s_saved.irq_calls;
    g_irq_suppressed = s_saved.irq_suppressed;
    // Comparison.
    Diff d;
    if (!started || !replay_ok)
        d = {16, 0, 0, 0};
    else
        d = compare(native, *c, cyc_native, cyc_interp);
    // A replay cut short by a thread switch is not a pass even when all the compared state is
    // equal.
    if (d.kind == 0 && s_sched_bail) d = {18, 0, 0, 0};
    if (d.kind) {
        s_divergences++;
        k.diff_passes = 0;
        k.device_touch = 1;
        choices_forget();
        // Only the scheduler case withdraws the candidate for good, by state 2. g_valid_count
        // counts those in state 0, so it drops only when the candidate leaves that state.
        if (s_sched_bail && k.state != 2) {
            if (k.state == 0) g_valid_count--;
            k.state = 2;
            log("blacklist shadow scheduler divergence 0x%08X", k.address);
        }
        record_divergence(k.address, d, native, *c, cyc_native, cyc_interp, trace_ops, consumed, tkind, tpc, taddr,
                          texp, tact);
    } else if (k.diff_passes < 32) {
        // Stops at 32, the value at which shadow_selects no longer picks the candidate unless an
        // address is set.
        k.diff_passes++;
    }
    shadow_restore();
    g_in_shadow = 0;
    s_shadow_cand = -1;
    *result = 1;
    return 1;
}

}  // namespace ovl

using namespace ovl;

extern "C" {

// Set while the shadow's reference run executes: device accesses count.
int32_t g_shadow_mmio_watch = 0;

void overlay_loader_set_diff_mode(int on)
{
    g_diff_mode = on ? 1 : 0;
    inline_runs_sync();
}
int psx_overlay_shadow_diff_active(void) { return g_in_shadow; }

// Each output may be null. The address is 0 until a divergence has been captured.
void overlay_loader_get_shadow_summary(uint64_t* calls, uint64_t* divergences, uint32_t* first_addr)
{
    if (calls) *calls = s_shadow_calls;
    if (divergences) *divergences = s_divergences;
    if (first_addr) *first_addr = s_detail.captured ? s_first_div_addr : 0;
}

// Returns 1 only during the native replay, having raised the call bail that ends the dispatch
// loop; shadow_try then reports kind 18. In any other case it returns 0 and changes nothing.
int overlay_loader_shadow_native_thread_switch_bail(void)
{
    if (!g_in_shadow || !s_replaying) return 0;
    s_sched_bail = 1;
    g_psx_call_bail = 1;
    return 1;
}

void overlay_loader_shadow_escape_fixup(uint64_t epoch)
{
    run_pending_flush();
    // With an epoch of 5 at entry, an escape at 5 leaves the shadow running and one at 6 ends it.
    if (g_in_shadow && epoch > s_shadow_epoch) shadow_escape_cleanup();
}

void overlay_loader_shadow_scheduler_escape_fixup(void)
{
    run_pending_flush();
    // No epoch is needed here: a return to the run loop has left shadow_try behind in any case.
    if (g_in_shadow) shadow_escape_cleanup();
    // Back in the run loop: no native function is running any more.
    g_active_depth = 0;
    g_native_inprogress = 0;
    g_overlay_native_call_depth = 0;
}

// --- fingerprints ---

int32_t g_overlay_fp_on = -1;

// The environment is read once; later changes to it have no effect.
int overlay_fp_enabled(void)
{
    if (g_overlay_fp_on < 0) g_overlay_fp_on = setting_set("PSX_OVERLAY_FP_LOG") ? 1 : 0;
    return g_overlay_fp_on;
}

void overlay_regs_snap(OverlayRegsSnap* out, const CPUState* c)
{
    if (!out || !c) return;
    std::memcpy(out->gpr, c->gpr, sizeof out->gpr);
    out->hi = c->hi;
    out->lo = c->lo;
}

// Copies into the same 34-word layout the log uses, so the result can be compared directly with a
// record's in_crc.
uint32_t overlay_regs_crc(const OverlayRegsSnap* snap)
{
    uint32_t regs[34];
    std::memcpy(regs, snap->gpr, 32 * 4);
    regs[32] = snap->hi;
    regs[33] = snap->lo;
    return regs_crc(regs);
}

// snap holds the registers from before the call and c those after it. Nothing is logged, and no
// sequence number used, when either is null or the ring cannot be allocated.
void overlay_fp_log(uint32_t addr, const OverlayRegsSnap* snap, const CPUState* c, int native)
{
    if (!snap || !c) return;
    if (!s_fp) s_fp = static_cast<FpRecord*>(Quarrin::alloc_zero_pages((size_t)kFp * sizeof(FpRecord)));
    if (!s_fp) return;
    const uint64_t seq = s_fp_seq++;
    FpRecord& r = s_fp[seq % kFp];
    r.seq = seq;
    r.cycle = psx_get_cycle_count();
    r.addr = addr;
    r.native = native;
    std::memcpy(r.in_regs, snap->gpr, 32 * 4);
    r.in_regs[32] = snap->hi;
    r.in_regs[33] = snap->lo;
    snap_regs(r.out_regs, c);
    r.in_crc = regs_crc(r.in_regs);
    r.out_crc = regs_crc(r.out_regs);
}

// Writes the ring oldest first and returns the number of records, or -1 if the file cannot be
// opened. An empty log gives "[]".
int overlay_loader_write_fp_file(const char* path)
{
    FILE* f = path ? std::fopen(path, "w") : nullptr;
    if (!f) return -1;
    const uint64_t n = s_fp_seq < kFp ? s_fp_seq : kFp;
    std::fputs("[", f);
    for (uint64_t i = 0; i < n; i++) {
        // With 65540 records logged, n is 65536 and i = 0 reads seq 4 from slot 4; seq 0 to 3 have
        // been overwritten. Before the first record n is 0, so the null ring is not touched.
        const FpRecord& r = s_fp[(s_fp_seq - n + i) % kFp];
        std::fprintf(f,
                     "%s{\"seq\":%llu,\"cycle\":%llu,\"addr\":\"0x%08X\",\"in\":\"0x%08X\",\"out\":\"0x%08X\","
                     "\"native\":%d,\"in_regs\":[",
                     i ? ",\n" : "", (unsigned long long)r.seq, (unsigned long long)r.cycle, r.addr, r.in_crc,
                     r.out_crc, r.native);
        for (int k = 0; k < 34; k++) std::fprintf(f, "%s\"0x%08X\"", k ? "," : "", r.in_regs[k]);
        std::fputs("],\"out_regs\":[", f);
        for (int k = 0; k < 34; k++) std::fprintf(f, "%s\"0x%08X\"", k ? "," : "", r.out_regs[k]);
        std::fputs("]}", f);
    }
    std::fputs("]\n", f);
    std::fclose(f);
    return (int)n;
}

// --- call-site probe ---

void overlay_loader_cps_probe_set(uint32_t addr)
{
    // Setting the probe also zeroes the hits and the last result, even when the address is the
    // same as before.
    s_probe = {addr & 0x1FFFFFFFu, 0, -1, 0, 0, 0, 0, 0};
    choices_forget();
}

void overlay_loader_cps_probe_get(uint32_t* addr, uint64_t* hits, int* candidate, uint32_t* entry, int* nranges,
                                  int* matched, int* outcome, int* containing)
{
    if (addr) *addr = s_probe.addr;
    if (hits) *hits = s_probe.hits;
    if (candidate) *candidate = s_probe.candidate;
    if (entry) *entry = s_probe.entry;
    if (nranges) *nranges = s_probe.nranges;
    if (matched) *matched = s_probe.matched;
    if (outcome) *outcome = s_probe.outcome;
    if (containing) *containing = s_probe.containing;
}

// --- counters ---

void overlay_loader_get_counters(int* libraries, uint64_t* invalidations, uint64_t* no_manifest, uint64_t* native,
                                 uint64_t* interpreted, uint64_t* stale_blocks, uint32_t* selfmod_pc,
                                 uint32_t* selfmod_addr, uint32_t* selfmod_size, int* libraries_again,
                                 uint64_t* revalidations)
{
    if (libraries) *libraries = g_ndlls;
    if (invalidations) *invalidations = g_dc.invalidations;
    if (no_manifest) *no_manifest = no_manifest_exports();
    if (native) *native = g_dc.native;
    if (interpreted) *interpreted = g_dc.interp;
    if (stale_blocks) *stale_blocks = g_dc.stale_blocks;
    if (selfmod_pc) *selfmod_pc = g_dc.selfmod_pc;
    if (selfmod_addr) *selfmod_addr = g_dc.selfmod_addr;
    if (selfmod_size) *selfmod_size = g_dc.selfmod_size;
    // Reports the same number as the first output.
    if (libraries_again) *libraries_again = g_ndlls;
    if (revalidations) *revalidations = g_dc.revalidations;
}

void overlay_loader_get_load_timing(uint64_t* total_us, uint64_t* max_us, uint64_t* last_us)
{
    overlay_loader_load_times(total_us, max_us, last_us);
}

// Returns the address with the highest count since the last take and zeroes all counts, so each
// call covers one interval. On a tie the lower slot wins; with counting off both outputs are 0.
void overlay_loader_take_hot_native(uint32_t* addr, uint32_t* count)
{
    uint32_t a = 0, n = 0;
    if (g_hot_on > 0)
        for (HotSlot& h : s_hot) {
            if (h.count > n) {
                a = h.addr;
                n = h.count;
            }
            h.count = 0;
        }
    if (addr) *addr = a;
    if (count) *count = n;
}

void overlay_loader_get_reload_debug(int* valid, uint64_t* selfmod, int* candidates, int* libraries,
                                     uint32_t* last_crc, uint64_t* rehash, uint64_t* rehash_miss,
                                     uint32_t* last_crc_again)
{
    if (valid) *valid = g_valid_count;
    if (selfmod) *selfmod = g_dc.selfmod;
    if (candidates) *candidates = g_cand_count;
    if (libraries) *libraries = g_ndlls;
    if (last_crc) *last_crc = g_last_crc;
    if (rehash) *rehash = g_dc.rehash;
    if (rehash_miss) *rehash_miss = g_dc.rehash_miss;
    if (last_crc_again) *last_crc_again = g_last_crc;
}

int overlay_loader_registered_count(void) { return g_valid_count; }
uint64_t overlay_loader_gen_fastpath(void) { return g_dc.fastpath; }
int overlay_loader_range_link_count(void) { return range_link_count(); }
int overlay_loader_range_index_overflow(void) { return g_cand_range_overflow; }
int overlay_loader_lazy_manifest_count(void) { return g_lazy_count; }
int overlay_loader_lazy_manifest_overflow(void) { return g_lazy_man_overflow; }
uint64_t overlay_loader_candidate_overflow(void) { return g_cand_dropped; }
uint64_t overlay_loader_pair_aliases(void) { return pair_aliases(); }
uint64_t overlay_loader_segment_alias_interp(void) { return g_dc.alias_interp; }
uint64_t overlay_loader_segment_native(void) { return g_dc.alias_native; }
uint64_t overlay_loader_native_calls_total(void) { return g_dc.calls_total; }
uint64_t overlay_loader_would_run(void) { return g_dc.would_run; }

void overlay_loader_get_status(int* active, int* valid, int* regions, char* root, size_t root_size, char* game_id,
                               size_t game_id_size, uint32_t* region_bases, int max_regions, uint32_t* last_crc,
                               int* last_file_found)
{
    if (active) *active = g_active;
    if (valid) *valid = g_valid_count;
    // This is the full number of regions, while the array below receives at most max_regions of
    // them, so a caller must not read the array up to this count.
    if (regions) *regions = g_checked_region_count;
    if (root && root_size) std::snprintf(root, root_size, "%s", g_root);
    if (game_id && game_id_size) std::snprintf(game_id, game_id_size, "%s", g_game_id);
    for (int i = 0; region_bases && i < g_checked_region_count && i < max_regions; i++)
        region_bases[i] = g_checked_regions[i];
    if (last_crc) *last_crc = g_last_crc;
    if (last_file_found) *last_file_found = g_last_file_found;
}

uint32_t psx_overlay_resident_crc_at(uint32_t, uint8_t* ok)
{
    // The address plays no part: ok is cleared and the last checksum comes back, the same for
    // every address.
    if (ok) *ok = 0;
    return g_last_crc;
}

void overlay_loader_summary_line(const char* prefix, char* text, size_t size)
{
    std::snprintf(text, size, "%s: overlays: %llu native, %llu interpreted dispatches, %d module(s) loaded, %u invalidation(s)",
                  prefix, (unsigned long long)g_dc.native, (unsigned long long)g_dc.interp, g_loaded_count,
                  (unsigned)g_dc.invalidations);
}

// --- JSON reports ---

int overlay_loader_dump_native_ring(char* text, size_t size)
{
    Json j(text, size);
    // At least 3 places must remain after the header, for "]}" and the terminating zero.
    if (!j.add("{\"native_exec\":%d,\"calls_total\":%llu,\"would_run\":%llu,\"in_progress\":\"0x%08X\",\"recent\":[",
               g_native_exec, (unsigned long long)g_dc.calls_total, (unsigned long long)g_dc.would_run,
               g_native_inprogress) ||
        j.left() < 3)
        return j.fallback("{}");
    const char* sep = "";
    for (uint32_t n = 0; g_native_ring && n < kRing - 1 && n < g_native_ring_seq; n++) {
        // Walks back from the newest record; the modulo brings the position into the ring.
        const RingRecord& r = g_native_ring[(uint32_t)((g_native_ring_seq - n) % kRing)];
        // Slots start out as zero pages, so this is one that has not been filled, and the older
        // ones need no look.
        if (r.seq == 0) break;
        if (!j.record(140, 2, "%s{\"addr\":\"0x%08X\",\"crc\":\"0x%08X\",\"frame\":%u,\"seq\":%llu,\"returned\":%d}",
                      sep, r.addr, r.crc, r.frame, (unsigned long long)r.seq, r.returned))
            break;
        sep = ",";
    }
    j.add("]}");
    return j.done();
}

int overlay_loader_dump_candidates(char* text, size_t size) { return dump_candidate_list(0, false, text, size); }

int overlay_loader_dump_candidates_at(uint32_t addr, char* text, size_t size)
{
    return dump_candidate_list(addr & 0x1FFFFFFFu, true, text, size);
}

int overlay_loader_dump_lazy_at(uint32_t addr, char* text, size_t size)
{
    const uint32_t p = addr & 0x1FFFFFFFu;
    const uint32_t floor_page = g_overlay_region_floor >> 12;
    // The walk below stops at the start of the area p lies in: page 0 under 0x10000, the region
    // floor's page at or above the floor, and page 16 (0x10000) in between.
    const uint32_t lowest = p < 0x10000 ? 0 : p >= g_overlay_region_floor ? floor_page : 16;
    uint32_t page = p >> 12;
    const uint32_t words = dirty_ram_get_bitmap_word_count();
    // Goes back while the page before is marked in the dirty bitmap. For p = 0x52340 with pages
    // 0x51 and 0x50 marked and 0x4F not, it stops at page 0x50 and reports 0x00050000, if the
    // floor allows. Page 0x51 is bit 17 of word 2.
    while (page > lowest && page - 1 < words * 32 && ((dirty_ram_get_bitmap_word((page - 1) >> 5) >> ((page - 1) & 31)) & 1))
        page--;
    Json j(text, size);
    if (!j.add("{\"recovered_region\":\"0x%08X\",\"entries\":[", page << 12) || j.left() < 3) return j.fallback("{}");
    const char* sep = "";
    for (int li = g_lazy_bucket_head[entry_hash(p)]; li >= 0; li = g_lazy[li].next_in_bucket) {
        LazyEntry& e = g_lazy[li];
        // Different addresses can share a hash bucket, so each entry is checked against p.
        if ((e.fn.entry & 0x1FFFFFFFu) != p) continue;
        const OverlayCacheEntry& c = g_cache[e.cache_index];
        const char* slash = std::strrchr(c.path, '/');
        uint32_t live = 0;
        const bool in_ram = ranges_live_crc(e.fn.range_start, e.fn.range_length, e.fn.range_count, &live);
        if (!j.record(320, 2,
                      "%s{\"li\":%d,\"ci\":%d,\"region\":\"0x%08X\",\"entry\":\"0x%08X\",\"file\":\"%s\",\"funcs\":%d,"
                      "\"indexed\":%d,\"loaded\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,"
                      "\"contains\":%d}",
                      sep, li, e.cache_index, c.region, e.fn.entry, slash ? slash + 1 : c.path, c.function_count,
                      c.indexed, path_loaded(c.path) ? 1 : 0, e.fn.crc, live, in_ram && live == e.fn.crc,
                      holds_addr(e.fn, p)))
            break;
        sep = ",";
    }
    j.add("]}");
    return j.done();
}

int overlay_loader_dump_shadow(char* text, size_t size)
{
    Json j(text, size);
    if (!j.add("{\"diff_mode\":%d,\"shadow_calls\":%llu,\"divergences\":%llu,\"skipped_device\":%llu,"
               "\"interior_gated\":%llu,\"in_shadow\":%d,\"native_exec\":%d,\"escapes\":%u,\"escapes_native\":%u,"
               "\"records\":[",
               g_diff_mode, (unsigned long long)s_shadow_calls, (unsigned long long)s_divergences,
               (unsigned long long)s_skipped_device, (unsigned long long)s_gated, g_in_shadow, g_native_exec,
               s_escapes, s_escapes_native) ||
        j.left() < 3)
        return j.fallback("{}");
    const char* sep = "";
    // Oldest first, so a short buffer loses the latest divergences. The table pointer is null
    // until the first one is recorded.
    for (int i = 0; s_div && i < s_div_count; i++) {
        const Divergence& v = s_div[i];
        if (!j.record(160, 2,
                      "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"kind\":%d,\"index\":%d,\"reg\":%d,\"reg_native\":\"0x%08X\","
                      "\"reg_interp\":\"0x%08X\",\"hi\":%u,\"lo\":%u,\"ram_off\":\"0x%08X\",\"ram_native\":\"0x%08X\","
                      "\"ram_interp\":\"0x%08X\",\"cycle_native\":%llu,\"cycle_interp\":%llu,\"trace_ops\":%u,"
                      "\"replay_ops\":%u,\"trace_kind\":%u,\"trace_pc\":\"0x%08X\",\"trace_addr\":\"0x%08X\","
                      "\"trace_expected\":\"0x%08X\",\"trace_actual\":\"0x%08X\"}",
                      sep, (unsigned long long)v.seq, v.addr, v.kind, v.index, v.reg, v.reg_native, v.reg_interp, v.hi,
                      v.lo, v.ram_off, v.ram_native, v.ram_interp, (unsigned long long)v.cycle_native,
                      (unsigned long long)v.cycle_interp, v.trace_ops, v.replay_ops, v.trace_kind, v.trace_pc,
                      v.trace_addr, v.trace_expected, v.trace_actual))
            break;
        sep = ",";
    }
    j.add("]}");
    return j.done();
}

int overlay_loader_dump_shadow_detail(char* text, size_t size)
{
    Json j(text, size);
    // The closing text is 104 characters with its values filled in, so 120 leaves room for it and
    // the terminating zero after any number of registers.
    const size_t tail = 120;  // the hi/lo close
    if (!j.add("{\"captured\":%d,\"addr\":\"0x%08X\",\"regs\":[", s_detail.captured, s_detail.addr) ||
        j.left() < tail)
        return j.fallback("{}");
    const char* sep = "";
    for (int r = 0; s_detail.captured && r < 32; r++) {
        // Only registers that differ are listed; an empty list with captured 1 means the
        // difference lay elsewhere, for example in the pc or the cycle count.
        if (s_detail.native[r] == s_detail.interp[r]) continue;
        if (!j.record(tail + 70, tail, "%s{\"r\":%d,\"name\":\"%s\",\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}", sep,
                      r, kRegNames[r], s_detail.native[r], s_detail.interp[r]))
            break;
        sep = ",";
    }
    j.add("],\"hi\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"},\"lo\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}}",
          s_detail.hi_n, s_detail.hi_i, s_detail.lo_n, s_detail.lo_i);
    return j.done();
}

}  // extern "C"
