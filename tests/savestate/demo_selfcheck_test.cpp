// The determinism self-check on the real guest: the demo booted on our BIOS,
// the kit's vblank callback taking the host frame's two steps (the frame's
// finish after the pads, then the present path's reload), snapshots and
// reloads at the interrupt checks' safe points and through the scheduler's
// jump. A window that passes, a host-side value written into guest RAM that
// makes it fail, savestate requests that cancel it, the prime passes, and a
// reload a device refuses part-way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "overlay/overlay_loader.h"
#include "runtime/memory.h"
#include "savestate/boot_state.h"
#include "savestate/savestate.h"
#include "savestate/selfcheck.h"
#include "tests/kit/paths.h"
#include "tests/savestate/demo_kit.h"
#include "tests/savestate/state_kit.h"

namespace {

constexpr uint32_t kFirstWindow = 60;  // kit frames; the game has started by then

using Env = std::vector<std::pair<const char*, const char*>>;

// Boots the demo with the check on (span 8 unless `env` says otherwise) and
// runs `frames` kit frames. At each vblank: `before` (may be empty), the
// frame's finish, then the present path's reload. Returns standard error.
using Step = std::function<void(CPUState* cpu)>;
std::string run_demo(const Env& env, uint32_t frames, const Step& before = {}, const Step& instead_of_load = {})
{
    setenv("PSX_RB_SELFCHECK", "1", 1);
    setenv("PSX_RB_SELFCHECK_SPAN", "8", 1);
    for (const auto& [name, value] : env) setenv(name, value, 1);
    qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, qboot::demo_options(true));
    testing::internal::CaptureStderr();
    psx_selfcheck_init(boot.cpu(), qdemo::bios_checksum(), qdemo::kEntry);
    psx_selfcheck_set_next_window_for_test(kFirstWindow);
    // No object with a destructor lives in this frame: the reload leaves it
    // through the scheduler's jump.
    CPUState* cpu = boot.cpu();
    boot.run(frames, [&](uint32_t) {
        if (before) before(cpu);
        psx_selfcheck_finish_frame(0);
        if (instead_of_load)
            instead_of_load(cpu);
        else
            psx_selfcheck_flush_load();
    });
    return testing::internal::GetCapturedStderr();
}

size_t count(const std::string& out, const std::string& text)
{
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) n++;
    return n;
}

}  // namespace

TEST(DemoSelfcheck, AWindowPassesAndEveryReplayStartsFromTheSameState)
{
    uint32_t line_after = 0;
    const std::string out = run_demo({}, 200, [&](CPUState*) {
        if (!line_after && psx_selfcheck_phase() == 1 && psx_selfcheck_boundary() > kFirstWindow)
            line_after = qdemo::last_frame_line();
    });
    EXPECT_TRUE(qtest::in_order(out, {"quarrin: selfcheck win#1 snap boundary=", " span=8 ",
                               "quarrin: selfcheck win#1 load ambient pre pass=0 via=present ",
                               "quarrin: selfcheck win#1 ambient-prime begin pc=0x",
                               "quarrin: selfcheck win#1 ambient-prime done \xE2\x80\x94 starting counted resims\n",
                               "quarrin: selfcheck win#1 load ambient pre pass=1 via=present ",
                               "quarrin: selfcheck win#1 replay#1 begin pc=0x",
                               "quarrin: selfcheck win#1 replay#2 begin pc=0x", " post_load MATCH parts=- ",
                               "quarrin: selfcheck win#1 replay#3 begin pc=0x", " post_load MATCH parts=- ",
                               "quarrin: selfcheck win#1 PASS warm-resim(#2vs#3) 8/8; cold(#1vs#2) mismatched=0/8; "
                               "restore-drift "})) << out;
    EXPECT_NE(out.find(" (pass=1 fail=0)\n"), std::string::npos) << out;
    EXPECT_EQ(count(out, "DIVERGE"), 0u) << out;
    EXPECT_EQ(count(out, "COLD"), 0u) << out;
    EXPECT_EQ(count(out, "aborted"), 0u) << out;
    EXPECT_EQ(psx_selfcheck_phase(), 1);
    EXPECT_EQ(overlay_loader_load_frozen(), 0) << "the report unfreezes overlay loading";
    ASSERT_GT(line_after, 0u);
    EXPECT_GE(qdemo::last_frame_line(), line_after + 60) << "the demo ran on after the window";
}

// A value the host keeps (in no snapshot) written into guest RAM every frame:
// every replay differs from the one before it.
TEST(DemoSelfcheck, AHostCounterInGuestRamDivergesAndFails)
{
    uint32_t counter = 0;
    const std::string out = run_demo({}, 140, [&](CPUState*) {
        counter += 0x101;
        std::memcpy(memory_get_ram_ptr() + 0x000F0000, &counter, 4);
    });
    EXPECT_TRUE(qtest::in_order(out, {"quarrin: selfcheck win#1 replay#3 begin",
                               "quarrin: selfcheck win#1 DIVERGE idx=0 parts=",
                               "quarrin: selfcheck win#1 idx=0 gpr_diff n=",
                               "quarrin: selfcheck win#1 FAIL warm-resim(#2vs#3) mismatched=8/8 first_idx=0; "
                               "cold(#1vs#2) mismatched=8/8 first_idx=0; restore-drift 8/8 (first idx=0 parts="})) << out;
    const size_t diverge = out.find("DIVERGE idx=0 parts=");
    ASSERT_NE(diverge, std::string::npos);
    const std::string parts = out.substr(diverge + 20, out.find(' ', diverge + 20) - diverge - 20);
    EXPECT_NE(("," + parts + ",").find(",ram,"), std::string::npos) << parts;
    EXPECT_EQ(count(out, "DIVERGE idx="), 8u) << "one line per diverging frame";
    EXPECT_EQ(count(out, "gpr_diff"), 2u) << "the first cold and the first warm mismatch";
    EXPECT_TRUE(qtest::in_order(out, {"DIVERGE idx=0", "gpr_diff", "quarrin: rb irqctx win#1 idx=0 vb seq="})) << out;
    EXPECT_TRUE(qtest::in_order(out, {"quarrin: selfcheck win#1 COLD idx=0 parts=",
                               "quarrin: selfcheck win#1 cold idx=0 gpr_diff n=",
                               "quarrin: rb irqctx win#1 cold idx=0 vb seq="})) << out;
    EXPECT_NE(out.find(" (pass=0 fail=1)\n"), std::string::npos) << out;
}

TEST(DemoSelfcheck, SavestateRequestsCancelTheRecordingAndTheReplay)
{
    qtest::TempDir store;
    bool configured = false, moved = false;
    int asked = 0;
    int frozen_after_cancel = -1;
    const std::string out = run_demo({}, 260, [&](CPUState*) {
        if (!configured) {
            savestate_configure(store.path().c_str(), qdemo::bios_checksum(), qdemo::kEntry, "openbios", 0);
            configured = true;
        }
        const int phase = psx_selfcheck_phase();
        if ((asked == 0 && phase == 3) || (asked == 1 && phase == 5)) {
            ASSERT_EQ(savestate_request_save(asked), 1);
            asked++;
        } else if (asked == 1 && phase == 1 && !moved) {
            // The cancel put the next window an interval away; bring it near.
            frozen_after_cancel = overlay_loader_load_frozen();
            psx_selfcheck_set_next_window_for_test(psx_selfcheck_boundary() + 5);
            moved = true;
        }
    });
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(qtest::in_order(out, {"quarrin: selfcheck win#1 snap boundary=",
                               "quarrin: selfcheck win#1 aborted (user savestate during record)\n",
                               "quarrin: selfcheck win#2 snap boundary=",
                               "quarrin: selfcheck win#2 ambient-prime begin",
                               "quarrin: selfcheck win#2 aborted (user savestate during replay)\n"})) << out;
    EXPECT_EQ(count(out, "PASS"), 0u) << out;
    EXPECT_EQ(frozen_after_cancel, 0) << "a cancel unfreezes overlay loading";
    EXPECT_TRUE(savestate_slot_exists(0)) << "the request itself went on";
    EXPECT_TRUE(savestate_slot_exists(1));
}

TEST(DemoSelfcheck, NoArmFramesNeverOpenAWindow)
{
    setenv("PSX_RB_SELFCHECK", "1", 1);
    qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, qboot::demo_options(true));
    testing::internal::CaptureStderr();
    psx_selfcheck_init(boot.cpu(), qdemo::bios_checksum(), qdemo::kEntry);
    psx_selfcheck_set_next_window_for_test(10);
    int phases_seen = 0;
    boot.run(150, [&](uint32_t) {
        psx_selfcheck_finish_frame(1);
        psx_selfcheck_flush_load();
        phases_seen |= 1 << psx_selfcheck_phase();
    });
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(phases_seen, 1 << 1) << "armed throughout";
    EXPECT_EQ(count(out, "win#"), 0u) << out;
    EXPECT_EQ(psx_selfcheck_boundary(), 150u);
}

TEST(DemoSelfcheck, PrimeZeroMakesTheFirstReloadCountedPassOne)
{
    const std::string out = run_demo({{"PSX_RB_SELFCHECK_PRIME", "0"}}, 140);
    EXPECT_EQ(count(out, "ambient-prime"), 0u) << out;
    EXPECT_TRUE(qtest::in_order(out, {"win#1 snap boundary=", "win#1 load ambient pre pass=1 via=present",
                               "win#1 replay#1 begin", "win#1 replay#2 begin", "win#1 replay#3 begin", "win#1 PASS"})) << out;
}

TEST(DemoSelfcheck, PrimeTwoRunsTwoAmbientPassesFirst)
{
    const std::string out = run_demo({{"PSX_RB_SELFCHECK_PRIME", "2"}}, 150);
    EXPECT_EQ(count(out, "quarrin: selfcheck win#1 ambient-prime pass done (1 left)\n"), 1u) << out;
    EXPECT_EQ(count(out, "ambient-prime begin"), 2u) << out;
    EXPECT_TRUE(qtest::in_order(out, {"win#1 ambient-prime begin", "win#1 ambient-prime pass done (1 left)",
                               "win#1 ambient-prime begin", "win#1 ambient-prime done", "win#1 replay#1 begin",
                               "win#1 PASS"})) << out;
}

// A reload that a device refuses after earlier sections were applied: the
// machine goes back to what it was before the reload, the window is
// cancelled, and the demo runs on.
TEST(DemoSelfcheck, AReloadRefusedPartWayLeavesTheMachineAsItWas)
{
    std::vector<uint8_t> before, after;
    int refused = 0;
    uint32_t line_at_refusal = 0;
    const std::string out = run_demo({}, 200, {}, [&](CPUState* cpu) {
        if (refused == 0 && psx_selfcheck_phase() == 4) {
            refused = 1;
            before = qstate::machine_state(*cpu);
            boot_state_refuse_apply_for_test(9);  // SPU registers, after RAM and VRAM
            psx_selfcheck_flush_load();           // returns: the load failed
            after = qstate::machine_state(*cpu);
            line_at_refusal = qdemo::last_frame_line();
            return;
        }
        psx_selfcheck_flush_load();
    });
    ASSERT_EQ(refused, 1);
    EXPECT_EQ(qstate::difference(before, after), "") << "the machine as before the reload";
    EXPECT_TRUE(qtest::in_order(out, {"quarrin: selfcheck win#1 load ambient pre pass=0 via=present",
                               "quarrin: selfcheck snapshot was partly applied \xE2\x80\x94 restored the state from "
                               "before the load\n",
                               "quarrin: selfcheck win#1 aborted (snap load failed)\n"})) << out;
    EXPECT_EQ(count(out, "ambient-prime begin"), 0u);
    EXPECT_EQ(psx_selfcheck_phase(), 1);
    EXPECT_EQ(overlay_loader_load_frozen(), 0);
    EXPECT_GE(qdemo::last_frame_line(), line_at_refusal + 60) << "the demo ran on";
}
