// The read stream: sector timing at each speed, the data-ready interrupt and
// its deferral, sector delivery by register and by DMA, and unreadable sectors.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_diag.h"
#include "cdrom/sector_codes.h"
#include "tests/kit/cdrom_harness.h"
#include "tests/kit/chd_kit.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"

namespace {

namespace kit = qtest::disc;
using qtest::cd::Answer;
using qtest::cd::Drive;
using Bytes = std::vector<uint8_t>;

// Holds one data track in two forms, as user bytes and as the raw image on disk. Tests mount an
// image themselves with `d.init`, since some use another image or mount several times.
class ReadStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        user = kit::kit_data_track();
        raw = kit::encode_mode2_form1(user, 0);
        raw_path = tmp.file("data.bin");
        qtest::write_file(raw_path, raw);
    }
    // Setloc to an LBA, Setmode, ReadN; returns when the INT3 is acknowledged.
    void start(int lba, uint8_t mode)
    {
        // Setloc takes absolute time, 150 sectors ahead of the LBA: LBA 16 becomes 166, or
        // 00:02:16.
        const int a = lba + 150;
        d.exchange(0x02, {qtest::cd::bcd(a / 4500), qtest::cd::bcd(a % 4500 / 75), qtest::cd::bcd(a % 75)});
        d.exchange(0x0E, {mode});
        const Answer r = d.exchange(0x06);
        ASSERT_EQ(r.flag, 3);
        ASSERT_EQ(r.bytes, (Bytes{0x22}));
    }
    Bytes dma_sector()
    {
        // Sets the data request first, then takes each word low byte first. The loop also ends
        // when no more data are ready, so a short sector shows as a size mismatch in the caller.
        d.request(0x80);
        Bytes out;
        const uint32_t words = cdrom_dma_sector_word_count();
        for (uint32_t i = 0; i < words && cdrom_dma_ready(); i++) {
            const uint32_t w = cdrom_dma_read();
            for (int b = 0; b < 4; b++) out.push_back((uint8_t)(w >> (8 * b)));
        }
        return out;
    }
    Bytes user_bytes(int lba) const { return Bytes(user[(size_t)lba].begin(), user[(size_t)lba].end()); }

    qtest::TempDir tmp;
    std::vector<kit::UserSector> user;
    std::string raw, raw_path;
    Drive d;
};

// Counted in CPU cycles at 33,868,800 a second: 150 sectors a second give a period of 225,792, and
// 75 give 451,584. The first sector takes two periods.
struct SpeedCase {
    uint8_t mode;
    uint64_t first, period;
};

TEST_F(ReadStream, FirstSectorAfterTwoPeriodsThenOnePerPeriodAndDmaDeliversTheImage)
{
    for (const SpeedCase c : {SpeedCase{0x80, 451584, 225792}, SpeedCase{0x00, 903168, 451584}}) {
        SCOPED_TRACE(c.mode);
        d.init(raw_path);
        start(16, c.mode);
        uint64_t t = d.now();
        EXPECT_EQ(d.run_until_flag(), c.first);
        EXPECT_EQ(d.flag(), 1);
        EXPECT_EQ(d.response(), (Bytes{0x22}));
        // Line 2 follows after the presentation delay.
        d.clear_line2();
        // The flag is up at once but the line rises exactly 5,000 cycles later, so it must still
        // be low at 4,999.
        d.run(4999);
        EXPECT_FALSE(d.line2());
        d.run(1);
        EXPECT_TRUE(d.line2());
        d.ack();
        EXPECT_EQ(cdrom_dma_sector_word_count(), 512u);
        EXPECT_EQ(dma_sector(), user_bytes(16));
        // A drained slot is not ready, and reading on gives 0 and not the sector again.
        EXPECT_EQ(cdrom_dma_ready(), 0);
        EXPECT_EQ(cdrom_dma_read(), 0u);

        // The 5,000 cycles run above have passed since the flag rose; taking them off gives the
        // moment of that interrupt.
        t = d.now() - 5000;
        for (int lba = 17; lba <= 19; lba++) {
            // Sectors are timed from interrupt to interrupt and not from the acknowledge. At
            // double speed the first wait is 225,792 - 5,000 = 220,792.
            const uint64_t expect = c.period - (d.now() - t);
            EXPECT_EQ(d.run_until_flag(), expect);
            t = d.now();
            d.ack();
            EXPECT_EQ(dma_sector(), user_bytes(lba));
        }
        EXPECT_EQ(cdrom_get_delivered_lba(), 19);
        EXPECT_EQ(cdrom_data_read_active(), 1);
        EXPECT_EQ(cdrom_load_in_progress(), 1);
        CdromBurst b[2];
        ASSERT_EQ(cdrom_get_bursts(b, 2), 1);
        // LBAs 16 to 19 were delivered without a break, so they must form one burst of at least
        // four sectors.
        EXPECT_GE(b[0].sectors, 4);
        EXPECT_EQ(b[0].divisor, 1);
        d.exchange(0x09);
    }
}

TEST_F(ReadStream, RegisterReadsDrainTheSlotAndClearingTheRequestRewindsIt)
{
    d.init(raw_path);
    start(20, 0x80);
    d.next();
    d.request(0x80);
    // Eight bytes are taken and the slot is left partly read, which the status bit 0x40 still
    // shows.
    for (int i = 0; i < 8; i++) EXPECT_EQ(d.read(2), user[20][(size_t)i]);
    EXPECT_TRUE(d.status() & 0x40);
    d.request(0x00);
    EXPECT_FALSE(d.status() & 0x40);
    EXPECT_EQ(d.read(2), 0);  // no request
    // The request is set again inside the helper, and the sector comes from byte 0 and not from
    // byte 8, where the reads stopped.
    Bytes whole = dma_sector();
    EXPECT_EQ(whole, user_bytes(20));
    EXPECT_FALSE(d.status() & 0x40);
}

TEST_F(ReadStream, SectorsDueBeforeTheAcknowledgeAreDeferredAndTheOlderOneIsLost)
{
    d.init(raw_path);
    start(30, 0x80);
    ASSERT_EQ(d.run_until_flag(), 451584u);
    d.response();
    // Sector 31 is deferred behind the waiting INT1 for sector 30, then sector 32 takes its place.
    // That makes two deferrals, one loss and one still pending.
    d.run(2 * 225792);  // two sectors arrive while INT1 waits
    CdromDebugState s;
    cdrom_debug_snapshot(&s);
    EXPECT_EQ(s.int1_pended, 2u);
    EXPECT_EQ(s.int1_lost, 1u);
    EXPECT_EQ(s.pending_dataready, 1);

    d.ack();
    EXPECT_EQ(d.flag(), 0);
    d.clear_line2();
    EXPECT_EQ(d.run_until_flag(), 500u);  // the deferred INT1, 500 cycles after the acknowledge
    EXPECT_EQ(d.response(), (Bytes{0x22}));
    d.run(4999);
    EXPECT_FALSE(d.line2());
    d.run(1);
    EXPECT_TRUE(d.line2());
    d.ack();
    EXPECT_EQ(dma_sector(), user_bytes(32));  // only the newest is answered

    uint64_t lost_records = 0;
    // Goes through the records from the first one on, so it needs them all to be still held; the
    // assertion stops the test if one is gone.
    for (uint64_t q = 0; q < cdrom_timing_total(); q++) {
        CdromTimingRecord r;
        ASSERT_EQ(cdrom_timing_record(q, &r), 1);
        if (r.flags & CDROM_TIMING_LOST) lost_records++;
    }
    EXPECT_EQ(lost_records, 1u);
}

// The period is the real one over the divisor: 225792 / 2 = 112896. Divisor 0 uses the rate:
// 564480 / 32 = 17640, while 564480 / 4096 would be 137 and is raised to 500. Modes 0xC0 and 0x88
// keep the real 225,792 in spite of divisor 0.
struct PeriodCase {
    int divisor, rate;
    uint8_t mode;
    uint64_t period;
};

TEST_F(ReadStream, SpeedDivisorInstantBudgetAndStreamingModes)
{
    const PeriodCase cases[] = {
        {2, 32, 0x80, 112896}, {4, 32, 0x00, 112896}, {0, 32, 0x80, 17640},  {0, 4096, 0x80, 500},
        {0, 32, 0xC0, 225792}, {0, 32, 0x88, 225792}, {0, 1, 0x80, 564480},
    };
    for (const PeriodCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.divisor << "/" << c.rate << "/" << (int)c.mode);
        d.init(raw_path);
        cdrom_set_speed(c.divisor);
        cdrom_set_instant_rate(c.rate);
        start(40, c.mode);
        const uint64_t first = d.run_until_flag();
        // The first sector comes at real speed whatever the divisor; only the ones after it are
        // sped up.
        EXPECT_EQ(first, (c.mode & 0x80) ? 451584u : 903168u);
        d.ack();
        const uint64_t t = d.now();
        d.run_until_flag();
        EXPECT_EQ(d.now() - t, c.period);
        d.ack();
    }
    // The last case left the rate at 1. Larger values than 4096 are cut to it.
    EXPECT_EQ(cdrom_get_instant_rate(), 1);
    cdrom_set_instant_rate(100000);
    EXPECT_EQ(cdrom_get_instant_rate(), 4096);
}

TEST_F(ReadStream, GameDivisorAppliesOnceTheGameStarts)
{
    d.init(raw_path);
    cdrom_set_game_speed(0);
    cdrom_set_instant_rate(4096);
    start(40, 0x80);
    d.next();
    uint64_t t = d.now();
    d.next();
    EXPECT_EQ(d.now() - t, 225792u);  // boot reads run at real speed
    cdrom_notify_game_started();
    d.next();  // scheduled before the switch
    t = d.now();
    d.next();
    // The game's divisor of 0 now applies, and at this rate the period sits at its floor of 500
    // cycles.
    EXPECT_EQ(d.now() - t, 500u);
}

TEST_F(ReadStream, AcceleratedStreamWaitsForTheGuestBeforeDeferring)
{
    d.init(raw_path);
    cdrom_set_speed(0);
    cdrom_set_instant_rate(4096);
    start(50, 0x80);
    ASSERT_NE(d.run_until_flag(), UINT64_MAX);
    // At 500 cycles a sector, hundreds would have come due by now. The stream holds back and
    // counts waits, so nothing is deferred.
    d.run(200000);  // the guest sits on the INT1: no sector is lost yet
    CdromDebugState s;
    cdrom_debug_snapshot(&s);
    EXPECT_EQ(s.int1_pended, 0u);
    EXPECT_GT(s.accel_consumer_waits, 0u);
    d.run(30000);
    cdrom_debug_snapshot(&s);
    // 230,000 cycles have now passed, a little over one real period of 225,792, and the stream no
    // longer waits.
    EXPECT_EQ(s.int1_pended, 1u);
}

TEST_F(ReadStream, WholeSectorModeDeliversTheRawSectorOrASynthesisedHeader)
{
    d.init(raw_path);
    start(16, 0xA0);
    d.next();
    // 585 words are 2,340 bytes, the raw sector without its 12 sync bytes.
    EXPECT_EQ(cdrom_dma_sector_word_count(), 585u);
    EXPECT_EQ(dma_sector(), Bytes(raw.begin() + 16 * 2352 + 12, raw.begin() + 17 * 2352));

    const std::string iso = tmp.file("data.iso");
    qtest::write_file(iso, kit::cooked_bytes(user));
    d.init(iso);
    start(16, 0xA0);
    d.next();
    // A cooked image has no bytes after the user data to give, so the transfer is 12 + 2,048 =
    // 2,060 bytes, or 515 words.
    EXPECT_EQ(cdrom_dma_sector_word_count(), 515u);
    // The made-up header is the sector's time 00:02:16 in BCD, mode 2 and eight zero subheader
    // bytes.
    Bytes expect = {0x00, 0x02, 0x16, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
    expect.insert(expect.end(), user[16].begin(), user[16].end());
    EXPECT_EQ(dma_sector(), expect);
}

// The user bytes a data read hands the guest do not depend on the image that
// holds them. A CHD made of an .iso stores its one MODE1 track cooked; its
// sectors come back with a Mode 1 header, whose data begin at byte 16, not 24.
TEST_F(ReadStream, EveryKindOfImageDeliversTheSameUserBytes)
{
    std::string log;
    const auto forms = qtest::chd::write_disc_forms(tmp.path(), user, &log);
    // A form that could not be made lowers the count, so it fails here with the log and is not
    // passed over.
    EXPECT_EQ(forms.size(), 5u) << log;
    for (const auto& form : forms) {
        d.init(form.path);
        start(16, 0x80);
        for (int lba = 16; lba < 20; lba++) {
            ASSERT_EQ(d.next().flag, 1) << form.name;
            EXPECT_EQ(dma_sector(), user_bytes(lba)) << form.name << " LBA " << lba;
        }
    }
}

TEST_F(ReadStream, UnreadableSectorsAreDeliveredAsZerosCountedAndReportedOnce)
{
    d.init(raw_path);
    // Cut after the drive has opened it, so the layout still promises the sectors that can no
    // longer be read.
    std::filesystem::resize_file(raw_path, 10 * 2352);  // the image shrinks under the drive
    testing::internal::CaptureStderr();
    start(20, 0x80);
    ASSERT_EQ(d.next().flag, 1);
    EXPECT_EQ(dma_sector(), Bytes(2048, 0));
    ASSERT_EQ(d.next().flag, 1);
    EXPECT_EQ(dma_sector(), Bytes(2048, 0));
    const std::string err = testing::internal::GetCapturedStderr();
    // Both sectors count, but the warning names only sector 20, at 20 + 150 = 170 or 00:02:20.
    EXPECT_EQ(cdrom_unreadable_sectors(), 2u);
    EXPECT_NE(err.find("cdrom: WARNING: sector 20 (00:02:20) could not be read"), std::string::npos) << err;
    EXPECT_EQ(err.find("sector 21"), std::string::npos) << err;

    // Sectors still in the image read normally.
    d.exchange(0x09);
    d.next();
    start(5, 0x80);
    d.next();
    EXPECT_EQ(dma_sector(), user_bytes(5));
    EXPECT_EQ(cdrom_unreadable_sectors(), 2u);
}

TEST_F(ReadStream, WarmRouteActivatesOnItsArmAndFirstEntryAndSetsTheRate)
{
    d.init(raw_path);
    const uint32_t list[] = {60, 80};
    // LBA 50 arms the route, the list holds its two entries and 64 is the instant rate it sets.
    cdrom_register_warm_route(50, list, 2, 64);
    cdrom_register_warm_route(-1, list, 2, 64);  // ignored
    cdrom_register_warm_route(51, list, 0, 64);  // ignored
    char json[1024];
    auto stats = [&] {
        cdrom_warm_route_stats_json(json, sizeof json);
        return std::string(json);
    };
    EXPECT_NE(stats().find("\"configured\":1,\"enabled\":1,\"armed\":0,\"active\":0,\"routes\":1"),
              std::string::npos);

    // 00:02:50 is absolute sector 200, so LBA 50.
    d.exchange(0x02, {0x00, 0x02, 0x50});  // LBA 50: armed
    EXPECT_NE(stats().find("\"armed\":1"), std::string::npos);
    start(60, 0x80);                                  // the first entry: active
    EXPECT_NE(stats().find("\"active\":1,\"routes\":1,\"active_route\":0,\"arm_lba\":50"), std::string::npos);
    d.exchange(0x02, {0x00, 0x02, 0x60});  // the same LBA again is no mismatch
    EXPECT_NE(stats().find("\"matches\":1,\"mismatches\":0"), std::string::npos);

    d.next();
    const uint64_t t = d.now();
    d.next();
    // The route alone speeds up the stream here: 564480 / 64 = 8,820 cycles, with no speed set by
    // the test.
    EXPECT_EQ(d.now() - t, 564480u / 64);

    // 00:03:00 is LBA 75, which is neither 60 nor 80, so the route ends and counts a mismatch.
    d.exchange(0x02, {0x00, 0x03, 0x00});  // off the route
    EXPECT_NE(stats().find("\"active\":0"), std::string::npos);
    EXPECT_NE(stats().find("\"mismatches\":1"), std::string::npos);
    EXPECT_NE(stats().find("\"sectors\":2"), std::string::npos);
}

}  // namespace
