// A run killed while the guest saves through "bu00:" never leaves a torn or
// short card file: every frame of the file is one whole write, and the
// frames of the block are one version, the newer one in front where a
// rewrite was cut short.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>
#include <thread>

#include "devices/sio/memcard.h"
#include "tests/kit/paths.h"
#include "tests/openbios/boot_support.h"
#include "tests/openbios/probe_support.h"

namespace {

constexpr size_t kFrame = 128;

// The card file is a whole card: its size, its header, every directory
// entry's check byte; and when QRINCRASH exists, every frame of its block is
// one version's (the guest writes (v + f) mod 128 into frame f), and newer
// versions lie in front of older ones (and of the blank card's 0xFF), as
// rewrites from the start that were cut short leave them.
::testing::AssertionResult whole_card(const std::string& card)
{
    if (card.size() != (size_t)MEMCARD_BYTES) return ::testing::AssertionFailure() << "card is " << card.size() << " bytes";
    if (card.compare(0, 2, "MC") != 0) return ::testing::AssertionFailure() << "no header";
    int block = 0;
    for (int b = 1; b <= 15; b++) {
        const uint8_t* f = (const uint8_t*)card.data() + b * kFrame;
        uint8_t x = 0;
        for (size_t i = 0; i < kFrame - 1; i++) x ^= f[i];
        if (x != f[kFrame - 1]) return ::testing::AssertionFailure() << "directory frame " << b << " is torn";
        if (f[0] == 0x51 && std::strcmp((const char*)f + 0x0A, "QRINCRASH") == 0) block = b;
    }
    if (!block) return ::testing::AssertionSuccess();
    std::vector<int> version;  // per frame; -1 blank
    for (size_t f = 0; f < 64; f++) {
        const uint8_t* d = (const uint8_t*)card.data() + (block * 64 + f) * kFrame;
        for (size_t i = 1; i < kFrame; i++)
            if (d[i] != d[0]) return ::testing::AssertionFailure() << "frame " << f << " of the file is torn";
        version.push_back(d[0] == 0xFF ? -1 : (int)((d[0] - f) & 0x7F));
    }
    // Runs of frames, each older than the run before it: a rewrite cut
    // short leaves the new version in front (versions count modulo 128, and
    // a run never falls more than half of that behind).
    for (size_t f = 1; f < 64; f++) {
        if (version[f] == version[f - 1]) continue;
        const bool older = version[f] == -1 || (version[f - 1] != -1 && ((version[f - 1] - version[f]) & 0x7F) < 64);
        if (!older) {
            std::string seq;
            for (int v : version) seq += std::to_string(v) + " ";
            return ::testing::AssertionFailure() << "frame " << f << " is newer than the frame before it: " << seq;
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(BiosCardCrash, KilledWhileTheGuestWritesThroughBu00LeavesAWholeCard)
{
    qtest::TempDir tmp, discs;
    const std::string cue = qprobe::make_disc(discs.path(), {"probe_card_writer", {}, {}});
    const std::string path = tmp.file("card1.mcd");
    memcard_init_slots(tmp.path().c_str(), nullptr);  // the blank card every child starts from
    const std::string blank = qtest::read_file(path);

    std::mt19937 rng(4321);
    int saved_rounds = 0;
    std::string previous = blank;
    for (int round = 0; round < 8; round++) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            memcard_init_slots(tmp.path().c_str(), nullptr);
            qtest::ConsoleBootOptions o;
            o.bios_path = qboot::kBiosBin;
            o.disc_path = cue;
            o.boot_skip = true;
            qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, o);
            boot.run(100000);
            _exit(0);
        }
        // Once the guest has begun to write, at a moment of its writing.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (qtest::read_file(path) == previous && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        const std::string file = qtest::read_file(path);
        ASSERT_TRUE(whole_card(file)) << "round " << round;
        if (file != previous) saved_rounds++;
        previous = file;
    }
    EXPECT_GE(saved_rounds, 6) << "the guest's writes reached the card file";
}

}  // namespace
