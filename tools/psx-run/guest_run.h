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
// table, so that every guest address goes to the dirty-RAM dispatch. Nothing
// answers the kernel's vectors there: a call to 0xA0, 0xB0 or 0xC0 ends the
// process (status 1) with one line that names the call and says to run the
// program with --bios.
void psx_run_activate_bare_backend(void);

// For a run on a BIOS whose back end is active: when the kernel, initialised,
// calls its shell (the image's shell entry), `start` puts the program in RAM
// and sets the registers as the kernel's Exec would, and the run continues at
// the pc it leaves, on a fresh native stack. Returns false when the image has
// no shell entry.
bool psx_run_start_at_shell(void (*start)(CPUState* ctx));

// Runs the guest from the entry under the guest-thread scheduler until it
// returns, or until `frames` vblanks have passed (the vblank callback leaves
// the run loop). A pc nothing can run ends the process through the
// unknown-dispatch halt.
GuestRunResult psx_run_guest(CPUState* ctx, uint32_t entry, uint32_t frames);
