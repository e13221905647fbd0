// The controller through its registers: banks, FIFOs, the interrupt protocol
// and the command set, on discs from the disc kit.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cdrom/cdrom.h"
#include "cdrom/sector_codes.h"
#include "runtime/interrupts.h"
#include "savestate/disc_scope.h"
#include "tests/kit/cdrom_harness.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"

namespace {

namespace kit = qtest::disc;
using qtest::cd::Answer;
using qtest::cd::bcd;
using qtest::cd::Drive;
using Bytes = std::vector<uint8_t>;

// The drive, the kit disc and the one-track data image all live per test. Members are destroyed in
// reverse order, so the drive goes before the temporary folder that holds the images it was given.
class Controller : public ::testing::Test {
protected:
    // Only image files are made here. Nothing is mounted, because each test picks its own disc, or
    // none, through d.init, and some go through init twice to compare two discs.
    void SetUp() override
    {
        disc = kit::write_kit_disc(tmp.path());
        data_only = tmp.file("data.bin");
        qtest::write_file(data_only, kit::encode_mode2_form1(kit::kit_data_track(), 0));
    }
    qtest::TempDir tmp;
    kit::KitDisc disc;
    std::string data_only;
    Drive d;
};

TEST_F(Controller, TestAnswersFirmwareDateAndRaisesLineTwoAfterThePresentationDelay)
{
    d.init(disc.cue);
    d.send(0x19, {0x20});
    EXPECT_EQ(d.flag(), 3);  // visible to a polling guest at once
    EXPECT_FALSE(d.line2());
    d.run(4999);
    EXPECT_FALSE(d.line2());
    d.run(1);
    EXPECT_TRUE(d.line2());
    // Raised once: nothing more is due until the guest acknowledges it.
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_EQ(d.response(), (Bytes{0x94, 0x09, 0x19, 0xC0}));
    d.ack();
    EXPECT_EQ(d.flag(), 0);

    // Other sub-functions only acknowledge.
    const Answer other = d.exchange(0x19, {0x22});
    EXPECT_EQ(other.flag, 3);
    EXPECT_EQ(other.bytes, (Bytes{0x02}));
}

TEST_F(Controller, GetTnAndGetTdReportTheTableOfContents)
{
    d.init(disc.cue);
    EXPECT_EQ(d.exchange(0x13).bytes, (Bytes{0x02, 0x01, 0x02}));
    // Lead-out for 0 and 0xAA; track 1 at 00:02; track 2 at its INDEX 01.
    const uint32_t leadout = disc.leadout() + 150, t2 = disc.track2_start_lba() + 150;
    // Positions in the table count from two seconds before LBA 0, hence the 150 added above. There
    // are 4,500 sectors in a minute and 75 in a second, and the leftover frames are dropped: LBA 0
    // becomes 150, which reads 00:02.
    const Bytes lead = {0x02, bcd(leadout / 4500), bcd(leadout % 4500 / 75)};
    EXPECT_EQ(d.exchange(0x14, {0x00}).bytes, lead);
    EXPECT_EQ(d.exchange(0x14, {0xAA}).bytes, lead);
    // Leaving the parameter out must give the same answer as asking for track 0.
    EXPECT_EQ(d.exchange(0x14).bytes, lead);
    EXPECT_EQ(d.exchange(0x14, {0x01}).bytes, (Bytes{0x02, 0x00, 0x02}));
    EXPECT_EQ(d.exchange(0x14, {0x02}).bytes, (Bytes{0x02, bcd(t2 / 4500), bcd(t2 % 4500 / 75)}));

    d.init(data_only);
    EXPECT_EQ(d.exchange(0x13).bytes, (Bytes{0x02, 0x01, 0x01}));
}

TEST_F(Controller, CommandsOutsideTheSetAnswerErrorWithInt5)
{
    d.init(disc.cue);
    for (uint8_t cmd : {0x00, 0x04, 0x05, 0x12, 0x17, 0x18, 0x1C, 0x1D, 0x1F, 0x50, 0xFF}) {
        const Answer a = d.exchange(cmd, {0x01});
        EXPECT_EQ(a.flag, 5) << "command " << (int)cmd;
        // The lone byte is the usual status 0x02 with the error bit 0x01 added; no second byte
        // follows it here.
        EXPECT_EQ(a.bytes, (Bytes{0x03})) << "command " << (int)cmd;
    }
}

TEST_F(Controller, MaskedInterruptIsVisibleButNeverRaisesLineTwo)
{
    d.init(disc.cue);
    d.bank(1);
    d.write(2, 0x00);  // interrupt enable
    d.send(0x01);
    EXPECT_EQ(d.flag(), 3);
    d.bank(1);
    // The type sits in the low three bits and the upper three read as ones, so INT3 shows as 0xE0
    // + 3.
    EXPECT_EQ(d.read(3), 0xE3);
    d.run(100000);
    EXPECT_FALSE(d.line2());
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);

    // Enabling only INT2 and INT1 still leaves INT3 masked (type AND enable AND 7).
    d.ack();
    d.bank(1);
    d.write(2, 0x04);
    d.send(0x01);
    d.run(10000);
    EXPECT_FALSE(d.line2());
    // Without line 2 in the mask nothing is scheduled.
    d.ack();
    d.bank(1);
    d.write(2, 0x1F);
    d.send(0x01);
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFBu), 0xFFFFFFFFu);
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 5000u);
}

TEST_F(Controller, CommandWrittenDuringAnUnacknowledgedInterruptIsQueuedAndReplaced)
{
    d.init(disc.cue);
    d.send(0x01);
    ASSERT_EQ(d.flag(), 3);
    // The Getstat answer is taken before anything is queued, so the bytes checked at the end can
    // only come from the command that ran later.
    d.response();
    d.send(0x19, {0x20});  // queued
    EXPECT_TRUE(d.status() & 0x80);
    EXPECT_TRUE(d.status() & 0x08);  // its parameters left the FIFO with it
    d.send(0x0F);                    // replaces it
    // No cycles are run after this. The acknowledge itself must start the waiting command, which
    // clears the busy bit 0x80 and sets the flag again at once.
    d.ack();
    EXPECT_FALSE(d.status() & 0x80);
    EXPECT_EQ(d.flag(), 3);
    EXPECT_EQ(d.response(), (Bytes{0x02, 0x00, 0x00, 0x00, 0x00}));  // Getparam ran, not Test
}

TEST_F(Controller, StatusRegisterShowsTheFifos)
{
    d.init(disc.cue);
    EXPECT_EQ(d.status(), 0x18);  // parameter FIFO empty and not full, bank 0
    d.bank(0);
    for (int i = 0; i < 20; i++) d.write(2, (uint8_t)i);  // bytes beyond 16 are dropped
    // Both bits are active when there is room or nothing stored: bit 3 clear means not empty, bit
    // 4 clear means full.
    EXPECT_EQ(d.status() & 0x18, 0x00);
    d.bank(1);
    d.write(3, 0x40);  // empties the parameter FIFO
    // The mask keeps the bank bits with the two parameter FIFO bits. Empty and not full give 0x18,
    // and bank 1 makes it 0x19.
    EXPECT_EQ(d.status() & 0x1B, 0x19);
    d.bank(0);
    d.send(0x01);
    // Bit 5 says that response bytes are waiting. Getstat answers with one byte, so a single read
    // must clear it.
    EXPECT_TRUE(d.status() & 0x20);
    d.read(1);
    EXPECT_FALSE(d.status() & 0x20);
    EXPECT_EQ(d.read(1), 0);  // past the end
}

TEST_F(Controller, SetlocNeedsThreeParameters)
{
    d.init(disc.cue);
    EXPECT_EQ(d.exchange(0x02, {0x00, 0x02}).flag, 3);
    // A short Setloc is still acknowledged with INT3, but the target keeps its -1, meaning that
    // none was set.
    EXPECT_EQ(cdrom_get_setloc_lba(), -1);
    EXPECT_EQ(d.exchange(0x02, {0x00, 0x02, 0x16}).flag, 3);
    // The BCD time 00:02:16 is 2 * 75 + 16 = 166 sectors, less the 150 of lead-in, which gives 16.
    EXPECT_EQ(cdrom_get_setloc_lba(), 16);
}

TEST_F(Controller, MotorOnStopAndInitSecondResponses)
{
    d.init(disc.cue);
    // The motor is running after the reset.
    EXPECT_EQ(d.exchange(0x07).bytes, (Bytes{0x03, 0x20}));

    EXPECT_EQ(d.exchange(0x08).bytes, (Bytes{0x02}));
    const uint64_t t0 = d.now();
    Answer a = d.next();
    // The clock is sampled after the first answer was acknowledged, so this is the wait for the
    // second answer alone.
    EXPECT_EQ(d.now() - t0, 30000u);
    EXPECT_EQ(a.flag, 2);
    EXPECT_EQ(a.bytes, (Bytes{0x00}));  // motor off

    // Each answer carries the motor state of its own moment: still off in the first, running in
    // the second.
    EXPECT_EQ(d.exchange(0x07).bytes, (Bytes{0x00}));
    a = d.next();
    EXPECT_EQ(a.flag, 2);
    EXPECT_EQ(a.bytes, (Bytes{0x02}));

    // At double speed divisor the motor rule halves.
    cdrom_set_speed(2);
    d.exchange(0x08);
    const uint64_t t1 = d.now();
    d.next();
    EXPECT_EQ(d.now() - t1, 15000u);

    d.exchange(0x0E, {0x80});
    const uint64_t t2 = d.now();
    EXPECT_EQ(d.exchange(0x0A).bytes, (Bytes{0x02}));
    a = d.next();
    // 0x20000 is 131,072 cycles. It is expected whole although the divisor was set to 2 above,
    // unlike the delay of Stop.
    EXPECT_EQ(d.now() - t2, 0x20000u);
    EXPECT_EQ(a.flag, 2);
    EXPECT_EQ(d.exchange(0x0F).bytes[1], 0x80);  // Init keeps the mode
}

TEST_F(Controller, PauseDelayFollowsThePositionAndSpeed)
{
    d.init(disc.cue);
    // Nothing read, nothing playing: 5,000 cycles.
    d.exchange(0x09);
    uint64_t t = d.now();
    d.next();
    EXPECT_EQ(d.now() - t, 5000u);

    // While reading at LBA 100 in single speed.
    d.exchange(0x02, {0x00, 0x03, 0x25});  // LBA 100
    d.exchange(0x06);
    ASSERT_EQ(d.next().flag, 1);  // sector 100 read, position now 101
    d.send(0x09);
    EXPECT_EQ(d.flag(), 3);
    EXPECT_EQ(d.response(), (Bytes{0x02}));  // reading bit cleared
    d.ack();
    t = d.now();
    d.next();
    // The integer division comes first and drops its remainder: 101 * 42596 / 4500 is 956, plus
    // 1,124,584 is 1,125,540, doubled to 2,251,080 cycles. Reordering the terms would change the
    // result.
    EXPECT_EQ(d.now() - t, (uint64_t)((101 * 42596 / 4500 + 1124584) * 2));
}

TEST_F(Controller, SeekMovesTheReadPositionAfterTheSeekRule)
{
    d.init(disc.cue);
    d.exchange(0x02, {0x00, 0x04, 0x00});  // LBA 150: far from nothing read (-1 target)
    // Bit 0x40 marks the seek under way; in the second answer it is gone and 0x20 is set instead.
    EXPECT_EQ(d.exchange(0x15).bytes, (Bytes{0x42}));
    uint64_t t = d.now();
    Answer a = d.next();
    // From the target -1 to 150 is 151 sectors, which takes the long delay of 1,806,336 cycles.
    // The next seek, from 150 to 155, takes just 0x800, or 2,048.
    EXPECT_EQ(d.now() - t, 0x1B9000u);
    EXPECT_EQ(a.bytes, (Bytes{0x22}));
    d.exchange(0x02, {0x00, 0x04, 0x05});  // 5 sectors on: the previous target counts
    d.exchange(0x16);
    t = d.now();
    d.next();
    EXPECT_EQ(d.now() - t, 0x800u);
    const Answer p = d.exchange(0x11);
    // After track and index come the time within the track and the time on the disc. LBA 155 is 2
    // * 75 + 5, so 00:02:05, and 150 more gives 00:04:05.
    EXPECT_EQ(p.bytes, (Bytes{0x01, 0x01, 0x00, 0x02, 0x05, 0x00, 0x04, 0x05}));
}

TEST_F(Controller, PlayWithoutTrackOnADataDiscReportsPlayingButPlaysNothing)
{
    d.init(data_only);
    const Answer a = d.exchange(0x03);
    EXPECT_EQ(a.flag, 3);
    EXPECT_EQ(a.bytes, (Bytes{0x82}));
    // A single speed sector lasts 451,584 cycles, so this wait spans more than four of them and
    // would catch an interrupt from sectors being delivered.
    d.run(2000000);
    EXPECT_EQ(d.flag(), 0);
    // An explicit track that is not audio is an error and changes nothing.
    EXPECT_EQ(d.exchange(0x03, {0x01}).bytes, (Bytes{0x83, 0x10}));
}

TEST_F(Controller, GetIdAndDiscCommandsWithoutADisc)
{
    d.init("");  // a fresh process: nothing was ever mounted
    // Bit 0x10 is set in each status byte up to the next init. Failing commands add to it: 0x11
    // has the error bit, and the seek's 0x15 has 0x04 as well.
    EXPECT_EQ(d.exchange(0x01).bytes, (Bytes{0x10}));
    EXPECT_EQ(d.exchange(0x13).bytes, (Bytes{0x10, 0x01, 0x01}));
    EXPECT_EQ(d.exchange(0x1A).flag, 3);
    const uint64_t t = d.now();
    Answer a = d.next();
    EXPECT_EQ(d.now() - t, 33868u);
    // The missing disc shows only in the second answer; the first is a normal INT3.
    EXPECT_EQ(a.flag, 5);
    EXPECT_EQ(a.bytes, (Bytes{0x18, 0x80}));
    EXPECT_EQ(d.exchange(0x06).bytes, (Bytes{0x11}));
    EXPECT_EQ(d.exchange(0x14, {0x01}).bytes, (Bytes{0x11, 0x80}));
    EXPECT_EQ(d.exchange(0x15).bytes, (Bytes{0x15}));
    EXPECT_EQ(d.exchange(0x03).bytes, (Bytes{0x11}));

    d.init(disc.cue);
    d.exchange(0x1A);
    a = d.next();
    EXPECT_EQ(a.flag, 2);
    EXPECT_EQ(a.bytes, (Bytes{0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'}));
}

TEST_F(Controller, GetIdReadsTheRegionFromTheLicenceSector)
{
    auto user = kit::kit_data_track();
    const char text[] = "Sony Computer Entertainment Euro pe   ";
    // The patch goes into sector 4 before the image is encoded, so the encoder works on the
    // changed data. The size less one leaves out the string's terminating zero.
    std::memcpy(user[4].data() + 0x20, text, sizeof text - 1);
    const std::string path = tmp.file("pal.bin");
    qtest::write_file(path, kit::encode_mode2_form1(user, 0));
    d.init(path);
    d.exchange(0x1A);
    EXPECT_EQ(d.next().bytes, (Bytes{0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'E'}));
}

TEST_F(Controller, ANewCommandCancelsAPendingSecondResponse)
{
    d.init(disc.cue);
    d.exchange(0x1A);
    d.exchange(0x01);
    // UINT64_MAX means that no flag came. A million cycles is far beyond the 33,868 that GetID's
    // second answer takes without a disc.
    EXPECT_EQ(d.run_until_flag(1000000), UINT64_MAX);
}

TEST_F(Controller, GetlocLReportsTheLastSectorHeader)
{
    d.init(disc.cue);
    d.exchange(0x02, {0x00, 0x02, 0x16});
    d.exchange(0x0E, {0x80});
    d.exchange(0x06);
    ASSERT_EQ(d.next().flag, 1);
    const Answer l = d.exchange(0x10);
    // The header gives the time 00:02:16 and mode 2, followed by the four subheader bytes.
    EXPECT_EQ(l.bytes, (Bytes{0x00, 0x02, 0x16, 0x02, 0x00, 0x00, 0x08, 0x00}));
    const Answer p = d.exchange(0x11);  // reading: the next position, track 1
    EXPECT_EQ(p.bytes, (Bytes{0x01, 0x01, 0x00, 0x00, 0x17, 0x00, 0x02, 0x17}));
}

TEST_F(Controller, DiscChangeOpensTheLidForTwoSecondsAndGetstatReportsIt)
{
    d.init(disc.cue);
    const char* roster[] = {disc.cue.c_str(), data_only.c_str()};
    cdrom_disc_roster_set(roster, 2, 1);
    ASSERT_EQ(cdrom_disc_roster_count(), 2);
    // Disc numbers start at 1, so 0 and 3 both lie outside a roster of two. A refused number must
    // leave the selection as it was.
    EXPECT_EQ(cdrom_disc_select(0), 0);
    EXPECT_EQ(cdrom_disc_select(3), 0);
    EXPECT_EQ(cdrom_disc_selected(), 1);

    const uint64_t opened = d.now();
    ASSERT_EQ(cdrom_disc_select(2), 1);
    EXPECT_EQ(savestate_disc_scope(), 2);
    EXPECT_EQ(d.flag(), 5);
    EXPECT_EQ(d.response(), (Bytes{0x11, 0x08}));
    d.ack();
    EXPECT_EQ(cdrom_has_disc(), 0);
    EXPECT_EQ(d.exchange(0x01).bytes, (Bytes{0x11}));
    EXPECT_EQ(d.exchange(0x06).flag, 5);

    // Any cycles already spent since the lid opened are subtracted, so this stops exactly one
    // cycle before the lid closes.
    d.run(opened + 67737600 - d.now() - 1);
    EXPECT_EQ(cdrom_has_disc(), 0);
    d.run(1);
    EXPECT_EQ(cdrom_has_disc(), 1);
    // The shell bit stays until the first Getstat after the close.
    EXPECT_EQ(d.exchange(0x01).bytes, (Bytes{0x12}));
    EXPECT_EQ(d.exchange(0x01).bytes, (Bytes{0x02}));
    EXPECT_EQ(d.exchange(0x13).bytes, (Bytes{0x02, 0x01, 0x01}));  // the one-track disc
    EXPECT_EQ(cdrom_disc_selected(), 2);
}

TEST_F(Controller, LidOpenWaitsForTheFlagToClear)
{
    d.init(disc.cue);
    d.send(0x01);  // INT3 left unacknowledged
    debug_force_cd_reinsert();
    EXPECT_EQ(d.flag(), 3);
    // The lid event must not overwrite the answer that is still waiting to be read.
    EXPECT_EQ(d.response(), (Bytes{0x02}));
    d.ack();
    EXPECT_EQ(d.flag(), 5);  // presented on the acknowledge
    EXPECT_EQ(d.response(), (Bytes{0x11, 0x08}));
}

TEST_F(Controller, RosterKeepsEightUsablePathsAndScopesOneDiscSetsToZero)
{
    d.init(disc.cue);
    const std::string long_path(1024, 'x');
    const char* paths[] = {nullptr, long_path.c_str(), "a", "b", "c", "d", "e", "f", "g", "h", "i"};
    // The null and the 1,024-character path are skipped without using a slot, so "a" becomes disc
    // 1. Eight paths fill the roster and "i" is dropped; the selected number 9 is then out of
    // range and becomes 0.
    cdrom_disc_roster_set(paths, 11, 9);
    EXPECT_EQ(cdrom_disc_roster_count(), 8);
    EXPECT_STREQ(cdrom_disc_roster_path(1), "a");
    EXPECT_STREQ(cdrom_disc_roster_path(8), "h");
    EXPECT_EQ(cdrom_disc_roster_path(9), nullptr);
    EXPECT_EQ(cdrom_disc_selected(), 0);

    const char* one[] = {disc.cue.c_str()};
    cdrom_disc_roster_set(one, 1, 1);
    // A scope other than 0 is set first, so the 0 found later must have been written by the
    // selection.
    savestate_set_disc_scope(7);
    ASSERT_EQ(cdrom_disc_select(1), 1);
    d.ack();
    EXPECT_EQ(savestate_disc_scope(), 0);
    EXPECT_EQ(cdrom_mounted_track_count(), 2);
    EXPECT_EQ(cdrom_mounted_sector_count(), disc.leadout());

    // A path that no longer opens leaves the drive without a disc.
    const std::string gone = tmp.file("gone.bin");
    const char* missing[] = {gone.c_str()};
    cdrom_disc_roster_set(missing, 1, 1);
    EXPECT_EQ(cdrom_disc_select(1), 0);
    EXPECT_EQ(cdrom_disc_selected(), 0);
    // Even the failed selection raises the lid interrupt, which has to be acknowledged before
    // Getstat can answer. Running the full two seconds then shows that closing the lid brings no
    // disc back.
    d.ack();
    d.run(67737600);
    EXPECT_EQ(cdrom_has_disc(), 0);
    EXPECT_EQ(d.exchange(0x01).bytes, (Bytes{0x10}));
}

}  // namespace
