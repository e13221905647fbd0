// Savestates taken and loaded at the guest's safe points.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// Runs a queued save or load at this safe point (pc: where the guest resumes);
// a load may leave through the scheduler's jump buffer.
void savestate_poll(CPUState* ctx, uint32_t pc);

}
