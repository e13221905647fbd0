// An installation of the program in a scratch folder, for running it as a
// child process: the program (a hard link, so that it finds its runtime files
// there), the fixture ROM as the BIOS that ships beside it, and helpers for a
// game file and a disc.
#pragma once
#include <string>
#include <vector>

#include "tests/kit/paths.h"

namespace qlaunch {

struct Install {
    qtest::TempDir dir;
    std::string exe;
    bool headless = true;  // pass --headless

    // `program`: the fixture program unless given; `bundled`: place bios/openbios.bin.
    explicit Install(bool bundled = true, const std::string& program = "");
    std::string path(const std::string& rel) const { return dir.path() + "/" + rel; }
    void write(const std::string& rel, const std::string& bytes) const;
    // A cue/bin disc of the test kit (serial SLUS-12345) as <stem>.cue.
    std::string disc(const std::string& stem = "game") const;
    // game.toml: [game] with the extra keys (discs ...), [recompiler], then the extra tables ([runtime] ...).
    void game(const std::string& game_keys = "", const std::string& tables = "") const;
    // Runs headless in the folder, without a display or audio device.
    qtest::RunResult run(const std::vector<std::string>& args, std::vector<std::string> env = {}) const;
};

// The 524,288-byte fixture ROM, or empty when the guest toolchain was absent.
std::string fixture_rom();
// "quarrin: ... " lines in order: true when each needle occurs after the previous one.
bool in_order(const std::string& text, const std::vector<std::string>& needles);

}  // namespace qlaunch

#define QLAUNCH_REQUIRE_ROM()                                                                   \
    do {                                                                                        \
        if (qlaunch::fixture_rom().empty()) GTEST_SKIP() << "the fixture BIOS ROM was not built"; \
    } while (0)
