// The interrupt controller's registers, the CAUSE update, savestate section 4,
// the life cycle of the check state and the ring of delivered interrupts.
#include <cstdio>
#include <cstdlib>

#include "cpu/dirty_ram_dispatch.h"
#include "cpu/ls_shadow.h"
#include "debug/debug_server.h"
#include "gpu/gpu.h"
#include "platform/zero_pages.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/dispatch.h"
#include "runtime/exception.h"
#include "runtime/interrupts_internal.h"
#include "runtime/le_bytes.h"
#include "runtime/video_timing.h"

extern "C" {

uint32_t i_stat = 0;
uint32_t i_mask = 0;

// in_exception and s_defer_switch_pending are exit gates (runtime/exit_gates.cpp).
int32_t exception_nest_depth = 0;
// An absolute cycle count, not a duration: psx_get_freeze_diag subtracts the current cycle from it
// to report what is left.
uint64_t post_exception_cooldown_until = 0;
uint32_t s_compiled_interrupt_resume_pc = 0;
uint32_t s_last_interrupt_check_pc = 0;
// All ones stands for no check yet. With 0 here, a poll for pc 0 at cycle 0 would count as already
// checked and be skipped.
uint64_t s_last_interrupt_check_cycle = UINT64_MAX;
uint64_t total_checks = 0;
// Only the low 14 bits decide when polls fall due: from 0, the leaf check passes 16,383 times and
// declines the 16,384th.
uint32_t s_fast_maintenance = 0;
uint32_t dispatch_count = 0;
uint64_t exception_entries_total = 0, exception_reentry_blocks = 0;
uint32_t s_defer_switch_from = 0, s_defer_switch_target = 0;

uint64_t g_irq_deliver_count = 0, g_vblank_deliver_count = 0, g_cdrom_deliver_count = 0;
uint64_t g_nestgate_depth = 0, g_nestgate_rfepend = 0, g_nestgate_escreason = 0, g_nestgate_iec = 0;
uint64_t g_exc_cycles_total = 0, g_exc_exits_total = 0;
uint64_t g_exc_src_deliveries[12] = {}, g_exc_src_cycles[12] = {};

}  // extern "C"

namespace {

enum : uint32_t { kLines = 0x7FF, kCauseIp2 = 1u << 10 };

// Borrowed from the CPU context and written on every refresh, so the context must outlive its
// installation here.
uint32_t* s_cause_ptr = nullptr;

PsxIrqCtxEntry* g_irqctx_ring = nullptr;  // PSX_IRQCTX_RING_SIZE entries, allocated on first delivery
// The next entry's number and also the count of entries handed out. Neither reset clears it, so
// the ring's history runs on across a restore.
uint64_t g_irqctx_seq = 0;
PsxIrqCtxEntry s_irqctx_spare;  // used only when the ring cannot be allocated

// The resets shared by start-up and restore.
void reset_check_state()
{
    dispatch_count = 0;
    in_exception = 0;
    exception_nest_depth = 0;
    total_checks = 0;
    post_exception_cooldown_until = 0;
    s_defer_switch_pending = 0;
    s_defer_switch_from = s_defer_switch_target = 0;
    s_compiled_interrupt_resume_pc = 0;
    s_last_interrupt_check_pc = 0;
    s_last_interrupt_check_cycle = UINT64_MAX;
    s_fast_maintenance = 0;
    // A latch left over from before the reset would override the resume pc of the next check
    // (resume_at prefers any non-zero value).
    g_dirty_safe_resume_pc = 0;
    psx_exception_reset();
}

// Folds in the low `bytes` bytes of v, least significant first, by shifting, so the hash doesn't
// depend on the host's byte order.
void fnv(uint64_t& h, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) {
        h ^= (uint8_t)(v >> (8 * i));
        h *= 0x100000001B3ull;
    }
}

}  // namespace

extern "C" {

void psx_irq_raise(uint32_t irq, int note)
{
    // The mask keeps the shift in range. Bits above 10 would be stored but never reach CAUSE,
    // which looks at kLines only.
    i_stat |= 1u << (irq & 31);
    psx_irq_refresh_cause_ip2();
    device_trace_note((int)irq, note);
}

// The bit follows the registers both ways, so it must be recomputed after any change to either.
// With I_STAT 0x1 and I_MASK 0x9 it is set; with I_MASK 0x8 the AND is 0 and it is cleared. The
// other CAUSE bits, software interrupts included, stay as they are.
void psx_irq_refresh_cause_ip2(void)
{
    if (!s_cause_ptr) return;
    if (i_stat & i_mask & kLines)
        *s_cause_ptr |= kCauseIp2;
    else
        *s_cause_ptr &= ~kCauseIp2;
}

void psx_irq_set_cause_ptr(uint32_t* cause)
{
    s_cause_ptr = cause;
    psx_irq_refresh_cause_ip2();
}

int psx_get_in_exception(void) { return in_exception; }

void interrupts_init(void)
{
    reset_check_state();
    g_psx_dispatch_depth = 0;
    exception_entries_total = 0;
    exception_reentry_blocks = 0;
    i_stat = 0;
    i_mask = 0;
    psx_video_timing_reset_vblank();
}

void interrupts_resync_after_restore(void)
{
    // I_STAT and I_MASK are left alone here, since they hold what section 4 restored.
    reset_check_state();
    g_ls_suppress_record = 0;
    gpu_vblank_clear_deferred_present();
}

uint32_t interrupts_snapshot_bytes(void) { return 12; }

void interrupts_snapshot_write(void* out)
{
    psxle::Writer w{static_cast<uint8_t*>(out)};
    w.u32(i_stat);
    w.u32(i_mask);
    w.u32(interrupts_get_cycles_since_vblank());
}

int interrupts_snapshot_validate(const void* in, uint32_t size)
{
    if (!in || (size != 8 && size != 12)) return 0;
    // The short form carries no counter, so there is nothing to bound.
    if (size == 8) return 1;
    // The counter is always below the frame it counts; far past the longest
    // frame (PAL) it would raise thousands of vblanks at the next step.
    constexpr uint32_t kLongestFrame = 677376;
    // Skips the two register words to reach the counter.
    psxle::Reader r{static_cast<const uint8_t*>(in) + 8};
    return r.u32() < 2 * kLongestFrame ? 1 : 0;
}

int interrupts_snapshot_read(const void* in, uint32_t size)
{
    // Validating before the first assignment means a refused section leaves the running state
    // untouched.
    if (!interrupts_snapshot_validate(in, size)) return 0;
    psxle::Reader r{static_cast<const uint8_t*>(in)};
    const uint32_t stat = r.u32();
    const uint32_t mask = r.u32();
    const uint32_t since_vblank = size == 12 ? r.u32() : 0;
    i_stat = stat;
    i_mask = mask;
    interrupts_set_cycles_since_vblank(since_vblank);
    // Runs once both registers are in place, so CAUSE never reflects a restored I_STAT against the
    // old I_MASK.
    psx_irq_refresh_cause_ip2();
    return 1;
}

// The seed is the starting hash value, so a caller can chain this onto an earlier hash. Field
// order and widths are part of the result: changing either changes every hash.
uint64_t interrupts_cosim_hash(uint64_t seed)
{
    uint64_t h = seed;
    fnv(h, interrupts_get_cycles_since_vblank(), 4);
    fnv(h, last_sio_progress_cycle, 8);
    fnv(h, in_exception, 1);
    return h;
}

void interrupts_cosim_dump(uint32_t* cycles, uint32_t* in_exc)
{
    if (cycles) *cycles = interrupts_get_cycles_since_vblank();
    if (in_exc) *in_exc = in_exception;
}

void psx_get_freeze_diag(uint64_t* checks, uint32_t* dispatches, uint32_t* in_exc, uint32_t* cooldown_left,
                         uint64_t* entries, uint64_t* reentry)
{
    if (checks) *checks = total_checks;
    if (dispatches) *dispatches = dispatch_count;
    if (in_exc) *in_exc = in_exception;
    if (cooldown_left) {
        const uint64_t now = psx_get_cycle_count();
        // The comparison keeps the unsigned subtraction from wrapping once the cooldown has
        // passed: until 1000 at cycle 900 gives 100, at cycle 1200 gives 0.
        const uint64_t until = post_exception_cooldown_until;
        *cooldown_left = until > now ? (uint32_t)(until - now) : 0;
    }
    if (entries) *entries = exception_entries_total;
    if (reentry) *reentry = exception_reentry_blocks;
}

const PsxIrqCtxEntry* psx_irqctx_ring(uint64_t* seq)
{
    if (seq) *seq = g_irqctx_seq;
    return g_irqctx_ring;
}

void interrupts_log_last_vblank_irqctx(const char* tag)
{
    if (!g_irqctx_ring) return;
    const uint64_t seq = g_irqctx_seq;
    // g_irqctx_seq is one past the newest entry, so the walk starts at 1 back; the two bounds stop
    // it at the oldest slot still held or at the first delivery. With seq 5000, it starts at entry
    // 4999 in slot 903 and can go back to entry 904.
    for (uint64_t back = 1; back <= PSX_IRQCTX_RING_SIZE && back <= seq; back++) {
        const PsxIrqCtxEntry& e = g_irqctx_ring[(seq - back) & (PSX_IRQCTX_RING_SIZE - 1)];
        if (!e.vblank_pending) continue;
        std::fprintf(stderr,
                     "quarrin: rb irqctx %s vb seq=%llu cyc=%llu restored=%u same_thr=%u reason=%u exit_pc=%08x "
                     "epc=%08x v0_exit=%08x v0_saved=%08x v1_exit=%08x v1_saved=%08x\n",
                     tag ? tag : "?", (unsigned long long)e.seq, (unsigned long long)e.cycle_entry, e.regs_restored,
                     e.same_thread_restore, (unsigned)e.escape_reason, e.pc_after, e.epc, e.v0_after, e.v0_before,
                     e.v1_after, e.v1_before);
        std::fflush(stderr);
        return;
    }
}

}  // extern "C"

// Claims the slot for a new delivery, overwriting the oldest once the ring is full; the pointer
// stays good for the next 4,095 claims. A failed allocation is tried again on the next call, and
// until one succeeds all deliveries share the spare entry.
PsxIrqCtxEntry* psx_irqctx_next(void)
{
    if (!g_irqctx_ring)
        g_irqctx_ring = static_cast<PsxIrqCtxEntry*>(
            Quarrin::alloc_zero_pages((size_t)PSX_IRQCTX_RING_SIZE * sizeof(PsxIrqCtxEntry)));
    PsxIrqCtxEntry* e = g_irqctx_ring ? &g_irqctx_ring[g_irqctx_seq & (PSX_IRQCTX_RING_SIZE - 1)] : &s_irqctx_spare;
    *e = PsxIrqCtxEntry{};
    // Numbered after the clearing, which would otherwise wipe it.
    e->seq = g_irqctx_seq++;
    return e;
}

uint32_t psx_irq_current_thread(CPUState* ctx)
{
    // Two steps through guest memory: the word at 0x108 is a pointer, and the first word it points
    // to is the result. A null pointer gives 0 instead of a read from address 0.
    const uint32_t cell = ctx->read32(0x108);
    return cell ? ctx->read32(cell) : 0;
}
