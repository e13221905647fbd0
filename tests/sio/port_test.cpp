// Registers, pacing and CTRL strobes of the serial port.
#include <cstdlib>

#include "devices/sio/sio_diag.h"
#include "devices/sio/sio_snapshot.h"
#include "tests/sio/sio_fixture.h"

namespace {

using namespace siotest;

class SioPort : public SioTest {};

TEST_F(SioPort, PacedByteAnswersAfter1088CyclesAndAcknowledges170Later)
{
    sio_set_pad_connected(0, 1);
    select(0);
    sio_write(DATA, 0x01);
    EXPECT_EQ(sio_peek_stat() & 0x7u, 0u) << "TX ready and TX finished clear while shifting";
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 1088u);
    EXPECT_EQ(sio_cycles_to_irq(0x7F), 0xFFFFFFFFu) << "line 7 masked out";

    sio_advance(1087);
    EXPECT_EQ(sio_get_seq(), 0u);
    sio_advance(1);
    EXPECT_EQ(sio_get_seq(), 1u);
    EXPECT_EQ(sio_peek_stat() & 0x87u, 0x07u) << "answer in, /ACK not yet";
    EXPECT_EQ(sio_peek_rx_data(), 0xFFu);
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 170u);

    sio_advance(169);
    EXPECT_EQ(i_stat & 0x80, 0u);
    sio_advance(1);
    EXPECT_EQ(i_stat & 0x80, 0x80u);
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 0xFFFFFFFFu);

    // /ACK reads as low twice, then it is gone; the interrupt bit stays until acknowledged.
    EXPECT_EQ(sio_read(STAT) & 0x280u, 0x280u);
    EXPECT_EQ(sio_read(STAT) & 0x280u, 0x280u);
    EXPECT_EQ(sio_read(STAT) & 0x280u, 0x200u);
    sio_write(CTRL, kCtrlSelect | 0x10);
    EXPECT_EQ(sio_read(STAT) & 0x280u, 0u);
}

TEST_F(SioPort, SecondByteWaitsBehindTheShiftAndAThirdIsDropped)
{
    sio_set_pad_connected(0, 1);
    select(0);
    sio_write(DATA, 0x01);
    sio_write(DATA, 0x42);
    EXPECT_EQ(sio_peek_stat() & 0x4u, 0u);
    sio_write(DATA, 0x00);  // buffer full: dropped

    uint64_t pace[16];
    sio_get_pace_state(pace);
    EXPECT_EQ(pace[4], 1u) << "one byte buffered";
    EXPECT_EQ(pace[9], 1u);
    EXPECT_EQ(pace[10], 1u) << "one byte dropped";

    sio_advance(1088);
    EXPECT_EQ(sio_peek_rx_data(), 0xFFu);
    EXPECT_EQ(sio_get_seq(), 1u);
    sio_advance(1088);  // the buffered byte shifted right after the first
    EXPECT_EQ(sio_get_seq(), 2u);
    EXPECT_EQ(sio_peek_rx_data(), 0x41u) << "the buffered 0x42 reached the pad";
    sio_advance(100000);
    EXPECT_EQ(sio_get_seq(), 2u) << "the dropped byte never went out";
    sio_get_pace_state(pace);
    EXPECT_EQ(pace[12], 1u) << "one buffered byte promoted";
}

TEST_F(SioPort, AcknowledgeWithoutInterruptEnableRaisesNoInterrupt)
{
    sio_set_pad_connected(0, 1);
    sio_write(CTRL, 0x0003);  // TX enable and select, no /ACK interrupt
    sio_write(DATA, 0x01);
    sio_advance(1088 + 170);
    EXPECT_EQ(sio_peek_stat() & 0x280u, 0x80u);
    EXPECT_EQ(i_stat & 0x80, 0u);
}

TEST_F(SioPort, AbsentDeviceAndDisabledTransmitter)
{
    select(1);  // nothing on the second port
    bool ack = true;
    EXPECT_EQ(send(0x01, &ack), 0xFF);
    EXPECT_FALSE(ack);
    deselect();

    sio_write(CTRL, 0x0002);  // selected, TX disabled
    sio_write(DATA, 0x01);
    EXPECT_EQ(sio_get_tx_gated(), 1u);
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 0xFFFFFFFFu) << "nothing shifts";
}

TEST_F(SioPort, RegistersReadBackAndResetClearsThem)
{
    sio_write(MODE, 0x000D);
    sio_write(BAUD, 0x0088);
    select(0);
    EXPECT_EQ(sio_read(MODE), 0x000Du);
    EXPECT_EQ(sio_read(BAUD), 0x0088u);
    EXPECT_EQ(sio_read(CTRL), kCtrlSelect);
    EXPECT_EQ(sio_read(0x1F801050), 0u);
    sio_write(DATA, 0x01);
    sio_write(CTRL, 0x40);
    EXPECT_EQ(sio_read(STAT), 5u);
    EXPECT_EQ(sio_read(MODE), 0u);
    EXPECT_EQ(sio_read(CTRL), 0u);
    EXPECT_EQ(sio_read(BAUD), 0u);
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 0xFFFFFFFFu) << "pacing dropped";
}

TEST_F(SioPort, TransmitterFallingDropsThePacing)
{
    sio_set_pad_connected(0, 1);
    select(0);
    sio_write(DATA, 0x01);
    sio_write(CTRL, 0x1002);  // TX enable off, still selected
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 0xFFFFFFFFu);
    EXPECT_EQ(sio_peek_stat() & 5u, 5u);
    sio_advance(5000);
    EXPECT_EQ(sio_get_seq(), 0u);
}

// PSX_SIO_PAD_SYNC_RX=1: pad bytes are answered at once, the acknowledge follows 1258 cycles later.
TEST_F(SioPort, ImmediatePadExchangeWhenSwitchedOn)
{
    setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);
    sio_set_pad_connected(0, 1);
    select(0);
    sio_write(DATA, 0x01);
    EXPECT_EQ(sio_get_seq(), 1u) << "exchanged during the write";
    EXPECT_EQ(sio_peek_stat() & 0x85u, 0u);
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 1258u);
    sio_advance(1258);
    EXPECT_EQ(i_stat & 0x80, 0x80u);
    sio_write(CTRL, kCtrlSelect | 0x10);
    sio_write(DATA, 0x42);
    EXPECT_EQ(sio_peek_rx_data(), 0x41u);
    SioCardArmAudit audit[3];
    sio_get_card_arm_audit(audit);
    EXPECT_EQ(audit[1].exchanges, 2u) << "both went through the pad's immediate path";

    deselect();
    sio_write(CTRL, kCtrlSelect);
    sio_write(DATA, 0x81);  // card traffic stays paced
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 1088u);
}

// An acknowledge and a shift due on the same cycle: the byte is exchanged
// first, and the due acknowledge still interrupts before the next one is set up.
TEST_F(SioPort, AcknowledgeDueWithAShiftCompletionIsNotLost)
{
    sio_set_pad_connected(0, 1);
    select(0);
    sio_write(DATA, 0x01);
    sio_advance(1088);  // /ACK due in 170
    sio_write(DATA, 0x42);
    uint8_t snap[SIO_SNAPSHOT_BYTES];
    sio_snapshot_write(snap);
    snap[496] = 170;  // the shift now ends on the acknowledge's cycle
    snap[497] = snap[498] = snap[499] = 0;
    ASSERT_EQ(sio_snapshot_read(snap, sizeof snap), 1);

    sio_advance(170);
    EXPECT_EQ(sio_peek_rx_data(), 0x41u) << "the shift completed";
    EXPECT_EQ(i_stat & 0x80, 0x80u) << "and the due acknowledge interrupted";
    EXPECT_EQ(sio_cycles_to_irq(0xFF), 170u) << "the new byte's acknowledge follows";
}

}  // namespace
