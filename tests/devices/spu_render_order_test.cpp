// The mix renders voice by voice while no interrupt can fire and sample by
// sample otherwise; both orders must give the same samples, state and events.
#include <gtest/gtest.h>

#include "runtime/interrupts.h"
#include "tests/kit/spu_fixture.h"

using namespace spu_test;

namespace {

struct Rendered {
    std::vector<int16_t> out;
    std::vector<uint8_t> state;
    std::vector<uint8_t> ram;
    std::vector<SpuEvent> events;
};

Rendered render_busy(bool arm_irq)
{
    busy_setup();
    // A one-shot voice that ends mid-chunk, a voice keyed off later, and a
    // silent voice whose sweep still steps.
    put_block(0x1100, 0x12, 1, {1, 5, 9, 13, 2, 6});
    put_block(0x1110, 0x00, 0, {});
    setup_voice(6, 0x1100, 0x1110, 0x0E00, 0x0F0F, 0x1FC0);
    setup_voice(7, 0x1010, 0x1000, 0x1400, 0x00FF, 0x1FC3);
    spu_write(vreg(8, 0), 0x8000 | 12);
    spu_write(kKonLo, (1u << 6) | (1u << 7));
    spu_write(kIrqAddr, 0x40000 / 8);  // never reached: arming it only changes the order
    if (arm_irq) spu_write(kCtrl, spu_read(kCtrl) | 0x40);
    Rendered r;
    for (int n : {1, 300, 2048, 1500, 17, 2048, 3000}) {
        const std::vector<int16_t> part = render(n);
        r.out.insert(r.out.end(), part.begin(), part.end());
        if (n == 300) key_off(7);
    }
    EXPECT_EQ((i_stat >> 9) & 1, 0u);
    spu_write(kCtrl, spu_read(kCtrl) & ~0x40u);
    r.state = snapshot();
    r.ram.assign(spu_get_ram(), spu_get_ram() + SPU_RAM_BYTES);
    r.events.resize(4096);
    r.events.resize(spu_event_get(r.events.data(), 4096));
    return r;
}

}  // namespace

TEST(SpuRenderOrder, VoiceMajorAndSampleMajorAgreeExactly)
{
    const Rendered a = render_busy(false), b = render_busy(true);
    ASSERT_EQ(a.out.size(), b.out.size());
    for (size_t i = 0; i < a.out.size(); ++i) ASSERT_EQ(a.out[i], b.out[i]) << "sample " << i;
    EXPECT_EQ(a.state, b.state);
    EXPECT_TRUE(a.ram == b.ram);
    ASSERT_EQ(a.events.size(), b.events.size());
    ASSERT_GT(a.events.size(), 100u);
    for (size_t i = 0; i < a.events.size(); ++i) {
        EXPECT_EQ(a.events[i].seq, b.events[i].seq);
        EXPECT_EQ(a.events[i].kind, b.events[i].kind) << i;
        EXPECT_EQ(a.events[i].voice, b.events[i].voice) << i;
        EXPECT_EQ(a.events[i].address, b.events[i].address) << i;
    }
    SpuVoiceState v;
    spu_get_voice_state(6, &v);
    EXPECT_EQ(v.active, 0u) << "the one-shot ended";
    spu_get_voice_state(7, &v);
    EXPECT_EQ(v.active, 0u) << "the released voice ended";
}
