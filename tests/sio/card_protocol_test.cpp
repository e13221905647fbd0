// The memory card's side of the serial protocol, driven byte by byte through the
// port, and the routing between pads and cards.
#include <cstring>

#include "devices/sio/sio_diag.h"
#include "devices/sio/sio_snapshot.h"
#include "runtime/cycles.h"
#include "tests/kit/paths.h"
#include "tests/sio/sio_fixture.h"

namespace {

using namespace siotest;

// Puts a fresh pair of cards into a temporary folder for each test. The base set-up runs first,
// and the cards are bound after it so that their files exist before any byte is sent.
class CardProtocol : public SioTest {
protected:
    void SetUp() override
    {
        SioTest::SetUp();
        memcard_init_slots(tmp_.path().c_str(), nullptr);
        // Multiplying by 3 modulo 256 gives 128 different bytes (1, 4, 7 and so on, with 0 at
        // index 85), so a shifted or repeated byte cannot go unnoticed.
        for (int i = 0; i < 128; i++) frame_[i] = (uint8_t)(i * 3 + 1);
    }
    std::string card_file(int n) { return tmp_.file("card" + std::to_string(n) + ".mcd"); }

    qtest::TempDir tmp_;
    uint8_t frame_[128];
    // One entry for each byte of the latest transfer that was given this list: whether the device
    // acknowledged it.
    std::vector<bool> acks_;
};

TEST_F(CardProtocol, WrittenFrameReadsBackAndIsAlreadyOnDisk)
{
    const Bytes w = transfer(0, card_write_cmd(0x3FF, frame_, card_checksum(0x3FF, frame_)), &acks_);
    ASSERT_EQ(w.size(), 138u);
    // The second byte is the card's flag, 08 until a write has been tried. The frame number 0x3FF
    // comes back as 03 FF.
    EXPECT_EQ(hex(Bytes(w.begin(), w.begin() + 8)), "FF 08 5A 5D 00 03 FF 00");
    // 47 is 'G', the answer to a good write. It is the last byte, so it is the one of the 138
    // without an acknowledge.
    EXPECT_EQ(hex(Bytes(w.end() - 4, w.end())), "00 5C 5D 47");
    EXPECT_EQ(std::count(acks_.begin(), acks_.end(), true), 137);
    EXPECT_FALSE(acks_.back());

    // No flush beyond the one the write command made.
    EXPECT_EQ(qtest::read_file(card_file(1)).substr(0x3FF * 128), std::string((char*)frame_, 128));

    const Bytes r = transfer(0, card_read_cmd(0x3FF), &acks_);
    // Ten bytes up to the frame number, 128 of data, the checksum and the end byte: 140. This is
    // why the data is compared from index 10 and the checksum is at 138.
    ASSERT_EQ(r.size(), 140u);
    EXPECT_EQ(hex(Bytes(r.begin(), r.begin() + 10)), "FF 00 5A 5D 00 00 5C 5D 03 FF")
        << "the flag byte is 0 after a write";
    EXPECT_EQ(0, std::memcmp(r.data() + 10, frame_, 128));
    EXPECT_EQ(r[138], card_checksum(0x3FF, frame_));
    EXPECT_EQ(r[139], 'G');
    EXPECT_FALSE(acks_.back());
    EXPECT_EQ(sio_get_mc_read_done(), 1u);
}

TEST_F(CardProtocol, BadChecksumAnswersNAndLeavesTheCardAlone)
{
    const std::string before = qtest::read_file(card_file(1));
    // Flipping the lowest bit makes the checksum wrong whatever the frame holds.
    const Bytes w = transfer(0, card_write_cmd(5, frame_, card_checksum(5, frame_) ^ 1));
    EXPECT_EQ(w.back(), 'N');
    EXPECT_EQ(qtest::read_file(card_file(1)), before);
    uint8_t now[128];
    // An unchanged file could also mean that a save is still to come, so the card in memory is
    // checked as well.
    memcard_read_sector(0, 5, now);
    EXPECT_NE(0, std::memcmp(now, frame_, 128));
    EXPECT_EQ(transfer(0, {0x81, 0x53})[1], 0x00) << "the flag byte still clears";
}

TEST_F(CardProtocol, GetIdAndOutOfRangeFrames)
{
    EXPECT_EQ(hex(transfer(1, {0x81, 0x53, 0, 0, 0, 0, 0, 0})), "FF 08 5A 5D 04 00 00 80");

    // Frames run from 0 to 0x3FF, so 0x400 is the first one outside. The 128 FF bytes cancel in
    // pairs under exclusive or, which leaves 04 ^ 00 = 04 as the checksum, and the end byte is FF
    // instead of 'G'.
    const Bytes r = transfer(1, card_read_cmd(0x400));
    EXPECT_EQ(hex(Bytes(r.begin() + 8, r.begin() + 10)), "04 00");
    EXPECT_EQ(std::count(r.begin() + 10, r.begin() + 138, 0xFF), 128);
    EXPECT_EQ(r[138], 0x04) << "checksum of 04 00 and 128 x FF";
    EXPECT_EQ(r[139], 0xFF);

    const std::string before = qtest::read_file(card_file(2));
    // The checksum is right here, so the FF answer is for the frame number; a wrong checksum would
    // give 'N'.
    EXPECT_EQ(transfer(1, card_write_cmd(0x400, frame_, card_checksum(0x400, frame_))).back(), 0xFF);
    EXPECT_EQ(qtest::read_file(card_file(2)), before);
}

TEST_F(CardProtocol, AbsentCardAndUnknownCommand)
{
    // An empty path takes the card out of slot 1 only. Slot 0 keeps its card for the unknown
    // command below.
    memcard_rebind_path(1, "");
    EXPECT_EQ(hex(transfer(1, {0x81, 0x52}, &acks_)), "FF FF");
    EXPECT_EQ(acks_, (std::vector<bool>{false, false}));
    EXPECT_EQ(hex(transfer(0, {0x81, 0x99, 0x00}, &acks_)), "FF FF FF");
    // A card that is present acknowledges being addressed, but not a command it does not know, and
    // the byte after that reaches nothing.
    EXPECT_EQ(acks_, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(sio_card_protocol_active(), 0);
}

TEST_F(CardProtocol, ResetInTheMiddleOfAReadAbortsIt)
{
    select(0);
    // Eight bytes of a read of frame 9, sent without a deselect so that the transaction is still
    // open. The abort state of 8 and the ring entry's byte count below come from this number.
    for (uint8_t b : {0x81, 0x52, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00}) send(b);
    EXPECT_EQ(sio_card_protocol_active(), 1);
    sio_write(CTRL, 0x40);
    EXPECT_EQ(sio_card_protocol_active(), 0);
    EXPECT_EQ(sio_get_mc_abort_count(), 1u);
    EXPECT_EQ(sio_get_mc_abort_state(), 8u);
    // Set to 1 so that the 0 checked below has to come from the call.
    int open = 1;
    const SioCardTxn* ring = nullptr;
    uint32_t idx = 0;
    ASSERT_EQ(sio_get_card_txns(&ring, &idx, &open), 1u);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(ring[0].end_kind, SIO_TXN_PORT_RESET);
    EXPECT_EQ(ring[0].bytes, 8u);
    EXPECT_EQ(ring[0].sector, 9u);
    EXPECT_EQ(transfer(0, {0x81, 0x53})[1], 0x08) << "a fresh transaction afterwards";
}

TEST_F(CardProtocol, DeselectEndsTheTransactionAndLaterProbesStartOver)
{
    transfer(0, {0x81, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00});
    EXPECT_EQ(sio_card_protocol_active(), 0);
    // The flag is 08 again, since nothing was written to this card.
    EXPECT_EQ(hex(transfer(0, {0x81, 0x53, 0x00, 0x00})), "FF 08 5A 5D");
}

// A pad poll while a card transaction waits with no device parks the card; the
// next transfer on that port that starts with another byte continues it.
TEST_F(CardProtocol, PadPollParksTheCardAndTheNextTransferResumesIt)
{
    sio_set_pad_connected(0, 1);
    select(0);
    for (uint8_t b : {0x81, 0x52, 0x00, 0x00, 0x00, 0x05}) send(b);
    // The transfer lost its device (as a savestate from the middle of a hand-off holds it).
    uint8_t snap[SIO_SNAPSHOT_BYTES];
    sio_snapshot_write(snap);
    // Clears one four-byte field and loads the rest back unchanged, so the card keeps its place in
    // the read. The offset belongs to the snapshot's layout and has to follow any change to it.
    std::memset(snap + 483, 0, 4);
    ASSERT_EQ(sio_snapshot_read(snap, sizeof snap), 1);
    // The fixture's own copy of the control value is cleared together with the register, so later
    // helper calls start from the same state as the port.
    ctrl_ = 0;
    sio_write(CTRL, 0);

    EXPECT_EQ(hex(transfer(0, {0x01, 0x42, 0x00, 0x00, 0x00})), "FF 41 5A FF FF");
    EXPECT_EQ(sio_card_protocol_active(), 1) << "parked across the pad transfer";

    select(0);
    // Six bytes went out before the pad poll, so the reply goes on with its seventh: 5C 5D, then
    // frame number 00 05, then the data. A restarted read would begin with FF and the flag.
    EXPECT_EQ(send(0x00), 0x5C);
    EXPECT_EQ(send(0x00), 0x5D);
    EXPECT_EQ(send(0x00), 0x00);
    EXPECT_EQ(send(0x00), 0x05);
    uint8_t expect[128];
    memcard_read_sector(0, 5, expect);
    for (int i = 0; i < 128; i++) ASSERT_EQ(send(0x00), expect[i]) << i;
    send(0x00);
    EXPECT_EQ(send(0x00), 'G');
    deselect();
    EXPECT_EQ(sio_card_protocol_active(), 0);
}

TEST_F(CardProtocol, PresentationHoldsWhileCardBytesMove)
{
    EXPECT_EQ(sio_hold_present_for_card(), 0);
    select(0);
    for (uint8_t b : {0x81, 0x52, 0x00}) send(b);
    EXPECT_EQ(sio_hold_present_for_card(), 1);
    EXPECT_EQ(sio_hold_present_for_card(), 1) << "within ten frames of the last byte";
    // Ten frames of 564480 cycles, which is 33868800 cycles a second divided by 60.
    psx_advance_cycles(5644800);
    EXPECT_EQ(sio_hold_present_for_card(), 0) << "nothing moved for ten frames";
    // The card is still selected, so a single further byte is enough to start the hold again.
    send(0x00);
    EXPECT_EQ(sio_hold_present_for_card(), 1);
}

}  // namespace
