// The program as a player runs it, headless, starting from a slot that the
// boot kit wrote (PSX_LOAD_SLOT=2): the demo goes on from the slot's frame;
// a missing, short, damaged or foreign slot fails the load and the run goes
// on as without it. SIGTERM ends every run with status 0.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "savestate/savestate.h"
#include "tests/kit/child_process.h"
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
uint32_t write_slot(const qtest::DemoInstall& in)
{
    const std::string out = qboot::in_child([&](std::string* o) {
        qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, qboot::demo_options(true));
        savestate_configure(in.dir.path().c_str(), qdemo::bios_checksum(), qdemo::kEntry, "openbios", 0);
        uint32_t line = 0;
        boot.run(kSaveFrame + 5, [&](uint32_t f) {
            if (f != kSaveFrame) return;
            line = qdemo::demo_frames().back();
            savestate_request_save(2);
        });
        *o = std::to_string(line) + (savestate_last_save_pc() ? " saved" : " not saved");
    });
    EXPECT_NE(out.find(" saved"), std::string::npos) << out;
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
            if (c.reason == "missing ") EXPECT_NE(out.find("boot_state: reject — missing " + path + "\n"), std::string::npos);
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
