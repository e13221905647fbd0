// When captures are written: the DMA load table, preserving code a CD-ROM
// DMA overwrites, the autocapture tick with its gates, retries and futility
// backoff (a fake clock, frame counter and code provider), and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "cdrom/crc32.h"
#include "cpu/dirty_ram_dispatch.h"
#include "debug/debug_server.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_loader.h"
#include "runtime/fntrace.h"
#include "runtime/memory.h"
#include "tests/capture/capture_kit.h"

namespace {

using qcap::executed;

// The game has started and a first CD-ROM DMA (into the kernel's low RAM,
// never executed) made capture active.
void active_capture(const std::string& path)
{
    qcap::reset_machine();
    overlay_capture_set_path(path.c_str());
    overlay_capture_set_enabled(1);
    fntrace_restore_game_started(1);
    const uint8_t b[4] = {1, 2, 3, 4};
    overlay_capture_on_dma(0x8000, 4, b);
}

TEST(CaptureTriggers, DmaLoadTableKeepsOneEntryPerAddress)
{
    qcap::reset_machine();
    overlay_capture_set_enabled(1);
    const std::vector<uint8_t> a(64, 0xAA), b(64, 0xBB);
    overlay_capture_on_dma(0x1000, 64, a.data());  // before the game starts: nothing
    int active = -1;
    overlay_autocapture_get_gates(&active, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(active, 0);
    EXPECT_EQ(overlay_capture_count(), 0u);
    fntrace_restore_game_started(1);
    overlay_capture_on_dma(0x1000, 0, a.data());  // empty: nothing
    EXPECT_EQ(overlay_capture_count(), 0u);
    overlay_capture_on_dma(0x1000, 64, a.data());
    overlay_autocapture_get_gates(&active, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(active, 1);
    overlay_capture_on_dma(0x1000, 64, a.data());
    EXPECT_EQ(overlay_capture_count(), 1u);
    // The region CRC is assembled from the entries starting inside it.
    std::vector<uint8_t> region(256, 0);
    std::copy(a.begin(), a.end(), region.begin() + 16);
    EXPECT_EQ(overlay_capture_get_region_crc(0x0FF0, 256), crc32_compute(region.data(), region.size()));
    overlay_capture_on_dma(0x1000, 64, b.data());  // new bytes replace the old
    std::copy(b.begin(), b.end(), region.begin() + 16);
    EXPECT_EQ(overlay_capture_get_region_crc(0x0FF0, 256), crc32_compute(region.data(), region.size()));
    EXPECT_EQ(overlay_capture_get_region_crc(0x1004, 256), crc32_compute(std::vector<uint8_t>(256).data(), 256));

    for (uint32_t i = 1; i < 4096; i++) overlay_capture_on_dma(0x2000 + i * 4, 4, a.data());
    EXPECT_EQ(overlay_capture_count(), 4096u);
    overlay_capture_on_dma(0x100000, 4, a.data());  // the 4097th address
    EXPECT_EQ(overlay_capture_count(), 4096u);
    EXPECT_EQ(overlay_capture_get_region_crc(0x100000, 4), crc32_compute(std::vector<uint8_t>(4).data(), 4));
    overlay_capture_on_dma(0x2004, 4, b.data());  // a known one still changes
    EXPECT_EQ(overlay_capture_get_region_crc(0x2004, 4), crc32_compute(b.data(), 4));
    overlay_capture_reset_for_test();
}

TEST(CaptureTriggers, ADmaOverPagesWithoutCodePreservesAndClearsNothing)
{
    qtest::TempDir dir;
    active_capture(dir.file("cap.json"));
    executed(0x40000);
    qcap::dispatched(0x61000, 1);
    overlay_capture_before_dma(0x80060000, 0x2000);
    overlay_capture_wait_pending();
    EXPECT_FALSE(std::filesystem::exists(dir.file("cap.json")));
    EXPECT_TRUE(qcap::executed_bit(0x40000));
    EXPECT_TRUE(qcap::dispatched_bit(0x61000));
    overlay_capture_reset_for_test();
}

TEST(CaptureTriggers, ADmaOverExecutedCodePreservesItAndAPageEachSide)
{
    qtest::TempDir dir;
    active_capture(dir.file("cap.json"));
    overlay_capture_configure_history(1, nullptr, "PRESERVE");
    for (uint32_t pc : {0x4E000u, 0x4F000u, 0x50000u, 0x51FFCu, 0x52000u, 0x53000u}) executed(pc);
    qcap::dispatched(0x50000, 1);
    qcap::dispatched(0x4F000, 0);
    overlay_capture_before_dma(0x80050000, 0x2000);  // pages 0x50 and 0x51
    // The incoming code starts clean; the neighbours keep their bits.
    EXPECT_FALSE(qcap::executed_bit(0x50000));
    EXPECT_FALSE(qcap::executed_bit(0x51FFC));
    EXPECT_FALSE(qcap::dispatched_bit(0x50000));
    EXPECT_FALSE(qcap::executed_page_bit(0x51000));
    EXPECT_TRUE(qcap::executed_bit(0x4F000));
    EXPECT_TRUE(qcap::dispatched_bit(0x4F000));
    EXPECT_TRUE(qcap::executed_bit(0x52000));
    overlay_capture_wait_pending();

    const qtest::Json caps = qcap::read_capture(dir.file("cap.json"));
    ASSERT_EQ(caps.items.size(), 1u);
    EXPECT_EQ(caps[0]["load_addr"].str, "0x8004F000");
    EXPECT_EQ(caps[0]["size"].num, 4 * 4096 + 4);
    EXPECT_EQ(caps[0]["dispatch_entry_pcs"].items.size(), 2u);
    const std::vector<std::string> lines = qcap::lines_of(dir.file("overlay_captures.addendum.jsonl"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"reason\":\"preserve-outgoing\""), std::string::npos);
    overlay_capture_reset_for_test();
}

// --- Autocapture with a fake clock and provider ---

uint64_t s_ms = 1;
uint64_t fake_ms() { return s_ms; }
int s_accept = 1, s_busy = 0, s_requests = 0;
std::vector<uint64_t> s_request_frames;
int fake_request()
{
    s_requests++;
    s_request_frames.push_back(s_frame_count);
    return s_accept;
}
int fake_busy() { return s_busy; }
const PsxCodeProvider s_provider = {"fake", nullptr, fake_request, fake_busy, nullptr};
const PsxCodeProvider* fake_provider() { return &s_provider; }
const PsxCodeProvider* no_provider() { return nullptr; }
int s_loading = 0;
int fake_loading() { return s_loading; }

struct Gates {
    int active, write_state, job, request_pending;
    uint32_t job_retries, attempts;
};
Gates gates()
{
    Gates g{};
    overlay_autocapture_get_gates(&g.active, &g.write_state, &g.job, &g.job_retries, &g.request_pending,
                                  &g.attempts);
    return g;
}

// Capture active, autocapture on, the fakes in place, frame 1000.
void autocapture(const std::string& path)
{
    active_capture(path);
    overlay_autocapture_set_clock_for_test(fake_ms);
    overlay_autocapture_set_provider_for_test(fake_provider);
    overlay_autocapture_set_cd_loading_for_test(fake_loading);
    overlay_autocapture_set_enabled(1);
    s_ms = 1;
    s_accept = 1;
    s_busy = 0;
    s_requests = 0;
    s_loading = 0;
    s_request_frames.clear();
    s_frame_count = 1000;
    g_dirty_ram_insns_run = 0;
    g_dirty_window_dispatches = 0;
    executed(0x40000);
}

// The interpreter ran enough since the last sample.
void busy_interpreter() { g_dirty_ram_insns_run += 100000; }

// The writer runs at a low priority, so a loaded host may keep it waiting.
void wait_written()
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (gates().write_state == 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(gates().write_state, 2);
}

void tick_at(uint64_t frame)
{
    s_frame_count = frame;
    overlay_autocapture_tick();
}

std::atomic<bool> s_hold{false};
uint64_t held_hash(const void*, size_t)
{
    while (s_hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0x5EED;
}

TEST(Autocapture, GatesEndTheTickInOrder)
{
    qtest::TempDir dir;
    autocapture(dir.file("cap.json"));
    overlay_autocapture_set_enabled(0);
    tick_at(1000);
    EXPECT_STREQ(overlay_autocapture_gate_name(), "disabled");
    overlay_autocapture_set_enabled(1);
    tick_at(1001);  // 1001 frames and 1 ms since the (never taken) sample at 0
    EXPECT_STREQ(overlay_autocapture_gate_name(), "none");
    EXPECT_EQ(gates().write_state, 0);  // too little activity: no snapshot
    tick_at(1002);
    EXPECT_STREQ(overlay_autocapture_gate_name(), "interval");

    // A snapshot whose writer is held: the writer is busy.
    s_hold = true;
    overlay_capture_set_hash_for_test(held_hash);
    busy_interpreter();
    tick_at(1121);
    EXPECT_STREQ(overlay_autocapture_gate_name(), "none");
    EXPECT_EQ(gates().write_state, 1);
    EXPECT_FALSE(qcap::executed_bit(0x40000));  // the bitmaps start afresh
    tick_at(1122);
    EXPECT_STREQ(overlay_autocapture_gate_name(), "write-busy");
    s_hold = false;
    wait_written();
    // Written: joined, and the compile requested (the provider is busy: pending).
    s_busy = 1;
    tick_at(1123);
    EXPECT_STREQ(overlay_autocapture_gate_name(), "write-join");
    EXPECT_EQ(gates().request_pending, 1);
    overlay_autocapture_set_enabled(0);  // a pending request comes before "disabled"
    tick_at(1124);
    EXPECT_STREQ(overlay_autocapture_gate_name(), "provider-pending");
    s_busy = 0;
    tick_at(1125);
    EXPECT_EQ(s_requests, 1);
    EXPECT_EQ(gates().request_pending, 0);
    uint64_t triggers = 0;
    overlay_autocapture_get_status(nullptr, &triggers, nullptr);
    EXPECT_EQ(triggers, 1u);
    EXPECT_EQ(overlay_autocapture_last_insns_delta(), 100000u);
    s_ms = 31;
    EXPECT_EQ(overlay_autocapture_ms_since_sample(), 30u);
    overlay_capture_reset_for_test();
}

TEST(Autocapture, NoSnapshotWhileTheDriveLoadsOrBelowTheActivityFloor)
{
    qtest::TempDir dir;
    autocapture(dir.file("cap.json"));
    g_dirty_ram_insns_run += 99999;
    g_dirty_window_dispatches += 127;
    tick_at(2000);
    EXPECT_EQ(gates().write_state, 0);
    s_loading = 1;
    busy_interpreter();
    tick_at(2200);
    EXPECT_EQ(gates().write_state, 0);
    s_loading = 0;
    g_dirty_window_dispatches += 128;  // dispatches alone are enough
    tick_at(2400);
    EXPECT_NE(gates().write_state, 0);  // writing, or already written
    wait_written();
    overlay_capture_reset_for_test();
}

// Runs ticks frame by frame from `from` until `until`, with the interpreter
// always busy; waits for every snapshot's writer. The frames at which
// snapshots started (a tick that starts one leaves the writer writing, or
// already done when this thread was held up before it looked).
std::vector<uint64_t> run_busy(uint64_t from, uint64_t until)
{
    std::vector<uint64_t> started;
    for (uint64_t f = from; f < until; f++) {
        busy_interpreter();
        const int before = gates().write_state;
        tick_at(f);
        if (before == 0 && gates().write_state != 0) {
            started.push_back(f);
            wait_written();
        }
    }
    return started;
}

TEST(Autocapture, UnchangedCodeWithoutNewCandidatesBacksOffTo128)
{
    qtest::TempDir dir;
    autocapture(dir.file("cap.json"));
    // The first snapshot has the code, the second none (the bitmaps were
    // cleared): both are compiled. From then on the same empty snapshot with
    // no new candidates is futile, and the spacing doubles.
    const std::vector<uint64_t> started = run_busy(1000, 1000 + 125000);
    uint32_t backoff = 0;
    uint64_t futile = 0;
    overlay_autocapture_get_futility(&backoff, &futile);
    EXPECT_EQ(backoff, 128u);
    EXPECT_EQ(s_requests, 2);
    ASSERT_GE(started.size(), 11u);
    std::vector<uint64_t> gaps;
    for (size_t i = 1; i < 11; i++) gaps.push_back(started[i] - started[i - 1]);
    // Samples come every 120 frames; a snapshot is taken at the first one
    // 300 frames after the last snapshot, or backoff x 300 frames after the
    // futile request at the join (the frame after the snapshot): 2, 4, ... 128.
    auto first_sample = [](uint64_t after) { return (after + 119) / 120 * 120; };
    std::vector<uint64_t> want = {first_sample(300), first_sample(300)};
    for (uint64_t b = 2; b <= 128; b *= 2) want.push_back(first_sample(1 + b * 300));
    want.push_back(first_sample(1 + 128 * 300));
    EXPECT_EQ(gaps, want);
    EXPECT_GE(gaps.back(), 38400u);
    EXPECT_EQ(futile, started.size() - 2);
    overlay_capture_reset_for_test();
}

TEST(Autocapture, RefusedRequestsAreRetriedAfterGrowingWaits)
{
    for (const bool with_provider : {true, false}) {
        SCOPED_TRACE(with_provider ? "refusing provider" : "no provider");
        qtest::TempDir dir;
        autocapture(dir.file("cap.json"));
        if (!with_provider) overlay_autocapture_set_provider_for_test(no_provider);
        s_accept = 0;
        busy_interpreter();
        tick_at(1000);
        wait_written();
        for (uint64_t f = 1001; f < 1500; f++) tick_at(f);
        const Gates g = gates();
        EXPECT_EQ(g.request_pending, 1);
        if (with_provider) {
            ASSERT_GE(s_request_frames.size(), 12u);
            std::vector<uint64_t> waits;
            for (size_t i = 1; i < 12; i++) waits.push_back(s_request_frames[i] - s_request_frames[i - 1]);
            EXPECT_EQ(waits, (std::vector<uint64_t>{6, 12, 18, 24, 30, 36, 42, 48, 54, 60, 60}));
        } else {
            // 6+12+...+60 = 330 frames, then every 60: 13 attempts by frame 1500.
            EXPECT_EQ(g.attempts, 13u);
        }
        overlay_capture_reset_for_test();
    }
}

TEST(Autocapture, AFailedWriteIsRetriedAndAtShutdownGoesToThePreserveWriter)
{
    qtest::TempDir dir;
    const std::string folder = dir.file("later");
    autocapture(folder + "/cap.json");  // its folder does not exist yet: writes fail
    busy_interpreter();
    tick_at(1000);
    wait_written();
    tick_at(1001);
    EXPECT_STREQ(overlay_autocapture_gate_name(), "write-join");
    EXPECT_EQ(gates().job_retries, 1u);
    tick_at(1006);
    EXPECT_STREQ(overlay_autocapture_gate_name(), "write-retry");
    EXPECT_EQ(gates().write_state, 0);
    tick_at(1007);  // 6 frames later the writer runs again
    wait_written();
    tick_at(1008);
    EXPECT_EQ(gates().job_retries, 2u);
    tick_at(1019);
    EXPECT_EQ(gates().write_state, 0);
    tick_at(1020);
    wait_written();
    tick_at(1021);
    EXPECT_EQ(gates().job_retries, 3u);

    // Shutdown with the job waiting: the preserve writer commits it once it can.
    std::filesystem::create_directory(folder);
    overlay_capture_configure_history(1, nullptr, "SHUT");
    overlay_autocapture_shutdown();
    EXPECT_EQ(gates().job, 1);
    overlay_capture_wait_pending();
    EXPECT_EQ(gates().job, 0);
    const qtest::Json caps = qcap::read_capture(folder + "/cap.json");
    ASSERT_EQ(caps.items.size(), 1u);
    EXPECT_EQ(caps[0]["load_addr"].str, "0x80040000");
    const std::vector<std::string> lines = qcap::lines_of(folder + "/overlay_captures.addendum.jsonl");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"reason\":\"preserve-outgoing\""), std::string::npos);
    overlay_capture_reset_for_test();
}

}  // namespace
