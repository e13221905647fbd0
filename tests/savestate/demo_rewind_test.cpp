// Rewind on the real guest: the demo booted on our BIOS, the frame noted at
// each vblank as the host frame does, captures taken at the interrupt
// checks' safe points. The cadence (with the movie rate and the open
// overlay), a load back to the third-newest snapshot, and snapshots that must
// load nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "runtime/exception.h"
#include "savestate/boot_state.h"
#include "savestate/host_osd.h"
#include "savestate/rewind.h"
#include "savestate/savestate.h"
#include "tests/savestate/demo_kit.h"
#include "tests/savestate/state_kit.h"

// The linker's --wrap option gives the unwrapped function this name. The last test calls it from
// inside its own safe-point callback, so it can look at the result of a load at once instead of
// waiting for the next safe point.
extern "C" void __real_psx_rewind_poll(CPUState* ctx, uint32_t pc);

using namespace qstate;

namespace {

// The environment is cleared first so that settings inherited from the shell cannot reach the
// configuration, and the setters run before psx_rewind_configure. The ASSERT at the end leaves
// only this helper, not the calling test; it stands after the stderr capture has ended, so a
// failure leaves no capture open.
void start_rewind(int interval)
{
    for (const char* v : {"PSX_REWIND", "PSX_REWIND_INTERVAL", "PSX_REWIND_FMV_INTERVAL", "PSX_REWIND_DEPTH"})
        unsetenv(v);
    psx_rewind_reset_for_test();
    psx_rewind_set_enabled(1);
    psx_rewind_set_depth(50);
    psx_rewind_set_interval(interval);
    testing::internal::CaptureStderr();
    const int on = psx_rewind_configure(qdemo::bios_checksum(), qdemo::kEntry);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(on, 1);
}

// Oldest first: index 0 is the earliest snapshot still held and count - 1 the newest.
std::vector<uint32_t> ticks()
{
    std::vector<uint32_t> t;
    for (uint32_t i = 0; i < psx_rewind_count(); i++) t.push_back(psx_rewind_tick_at(i));
    return t;
}

// Both ends are included: 1, 106, 15 appends 1, 16, 31, 46, 61, 76, 91, 106. A step of zero would
// never end.
void add_range(std::vector<uint32_t>& v, uint32_t first, uint32_t last, uint32_t step)
{
    for (uint32_t t = first; t <= last; t += step) v.push_back(t);
}

// Returns a copy, so the bytes can still be compared after a load has changed the ring; an index
// without an image gives an empty vector.
Bytes image_at(uint32_t index)
{
    uint64_t n = 0;
    const uint8_t* p = psx_rewind_image_at(index, &n);
    return p ? Bytes(p, p + n) : Bytes();
}

}  // namespace

// The vblank callback switches modes and notes frames, while the safe-point callback runs just
// before the poll that captures. What the callback sees is therefore the state before that poll,
// and a capture shows up at the following safe point.
TEST(DemoRewind, CapturesAtTheCadenceTheMovieRateAndSafePointsOnly)
{
    qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, qboot::demo_options(true));
    start_rewind(15);
    uint32_t frame = 0;
    std::vector<uint32_t> at_120, open_counts, open_frames;
    // A safe point where no capture may be taken leaves it due; the next takes it.
    int phase = 0;
    uint32_t held_count = 0, held_tick = 0;
    qdemo::on_safe_point([&](CPUState*, uint32_t) {
        // Tick 187 falls due at kit frame 217, because the open overlay kept 30 frames from being
        // counted. Phase 0 blocks that capture, phase 1 sees it still due and lifts the block, and
        // phase 2 finds it taken with the tick unchanged.
        if (phase == 0 && frame >= 217 && psx_rewind_capture_due()) {
            psx_snapshot_host_call_begin();  // inside a plug-in's call into guest code
            held_count = psx_rewind_count();
            held_tick = psx_rewind_frame();
            phase = 1;
        } else if (phase == 1) {
            EXPECT_EQ(psx_rewind_capture_due(), 1) << "still due";
            EXPECT_EQ(psx_rewind_count(), held_count);
            psx_snapshot_host_call_end();
            phase = 2;
        } else if (phase == 2) {
            EXPECT_EQ(psx_rewind_capture_due(), 0);
            EXPECT_EQ(psx_rewind_count(), held_count + 1);
            EXPECT_EQ(psx_rewind_tick_at(psx_rewind_count() - 1), held_tick);
            phase = 3;
        }
    });
    boot.run(240, [&](uint32_t f) {
        frame = f;
        if (f == 121) {
            // Read before frame 121 is noted, so the list ends at tick 106.
            at_120 = ticks();
            gpu_write_gp1(0x08000011u);  // 24-bit display: a movie plays
        }
        if (f == 161) gpu_write_gp1(0x08000001u);
        if (f == 180) {
            ASSERT_EQ(psx_rewind_toggle(), 1);
        }
        if (f >= 180 && f < 210) {
            open_counts.push_back(psx_rewind_count());
            open_frames.push_back(psx_rewind_frame());
        }
        if (f == 210) {
            ASSERT_EQ(psx_rewind_toggle(), 1);
        }
        psx_rewind_note_frame();
    });
    // The callback holds references to this test's locals and must be gone before they are.
    qdemo::on_safe_point(nullptr);

    std::vector<uint32_t> want;
    add_range(want, 1, 106, 15);
    EXPECT_EQ(at_120, want) << "every 15 frames from the first";
    // The display mode is back to normal before frame 161 is noted, so 161 is only 4 past 157 and
    // not due; the next capture is 157 + 15 = 172.
    add_range(want, 121, 157, 4);  // every 4 frames in 24-bit mode
    want.push_back(172);
    // The overlay was open for frames 180..209: the count and the frame stood.
    for (uint32_t c : open_counts) EXPECT_EQ(c, open_counts.front());
    // Each sample is taken before psx_rewind_note_frame, so at frame 180 only 179 frames have been
    // counted.
    for (uint32_t f : open_frames) EXPECT_EQ(f, 179u);
    add_range(want, 187, 202, 15);
    EXPECT_EQ(ticks(), want);
    EXPECT_EQ(phase, 3) << "the held capture was taken at the next safe point";
    psx_rewind_reset_for_test();
}

// The load is asked for in the vblank callback, done by a later poll and checked in the resume
// callback. The safe-point callback meanwhile ties each snapshot's tick to the demo's frame line,
// which the final check needs.
TEST(DemoRewind, LoadingTheThirdNewestResumesThereAndCapturesOnFromItsTick)
{
    qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, qboot::demo_options(true));
    start_rewind(15);
    // The demo's frame line as each snapshot was taken.
    std::map<uint32_t, uint32_t> line_of;
    uint32_t due_line = 0, due_tick = 0, seen = 0;
    qdemo::on_safe_point([&](CPUState*, uint32_t) {
        // A higher count whose newest tick is the one noted at the previous safe point means the
        // poll in between captured, so the line noted there belongs to that snapshot.
        if (psx_rewind_count() > seen && psx_rewind_tick_at(psx_rewind_count() - 1) == due_tick)
            line_of[due_tick] = due_line;
        // Follows the count down as well: the load cuts it from 10 to 8, and the capture that
        // makes it 9 must still be noticed.
        seen = psx_rewind_count();
        // The state here is the one the poll right after captures.
        due_line = qdemo::last_frame_line();
        due_tick = psx_rewind_frame();
    });
    Bytes image;
    uint32_t tick = 0, line_at_load = 0, resumed = 0;
    bool checked = false;
    qdemo::on_resume([&](uint32_t pc) {
        // Resumes before the image is copied are not the load under test, and only the first one
        // after it is checked.
        if (image.empty() || checked) return;
        checked = true;
        resumed = pc;
        const std::vector<Section> s = sections_of(image);
        EXPECT_TRUE(qdemo::ram() == find(s, 2)->data) << "RAM";
        EXPECT_TRUE(qdemo::vram() == find(s, 8)->data) << "VRAM";
        EXPECT_TRUE(qdemo::spu_ram() == find(s, 10)->data) << "SPU RAM";
        // Snapshots newer than the loaded one are dropped: indexes 0 to 7 stay, so the selection
        // at 7 is the last.
        EXPECT_EQ(psx_rewind_count(), 8u);
        EXPECT_EQ(psx_rewind_selection(), 7) << "on the last";
        EXPECT_EQ(psx_rewind_frame(), tick);
        uint32_t ms = 0;
        EXPECT_EQ(std::string(host_osd_last_notice(&ms)), "Rewind loaded");
        EXPECT_EQ(ms, 1200u);
        EXPECT_EQ(psx_rewind_is_open(), 0);
    });
    boot.run(230, [&](uint32_t f) {
        if (f == 141) {
            // 140 frames have been noted, giving ticks 1, 16 and so on to 136, ten in all. The
            // overlay opens on index 9, two back is 7, and its tick is 1 + 7 * 15 = 106.
            ASSERT_EQ(psx_rewind_count(), 10u);
            ASSERT_EQ(psx_rewind_toggle(), 1);
            psx_rewind_move(-2);
            ASSERT_EQ(psx_rewind_selection(), 7);
            tick = psx_rewind_tick_at(7);
            // Copied before the accept, as the reference for the memory checks and the resume pc.
            image = image_at(7);
            line_at_load = qdemo::last_frame_line();
            ASSERT_EQ(psx_rewind_accept(), 1);
        }
        psx_rewind_note_frame();
    });
    qdemo::on_safe_point(nullptr);
    qdemo::on_resume(nullptr);

    ASSERT_TRUE(checked) << "the load ran";
    EXPECT_EQ(tick, 106u);
    uint32_t pc = 0;
    ASSERT_EQ(boot_state_image_pc(image.data(), image.size(), &pc), 1);
    EXPECT_EQ(resumed, pc);
    std::vector<uint32_t> want;
    add_range(want, 1, 106, 15);
    add_range(want, 121, 181, 15);  // numbered on from the loaded tick
    EXPECT_EQ(ticks(), want);
    ASSERT_TRUE(line_of.count(tick));
    qdemo::expect_resumed_from(qdemo::demo_frames(), line_of[tick], line_at_load);
    psx_rewind_reset_for_test();
}

// All rows run inside one safe-point callback, so no guest code runs between them and the machine
// can be compared before and after each attempt.
TEST(DemoRewind, SnapshotsThatCannotResumeOrLoadLeaveTheDemoAsItWas)
{
    qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, qboot::demo_options(true));
    start_rewind(15);
    uint32_t frame = 0, line_after = 0;
    bool checked = false;
    std::string err;
    qdemo::on_safe_point([&](CPUState* ctx, uint32_t pc) {
        if (checked || frame < 100 || !savestate_resume_pc_usable(pc)) return;
        checked = true;
        const uint32_t n = psx_rewind_count();
        ASSERT_GE(n, 6u);
        uint64_t size = 0;
        // The ring's own bytes, edited in place and put back after each row.
        uint8_t* blob = const_cast<uint8_t*>(psx_rewind_image_at(2, &size));
        const Bytes good(blob, blob + size);
        const std::vector<Section> s = sections_of(good);
        // The 16 steps over the start of each section, and the pc lies 128 bytes further into
        // section 1.
        const size_t pc_at = find(s, 1)->offset + 16 + 128, started_at = find(s, 18)->offset + 16;
        struct Row {
            const char* what;
            size_t at;
            uint32_t value;
            uint32_t refuse;  // a device refusing this section part-way
        } rows[] = {
            {"an exception vector as resume pc", pc_at, 0x80000080u, 0},
            {"a null resume pc", pc_at, 0, 0},
            {"a damaged section", started_at, 2, 0},
            {"a device refusing part-way", 0, 0, 9},
        };
        testing::internal::CaptureStderr();
        for (const Row& r : rows) {
            SCOPED_TRACE(r.what);
            Bytes edited = good;
            // Offset 0 means the row leaves the image intact; only the forced refusal makes that
            // load fail.
            if (r.at) put32(edited, r.at, r.value);
            std::copy(edited.begin(), edited.end(), blob);
            // Section 9 is applied after RAM and VRAM, so by then memory has been overwritten and
            // must be put back.
            if (r.refuse) boot_state_refuse_apply_for_test(r.refuse);
            const Bytes before = machine_state(*ctx);
            const Bytes ram_before = qdemo::ram();
            ASSERT_EQ(psx_rewind_toggle(), 1);
            // The move is relative: with seven snapshots and the selection on 6, 2 - 6 gives -4
            // and lands on index 2.
            psx_rewind_move(2 - psx_rewind_selection());
            ASSERT_EQ(psx_rewind_accept(), 1);
            __real_psx_rewind_poll(ctx, pc);  // returns: nothing was loaded
            EXPECT_TRUE(qdemo::ram() == ram_before);
            EXPECT_EQ(difference(machine_state(*ctx), before), "") << "byte for byte";
            EXPECT_EQ(psx_rewind_is_open(), 0);
            EXPECT_EQ(psx_rewind_load_pending(), 0);
            EXPECT_EQ(psx_rewind_count(), n) << "nothing dropped";
            // The next row must start from an intact snapshot, and the ring must be whole again
            // when the demo goes on.
            std::copy(good.begin(), good.end(), blob);
        }
        err = testing::internal::GetCapturedStderr();
        line_after = qdemo::last_frame_line();
    });
    boot.run(220, [&](uint32_t f) {
        frame = f;
        psx_rewind_note_frame();
    });
    qdemo::on_safe_point(nullptr);
    ASSERT_TRUE(checked);
    // Index 2 at an interval of 15 is tick 1 + 2 * 15 = 31.
    EXPECT_NE(err.find("quarrin: rewind load of tick 31 refused — resume pc=0x80000080"), std::string::npos) << err;
    EXPECT_NE(err.find("quarrin: rewind load was partly applied — restored the state from before the load\n"),
              std::string::npos)
        << err;
    EXPECT_GE(qdemo::last_frame_line(), line_after + 90) << "the demo ran on";
    EXPECT_GE(psx_rewind_count(), 8u) << "and captures went on";
    psx_rewind_reset_for_test();
}
