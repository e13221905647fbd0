// Controller protocol byte exchanges: digital and analog polls, configuration
// mode, motors, and the multitap.
#include "tests/sio/sio_fixture.h"

namespace {

using namespace siotest;

// Plays the console's side of pad transfers and checks the answer bytes, the /ACK pattern and the
// state read back through the sio_ functions. poll() and cmd() build the outgoing bytes and hand
// them to the fixture's transfer(), which clears and refills acks_, so acks_ describes the latest
// helper transfer only. Answers line up with the bytes sent: index 0 answers the address, index 1
// carries the id. Multitap adds five connected pads behind the same helpers, and the last test
// drives the slot functions without any transfer.
class PadProtocol : public SioTest {
protected:
    Bytes poll(int port, uint8_t addr = 0x01, uint8_t tap = 0x00, size_t extra = 2)
    {
        Bytes out = {addr, 0x42, tap};
        out.resize(out.size() + extra, 0x00);
        return transfer(port, out, &acks_);
    }
    Bytes cmd(int port, uint8_t c, Bytes args)
    {
        Bytes out = {0x01, c};
        out.insert(out.end(), args.begin(), args.end());
        out.resize(9, 0x00);
        return transfer(port, out, &acks_);
    }
    std::vector<bool> acks_;
};

TEST_F(PadProtocol, DigitalPollAnswersIdAndButtonsWithAckAfterAllButTheLast)
{
    sio_set_pad_connected(0, 1);
    sio_set_pad_state(0xBEEF);
    // Buttons go out low byte first, so 0xBEEF arrives as EF BE. The missing /ACK after the fifth
    // byte is how the pad marks the end of its answer.
    EXPECT_EQ(hex(poll(0)), "FF 41 5A EF BE");
    EXPECT_EQ(acks_, (std::vector<bool>{true, true, true, true, false}));
}

TEST_F(PadProtocol, AnalogPollSendsRightStickThenLeftStick)
{
    sio_set_pad_connected(0, 1);
    sio_set_pad_state(0xFFFF);
    sio_set_pad_analog(0, 1, 0x10, 0x20, 0x30, 0x40);  // left X, left Y, right X, right Y
    // Six extra bytes make a nine-byte poll: three header bytes, two for buttons and four for the
    // sticks. The setter takes the left stick first but the wire carries the right one first, so
    // 10 20 30 40 comes back as 30 40 10 20.
    EXPECT_EQ(hex(poll(0, 0x01, 0x00, 6)), "FF 73 5A FF FF 30 40 10 20");
    EXPECT_EQ(acks_.size(), 9u);
    EXPECT_TRUE(acks_[7]);
    EXPECT_FALSE(acks_[8]);
}

TEST_F(PadProtocol, ConfigModeChangesTheIdAndAnswersTheStatusCommand)
{
    sio_set_pad_connected(1, 1);
    sio_set_pad_analog(1, 1, 0x80, 0x80, 0x80, 0x80);
    // The fourth byte of 0x43 is the switch: 0x01 enters configuration mode, 0x00 leaves it. The
    // change shows from the next transfer on, where the id's high digit becomes F.
    transfer(1, {0x01, 0x43, 0x00, 0x01, 0x00});
    EXPECT_EQ(poll(1, 0x01, 0x00, 6)[1], 0xF3);
    EXPECT_EQ(hex(cmd(1, 0x45, {0x00})), "FF F3 5A 03 01 01 02 01 00");
    EXPECT_EQ(hex(cmd(1, 0x46, {0x00})), "FF F3 5A 00 00 01 02 00 0A");
    transfer(1, {0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(poll(1, 0x01, 0x00, 6)[1], 0x73) << "out of configuration mode";
    EXPECT_EQ(hex(cmd(1, 0x45, {0x00})), "FF FF FF FF FF FF FF FF FF") << "0x45 needs configuration mode";
    EXPECT_FALSE(acks_[1]);
}

TEST_F(PadProtocol, LockedAnalogModeHoldsTypeRequestsUntilUnlocked)
{
    sio_set_pad_connected(0, 1);
    transfer(0, {0x01, 0x43, 0x00, 0x01, 0x00});
    // After the tap byte come the mode (0x01 is analog) and the lock (0x03 locks, 0x02 releases).
    cmd(0, 0x44, {0x00, 0x01, 0x03});  // analog, locked
    transfer(0, {0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(sio_get_pad_analog(0), 1);

    sio_request_pad_type(0, 0);
    EXPECT_EQ(poll(0)[1], 0x73) << "locked: the request waits";
    // The second poll shows that the request is held back by the lock and not merely one poll
    // late.
    EXPECT_EQ(poll(0)[1], 0x73);

    transfer(0, {0x01, 0x43, 0x00, 0x01, 0x00});
    cmd(0, 0x44, {0x00, 0x01, 0x02});  // unlock
    transfer(0, {0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    sio_request_pad_type(0, 0);
    // The request alone changes nothing yet. The pad must be addressed first, so the old type is
    // still reported here.
    EXPECT_EQ(sio_get_pad_analog(0), 1);
    EXPECT_EQ(poll(0)[1], 0x41) << "unlocked: applied as the next poll is addressed";
}

TEST_F(PadProtocol, RumbleMapRoutesPollBytesToTheMotors)
{
    sio_set_pad_connected(0, 1);
    transfer(0, {0x01, 0x43, 0x00, 0x01, 0x00});
    EXPECT_EQ(hex(cmd(0, 0x4D, {0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF})), "FF F3 5A FF FF FF FF FF FF");
    // The map starts as six FF bytes, which the first command returned. Sending the same command
    // again reads back what the first one stored.
    EXPECT_EQ(hex(cmd(0, 0x4D, {0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF})), "FF F3 5A 00 01 FF FF FF FF")
        << "0x4D answers the previous map";
    transfer(0, {0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    // The map's first entry belongs to the fourth poll byte and the second entry to the fifth.
    // Entry 0x00 routes 0x40 to the small motor and entry 0x01 routes 0xC0 to the large one.
    transfer(0, {0x01, 0x42, 0x00, 0x40, 0xC0});
    uint8_t small = 0, large = 0;
    EXPECT_EQ(sio_get_pad_rumble(0, &small, &large), 0x40);
    EXPECT_EQ(large, 0xC0);
    sio_set_pad_connected(0, 0);
    // Disconnecting the pad stops its motors, with no further poll needed.
    EXPECT_EQ(sio_get_pad_rumble(0, &small, &large), 0);
    EXPECT_EQ(large, 0);
}

TEST_F(PadProtocol, PadWithoutConfigurationSupportOnlyAnswersPolls)
{
    sio_set_pad_connected(0, 1);
    sio_set_pad_config_capable(0, 0);
    EXPECT_EQ(hex(transfer(0, {0x01, 0x43, 0x00, 0x00, 0x00}, &acks_)), "FF FF FF FF FF");
    // The address is acknowledged because a pad is there. The refused 0x43 is not, and the pad
    // stays silent for the rest of the transfer.
    EXPECT_EQ(acks_, (std::vector<bool>{true, false, false, false, false}));
    EXPECT_EQ(sio_pad_slots()->in_config[0], 0);
    EXPECT_EQ(poll(0)[1], 0x41);
}

TEST_F(PadProtocol, LegacyConfigurationAnswersFixedRepliesOutsideConfigMode)
{
    sio_set_pad_connected(0, 1);
    sio_set_legacy_cfg(1);
    EXPECT_EQ(hex(cmd(0, 0x45, {0x00})), "FF F3 5A 03 00 01 02 01 00");
    EXPECT_EQ(hex(cmd(0, 0x4D, {0x00, 0x00, 0x01})), "FF F3 5A 00 00 00 00 00 00");
    // The reply looks like one from configuration mode, yet this 0x43 with its 0x01 switch enters
    // nothing, as the digital id in the next poll proves.
    EXPECT_EQ(hex(cmd(0, 0x43, {0x00, 0x01})), "FF F3 5A 00 00 00 00 00 00");
    EXPECT_EQ(poll(0)[1], 0x41) << "no configuration mode in the legacy behaviour";
}

class Multitap : public PadProtocol {
protected:
    void SetUp() override
    {
        // The base call initialises the port, so it has to come before the tap and the pads are
        // set up.
        PadProtocol::SetUp();
        sio_set_multitap(1);
        sio_set_multitap_port(1);
        for (uint32_t n = 0; n < 5; n++) {
            sio_set_pad_connected(n, 1);
            // The slot number ends up in the low button byte, so an answer names its pad: slot 3
            // sends F3 F0.
            sio_set_pad_state_slot(n, (uint16_t)(0xF0F0 + n));
        }
    }
};

TEST_F(Multitap, SlotZeroIsDirectAndTheTapAnswersSlotsOneToFour)
{
    EXPECT_EQ(sio_pad_on_multitap(0), 0);
    EXPECT_EQ(sio_pad_on_multitap(1), 1);
    EXPECT_EQ(hex(poll(0)), "FF 41 5A F0 F0");
    EXPECT_EQ(hex(poll(1)), "FF 41 5A F1 F0");
    // The tap's other pads are addressed within a pad transfer.
    EXPECT_EQ(hex(transfer(1, {0x01, 0x42, 0x00, 0x00, 0x00, 0x04, 0x42, 0x00, 0x00, 0x00})),
              "FF 41 5A F1 F0 FF 41 5A F4 F0");
    EXPECT_EQ(hex(transfer(0, {0x01, 0x42, 0x00, 0x00, 0x00, 0x02, 0x42})), "FF 41 5A F0 F0 FF FF")
        << "no tap on the first port";
}

TEST_F(Multitap, PollRequestingAllPadsGetsTheLongReplyThenTheShortOne)
{
    sio_set_multitap_analog(1);
    sio_set_pad_analog(2, 1, 0x11, 0x22, 0x33, 0x44);
    sio_set_pad_connected(4, 0);

    EXPECT_EQ(hex(poll(1, 0x01, 0x01)), "FF 41 5A F1 F0") << "the request takes effect at the next poll";
    // The reply is 35 bytes: three header bytes and four blocks of eight, one for each tap slot. A
    // digital pad fills only half its block and the rest is FF. Slot 4 is disconnected, so its
    // whole block is FF.
    const Bytes all = poll(1, 0x01, 0x01, 32);
    EXPECT_EQ(hex(all),
              "FF 80 5A "
              "41 5A F1 F0 FF FF FF FF "
              "73 5A F2 F0 33 44 11 22 "
              "41 5A F3 F0 FF FF FF FF "
              "FF FF FF FF FF FF FF FF");
    EXPECT_TRUE(acks_[33]);
    EXPECT_FALSE(acks_[34]);
    EXPECT_EQ(hex(poll(1, 0x01, 0x01, 1)), "FF 80 5A 41");
    // This poll no longer asks for all pads but still gets the long form, because the poll before
    // it asked. Its own zero takes effect one poll later.
    const Bytes again = poll(1, 0x01, 0x00, 32);
    EXPECT_EQ(hex(Bytes(again.begin(), again.begin() + 3)), "FF 80 5A") << "short, then long again";
    EXPECT_EQ(hex(poll(1)), "FF 41 5A F1 F0") << "a poll without the request returns to single replies";
}

TEST_F(Multitap, PadsOnTheTapStayDigitalWithoutPermission)
{
    sio_set_pad_analog(3, 1, 0, 0, 0, 0);
    // Without sio_set_multitap_analog(1) the setter leaves a tap slot digital.
    EXPECT_EQ(sio_get_pad_analog(3), 0);
    sio_request_pad_type(1, 1);
    EXPECT_EQ(poll(1)[1], 0x41);
    sio_set_pad_config_capable(1, 1);
    EXPECT_EQ(sio_pad_slots()->supports_config[1], 0);
    sio_set_pad_analog(0, 1, 0, 0, 0, 0);
    EXPECT_EQ(sio_get_pad_analog(0), 1) << "the direct slot may be analog";
}

TEST(PadSlots, NetplayLayoutForThreePlayers)
{
    sio_init();
    sio_set_multitap_port(1);
    sio_set_pad_connected(4, 1);
    sio_set_pad_state_slot(0, 0x1234);
    // Three players take slots 0 to 2, hence the mask 0x07. The pad connected in slot 4 is
    // dropped, the tap is switched on and the buttons set on slot 0 are released to 0xFFFF.
    sio_netplay_canonicalize_session_pads(3);
    EXPECT_EQ(sio_get_multitap(), 1);
    EXPECT_EQ(sio_pad_slots()->connected, 0x07);
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFF);
    const PadSlotState* s = sio_pad_slots();
    EXPECT_EQ(s->supports_config[0], 1) << "direct slot";
    EXPECT_EQ(s->supports_config[1], 0);
    EXPECT_EQ(s->supports_config[2], 0);
    // Slots run from 0 to 4, so 5 is out of range and gives -1 in place of a button word.
    EXPECT_EQ(sio_get_pad_buttons_slot(5), -1);
}

}  // namespace
