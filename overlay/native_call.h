// Guest calls made by native overlay code (host-table slot 52,
// OVERLAY_CB_NATIVE_CALL). The caller's
// block exit has run and pc holds the target, as when the function leaves for
// the dispatcher; when nothing but the native runs could differ, the call is
// made here instead, in the one dispatcher step the loop would make for the
// target, and the caller goes on natively when control comes back to the
// return address (the dispatch of its own resume address saved). Anything
// else leaves the caller to return to the dispatcher as before.
// Emulation thread only.
#pragma once
#include <cstdint>

#include "overlay/overlay_loader.h"
#include "overlay/overlay_module_abi.h"

extern "C" {

// Native calls under way (the nesting of native frames on the host stack);
// put back by the exception delivery and cleared by the scheduler's escape.
extern int32_t g_overlay_native_call_depth;
// The deepest nesting of native calls; deeper calls leave for the dispatcher.
enum { OVERLAY_NATIVE_CALL_DEPTH_MAX = 16 };

// Slot 52 (OverlayNativeCallFn).
int overlay_native_call(CPUState* ctx, uint32_t target, uint32_t ret, OverlayFunctionFn self);

// The dirty-RAM dispatch of target (cpu/dirty_ram_dispatch.cpp) where its
// route is known to end in the loader's in-line run of the remembered exact
// choice ci (k): every test of the way there asked already, the same steps
// from there on (the choice's fast-path count, the native run, the finish).
int dirty_ram_dispatch_chosen(CPUState* ctx, uint32_t target, const OverlayCandidate& k, int ci);

}
