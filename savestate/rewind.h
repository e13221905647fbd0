// Rewind: periodic snapshots and stepping back through them.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// Captures a rewind snapshot when due, or performs a queued rewind step.
void psx_rewind_poll(CPUState* ctx, uint32_t pc);

}
