// The controller's diagnostics: the trace ring, the histories, the
// read-timing ring and its statistics, the last-sector copy and the logs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_diag.h"
#include "runtime/cycles.h"
#include "tests/kit/cdrom_harness.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"

namespace {

namespace kit = qtest::disc;
namespace cd = qtest::cd;
using cd::Drive;

// Every test begins with the kit disc mounted by one init, so the trace already holds an entry for
// that reset when the test body starts.
class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override
    {
        disc = kit::write_kit_disc(tmp.path());
        d.init(disc.cue);
    }
    // Sends Setloc, Setmode and ReadN in that order, so the target and the speed are in place when
    // the read is armed. The LBA is turned into a BCD time: 16 + 150 = 166, or 00:02:16. The first
    // answers are acknowledged on the way, and the first sector's INT1 is left to the caller.
    void start(int lba, uint8_t mode)
    {
        const int a = lba + 150;
        d.exchange(0x02, {cd::bcd(a / 4500), cd::bcd(a % 4500 / 75), cd::bcd(a % 75)});
        d.exchange(0x0E, {mode});
        d.exchange(0x06);
    }
    std::string stats()
    {
        char buf[4096];
        cdrom_timing_stats_json(buf, sizeof buf);
        return buf;
    }
    qtest::TempDir tmp;
    kit::KitDisc disc;
    Drive d;
};

TEST_F(Diagnostics, TraceRingWrapsAtItsSize)
{
    const CdromTraceEntry* t = nullptr;
    ASSERT_EQ(cdrom_debug_get_trace(&t), 1u);  // the reset
    EXPECT_EQ(t[0].kind, 'N');
    EXPECT_EQ(t[0].value2, 1);
    d.bank(1);  // a write: one entry
    for (int i = 0; i < 65535; i++) d.read(3);
    // The reset, the bank write and 65,535 reads make 65,537 entries for 65,536 slots. The newest,
    // with seq 65536, lands in slot 0 over the reset, and slot 1 still holds the write with seq 1.
    EXPECT_EQ(cdrom_debug_get_trace(&t), 65537u);
    EXPECT_EQ(t[0].seq, 65536u);
    EXPECT_EQ(t[0].kind, 'R');
    EXPECT_EQ(t[0].value, (int32_t)0x1F801803);
    EXPECT_EQ(t[0].value2, 0xE0);
    EXPECT_EQ(t[0].index_reg, 1);
    EXPECT_EQ(t[1].seq, 1u);
    EXPECT_EQ(t[1].kind, 'W');
    cdrom_debug_clear_trace();
    EXPECT_EQ(cdrom_debug_get_trace(&t), 0u);
    // Clearing wipes the entries as well as the count: this slot held seq 1 before.
    EXPECT_EQ(t[1].seq, 0u);
}

// Laps of register reads the lap skip repeats leave the ring as the reads
// themselves would: two reads a lap while a command's second response is
// pending (each entry counts its cycles down to it), runs long
// enough that the ring wraps over the older ones and many short ones, real
// reads between.
TEST_F(Diagnostics, RepeatedReadsLeaveTheEntriesTheReadsWould)
{
    const uint32_t addr[2] = {0x1F801803, 0x1F801800};
    // Long runs the ring wraps over, more short ones than are kept unwritten.
    std::vector<uint64_t> laps = {40000, 50, 15000};
    // With the two runs around them these make 304 runs. Each uses n + 2 cycles, 87,758 in all, so
    // the response due after 131,072 cycles is still pending at the last read.
    laps.insert(laps.end(), 300, 7);
    laps.push_back(30000);
    std::vector<CdromTraceEntry> ring[2];
    uint64_t count[2] = {0, 0};
    // The first pass performs each read and the second hands the laps to the repeat function. Both
    // start from a fresh init and the same cycle count, or the stored cycles could not match.
    for (int repeat = 0; repeat < 2; repeat++) {
        d.init(disc.cue);
        psx_cycle_count = 5000;
        d.send(0x0A);  // Init: the second response due 131,072 cycles on
        d.bank(1);
        for (uint64_t n : laps) {
            uint32_t value[2];
            uint64_t cycle[2];
            // One lap is always read for real, even in the second pass, since the repeat function
            // needs the values and cycles of a lap to copy.
            for (int i = 0; i < 2; i++) {  // the lap that is read
                cycle[i] = ++psx_cycle_count;
                value[i] = cdrom_read(addr[i]);
            }
            const uint64_t step = 1;
            if (repeat) {
                cdrom_trace_repeat_reads(addr, value, cycle, 2, n, step);
            } else {
                for (uint64_t j = 1; j <= n; j++)
                    for (int i = 0; i < 2; i++) {
                        psx_cycle_count = cycle[i] + j * step;
                        cdrom_read(addr[i]);
                    }
            }
            // Both passes leave the clock at the last read of the last lap, so the next run starts
            // from the same cycle whichever way the laps were made.
            psx_cycle_count = cycle[1] + n * step;
        }
        const CdromTraceEntry* t = nullptr;
        count[repeat] = cdrom_debug_get_trace(&t);
        // The ring is copied out because the next pass records into the same trace.
        ring[repeat].assign(t, t + CDROM_TRACE_ENTRIES);
    }
    ASSERT_EQ(count[0], count[1]);
    EXPECT_GT(count[0], (uint64_t)CDROM_TRACE_ENTRIES);
    // Whole entries are compared byte by byte, so a field that the repeat function leaves unset
    // shows up, and so would differing padding.
    for (size_t i = 0; i < ring[0].size(); i++)
        ASSERT_EQ(0, std::memcmp(&ring[0][i], &ring[1][i], sizeof(CdromTraceEntry))) << "slot " << i;
    EXPECT_GT(ring[0][0].pending_left, 0);
    // Two reads make a lap, so slots 0 and 2 hold the same register one lap apart. A lap lasts one
    // cycle, and the countdown drops by one.
    EXPECT_EQ(ring[0][0].pending_left, ring[0][2].pending_left + 1) << "a lap later";
}

TEST_F(Diagnostics, CommandHistoryHoldsParametersAndTheFirstResponse)
{
    d.exchange(0x19, {0x20});
    d.send(0x01);
    d.send(0x0F);  // queued behind the Getstat
    const CdromCommandRecord* h = nullptr;
    ASSERT_EQ(cdrom_debug_get_command_history(&h), 3u);
    EXPECT_EQ(h[0].kind, 'C');
    EXPECT_EQ(h[0].cmd, 0x19);
    EXPECT_EQ(h[0].param_count, 1);
    EXPECT_EQ(h[0].params[0], 0x20);
    EXPECT_EQ(h[0].response_count, 4);
    EXPECT_EQ(h[0].response[3], 0xC0);
    // The queued command gets its own record when it is written, before it has run, and that
    // record keeps the flag 3 that held it back.
    EXPECT_EQ(h[2].kind, 'Q');
    EXPECT_EQ(h[2].cmd, 0x0F);
    EXPECT_EQ(h[2].irq_flag, 3);
    cdrom_debug_clear_command_history();
    EXPECT_EQ(cdrom_debug_get_command_history(&h), 0u);
}

TEST_F(Diagnostics, SectorHistoryAndLastSectorCopy)
{
    start(16, 0x80);
    d.next();
    const CdromSectorRecord* s = nullptr;
    ASSERT_EQ(cdrom_debug_get_sector_history(&s), 1u);
    EXPECT_EQ(s[0].lba, 16);
    EXPECT_EQ(s[0].bytes, 2048);
    EXPECT_EQ(s[0].have_raw, 1);
    EXPECT_EQ(s[0].sector_mode, 2);
    EXPECT_EQ(s[0].subheader[2], 0x08);
    EXPECT_EQ(s[0].delivered, 1);
    EXPECT_EQ(s[0].kept, 128);
    // Sector 16 of an ISO 9660 image starts with a type byte followed by "CD001", so byte 1 is
    // 'C'. Only the first 128 of the 2,048 bytes are kept in the history.
    EXPECT_EQ(s[0].data[1], 'C');

    uint8_t buf[2340];
    CdromLastSectorInfo info{};
    // A copy that reaches past the end is cut: 2,048 - 2,000 leaves 48 of the 100 bytes asked for.
    // Starting right at the end gives 0.
    EXPECT_EQ(cdrom_debug_copy_last_sector(2000, 100, buf, &info), 48u);
    EXPECT_EQ(info.last_sector_lba, 16);
    EXPECT_EQ(info.last_sector_size, 2048);
    EXPECT_EQ(info.slot_unread, 1);
    EXPECT_EQ(cdrom_debug_copy_last_sector(2048, 10, buf, nullptr), 0u);
    EXPECT_EQ(cdrom_debug_copy_last_sector(0, 10, nullptr, &info), 0u);
    EXPECT_EQ(cdrom_debug_copy_last_sector(0, 5, buf, nullptr), 5u);
    EXPECT_EQ(buf[1], 'C');
}

TEST_F(Diagnostics, EmptyStatisticsWindowReportsZeros)
{
    cdrom_timing_reset();
    const std::string s = stats();
    EXPECT_EQ(s.find("\"stream_starts\":0,\"records\":0,\"dropped\":0,\"data_sectors\":0,"), 0u) << s;
    EXPECT_NE(s.find("\"late_bins\":[0,0,0,0,0]"), std::string::npos);
    EXPECT_NE(s.find("\"data_span_cycles\":0,\"window_cycles\":0,"), std::string::npos);
    EXPECT_NE(s.find("\"latency_upper_cycles\":0"), std::string::npos);
    char small[8];
    // The return value is the full length needed, while the buffer gets seven characters and the
    // terminator.
    EXPECT_GT(cdrom_timing_stats_json(small, sizeof small), 8);  // snprintf semantics
    EXPECT_EQ(std::string(small), "\"stream");
    EXPECT_EQ(cdrom_timing_stats_json(nullptr, 100), 0);
}

TEST_F(Diagnostics, TimingRingKeepsTheLast4096RecordsAndCountsDelays)
{
    cdrom_set_speed(0);
    cdrom_set_instant_rate(4096);
    start(0, 0x80);
    for (int i = 0; i < 4100; i++) {
        d.run_until_flag();
        d.run(5000);  // the INT1 reaches the interrupt controller
        d.ack();
        // A restart after every 300 sectors happens 13 times in 4,100 rounds. With the first start
        // that makes the 14 counted in the statistics below.
        if (i % 300 == 299) start(0, 0x80);  // stay inside the image
    }
    const uint64_t total = cdrom_timing_total();
    ASSERT_GE(total, 4100u);
    CdromTimingRecord r;
    // Records are asked for by their running number. The ring holds the last 4,096, so total -
    // 4096 is the oldest still there, the one before it has been overwritten, and total itself is
    // not written yet.
    EXPECT_EQ(cdrom_timing_record(total - 4097, &r), 0);
    EXPECT_EQ(cdrom_timing_record(total - 4096, &r), 1);
    EXPECT_EQ(r.seq, total - 4096);
    EXPECT_EQ(cdrom_timing_record(total, &r), 0);
    EXPECT_EQ(cdrom_timing_record(total - 1, &r), 1);
    EXPECT_EQ(r.flags, CDROM_TIMING_DELIVERED | CDROM_TIMING_SET | CDROM_TIMING_RAISED);
    EXPECT_EQ(r.set_cycle, r.service_cycle);
    // The flag is set in the cycle the sector is served; the interrupt controller sees it 5,000
    // cycles later, which is why the loop runs that long before it acknowledges.
    EXPECT_EQ(r.raise_cycle, r.service_cycle + 5000);

    const std::string s = stats();
    EXPECT_NE(s.find("\"records\":" + std::to_string(total) + ",\"dropped\":" + std::to_string(total - 4096) +
                     ",\"data_sectors\":4096,"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("\"arm_delay_avg\":0,\"arm_delay_max\":0,\"intc_exposed\":4096,\"exposure_delay_avg\":5000"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("\"read_start_count\":14,"), std::string::npos) << s;
}

TEST_F(Diagnostics, DebugStateAndDmaTrace)
{
    // The variable is set after SetUp has initialised the drive. Nothing here removes it, so it
    // stays set for tests that run later in the same process.
    setenv("PSX_CD_DMA_TRACE", "1", 1);
    start(16, 0x80);
    d.run_until_flag();
    CdromDebugState st;
    cdrom_debug_snapshot(&st);
    EXPECT_EQ(st.irq_flag, 1);
    EXPECT_EQ(st.reading, 1);
    // One double speed sector period: 33,868,800 cycles a second divided by 150 sectors.
    EXPECT_EQ(st.read_delay, 225792);
    EXPECT_EQ(st.irq_present_left, 5000);
    EXPECT_EQ(st.last_sector_lba, 16);
    EXPECT_EQ(st.has_disc, 1);
    EXPECT_EQ(st.slot_count, 2048);
    cdrom_debug_snapshot(nullptr);

    d.ack();
    d.request(0x80);
    const uint32_t w = cdrom_dma_read();
    const CdromTraceEntry* t = nullptr;
    const uint64_t n = cdrom_debug_get_trace(&t);
    // The count runs on while the ring has 65,536 slots, so the newest entry is found at the last
    // number masked with 0xFFFF.
    const CdromTraceEntry& e = t[(n - 1) & 0xFFFF];
    EXPECT_EQ(e.kind, 'D');
    EXPECT_EQ((uint32_t)e.value2, w);
    EXPECT_EQ(e.extra, 4);
    // One DMA word takes four bytes from the sector, so the position has moved from 0 to 4.
    EXPECT_EQ(e.slot_pos, 4);
}

TEST_F(Diagnostics, ReadStartLogLine)
{
    setenv("PSX_RB_CD_BISECT", "1", 1);
    testing::internal::CaptureStderr();
    start(16, 0x80);
    const std::string err = testing::internal::GetCapturedStderr();
    // The first sector is armed with 451,584 cycles, two periods of 225,792, although mode 80 asks
    // for double speed.
    EXPECT_NE(err.find("quarrin: rb cd-bisect ReadN-arm cyc=0 csv=0 rd0=451584 mode=80 div=1 cmd=06 lba=16 "
                       "seek=00:02:16 irq_f=00 present_d=5000\n"),
              std::string::npos)
        << err;
}

}  // namespace
