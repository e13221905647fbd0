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

// Stand-in until the dispatcher's back ends and the guest-thread scheduler are
// built: dispatches pc through the dirty-RAM dispatch (the interpreter) until
// the guest returns or `frames` guest frames of cycles have run. A pc nothing
// can run ends the process through the fatal halt.
GuestRunResult psx_run_local_loop(CPUState* ctx, uint32_t entry, uint32_t frames);
