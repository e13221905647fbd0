// Child processes the runtime starts (compilers, builders, the delta decoder):
// an argv, never a shell; the program found on PATH; an environment made for
// the child alone (the runtime's own is never changed, other threads may be
// reading it); its own process group, so that the whole tree it starts can be
// ended as one; standard output and standard error on one pipe; no other
// descriptor of the runtime inherited; a lower priority (nice 10).
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace Quarrin {

// Splits a command text into an argv: blanks (spaces and tabs) separate,
// double quotes group (and are dropped), there are no escapes. Quotes left
// open run to the end of the text.
std::vector<std::string> split_command_line(const std::string& text);

// The program a command's first token names: a token holding '/' is taken as
// it stands; otherwise the first directory of `path_list` (':'-separated;
// null: this process's PATH) holding a regular executable file of that name.
// Empty when there is none.
std::string find_program_on_path(const std::string& name, const char* path_list = nullptr);

// This process's environment with `overrides` ("NAME=value") replacing the
// entries of the same name or added after them.
std::vector<std::string> child_environment(const std::vector<std::string>& overrides);

struct ChildOptions {
    std::vector<std::string> env;  // the whole environment; empty: this process's own
    std::string cwd;               // empty: this process's
    bool inherit_stdin = false;    // else /dev/null
    int nice = 10;                 // added to the child's priority
};

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Ends a child still running (kill_group) and closes the pipe.
    ~ChildProcess();

    // Starts argv[0] (looked up on PATH as above). False with the reason in
    // `why` when the program is not found or cannot be started.
    bool start(const std::vector<std::string>& argv, const ChildOptions& options, std::string* why = nullptr);

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !reaped_; }

    // Reads what the child wrote: up to `size` bytes into buf. Returns the
    // count, 0 at the end of the output (every writer closed the pipe), -1
    // when `stop_fd` became readable or `timeout_ms` (-1: none) passed
    // without output. Never blocks on a pipe that a grandchild keeps open
    // while stop_fd is signalled.
    long read_output(char* buf, size_t size, int stop_fd = -1, int timeout_ms = -1);

    // True once the child itself has ended (its exit code is then kept).
    bool poll_exit();
    // Waits for the child to end. Its exit code; 128 + the signal when a
    // signal ended it; -1 when there is no child.
    int wait();
    int exit_code() const { return exit_code_; }

    // Notes the processes now descended from the child (its children, theirs,
    // ...), so that one that left the group (setsid) is still ended with it
    // later, even after its parent has ended. Cheap enough to call a few
    // times a second from a watching thread.
    void note_descendants();

    // Ends the child's process group and every descendant noted (or found
    // now): SIGTERM, then SIGKILL to what is still there after `grace_ms`.
    // Reaps the child.
    void kill_group(int grace_ms = 2000);
    // Closes the read end of the pipe.
    void close_output();

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    bool reaped_ = false;
    int exit_code_ = -1;
    int slot_ = -1;  // in the table the crash handler ends
    struct Known {
        pid_t pid;
        unsigned long long start;  // start time, so that a reused pid is never hit
    };
    std::vector<Known> descendants_;
};

// From a crash handler (async-signal-safe): SIGKILL to the process group of
// every child still registered, so that no compiler outlives the runtime.
void child_process_kill_all_from_signal();

}  // namespace Quarrin
