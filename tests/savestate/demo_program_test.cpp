// The program as a player runs it, headless, starting from a slot that the
// boot kit wrote (PSX_LOAD_SLOT=2): the demo goes on from the slot's frame;
// a missing, short, damaged or foreign slot fails the load and the run goes
// on as without it; a mod plan is applied again over the loaded memory,
// whether the slot was saved with it or without. SIGTERM ends every run with
// status 0.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "mods/mod_runtime.h"
#include "runtime/memory.h"
#include "savestate/savestate.h"
#include "tests/kit/child_process.h"
#include "tests/kit/demo_mods.h"
#include "tests/savestate/demo_kit.h"
#include "tests/savestate/state_kit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kSaveFrame = 130;  // kit frames, with the boot skip

const std::vector<std::string> kEnv = {"DISPLAY=", "SDL_AUDIODRIVER=dummy", "PSX_LOAD_SLOT=2"};

std::string slot_in(const qtest::DemoInstall& in) { return in.dir.file("openbios/state_80010000_slot02.pst"); }

// Writes slot 2 of the install's store with the kit (in a child process: one
// boot per process); returns the demo frame line last printed before it.
// With `mods`, the mod runtime opens that folder and commits its plan first,
// so the game starts with the plan applied; `title` receives the title's
// first seven bytes as they were saved.
uint32_t write_slot(const qtest::DemoInstall& in, const std::string& mods = "", std::string* title = nullptr)
{
    const std::string out = qboot::in_child([&](std::string* o) {
        std::string error;
        if (!mods.empty() && (!QuarrinV4::mod_runtime_initialize(mods, "QRIN-00001", qdemo::kEntry, qboot::kDemoExe, error) ||
                              !QuarrinV4::mod_runtime_commit(qboot::kDemoCue, error, true))) {
            *o = "0 mods: " + error;
            return;
        }
        qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, qboot::demo_options(true));
        savestate_configure(in.dir.path().c_str(), qdemo::bios_checksum(), qdemo::kEntry, "openbios", 0);
        uint32_t line = 0;
        std::string saved_title;
        boot.run(kSaveFrame + 5, [&](uint32_t f) {
            if (f != kSaveFrame) return;
            line = qdemo::demo_frames().back();
            for (uint32_t i = 0, at = qtest::demo_title_address(); i < 7; ++i) saved_title += (char)psx_read_byte(at + i);
            savestate_request_save(2);
        });
        *o = std::to_string(line) + (savestate_last_save_pc() ? " saved " : " not saved ") + saved_title;
    });
    EXPECT_NE(out.find(" saved "), std::string::npos) << out;
    if (title) *title = out.substr(out.rfind(' ') + 1);
    return (uint32_t)std::strtoul(out.c_str(), nullptr, 10);
}

}  // namespace

TEST(DemoProgramSlot, StartsFromTheSlotTheKitWrote)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    qtest::DemoInstall in;
    const uint32_t slot_line = write_slot(in);
    ASSERT_TRUE(fs::exists(slot_in(in)));

    qtest::Child run;
    ASSERT_TRUE(run.start({in.exe, "--headless"}, kEnv, in.dir.path(), in.dir.file("out.log")));
    const uint32_t next = (slot_line / 30 + 1) * 30;
    ASSERT_TRUE(run.wait_for("tty: demo: frame " + std::to_string(next + 30) + "\n", 60s)) << run.output();
    EXPECT_EQ(run.terminate(30s), 0);
    const std::string out = run.output();
    const size_t staged = out.find("quarrin: PSX_LOAD_SLOT=2 staged\n");
    const size_t loaded = out.find("savestate: LOADED slot 2 -> resuming pc=0x");
    ASSERT_NE(staged, std::string::npos) << out;
    ASSERT_NE(loaded, std::string::npos) << out;
    EXPECT_LT(staged, loaded);
    EXPECT_EQ(out.find("LOAD FAILED"), std::string::npos) << out;
    // The demo's clock goes on from the slot's frame: no frame line before the
    // load, and the first one after it is the slot's next.
    EXPECT_EQ(qdemo::frame_lines_after(out.substr(0, loaded), 0).size(), 0u) << out;
    const std::vector<uint32_t> lines = qdemo::frame_lines_after(out, loaded);
    ASSERT_GE(lines.size(), 2u) << out;
    EXPECT_EQ(lines[0], next) << out;
    EXPECT_EQ(lines[1], next + 30);
}

TEST(DemoProgramSlot, UnusableSlotsFailTheLoadAndTheRunGoesOnWithoutThem)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    struct Case {
        const char* what;
        bool reject_line;  // a "boot_state: reject" line comes first
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"missing", true, "missing "},
        {"half-length", false, ""},
        {"byte-flipped", false, ""},
        {"foreign BIOS", true, "bios=89ABCDEF(want "},
    };
    std::vector<std::unique_ptr<qtest::DemoInstall>> installs;
    std::vector<std::unique_ptr<qtest::Child>> runs;
    for (const Case& c : cases) {
        installs.push_back(std::make_unique<qtest::DemoInstall>());
        const qtest::DemoInstall& in = *installs.back();
        const std::string what = c.what;
        if (what != "missing") {
            write_slot(in);
            std::string bytes = qtest::read_file(slot_in(in));
            qstate::Bytes b(bytes.begin(), bytes.end());
            if (what == "half-length") b.resize(b.size() / 2);
            if (what == "byte-flipped") b[qstate::sections_of(b)[1].offset + 16 + 100] ^= 0x40;  // inside RAM's stream
            if (what == "foreign BIOS") qstate::put32(b, 8, 0x89ABCDEFu);
            qtest::write_file(slot_in(in), std::string(b.begin(), b.end()));
        }
        runs.push_back(std::make_unique<qtest::Child>());
        ASSERT_TRUE(runs.back()->start({in.exe, "--headless"}, kEnv, in.dir.path(), in.dir.file("out.log")));
    }
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        qtest::Child& run = *runs[i];
        // The demo boots from the disc as if there were no slot.
        EXPECT_TRUE(run.wait_for("tty: demo: frame 30\n", 60s)) << c.what << "\n" << run.output();
        EXPECT_EQ(run.terminate(30s), 0) << c.what;
        const std::string out = run.output();
        const std::string path = slot_in(*installs[i]);
        const size_t failed = out.find("savestate: LOAD FAILED slot 2 " + path + "\n");
        EXPECT_NE(failed, std::string::npos) << c.what << "\n" << out;
        const size_t reject = out.find("boot_state: reject — " + c.reason);
        if (c.reject_line) {
            EXPECT_LT(reject, failed) << c.what << "\n" << out;
            if (c.reason == "missing ") {
                EXPECT_NE(out.find("boot_state: reject — missing " + path + "\n"), std::string::npos);
            }
        } else {
            EXPECT_EQ(out.find("boot_state: reject"), std::string::npos) << c.what << ": validation says nothing";
        }
        EXPECT_EQ(out.find("savestate: LOADED"), std::string::npos) << c.what;
        EXPECT_NE(out.find(", game started, "), std::string::npos) << c.what << "\n" << out;
    }
}

TEST(DemoProgramRewind, StartUpConfiguresRewindAndSaysSo)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    qtest::DemoInstall in;
    qtest::Child run;
    ASSERT_TRUE(run.start({in.exe, "--headless"}, {"DISPLAY=", "SDL_AUDIODRIVER=dummy", "PSX_REWIND=1"}, in.dir.path(),
                          in.dir.file("out.log")));
    ASSERT_TRUE(run.wait_for("tty: demo: frame 30\n", 60s)) << run.output();
    EXPECT_EQ(run.terminate(30s), 0);
    EXPECT_NE(run.output().find("\nquarrin: rewind on (interval=15 fmv=4 depth=50 ~12.5s) — F8 / View / L3\n"),
              std::string::npos)
        << run.output();
}

TEST(DemoProgramSlot, AModPlanIsAppliedAgainOverTheLoadedSlot)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    // A slot saved with the title write applied and one saved by a stock run,
    // each loaded with the write in effect, and the stock slot loaded without
    // mods: the picture each shows some frames after the load.
    struct Run {
        qtest::DemoInstall in;
        bool saved_modded, loaded_modded;
        std::string title;
        qtest::Child child;
        std::string mods() const { return in.dir.file("mods"); }
        std::string shot() const { return in.dir.file("shot"); }
    };
    Run runs[3];
    const bool modes[3][2] = {{true, true}, {false, true}, {false, false}};
    for (int i = 0; i < 3; ++i) {
        Run& r = runs[i];
        r.saved_modded = modes[i][0];
        r.loaded_modded = modes[i][1];
        fs::create_directories(r.mods() + "/installed/title/1.0.0");
        qtest::write_file(r.mods() + "/installed/title/1.0.0/manifest.toml",
                          qtest::demo_title_package("title", "QUARRIN", "PATCHED"));
        write_slot(r.in, r.saved_modded ? r.mods() : "", &r.title);
        EXPECT_EQ(r.title, r.saved_modded ? "PATCHED" : "QUARRIN");
        if (!r.loaded_modded) fs::remove_all(r.mods());
        std::vector<std::string> env = kEnv;
        env.push_back("QUARRIN_TEST_SHOT=60:" + r.shot());
        ASSERT_TRUE(r.child.start({r.in.exe, "--headless"}, env, r.in.dir.path(), r.in.dir.file("out.log")));
    }
    for (Run& r : runs) {
        SCOPED_TRACE(std::string(r.saved_modded ? "modded" : "stock") + " slot, " +
                     (r.loaded_modded ? "loaded with the write" : "loaded without mods"));
        const bool done = r.child.wait_for("quarrin: test screenshot at vblank", 60s);
        EXPECT_EQ(r.child.terminate(done ? 30s : 5s, done ? 0 : 15), 0);
        const std::string out = r.child.output();
        const size_t load = out.find("savestate: load_timing ");
        ASSERT_NE(load, std::string::npos) << out;
        EXPECT_EQ(out.find("rejected"), std::string::npos) << out;
        if (!r.loaded_modded) continue;
        // The load restores the guest before the game's entry is reached again:
        // the write goes in behind its guard, which the saved bytes pass either way.
        const std::string line = "quarrin: reapplied mod plan " + qtest::demo_plan_fingerprint(r.mods()) +
                                 " after savestate restore\n";
        const size_t reapplied = out.find(line);
        EXPECT_LT(load, reapplied) << out;
        EXPECT_LT(reapplied, out.find("savestate: LOADED slot 2 -> resuming pc=0x")) << out;
    }
    EXPECT_TRUE(qtest::picture_differences(runs[0].shot() + ".display.png", runs[1].shot() + ".display.png").empty());
    qtest::expect_demo_title_cells_differ(runs[2].shot() + ".display.png", runs[1].shot() + ".display.png");
}
