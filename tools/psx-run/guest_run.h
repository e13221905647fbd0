// How psx-run drives the guest once its program is in RAM.
#pragma once
#include <cstdint>

struct CPUState;

enum class GuestRunEnd {
    Returned,     // the guest returned (pc 0)
    FramesSpent,  // the frame budget ran out
};

struct GuestRunResult {
    GuestRunEnd end;
    uint64_t frames;
};

// Makes the bare-metal back end the active one: a BIOS back end with an empty
// table, so that every guest address goes to the dirty-RAM dispatch.
void psx_run_activate_bare_backend(void);

// Runs the guest from the entry under the guest-thread scheduler until it
// returns, or until `frames` vblanks have passed (the vblank callback leaves
// the run loop). A pc nothing can run ends the process through the
// unknown-dispatch halt.
GuestRunResult psx_run_guest(CPUState* ctx, uint32_t entry, uint32_t frames);
