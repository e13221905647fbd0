// Guest calls made by native overlay code (host-table slot 0). The caller's
// block exit has run and pc holds the target, as when the function leaves for
// the dispatcher; when nothing but the native runs could differ, the call is
// made here instead, in the one dispatcher step the loop would make for the
// target, and the caller goes on natively when control comes back to the
// return address (the dispatch of its own resume address saved). Anything
// else leaves the caller to return to the dispatcher as before.
// Emulation thread only.
#pragma once
#include <cstdint>

#include "overlay/overlay_module_abi.h"

extern "C" {

// Native calls under way (the nesting of native frames on the host stack);
// put back by the exception delivery and cleared by the scheduler's escape.
extern int32_t g_overlay_native_call_depth;
// The deepest nesting of native calls; deeper calls leave for the dispatcher.
enum { OVERLAY_NATIVE_CALL_DEPTH_MAX = 16 };

// Slot 0 (OverlayNativeCallFn).
int overlay_native_call(CPUState* ctx, uint32_t target, uint32_t ret, OverlayFunctionFn self);

}
