// Register map, transfers, the interrupt address match and SPUSTAT.
#include <gtest/gtest.h>

#include <functional>

#include "devices/spu/audio_trace.h"
#include "runtime/interrupts.h"
#include "tests/kit/spu_fixture.h"

using namespace spu_test;

namespace {
bool irq9() { return (i_stat >> 9) & 1; }
}  // namespace

TEST(SpuRegs, ReadsFollowTheMap)
{
    reset();
    spu_write(vreg(3, 0), 0x1234);   // fixed volume: read as value x 2
    spu_write(vreg(3, 1), 0x6000);   // bit 14 becomes the sign
    spu_write(vreg(3, 2), 0xBEEF);   // pitch: stored
    spu_write(vreg(3, 6), 0x7777);   // ADSR level: reads the voice's level
    EXPECT_EQ(spu_read(vreg(3, 0)), 0x2468);
    EXPECT_EQ(spu_read(vreg(3, 1)), 0xC000);
    EXPECT_EQ(spu_read(vreg(3, 2)), 0xBEEF);
    EXPECT_EQ(spu_read(vreg(3, 6)), 0);
    // The current-volume mirrors at 0x1F801E00 + 4 v.
    EXPECT_EQ(spu_read(0x1F801E00 + 12), 0x2468);
    EXPECT_EQ(spu_read(0x1F801E00 + 14), 0xC000);
    spu_write(0x1F801E0C, 0x1111);  // ignored
    EXPECT_EQ(spu_read(vreg(3, 0)), 0x2468);
    EXPECT_EQ(spu_read(0x1F801E60), 0);
    EXPECT_EQ(spu_read(0x1F802000), 0);
    // Main volume and its current-volume register.
    spu_write(kMainL, 0x2000);
    EXPECT_EQ(spu_read(kMainL), 0x4000);
    EXPECT_EQ(spu_read(0x1F801DB8), 0x4000);
    // Other registers read back what was written, KSEG1 addresses included.
    spu_write(0xBF801DA0, 0xCAFE);
    EXPECT_EQ(spu_read(0x1F801DA0), 0xCAFE);
    spu_write(0x1F801DC6, 0x5555);
    EXPECT_EQ(spu_read(0x1F801DC6), 0x5555);
    // A 32-bit write uses its low half.
    spu_write(kCdVolL, 0xABCD1234);
    EXPECT_EQ(spu_read(kCdVolL), 0x1234);
    // Every stored write reaches the audio trace as kind 1.
    AudioTraceEvent ev;
    ASSERT_EQ(audio_trace_events_get(&ev, 1), 1u);
    EXPECT_EQ(ev.kind, AUDIO_EV_SPU_WRITE);
    EXPECT_EQ((uint32_t)ev.value, kCdVolL);
    EXPECT_EQ(ev.extra, 0x1234);
}

TEST(SpuRegs, ManualAndDmaTransfersWrapAtTheEndOfSoundRam)
{
    reset();
    uint8_t* ram = spu_get_ram();
    spu_write(kXferAddr, 0x1000 / 8);
    spu_write(kXferData, 0xA1B2);
    spu_write(kXferData, 0xC3D4);
    EXPECT_EQ(ram[0x1000], 0xB2);
    EXPECT_EQ(ram[0x1001], 0xA1);
    EXPECT_EQ(ram[0x1003], 0xC3);

    spu_write(kXferAddr, 0x2000 / 8);
    EXPECT_EQ(spu_dma_write(0x44332211), 0x2004u);
    spu_write(kXferAddr, 0x2000 / 8);
    EXPECT_EQ(spu_dma_read(), 0x44332211u);

    // The last word fits; a halfword-misaligned word past the end is dropped
    // but the address still advances modulo 512 KiB.
    spu_write(kXferAddr, 0x7FFF8 / 8);
    spu_dma_write(0x11111111);
    EXPECT_EQ(spu_dma_write(0x22222222), 0u);
    EXPECT_EQ(ram[0x7FFFF], 0x22);
    spu_write(kXferAddr, 0x7FFF8 / 8);
    spu_dma_write(0);
    spu_write(kXferData, 0x5A5A);  // 0x7FFFC
    spu_write(kXferData, 0x6B6B);  // 0x7FFFE
    EXPECT_EQ(ram[0x7FFFE], 0x6B);
    EXPECT_EQ(spu_dma_read(), 0u) << "reads from address 0 after the wrap";
    spu_write(kXferAddr, 0x7FFF8 / 8);
    spu_write(kXferData, 1);
    spu_write(kXferData, 2);
    spu_write(kXferData, 3);  // 0x7FFFC
    // Transfer address now 0x7FFFE: a DMA word would run past the end.
    const uint8_t before = ram[0];
    EXPECT_EQ(spu_dma_write(0xFFFFFFFF), 2u);
    EXPECT_EQ(ram[0], before);
    EXPECT_EQ(spu_dma_ready(), 1);
}

TEST(SpuRegs, InterruptAddressMatchFiresOnceUntilAcknowledged)
{
    reset();
    spu_write(kXferAddr, 0x300);
    spu_write(kCtrl, 0x8040);  // interrupts on; the check at the transfer address finds nothing yet
    EXPECT_FALSE(irq9());
    spu_write(kIrqAddr, 0x300);  // equal to the transfer address: fires at once
    EXPECT_TRUE(irq9());
    EXPECT_EQ(spu_read(kStat) & 0x40, 0x40);
    std::vector<SpuEvent> ev(8);
    ASSERT_EQ(spu_event_get(ev.data(), 8), 1u);
    EXPECT_EQ(ev[0].kind, SPU_EV_IRQ);
    EXPECT_EQ(ev[0].voice, 0xFF);
    EXPECT_EQ(ev[0].address, 0x300u * 8);

    i_stat = 0;
    spu_write(kXferData, 0);  // another match: blocked by the flag
    spu_write(kXferAddr, 0x300);
    EXPECT_FALSE(irq9());
    EXPECT_EQ(count_events(SPU_EV_IRQ), 1);

    spu_write(kCtrl, 0x8000);  // acknowledge
    EXPECT_EQ(spu_read(kStat) & 0x40, 0);
    spu_write(kCtrl, 0x8040);  // the check at the transfer address fires again
    EXPECT_TRUE(irq9());
    EXPECT_EQ(count_events(SPU_EV_IRQ), 2);
}

TEST(SpuRegs, TransfersDmaBlockFetchesAndCaptureWritesAreChecked)
{
    struct Case {
        const char* name;
        uint16_t irq_block;
        std::function<void()> access;
        uint32_t matched;
    };
    const Case cases[] = {
        {"transfer data", 0x401,
         [] {
             spu_write(kXferAddr, 0x400);
             for (int i = 0; i < 8; ++i) spu_write(kXferData, 0);
         },
         0x401 * 8},
        {"dma word spans the block", 0x501,
         [] {
             spu_write(kXferAddr, 0x500);
             spu_dma_write(0);  // bytes 0x2800..0x2803
             spu_dma_write(0);  // 0x2804..0x2807
             spu_dma_write(0);  // 0x2808..: matches
         },
         0x501 * 8},
        {"dma read", 0x601,
         [] {
             spu_write(kXferAddr, 0x600);
             spu_dma_read();
             spu_dma_read();
             spu_dma_read();
         },
         0x601 * 8},
        {"adpcm block fetch", 0x203,  // second half of the block at 0x1010
         [] {
             put_block(0x1000, 0, 0, {});
             put_block(0x1010, 0, 0, {});
             setup_voice(0, 0x1000, 0x1000, 0x1000, 0, 0);
             key_on(0);
             render(29);
         },
         0x203 * 8},
        {"voice 3 capture", (0xC00 + 0x10) / 8,
         [] { render(9); },
         0xC10},
    };
    for (const Case& c : cases) {
        reset();
        spu_write(kIrqAddr, c.irq_block);
        spu_write(kCtrl, 0x8040);
        c.access();
        EXPECT_TRUE(irq9()) << c.name;
        std::vector<SpuEvent> ev(64);
        const uint32_t n = spu_event_get(ev.data(), 64);
        int irqs = 0;
        for (uint32_t i = 0; i < n; ++i)
            if (ev[i].kind == SPU_EV_IRQ) {
                irqs++;
                EXPECT_EQ(ev[i].address, c.matched) << c.name;
            }
        EXPECT_EQ(irqs, 1) << c.name;
    }
}

TEST(SpuRegs, StatusMirrorsControlAndTheCaptureHalf)
{
    reset();
    spu_write(kCtrl, 0x8000 | 0x3F);
    EXPECT_EQ(spu_read(kStat), 0x3F | 0x80) << "bits 0-5 and the DMA request of bit 5";
    spu_write(kCtrl, 0x8000 | 0x1F);
    EXPECT_EQ(spu_read(kStat), 0x1F);
    spu_write(kCtrl, 0x8000);
    spu_write(kStat, 0xFFFF);  // stored, no effect
    EXPECT_EQ(spu_read(kStat), 0);
    render(255);
    EXPECT_EQ(spu_read(kStat) & 0x800, 0);
    render(1);
    EXPECT_EQ(spu_read(kStat) & 0x800, 0x800) << "second half of the capture buffers";
    render(255);
    EXPECT_EQ(spu_read(kStat) & 0x800, 0x800);
    render(1);
    EXPECT_EQ(spu_read(kStat) & 0x800, 0);
}

TEST(SpuRegs, DisabledSpuRendersSilenceAndAdvancesNothing)
{
    reset();
    put_block(0x1000, 0, 7, {7, 7, 7, 7});
    setup_voice(0, 0x1000, 0x1000, 0x1000, 0, 0);
    spu_write(kMainL, 0x3FFF);
    spu_write(kMainR, 0x3FFF);
    key_on(0);  // SPU enable is off
    const std::vector<int16_t> out = render(100);
    for (int16_t s : out) ASSERT_EQ(s, 0);
    EXPECT_EQ(voice_record(0).sample_index, 28) << "no fetch while disabled";
    SpuGlobalState g;
    spu_get_global_state(&g);
    EXPECT_EQ(g.capture_pos, 0u);
    SpuDebugInfo d;
    spu_debug_info(&d);
    EXPECT_EQ(d.render_frames, 100u);
    EXPECT_EQ(d.nonzero_frames, 0u);
}

TEST(SpuRegs, DiagnosticRecordsAndRamPeek)
{
    reset();
    put_block(0x1000, 0, 7, {7, 7});
    setup_voice(4, 0x1000, 0x1000, 0x1000, 0, 0);
    spu_write(kMainL, 0x3FFF);
    spu_write(kMainR, 0x3FFF);
    spu_write(kCtrl, 0x8000);
    key_on(4);
    render(10);
    SpuDebugInfo d;
    spu_debug_info(&d);
    EXPECT_EQ(d.active_mask, 1u << 4);
    EXPECT_EQ(d.key_on_count, 1u);
    EXPECT_EQ(d.main_vol_l_half, 0x3FFF);
    EXPECT_GT(d.peak, 0u);
    EXPECT_GT(d.nonzero_frames, 0u);
    SpuVoiceState v;
    spu_get_voice_state(4, &v);
    EXPECT_EQ(v.active, 1u);
    EXPECT_EQ(v.start_addr, 0x1000 / 8);
    EXPECT_EQ(v.cur_vol_l, 0x7FFE);
    spu_get_voice_state(24, &v);
    EXPECT_EQ(v.active, 0u);
    EXPECT_EQ(v.cur_addr, 0u);

    uint8_t buf[32];
    EXPECT_EQ(spu_ram_peek(0x1000, buf, 16), 16u);
    EXPECT_EQ(buf[1], 7);
    EXPECT_EQ(spu_ram_peek(0x7FFF0, buf, 32), 16u) << "cut at the end of RAM";
    EXPECT_EQ(spu_ram_peek(0x80000, buf, 4), 0u);
    EXPECT_EQ(spu_ram_peek(0, nullptr, 4), 0u);

    EXPECT_EQ(spu_event_total(), 1u);
    spu_event_reset();
    EXPECT_EQ(spu_event_total(), 0u);
}
