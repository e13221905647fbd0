// The controller's savestate section: round trips in the middle of a read
// stream, refusal of damaged sections, the restore rules, and the load
// acceleration that follows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "runtime/cycles.h"
#include "tests/kit/cdrom_harness.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"

namespace {

namespace kit = qtest::disc;
namespace cd = qtest::cd;
using cd::Answer;
using cd::Drive;
using Bytes = std::vector<uint8_t>;

// Asks the controller for the section size before writing, so the buffer fits what
// cdrom_snapshot_write stores. Tests compare two results byte for byte to tell whether the state
// changed.
Bytes save()
{
    Bytes b(cdrom_snapshot_bytes());
    cdrom_snapshot_write(b.data());
    return b;
}

// Stores the value low byte first, as the section does. The cast to unsigned keeps the shifts well
// defined for negative values: -5 becomes FB FF FF FF.
void put32(Bytes& b, size_t at, int32_t v)
{
    for (int i = 0; i < 4; i++) b[at + (size_t)i] = (uint8_t)((uint32_t)v >> (8 * i));
}

int32_t get32(const Bytes& b, size_t at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= (uint32_t)b[at + (size_t)i] << (8 * i);
    return (int32_t)v;
}

// Gives each test its own kit disc in a temporary directory and a drive to play it. The tests call
// init themselves, since several need settings made around it or a second init later. The
// directory is declared first and so outlives the disc description and the drive.
class Snapshot : public ::testing::Test {
protected:
    void SetUp() override { disc = kit::write_kit_disc(tmp.path()); }
    void start(int lba, uint8_t mode)
    {
        // Setloc takes minute, second and frame in BCD with the 150-frame lead-in included. LBA 16
        // becomes 166, sent as 00 02 16. Setmode follows, and ReadN comes last so that it starts
        // with both the position and the mode in place.
        const int a = lba + 150;
        d.exchange(0x02, {cd::bcd(a / 4500), cd::bcd(a % 4500 / 75), cd::bcd(a % 75)});
        d.exchange(0x0E, {mode});
        d.exchange(0x06);
    }
    // What the guest sees over the next interrupts: when, which, the answer
    // and the first bytes of sector data, relative to the current cycle.
    std::vector<std::string> observe(int interrupts)
    {
        std::vector<std::string> out;
        // Times are kept relative to this point, so runs that begin at different absolute cycles
        // can give equal strings.
        const uint64_t t0 = d.now();
        for (int i = 0; i < interrupts; i++) {
            // With no further interrupt the list ends short, which the caller notices by checking
            // its size.
            if (d.run_until_flag() == UINT64_MAX) break;
            std::string s = std::to_string(d.now() - t0) + " int" + std::to_string(d.flag()) + ":";
            for (uint8_t b : d.response()) s += " " + std::to_string(b);
            d.ack();
            // Opens the data FIFO for twelve reads and closes it again below, so each entry starts
            // its data access with a new request.
            d.request(0x80);
            s += " |";
            for (int k = 0; k < 12; k++) s += " " + std::to_string(d.read(2));
            d.request(0x00);
            out.push_back(s);
        }
        return out;
    }
    qtest::TempDir tmp;
    kit::KitDisc disc;
    Drive d;
};

TEST_F(Snapshot, SectionIsAlways4935BytesAndOtherSizesAreRefused)
{
    d.init(disc.cue);
    EXPECT_EQ(cdrom_snapshot_bytes(), 4935u);
    Bytes b = save();
    EXPECT_EQ(cdrom_snapshot_read(nullptr, 4935), 0);
    EXPECT_EQ(cdrom_snapshot_read(b.data(), 4934), 0);
    b.push_back(0);
    EXPECT_EQ(cdrom_snapshot_read(b.data(), 4936), 0);
    // The vector now holds 4936 bytes, but the size passed is the exact one, so the same contents
    // are accepted.
    EXPECT_EQ(cdrom_snapshot_read(b.data(), 4935), 1);
}

TEST_F(Snapshot, FieldsSitAtTheirOffsets)
{
    d.init(disc.cue);
    // Values of 77 and 4 are easy to recognise at their offsets below.
    cdrom_set_instant_rate(77);
    cdrom_set_game_speed(4);
    start(16, 0x80);
    d.next();
    d.run_until_flag();  // second sector, INT1 left set
    d.send(0x1A);        // queued behind it
    d.send(0x19, {0x20});
    const Bytes b = save();
    EXPECT_EQ(b[0], 0);                    // index
    // The status is 0x02 for the motor plus 0x20 for reading.
    EXPECT_EQ(b[1], 0x22);                 // status
    EXPECT_EQ(b[3], 0x1F);                 // interrupt enable
    EXPECT_EQ(b[4], 1);                    // flag
    EXPECT_EQ(get32(b, 17), 5000);         // presentation delay
    EXPECT_EQ(get32(b, 61), 1);            // response count
    EXPECT_EQ(get32(b, 2413), 2048);       // slot byte count
    // Reading began at LBA 16, so the second sector is 17, and the read position further down
    // already points to 18.
    EXPECT_EQ(get32(b, 4757), 17);         // last sector LBA
    EXPECT_EQ(get32(b, 4761), 2048);       // last sector size
    EXPECT_EQ(b[4786], 1);                 // raw sector available
    EXPECT_EQ(b[4787], 2);                 // its mode byte
    // Kept in plain binary, although the command sent it as BCD 0x16, which would read as 22 here.
    EXPECT_EQ(b[4794], 16);                // Setloc sector
    EXPECT_EQ(get32(b, 4795), 16);         // Setloc LBA
    EXPECT_EQ(get32(b, 4803), 1);          // reading
    EXPECT_EQ(get32(b, 4815), 18);         // read sector
    EXPECT_EQ(b[4819], 0x80);              // mode
    EXPECT_EQ(b[4820], 0x06);              // read command
    // One sector at double speed: 33,868,800 CPU cycles per second divided by 150 sectors.
    EXPECT_EQ(get32(b, 4821), 225792);     // read delay
    EXPECT_EQ(get32(b, 4883), 1);          // active divisor
    EXPECT_EQ(get32(b, 4887), 4);          // game divisor
    EXPECT_EQ(get32(b, 4891), 77);         // instant rate
    EXPECT_EQ(b[4908], 0x19);              // queued command (replaced GetID)
    EXPECT_EQ(b[4909], 0x20);              // its parameter
    EXPECT_EQ(get32(b, 4925), 1);
    EXPECT_EQ(get32(b, 4929), 1);
}

TEST_F(Snapshot, RoundTripInTheMiddleOfAReadStreamReproducesWhatTheGuestSees)
{
    d.init(disc.cue);
    start(16, 0x80);
    d.next();                 // first sector consumed
    // The state is saved at an awkward moment on purpose: an interrupt pending, response and data
    // partly read, and a command waiting. Each of these has to survive the restore for the later
    // answers to match.
    d.run_until_flag();       // second sector arrives: leave it unacknowledged
    d.read(1);                // its response half read
    d.request(0x80);
    for (int i = 0; i < 100; i++) d.read(2);  // and its data partly read
    d.send(0x0D, {0x01, 0x02});               // queued behind the INT1
    d.run(1234);
    const Bytes state = save();
    const uint64_t saved_at = d.now();
    // Observing moves the drive on, so the section and the cycle count are taken before it.
    const std::vector<std::string> before = observe(6);
    ASSERT_EQ(before.size(), 6u);

    // A fresh drive at another point in guest time.
    d.init(disc.cue);
    // Moves the clock 5,000,000 cycles past the save. An event restored at its old absolute time
    // would then be long overdue and the observed delays would differ.
    psx_cycle_count = saved_at + 5000000;
    ASSERT_EQ(cdrom_snapshot_read(state.data(), (uint32_t)state.size()), 1);
    // Saving again comes before observing, which would change the state. Equality at a different
    // cycle count shows that the section does not depend on absolute time.
    EXPECT_EQ(save(), state);
    EXPECT_EQ(observe(6), before);
}

// Each case changes one field of a good section to a value outside its range, often just outside:
// interrupt flag 8 where three bits hold at most 7, or Setloc LBA -151 where -150 is already
// position 00:00:00.
TEST_F(Snapshot, DamagedSectionsAreRefusedWhole)
{
    d.init(disc.cue);
    start(16, 0x80);
    d.next();
    d.run(1000);
    const Bytes good = save();
    struct Damage {
        const char* what;
        size_t at;
        int width;  // 1 or 4
        int32_t value;
    };
    const Damage cases[] = {
        {"index", 0, 1, 4},
        {"irq enable", 3, 1, 0x20},
        {"irq flag", 4, 1, 8},
        {"present delay", 17, 4, -1},
        {"parameter count", 37, 4, 17},
        {"parameter count negative", 37, 4, -1},
        {"response read past count", 57, 4, 2},
        {"response count", 61, 4, 17},
        {"slot position", 2405, 4, -5},
        {"slot count", 2413, 4, -1},
        {"last sector size", 4761, 4, 2341},
        {"last sector LBA", 4757, 4, 0x7FFFFFF0},
        {"Setloc LBA", 4795, 4, -151},
        {"read minute", 4807, 4, 0x7FFFFFFF},
        {"read second", 4811, 4, -1},
        {"CD-DA track", 4832, 4, 100},
        {"CD-DA LBA", 4836, 4, 0x7FFFFFFF},
        {"reading flag", 4803, 4, 2},
        {"xa history", 4860, 4, 40000},
        {"speed divisor", 4883, 4, -1},
        {"instant rate", 4891, 4, 0},
        {"pending delay", 4900, 4, -7},
        {"queued parameter count", 4925, 4, 17},
        {"queued flag", 4929, 4, 3},
        {"deferred INT1 flag", 4933, 1, 2},
    };
    for (const Damage& c : cases) {
        // Starts from the good section each time, so a refusal can only come from the one damaged
        // field.
        Bytes bad = good;
        if (c.width == 1) bad[c.at] = (uint8_t)c.value;
        else put32(bad, c.at, c.value);
        EXPECT_EQ(cdrom_snapshot_validate(bad.data(), (uint32_t)bad.size()), 0) << c.what;
        EXPECT_EQ(cdrom_snapshot_read(bad.data(), (uint32_t)bad.size()), 0) << c.what;
        // The live state must still equal the good section, which shows that a refused read
        // applies nothing, not even the fields ahead of the bad one.
        EXPECT_EQ(save(), good) << c.what;
    }
}

// Unlike a negative count, which is refused, a slot count that is too large is accepted and the
// slot is emptied. Both the count of 3000 and the position of 10 come back as 0.
TEST_F(Snapshot, OversizedSlotCountRestoresAsAnEmptySlot)
{
    d.init(disc.cue);
    start(16, 0x80);
    d.next();
    Bytes b = save();
    ASSERT_EQ(get32(b, 2413), 2048);
    put32(b, 2413, 3000);
    put32(b, 2405, 10);
    ASSERT_EQ(cdrom_snapshot_read(b.data(), (uint32_t)b.size()), 1);
    // The data request has to be made first, because the checks below ask whether the drive offers
    // data once the guest wants it.
    d.request(0x80);
    EXPECT_EQ(cdrom_dma_ready(), 0);
    EXPECT_FALSE(d.status() & 0x40);
    const Bytes after = save();
    EXPECT_EQ(get32(after, 2413), 0);
    EXPECT_EQ(get32(after, 2405), 0);
}

// The closing time counts from the restore, not from the moment the lid was opened. The saved
// 1,000,000 cycles of waiting are not deducted: the disc is back exactly 67,737,600 cycles, or two
// seconds, after the restore.
TEST_F(Snapshot, StateSavedWithTheLidOpenClosesAFullLidPeriodAfterTheRestore)
{
    d.init(disc.cue);
    debug_force_cd_reinsert();
    d.next();  // the lid-open INT5
    d.run(1000000);
    const Bytes b = save();
    EXPECT_EQ(b[1], 0x11);
    d.run(67737600);  // the original lid has closed by now
    ASSERT_EQ(cdrom_has_disc(), 1);
    const uint64_t restored = d.now();
    ASSERT_EQ(cdrom_snapshot_read(b.data(), (uint32_t)b.size()), 1);
    EXPECT_EQ(cdrom_has_disc(), 0);
    // Stopping one cycle early and then running one more pins the closing to an exact cycle.
    d.run(67737600 - 1);
    EXPECT_EQ(cdrom_has_disc(), 0);
    d.run(1);
    EXPECT_EQ(cdrom_has_disc(), 1);
    EXPECT_EQ(d.now() - restored, 67737600u);
    // The first GetStat still reports the lid bit 0x10 beside the motor bit 0x02. Reading it
    // clears the bit, so the second answer is 0x02 alone.
    EXPECT_EQ(d.exchange(0x01).bytes, (Bytes{0x12}));
    EXPECT_EQ(d.exchange(0x01).bytes, (Bytes{0x02}));
}

TEST_F(Snapshot, LoadAccelerationCapsPendingDelaysForTheBoostPeriod)
{
    setenv("PSX_POST_LOAD_PROBE", "1", 1);
    d.init(disc.cue);
    // The exchange takes only the first response, which leaves the long second one pending for the
    // clamp to shorten.
    d.exchange(0x1E);  // ReadTOC: 30,000,000 cycles to its second response
    testing::internal::CaptureStderr();
    cdrom_accelerate_after_savestate();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cdrom: savestate clamped pending cmd=0x1E delay 30000000 -> 4096\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("cdrom: savestate boost armed for 180 vblanks (delay cap 4096)\n"), std::string::npos);
    EXPECT_EQ(cdrom_savestate_cd_wait_active(), 1);
    EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 180);
    const uint64_t t = d.now();
    EXPECT_EQ(d.next().flag, 2);
    EXPECT_EQ(d.now() - t, 4096u);
    // The wait ends once the capped response has arrived, while the boost goes on, as the next
    // vblank shows by returning 179.
    EXPECT_EQ(cdrom_savestate_cd_wait_active(), 0);

    // While the boost lasts each vblank caps a new read's first delay.
    start(20, 0x80);
    // The vblank call has to follow the start of the read, because it is what cuts the delay
    // already pending to 4096 cycles.
    EXPECT_EQ(cdrom_savestate_boost_vblank(), 179);
    const uint64_t r = d.now();
    EXPECT_EQ(d.next().flag, 1);
    EXPECT_EQ(d.now() - r, 4096u);
    // More calls than the 179 vblanks left, so the counter is also shown to stop at zero.
    for (int i = 0; i < 200; i++) cdrom_savestate_boost_vblank();
    EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 0);
    EXPECT_EQ(cdrom_savestate_cd_wait_active(), 0);
}

}  // namespace
