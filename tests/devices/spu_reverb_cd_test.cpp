// The reverb unit's work area and stages, and the CD-audio FIFO.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/interrupts.h"
#include "tests/kit/spu_fixture.h"

using namespace spu_test;

namespace {

enum { dAPF1 = 0, dAPF2 = 1, vCOMB1 = 3, vAPF1 = 8, vAPF2 = 9, mLCOMB1 = 12, mLAPF1 = 26, mLAPF2 = 28 };

void rev(int k, uint16_t v) { spu_write(kReverbRegs + 2 * k, v); }

int32_t rev_out_left()
{
    const std::vector<uint8_t> s = snapshot();
    int32_t v;
    std::memcpy(&v, s.data() + 3096, 4);
    return v;
}

int16_t ram16(uint32_t a)
{
    const uint8_t* r = spu_get_ram();
    return (int16_t)(r[a] | (r[a + 1] << 8));
}

void put16(uint32_t a, int16_t v)
{
    uint8_t* r = spu_get_ram();
    r[a] = (uint8_t)v;
    r[a + 1] = (uint8_t)((uint16_t)v >> 8);
}

// Work area at 0x1000: comb 1 reads 0x1800, all-pass 1 at 0x2000, all-pass 2
// at 0x2800, both all-pass offsets 0; everything else zero.
void allpass_setup()
{
    spu_write(kRevStart, 0x200);
    rev(vCOMB1, 0x4000);
    rev(vAPF1, 0x2000);
    rev(vAPF2, 0);
    rev(dAPF1, 0);
    rev(dAPF2, 0);
    rev(mLCOMB1, 0x100);
    rev(mLAPF1, 0x200);
    rev(mLAPF2, 0x300);
    spu_write(kRevOutL, 0x7FFF);
    put16(0x1800, 12000);
}

std::vector<int16_t> cd_frames(int n, int first = 0)
{
    std::vector<int16_t> f((size_t)n * 2);
    for (int k = 0; k < n; ++k) {
        f[2 * k] = (int16_t)((first + k) & 0x7FFF);
        f[2 * k + 1] = (int16_t)-((first + k) & 0x7FFF);
    }
    return f;
}

}  // namespace

TEST(SpuReverb, ZeroAllPassOffsetReadsBackTheValueJustWritten)
{
    reset();
    allpass_setup();
    spu_write(kCtrl, 0x8080);
    render(2);  // the second sample runs the step
    // comb: 0x4000 x 12000 >> 15 = 6000; all-pass 1: x = 6000, stored, then
    // y = (6000 x 0x2000 >> 15) + 6000 (read again) = 7500; all-pass 2 stores
    // and reads back 7500; output volume 0x7FFF.
    EXPECT_EQ(ram16(0x2000), 6000);
    EXPECT_EQ(ram16(0x2800), 7500);
    EXPECT_EQ(rev_out_left(), (7500 * 0x7FFF) >> 15);
}

TEST(SpuReverb, DisabledReverbLeavesTheWorkAreaButPlaysStoredTails)
{
    reset();
    allpass_setup();
    put16(0x2800, 9000);  // a tail left in all-pass 2
    std::vector<uint8_t> before(spu_get_ram(), spu_get_ram() + SPU_RAM_BYTES);
    spu_write(kCtrl, 0x8000);  // reverb master off
    render(2);
    EXPECT_EQ(std::memcmp(before.data(), spu_get_ram(), SPU_RAM_BYTES), 0);
    EXPECT_EQ(rev_out_left(), (9000 * 0x7FFF) >> 15);
}

// Steps whose output volumes are both zero and whose writes are off change
// only the current address and leave a zero output; a step that may write or
// be heard on either side runs in full.
TEST(SpuReverb, OnlyAStepThatCanBeHeardOrWriteDoesItsWork)
{
    auto u32_at = [](const std::vector<uint8_t>& s, size_t at) {
        uint32_t v;
        std::memcpy(&v, s.data() + at, 4);
        return v;
    };
    struct Case {
        uint16_t ctrl, out_l, out_r;
    };
    const Case cases[] = {{0x8000, 0, 0}, {0x8000, 0x7FFF, 0}, {0x8000, 0, 0x7FFF}, {0x8080, 0, 0}, {0x8080, 0x7FFF, 0x7FFF}};
    uint32_t cur = 0;
    for (const Case& c : cases) {
        reset();
        allpass_setup();
        // The right comb 1 and all-pass 2 share the left ones' slots; for
        // each step a comb sample and an all-pass tail.
        rev(mLCOMB1 + 1, 0x100);
        rev(mLAPF2 + 1, 0x300);
        for (uint32_t k = 0; k < 8; k += 2) {
            put16(0x1800 + k, 12000);
            put16(0x2800 + k, 9000);
        }
        std::vector<uint8_t> before(spu_get_ram(), spu_get_ram() + SPU_RAM_BYTES);
        spu_write(kRevOutL, 0x7FFF);  // first a step heard on both sides, without writes
        spu_write(kRevOutR, 0x7FFF);
        spu_write(kCtrl, 0x8000);
        render(2);
        spu_write(kRevOutL, c.out_l);
        spu_write(kRevOutR, c.out_r);
        spu_write(kCtrl, c.ctrl);
        render(7);  // three steps and a held sample
        const std::vector<uint8_t> s = snapshot();
        const int32_t out_l = (int32_t)u32_at(s, 3096), out_r = (int32_t)u32_at(s, 3100);
        const bool writes = c.ctrl & 0x80;
        SCOPED_TRACE(testing::Message() << std::hex << "ctrl " << c.ctrl << " out " << c.out_l << "/" << c.out_r);
        EXPECT_EQ(std::memcmp(before.data(), spu_get_ram(), SPU_RAM_BYTES) != 0, writes);
        EXPECT_EQ(out_l != 0, c.out_l != 0) << out_l;
        EXPECT_EQ(out_r != 0, c.out_r != 0) << out_r;
        if (cur == 0) cur = u32_at(s, 3083);
        EXPECT_EQ(u32_at(s, 3083), cur) << "the current address moves on the same";
    }
    EXPECT_EQ(cur, 0x1000u + 4 * 2);
}

TEST(SpuReverb, StartAddressFFFFConfinesTheWorkAreaToTheLastFourSamples)
{
    reset();
    static const uint16_t room[32] = {
        0x007D, 0x005B, 0x6D80, 0x54B8, 0xBED0, 0x0000, 0x0000, 0xBA80, 0x5800, 0x5300, 0x04D6,
        0x0333, 0x03F0, 0x0227, 0x0374, 0x01EF, 0x0334, 0x01B5, 0x0000, 0x0000, 0x0000, 0x0000,
        0x0000, 0x0000, 0x0000, 0x0000, 0x01B4, 0x0136, 0x00B8, 0x005C, 0x8000, 0x8000};
    for (int k = 0; k < 32; ++k) rev(k, room[k]);
    spu_write(kRevStart, 0xFFFF);
    spu_write(kRevOutL, 0x4000);
    spu_write(kRevOutR, 0x4000);
    spu_write(kCdVolL, 0x7FFF);
    spu_write(kCdVolR, 0x7FFF);
    spu_write(kCtrl, 0x8000 | 0x80 | 0x05);  // CD audio into the mix and the reverb
    std::vector<int16_t> f(64 * 2, 10000);
    spu_cd_audio_push(f.data(), 64);
    render(64);
    const uint8_t* ram = spu_get_ram();
    for (uint32_t a = 0x1000; a < 0x7FFF8; ++a) ASSERT_EQ(ram[a], 0) << std::hex << a;
    bool touched = false;
    for (uint32_t a = 0x7FFF8; a < 0x80000; ++a) touched |= ram[a] != 0;
    EXPECT_TRUE(touched);
}

TEST(SpuReverb, WorkAreaAccessesRaiseTheInterrupt)
{
    for (const uint16_t ctrl : {(uint16_t)0x80C0, (uint16_t)0x8040}) {  // with and without writes
        reset();
        allpass_setup();
        spu_write(kIrqAddr, 0x2000 / 8);
        spu_write(kCtrl, ctrl);
        render(2);
        EXPECT_TRUE((i_stat >> 9) & 1) << std::hex << ctrl;
        std::vector<SpuEvent> ev(16);
        const uint32_t n = spu_event_get(ev.data(), 16);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(ev[0].address, 0x2000u);
    }
}

TEST(SpuCdInput, OversizedPushKeepsTheNewestFramesAndCountsTheRest)
{
    reset();
    const std::vector<int16_t> f = cd_frames(400000);
    spu_cd_audio_push(f.data(), 400000);
    SpuDebugInfo d;
    spu_debug_info(&d);
    EXPECT_EQ(d.cd_fifo_frames, 352800u);
    EXPECT_EQ(d.cd_overflow, 47200u);
    EXPECT_EQ(d.cd_pushed, 400000u);
    spu_write(kCtrl, 0x8000);
    render(1);
    EXPECT_EQ(ram16(0x000), 47200 & 0x7FFF) << "the first frame kept is frame 47,200";
    EXPECT_EQ(ram16(0x400), -(47200 & 0x7FFF));
}

TEST(SpuCdInput, AFullRingDropsItsOldestFrames)
{
    reset();
    const std::vector<int16_t> a = cd_frames(352000), b = cd_frames(1000, 352000);
    spu_cd_audio_push(a.data(), 352000);
    spu_cd_audio_push(b.data(), 1000);
    SpuDebugInfo d;
    spu_debug_info(&d);
    EXPECT_EQ(d.cd_fifo_frames, 352800u);
    EXPECT_EQ(d.cd_overflow, 200u);
    spu_write(kCtrl, 0x8000);
    render(1);
    EXPECT_EQ(ram16(0x000), 200);

    spu_cd_audio_reset();
    spu_debug_info(&d);
    EXPECT_EQ(d.cd_fifo_frames, 0u);
    EXPECT_EQ(d.cd_overflow + d.cd_pushed + d.cd_underflow, 0u);
}

TEST(SpuCdInput, UnderflowCountsOnlyAfterTheFirstPushWhileEnabled)
{
    reset();
    spu_write(kCtrl, 0x8001);
    render(50);
    SpuDebugInfo d;
    spu_debug_info(&d);
    EXPECT_EQ(d.cd_underflow, 0u);
    const std::vector<int16_t> f = cd_frames(10, 1);
    spu_cd_audio_push(f.data(), 10);
    render(30);
    spu_debug_info(&d);
    EXPECT_EQ(d.cd_underflow, 20u);
    spu_write(kCtrl, 0x8000);  // CD audio off: empty samples are not counted
    render(30);
    spu_debug_info(&d);
    EXPECT_EQ(d.cd_underflow, 20u);
}

TEST(SpuCdInput, DisabledSpuDoesNotDrainTheFifo)
{
    reset();
    const std::vector<int16_t> f = cd_frames(100, 1);
    spu_cd_audio_push(f.data(), 100);
    spu_write(kCtrl, 0x0001);
    const std::vector<int16_t> out = render(50);
    for (int16_t s : out) ASSERT_EQ(s, 0);
    SpuDebugInfo d;
    spu_debug_info(&d);
    EXPECT_EQ(d.cd_fifo_frames, 100u);
}

TEST(SpuCdInput, CdAudioEntersTheOutputThroughItsVolumes)
{
    reset();
    spu_write(kCdVolL, 0x4000);
    spu_write(kCdVolR, 0x2000);
    spu_write(kMainL, 0x3FFF);
    spu_write(kMainR, 0x3FFF);
    std::vector<int16_t> f;
    for (int k = 0; k < 4; ++k) f.insert(f.end(), {1000, -2000});
    spu_cd_audio_push(f.data(), 4);
    spu_write(kCtrl, 0x8001);
    const std::vector<int16_t> out = render(4);
    EXPECT_EQ(out[0], ((1000 * 0x4000 >> 15) * 0x7FFE) >> 15);
    EXPECT_EQ(out[1], ((-2000 * 0x2000 >> 15) * 0x7FFE) >> 15);
    spu_cd_audio_push(f.data(), 4);
    spu_write(kCtrl, 0x8000);  // popped and captured, not mixed
    const std::vector<int16_t> off = render(4);
    EXPECT_EQ(off[0], 0);
    EXPECT_EQ(ram16(0x000 + 2 * 4), 1000);
}
