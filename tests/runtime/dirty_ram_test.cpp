// Code-write guards: dirty pages, the text-image guard, the kernel bless and
// the overlay watch.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/dirty_ram_dispatch.h"
#include "runtime/dirty_ram.h"
#include "tests/kit/guest_memory.h"

namespace {

// Sends guest stores through the memory functions and checks when code must no longer run
// natively. DirtyRam boots guest memory for each test. KernelBless then lays a ROM copy in RAM
// with tables of its bodies, and TextGuard registers a reference for bytes it has put in RAM.
// Memory has to be booted before either adds its data. Writes through the raw RAM pointer pass the
// guards by, which the fixtures use for setting up and some tests use to imitate a change the
// guards did not see.
class DirtyRam : public ::testing::Test {
protected:
    void SetUp() override { qtest::boot_memory(dir); }
    qtest::TempDir dir;
};

// Pages are 4 KiB, one bit each: page 0x21 is bit 1 of word 1.
bool page_dirty(uint32_t page) { return (dirty_ram_get_bitmap_word(page / 32) >> (page % 32)) & 1; }

TEST_F(DirtyRam, KernelStoresMarkTheirPageAndHigherStoresDoNot)
{
    // The generation is compared with its value here because only its change matters: it grows
    // when a page first turns dirty, not with each store.
    const uint32_t gen = g_dirty_ram_code_gen;
    psx_write_word(0x80002000, 1);
    EXPECT_TRUE(page_dirty(2));
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
    psx_write_half(0x80002002, 1);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1) << "already dirty";
    psx_write_byte(0x80010000, 1);
    // Page 16 is address 0x10000, above the kernel pages. Up there a page turns dirty by being
    // marked explicitly, as below.
    EXPECT_FALSE(page_dirty(16));
    // The range ends at 0x21001, one byte into page 0x21, so that page is marked whole and page
    // 0x22 is not.
    dirty_ram_mark_executable_range(0x20000, 0x1001);
    EXPECT_TRUE(page_dirty(0x20));
    EXPECT_TRUE(page_dirty(0x21));
    EXPECT_FALSE(page_dirty(0x22));
}

TEST_F(DirtyRam, DirtyQueryFollowsTheWindowsAndTheMirror)
{
    EXPECT_EQ(dirty_ram_is_dirty(0x800A0000), 1) << "above the overlay floor";
    EXPECT_EQ(dirty_ram_is_dirty(0x80050000), 0);
    dirty_ram_mark_executable_range(0x50000, 4);
    EXPECT_EQ(dirty_ram_is_dirty(0x00250000), 1) << "masks to 0x50000 at 2 MiB";
    EXPECT_EQ(dirty_ram_is_dirty(0x80300000), 1) << "mirror of 0x100000: above the floor";
    g_text_image_lo = 0x20000;
    EXPECT_EQ(dirty_ram_is_dirty(0x80018000), 1) << "below the game text";
    g_text_image_lo = 0x10000;
    dirty_ram_clear_image_baseline();
    EXPECT_EQ(dirty_ram_is_dirty(0x80050000), 0) << "the image baseline starts clean";
}

TEST_F(DirtyRam, BitmapWordsAndSection14)
{
    // 16 words of 32 bits cover 512 pages of 4 KiB, which is 2 MiB; the section is those 64 bytes.
    EXPECT_EQ(dirty_ram_get_bitmap_word_count(), 16u);
    dirty_ram_mark_executable_range(0x3000, 1);
    std::vector<uint8_t> buf(dirty_ram_snapshot_bytes());
    ASSERT_EQ(buf.size(), 64u);
    dirty_ram_snapshot_write(buf.data());
    dirty_ram_reset_for_boot();
    EXPECT_FALSE(page_dirty(3));
    EXPECT_EQ(dirty_ram_snapshot_read(buf.data(), 63), 0);
    // 68 bytes would be 17 words, where 16 describe all the pages.
    EXPECT_EQ(dirty_ram_snapshot_read(buf.data(), 68), 0) << "more words than RAM has pages";
    EXPECT_EQ(dirty_ram_snapshot_read(buf.data(), 64), 1);
    EXPECT_TRUE(page_dirty(3));
}

TEST_F(DirtyRam, FewerWordsAtEightMegabytesClearTheRest)
{
    qtest::boot_memory(dir, true);
    // The last page at 8 MiB: 0x7FF000 / 0x1000 = 2047.
    dirty_ram_mark_executable_range(0x7FF000, 1);
    EXPECT_TRUE(page_dirty(2047));
    const uint32_t words[16] = {0xFFFFFFFF};
    // The 16 words describe pages 0 to 511 only. Page 2047 lies beyond them and must be cleared,
    // not left over from before.
    dirty_ram_set_bitmap_words(words, 16);
    EXPECT_TRUE(page_dirty(0));
    EXPECT_FALSE(page_dirty(2047));
    EXPECT_FALSE(page_dirty(512));
}

// A kernel copy in RAM at 0x500 made from ROM offset 0x10000, with two bodies
// and a patch range inside the first.
const PsxBiosKernelBody kBodies[] = {{0x1F00, 0x1E00, 0x2100}, {0x3000, 0x3000, 0x3100}};
// The range lies before the first body's entry at 0x1F00 but after its start at 0x1E00. The
// comparison covers the whole body, so a patch here matters although execution starts later.
const PsxBiosKernelPatchRange kPatches[] = {{0x1E40, 0x1E50}};

// Gives each test a kernel window whose RAM bytes equal the ROM, so a body fails only through what
// the test itself changes.
class KernelBless : public DirtyRam {
protected:
    void SetUp() override
    {
        // What a test switched in the environment stays for the process.
        unsetenv("PSX_KERNEL_BLESS");
        unsetenv("PSX_KERNEL_PATCH_RANGES");
        // Memory is booted before the ROM copy below, which needs the RAM and ROM pointers of this
        // boot.
        DirtyRam::SetUp();
        psx_bios_image = {};
        psx_bios_image.kbless_ram_lo = 0x500;
        psx_bios_image.kbless_ram_hi = 0x8500;
        // A RAM address maps to ROM by its distance from the window start: 0x1F00 - 0x500 +
        // 0x10000 = 0x11A00.
        psx_bios_image.kbless_rom_off = 0x10000;
        psx_bios_kernel_bodies = kBodies;
        psx_bios_kernel_body_count = 2;
        psx_bios_kernel_patch_ranges = kPatches;
        psx_bios_kernel_patch_range_count = 1;
        std::memcpy(memory_get_ram_ptr() + 0x500, memory_get_bios_ptr() + 0x10000, 0x8000);
        // Taken last, so the differences in stats() leave out whatever the set-up counted.
        psx_kernel_bless_stats(&base);
    }
    // The counters (verifies, invalidations, patch skips) since the set-up:
    // they count for the whole process; the verdicts are the present ones.
    PsxKernelBlessStats stats()
    {
        PsxKernelBlessStats s;
        psx_kernel_bless_stats(&s);
        s.verifies -= base.verifies;
        s.invalidations -= base.invalidations;
        s.patch_skips -= base.patch_skips;
        s.native_hits -= base.native_hits;
        return s;
    }
    PsxKernelBlessStats base{};
};

TEST_F(KernelBless, MatchingBodiesRunNativelyUntilAStoreInvalidatesThem)
{
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1F00), 1);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x3000), 1);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1F04), 0) << "not an entry";
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x9000), 0) << "outside the window";
    // Four queries but two comparisons: an address that is no entry, or lies outside the window,
    // is refused without comparing.
    EXPECT_EQ(stats().verifies, 2u);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1F00), 1);
    EXPECT_EQ(stats().verifies, 2u) << "cached";

    const uint32_t same = psx_read_word(0x80002000);
    // The store writes the value already there, yet the verdict goes: a store into the body is
    // enough, and the next query compares again and finds it equal.
    psx_write_word(0x80002000, same);  // into the first body: its verdict is dropped
    EXPECT_TRUE(page_dirty(2));
    EXPECT_EQ(stats().invalidations, 1u);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1F00), 1);
    EXPECT_EQ(stats().verifies, 3u);
    psx_write_word(0x80002000, same ^ 1);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1F00), 0);
    EXPECT_EQ(stats().mismatched, 1u);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x3000), 1) << "the other body kept its verdict";
}

TEST_F(KernelBless, PatchRangesAreSkippedByTheComparison)
{
    // The changed word lies between 0x1E40 and 0x1E50, so the body still counts as matching and
    // the skip is counted.
    psx_write_word(0x80001E44, 0xDEADBEEF);  // inside the patch range
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1F00), 1);
    EXPECT_EQ(stats().patch_skips, 1u);
    // A body wholly inside a range compares nothing.
    const PsxBiosKernelPatchRange all[] = {{0x1000, 0x4000}};
    EXPECT_EQ(psx_kernel_patch_cmp(all, 1, memory_get_ram_ptr(), memory_get_bios_ptr(), 0x500, 0x10000, 0x1E00,
                                   0x2100, nullptr),
              0);
    EXPECT_EQ(psx_kernel_patch_ends_at(kPatches, 1, 0x1E50), 1);
    EXPECT_EQ(psx_kernel_patch_range_ends_at(0x1E50), 1);
}

TEST_F(KernelBless, IgnoringPatchRangesSeesThePatchedWord)
{
    // Set after the fixture has cleared it and before the first query. It stays in the environment
    // until the next set-up of this fixture removes it.
    setenv("PSX_KERNEL_PATCH_RANGES", "0", 1);
    psx_write_word(0x80001E44, 0xDEADBEEF);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1F00), 0);
}

TEST_F(KernelBless, SwitchedOffNothingRunsNatively)
{
    setenv("PSX_KERNEL_BLESS", "0", 1);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1F00), 0);
}

TEST_F(KernelBless, RestoreOfRamDropsEveryVerdict)
{
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1F00), 1);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x3000), 1);
    std::vector<uint8_t> ram(psx_ram_snapshot_bytes());
    psx_ram_snapshot_write(ram.data());
    // The restored bytes are the same as before, but both verdicts go all the same: a restore
    // replaces RAM without passing through the stores that would drop them one by one.
    ASSERT_EQ(psx_ram_snapshot_read(ram.data(), (uint32_t)ram.size()), 1);
    EXPECT_EQ(stats().invalidations, 2u);
    EXPECT_EQ(stats().identical, 0u);
}

TEST_F(KernelBless, BodyRowsReachingOutsideTheWindowNeverRunNatively)
{
    // The first row starts at 0x400, below the window's 0x500; the second ends at 0x8600, past its
    // 0x8500. The rows are static because a global keeps pointing at them after the test.
    static const PsxBiosKernelBody rows[] = {{0x600, 0x400, 0x700}, {0x8400, 0x8400, 0x8600}};
    psx_bios_kernel_bodies = rows;
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x600), 0);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x8400), 0);
    EXPECT_EQ(stats().mismatched, 2u);
}

using KernelBlessDeath = KernelBless;
TEST_F(KernelBlessDeath, WindowPastTheRomIsFatal)
{
    // 0x7C000 + 0x8000 = 0x84000, past the ROM's 0x80000 bytes.
    psx_bios_image.kbless_rom_off = 0x7C000;
    EXPECT_EXIT(psx_kernel_bless_dispatchable(0x1F00), ::testing::ExitedWithCode(1),
                "FATAL: psx_bios_image kbless window \\[0x7C000,\\+0x8000\\) exceeds the 524288-byte ROM");
}

// Registers a reference of four pages, 0x10 to 0x13, equal to what RAM holds, so each test starts
// with all of it native.
class TextGuard : public DirtyRam {
protected:
    void SetUp() override
    {
        DirtyRam::SetUp();
        ref.assign(0x4000, 0);
        // A step of 7 gives neighbouring bytes different values, so a comparison at the wrong
        // offset does not match by accident.
        for (size_t i = 0; i < ref.size(); i++) ref[i] = (uint8_t)(i * 7);
        std::memcpy(memory_get_ram_ptr() + 0x10000, ref.data(), ref.size());
        dirty_ram_register_text_image(0x10000, ref.data(), (uint32_t)ref.size());
    }
    std::vector<uint8_t> ref;
};

TEST_F(TextGuard, OnlyStoresOfOtherValuesMarkAPageAndChecksCompare)
{
    psx_write_byte(0x80010005, ref[5]);
    EXPECT_EQ(dirty_ram_text_modified_bitmap_word(0), 0u) << "same value";
    psx_write_byte(0x80010005, ref[5] ^ 0xFF);
    EXPECT_EQ(dirty_ram_text_modified_bitmap_word(0), 1u << 16);
    psx_write_byte(0x80010005, ref[5]);  // restored by another store
    EXPECT_EQ(dirty_ram_text_native_ok(0x10000), 1) << "compared and equal";
    psx_write_byte(0x80010005, ref[5] ^ 0xFF);
    // A comparison that fails turns the page from merely modified into diverged, and putting the
    // old byte back no longer helps.
    EXPECT_EQ(dirty_ram_text_native_ok(0x10000), 0);
    EXPECT_EQ(dirty_ram_text_diverged_pages(), 1u);
    psx_write_byte(0x80010005, ref[5]);
    EXPECT_EQ(dirty_ram_text_native_ok(0x10000), 0) << "diverged pages refuse without comparing";
    EXPECT_EQ(dirty_ram_text_native_ok(0x11000), 1) << "other pages are fine";
    const uint8_t patch = ref[5];
    dirty_ram_text_bless(0x10005, &patch, 1);  // the reference already holds it: nothing changes
    EXPECT_EQ(dirty_ram_text_native_ok(0x10000), 0);
    const uint8_t other = ref[6] ^ 1;
    psx_write_byte(0x80010006, other);
    // The bless moves the reference to the new byte. Byte 5 was put back earlier, so the whole
    // page equals the reference again.
    dirty_ram_text_bless(0x10006, &other, 1);
    EXPECT_EQ(dirty_ram_text_native_ok(0x10000), 1) << "a bless clears the divergence";
    // The three refusals above: the failed comparison, the diverged page, and the bless that
    // changed nothing. Checks that passed are not counted.
    EXPECT_EQ(dirty_ram_text_native_blocked(), 3u);
}

TEST_F(TextGuard, RangesCheckComparesWholeRanges)
{
    const PsxCodeRange r[] = {{0x80010000, 0x100}, {0x80011000, 0x40}};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges_from(r, 2), 1);
    // An empty list is refused: with nothing compared, nothing vouches for the code.
    EXPECT_EQ(dirty_ram_text_native_ok_ranges_from(r, 0), 0);
    // 0x13FF0 + 0x20 = 0x14010, past the image's end at 0x14000, where there is no reference to
    // compare with.
    const PsxCodeRange outside[] = {{0x80013FF0, 0x20}};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges_from(outside, 1), 0);
    // The second range ends at 0x11040. The store marks its page, but the comparison looks only at
    // the bytes of the ranges and still passes.
    psx_write_byte(0x800110F0, ref[0x10F0] ^ 1);  // same page as range 2, outside it
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(r, 2), 1);
    psx_write_byte(0x80011020, ref[0x1020] ^ 1);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(r, 2), 0);
    uint64_t n = 0;
    PsxTextMismatch last;
    dirty_ram_text_exact_mismatch_stats(&n, &last);
    // One mismatch only: the empty list and the range outside the image were refused without a
    // comparison and do not count.
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(last.range_lo, 0x11000u);
    EXPECT_EQ(last.mismatch_addr, 0x11020u);
    EXPECT_EQ(last.ref, ref[0x1020]);
}

// A range list found to match is not compared again until a store reaches one
// of its pages, the reference changes or a page turns dirty.
TEST_F(TextGuard, AMatchVerdictLastsUntilItsPagesOrTheReferenceChange)
{
    const PsxCodeRange r[] = {{0x80010000, 0x100}};
    psx_write_byte(0x80010080, ref[0x80] ^ 1);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges_from(r, 1), 0);
    psx_write_byte(0x80010080, ref[0x80]);
    // Unlike the page check, a failed range check leaves no lasting refusal: once the byte is
    // back, the next comparison passes.
    EXPECT_EQ(dirty_ram_text_native_ok_ranges_from(r, 1), 1);
    psx_write_byte(0x80012000, ref[0x2000] ^ 1);  // another page
    EXPECT_EQ(dirty_ram_text_native_ok_ranges_from(r, 1), 1);
    psx_write_byte(0x80010081, ref[0x81] ^ 1);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges_from(r, 1), 0);
    psx_write_byte(0x80010081, ref[0x81]);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges_from(r, 1), 1);
    const uint8_t blessed = ref[0x90] ^ 1;  // the reference moves away from RAM
    dirty_ram_text_bless(0x10090, &blessed, 1);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges_from(r, 1), 0);
    // RAM now follows the reference to the blessed value, so the two agree again.
    psx_write_byte(0x80010090, blessed);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges_from(r, 1), 1);
    // Code that no verdict covers yet is still compared after a store into it.
    const PsxCodeRange later[] = {{0x80010200, 0x40}};
    // This byte shares a page with the first list but lies outside its range, so the first list
    // still matches while the new one is refused.
    psx_write_byte(0x80010210, ref[0x210] ^ 1);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges_from(r, 1), 1);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges_from(later, 1), 0);

    const PsxCodeRange quiet[] = {{0x80011000, 0x40}};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges_from(quiet, 1), 1);
    // The raw write alone leaves the earlier verdict standing; marking the page is what forces the
    // new comparison that finds the changed byte.
    memory_get_ram_ptr()[0x11010] ^= 1;  // behind the observers' back, then the page turns dirty
    dirty_ram_mark_executable_range(0x11000, 4);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges_from(quiet, 1), 0);
}

TEST_F(TextGuard, ResyncAfterRestoreFindsChangedPages)
{
    memory_get_ram_ptr()[0x12345] ^= 1;  // behind the observers' back
    dirty_ram_text_guard_resync_after_restore();
    // 0x12345 lies in page 0x12, which is bit 18. The resync has to find it by comparing, since no
    // store reported the change.
    EXPECT_EQ(dirty_ram_text_modified_bitmap_word(0), 1u << 18);
}

TEST_F(DirtyRam, OverlayWatchCountsWritesAndRestoreChangesEveryPage)
{
    // Watches two pages, 0x98 and 0x99.
    overlay_watch_set_range(0x98000, 0x2000);
    const uint32_t before = overlay_watch_pagegen_sum(0x98000, 0x2000);
    psx_write_word(0x80099000, 1);
    psx_write_word(0x80090000, 1);  // not watched
    EXPECT_EQ(overlay_watch_pagegen_sum(0x98000, 0x2000), before + 1);
    EXPECT_EQ(overlay_watch_pagegen_sum(0x90000, 4), 0u);
    overlay_watch_invalidate_after_ram_restore();
    // One for the store and one for each of the two watched pages at the restore.
    EXPECT_EQ(overlay_watch_pagegen_sum(0x98000, 0x2000), before + 3);
    EXPECT_EQ(overlay_watch_pagegen_sum(0, 0), 0u);

    g_dirty_ram_exec_page_bitmap[0] = 1u << 5;
    g_dirty_ram_exec_pc_bitmap[5 * 32 + 3] = 0xFF;
    // A store into page 5 has to clear both the page's bit and its bits in the finer bitmap, which
    // holds 32 entries for each page.
    psx_write_byte(0x80005010, 1);
    EXPECT_EQ(g_dirty_ram_exec_page_bitmap[0], 0u);
    EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[5 * 32 + 3], 0u);
}

}  // namespace
