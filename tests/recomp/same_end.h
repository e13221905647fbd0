// Test expectation shared by the translated-program tests: two runs of a
// guest program end alike.
#pragma once
#include <gtest/gtest.h>

#include "tests/recomp/guest_run.h"

namespace qrecomp {

// Registers, HI, LO, SR, RAM, VRAM and guest time agree.
inline void expect_same_end(const GuestState& a, const GuestState& b)
{
    for (int r = 0; r < 32; r++) EXPECT_EQ(a.gpr[r], b.gpr[r]) << "r" << r;
    EXPECT_EQ(a.hi, b.hi);
    EXPECT_EQ(a.lo, b.lo);
    EXPECT_EQ(a.sr, b.sr);
    EXPECT_EQ(a.ram_hash, b.ram_hash) << "RAM";
    EXPECT_EQ(a.vram_hash, b.vram_hash) << "VRAM";
    EXPECT_EQ(a.cycles, b.cycles) << "guest cycles";
}

}  // namespace qrecomp
