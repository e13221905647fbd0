// Requests and the safe-point executor on a machine without a guest, with the
// clock in the test's hand: refusals, the deferral of a save without a safe
// resume pc, the fallback pc, and loads that fail and leave the machine as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/scheduler.h"
#include "savestate/boot_state.h"
#include "savestate/host_osd.h"
#include "savestate/savestate.h"
#include "tests/savestate/state_kit.h"

using namespace qstate;

namespace {

// In milliseconds: the deferral test moves it from 1000 to 3000 to let two seconds pass without
// sleeping.
double s_now = 0;
double test_clock() { return s_now; }

// Runs the executor once with pc as the resume hint, 0 meaning no hint. The captured text is
// returned so that a test can also require silence by comparing with an empty string.
std::string poll(CPUState& cpu, uint32_t pc)
{
    testing::internal::CaptureStderr();
    savestate_poll(&cpu, pc);
    return testing::internal::GetCapturedStderr();
}

// The text is a run of fields without enclosing braces, which is why the expected strings below
// have none.
std::string status()
{
    char s[160];
    savestate_status_json(s, sizeof s);
    return s;
}

// A machine with its slots in its own temporary directory and the clock replaced by s_now. The
// clock hook is global, so TearDown takes it out again; otherwise later tests would run on a clock
// that stands still.
struct Store : ::testing::Test {
    Machine m;
    void SetUp() override
    {
        boot_state_set_clock_for_test(test_clock);
        savestate_configure(m.dir.path().c_str(), kBios, kEntry, "openbios", 0);
    }
    void TearDown() override { boot_state_set_clock_for_test(nullptr); }
};

}  // namespace

TEST(SavestateRequests, RefusedWithoutAStoreOrForASlotPastEleven)
{
    // These requests have to come before savestate_configure below, as they need the state without
    // a store.
    testing::internal::CaptureStderr();
    EXPECT_EQ(savestate_request_save(0), 0);
    EXPECT_EQ(savestate_request_load(0), 0);
    EXPECT_EQ(savestate_request_load_blob_protocol("x", 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "savestate: not configured\nsavestate: not configured\nsavestate: load_blob — not configured\n");
    uint32_t ms = 0;
    EXPECT_STREQ(host_osd_last_notice(&ms), "Save states are not available yet");
    EXPECT_EQ(ms, 3000u);
    EXPECT_EQ(savestate_pending(), 0);

    const qtest::TempDir dir;
    savestate_configure(dir.path().c_str(), kBios, kEntry, "openbios", 0);
    testing::internal::CaptureStderr();
    // 12 and -1 lie just outside the valid slots 0 to 11. The blob requests that follow fail on a
    // length of 0 and on a null pointer. None of the four may leave a request pending.
    EXPECT_EQ(savestate_request_save(12), 0);
    EXPECT_EQ(savestate_request_load(-1), 0);
    EXPECT_EQ(savestate_request_load_blob_protocol("x", 0), 0);
    EXPECT_EQ(savestate_request_load_blob_protocol(nullptr, 4), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "silently";
    EXPECT_EQ(savestate_pending(), 0);

    // One pending request of either kind is pending.
    EXPECT_EQ(savestate_request_load(1), 1);
    EXPECT_EQ(savestate_pending(), 1);
    EXPECT_EQ(status(), "\"generation\":0,\"pending\":1,\"last_ok\":0,\"last_op\":\"load\",\"last_slot\":1");
    // Drops the pending load, so that the 1 read below can only come from the save.
    savestate_reset_for_test();
    savestate_configure(dir.path().c_str(), kBios, kEntry, "openbios", 0);
    EXPECT_EQ(savestate_request_save(1), 1);
    EXPECT_EQ(savestate_pending(), 1);
}

// Both kinds of load are turned down at the request itself, before any poll, so nothing is left
// for the executor to fail on.
TEST(SavestateRequests, LoadsNeedTheHleScheduler)
{
    setenv("PSX_HLE_SCHEDULER", "0", 1);
    const qtest::TempDir dir;
    savestate_configure(dir.path().c_str(), kBios, kEntry, "openbios", 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(savestate_request_load(0), 0);
    EXPECT_EQ(savestate_request_load_blob_protocol("x", 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot load states.\n"
              "savestate: load_blob requires the HLE scheduler\n");
    EXPECT_STREQ(host_osd_last_notice(nullptr), "Cannot load: this run uses the legacy thread scheduler");
    EXPECT_EQ(savestate_request_save(0), 1) << "saving does not need it";
}

TEST_F(Store, ASaveWithoutASafePcWaitsTwoSecondsThenFails)
{
    // An older file in the slot shows that a failed save does not overwrite or remove what was
    // there.
    qtest::write_file(slot_path(3), "the older save");
    // Zero rules out the CPU's own pc as the fallback, and the polls below give no usable hint, so
    // no source of a resume pc is left.
    m.cpu.pc = 0;
    m.cpu.gpr[31] = 0x80000080u;  // an exception vector is no resume pc
    s_now = 1000;
    ASSERT_EQ(savestate_request_save(3), 1);
    // Both messages end in the same fields, because nothing on the machine changes between the
    // first poll and the last.
    const std::string fields =
        "no safe resume PC (hint=0x00000000 cpu=0x00000000 compiled=0x00000000 last=0x00000000 sticky=0x00000000 "
        "ra=0x80000080 safe=1 site=0)\n";
    EXPECT_EQ(poll(m.cpu, 0), "savestate: deferring slot 3 — " + fields);
    // 2999 - 1000 = 1999 ms, one short of the limit; at 3000 the full 2000 ms are reached and the
    // next poll gives up.
    s_now = 2999;
    EXPECT_EQ(poll(m.cpu, 0), "") << "still waiting, said once";
    EXPECT_EQ(poll(m.cpu, 0x80000000u), "") << "a vector is no hint either";
    EXPECT_EQ(savestate_pending(), 1);
    s_now = 3000;
    EXPECT_EQ(poll(m.cpu, 0), "savestate: SAVE FAILED slot 3 — " + fields);
    EXPECT_EQ(savestate_pending(), 0);
    EXPECT_EQ(savestate_take_save_failed(), 1);
    EXPECT_EQ(savestate_take_save_failed(), 0) << "read and cleared";
    EXPECT_EQ(qtest::read_file(slot_path(3)), "the older save");
    // The generation has gone from 0 to 1 although the save failed: it counts finished requests,
    // not good ones.
    EXPECT_EQ(status(), "\"generation\":1,\"pending\":0,\"last_ok\":0,\"last_op\":\"save\",\"last_slot\":3");
    // Notices number the slots from 1, so slot 3 reads as slot 4 here, while the log lines keep
    // the index.
    EXPECT_STREQ(host_osd_last_notice(nullptr), "Save failed slot 4");
    EXPECT_EQ(poll(m.cpu, 0), "") << "a failed request is not retried";
}

TEST_F(Store, AHintOfZeroSavesAtTheCpuPcAndSaysSo)
{
    // An ordinary address that is no exception vector, so it can stand in when the hint is 0.
    m.cpu.pc = 0x80010040u;
    ASSERT_EQ(savestate_request_save(1), 1);
    const std::string err = poll(m.cpu, 0);
    EXPECT_EQ(err, "savestate: slot 1 resume_pc was 0 — using fallback pc=0x80010040\n"
                   "savestate: SAVED slot 1 @ pc=0x80010040 -> " +
                       slot_path(1) + "\n");
    EXPECT_EQ(savestate_last_save_pc(), 0x80010040u);
    const std::string file = qtest::read_file(slot_path(1));
    const std::vector<Section> s = sections_of(Bytes(file.begin(), file.end()));
    // The pc is the word at byte 128 of section 1, behind 32 words of 4 bytes. Reading it from the
    // file proves that the fallback was stored and not just reported.
    EXPECT_EQ(get32(find(s, 1)->data, 128), 0x80010040u) << "the image's pc";
    EXPECT_STREQ(host_osd_last_notice(nullptr), "Saved slot 2");

    // With a hint the hint is the pc, and the CPU's own pc need not match it.
    ASSERT_EQ(savestate_request_save(1), 1);
    // The CPU's pc is still 0x80010040 here, so 0x80010100 in the message can only be the hint.
    EXPECT_EQ(poll(m.cpu, 0x80010100u), "savestate: SAVED slot 1 @ pc=0x80010100 -> " + slot_path(1) + "\n");
    // Without a hint a pc other than the CPU's does not do.
    m.cpu.pc = 0x80000080u;
    // The return address now looks usable, yet the save is still deferred: it appears in the log
    // fields but is not taken as a resume pc.
    m.cpu.gpr[31] = 0x80010200u;
    ASSERT_EQ(savestate_request_save(1), 1);
    // rfind with position 0 matches only at the start of the text, so this checks the prefix and
    // leaves the fields after it open.
    EXPECT_EQ(poll(m.cpu, 0).rfind("savestate: deferring slot 1 — ", 0), 0u);
}

// Goes through a missing file, an image with an unusable pc, a device refusal and a bad blob on
// one machine. All are compared with the same snapshot, so an incomplete undo in one case would
// also fail the ones after it.
TEST_F(Store, FailedLoadsLeaveTheMachineAsItWas)
{
    m.cpu.pc = 0x80010000u;
    const Bytes before = machine_state(m.cpu);
    // Requests the load, polls once and checks the outcome. The text in then is searched for from
    // where want_err was found, which also fixes the order of the two messages.
    const auto load_fails = [&](int slot, const std::string& want_err, const std::string& then = "") {
        ASSERT_EQ(savestate_request_load(slot), 1);
        const std::string err = poll(m.cpu, 0x80010000u);
        const size_t at = err.find(want_err);
        EXPECT_NE(at, std::string::npos) << err;
        if (!then.empty()) {
            EXPECT_NE(err.find(then, at), std::string::npos) << err;
        }
        EXPECT_EQ(savestate_take_load_failed(), 1);
        EXPECT_EQ(savestate_take_load_completed(), 0);
        EXPECT_EQ(difference(machine_state(m.cpu), before), "") << want_err;
        EXPECT_EQ(savestate_pending(), 0);
    };

    // The request is accepted although the slot has no file; the failure only appears at the poll.
    load_fails(2, "boot_state: reject — missing " + slot_path(2) + "\nsavestate: LOAD FAILED slot 2 " + slot_path(2) +
                      "\n");
    EXPECT_STREQ(host_osd_last_notice(nullptr), "Load failed slot 3");

    // An image whose pc cannot be resumed is applied, then undone.
    CPUState nowhere = m.cpu;
    // The edits are made on a copy, so m.cpu still matches the snapshot. The value in register 8
    // marks the image: if it were applied and not undone, the comparison would show it.
    nowhere.pc = 0;
    nowhere.gpr[8] = 0x11111111u;
    const Bytes bad_pc = save(nowhere);
    ASSERT_EQ(savestate_write_slot(4, bad_pc.data(), bad_pc.size()), 1);
    load_fails(4, "savestate: LOAD FAILED slot 4 — resume pc=0x00000000 (null/undispatchable)\n");

    // A device that refuses a validated section part-way: undone as well.
    CPUState elsewhere = m.cpu;
    elsewhere.gpr[8] = 0x22222222u;
    const Bytes good = save(elsewhere);
    ASSERT_EQ(savestate_write_slot(5, good.data(), good.size()), 1);
    // Set only after the image has been saved and written, and before the poll inside load_fails
    // that is to meet the refusal.
    boot_state_refuse_apply_for_test(11);
    load_fails(5, "savestate: LOAD FAILED slot 5 " + slot_path(5) + "\n",
               "savestate: slot 5 was partly applied — restored the state from before the load\n");

    // A blob that is not an image.
    ASSERT_EQ(savestate_request_load_blob_protocol("not an image", 12), 1);
    const std::string err = poll(m.cpu, 0x80010000u);
    EXPECT_NE(err.find("boot_state: reject — missing_or_truncated\nsavestate: LOAD FAILED blob (12 bytes, "
                       "entry=80010000)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(difference(machine_state(m.cpu), before), "");
    // Three slot loads and the blob make a generation of 4, while last_slot still names the slot
    // load before the blob.
    EXPECT_EQ(status(), "\"generation\":4,\"pending\":0,\"last_ok\":0,\"last_op\":\"load\",\"last_slot\":5")
        << "a blob request leaves the status fields";
}

TEST(SavestateRequests, AGoodLoadWithoutARunLoopEndsTheRun)
{
    // The resume needs the scheduler's run loop; without one the run ends with
    // the scheduler's message rather than continuing in a half-resumed state.
    Machine m;
    const qtest::TempDir dir;
    savestate_configure(dir.path().c_str(), kBios, kEntry, "openbios", 0);
    // Set before the save, so that the image carries a pc that can be resumed; with 0 the load
    // would be undone as for slot 4 above.
    m.cpu.pc = 0x80010000u;
    const Bytes img = save(m.cpu);
    ASSERT_EQ(savestate_write_slot(0, img.data(), img.size()), 1);
    ASSERT_EQ(savestate_request_load(0), 1);
    // The poll runs in a child process, so the test itself outlives the end of the run. The
    // matched line shows that the load had succeeded before the run ended.
    EXPECT_DEATH(savestate_poll(&m.cpu, 0x80010000u), "savestate: LOADED slot 0 -> resuming pc=0x80010000");
}
