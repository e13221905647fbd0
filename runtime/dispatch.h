// Dispatcher state that the rest of the core reads and resets.
#pragma once
#include <cstdint>

extern "C" {

// Dispatcher activations on the native stack (reset after an escape and
// around an exception handler).
extern int32_t g_psx_dispatch_depth;
// 1 while a guest call that cannot return to its native caller is unwound.
extern int32_t g_psx_call_bail;
// Bail flags found set at an exception delivery.
extern uint64_t g_psx_bail_anomaly;
extern uint64_t g_psx_bail_first;      // bails started
extern uint64_t g_psx_bail_resolved;   // bails ended at the matching call level
extern uint64_t g_psx_bail_flattened;  // bails absorbed by the outermost activation
extern uint64_t g_dispatch_static_hits;  // calls made from a table row

// Whether pc may be dispatched at all (never for 0 or the exception sentinel).
int psx_is_dispatchable(uint32_t pc);

}
