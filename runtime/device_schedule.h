// Next events kept between the catch-up loop's queries. The root counters and
// the vblank counter answer "cycles to my next event" so that advancing them
// by less than the answer lowers it by exactly that much; the loop keeps the
// cycle their event falls on and asks them again only once it is reached, or
// after they publish a change made any other way (a register write, a
// restore, a restart at a target, a new video standard, a step from outside
// the loop). Tables a test puts in place keep nothing.
#pragma once
#include <cstdint>

#include "runtime/cycles.h"

extern "C" {

// Indices into the loop's table, in its order.
enum { PSX_SERVICE_SIO, PSX_SERVICE_CDROM, PSX_SERVICE_DMA, PSX_SERVICE_TIMERS, PSX_SERVICE_VBLANK,
       PSX_SERVICE_SPU };

// Bit per device: its kept event is current.
extern uint32_t g_psx_service_due_known;
// 1 from a deadline's plan until the next published change: only then does
// the deadline still bound every device's next event.
extern uint8_t g_psx_deadline_current;
// Every path that changes a device's schedule other than its catch-up steps
// publishes it. The change may bring an event nearer than the deadline
// planned before it, so outside the catch-up loop (which plans after its
// steps) and outside a frozen window (whose end sees the deadline stale) the
// deadline falls due at the next charge, whose catch-up plans it again: guest
// code that touches no I/O then meets the event on its own cycle. A register
// access plans again after itself anyway.
static inline void psx_devices_schedule_changed(int device)
{
    g_psx_service_due_known &= ~(1u << device);
    g_psx_deadline_current = 0;
    if (!psx_in_device_service && !g_psx_guest_time_frozen) {
        psx_next_service_cycle = 0;
        g_psx_cyc_batch_limit = 0;  // an open batch commits at its next charge
    }
}

// Test seam: while set, every kept answer given is counted and checked
// against the device's own query, and each difference is counted.
extern int32_t g_psx_service_due_check;
extern uint64_t g_psx_service_due_checked, g_psx_service_due_mismatches;

// The I/O decode's entry for a read of a register that moves only at device
// events: 2 when neither a catch-up before it nor a plan after it is needed
// (nothing due), 1 the same with guest time frozen; 0 when the devices were
// brought up to the count as before any access, and the read is planned after
// as usual.
int psx_devices_mmio_enter_settled(void);

// A CPU held by a device (the GPU list walk): one charged cycle of n with its
// catch-up, when the devices stand at the count and nothing is batched (else
// 0: charge and catch up as usual). The deadline is planned by hold_end.
int psx_devices_hold_cycle(uint32_t n);
void psx_devices_hold_end(void);

// What these shortcuts ask of the devices themselves:
// 1 while a serial byte-done interrupt counts down in ticks (an I_STAT read ticks it).
int sio_tick_irq_pending(void);
// 1 when a status read would change nothing but its own acknowledge count: no
// tick countdown runs and the read is not the one that polls the debug server
// (which must see the devices caught up).
int sio_status_read_settled(void);
// 1 when a status read changes nothing but the port's access count (no
// acknowledge is waiting to be hidden by it).
int sio_status_read_repeatable(void);
// The port's access count (every 1,024th access polls the debug server), and
// that count moved on by n accesses that poll nothing (the lap skip's reads).
uint32_t sio_access_count(void);
void sio_access_count_add(uint32_t n);
// 1 while the GPU list walk runs and no other transfer or completion is under way.
int dma_only_the_gpu_walk_runs(void);
// A held CPU's run of cycles before the next event of any device but DMA,
// while DMA only walks the GPU list: `walk_cycles` runs up to n of them (each
// counted on the master clock and stepped as dma_advance(1) steps DMA) and
// returns how many it ran, at least 1. Returns the cycles run (0: not
// applicable; hold a cycle at a time).
uint32_t psx_devices_hold_run(uint32_t (*walk_cycles)(uint32_t n));

// Settled register reads (psx_devices_mmio_enter_settled): on unless a test
// turns them off; the reads that needed no catch-up are counted.
extern int32_t g_psx_settled_reads;
extern uint64_t g_psx_settled_reads_skipped;
// Test seam: 0 makes psx_devices_hold_cycle decline, so a hold charges and
// catches up every cycle.
extern int32_t g_psx_hold_cycles_fast;

}
