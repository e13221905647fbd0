// A child process that runs while the test watches its output: started with
// an argv and extra environment (no shell), standard output and error into one
// log file, ended by a signal. The destructor kills it when still running.
// And the demo game installed beside the program, as a player has it.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/kit/paths.h"

namespace qtest {

struct Child {
    pid_t pid = -1;
    std::string log;

    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // extra_env entries ("NAME=value") replace the inherited ones of that name.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, const std::string& cwd,
               const std::string& log_path);
    std::string output() const;
    // Waits until the output holds `text`; false after `limit`.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit) const;
    // Sends `sig` (0: none, only waits), then returns the exit status
    // (-signal when a signal ended it; -1 when it did not end within `limit`).
    int terminate(std::chrono::milliseconds limit, int sig = 15);
};

// A file of the build tree (QUARRIN_BINARY_DIR).
std::string built(const std::string& rel);
// The BIOS image and the demo's disc and executable were built.
bool demo_built();

// The program (a hard link in a scratch folder), the BIOS that ships beside it
// (bios/openbios.bin) and a game.toml naming the demo's executable and disc,
// followed by `more_toml`. `program` is another build of the program
// (empty: the quarrin program).
struct DemoInstall {
    TempDir dir;
    std::string exe;
    explicit DemoInstall(const std::string& more_toml = "", const std::string& program = "");
};

}  // namespace qtest
