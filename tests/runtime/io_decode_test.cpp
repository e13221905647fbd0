// The I/O map: width merges into word registers, open bus, I_STAT and I_MASK,
// cache control and isolated-cache stores, store guards.
#include <cstdlib>

#include <gtest/gtest.h>

#include <string>

#include "gpu/gpu.h"
#include "runtime/bios_image.h"
#include "runtime/fntrace.h"
#include "runtime/interrupts.h"
#include "runtime/translated_unit.h"
#include "tests/kit/guest_memory.h"

namespace {

// Checks how guest loads and stores are routed by address and width, through the same psx_read and
// psx_write entry points the rest of the runtime uses. The fixture boots memory from its own
// temporary directory before each test. A test then makes accesses and looks at what they left
// behind: register words, RAM, the scratchpad, or the global counters. Most counters are compared
// as differences around an access, while the I_MASK trace test expects absolute counts and so
// needs a fresh boot. The last tests also set state that guest code would normally supply, such as
// the status register and the pc of the last store.
class IoDecode : public ::testing::Test {
protected:
    void SetUp() override { qtest::boot_memory(dir); }
    qtest::TempDir dir;
};

uint32_t rd(uint32_t a, int w) { return w == 4 ? psx_read_word(a) : w == 2 ? psx_read_half(a) : psx_read_byte(a); }
void wr(uint32_t a, uint32_t v, int w)
{
    if (w == 4)
        psx_write_word(a, v);
    else if (w == 2)
        psx_write_half(a, v);
    else
        psx_write_byte(a, v);
}

TEST_F(IoDecode, HalfwordAndByteAccessesMergeIntoWordRegisters)
{
    // The steps share register state and must run in order. 0x11223344 becomes 0xAABB3344 after
    // the halfword at offset 2, then 0xAABBCC44 after the byte at offset 1.
    struct Step {
        uint32_t addr;
        int width;
        uint32_t value;
        uint32_t word_addr, expect_word;
    } steps[] = {
        {0x1F801008, 4, 0x11223344, 0x1F801008, 0x11223344},
        {0x1F80100A, 2, 0xAABB, 0x1F801008, 0xAABB3344},
        {0x1F801009, 1, 0xCC, 0x1F801008, 0xAABBCC44},
        {0x1F801008, 2, 0x12345678, 0x1F801008, 0xAABB5678},  // only the low 16 bits count
        {0x1F801060, 4, 0x00000B88, 0x1F801060, 0x00000B88},
        {0x1F801063, 1, 0x7F, 0x1F801060, 0x7F000B88},
        {0x1F801062, 2, 0x0102, 0x1F801060, 0x01020B88},
    };
    for (const Step& s : steps) {
        wr(s.addr, s.value, s.width);
        EXPECT_EQ(psx_read_word(s.word_addr), s.expect_word) << std::hex << s.addr << " w" << s.width;
    }
    // Narrow reads pick their lane out of the merged word: the upper half of 0xAABB5678 is 0xAABB
    // and its top byte 0xAA, and byte 2 of 0x01020B88 is 0x02.
    EXPECT_EQ(psx_read_half(0x1F80100A), 0xAABBu);
    EXPECT_EQ(psx_read_byte(0x1F80100B), 0xAAu);
    EXPECT_EQ(psx_read_byte(0x1F801062), 0x02u);
}

TEST_F(IoDecode, UndecodedAccessesAreOpenBusAndCounted)
{
    struct Case {
        uint32_t addr;
        int width;
        // False marks an access that is decoded: it must leave the open-bus counter alone, though
        // the reads still return 0 here.
        bool counted;
    } reads[] = {
        {0x1F801814, 2, true},  {0x1F801810, 1, true},  {0x1F801100, 1, true},  {0x1F801C00, 1, true},
        {0x1F801800, 2, true},  {0x1F801050, 1, true},  {0x1F801822, 4, true},  {0x1F801062, 4, true},
        {0x1F801071, 4, true},  {0x1F801078, 2, true},  {0x1F803000, 4, true},  {0x1F802000, 2, true},
        {0x1F802000, 4, false}, {0x1F802FFF, 1, false}, {0x1F801074, 1, false}, {0x1F801070, 2, false},
    };
    for (const Case& c : reads) {
        const uint64_t before = g_io_openbus_reads, io = g_mmio_access_count;
        EXPECT_EQ(rd(c.addr, c.width), 0u) << std::hex << c.addr;
        EXPECT_EQ(g_io_openbus_reads - before, c.counted ? 1u : 0u) << std::hex << c.addr << " w" << c.width;
        // The access counter moves by one for decoded and open-bus reads alike.
        EXPECT_EQ(g_mmio_access_count - io, 1u);
    }
    // Width matters as much as address: at 0x1F802000 a halfword store counts as open bus and a
    // word store does not.
    Case writes[] = {
        {0x1F801814, 2, true},  {0x1F801100 + 0x40, 4, true}, {0x1F801C00, 1, true}, {0x1F801800, 2, true},
        {0x1F802000, 2, true},  {0x1F802000, 4, false},       {0x1F802001, 1, false}, {0x1F801064, 4, true},
    };
    for (const Case& c : writes) {
        const uint64_t before = g_io_openbus_writes;
        wr(c.addr, 0xFFFFFFFF, c.width);
        EXPECT_EQ(g_io_openbus_writes - before, c.counted ? 1u : 0u) << std::hex << c.addr << " w" << c.width;
    }
}

TEST_F(IoDecode, TheExpansionSerialTransmitRegisterFeedsTheGuestTtyLog)
{
    psx_guest_tty_reset();
    const uint64_t before = g_io_openbus_writes;
    for (char c : std::string("ok\n")) wr(0x1F802023, (uint8_t)c, 1);
    wr(0x1F802022, 'x', 1);  // its neighbours ignore writes
    // This word spans 0x1F802020 to 0x1F802023, so it covers the transmit byte too, yet it must
    // add nothing to the log: the length below stays 3.
    wr(0x1F802020, 'y', 4);
    char log[8] = {};
    uint64_t total = 0;
    EXPECT_EQ(psx_guest_tty_snapshot(log, sizeof log, &total), 3u);
    EXPECT_EQ(std::string(log, 3), "ok\n");
    EXPECT_EQ(g_io_openbus_writes, before) << "not open bus";
}

TEST_F(IoDecode, IStatAcknowledgeClearsOnlyWrittenZeroBitsOfItsLane)
{
    // A written 0 clears a bit and a written 1 keeps it, within the lane the access covers. Byte
    // 0xFE at offset 1 turns 0x701 into 0x601, and bit 0 survives because it lies outside that
    // lane.
    struct Case {
        uint32_t before;
        uint32_t addr;
        int width;
        uint32_t value;
        uint32_t after;
        // One acknowledge is expected only where bit 0 goes from 1 to 0, not for each write to the
        // register.
        uint64_t vblank_acks;
    } cases[] = {
        {0x00000005, 0x1F801070, 4, 0xFFFFFFFE, 0x00000004, 1},
        {0x00000005, 0x1F801070, 4, 0xFFFFFFFF, 0x00000005, 0},
        {0x80000701, 0x1F801070, 4, 0x00000000, 0x80000000, 1},  // bits 11-31 never clear
        {0x00000701, 0x1F801072, 2, 0x0000, 0x00000701, 0},      // lane 16-31: nothing there
        {0x00000701, 0x1F801071, 1, 0xFE, 0x00000601, 0},
        {0x00000701, 0x1F801070, 2, 0xFFFE, 0x00000700, 1},
    };
    for (const Case& c : cases) {
        i_stat = c.before;
        const uint64_t acks = g_vblank_ack_count;
        wr(c.addr, c.value, c.width);
        EXPECT_EQ(i_stat, c.after) << std::hex << c.addr << " " << c.value;
        EXPECT_EQ(g_vblank_ack_count - acks, c.vblank_acks);
    }
    // The second read still sees the whole 0x0304, so reading does not acknowledge anything.
    i_stat = 0x0304;
    EXPECT_EQ(psx_read_byte(0x1F801071), 0x03u);
    EXPECT_EQ(psx_read_half(0x1F801070), 0x0304u);
}

TEST_F(IoDecode, IMaskWritesKeepElevenBitsAndAreTraced)
{
    i_mask = 0;
    psx_write_word(0x1F801074, 0xFFFFFF85);
    EXPECT_EQ(i_mask, 0x785u);
    // This write changes no mask bit but still takes a trace record, which is why three are
    // expected below.
    psx_write_half(0x1F801076, 0x0005);
    EXPECT_EQ(i_mask, 0x785u) << "upper lane is masked away";
    // Only the low byte is replaced: 0x785 becomes 0x701, which also drops bit 7.
    psx_write_byte(0x1F801074, 0x01);
    EXPECT_EQ(i_mask, 0x701u);
    EXPECT_EQ(psx_read_byte(0x1F801075), 0x07u);
    // Starting at -1 makes an output that was never filled in fail the checks.
    int32_t idx = -1, count = -1;
    const PsxImaskTraceRecord* t = memory_get_imask_trace(&idx, &count);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(idx, 3);
    EXPECT_EQ(t[0].new_mask, 0x785u);
    EXPECT_EQ(t[0].width_bits, 32);
    EXPECT_EQ(t[1].width_bits, 16);
    EXPECT_EQ(t[2].old_mask, 0x785u);
    EXPECT_EQ(t[2].bit7_cleared, 1);
    // Transitions are counted, not writes: the halfword write found bit 7 already set and left it
    // so, and the count stays 1.
    EXPECT_EQ(memory_get_imask_bit7_set_count(), 1u);
    EXPECT_EQ(memory_get_imask_bit7_clear_count(), 1u);
}

TEST_F(IoDecode, GpuPortsTakeWordAccessesOnly)
{
    const uint64_t words = gpu_get_gp0_count();
    psx_write_word(0x1F801810, 0x00000000);  // GP0 no-op command
    EXPECT_EQ(gpu_get_gp0_count(), words + 1);
    const uint64_t open = g_io_openbus_writes;
    // Narrow stores to the GP0 address must not reach the GPU as commands; each counts as an
    // open-bus write instead.
    psx_write_half(0x1F801810, 0);
    psx_write_byte(0x1F801810, 0);
    EXPECT_EQ(gpu_get_gp0_count(), words + 1);
    EXPECT_EQ(g_io_openbus_writes, open + 2);
}

TEST_F(IoDecode, CacheControlIsWordOnly)
{
    psx_write_word(0xFFFE0130, 0x0001E988);
    EXPECT_EQ(psx_read_word(0xFFFE0130), 0x0001E988u);
    // Rejected narrow accesses here are tallied in the kseg2 counters, and the register keeps its
    // word.
    const uint64_t r = g_kseg2_ignored_reads, w = g_kseg2_ignored_writes;
    EXPECT_EQ(psx_read_half(0xFFFE0130), 0u);
    EXPECT_EQ(g_kseg2_ignored_reads - r, 1u);
    psx_write_half(0xFFFE0130, 0);
    EXPECT_EQ(g_kseg2_ignored_writes - w, 1u);
    EXPECT_EQ(cache_ctrl, 0x0001E988u);
}

TEST_F(IoDecode, IsolatedCacheStoresLandInTheScratchpadOrNowhere)
{
    uint32_t sr = 0;
    // Memory keeps a pointer to this local, so it has to be detached before the test returns.
    memory_set_sr_ptr(&sr);
    psx_write_word(0x00001000, 0x01010101);
    psx_write_word(0xFFFE0130, 0x80);  // scratchpad mode
    sr = 0x10000;                      // IsC
    // The store lands at its offset within the 1 KB scratchpad: 0x1000 modulo 0x400 is 0, hence
    // the read at 0x1F800000.
    psx_write_word(0x00001000, 0xA1B2C3D4);
    sr = 0;
    EXPECT_EQ(psx_read_word(0x00001000), 0x01010101u) << "RAM untouched";
    EXPECT_EQ(psx_read_word(0x1F800000), 0xA1B2C3D4u);

    psx_write_word(0xFFFE0130, 0x81);
    sr = 0x10000;
    // Had this landed, byte 1 of the scratchpad would read 0x77 instead of the 0xC3 left from
    // 0xA1B2C3D4.
    psx_write_byte(0x00001001, 0x77);
    const uint64_t io = g_mmio_access_count;
    psx_write_word(0x1F801074, 0x7FF);
    sr = 0;
    EXPECT_EQ(psx_read_byte(0x1F800001), 0xC3u) << "0x81: nowhere (the scratchpad keeps the earlier store)";
    EXPECT_EQ(psx_read_byte(0x00001001), 0x01u);
    EXPECT_EQ(g_mmio_access_count, io + 0) << "nothing reaches I/O either";

    sr = 0x10000;
    psx_host_write_word(0x00001000, 0x5A5A5A5A);
    sr = 0;
    EXPECT_EQ(psx_read_word(0x00001000), 0x5A5A5A5Au) << "host writes are not isolated";
    memory_set_sr_ptr(nullptr);
}

TEST_F(IoDecode, StoreGuardsDropKernelSiteStoresToWordZeroAfterGameStart)
{
    // The guard needs the matching BIOS checksum, a started game and a listed store pc together;
    // the test varies them one at a time.
    psx_bios_image.crc32 = PSX_BIOS_SCPH1001_CRC32;
    // No guest code runs here, so the pc the guard looks at is set by hand.
    g_debug_last_store_pc = 0xBFC04E90;
    psx_write_word(0x80000000, 0x11);
    EXPECT_EQ(psx_read_word(0), 0x11u) << "boot phase: not guarded";

    fntrace_restore_game_started(1);
    psx_write_word(0x80000000, 0x22);
    EXPECT_EQ(psx_read_word(0), 0x11u) << "dropped";
    g_debug_last_store_pc = 0x80010000;
    psx_write_word(0x80000000, 0x33);
    EXPECT_EQ(psx_read_word(0), 0x33u) << "another pc lands";

    // A game site guarded while its code still matches the ROM copy.
    g_debug_last_store_pc = 0x80056EB4;
    psx_write_word(0x80000000, 0x44);
    EXPECT_EQ(psx_read_word(0), 0x44u) << "the site's code differs from ROM";
    *(uint32_t*)(g_psx_ram + 0x56EB4) = qtest::bios_word(0x3EEB4 / 4);
    // With the ROM word now copied over the site's code, the same pc is guarded and 0x44 stays.
    psx_write_word(0x80000000, 0x55);
    EXPECT_EQ(psx_read_word(0), 0x44u);

    // The pc and the matching code are unchanged, so only the checksum lets this store through.
    psx_bios_image.crc32 = 0;
    psx_write_word(0x80000000, 0x66);
    EXPECT_EQ(psx_read_word(0), 0x66u) << "other BIOS: not guarded";
}

TEST_F(IoDecode, CardEventBlockStatusIsProtectedWhenAskedFor)
{
    setenv("PSX_VELM_CARD_EVCB_PROTECT", "1", 1);
    psx_bios_image.crc32 = PSX_BIOS_SCPH1001_CRC32;
    fntrace_restore_game_started(1);
    *(uint32_t*)(g_psx_ram + 0x1CE4) = qtest::bios_word(0x117E4 / 4);  // the routine matches ROM
    // The address is that of the status word, so the class sits 4 bytes below it.
    const uint32_t blk = 0x8000;                                       // class, status, kind, mode
    psx_write_word(0x80000000 + blk - 4, 0xF0000011);
    psx_write_word(0x80000000 + blk, 0x4000);
    psx_write_word(0x80000000 + blk + 4, 0x100);
    psx_write_word(0x80000000 + blk + 8, 0x2000);
    // Set after the block is laid out, so that the stores building it are not made from the
    // guarded pc.
    g_debug_last_store_pc = 0x00001CE4;
    psx_write_word(0x80000000 + blk, 0x2000);
    EXPECT_EQ(psx_read_word(blk), 0x4000u) << "dropped";
    // Same pc and address as the dropped store: the guard also depends on the value written.
    psx_write_word(0x80000000 + blk, 0x1000);
    EXPECT_EQ(psx_read_word(blk), 0x1000u) << "other values land";
}

}  // namespace
