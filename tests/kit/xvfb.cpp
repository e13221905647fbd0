/*
 * Runs Xvfb as a child process and learns its display number through a pipe. The constructor finds
 * the program, spawns it and waits up to about 20 seconds for the number; on failure display_
 * stays empty and error_ tells why. The destructor stops and reaps the child whenever one was
 * spawned, even if it never reported a display.
 */
#include "tests/kit/xvfb.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qtest {

namespace {

const char* kXvfbPaths[] = {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"};

const char* xvfb_path()
{
    for (const char* p : kXvfbPaths)
        if (access(p, X_OK) == 0) return p;
    return nullptr;
}

}  // namespace

bool Xvfb::available() { return xvfb_path() != nullptr; }

Xvfb::Xvfb(const std::string& screen)
{
    const char* exe = xvfb_path();
    if (!exe) {
        error_ = "Xvfb is not installed";
        return;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // The server writes its display number to the inherited descriptor 3.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Close the read end before the dup: when the pipe's read end is itself
    // descriptor 3, closing it afterwards would close the dup.
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{exe, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns its error number instead of setting errno, so the message below is made
    // from rc.
    const int rc = posix_spawn(&pid_, exe, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's copy of the write end closed, read reports end of file if the server exits
    // early; otherwise the loop would wait out its deadline.
    close(fds[1]);
    if (rc != 0) {
        pid_ = -1;
        close(fds[0]);
        error_ = std::string("spawn Xvfb: ") + std::strerror(rc);
        return;
    }
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fds[0], POLLIN, 0};
        // The short timeout lets the loop look at the deadline again every 100 ms.
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[32];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, (size_t)n);
        // The number may arrive in pieces, so only the newline marks it complete: "1" and then
        // "2\n" give display 12.
        if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    // pid_ is kept here, since the server may still be running and the destructor has to stop it.
    if (number.empty()) {
        error_ = "Xvfb did not report a display";
        return;
    }
    display_ = ":" + number;
}

Xvfb::~Xvfb()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Allows about 2 seconds (100 waits of 20 ms) for a clean exit before SIGKILL; the final
    // waitpid then reaps the child.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

}  // namespace qtest
