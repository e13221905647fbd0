// The per-dispatch callback of the BIOS dispatchers and the game-start flag.
// Its own work per dispatch is a few stores into fixed rings and a scan of at
// most 32 armed addresses; the large trace ring is static zero-filled data, so
// its pages cost nothing until tracing writes them.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "debug/debug_server.h"
#include "debug/diag_traces.h"
#include "mods/dispatch_hooks.h"
#include "mods/mod_runtime.h"
#include "mods/text_xlate.h"
#include "runtime/bios_dispatch.h"
#include "runtime/cycles.h"
#include "runtime/cycles_internal.h"
#include "runtime/dirty_ram.h"
#include "runtime/fntrace.h"
#include "runtime/fntrace_watch.h"
#include "runtime/game_code.h"
#include "runtime/memory.h"
#include "runtime/unknown_dispatch.h"
#include "savestate/boot_state.h"

extern "C" {

PsxFntraceRecord g_fntrace_ring[PSX_FNTRACE_RING_SIZE];
uint64_t g_fntrace_seq = 0;
PsxDispTailRecord g_disp_tail[PSX_DISP_TAIL_SIZE];
uint64_t g_disp_tail_seq = 0;
PsxSpDomainRecord g_spdom_ring[PSX_SPDOM_RING_SIZE];
uint64_t g_spdom_seq = 0;
int32_t g_fntrace_start_pending = 0;
uint32_t g_fntrace_duties = 1;  // s_duties

}

namespace {

uint32_t s_game_entry_phys = 0;
int32_t s_game_started = 0;

uint32_t s_arm_targets[PSX_FNTRACE_ARM_MAX];
uint32_t s_arm_count = 0;
uint8_t s_arm_record_all = 0;
int32_t s_boot_all = -1;  // PSX_FNTRACE_ALL, read once

// Nonzero while this file's own state may give a dispatch more to do than its
// tail record: the game start pending, the trace setting unread or on, an
// arming. Follows every change of the values it sums up.
uint32_t s_duties = 1;
void sync_duties()
{
    s_duties = (uint32_t)g_fntrace_start_pending | (s_boot_all != 0 ? 1u : 0u) | s_arm_record_all |
               (s_arm_count != 0 ? 1u : 0u);
    g_fntrace_duties = s_duties;
}

// Follows every change of the two values above.
void sync_start_pending()
{
    g_fntrace_start_pending = !s_game_started && s_game_entry_phys ? 1 : 0;
    sync_duties();
}

uint32_t s_spdom_prev_sp = 0;
uint64_t s_last_flat = 0;

bool record_all()
{
    if (s_boot_all < 0) {
        const char* v = std::getenv("PSX_FNTRACE_ALL");
        s_boot_all = (v && v[0] && v[0] != '0') ? 1 : 0;
        sync_duties();
    }
    return s_boot_all || s_arm_record_all;
}

bool armed(uint32_t pc)
{
    for (uint32_t i = 0; i < s_arm_count; i++)
        if (s_arm_targets[i] == pc) return true;
    return false;
}

// The current thread's control block: the word the process block at 0x108 points at.
uint32_t current_tcb()
{
    const uint32_t pcb = psx_read_word(0x108);
    return pcb ? psx_read_word(pcb & 0x1FFFFFFFu) : 0;
}

// An unsigned 32-bit number in base 0 at p (optional sign, 0x hexadecimal,
// leading 0 octal); a negative value wraps ("-1" is all ones), an out-of-range
// one saturates. Returns the end of the number, or null when there is none.
const char* parse_u32(const char* p, uint32_t* out)
{
    const char* q = p;
    bool neg = false;
    if (*q == '+' || *q == '-') neg = *q++ == '-';
    if (!std::isdigit((unsigned char)*q)) return nullptr;
    char* end = nullptr;
    const unsigned long long mag = std::strtoull(q, &end, 0);
    if (mag > 0xFFFFFFFFull)
        *out = 0xFFFFFFFFu;
    else
        *out = neg ? (uint32_t)(0u - (uint32_t)mag) : (uint32_t)mag;
    return end;
}

// Everything of a dispatch after its tail record, in this order: the
// stack-region ring, the translation hook, the parity feed, the bail watch,
// the game start and the function-entry trace.
__attribute__((noinline)) void record_rest(CPUState* ctx, uint32_t pc, uint32_t ra, uint32_t sp)
{
    if ((sp ^ s_spdom_prev_sp) >> 16) {
        if (s_spdom_prev_sp != 0) {
            PsxSpDomainRecord& r = g_spdom_ring[g_spdom_seq % PSX_SPDOM_RING_SIZE];
            r = {g_spdom_seq, psx_get_cycle_count(), s_spdom_prev_sp, sp, pc, ra, current_tcb(), (uint32_t)s_frame_count};
            g_spdom_seq++;
        }
        s_spdom_prev_sp = sp;
    }

#ifndef QUARRIN_XLATE_HOOK_OUT  // the translation bench's baseline
    if (g_text_xlate_hook_on.load(std::memory_order_relaxed)) [[unlikely]]
        text_xlate_on_dispatch(ctx, pc);
#endif
    if (parity_trace_is_armed()) parity_trace_record(0, pc, ra, sp, pc, parity_rw_cb, ctx);

    if (g_psx_bail_flattened != s_last_flat) {
        s_last_flat = g_psx_bail_flattened;
        psx_bail_record(g_debug_current_func_addr, sp, pc, ra);
    }

    if (g_fntrace_start_pending) fntrace_maybe_mark_game_started(ctx, pc);

    const int32_t frozen = g_insn_log_frozen;
    if ((pc & 0x1FFFFFC0u) == 0) g_insn_log_frozen = 1;
    if (!frozen && (record_all() || armed(pc))) {
        g_fntrace_ring[g_fntrace_seq % PSX_FNTRACE_RING_SIZE] = {(uint32_t)s_frame_count, pc, ra,
                                                                 ctx->gpr[4], ctx->gpr[5], ctx->gpr[6],
                                                                 ctx->gpr[7], ctx->gpr[19], sp};
        g_fntrace_seq++;
    }
}

// A dispatch's tail record, then whatever else it is due (record_rest). The
// common case has nothing more to do: the same stack region, no translation
// hook, no parity feed, no bail, an entry outside the first 64 bytes and none
// of this file's duties; it calls nothing, so the callback needs no frame.
__attribute__((always_inline)) inline void record_body(CPUState* ctx, uint32_t pc)
{
    const bool parity = g_parity_trace_armed != 0;  // parity_trace_is_armed(), read in line
    const uint32_t ra = ctx->gpr[31], sp = ctx->gpr[29];

    PsxDispTailRecord& t = g_disp_tail[g_disp_tail_seq % PSX_DISP_TAIL_SIZE];
    t = {psx_cycles_now(), pc, ra, sp};
    g_disp_tail_seq++;

    if (__builtin_expect(((sp ^ s_spdom_prev_sp) >> 16) == 0 &&
#ifndef QUARRIN_XLATE_HOOK_OUT
                             !g_text_xlate_hook_on.load(std::memory_order_relaxed) &&
#endif
                             !parity && g_psx_bail_flattened == s_last_flat && (pc & 0x1FFFFFC0u) != 0 &&
                             s_duties == 0,
                         1))
        return;
    record_rest(ctx, pc, ra, sp);
}

// A dispatch to the mod runtime's watched entry: its note first.
__attribute__((noinline)) void record_watched(CPUState* ctx, uint32_t pc)
{
    mod_runtime_on_dispatch(pc);
    record_body(ctx, pc);
}

bool is_separator(char ch) { return ch == '\t' || ch == '\n' || ch == '\r' || ch == ' ' || ch == ',' || ch == ';'; }

}  // namespace

// The tail record's pc, ra and sp as three plain stores: GCC's straight-line
// vectorizer would pack two of them through vector registers (four
// instructions for two stores, on every dispatch).
#if defined(__GNUC__) && !defined(__clang__)
#define FNTRACE_PLAIN_STORES __attribute__((optimize("no-tree-slp-vectorize")))
#else
#define FNTRACE_PLAIN_STORES
#endif

extern "C" {

FNTRACE_PLAIN_STORES void fntrace_record(CPUState* ctx, uint32_t pc)
{
    if (__builtin_expect((pc & 0x1FFFFFFFu) == g_mod_runtime_entry_watch, 0)) {
        record_watched(ctx, pc);
        return;
    }
    record_body(ctx, pc);
}

// --- Game-start flag ---

void fntrace_set_game_range(uint32_t entry, uint32_t)
{
    s_game_entry_phys = entry & 0x1FFFFFFFu;
    s_game_started = 0;
    sync_start_pending();
}

int fntrace_is_game_started(void) { return s_game_started; }

void fntrace_restore_game_started(int started)
{
    s_game_started = started != 0;
    sync_start_pending();
}

void fntrace_mark_game_started(CPUState* ctx)
{
    if (s_game_started) return;
    s_game_started = 1;
    sync_start_pending();
    dirty_ram_clear_image_baseline();
    memory_clear_low_boot_scratch();
    cdrom_notify_game_started();
    boot_state_trigger_capture(ctx);
}

void fntrace_maybe_mark_game_started(CPUState* ctx, uint32_t pc)
{
    if (s_game_started || !s_game_entry_phys) return;
    if ((pc & 0x1FFFFFFFu) == s_game_entry_phys ||
        (dirty_ram_text_image_registered() && psx_game_address_in_text(pc) && psx_game_text_native_ok(pc)))
        fntrace_mark_game_started(ctx);
}

// --- Arming ---

void fntrace_arm(uint32_t addr)
{
    if (addr == 0xFFFFFFFFu) {
        s_arm_record_all = 1;
        sync_duties();
        return;
    }
    if (addr == 0) {
        fntrace_arm_clear();
        return;
    }
    if (armed(addr) || s_arm_count >= PSX_FNTRACE_ARM_MAX) return;
    s_arm_targets[s_arm_count++] = addr;
    sync_duties();
}

void fntrace_arm_clear(void)
{
    s_arm_count = 0;
    s_arm_record_all = 0;
    sync_duties();
}

uint32_t fntrace_arm_count(void) { return s_arm_count; }

uint32_t fntrace_arm_get(uint32_t index) { return index < s_arm_count ? s_arm_targets[index] : 0; }

void fntrace_arm_from_env(const char* name)
{
    const char* text = name ? std::getenv(name) : nullptr;
    if (!text || !*text) return;
    const char* p = text;
    while (*p) {
        if (is_separator(*p)) {
            p++;
            continue;
        }
        if (std::tolower((unsigned char)p[0]) == 'a' && std::tolower((unsigned char)p[1]) == 'l' &&
            std::tolower((unsigned char)p[2]) == 'l' && (p[3] == '\0' || is_separator(p[3]))) {
            s_arm_record_all = 1;
            sync_duties();
            p += 3;
            continue;
        }
        uint32_t v;
        const char* end = parse_u32(p, &v);
        if (!end) {
            while (*p && !is_separator(*p)) p++;  // not a number: skip the token
            continue;
        }
        p = end;
        fntrace_arm(v);
    }
}

void fntrace_clear(void) { g_fntrace_seq = 0; }

// --- Parity-trace host hooks ---

uint32_t parity_host_frame(void) { return (uint32_t)s_frame_count; }
uint64_t parity_host_cycle(void) { return psx_get_cycle_count(); }
uint32_t parity_rw_cb(void* ctx, uint32_t addr) { return static_cast<CPUState*>(ctx)->read32(addr); }

// --- Savestate section 18 ---

uint32_t fntrace_snapshot_bytes(void) { return 4; }

void fntrace_snapshot_write(void* out)
{
    uint8_t* b = static_cast<uint8_t*>(out);
    b[0] = s_game_started ? 1 : 0;
    b[1] = b[2] = b[3] = 0;
}

int fntrace_snapshot_read(const void* in, uint32_t size)
{
    if (!in || size != 4) return 0;
    fntrace_restore_game_started(static_cast<const uint8_t*>(in)[0]);
    return 1;
}

}  // extern "C"
