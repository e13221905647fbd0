// BIOS-call high-level emulation over the translated BIOS: the B0 event
// functions on the guest's event control blocks, the boot skip, and the ring
// of A0/B0/C0 calls seen while the hook is installed.
#include "cpu/exec_phase.h"
#include "cpu/ls_shadow.h"
#include "runtime/bios_hle.h"
#include "runtime/bios_registry.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/fntrace.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"

extern "C" {

// The dispatcher offers targets through this pointer, which stays null until
// psx_bios_hle_configure turns a tier on. An emulated B0 call finds the event table through guest
// RAM, changes the guest's own blocks, leaves its result in v0, charges its cycles and is then
// recorded. Because no event state is kept on the host, translated and emulated calls see the same
// blocks. Returning 0 lets the translated BIOS run the call, while 1 makes the dispatcher continue
// at ra.
PsxBiosHleHook g_psx_bios_hle_hook = nullptr;

}

namespace {

int32_t s_call_hle_on = 0;
int32_t s_boot_skip_on = 0;
// Latch that limits the boot skip to one shell call per configuration.
uint8_t s_shell_skipped = 0;

PsxHleRecord s_ring[PSX_HLE_RING_SIZE];
uint64_t s_ring_seq = 0;

constexpr uint32_t kEvcbBytes = 28;
// The largest size that still yields 4096 blocks: 4096 * 28 + 27 = 0x1C01B.
constexpr uint32_t kEvcbTableMax = 0x1C01B;
// EvCB fields and statuses.
constexpr uint32_t kClass = 0x00, kStatus = 0x04, kSpec = 0x08, kMode = 0x0C, kHandler = 0x10;
constexpr uint32_t kFree = 0, kWaiting = 0x1000, kEnabled = 0x2000, kReady = 0x4000;
constexpr uint32_t kModeCall = 0x1000, kModeReady = 0x2000;

enum { A0 = 4, A1 = 5, A2 = 6, A3 = 7, V0 = 2, T1 = 9, RA = 31 };

// --- Cycle charge of an emulated call ---

void service_if_due()
{
    // A next service cycle of 0 counts as due; the first test keeps a charge made during device
    // service from starting another.
    if (!psx_in_device_service && (psx_next_service_cycle == 0 || psx_cycle_count >= psx_next_service_cycle))
        psx_devices_service_to_now();
}

void charge_amount(uint32_t amount)
{
    if (amount == 0) return;
    if (g_ls_replay_active || g_event_step_conservative) {
        psx_advance_cycles_slow(amount);
        return;
    }
    psx_cycle_count += amount;
    service_if_due();
}

// Takes over the pending batch so both are charged together: 30 batched cycles and a cost of 36
// become one charge of 66. The batch is cleared first, so it cannot be counted twice. A sum that
// does not fit 32 bits is charged in two parts.
void charge(uint32_t c)
{
    const uint32_t batch = g_psx_cyc_batch;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    if ((uint64_t)batch + c <= 0xFFFFFFFFull) {
        charge_amount(batch + c);
        return;
    }
    psx_cycle_count += batch;
    service_if_due();
    charge_amount(c);
}

// --- Ring ---

uint32_t current_tcb()
{
    const uint32_t pcb = psx_read_word(0xA0000108u);
    // The word at 0x108 points to a block whose first word is the result; a null pointer or one
    // outside RAM gives 0, meaning unknown.
    if (pcb == 0 || (pcb & 0x1FFFFFFFu) >= g_psx_ram_size) return 0;
    return psx_read_word(0xA0000000u | (pcb & 0x1FFFFFFFu));
}

// The registers of a call as it was made (a DeliverEvent handler may change them).
struct CallArgs {
    uint32_t a0, a1, a2, a3, ra;
};
CallArgs call_args(const CPUState* c) { return {c->gpr[A0], c->gpr[A1], c->gpr[A2], c->gpr[A3], c->gpr[RA]}; }

void hle_record(uint32_t vector, uint32_t function, const CallArgs& a, uint32_t result, uint8_t kind)
{
    PsxHleRecord r = {};
    r.vector = vector;
    r.function = function;
    r.a0 = a.a0;
    r.a1 = a.a1;
    r.a2 = a.a2;
    r.a3 = a.a3;
    r.ra = a.ra;
    r.result = result;
    r.tcb = current_tcb();
    r.kind = kind;
    r.in_exception = psx_get_in_exception() ? 1 : 0;
    const uint64_t now = psx_get_cycle_count();

    // Looking back over up to eight records also folds short polling loops: calls A, B, A, B leave
    // two records with repeat 2. Folding does not advance the sequence number.
    const uint64_t look = s_ring_seq < 8 ? s_ring_seq : 8;
    for (uint64_t k = 1; k <= look; k++) {
        PsxHleRecord& o = s_ring[(s_ring_seq - k) % PSX_HLE_RING_SIZE];
        if (o.vector == r.vector && o.function == r.function && o.kind == r.kind && o.a0 == r.a0 && o.a1 == r.a1 &&
            o.a2 == r.a2 && o.a3 == r.a3 && o.ra == r.ra && o.result == r.result && o.tcb == r.tcb &&
            o.in_exception == r.in_exception) {
            o.repeat++;
            o.last_cycle = now;
            return;
        }
    }
    r.seq = s_ring_seq;
    r.first_cycle = r.last_cycle = now;
    r.repeat = 1;
    s_ring[s_ring_seq % PSX_HLE_RING_SIZE] = r;
    s_ring_seq++;
}

// --- The event functions on the EvCB table ---

struct EvcbTable {
    uint32_t base;
    uint32_t n;
    // Only the low half of a handle selects the block: 0xF1000002 gives base + 56.
    uint32_t block(uint32_t handle) const { return base + (handle & 0xFFFF) * kEvcbBytes; }
};

bool evcb_table(CPUState* c, EvcbTable* t)
{
    const uint32_t base = c->read32(0xA0000120u), size = c->read32(0xA0000124u);
    // On refusal the call falls through to the translated BIOS. Bytes beyond the last whole block
    // are ignored.
    if (base == 0 || size < kEvcbBytes || size > kEvcbTableMax) return false;
    *t = {base, size / kEvcbBytes};
    return true;
}

uint32_t rd(CPUState* c, uint32_t a) { return c->read32(a); }
void wr(CPUState* c, uint32_t a, uint32_t v) { c->write32(a, v); }

// Calls a mode-0x1000 block's handler as a nested guest call that ends at the
// kernel's own return point inside DeliverEvent.
void call_handler(CPUState* c, uint32_t handler)
{
    const uint32_t ret = psx_bios_image.deliver_event_ret;
    const uint32_t saved_ra = c->gpr[RA];
    const int saved_phase = g_exec_phase;
    // The dispatch loop ends a nested call when ra equals ret and the stack pointer is back at its
    // entry value, so ra must be set before the call. The caller's ra is restored because the
    // dispatcher continues there afterwards.
    c->gpr[RA] = ret;
    g_exec_phase = 3;
    psx_dispatch_call(c, handler, ret);
    g_exec_phase = saved_phase;
    c->gpr[RA] = saved_ra;
}

// Performs B0 function f; returns v0 and the cycle cost.
uint32_t event_call(CPUState* c, uint32_t f, const EvcbTable& t, uint32_t* cycles)
{
    // Copied up front: a handler may change the registers, yet later blocks must still be compared
    // with the original class and spec.
    const uint32_t a0 = c->gpr[A0], a1 = c->gpr[A1];
    switch (f) {
    case 7:  // DeliverEvent (class, spec)
        // The scan does not stop at a match, so one delivery can serve several blocks.
        for (uint32_t i = 0; i < t.n; i++) {
            const uint32_t b = t.base + i * kEvcbBytes;
            if (rd(c, b + kStatus) != kEnabled || rd(c, b + kClass) != a0 || rd(c, b + kSpec) != a1) continue;
            const uint32_t mode = rd(c, b + kMode);
            if (mode == kModeCall) {
                const uint32_t handler = rd(c, b + kHandler);
                if (handler) call_handler(c, handler);
            } else if (mode == kModeReady) {
                // A ready block no longer passes the enabled test, so further deliveries skip it
                // until its status returns to enabled.
                wr(c, b + kStatus, kReady);
            }
        }
        *cycles = 36 + 12 * t.n;
        // The cost depends on table size, not on matches: 16 blocks cost 36 + 12 * 16 = 228
        // cycles.
        return 0;
    case 8:  // OpenEvent (class, spec, mode, handler)
        for (uint32_t i = 0; i < t.n; i++) {
            const uint32_t b = t.base + i * kEvcbBytes;
            if (rd(c, b + kStatus) != kFree) continue;
            wr(c, b + kClass, a0);
            wr(c, b + kSpec, a1);
            wr(c, b + kMode, c->gpr[A2]);
            wr(c, b + kHandler, c->gpr[A3]);
            // A new block receives no deliveries until EnableEvent changes this status.
            wr(c, b + kStatus, kWaiting);
            *cycles = 40 + 6 * (i + 1);
            // Taking the third block (i = 2) returns 0xF1000002 and costs 40 + 6 * 3 = 58 cycles.
            return 0xF1000000u | i;
        }
        *cycles = 40 + 6 * t.n;
        return 0xFFFFFFFFu;
    case 9:  // CloseEvent (handle)
        wr(c, t.block(a0) + kStatus, kFree);
        *cycles = 36;
        return 1;
    case 11: {  // TestEvent (handle)
        const uint32_t s = t.block(a0) + kStatus;
        *cycles = 40;
        if (rd(c, s) != kReady) return 0;
        // A successful test consumes the event and re-arms the block for the next delivery.
        wr(c, s, kEnabled);
        return 1;
    }
    case 12:  // EnableEvent (handle)
    case 13: {  // DisableEvent (handle)
        const uint32_t s = t.block(a0) + kStatus;
        // A free block stays free. Either call on a ready block also discards its pending event.
        if (rd(c, s) != 0) wr(c, s, f == 12 ? kEnabled : kWaiting);
        *cycles = 40;
        return 1;
    }
    default:
        *cycles = 0;
        return 0;
    }
}

// Must match the cases of event_call: a number accepted here without a case there would count as
// completed, with result 0 and no cycles.
bool emulated_b0(uint32_t f) { return f == 7 || f == 8 || f == 9 || f == 11 || f == 12 || f == 13; }

}  // namespace

extern "C" {

void psx_bios_hle_plan(PsxHlePlan* out, const PsxHlePlanInput* in)
{
    *out = {};
    if (in->call_hle_requested) {
        if (in->image_has_deliver_event_ret)
            out->call_hle_on = 1;
        else
            out->call_hle_unavailable = 1;
    }
    if (!(in->call_hle_requested && !in->keep_intro) && !in->boot_skip_requested) return;
    // An unknown game entry leaves both boot-skip flags at 0, so the request is not reported as
    // unavailable.
    if (!in->game_entry_known) return;
    if (in->image_has_shell_entry)
        out->boot_skip_on = 1;
    else
        out->boot_skip_unavailable = 1;
}

void psx_bios_hle_configure(int call_hle, int boot_skip)
{
    // The anchors are read here, so the active image must be in place before this call.
    s_call_hle_on = call_hle && psx_bios_image.deliver_event_ret != 0;
    s_boot_skip_on = boot_skip && psx_bios_image.shell_entry_phys != 0;
    s_shell_skipped = 0;
    g_psx_bios_hle_hook = (s_call_hle_on || s_boot_skip_on) ? bios_hle_dispatch : nullptr;
}

int bios_hle_dispatch(CPUState* c, uint32_t p)
{
    if (p == 0xA0 || p == 0xC0) {
        hle_record(p, c->gpr[T1], call_args(c), 0, PSX_HLE_OBSERVED);
        return 0;
    }
    if (p == 0xB0) {
        const uint32_t f = c->gpr[T1];
        const CallArgs args = call_args(c);
        EvcbTable t;
        if (s_call_hle_on && emulated_b0(f) && evcb_table(c, &t)) {
            uint32_t cycles = 0;
            const uint32_t v0 = event_call(c, f, t, &cycles);
            // Written after event_call, so whatever a handler left in v0 is replaced by the result
            // of DeliverEvent.
            c->gpr[V0] = v0;
            charge(cycles);
            hle_record(0xB0, f, args, v0, PSX_HLE_EMULATED);
            return 1;
        }
        hle_record(0xB0, f, args, 0, PSX_HLE_OBSERVED);
        return 0;
    }
    const uint32_t shell = psx_bios_image.shell_entry_phys;
    // Once the skip is used or the game has started, shell calls run normally.
    if (shell != 0 && p == shell && s_boot_skip_on && !s_shell_skipped && !fntrace_is_game_started()) {
        s_shell_skipped = 1;
        c->gpr[V0] = 0;
        hle_record(shell, 0, call_args(c), 0, PSX_HLE_BOOT_SKIP);
        return 1;
    }
    return 0;
}

int psx_bios_hle_enabled(void) { return s_call_hle_on; }
int psx_bios_hle_boot_skip_enabled(void) { return s_boot_skip_on; }
int psx_bios_hle_boot_turbo_active(void) { return s_boot_skip_on && !fntrace_is_game_started(); }

const char* psx_bios_hle_backend_name(void)
{
    return s_call_hle_on ? "HLE (LLE fallback)" : "LLE (recompiled BIOS)";
}

uint64_t psx_hle_ring_seq(void) { return s_ring_seq; }

const PsxHleRecord* psx_hle_ring_entry(uint64_t n)
{
    // The first test keeps the subtraction from wrapping. With 20000 records created, sequences
    // 3616 to 19999 are still held; the returned slot is reused as the ring advances.
    if (n >= s_ring_seq || s_ring_seq - n > PSX_HLE_RING_SIZE) return nullptr;
    return &s_ring[n % PSX_HLE_RING_SIZE];
}

}  // extern "C"
