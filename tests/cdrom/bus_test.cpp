// The drive as the guest reaches it: registers through the I/O decode, guest
// time through the catch-up loop, the interrupt controller's line 2, and a
// sector moved into RAM by DMA channel 3 the way the kernel programs it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cdrom/cdrom.h"
#include "runtime/cycles.h"
#include "runtime/dma.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/paths.h"

namespace {

namespace kit = qtest::disc;

void advance(uint32_t n)
{
    while (n) {
        const uint32_t step = n < 4096 ? n : 4096;
        psx_cycle_count += step;
        psx_devices_service_to_now();
        n -= step;
    }
}

uint8_t reg(int r) { return (uint8_t)mmio_read8(0x1F801800u + (uint32_t)r); }
void reg(int r, uint8_t v) { mmio_write8(0x1F801800u + (uint32_t)r, v); }

void command(uint8_t cmd, std::vector<uint8_t> params = {})
{
    reg(0, 0);
    for (uint8_t p : params) reg(2, p);
    reg(1, cmd);
}

uint8_t flag()
{
    reg(0, 1);
    const uint8_t f = reg(3) & 7;
    reg(0, 0);
    return f;
}

void ack()
{
    reg(0, 1);
    reg(3, 0x1F);
    reg(0, 0);
    mmio_write32(0x1F801070, ~4u);
}

TEST(CdromBus, ReadNThroughTheBusDeliversASectorIntoRamByDma)
{
    qtest::TempDir dir;
    qtest::boot_memory(dir);
    dma_init();
    const auto user = kit::kit_data_track();
    const std::string bin = dir.file("data.bin");
    qtest::write_file(bin, kit::encode_mode2_form1(user, 0));
    cdrom_init(bin.c_str());
    mmio_write32(0x1F801074, 0x4);  // only line 2

    command(0x02, {0x00, 0x02, 0x16});
    ASSERT_EQ(flag(), 3);
    ack();
    command(0x0E, {0x80});
    ack();
    command(0x06);
    ack();
    uint64_t waited = 0;
    while (!(i_stat & 4) && waited < 2000000) {
        advance(1000);
        waited += 1000;
    }
    ASSERT_TRUE(i_stat & 4);
    EXPECT_EQ(waited, 457000u);  // 451,584 to the sector, 5,000 to the request, in 1,000-cycle steps
    ASSERT_EQ(flag(), 1);
    ack();

    // What the kernel does after INT1.
    reg(0, 0);
    reg(3, 0x00);
    reg(3, 0x80);
    mmio_write32(0x1F8010F0, mmio_read32(0x1F8010F0) | 0x8000);
    mmio_write32(0x1F8010B0, 0x00100000);
    mmio_write32(0x1F8010B4, 0x00010200);
    mmio_write32(0x1F8010B8, 0x11000000);
    for (int i = 0; i < 100 && (mmio_read32(0x1F8010B8) & 0x01000000); i++) advance(1000);
    EXPECT_FALSE(mmio_read32(0x1F8010B8) & 0x01000000);
    EXPECT_EQ(std::memcmp(memory_get_ram_ptr() + 0x100000, user[16].data(), 2048), 0);
    EXPECT_EQ(cdrom_dma_ready(), 0);
}

// Guest time charged the way translated code does it: the catch-up loop's
// deadline, set before the command was written, must not hold the interrupt
// back past its presentation delay.
TEST(CdromBus, InterruptOfACommandIsRaisedAfterThePresentationDelayUnderChargedTime)
{
    qtest::TempDir dir;
    qtest::boot_memory(dir);
    dma_init();
    const auto k = kit::write_kit_disc(dir.path());
    cdrom_init(k.cue.c_str());
    mmio_write32(0x1F801074, 0x4);
    for (int i = 0; i < 3000; i++) psx_cyc_charge(1);
    reg(0, 0);
    const uint64_t t0 = psx_get_cycle_count();
    reg(1, 0x01);
    uint64_t raised = 0;
    for (int i = 0; i < 40000 && !raised; i++) {
        psx_cyc_charge(1);
        if (i_stat & 4) raised = psx_get_cycle_count() - t0;
    }
    EXPECT_EQ(raised, 5000u);
}

}  // namespace
