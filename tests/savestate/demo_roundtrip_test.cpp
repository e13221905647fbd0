// Savestates of the real guest: the demo disc booted on our BIOS, saved at
// frame 120, run on, loaded back at frame 180 and run on from the loaded pc;
// directly through the image and through the requests and the real safe-point
// poll; and the damaged images and forced refusals that must leave it running.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cdrom/cdrom.h"
#include "devices/spu/spu.h"
#include "gpu/gr_backend.h"
#include "runtime/cycles.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "runtime/scheduler.h"
#include "savestate/boot_state.h"
#include "savestate/savestate.h"
#include "tests/savestate/demo_kit.h"
#include "tests/savestate/refusals.h"
#include "tests/savestate/state_kit.h"

using namespace qstate;
using qdemo::ram;
using qdemo::spu_ram;
using qdemo::vram;

namespace {

// The 60 frames between save and load let the guest move away from the saved state, so a load that
// changed nothing would be caught. The 120 after the load show it running on.
constexpr uint32_t kSaveFrame = 120, kLoadFrame = 180, kEndFrame = 300;

}  // namespace

// Both halves happen in the safe-point callback: one call keeps the image and plain copies of the
// memories, a later one loads it over the running machine and resumes by hand, without
// savestate_poll.
TEST(DemoSavestate, SaveRunOnLoadAndTheDemoRunsOnFromTheLoadedPc)
{
    qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, qboot::demo_options(true));
    uint32_t frame = 0;
    Bytes image, kept_ram, kept_vram, kept_spu, rewritten;
    uint32_t saved_pc = 0, saved_line = 0, line_at_load = 0;
    std::string load_err;
    bool loaded = false;
    qdemo::on_safe_point([&](CPUState* ctx, uint32_t pc) {
        // The empty image makes this happen once, at the first safe point from frame 120 on whose
        // pc can be resumed.
        if (image.empty() && frame >= kSaveFrame && savestate_resume_pc_usable(pc)) {
            // The image must carry the safe point's pc, so it is set in a copy and the live
            // context stays untouched.
            CPUState at = *ctx;
            at.pc = pc;
            uint8_t* data = nullptr;
            size_t n = 0;
            ASSERT_EQ(boot_state_save_buffer(&at, qdemo::bios_checksum(), qdemo::kEntry, &data, &n), 1);
            image.assign(data, data + n);
            // The save hands over a heap buffer that the caller must free.
            std::free(data);
            kept_ram = ram();
            kept_vram = vram();
            kept_spu = spu_ram();
            saved_pc = pc;
            saved_line = qdemo::last_frame_line();
        }
        if (!loaded && frame >= kLoadFrame) {
            // Set before the load because the resumed guest reaches this callback again with the
            // frame still past 180 and would otherwise load forever.
            loaded = true;
            {
                line_at_load = qdemo::last_frame_line();
                testing::internal::CaptureStderr();
                const int ok = boot_state_load_buffer(image.data(), image.size(), qdemo::bios_checksum(), qdemo::kEntry, ctx);
                load_err = testing::internal::GetCapturedStderr();
                ASSERT_EQ(ok, 1) << load_err;
                EXPECT_EQ(ram(), kept_ram);
                EXPECT_EQ(vram(), kept_vram);
                EXPECT_EQ(spu_ram(), kept_spu);
                // Written before the resync calls below, which may change state, so that it shows
                // exactly what the load put in place.
                rewritten = save(*ctx, true, qdemo::bios_checksum(), qdemo::kEntry);
            }
            ASSERT_EQ(ctx->pc, saved_pc);
            psx_cycles_resync_after_restore(ctx);
            interrupts_resync_after_restore();
            cdrom_accelerate_after_savestate();
            // Comes last because it jumps into the guest and does not return here. Destructors of
            // this frame would not run, so nothing that needs one may be alive; the results are
            // kept in the test's own locals.
            psx_scheduler_resume_at(ctx->pc);
        }
    });
    boot.run(kEndFrame, [&](uint32_t f) { frame = f; });
    qdemo::on_safe_point(nullptr);

    ASSERT_FALSE(image.empty());
    ASSERT_TRUE(loaded);
    // Searching backwards from position 0 makes this a prefix test. The read time is zero because
    // the image came from memory, not from a file.
    EXPECT_EQ(load_err.rfind("savestate: load_timing read=0.0 inflate=", 0), 0u) << load_err;
    // Each section written again right after the load is the image's.
    const std::vector<Section> a = sections_of(image), b = sections_of(rewritten);
    // The loop indexes both lists together, so a difference in length has to stop the test here.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
        EXPECT_EQ(a[i].id, b[i].id);
        EXPECT_TRUE(a[i].data == b[i].data) << "section " << a[i].id;
    }
    qdemo::expect_resumed_from(qdemo::demo_frames(), saved_line, line_at_load);
}

// The requests made at the vblank only queue the work, and the poll at a later safe point does it.
// The callback therefore notes the frame lines at the requests, and the log has to show what
// happened.
TEST(DemoSavestate, ThroughTheRequestsAndTheSafePointPoll)
{
    qtest::TempDir dir;
    qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, qboot::demo_options(true));
    savestate_configure(dir.path().c_str(), qdemo::bios_checksum(), qdemo::kEntry, "openbios", 0);
    // The one-shot capture when the game starts.
    boot_state_set_capture(dir.file("boot.pst").c_str(), qdemo::bios_checksum(), qdemo::kEntry);
    uint32_t saved_line = 0, line_at_load = 0;
    testing::internal::CaptureStderr();
    boot.run(kEndFrame, [&](uint32_t f) {
        if (f == kSaveFrame) {
            ASSERT_EQ(savestate_request_save(3), 1);
            saved_line = qdemo::last_frame_line();
        }
        if (f == kLoadFrame) {
            line_at_load = qdemo::last_frame_line();
            ASSERT_EQ(savestate_request_load(3), 1);
        }
    });
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string path = dir.file("openbios/state_80010000_slot03.pst");
    const std::string saved_tag = "savestate: SAVED slot 3 @ pc=0x", loaded_tag = "savestate: LOADED slot 3 -> resuming pc=0x";
    const size_t saved = err.find(saved_tag);
    ASSERT_NE(saved, std::string::npos) << err;
    // The pc is printed as 8 hex digits, so the arrow and path must begin exactly 8 characters
    // after the tag.
    EXPECT_EQ(err.find(" -> " + path + "\n", saved), saved + saved_tag.size() + 8) << err.substr(saved, 200);
    // The search starts at the save message, so a load logged before it would not count.
    const size_t loaded = err.find(loaded_tag, saved);
    ASSERT_NE(loaded, std::string::npos) << err;
    EXPECT_EQ(err.substr(saved + saved_tag.size(), 8), err.substr(loaded + loaded_tag.size(), 8))
        << "resumed where it was saved";
    EXPECT_NE(err.find("savestate: load_timing "), std::string::npos);
    EXPECT_EQ(savestate_take_load_completed(), 1);
    qdemo::expect_resumed_from(qdemo::demo_frames(), saved_line, line_at_load);
    EXPECT_EQ(qtest::read_file(dir.file("openbios/state_80010000_slot03.thumb")).size(), 49164u);

    const std::string capture = qtest::read_file(dir.file("boot.pst"));
    const Bytes boot_image(capture.begin(), capture.end());
    BootStateVerdict v{};
    EXPECT_EQ(boot_state_validate_buffer(boot_image.data(), boot_image.size(), qdemo::bios_checksum(), qdemo::kEntry, &v), 1)
        << v.reason << v.rule;
    // The first word of section 18 is the flag that the game has started.
    EXPECT_EQ(get32(find(sections_of(boot_image), 18)->data, 0), 1u) << "taken as the game started";
}

// The work is done once, inside a single safe-point callback that calls savestate_poll itself, so
// the machine can be compared on either side of the refused load with no guest code in between.
TEST(DemoSavestate, RefusedLoadsAndAForcedRefusalLeaveTheDemoUnchangedAndRunning)
{
    qtest::TempDir dir;
    qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, qboot::demo_options(true));
    savestate_configure(dir.path().c_str(), qdemo::bios_checksum(), qdemo::kEntry, "openbios", 0);
    uint32_t frame = 0, line_after = 0;
    bool checked = false;
    std::string err;
    qdemo::on_safe_point([&](CPUState* ctx, uint32_t pc) {
        if (checked || frame < kSaveFrame || !savestate_resume_pc_usable(pc)) return;
        // Set first, so that a failed assertion below does not repeat the whole block at the next
        // safe point.
        checked = true;
        // The damaged images, each refused whole, and the reduced forms accepted.
        check_refusals(*ctx);
        check_accepted_forms(*ctx);

        // A slot of this moment, then a load of it that a device refuses
        // part-way: the poll puts the machine back and the guest goes on.
        ASSERT_EQ(savestate_request_save(0), 1);
        testing::internal::CaptureStderr();
        // Carries out the queued save at once, so slot 0 exists before the load is requested.
        savestate_poll(ctx, pc);
        const Bytes before = machine_state(*ctx);
        // Armed after the save and the reference copy, so it hits the load. Section 9 comes after
        // RAM and VRAM, which means the poll has real changes to undo.
        boot_state_refuse_apply_for_test(9);
        ASSERT_EQ(savestate_request_load(0), 1);
        // Returns only because the load is refused; one that succeeds resumes the guest instead.
        savestate_poll(ctx, pc);
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(difference(machine_state(*ctx), before), "") << "byte for byte";
        EXPECT_EQ(savestate_take_load_failed(), 1);
        line_after = qdemo::last_frame_line();
    });
    boot.run(kSaveFrame + 100, [&](uint32_t f) { frame = f; });
    qdemo::on_safe_point(nullptr);
    ASSERT_TRUE(checked);
    EXPECT_NE(err.find("savestate: SAVED slot 0 @ pc="), std::string::npos) << err;
    // The leading newline in the searched text ties the message to the start of a line.
    EXPECT_NE(err.find("\nsavestate: slot 0 was partly applied — restored the state from before the load\n"),
              std::string::npos)
        << err;
    // About 100 frames remain after the check at frame 120, so asking for 90 leaves some slack.
    EXPECT_GE(qdemo::last_frame_line(), line_after + 90) << "the demo ran on";
}
