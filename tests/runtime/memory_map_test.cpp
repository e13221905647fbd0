// The memory map: RAM size and mirrors, regions, BIOS loading, arenas, peek,
// sections 2, 3 and 17, the guest TTY.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/interrupts.h"
#include "tests/kit/guest_memory.h"

namespace {

// Each test boots guest memory from a temporary directory and then checks it through the
// guest-facing reads and writes, comparing results with literal values or with words of the BIOS
// image that the kit generates. RAM, the arenas and the counters are global to the process, so a
// test starts with boot_memory, and a second boot inside one test doubles as the way to wipe what
// was stored. The death tests call memory_init directly, and the TTY test at the end needs no
// booted memory.
class MemoryMap : public ::testing::Test {
protected:
    qtest::TempDir dir;
};

TEST_F(MemoryMap, TwoMegabytesMirrorFourTimesEightDoNot)
{
    qtest::boot_memory(dir);
    EXPECT_EQ(psx_ram_8mb_active(), 0);
    psx_write_word(0x00200004, 0xCAFEF00D);
    // With 2 MB, address bits 21 and up inside the RAM window are dropped: 0x200004 & 0x1FFFFF =
    // 4, and 0x600004 gives 4 as well. The addresses with the top bits set show that the segment
    // does not matter either.
    for (uint32_t a : {0x00000004u, 0x00400004u, 0x80600004u, 0xA0200004u})
        EXPECT_EQ(psx_read_word(a), 0xCAFEF00Du) << std::hex << a;

    qtest::boot_memory(dir, true);
    EXPECT_EQ(psx_ram_8mb_active(), 1);
    EXPECT_EQ(memory_get_ram_bytes(), 0x800000u);
    psx_write_word(0x00200004, 0xCAFEF00D);
    EXPECT_EQ(psx_read_word(0x00000004), 0u);
    EXPECT_EQ(psx_read_word(0x80200004), 0xCAFEF00Du);
}

TEST_F(MemoryMap, RegionsReadAsTheirRulesSay)
{
    qtest::boot_memory(dir);
    EXPECT_EQ(psx_read_word(0xBFC00000), qtest::bios_word(0));
    // Byte offset 6 is the upper half of the little-endian word 1, which covers bytes 4 to 7,
    // hence the shift by 16.
    EXPECT_EQ(psx_read_half(0x1FC00006), qtest::bios_word(1) >> 16);
    psx_write_word(0xBFC00000, 1);
    EXPECT_EQ(psx_read_word(0xBFC00000), qtest::bios_word(0)) << "ROM ignores stores";
    psx_write_word(0x1F8003FC, 0x12345678);
    EXPECT_EQ(psx_read_byte(0x9F8003FF), 0x12u) << "scratchpad through any segment";
    EXPECT_EQ(psx_read_word(0x1F000000), 0xFFFFFFFFu) << "expansion region without arena";
    EXPECT_EQ(psx_read_half(0x1F000000), 0xFFFFu);
    // First address past the 1 KB scratchpad. It reads as zero, unlike the expansion region above,
    // which reads as all ones.
    EXPECT_EQ(psx_read_word(0x1F800400), 0u);
    EXPECT_EQ(psx_read_word(0x00800000), 0u) << "empty GPU DMA arena";
    // Compared as a difference, so the check does not depend on the count left by earlier reads.
    const uint64_t kseg2 = g_kseg2_ignored_reads;
    EXPECT_EQ(psx_read_word(0xC0000000), 0u);
    EXPECT_EQ(g_kseg2_ignored_reads, kseg2 + 1);
    EXPECT_EQ(memory_get_bios_checksum(), [] {
        uint32_t s = 0;
        // 0x20000 words are the 524288 bytes of the image; the sum wraps modulo 2^32.
        for (uint32_t i = 0; i < 0x20000; i++) s += qtest::bios_word(i);
        return s;
    }());
}

TEST_F(MemoryMap, ModArenasAreVisibleOnlyInTheirUsedPart)
{
    qtest::boot_memory(dir);
    EXPECT_EQ(psx_mod_memory_alloc(1, 3), 0u) << "alignment not a power of two";
    EXPECT_EQ(psx_mod_memory_alloc(0, 4), 0u);
    // 8192 is a power of two but still refused, so alignment has an upper limit too. None of the
    // three refusals may use up room: the next allocation still gets the arena's base.
    EXPECT_EQ(psx_mod_memory_alloc(1, 8192), 0u);
    EXPECT_EQ(psx_mod_memory_alloc(16, 4), 0x9F000000u);
    EXPECT_EQ(psx_read_word(0x1F000000), 0u) << "the arena reads as zero once allocated";
    psx_write_word(0x9F000004, 0x55);
    EXPECT_EQ(psx_read_word(0x1F000004), 0x55u);
    EXPECT_EQ(psx_read_word(0x1F000010), 0xFFFFFFFFu) << "past the used part";
    EXPECT_EQ(psx_mod_memory_alloc(1, 0), 0x9F000010u) << "alignment 0 counts as 1";
    // This size fits an empty arena exactly, but 17 bytes are taken by now.
    EXPECT_EQ(psx_mod_memory_alloc(0x100000, 1), 0u) << "does not fit any more";

    EXPECT_EQ(psx_mod_gpu_dma_memory_alloc(6, 4), 0x80800000u);
    psx_write_word(0x00800000, 0xA1B2C3D4);
    EXPECT_EQ(psx_read_word(0x00800000), 0xA1B2C3D4u);
    // Offsets 0 to 5 are used. The word at 4 would need bytes 4 to 7, so the whole word reads as
    // zero, while a byte access at 5 is still served.
    EXPECT_EQ(psx_read_word(0x00800004), 0u) << "a word past the 6 used bytes";
    EXPECT_EQ(psx_read_byte(0x00800004), 0u);
    psx_write_byte(0x00800005, 0x77);
    EXPECT_EQ(psx_read_byte(0x00800005), 0x77u) << "a byte inside the used part";
    EXPECT_EQ(psx_mod_gpu_dma_resolve_address(0x80800000), 0x800000u);
    // Only two used bytes remain at offset 4, so the address falls back to the RAM mirror:
    // 0x800004 & 0x1FFFFF = 4.
    EXPECT_EQ(psx_mod_gpu_dma_resolve_address(0x80800004), 0x000004u) << "fewer than 4 bytes left";
    EXPECT_EQ(psx_mod_gpu_dma_resolve_address(0x80201234), 0x001234u);
}

TEST_F(MemoryMap, WholeArenaAtOnceThenNothing)
{
    qtest::boot_memory(dir);
    EXPECT_EQ(psx_mod_memory_alloc(0x100000, 4), 0x9F000000u);
    EXPECT_EQ(psx_mod_memory_alloc(1, 1), 0u);
}

TEST_F(MemoryMap, PeekReadsMemoryOnlyAndTouchesNoDevice)
{
    qtest::boot_memory(dir);
    uint32_t v = 0;
    EXPECT_EQ(psx_peek_word(0xBFC00000, &v), 1);
    EXPECT_EQ(v, qtest::bios_word(0));
    const uint64_t io = g_mmio_access_count;
    EXPECT_EQ(psx_peek_word(0x1F801070, &v), 0);
    EXPECT_EQ(g_mmio_access_count, io);
    EXPECT_EQ(psx_peek_word(0x80000002, &v), 0) << "unaligned";
    EXPECT_EQ(psx_peek_word(0xC0000000, &v), 0);
    // The out pointer may be null when only readability is asked. This is the last word of 2 MB
    // RAM, and the next line takes the last word of the scratchpad.
    EXPECT_EQ(psx_peek_word(0x801FFFFC, nullptr), 1);
    EXPECT_EQ(psx_peek_word(0x1F8003FC, nullptr), 1);
}

TEST_F(MemoryMap, InitClearsRamAndRegisters)
{
    qtest::boot_memory(dir);
    psx_write_word(0x80000100, 7);
    psx_write_word(0x1F801074, 0x5);
    qtest::boot_memory(dir);
    EXPECT_EQ(psx_read_word(0x80000100), 0u);
    EXPECT_EQ(i_mask, 0u);
}

using MemoryMapDeath = MemoryMap;

TEST_F(MemoryMapDeath, BiosOfTheWrongSizeEndsTheRun)
{
    const std::string path = qtest::write_bios_image(dir, 524287);
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program. The
    // message is a regular expression, which is why the parentheses are escaped.
    EXPECT_EXIT(memory_init(path.c_str()), ::testing::ExitedWithCode(1),
                "FATAL: BIOS file " + path + " is 524287 bytes \\(expected 524288\\)");
    const std::string longer = qtest::write_bios_image(dir, 524292);
    EXPECT_EXIT(memory_init(longer.c_str()), ::testing::ExitedWithCode(1), "is 524292 bytes \\(expected 524288\\)");
    EXPECT_EXIT(memory_init(dir.file("missing.bin").c_str()), ::testing::ExitedWithCode(1),
                "FATAL: cannot open BIOS file: .*missing.bin");
}

TEST_F(MemoryMap, Sections2And3RoundTripAndRefuseOtherSizes)
{
    qtest::boot_memory(dir);
    psx_write_word(0x80000010, 0x11223344);
    psx_write_word(0x1F800010, 0x55667788);
    std::vector<uint8_t> ram(psx_ram_snapshot_bytes() + 1), sp(psx_scratchpad_snapshot_bytes() + 1);
    ASSERT_EQ(ram.size() - 1, 0x200000u);
    psx_ram_snapshot_write(ram.data());
    psx_scratchpad_snapshot_write(sp.data());
    // Booting again clears both memories, so the values found at the end can only come from the
    // snapshots.
    qtest::boot_memory(dir);
    EXPECT_EQ(psx_ram_snapshot_read(ram.data(), 0x200001), 0);
    // The size has to be refused before any copying: the buffer holds just 0x200001 bytes.
    EXPECT_EQ(psx_ram_snapshot_read(ram.data(), 0x800000), 0);
    EXPECT_EQ(psx_scratchpad_snapshot_read(sp.data(), 1023), 0);
    EXPECT_EQ(psx_read_word(0x80000010), 0u);
    EXPECT_EQ(psx_ram_snapshot_read(ram.data(), 0x200000), 1);
    EXPECT_EQ(psx_scratchpad_snapshot_read(sp.data(), 1024), 1);
    EXPECT_EQ(psx_read_word(0x80000010), 0x11223344u);
    EXPECT_EQ(psx_read_word(0x1F800010), 0x55667788u);
}

TEST_F(MemoryMap, Section17HoldsTheArenasAndRefusesAnotherLayout)
{
    qtest::boot_memory(dir);
    EXPECT_EQ(psx_mod_memory_snapshot_bytes(), 0u);
    EXPECT_EQ(psx_mod_memory_layout_cookie(), 0u);
    psx_mod_memory_alloc(8, 4);
    psx_mod_gpu_dma_memory_alloc(4, 4);
    psx_write_word(0x9F000000, 0xABCD);
    psx_write_word(0x80800000, 0x1234);
    const uint32_t n = psx_mod_memory_snapshot_bytes();
    ASSERT_EQ(n, 16u + 8 + 4);
    // The first arena's used size is multiplied before the second is mixed in, so the same two
    // sizes swapped give a different cookie. Here 8 * 16777619 is 0x08000C98, and the result is
    // 0x454F489E.
    EXPECT_EQ(psx_mod_memory_layout_cookie(), (8u * 16777619u) ^ 4u ^ 0x4D4F4402u);
    std::vector<uint8_t> buf(n);
    psx_mod_memory_snapshot_write(buf.data());
    psx_write_word(0x9F000000, 0);
    EXPECT_EQ(psx_mod_memory_snapshot_read(buf.data(), n - 1), 0);
    std::vector<uint8_t> bad = buf;
    bad[8] = 9;  // another layout
    EXPECT_EQ(psx_mod_memory_snapshot_validate(bad.data(), n), 0);
    EXPECT_EQ(psx_mod_memory_snapshot_read(buf.data(), n), 1);
    EXPECT_EQ(psx_read_word(0x9F000000), 0xABCDu);
}

TEST_F(MemoryMap, AccessesStartingInTheLastBytesStayInsideTheStorage)
{
    qtest::boot_memory(dir, true);
    // Two of the four bytes fit below the 8 MB end; those two must be stored and the rest must not
    // land outside the buffer.
    psx_write_word(0x807FFFFE, 0xFFFFFFFF);
    psx_write_half(0x1F8003FF, 0xFFFF);
    psx_write_word(0x1F8003FE, 0xFFFFFFFF);
    EXPECT_EQ(psx_read_word(0x807FFFFC) >> 16, 0xFFFFu);
    (void)psx_read_word(0x807FFFFF);
    (void)psx_read_word(0xBFC7FFFE);
    (void)psx_read_word(0x1F8003FD);
}

TEST_F(MemoryMap, RenderPassJournalsArenaPagesAndRollsThemBack)
{
    qtest::boot_memory(dir);
    ASSERT_EQ(psx_mod_memory_alloc(0x2000, 4), 0x9F000000u);
    ASSERT_EQ(psx_mod_gpu_dma_memory_alloc(16, 4), 0x80800000u);
    // Stored before the window opens, so this 1 is the value that the rollback has to bring back,
    // not zero.
    psx_write_word(0x9F000000, 1);
    const uint64_t hash = render_pass_mod_arenas_hash();
    PsxCycleWindow w;
    ASSERT_EQ(psx_cycle_freeze_begin(&w, 0, nullptr), 1);
    psx_write_word(0x9F000000, 2);
    // The low byte 0xCD goes to 0xFFF and the high byte 0xAB to 0x1000, so one store must journal
    // two pages.
    psx_write_half(0x9F000FFF, 0xABCD);  // spans arena pages 0 and 1
    psx_write_word(0x80800000, 3);
    EXPECT_EQ(psx_read_word(0x9F000000), 2u) << "stored directly";
    EXPECT_EQ(psx_read_byte(0x9F001000), 0xABu);
    // Arena page 0 counts once although two stores touched it; page 1 and the GPU DMA arena's page
    // make three.
    EXPECT_EQ(g_render_pass_mod_pages, 3u);
    psx_cycle_freeze_end(&w);
    // Ending the freeze keeps the stores; undoing them takes the separate rollback call.
    EXPECT_NE(render_pass_mod_arenas_hash(), hash);
    render_pass_mod_arenas_rollback();
    EXPECT_EQ(psx_read_word(0x9F000000), 1u);
    EXPECT_EQ(psx_read_byte(0x9F001000), 0u);
    EXPECT_EQ(psx_read_word(0x80800000), 0u);
    EXPECT_EQ(render_pass_mod_arenas_hash(), hash);
}

TEST(GuestTty, LongLinesSplitAt256AndTheSnapshotKeepsPrintOrder)
{
    testing::internal::CaptureStderr();
    for (int i = 0; i < 300; i++) psx_guest_tty_putchar((uint8_t)('a' + i % 26));
    // The carriage return is left out of the stderr line but is kept in the snapshot, so the total
    // is 300 + 2 = 302.
    psx_guest_tty_putchar('\r');
    psx_guest_tty_putchar('\n');
    const std::string err = testing::internal::GetCapturedStderr();
    std::string first, second;
    for (int i = 0; i < 256; i++) first += (char)('a' + i % 26);
    for (int i = 256; i < 300; i++) second += (char)('a' + i % 26);
    EXPECT_EQ(err, "tty: " + first + "\ntty: " + second + "\n");
    char buf[8];
    uint64_t total = 0;
    // A buffer smaller than the history receives the newest characters, oldest of them first: here
    // "mn" and the two line-end characters.
    EXPECT_EQ(psx_guest_tty_snapshot(buf, 4, &total), 4u);
    EXPECT_EQ(total, 302u);
    const std::string last = {(char)('a' + 298 % 26), (char)('a' + 299 % 26), '\r', '\n'};
    EXPECT_EQ(std::string(buf, 4), last);
    psx_guest_tty_reset();
    EXPECT_EQ(psx_guest_tty_snapshot(buf, 8, &total), 0u);
    EXPECT_EQ(total, 0u);
}

}  // namespace
