// DMA channel 3 over the real drive: the words of a sector move as guest time
// passes, and the finished transfer leaves its history record and log entry.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "cdrom/cdrom.h"
#include "runtime/cycles.h"
#include "runtime/dma.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/paths.h"

namespace {

// Reads one sector through the guest's own registers, checking channel 3 part-way, at the end and
// in its records. The helpers move guest time with the devices caught up, and drive the
// controller's byte registers, whose meaning depends on the index last written to register 0. The
// order matters: memory and devices are set up, the disc is loaded, the drive delivers a sector,
// and only then is the DMA started.
void advance(uint32_t n)
{
    psx_advance_cycles(n);
    psx_devices_service_to_now();
}

void reg(int r, uint8_t v) { mmio_write8(0x1F801800u + (uint32_t)r, v); }

// Parameters must be queued before the command byte, since writing register 1 starts the command.
// Both registers have these roles only under index 0.
void command(uint8_t cmd, std::vector<uint8_t> params = {})
{
    reg(0, 0);
    for (uint8_t p : params) reg(2, p);
    reg(1, cmd);
}

// Index 1 turns register 3 into the interrupt flags, where writing ones clears them. I_STAT works
// the other way: the zero in bit 2 clears that line and the ones keep the rest.
void ack()
{
    reg(0, 1);
    reg(3, 0x1F);
    reg(0, 0);
    mmio_write32(0x1F801070, ~4u);
}

TEST(DmaCdrom, ASectorMovesWordByWordAndIsRecorded)
{
    qtest::TempDir dir;
    qtest::boot_memory(dir);
    psx_cycles_reset_for_boot();
    interrupts_init();
    dma_init();
    const auto user = qtest::disc::kit_data_track();
    const std::string bin = dir.file("data.bin");
    qtest::write_file(bin, qtest::disc::encode_mode2_form1(user, 0));
    cdrom_init(bin.c_str());
    mmio_write32(0x1F801074, 0x4);

    // The bytes are BCD and LBA 0 lies at 00:02:00, so 2 * 75 + 16 - 150 = 16.
    command(0x02, {0x00, 0x02, 0x16});  // Setloc 00:02:16 = LBA 16
    ack();
    command(0x0E, {0x80});  // double speed
    ack();
    command(0x06);  // ReadN
    ack();
    // Bounded at 2,000,000 cycles, so a silent drive fails the assertion below instead of hanging.
    for (int i = 0; i < 2000 && !(i_stat & 4); i++) advance(1000);
    ASSERT_TRUE(i_stat & 4);
    ack();
    reg(0, 0);
    reg(3, 0x80);  // want data

    // Bit 15 is channel 3's enable: 4 * 3 + 3.
    dma_write(0x1F8010F0, dma_read(0x1F8010F0) | 0x8000);
    dma_write(0x1F8010F4, 0x00880000);
    dma_write(0x1F8010B0, 0x00100000);
    dma_write(0x1F8010B4, 0x00010200);  // 512 words
    dma_write(0x1F8010B8, 0x11000000);
    EXPECT_EQ(dma_cdrom_transfer_active(), 1);
    advance(100);
    DmaDebugState d;
    dma_debug_get_state(&d);
    EXPECT_EQ(d.ch[3].count, 512u - 100) << "a word per cycle";
    advance(412);
    EXPECT_EQ(dma_cdrom_transfer_active(), 0);
    EXPECT_EQ(dma_read(0x1F8010F4) & 0x08000000u, 0x08000000u);
    EXPECT_NE(i_stat & 8, 0u);
    EXPECT_EQ(dma_read(0x1F8010B0), 0x00100800u);
    EXPECT_EQ(std::memcmp(memory_get_ram_ptr() + 0x100000, user[16].data(), 2048), 0);

    const CdromDmaHistoryRecord* h = nullptr;
    ASSERT_EQ(dma_debug_get_cdrom_history(&h), 1u);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h[0].completed, 1);
    EXPECT_EQ(h[0].words_planned, 512u);
    EXPECT_EQ(h[0].words_moved, 512u);
    EXPECT_EQ(h[0].start_addr, 0x100000u);
    EXPECT_EQ(h[0].first_kept, 16);
    EXPECT_EQ(h[0].last_kept, 16);
    uint32_t first, last;
    std::memcpy(&first, user[16].data(), 4);
    std::memcpy(&last, user[16].data() + 2044, 4);
    EXPECT_EQ(h[0].first_words[0], first);
    EXPECT_EQ(h[0].last_words[15], last);

    ASSERT_EQ(cd_dma_log_get_total(), 1u);
    int32_t lba = 0;
    uint32_t addr = 0, len = 0;
    cd_dma_log_get_entry(0, &lba, &addr, &len);
    EXPECT_EQ(lba, 16);
    EXPECT_EQ(addr, 0x100000u);
    EXPECT_EQ(len, 2048u);
}

}  // namespace
