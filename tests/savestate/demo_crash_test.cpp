// A process killed while it saves never leaves a broken slot: the demo runs
// and saves slot 0 every few frames, and is killed (SIGKILL) at a random
// moment, round after round; the slot each round leaves is one state-info
// accepts, and the last one loads.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "savestate/savestate.h"
#include "tests/kit/child_process.h"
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

void sleep_us(int us)
{
    const timespec t{us / 1000000, (long)(us % 1000000) * 1000L};
    nanosleep(&t, nullptr);
}

}  // namespace

TEST(DemoSavestateCrash, KilledWhileSavingLeavesAWholeSlot)
{
    namespace fs = std::filesystem;
    qtest::TempDir dir;
    const std::string slot = dir.file("openbios/state_80010000_slot00.pst");

    // A child boots the demo once and, at frame 40, forks a saver per round:
    // the saver runs the demo on and saves; the child kills it and keeps the
    // slot as that round left it (a hard link: the slot is only ever replaced
    // whole, never changed in place).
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
            for (int round = 0; round < kRounds; round++) {
                std::fflush(nullptr);
                const pid_t pid = fork();
                if (pid == 0) {
                    saver = true;
                    return;  // the demo runs on in the saver
                }
                // The first saver lives until its first save has landed (a
                // loaded machine may take long over it). Then every other
                // saver dies a moment after it began writing its file, and the
                // rest at any moment.
                const std::string writing = slot + ".tmp." + std::to_string(pid);
                const std::string& awaited = round == 0 ? slot : writing;
                if (round == 0 || round % 2 == 1)
                    for (int waited = 0; !fs::exists(awaited) && waited < 20000; waited++) sleep_us(250);
                sleep_us(round % 2 == 1 ? std::uniform_int_distribution<int>(0, 3000)(rng)
                                        : std::uniform_int_distribution<int>(10000, 150000)(rng));
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                link(slot.c_str(), dir.file("round" + std::to_string(round) + ".pst").c_str());
            }
            std::fflush(nullptr);
            _exit(0);
        });
    });

    // The machine that loads the last slot at the end (its ROM gives the
    // checksum the slots were written with).
    qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, qboot::demo_options(true));

    // After every round state-info accepts the slot (checked a few at a time).
    const std::vector<std::string> args = {"--bios", hex(qdemo::bios_checksum()), "--entry", hex(qdemo::kEntry)};
    for (int first = 0; first < kRounds; first += 6) {
        std::vector<std::unique_ptr<qtest::Child>> checks;
        for (int round = first; round < std::min(first + 6, kRounds); round++) {
            const std::string kept = dir.file("round" + std::to_string(round) + ".pst");
            ASSERT_TRUE(fs::exists(kept)) << "round " << round << " left no slot";
            std::vector<std::string> argv = {qtest::tool_path("state-info"), kept};
            argv.insert(argv.end(), args.begin(), args.end());
            checks.push_back(std::make_unique<qtest::Child>());
            ASSERT_TRUE(checks.back()->start(argv, {}, dir.path(), kept + ".log"));
        }
        for (size_t i = 0; i < checks.size(); i++) {
            EXPECT_EQ(checks[i]->terminate(std::chrono::seconds(30), 0), 0) << "round " << first + i;
            const std::string out = checks[i]->output();
            EXPECT_EQ(out.substr(out.size() < 3 ? 0 : out.size() - 3), "ok\n") << "round " << first + i << "\n" << out;
        }
    }

    // Savers died in the middle of writing: their temporaries are left
    // beside the slot, which only ever names a whole file.
    int temporaries = 0;
    for (const auto& e : fs::directory_iterator(dir.file("openbios")))
        temporaries += e.path().filename().string().rfind("state_80010000_slot00.pst.tmp.", 0) == 0;
    EXPECT_GT(temporaries, 0) << "no round ended inside a write";
    ASSERT_TRUE(fs::exists(slot));

    // The last slot loads, and the demo runs on from it. Binding the store
    // again removes what the killed savers left.
    testing::internal::CaptureStdout();
    savestate_configure(dir.path().c_str(), qdemo::bios_checksum(), qdemo::kEntry, "openbios", 0);
    const std::string removed = testing::internal::GetCapturedStdout();
    EXPECT_NE(removed.find("quarrin: removed " + slot + ".tmp."), std::string::npos) << removed;
    for (const auto& e : fs::directory_iterator(dir.file("openbios")))
        EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
    testing::internal::CaptureStderr();
    boot.run(kForkFrame + 60, [&](uint32_t f) {
        if (f == kForkFrame) {
            ASSERT_EQ(savestate_request_load(0), 1);
        }
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("savestate: LOADED slot 0 -> resuming pc=0x"), std::string::npos) << err;
    EXPECT_EQ(savestate_take_load_completed(), 1);
}
