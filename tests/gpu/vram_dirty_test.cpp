/*
 * Checks the record of which of the 512 VRAM lines have been written, kept as one bit per line in
 * 64-bit words. With tracking off, or before the first clear, every line counts as dirty. The
 * record outlives a single test, so the range tests turn tracking on and clear it before marking.
 */
#include <gtest/gtest.h>

#include "gpu/vram_dirty.h"

namespace {

TEST(VramDirty, TrackingOffReportsEverythingDirty)
{
    gpu_vram_dirty_mark_rect(0, 0, 1, 1);
    gpu_vram_dirty_clear();
    EXPECT_EQ(gpu_vram_dirty_tracking(), 0);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
    EXPECT_EQ(gpu_vram_dirty_any(), 1);
}

TEST(VramDirty, RectangleWrapsPastTheLastLine)
{
    gpu_vram_dirty_set_tracking(1);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);  // everything until the first clear
    gpu_vram_dirty_clear();
    EXPECT_EQ(gpu_vram_dirty_any(), 0);
    gpu_vram_dirty_mark_rect(0, 510, 16, 4);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 4u);
    const uint64_t* m = gpu_vram_dirty_mask();
    EXPECT_EQ(m[0], 3ull);
    EXPECT_EQ(m[7], 3ull << 62);
    gpu_vram_dirty_mark_rect(0, 100, 0, 4);  // width 0 marks nothing
    gpu_vram_dirty_mark_rows(5, 0);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 4u);
}

TEST(VramDirty, OversizedRangesMarkEverythingUntilCleared)
{
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    gpu_vram_dirty_mark_rect(0, 0, 1, 512);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
    gpu_vram_dirty_clear();
    gpu_vram_dirty_mark_rows(3, 600);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
    gpu_vram_dirty_clear();
    gpu_vram_dirty_mark_rows(511, 2);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 2u);
}

TEST(VramDirty, VerifySwitchFromEnvironment)
{
    // This value reads as off, and the first answer is kept.
    setenv("PSX_NET_VRAM_DIRTY_VERIFY", "0x", 1);
    EXPECT_EQ(gpu_vram_dirty_verify_enabled(), 0);
    setenv("PSX_NET_VRAM_DIRTY_VERIFY", "1", 1);
    EXPECT_EQ(gpu_vram_dirty_verify_enabled(), 0);  // read once
}

}  // namespace
