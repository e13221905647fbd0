// Child processes: argv splitting and PATH lookup, what a child receives
// (environment, standard input, descriptors, priority, process group), one
// pipe for its output, and ending its whole tree without hanging on a pipe
// that a grandchild keeps open.
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/kit/paths.h"

namespace {

using Quarrin::ChildOptions;
using Quarrin::ChildProcess;

// Everything the child writes, until the end of its output.
std::string drain(ChildProcess& c)
{
    std::string out;
    char buf[256];
    for (;;) {
        const long n = c.read_output(buf, sizeof buf, -1, 10000);
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

std::string run_sh(const std::string& script, const ChildOptions& opts = {}, int* code = nullptr)
{
    ChildProcess c;
    std::string why;
    EXPECT_TRUE(c.start({"sh", "-c", script}, opts, &why)) << why;
    const std::string out = drain(c);
    const int rc = c.wait();
    if (code) *code = rc;
    return out;
}

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

bool wait_gone(pid_t pid, int ms)
{
    for (int i = 0; i < ms / 10; i++) {
        if (!alive(pid)) return true;
        usleep(10000);
    }
    return !alive(pid);
}

TEST(ChildProcess, SplitsCommandTextIntoAnArgv)
{
    struct Case {
        const char* text;
        std::vector<std::string> argv;
    } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"a b  c", {"a", "b", "c"}},
        {"\"/opt/my tools/py\" -3 x.py", {"/opt/my tools/py", "-3", "x.py"}},
        {"--out=\"a b\"c", {"--out=a bc"}},
        {"say \"\"", {"say", ""}},
        {"no \\\"escape\\\" here", {"no", "\\escape\\", "here"}},
        {"open \"quote runs to the end", {"open", "quote runs to the end"}},
        {"a;rm -rf x|y $(z)", {"a;rm", "-rf", "x|y", "$(z)"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Quarrin::split_command_line(c.text), c.argv) << c.text;
}

TEST(ChildProcess, FindsTheProgramOnPathAndNeverInTheCurrentFolder)
{
    qtest::TempDir a, b;
    const std::string tool = b.file("qtool");
    qtest::write_file(tool, "#!/bin/sh\n");
    chmod(tool.c_str(), 0755);
    qtest::write_file(a.file("qtool"), "not executable");
    const std::string list = a.path() + ":" + b.path();
    EXPECT_EQ(Quarrin::find_program_on_path("qtool", list.c_str()), tool);
    EXPECT_EQ(Quarrin::find_program_on_path("qtool", a.path().c_str()), "");
    EXPECT_EQ(Quarrin::find_program_on_path("/bin/sh", ""), "/bin/sh");  // a path is taken as it stands
    // An empty entry would be the current folder: not searched.
    const std::string cwd_list = std::string(":") + a.path();
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(b.path().c_str()), 0);
    EXPECT_EQ(Quarrin::find_program_on_path("qtool", cwd_list.c_str()), "");
    ASSERT_EQ(chdir(here), 0);
    ChildProcess c;
    std::string why;
    EXPECT_FALSE(c.start({"quarrin-no-such-program"}, {}, &why));
    EXPECT_NE(why.find("not found on PATH"), std::string::npos) << why;
}

TEST(ChildProcess, TheChildGetsItsOwnEnvironmentAndOnlyItsPipe)
{
    // The runtime's own environment is never changed for a child.
    setenv("QCHILD_KEEP", "parent", 1);
    ChildOptions opts;
    opts.env = Quarrin::child_environment({"QCHILD_KEEP=child", "QCHILD_NEW=1"});
    const std::string out = run_sh("echo \"$QCHILD_KEEP $QCHILD_NEW\"; echo err >&2", opts);
    EXPECT_EQ(out, "child 1\nerr\n");
    EXPECT_STREQ(std::getenv("QCHILD_KEEP"), "parent");
    EXPECT_EQ(std::getenv("QCHILD_NEW"), nullptr);

    // No descriptor of ours reaches the child, even one without close-on-exec.
    const int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 3);
    const std::string fds = run_sh("ls /proc/self/fd | sort -n | tr '\\n' ' '");
    EXPECT_EQ(fds, "0 1 2 3 ") << "3 is the listing's own folder";
    close(fd);
}

TEST(ChildProcess, StandardInputIsNullUnlessInheritedAndThePriorityIsLower)
{
    EXPECT_EQ(run_sh("readlink /proc/self/fd/0"), "/dev/null\n");
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const int saved = dup(0);
    dup2(pipefd[0], 0);
    ChildOptions inherit;
    inherit.inherit_stdin = true;
    ASSERT_EQ(write(pipefd[1], "from the parent\n", 16), 16);
    close(pipefd[1]);
    const std::string got = run_sh("cat", inherit);
    dup2(saved, 0);
    close(saved);
    close(pipefd[0]);
    EXPECT_EQ(got, "from the parent\n");

    errno = 0;
    const int mine = getpriority(PRIO_PROCESS, 0);
    // (after a pause: the priority is set just after the start)
    const std::string nice_text = run_sh("sleep 0.1; cut -d' ' -f19 /proc/self/stat");
    EXPECT_EQ(std::atoi(nice_text.c_str()), std::min(mine + 10, 19));
}

TEST(ChildProcess, ExitCodesAndSignals)
{
    int code = -2;
    run_sh("exit 3", {}, &code);
    EXPECT_EQ(code, 3);
    run_sh("kill -9 $$", {}, &code);
    EXPECT_EQ(code, 128 + 9);
}

TEST(ChildProcess, KillingTheGroupEndsGrandchildrenToo)
{
    qtest::TempDir t;
    ChildProcess c;
    ASSERT_TRUE(c.start({"sh", "-c", "sleep 30 & echo $! > " + t.file("pid") + "; wait"}, {}));
    std::string pid_text;
    for (int i = 0; i < 500 && pid_text.empty(); i++) {
        usleep(10000);
        std::FILE* f = std::fopen(t.file("pid").c_str(), "r");
        if (f) {
            char b[32] = {};
            if (std::fgets(b, sizeof b, f) && std::strchr(b, '\n')) pid_text = b;
            std::fclose(f);
        }
    }
    ASSERT_FALSE(pid_text.empty());
    const pid_t grandchild = (pid_t)std::atoi(pid_text.c_str());
    ASSERT_TRUE(alive(grandchild));
    EXPECT_EQ(getpgid(grandchild), c.pid());
    const auto t0 = std::chrono::steady_clock::now();
    c.kill_group();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_FALSE(c.running());
    EXPECT_TRUE(wait_gone(grandchild, 3000));
}

// One that left the group (setsid) and outlived its parent still ends with
// the child once it was noted.
TEST(ChildProcess, ANotedDescendantThatLeftTheGroupEndsWithIt)
{
    ChildProcess c;
    ASSERT_TRUE(c.start({"sh", "-c", "setsid sleep 30 & echo $!; sleep 0.5"}, {}));
    char buf[64];
    const long n = c.read_output(buf, sizeof buf, -1, 5000);
    ASSERT_GT(n, 0);
    const pid_t escaped = (pid_t)std::atoi(std::string(buf, (size_t)n).c_str());
    ASSERT_GT(escaped, 0);
    c.note_descendants();
    EXPECT_EQ(c.wait(), 0);
    ASSERT_TRUE(alive(escaped));
    EXPECT_NE(getpgid(escaped), c.pid());
    c.kill_group(500);
    EXPECT_TRUE(wait_gone(escaped, 3000));
}

TEST(ChildProcess, AGrandchildHoldingThePipeCannotHangTheReader)
{
    // The grandchild leaves the group (setsid) and keeps the output pipe open
    // after the child has ended: a stop descriptor or a timeout still returns.
    ChildProcess c;
    ASSERT_TRUE(c.start({"sh", "-c", "setsid sleep 5 & echo started"}, {}));
    char buf[64];
    const long n = c.read_output(buf, sizeof buf, -1, 5000);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, (size_t)n), "started\n");
    EXPECT_EQ(c.wait(), 0);
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(write(stop[1], "x", 1), 1);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.read_output(buf, sizeof buf, stop[0], -1), -1);
    EXPECT_EQ(c.read_output(buf, sizeof buf, -1, 50), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    close(stop[0]);
    close(stop[1]);
}

}  // namespace
