/*
 * Spawns a program with its output going to a log file, then polls that file and the process state
 * every 20 ms. start records the log path that output and wait_for read, and the pid that
 * terminate and the destructor act on. pid is -1 when there is no child left to reap. DemoInstall
 * fills a scratch folder from the build-tree files that demo_built looks for.
 */
#include "tests/kit/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

extern char** environ;
namespace fs = std::filesystem;

namespace qtest {

Child::~Child()
{
    // SIGKILL cannot be caught, so the blocking waitpid gets its answer and no zombie is left.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

bool Child::start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                  const std::string& cwd, const std::string& log_path)
{
    log = log_path;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Comes after descriptor 1 is opened on the log: both streams then share one file offset and
    // do not overwrite each other.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        bool replaced = false;
        // Only the part before '=' is compared, so "LANG=C" in extra_env drops an inherited
        // "LANG=de".
        for (const std::string& x : extra_env) replaced = replaced || kv.substr(0, kv.find('=')) == x.substr(0, x.find('='));
        if (!replaced) env.push_back(kv);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // These pointers refer into argv and env, which must stay unchanged until posix_spawn returns.
    std::vector<char*> a, ev;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (const auto& s : env) ev.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ev.push_back(nullptr);
    const int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid = -1;
    return rc == 0;
}

std::string Child::output() const
{
    std::error_code ec;
    return fs::exists(log, ec) ? read_file(log) : std::string();
}

bool Child::wait_for(const std::string& text, std::chrono::milliseconds limit) const
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // The whole log is read again each time, so a text that arrives in two writes is still
        // found.
        if (output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int Child::terminate(std::chrono::milliseconds limit, int sig)
{
    kill(pid, sig);
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        // WNOHANG gives 0 while the child runs. Exit code 3 returns 3, an end by SIGTERM returns
        // -15.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // pid is kept here, so the destructor still ends the child.
    return -1;
}

std::string built(const std::string& rel) { return std::string(QUARRIN_BINARY_DIR) + "/" + rel; }

bool demo_built()
{
    return fs::exists(built("bios/openbios.bin")) && fs::exists(built("demo/quarrin-demo.cue")) &&
           fs::exists(guest_path("demo.exe"));
}

DemoInstall::DemoInstall(const std::string& more_toml, const std::string& program)
{
    exe = install_program(program.empty() ? program_path() : program, dir.path());
    fs::create_directories(dir.file("bios"));
    fs::copy_file(built("bios/openbios.bin"), dir.file("bios/openbios.bin"));
    write_file(dir.file("game.toml"), "[game]\nname = \"Quarrin Demo\"\nid = \"QRIN-00001\"\nexe = \"" +
                                          guest_path("demo.exe") + "\"\ndiscs = [\"" + built("demo/quarrin-demo.cue") +
                                          "\"]\n[recompiler]\nseeds = \"seeds\"\n" + more_toml);
}

}  // namespace qtest
