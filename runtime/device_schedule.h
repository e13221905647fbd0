// Next events kept between the catch-up loop's queries. The root counters and
// the vblank counter answer "cycles to my next event" so that advancing them
// by less than the answer lowers it by exactly that much; the loop keeps the
// cycle their event falls on and asks them again only once it is reached, or
// after they publish a change made any other way (a register write, a
// restore, a restart at a target, a new video standard, a step from outside
// the loop). Tables a test puts in place keep nothing.
#pragma once
#include <cstdint>

extern "C" {

// Indices into the loop's table, in its order.
enum { PSX_SERVICE_SIO, PSX_SERVICE_CDROM, PSX_SERVICE_DMA, PSX_SERVICE_TIMERS, PSX_SERVICE_VBLANK,
       PSX_SERVICE_SPU };

// Bit per device: its kept event is current.
extern uint32_t g_psx_service_due_known;
static inline void psx_devices_schedule_changed(int device) { g_psx_service_due_known &= ~(1u << device); }

// Test seam: while set, every kept answer given is counted and checked
// against the device's own query, and each difference is counted.
extern int32_t g_psx_service_due_check;
extern uint64_t g_psx_service_due_checked, g_psx_service_due_mismatches;

}
