/*
 * Starts a child with its output on a pipe, reads that pipe, and ends the child together with what
 * it started. start() fills in the pid, pipe and table slot; read_output() drains the pipe;
 * poll_exit() or wait() collects the exit code. Reaping leaves pid_ set, and only kill_group()
 * clears it, so an object must go through kill_group() before start() will accept it again. The
 * objects share s_groups, which start() and kill_group() update and
 * child_process_kill_all_from_signal() reads.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/host.h"

extern char** environ;

namespace Quarrin {

namespace {

// Process groups of the children alive now, for the crash handler (which may
// read them at any moment, so the table is fixed and its slots atomic).
constexpr int kGroupSlots = 32;
// Zero marks a free slot; any other value is a group id, which equals the pid of the child leading
// it.
std::atomic<pid_t> s_groups[kGroupSlots];

// The compare-and-exchange takes a slot only while it still holds 0, so two threads starting
// children cannot claim the same one.
int claim_slot(pid_t group)
{
    for (int i = 0; i < kGroupSlots; i++) {
        pid_t expected = 0;
        if (s_groups[i].compare_exchange_strong(expected, group)) return i;
    }
    return -1;  // the child still runs; only the crash handler cannot reach it
}

void release_slot(int slot)
{
    if (slot >= 0) s_groups[slot].store(0);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool executable_file(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

void sleep_ms(int ms)
{
    // 10 ms becomes 0 s and 10000000 ns. When a signal interrupts the sleep, nanosleep writes the
    // remaining time back into ts and the loop sleeps only that.
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// One process of /proc: its parent, start time and whether it has ended
// (a zombie). False when it is gone.
struct ProcStat {
    pid_t ppid;
    // In clock ticks since boot. Together with the pid it identifies a process, as a pid alone may
    // be reused.
    unsigned long long start;
    bool zombie;
};
bool read_proc_stat(pid_t pid, ProcStat* out)
{
    char path[64], buf[1024];
    std::snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    // The name in parentheses may hold anything: the fields follow its last ')'.
    const char* p = std::strrchr(buf, ')');
    if (!p) return false;
    char state = 0;
    int ppid = 0;
    unsigned long long start = 0;
    // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
    // utime stime cutime cstime priority nice threads itrealvalue starttime
    if (std::sscanf(p + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
                    &ppid, &start) != 3)
        return false;
    *out = ProcStat{(pid_t)ppid, start, state == 'Z' || state == 'X'};
    return true;
}

}  // namespace

// The text `cc "a b"c` gives "cc" and "a bc": quotes only switch grouping on and off inside a
// token. A lone pair of quotes gives an empty token.
std::vector<std::string> split_command_line(const std::string& text)
{
    std::vector<std::string> out;
    size_t i = 0;
    const size_t n = text.size();
    for (;;) {
        while (i < n && is_blank(text[i])) i++;
        if (i >= n) break;
        std::string token;
        bool quoted = false;
        while (i < n && (quoted || !is_blank(text[i]))) {
            if (text[i] == '"')
                quoted = !quoted;
            else
                token += text[i];
            i++;
        }
        out.push_back(token);
    }
    return out;
}

std::string find_program_on_path(const std::string& name, const char* path_list)
{
    if (name.empty()) return {};
    if (name.find(QUARRIN_HOST_DIR_SEP) != std::string::npos) return name;
    const char* list = path_list ? path_list : std::getenv("PATH");
    if (!list) return {};
    const std::string paths(list);
    size_t start = 0;
    for (;;) {
        const size_t sep = paths.find(QUARRIN_HOST_PATH_LIST_SEP, start);
        // For "/usr/bin::/bin" this yields "/usr/bin", then an empty text that is passed over,
        // then "/bin".
        const std::string dir = paths.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        // An empty entry would mean the current folder: never searched.
        if (!dir.empty()) {
            const std::string cand = dir + QUARRIN_HOST_DIR_SEP + name;
            if (executable_file(cand)) return cand;
        }
        if (sep == std::string::npos) break;
        start = sep + 1;
    }
    return {};
}

std::vector<std::string> child_environment(const std::vector<std::string>& overrides)
{
    std::vector<std::string> env;
    // An entry without '=' counts as a name in full, since substr then takes the whole text.
    auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
    for (char** e = environ; e && *e; e++) {
        const std::string entry(*e);
        bool replaced = false;
        for (const std::string& o : overrides)
            if (name_of(o) == name_of(entry)) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    for (const std::string& o : overrides) env.push_back(o);
    return env;
}

ChildProcess::~ChildProcess()
{
    // A grace of 0 means SIGKILL follows SIGTERM at once, so destruction does not sit through the
    // default two seconds.
    if (pid_ > 0) kill_group(0);
    close_output();
}

bool ChildProcess::start(const std::vector<std::string>& argv, const ChildOptions& options, std::string* why)
{
    auto fail = [why](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    if (pid_ > 0) return fail("a child is already running");
    if (argv.empty() || argv[0].empty()) return fail("empty command");
    const std::string program = find_program_on_path(argv[0]);
    if (program.empty()) return fail(argv[0] + ": not found on PATH");

    int fds[2];
    // Close-on-exec from the moment of creation keeps the pipe out of a child that another thread
    // starts at the same time.
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!options.inherit_stdin) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The file actions run in the child in the order added: the pipe must be copied onto 1 and 2
    // before everything from 3 up is closed. The copies do not inherit close-on-exec, so they
    // survive the exec.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    // Nothing else of the runtime's reaches the child (sockets, the cache's
    // descriptors, other children's pipes).
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // Takes effect before the exec, so a relative program path holding a slash is looked up from
    // this folder.
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // A child inherits blocked and ignored signals. Clearing the mask and restoring the defaults
    // makes sure that SIGTERM from kill_group() is not held back by the starting thread's
    // settings.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Group 0 means a new group whose id is the child's own pid; kill(-pid_, ...) and the slot
    // table depend on that.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    // The pointers refer to the caller's strings, which outlive the spawn call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc =
        posix_spawn(&pid, program.c_str(), &fa, &attr, args.data(), options.env.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent must drop its write end, or read_output() would never see the end of the output.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        // posix_spawn returns the error number itself and need not set errno.
        return fail(program + ": " + std::strerror(rc));
    }
    pid_ = pid;
    out_fd_ = fds[0];
    reaped_ = false;
    exit_code_ = -1;
    slot_ = claim_slot(pid);
    if (options.nice > 0) {
        // getpriority may properly return -1, so only errno tells an error from a value. With this
        // process at 0 and the default nice of 10, the child runs at 10.
        errno = 0;
        const int mine = getpriority(PRIO_PROCESS, 0);
        if (errno == 0) setpriority(PRIO_PROCESS, (id_t)pid, mine + options.nice);
    }
    return true;
}

long ChildProcess::read_output(char* buf, size_t size, int stop_fd, int timeout_ms)
{
    if (out_fd_ < 0) return 0;
    for (;;) {
        struct pollfd p[2] = {{out_fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const int n = poll(p, stop_fd >= 0 ? 2 : 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        // Looked at before the output, so a stop request wins even when both are ready and a
        // talkative child cannot delay it.
        if (stop_fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) return -1;
        const ssize_t got = read(out_fd_, buf, size);
        if (got < 0 && errno == EINTR) continue;
        // A read error is reported as the end of the output, which lets a reading loop finish.
        return got < 0 ? 0 : (long)got;
    }
}

static int code_of_status(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL (9) gives 137, as a shell would report it.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

bool ChildProcess::poll_exit()
{
    if (pid_ <= 0) return true;
    if (reaped_) return true;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        exit_code_ = code_of_status(status);
    } else if (r < 0 && errno == ECHILD) {
        // The status was collected elsewhere or discarded, so the child counts as ended and
        // exit_code_ stays -1.
        reaped_ = true;
    }
    return reaped_;
}

int ChildProcess::wait()
{
    if (pid_ <= 0) return -1;
    while (!reaped_) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, 0);
        if (r == pid_) {
            reaped_ = true;
            exit_code_ = code_of_status(status);
        } else if (r < 0 && errno != EINTR) {
            reaped_ = true;
        }
    }
    return exit_code_;
}

// Takes a snapshot of all processes, then follows parent links down from the child. When a parent
// ends, its children are handed to another process and the links no longer lead to them, so they
// must be noted before that. Once the child is reaped nothing new can be found this way.
void ChildProcess::note_descendants()
{
    if (pid_ <= 0 || reaped_) return;
    std::vector<std::pair<pid_t, ProcStat>> all;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            ProcStat ps;
            if (end && !*end && pid > 0 && read_proc_stat((pid_t)pid, &ps)) all.push_back({(pid_t)pid, ps});
        }
        closedir(d);
    }
    // Descendants of the child: a walk down the parent links, breadth first.
    std::vector<pid_t> frontier{pid_};
    while (!frontier.empty()) {
        const pid_t parent = frontier.back();
        frontier.pop_back();
        for (const auto& [pid, ps] : all) {
            if (ps.ppid != parent || ps.zombie) continue;
            frontier.push_back(pid);
            bool known = false;
            for (const Known& k : descendants_) known |= k.pid == pid && k.start == ps.start;
            // The list is capped at 1024 entries, which bounds it when a child keeps spawning; the
            // same process seen on a later call is not added twice.
            if (!known && descendants_.size() < 1024) descendants_.push_back({pid, ps.start});
        }
    }
}

void ChildProcess::kill_group(int grace_ms)
{
    if (pid_ <= 0) return;
    // One last look before any signal goes out, while the parent links are still whole.
    note_descendants();
    // A descendant still running as the process that was noted (not a new
    // one under a reused number).
    auto alive = [](const Known& k) {
        ProcStat ps;
        return read_proc_stat(k.pid, &ps) && ps.start == k.start && !ps.zombie;
    };
    auto any_left = [&] {
        if (kill(-pid_, 0) == 0) return true;  // the group lives on while any member does
        for (const Known& k : descendants_)
            if (alive(k)) return true;
        return false;
    };
    auto signal_all = [&](int sig) {
        kill(-pid_, sig);
        // One that left the group may lead a group of its own by now.
        for (const Known& k : descendants_)
            if (alive(k)) {
                // If no group has that number the first call simply fails, and the second still
                // reaches the process itself.
                kill(-k.pid, sig);
                kill(k.pid, sig);
            }
    };
    if (any_left()) {
        signal_all(SIGTERM);
        for (int waited = 0; waited < grace_ms && any_left(); waited += 10) {
            // An ended child that is not yet reaped still counts as a member of its group. Reaping
            // it here lets any_left() turn false and the wait end early.
            poll_exit();
            sleep_ms(10);
        }
        signal_all(SIGKILL);
    }
    descendants_.clear();
    // Comes after SIGKILL, so it does not wait on a child that ignores SIGTERM. The slot is
    // released only afterwards, which keeps the group within the crash handler's reach until then.
    wait();
    release_slot(slot_);
    slot_ = -1;
    // Lets start() run again. exit_code_ is kept, so exit_code() still answers while wait() now
    // returns -1.
    pid_ = -1;
}

void ChildProcess::close_output()
{
    if (out_fd_ >= 0) close(out_fd_);
    // Makes a second call harmless, and read_output() then reports the end of the output.
    out_fd_ = -1;
}

void child_process_kill_all_from_signal()
{
    for (int i = 0; i < kGroupSlots; i++) {
        const pid_t g = s_groups[i].load();
        // The test matters: a free slot holds 0, and kill(0, ...) would hit the runtime's own
        // process group.
        if (g > 0) kill(-g, SIGKILL);
    }
}

}  // namespace Quarrin
