// The serial port's savestate section.
#include <cstring>

#include "devices/sio/sio_snapshot.h"
#include "tests/kit/paths.h"
#include "tests/sio/sio_fixture.h"

namespace {

using namespace siotest;
using Section = std::vector<uint8_t>;

// Saves the port's state as one flat byte section, loads it back and compares. save() is the
// common probe: tests read single offsets from it, patch bytes in it, or compare two saves to show
// that a load restored the state or left it alone. The offsets are fixed positions in the format,
// so changing the layout means changing the numbers here too. The fixture attaches a memory card
// in a temporary directory, which the card transfers need.
Section save()
{
    Section s(sio_snapshot_bytes());
    sio_snapshot_write(s.data());
    return s;
}

// Section fields are little-endian and may start at odd offsets such as 533, so the value is
// stored byte by byte. The caller must keep off + 3 inside the section.
void put32(Section& s, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++) s[off + i] = (uint8_t)(v >> (8 * i));
}

class SioSnapshot : public SioTest {
protected:
    void SetUp() override
    {
        SioTest::SetUp();
        // Only the first slot gets a card path; the second is passed as null.
        memcard_init_slots(tmp_.path().c_str(), nullptr);
    }
    qtest::TempDir tmp_;
};

TEST_F(SioSnapshot, LayoutOfAFreshPort)
{
    EXPECT_EQ(sio_snapshot_bytes(), 593u);
    uint32_t ends[5];
    sio_snapshot_section_ends(ends);
    // These are running end offsets, not sizes: the five parts are 10, 40, 437, 58 and 48 bytes
    // long.
    EXPECT_EQ(std::vector<uint32_t>(ends, ends + 5), (std::vector<uint32_t>{10, 50, 487, 545, 593}));

    sio_set_pad_connected(2, 1);
    sio_write(BAUD, 0x88);
    const Section s = save();
    EXPECT_EQ(s[1], 0xFF) << "RX";
    EXPECT_EQ(s[2], 5) << "STAT";
    EXPECT_EQ(s[8], 0x88) << "BAUD";
    // One bit per pad, so pad 2 alone gives 1 << 2 = 0x04.
    EXPECT_EQ(s[15], 0x04) << "connected pads";
    EXPECT_EQ(s[40], 0xFF);
    EXPECT_EQ(s[41], 0xFF) << "no type request as -1";
    EXPECT_EQ(s[196], 0x08) << "live flag byte";
    // A parked card state takes 143 bytes, four fewer than the live one at offset 50. Its flag
    // byte is therefore at 142 where the live one is at 146.
    EXPECT_EQ(s[197 + 142], 0x08);
    EXPECT_EQ(s[340 + 142], 0x08) << "parked flag bytes";
    EXPECT_EQ(s[553], 0xFF) << "rumble map";
}

// A save taken between two bytes of a card write, with an acknowledge pending,
// resumes on load and the write completes.
TEST_F(SioSnapshot, RoundTripInTheMiddleOfACardWrite)
{
    uint8_t frame[128];
    for (int i = 0; i < 128; i++) frame[i] = (uint8_t)(0xA5 ^ i);
    const Bytes cmd = card_write_cmd(0x12, frame, card_checksum(0x12, frame));
    select(0);
    for (size_t i = 0; i < 70; i++) send(cmd[i]);
    // Written by hand because send() would also run the 170 cycles and use up the acknowledge that
    // this save has to catch. Six header bytes come first, so byte 70 is frame byte 64.
    sio_write(DATA, cmd[70]);
    sio_advance(1088);  // answered; its /ACK is 170 cycles away
    const Section mid = save();

    // Something else happens to the port, then the state is loaded back.
    sio_write(CTRL, 0x40);
    sio_init();
    ASSERT_EQ(sio_snapshot_read(mid.data(), (uint32_t)mid.size()), 1);
    EXPECT_EQ(save(), mid) << "the section holds everything it restores";
    EXPECT_EQ(sio_card_protocol_active(), 1);

    // Cleared so that bit 0x80 can only come from the restored acknowledge.
    i_stat = 0;
    sio_advance(170);
    EXPECT_EQ(i_stat & 0x80, 0x80u) << "the pending acknowledge survived";
    // Byte 70 bypassed send(), so its interrupt is acknowledged here before the remaining bytes go
    // out.
    sio_write(CTRL, kCtrlSelect | 0x10);
    uint8_t last = 0;
    for (size_t i = 71; i < cmd.size(); i++) last = send(cmd[i]);
    EXPECT_EQ(last, 'G');
    uint8_t now[128];
    memcard_read_sector(0, 0x12, now);
    EXPECT_EQ(0, std::memcmp(now, frame, 128));
}

TEST_F(SioSnapshot, LegacySectionLoadsWithTheDefaultRumbleMap)
{
    sio_set_pad_connected(0, 1);
    Section s = save();
    // Cuts the section where the rumble map begins, leaving the shorter form that is also
    // accepted.
    s.resize(553);
    EXPECT_EQ(sio_snapshot_validate(s.data(), 553), 1);
    ASSERT_EQ(sio_snapshot_read(s.data(), 553), 1);
    for (uint32_t n = 0; n < 5; n++) {
        // The map filled in here is not the all-FF map of a fresh port: its first two entries
        // route poll bytes to the motors, which the transfer below relies on.
        EXPECT_EQ(hex(Bytes(sio_pad_slots()->rumble_map[n], sio_pad_slots()->rumble_map[n] + 6)),
                  "00 01 FF FF FF FF");
    }
    transfer(0, {0x01, 0x42, 0x00, 0x20, 0x30});
    uint8_t small = 0, large = 0;
    sio_get_pad_rumble(0, &small, &large);
    EXPECT_EQ(small, 0x20);
    EXPECT_EQ(large, 0x30);
}

TEST_F(SioSnapshot, LongMultitapAnswerCannotResumeAndLoadsIdle)
{
    sio_set_multitap(1);
    sio_set_multitap_port(1);
    sio_set_pad_connected(1, 1);
    transfer(1, {0x01, 0x42, 0x01, 0x00, 0x00});
    select(1);
    // The previous transfer asked for all pads, so this one receives the long reply. Stopping
    // after four bytes leaves it unfinished, with the port still selected.
    for (uint8_t b : {0x01, 0x42, 0x01, 0x00}) send(b);  // inside the 34-byte reply
    Section s = save();
    EXPECT_EQ(s[16], 2) << "answering";
    EXPECT_EQ(s[32], 34) << "answer length";
    // The load itself succeeds; only the pad exchange is dropped.
    ASSERT_EQ(sio_snapshot_read(s.data(), (uint32_t)s.size()), 1);
    const Section after = save();
    EXPECT_EQ(after[16], 0) << "pad protocol idle";
    EXPECT_EQ(after[32], 0);
}

TEST_F(SioSnapshot, RestoredTickInterruptFiresAfterItsCountdown)
{
    Section s = save();
    put32(s, 533, 1);  // byte-done interrupt pending
    put32(s, 537, 3);  // three ticks away
    ASSERT_EQ(sio_snapshot_read(s.data(), (uint32_t)s.size()), 1);
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 3u);
    // A register read and sio_tick() each count as one tick here, so the countdown goes 3, 2, 1
    // and the second read fires the interrupt.
    sio_read(MODE);
    sio_tick(0);
    EXPECT_EQ(i_stat & 0x80, 0u);
    sio_read(MODE);
    EXPECT_EQ(i_stat & 0x80, 0x80u);
    EXPECT_EQ(sio_peek_stat() & 0x285u, 0x285u);
}

// Every index the section carries is checked before anything is applied.
TEST_F(SioSnapshot, DamagedSectionIsRefusedWhole)
{
    sio_set_pad_connected(0, 1);
    select(0);
    for (uint8_t b : {0x81, 0x52, 0x00, 0x00, 0x00, 0x07, 0x00}) send(b);  // card read, state 7
    const Section good = save();

    struct Damage {
        const char* what;
        size_t off;
        uint32_t value;
        int width;
    };
    // Each row spoils one field of the good section. Some values are wrong only beside their
    // neighbours: 'W' is a real command but the saved state belongs to a read, and sector 0x0300
    // contradicts the address bytes 00 07 sent above.
    const Damage damages[] = {
        {"card state", 50, 23, 4},
        {"card slot", 54, 2, 4},
        {"card command for the state", 58, 'W', 1},
        {"sector disagrees with its bytes", 59, 0x0300, 2},
        {"data index past the frame", 191, 129, 4},
        {"negative data index", 191, 0xFFFFFFFF, 4},
        {"parked data index", 197 + 137, 200, 4},
        {"parked state", 197, 40, 4},
        {"pad response length", 32, 37, 1},
        {"pad response index past the length", 33, 9, 1},
        {"pad state", 16, 3, 4},
        {"port", 20, 2, 4},
        {"type request", 42, 7, 2},
        {"connected pads", 15, 0x20, 1},
        {"device", 483, 3, 4},
        {"negative shift countdown", 496, 0xFFFFFFF0, 4},
        {"bus owner", 525, 9, 4},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        Section bad = good;
        for (int i = 0; i < d.width; i++) bad[d.off + i] = (uint8_t)(d.value >> (8 * i));
        // Starts from a fresh port, so a partly applied section would show up as a difference from
        // the save taken next.
        sio_init();
        const Section before = save();
        EXPECT_EQ(sio_snapshot_validate(bad.data(), (uint32_t)bad.size()), 0);
        EXPECT_EQ(sio_snapshot_read(bad.data(), (uint32_t)bad.size()), 0);
        EXPECT_EQ(save(), before) << "nothing applied";
    }
    for (uint32_t size : {0u, 552u, 554u, 592u, 594u}) {
        Section bad = good;
        // One spare byte keeps the pointer valid even for size 0, so the refusal comes from the
        // size and not from a null pointer.
        bad.resize(size + 1);
        EXPECT_EQ(sio_snapshot_read(bad.data(), size), 0) << size;
    }
    EXPECT_EQ(sio_snapshot_read(nullptr, 593), 0);
    EXPECT_EQ(sio_snapshot_validate(nullptr, 593), 0);
    EXPECT_EQ(sio_snapshot_read(good.data(), (uint32_t)good.size()), 1) << "the undamaged section loads";
}

}  // namespace
