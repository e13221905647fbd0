// A countdown lap's path, worked out from its guest words for the lap skip
// (runtime/lap_skip.h). A poll with a time-out counts a register down every
// lap; skipped laps are the same lap only while that register changes nothing
// but itself and the branches that test it against zero, and those branches
// go the same way. The lap is run on a copy of the registers from the words
// in memory (its device reads answered from the reads it made last time), so
// its path is known, not guessed from where the polls came.
#pragma once
#include <cstdint>

#include "runtime/cpu_state.h"
#include "runtime/lap_reads.h"

extern "C" {

// The lap from `head` with the registers of ctx, its polls resuming at
// polls[0..k-1] in that order (the last is head), its device reads
// reads[0..m-1] in that order, register reg moving by delta a lap. Returns
// how many laps from here go exactly as that one (register reg aside, which
// moves by delta each); 0 when the lap cannot be shown to: a word it cannot
// follow (a store, a call, a coprocessor, a load it cannot answer), reg used
// otherwise, or a lap that does not come back to head as the polls did.
uint64_t psx_lap_countdown_laps(const CPUState* ctx, uint32_t head, const uint32_t* polls, uint32_t k,
                                const PsxLapRead* reads, uint32_t m, uint32_t reg, uint32_t delta);

}  // extern "C"
