// A process killed while it saves never leaves a broken slot: the demo runs
// and saves slot 0 every few frames, and is killed (SIGKILL) at a random
// moment, round after round; after each, state-info accepts the slot (or there
// is none yet), and the last slot loads.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "savestate/savestate.h"
#include "tests/kit/paths.h"
#include "tests/savestate/demo_kit.h"

namespace {

constexpr int kRounds = 30;
constexpr uint32_t kForkFrame = 40;   // the demo runs from frame ~22 with the boot skip
constexpr uint32_t kSaveEvery = 3;    // frames

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

void sleep_ms(int ms)
{
    const timespec t{ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

}  // namespace

TEST(DemoSavestateCrash, KilledWhileSavingLeavesAWholeSlotOrNone)
{
    namespace fs = std::filesystem;
    qtest::TempDir dir;
    const std::string slot = dir.file("openbios/state_80010000_slot00.pst");
    const std::string report = dir.file("rounds.txt");
    const std::string tool = qtest::tool_path("state-info");

    // A child boots the demo once and, at frame 40, forks a saver per round:
    // the saver runs the demo on and saves; the child kills it and checks.
    qboot::in_child([&](std::string*) {
        qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, qboot::demo_options(true));
        savestate_configure(dir.path().c_str(), qdemo::bios_checksum(), qdemo::kEntry, "openbios", 0);
        bool saver = false;
        boot.run(1000000, [&](uint32_t f) {
            if (saver) {
                if (f % kSaveEvery == 0 && !savestate_pending()) savestate_request_save(0);
                return;
            }
            if (f != kForkFrame) return;
            std::mt19937 rng(20240601u);
            std::string lines;
            for (int round = 0; round < kRounds; round++) {
                std::fflush(nullptr);
                const pid_t pid = fork();
                if (pid == 0) {
                    saver = true;
                    return;  // the demo runs on in the saver
                }
                sleep_ms(std::uniform_int_distribution<int>(10, 150)(rng));
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                std::string verdict = "none";
                if (fs::exists(slot)) {
                    const qtest::RunResult r = qtest::run_program(
                        tool, {slot, "--bios", hex(qdemo::bios_checksum()), "--entry", hex(qdemo::kEntry)});
                    verdict = r.status == 0 && r.output.size() >= 3 && r.output.substr(r.output.size() - 3) == "ok\n"
                                  ? "ok"
                                  : "REFUSED " + r.output.substr(r.output.rfind('\n', r.output.size() - 2) + 1);
                }
                lines += std::to_string(round) + " " + verdict + "\n";
            }
            qtest::write_file(report, lines);
            std::fflush(nullptr);
            _exit(0);
        });
    });

    const std::string rounds = qtest::read_file(report);
    int whole = 0, none = 0;
    for (size_t at = 0; at < rounds.size();) {
        const size_t end = rounds.find('\n', at);
        const std::string line = rounds.substr(at, end - at);
        at = end + 1;
        if (line.find(" ok") != std::string::npos) whole++;
        else if (line.find(" none") != std::string::npos) none++;
        else ADD_FAILURE() << line;
    }
    EXPECT_EQ(whole + none, kRounds) << rounds;
    // Saves began in an early round (how early depends on the machine's load).
    ASSERT_GT(whole, 0) << rounds;
    // A temporary that a killed saver left is never taken for the slot: the
    // slot names only whole files.
    ASSERT_TRUE(fs::exists(slot));

    // The last slot loads, and the demo runs on from it.
    qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, qboot::demo_options(true));
    savestate_configure(dir.path().c_str(), qdemo::bios_checksum(), qdemo::kEntry, "openbios", 0);
    testing::internal::CaptureStderr();
    boot.run(kForkFrame + 60, [&](uint32_t f) {
        if (f == kForkFrame) ASSERT_EQ(savestate_request_load(0), 1);
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("savestate: LOADED slot 0 -> resuming pc=0x"), std::string::npos) << err;
    EXPECT_EQ(savestate_take_load_completed(), 1);
}
