// The catch-up loop: every device is stepped from event to event up to the
// current cycle, and the next service deadline is set from their queries.
#include <cstdint>

#include "cdrom/cdrom.h"
#include "devices/sio/sio.h"
#include "runtime/cycles.h"
#include "runtime/cycles_internal.h"
#include "runtime/device_schedule.h"
#include "runtime/dma.h"
#include "runtime/idle_skip.h"
#include "runtime/interrupts.h"
#include "runtime/timers.h"
#include "runtime/video_timing.h"

namespace {

constexpr uint32_t kAllLines = 0xFFFFFFFFu;
constexpr uint64_t kMaxDeadline = 0x4000;

void sio_step(uint32_t n) { sio_advance(n); }
uint32_t sio_query() { return sio_cycles_to_irq(kAllLines); }
void cdrom_step(uint32_t n) { cdrom_advance(n); }
uint32_t cdrom_query() { return cdrom_cycles_to_irq(kAllLines); }
void dma_step(uint32_t n) { dma_advance(n); }
uint32_t dma_query() { return dma_cycles_to_internal_event(); }
void timers_step(uint32_t n) { timers_advance(n); }
uint32_t timers_query() { return timers_cycles_to_irq(kAllLines); }
void vblank_step(uint32_t n) { interrupts_advance_cycles(n); }
uint32_t vblank_query() { return interrupts_cycles_to_vblank(); }
void spu_step(uint32_t) { psx_spu_sample_event_service(); }
uint32_t spu_query() { return psx_spu_sample_event_cycles_to_next(); }

const PsxServiceDevice kDevices[PSX_SERVICE_DEVICE_COUNT] = {
    {sio_step, sio_query},     {cdrom_step, cdrom_query},   {dma_step, dma_query},
    {timers_step, timers_query}, {vblank_step, vblank_query}, {spu_step, spu_query},
};

const PsxServiceDevice* s_devices = kDevices;
uint64_t s_devices_synced_cycle = 0;
uint64_t s_next_watchdog = 0;
uint64_t s_next_pc_sample = 0;
// Device time at which each kept event falls (valid where its bit is known);
// kNoEvent where the device answered that none is scheduled.
uint64_t s_due[PSX_SERVICE_DEVICE_COUNT];
constexpr uint64_t kNoEvent = UINT64_MAX;
// Answers this far ahead are asked again each time: a device may cap a far
// answer, which then does not fall with time. "None" (all ones) stays none
// until the device publishes a change.
constexpr uint32_t kKeptHorizon = 0x40000000u;

// A kept device's answer at device time `now`: the kept event while it lies
// ahead, else the device's own query, kept for next time.
inline uint32_t kept_query(int i, uint32_t (*query)(), uint64_t now)
{
    const uint32_t bit = 1u << i;
    if ((g_psx_service_due_known & bit) && s_due[i] > now) {
        const uint32_t kept = s_due[i] == kNoEvent ? 0xFFFFFFFFu : (uint32_t)(s_due[i] - now);
        if (g_psx_service_due_check) {
            g_psx_service_due_checked++;
            if (query() != kept) g_psx_service_due_mismatches++;
        }
        return kept;
    }
    const uint32_t q = query();
    if (q < kKeptHorizon || q == 0xFFFFFFFFu) {
        s_due[i] = q == 0xFFFFFFFFu ? kNoEvent : now + q;
        g_psx_service_due_known |= bit;
    } else {
        g_psx_service_due_known &= ~bit;
    }
    return q;
}

// The unsigned minimum of the six answers at device time `now`; 0 counts as 1.
// The serial port (its interrupt countdown runs on its own tick, not with
// advance), the CD-ROM and DMA (their schedules follow other devices' state)
// and the SPU sample event (it counts its queries) are asked every time.
uint32_t event_horizon(uint64_t now)
{
    uint32_t e = 0xFFFFFFFFu;
    if (s_devices == kDevices) {
        const uint32_t q[] = {sio_query(), cdrom_query(), dma_query(), kept_query(PSX_SERVICE_TIMERS, timers_query, now),
                              kept_query(PSX_SERVICE_VBLANK, vblank_query, now), spu_query()};
        for (uint32_t v : q)
            if (v < e) e = v;
    } else {
        for (int i = 0; i < PSX_SERVICE_DEVICE_COUNT; i++) {
            const uint32_t q = s_devices[i].cycles_to_event();
            if (q < e) e = q;
        }
    }
    return e == 0 ? 1 : e;
}

void step_all(uint32_t n)
{
    if (s_devices == kDevices) {
        sio_step(n);
        cdrom_step(n);
        dma_step(n);
        timers_step(n);
        vblank_step(n);
        spu_step(n);
        return;
    }
    for (int i = 0; i < PSX_SERVICE_DEVICE_COUNT; i++) s_devices[i].advance(n);
}

// The devices stand at s_devices_synced_cycle, which a replay or a rolled-back
// window can leave ahead of the count: answers are taken there.
void set_deadline()
{
    g_psx_deadline_current = 1;
    const uint64_t e = event_horizon(s_devices_synced_cycle);
    psx_next_service_cycle = psx_cycle_count + (e < kMaxDeadline ? e : kMaxDeadline);
}

}  // namespace

extern "C" {

uint32_t g_psx_service_due_known = 0;
uint8_t g_psx_deadline_current = 0;
int32_t g_psx_service_due_check = 0;
uint64_t g_psx_service_due_checked = 0, g_psx_service_due_mismatches = 0;
int32_t g_psx_settled_reads = 1;
int32_t g_psx_hold_cycles_fast = 1;
uint64_t g_psx_settled_reads_skipped = 0;

void psx_devices_set_service_table(const PsxServiceDevice* table)
{
    s_devices = table ? table : kDevices;
    g_psx_service_due_known = 0;
    g_psx_deadline_current = 0;
}

uint64_t psx_devices_synced_cycle(void) { return s_devices_synced_cycle; }

// A boot or a restore: every device's state was replaced.
void psx_cycles_set_synced(uint64_t cycle)
{
    s_devices_synced_cycle = cycle;
    g_psx_service_due_known = 0;
    g_psx_deadline_current = 0;
}

void psx_cycles_reset_hook_schedule(void)
{
    s_next_watchdog = 0;
    s_next_pc_sample = 0;
}

void psx_cycles_watchdog_fire(void) { starvation_watchdog_check(); }
void psx_cycles_pc_sample_fire(void) { starvation_ring_pc_sample(); }

void psx_cycles_step_conservative(uint32_t n)
{
    interrupts_service_scheduled_events();
    for (uint32_t i = 0; i < n; i++) {
        psx_cycle_count += 1;
        step_all(1);
        interrupts_service_scheduled_events();
    }
    s_devices_synced_cycle = psx_cycle_count;
    psx_next_service_cycle = 0;
}

}  // extern "C"

namespace {

// A held cycle is one charged cycle with its catch-up: the devices stand at
// the count, nothing is batched, and charges take their plain path.
bool hold_applies()
{
    return g_psx_hold_cycles_fast && !g_psx_guest_time_frozen && !psx_in_device_service && !g_event_step_conservative &&
           !g_ls_replay_active && g_psx_cyc_batch == 0 && s_devices_synced_cycle == psx_cycle_count;
}

// The watchdog's and the pc sampler's turns, by the cycle caught up to.
void fire_hooks(uint64_t target)
{
    if (target >= s_next_watchdog) {
        s_next_watchdog = target + 0x10000;
        psx_cycles_watchdog_fire();
    }
    if (target >= s_next_pc_sample) {
        s_next_pc_sample = target + 0x100000;
        psx_cycles_pc_sample_fire();
    }
}

// The catch-up loop, and the deadline planned after it unless the caller
// plans it later itself.
void service(bool plan)
{
    if (g_psx_guest_time_frozen) {
        psx_cycles_freeze_limit_check();
        return;
    }
    if (psx_in_device_service) return;
    if (g_plp_cycle_diag) g_plp_svc_calls++;
    g_psx_cycle_fast_limit = 0;
    psx_in_device_service = 1;
    const uint64_t target = psx_cycle_count;

    if (s_devices_synced_cycle < target) {
        psx_cycle_count = s_devices_synced_cycle;
        for (;;) {
            interrupts_service_scheduled_events();
            if (psx_cycle_count >= target) {
                s_devices_synced_cycle = target;
                break;
            }
            const uint64_t left = target - psx_cycle_count;
            const uint32_t r = left > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)left;
            const uint32_t e = event_horizon(psx_cycle_count);
            uint32_t step = e < r ? e : r;
            if (step == 0) step = 1;
            if (step >= 2 && step == e) {
                // The last cycle before an event is always a step of its own.
                psx_cycle_count += step - 1;
                step_all(step - 1);
                psx_cycle_count += 1;
                step_all(1);
            } else {
                psx_cycle_count += step;
                step_all(step);
            }
        }
    }
    if (plan) set_deadline();
    psx_in_device_service = 0;

    fire_hooks(target);
}

}  // namespace

extern "C" {

void psx_devices_service_to_now(void) { service(true); }

void psx_devices_mmio_sync(void)
{
    psx_cyc_batch_flush();
    if (g_psx_guest_time_frozen) {
        psx_cycles_freeze_limit_check();
        return;
    }
    if (s_devices_synced_cycle != psx_cycle_count) {
        psx_devices_service_to_now();
        return;
    }
    set_deadline();
}

void psx_devices_mmio_enter(void)
{
    psx_cyc_batch_flush();
    if (g_psx_guest_time_frozen) {
        psx_cycles_freeze_limit_check();
        return;
    }
    if (s_devices_synced_cycle != psx_cycle_count) service(false);
}

// A read of a register that moves only at device events (the interrupt
// controller, the CD-ROM's status and interrupt flags, DMA): while no service
// is due with the batch in the count, no event falls between the devices'
// cycle and now, so a catch-up would change nothing the read returns, and the
// read changes no schedule to plan again. 1: read without either (time
// frozen); 2: the same, nothing being due.
int psx_devices_mmio_enter_settled(void)
{
    psx_cyc_batch_flush();
    if (g_psx_guest_time_frozen) {
        psx_cycles_freeze_limit_check();
        return 1;
    }
    if (g_psx_settled_reads && g_psx_deadline_current && !psx_in_device_service && psx_next_service_cycle != 0 &&
        psx_cycle_count < psx_next_service_cycle) {
        g_psx_settled_reads_skipped++;
        return 2;
    }
    if (s_devices_synced_cycle != psx_cycle_count) service(false);
    return 0;
}

// An access can bring an event nearer (a counter restarted below its target,
// a transfer started): the deadline planned before it may lie past that
// event, so it is planned here, once the access is done.
void psx_devices_mmio_leave(void)
{
    if (g_psx_guest_time_frozen || psx_in_device_service) return;
    if (s_devices_synced_cycle != psx_cycle_count)
        service(true);
    else
        set_deadline();
}

// A held CPU's cycle is charged and caught up at once; with the devices at
// the count and nothing batched that catch-up is one step of every device by
// one cycle. Taken here without the deadline's queries: their answers only
// plan a deadline, which the hold's end plans once (psx_devices_hold_end).
int psx_devices_hold_cycle(uint32_t n)
{
    if (n != 1 || !hold_applies()) return 0;
    if (g_plp_cycle_diag) g_plp_svc_calls++;
    g_psx_cycle_fast_limit = 0;
    psx_in_device_service = 1;
    interrupts_service_scheduled_events();
    const uint64_t target = ++psx_cycle_count;
    step_all(1);
    interrupts_service_scheduled_events();
    s_devices_synced_cycle = target;
    psx_in_device_service = 0;
    fire_hooks(target);
    return 1;
}

// A run of held cycles before the next event of any device but DMA, while
// DMA's only work is the GPU list walk: DMA steps a cycle at a time (the walk
// takes a step per cycle, each seen at its own cycle), the others once by the
// run. Over cycles that hold none of their events each of them ends as its
// single cycles would leave it, and nothing they do reads or feeds the walk.
uint32_t psx_devices_hold_run(uint32_t (*walk_cycles)(uint32_t n))
{
    if (!hold_applies() || s_devices != kDevices || !dma_only_the_gpu_walk_runs() || !cdrom_reads_settled()) return 0;
    const uint64_t now = psx_cycle_count;
    uint32_t o = sio_query();
    const uint32_t q[] = {cdrom_query(), kept_query(PSX_SERVICE_TIMERS, timers_query, now),
                          kept_query(PSX_SERVICE_VBLANK, vblank_query, now), spu_query()};
    for (uint32_t v : q)
        if (v < o) o = v;
    if (o < 3) return 0;
    const uint32_t span = o - 1;  // the cycles before the others' next event
    if (g_plp_cycle_diag) g_plp_svc_calls++;
    g_psx_cycle_fast_limit = 0;
    psx_in_device_service = 1;
    // No vblank falls in the run, so a scheduled-events call only notes the
    // serial port's progress, and nothing in the run moves the port: one call
    // at its start notes what a call at each of its cycles would.
    interrupts_service_scheduled_events();
    const uint32_t k = walk_cycles(span);
    sio_step(k);
    cdrom_step(k);
    timers_step(k);
    vblank_step(k);
    spu_step(k);
    interrupts_service_scheduled_events();
    const uint64_t target = psx_cycle_count;
    s_devices_synced_cycle = target;
    psx_in_device_service = 0;
    fire_hooks(target);
    return k;
}

// The deadline the hold's cycles did not plan, as after an access.
void psx_devices_hold_end(void) { psx_devices_mmio_leave(); }

uint32_t psx_idle_cycles_to_next_observable_event(void)
{
    const uint32_t m = i_mask;
    uint32_t e = interrupts_cycles_to_vblank();
    const uint32_t q[] = {timers_cycles_to_irq(m), cdrom_cycles_to_irq(m), dma_cycles_to_deliverable_irq(m),
                          sio_cycles_to_irq(m)};
    for (uint32_t v : q)
        if (v < e) e = v;
    if (m & (1u << 9)) {
        const uint32_t s = psx_spu_sample_event_cycles_to_next();
        if (s < e) e = s;
    }
    return e == 0 ? 1 : e;
}

}  // extern "C"
