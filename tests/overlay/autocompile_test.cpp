// The autocompile runner with fake children (shell scripts run as an argv):
// a published shard registered at the next poll, the run's states, the result
// line rules, back-off and the degraded report, the child's own environment,
// and a shutdown that ends the whole tree of a run; and the back-end choice.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "overlay/autocompile.h"
#include "tests/kit/json.h"
#include "tests/overlay/cache_kit.h"

namespace {

uint64_t s_fake_ms = 1000000;
uint64_t fake_clock() { return s_fake_ms; }

qtest::Json status()
{
    char buf[8192];
    autocompile_status_json(buf, sizeof buf);
    qtest::Json j;
    std::string err;
    EXPECT_TRUE(qtest::json_parse(buf, &j, &err)) << err << "\n" << buf;
    return j;
}

// A script in the test folder; the command runs it with /bin/sh as an argv.
std::string script(const qcache::Cache& cache, const std::string& name, const std::string& body)
{
    const std::string path = cache.tmp.path() + "/" + name;
    std::ofstream(path) << body;
    return "/bin/sh \"" + path + "\"";
}

// Polls as the host frame does until the run is over, noting each state seen.
std::vector<std::string> poll_until_idle(int limit_ms = 10000)
{
    std::vector<std::string> states;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        const qtest::Json j = status();
        const std::string st = j["state"].str;
        if (states.empty() || states.back() != st) states.push_back(st);
        if (st == "idle" && states.size() > 1) break;
        if (std::chrono::steady_clock::now() > end) break;
        // A running run reaches "done" by itself unless a prepared shard waits
        // for its commit; a poll then could end it before "done" was seen.
        if (st != "running" || j["publish_ready"].num > 0) autocompile_poll_main();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return states;
}

bool process_gone(pid_t pid)
{
    if (kill(pid, 0) != 0) return true;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    const size_t p = text.rfind(')');
    return p == std::string::npos || text.compare(p, 3, ") Z") == 0;  // ended, not yet reaped by its parent
}

}  // namespace

TEST(Autocompile, APublishedShardIsRegisteredAtTheNextPoll)
{
    qcache::Cache cache;
    cache.init();
    const std::string shard =
        qcache::place(cache.dir(), "00100000_00000001.so", qcache::fixture("good"), qcache::manifest(qcache::fixture_fns(2)));
    autocompile_configure(script(cache, "child.sh",
                                 "echo compiling\n"
                                 "echo \"PSX_SHARD_PUBLISHED " + shard + "\"\n"
                                 "echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0 ms=120'\n")
                              .c_str(),
                          nullptr);
    code_provider_init("gcc", 1);
    const PsxCodeProvider* cp = code_provider_active();
    ASSERT_NE(cp, nullptr);
    EXPECT_EQ(cp->configured(), 1);
    EXPECT_EQ(overlay_loader_path_loaded(shard.c_str()), 0);
    ASSERT_EQ(cp->request(), 1);
    EXPECT_EQ(cp->busy(), 1);
    EXPECT_EQ(cp->request(), 0);  // one run at a time
    std::vector<std::string> states = poll_until_idle();
    // The poll that commits the shard also ends the run when the child has
    // finished meanwhile, so "done" is seen only when the run ended first.
    if (states.size() == 3 && states[1] == "done") states.erase(states.begin() + 1);
    EXPECT_EQ(states, (std::vector<std::string>{"running", "idle"}));
    EXPECT_EQ(overlay_loader_path_loaded(shard.c_str()), 1);
    EXPECT_EQ(overlay_loader_candidate_count(), 2);
    const qtest::Json j = status();
    EXPECT_EQ(j["runs"].num, 1);
    EXPECT_EQ(j["fails"].num, 0);
    EXPECT_EQ(j["rescans"].num, 2);  // the commit, then the end of the run
    EXPECT_EQ(j["last_exit"].num, 0);
    EXPECT_EQ(j["shard_ok"].num, 1);
    EXPECT_EQ(j["shard_result_seen"].num, 1);
    EXPECT_EQ(j["publish_prepare_count"].num, 1);
    EXPECT_EQ(j["publish_ready_highwater"].num, 1);
    EXPECT_EQ(j["degraded"].num, 0);
    EXPECT_NE(j["output_tail"].str.find("compiling\n"), std::string::npos);
    EXPECT_EQ(cp->busy(), 0);
}

// What makes a run fail, one child each.
TEST(Autocompile, RunsThatFail)
{
    qcache::Cache cache;
    cache.init();
    autocompile_set_clock(fake_clock);
    struct Case {
        const char* what;
        std::string body;
        bool failed;
    };
    const std::string long_line(1100, 'x');
    const Case cases[] = {
        {"result and exit 0", "echo 'PSX_SHARD_RESULT ok=0 failed=0 skipped=2'\n", false},
        {"an empty publication is ignored", "echo 'PSX_SHARD_PUBLISHED '\necho 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\n",
         false},
        {"exit 0 without a result line", "echo done\n", true},
        {"a free word after the result", "echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0 fast'\n", true},
        {"a failed shard", "echo 'PSX_SHARD_RESULT ok=1 failed=1 skipped=0'\n", true},
        {"a non-zero exit", "echo 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\nexit 3\n", true},
        {"an over-long line", "echo " + long_line + "\necho 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\n", true},
        {"an unfinished last line", "echo 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\nprintf tail\n", true},
        {"a publication the loader refuses",
         "echo 'PSX_SHARD_PUBLISHED /nowhere/00100000_00000001.so'\necho 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'\n",
         true},
    };
    unsigned fails = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        autocompile_configure(script(cache, "child.sh", c.body).c_str(), nullptr);
        s_fake_ms += 400000;  // past any back-off
        ASSERT_EQ(autocompile_request(), 1);
        poll_until_idle();
        fails += c.failed;
        EXPECT_EQ(status()["fails"].num, fails);
        // A good run clears the back-off.
        if (!c.failed) {
            EXPECT_EQ(status()["consecutive_fails"].num, 0);
        }
        EXPECT_EQ(status()["publish_prepare_count"].num, std::string(c.what).find("refuses") != std::string::npos ? 1 : 0);
    }
    autocompile_set_clock(nullptr);
}

// 1 s, 2 s, 4 s, 8 s...; the warning once, at the third failure in a row,
// with the child's last output.
TEST(Autocompile, FailuresBackOffAndTheThirdReportsDegradedOnce)
{
    qcache::Cache cache;
    cache.init();
    autocompile_set_clock(fake_clock);
    autocompile_configure(script(cache, "child.sh", "echo 'error: no such capture'\nexit 2\n").c_str(), nullptr);
    std::string printed;
    for (unsigned run = 1; run <= 4; run++) {
        SCOPED_TRACE(run);
        testing::internal::CaptureStdout();
        ASSERT_EQ(autocompile_request(), 1);
        poll_until_idle();
        printed += testing::internal::GetCapturedStdout();
        const qtest::Json j = status();
        EXPECT_EQ(j["consecutive_fails"].num, run);
        EXPECT_EQ(j["retry_ms"].num, 1000u << (run - 1));
        EXPECT_EQ(j["degraded"].num, run >= 3 ? 1 : 0);
        // Refused until the back-off has passed.
        s_fake_ms += (1000u << (run - 1)) - 1;
        EXPECT_EQ(autocompile_request(), 0);
        s_fake_ms += 1;
    }
    const std::string warning =
        "quarrin: WARNING: overlay autocompile has failed 3 consecutive runs (last exit 2).\n"
        "  Nothing is being compiled to native code, so overlay execution stays in the interpreter and\n"
        "  frame times will be far worse than this build is capable of.\n"
        "  Check [runtime] overlay_autocompile_cmd in game.toml: every path in it must resolve from the\n"
        "  process working directory, and the recompiler and tools/compile_overlays.py it names must exist.\n"
        "  Last compiler output:\n"
        "error: no such capture\n";
    EXPECT_EQ(printed, warning);
    EXPECT_STREQ(autocompile_degraded_reason(),
                 "overlay autocompile failed 3 consecutive runs (last exit 2); nothing is being compiled to native "
                 "code, so overlay execution stays in the interpreter. Check [runtime] overlay_autocompile_cmd in "
                 "game.toml: every path in it must resolve from the process working directory.");
    EXPECT_EQ(status()["degraded_reason"].str, autocompile_degraded_reason());
    autocompile_set_clock(nullptr);
}

// The child starts on the watch thread: a program that is not on the path is
// refused at the request, one that exists but cannot be run fails its run.
TEST(Autocompile, AChildThatCannotStart)
{
    qcache::Cache cache;
    cache.init();
    autocompile_set_clock(fake_clock);
    const std::string bad = cache.tmp.path() + "/not-a-program";
    std::ofstream(bad) << "\x01\x02 not a program\n";
    ASSERT_EQ(chmod(bad.c_str(), 0755), 0);
    testing::internal::CaptureStdout();
    autocompile_configure(("\"" + bad + "\" x.py").c_str(), nullptr);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(autocompile_request(), 1);
    // The start fails on the watch thread at once, which may be before the
    // first poll: the run is seen running or already done.
    std::vector<std::string> states = poll_until_idle();
    if (!states.empty() && states.front() == "running") states.erase(states.begin());
    EXPECT_EQ(states, (std::vector<std::string>{"done", "idle"}));
    qtest::Json j = status();
    EXPECT_EQ(j["runs"].num, 1);
    EXPECT_EQ(j["fails"].num, 1);
    EXPECT_EQ(j["last_exit"].num, -1);
    EXPECT_EQ(j["output_tail"].str.rfind("quarrin: overlay autocompile could not start: " + bad + ": ", 0), 0u)
        << j["output_tail"].str;

    s_fake_ms += 1000;
    testing::internal::CaptureStdout();
    autocompile_configure("no-such-program-here x.py", nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(autocompile_request(), 0);
    EXPECT_EQ(autocompile_busy(), 0);
    j = status();
    EXPECT_EQ(j["runs"].num, 2);
    EXPECT_EQ(j["fails"].num, 2);
    EXPECT_NE(j["output_tail"].str.find("could not start: no-such-program-here: not found on PATH\n"), std::string::npos)
        << j["output_tail"].str;
    autocompile_set_clock(nullptr);
}

TEST(Autocompile, TheCommandAndWhatItNames)
{
    qcache::Cache cache;
    const std::string dir = cache.tmp.path();
    std::ofstream(dir + "/rec") << "";
    std::string cmd = "/bin/sh -c : --recompiler rec --runtime-include=\"missing dir\"";
    cmd += std::string(8191 - cmd.size(), ' ');
    testing::internal::CaptureStdout();
    autocompile_configure(cmd.c_str(), dir.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(autocompile_configured(), 1);
    EXPECT_NE(out.find("quarrin: overlay autocompile interpreter: /bin/sh\n"), std::string::npos) << out;
    EXPECT_NE(out.find("quarrin: WARNING: overlay autocompile --runtime-include \"missing dir\" does not exist (resolved to \"" +
                       dir + "/missing dir\").\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("--recompiler \"rec\""), std::string::npos) << out;  // it exists beside the working folder
    EXPECT_EQ(std::string(autocompile_degraded_reason()),
              "overlay autocompile cannot start: --runtime-include \"missing dir\" does not exist (resolved to \"" + dir +
                  "/missing dir\"). Every compile will fail and overlay execution will stay in the interpreter. Fix the "
                  "path in [runtime] overlay_autocompile_cmd, or build the recompiler where it points.");

    testing::internal::CaptureStderr();
    autocompile_configure((cmd + " ").c_str(), dir.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarrin: overlay autocompile command is 8192 chars, over the 8191-char limit; autocompile DISABLED. "
              "Shorten the command (an @file for long --force-interior lists) instead of relying on truncation.\n");
    EXPECT_EQ(autocompile_configured(), 0);
    EXPECT_EQ(autocompile_request(), 0);

    testing::internal::CaptureStdout();
    autocompile_configure("\"no-such-python\" x.py", nullptr);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "quarrin: overlay autocompile interpreter 'no-such-python' does not resolve on PATH \xE2\x80\x94 every "
                   "compile run will fail.\n");
}

// The variables reach the child alone: the runtime's getenv answers as before.
TEST(Autocompile, TheChildSeesItsVariables)
{
    qcache::Cache cache;
    cache.init();
    unsetenv("PSX_OVERLAY_ARCH_ABI");
    setenv("PSX_OVERLAY_FLAVOR", "mine", 1);
    autocompile_set_cache_paths("/cache root", "/store/caps.json");
    autocompile_configure(script(cache, "child.sh",
                                 "echo \"vars=$PSX_OVERLAY_CACHE_DIR|$PSX_OVERLAY_CAPTURES|$PSX_OVERLAY_LIVE_AUTOCOMPILE|"
                                 "$PSX_OVERLAY_FLAVOR|$PSX_OVERLAY_ARCH_ABI|$(pwd)\"\n"
                                 "echo 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\n")
                              .c_str(),
                          cache.root.c_str());
    ASSERT_EQ(autocompile_request(), 1);
    EXPECT_EQ(getenv("PSX_OVERLAY_ARCH_ABI"), nullptr);
    EXPECT_STREQ(getenv("PSX_OVERLAY_FLAVOR"), "mine");
    poll_until_idle();
    EXPECT_NE(status()["output_tail"].str.find("vars=/cache root|/store/caps.json|1|2|linux-x64|" + cache.root + "\n"),
              std::string::npos)
        << status()["output_tail"].str;
    EXPECT_EQ(getenv("PSX_OVERLAY_ARCH_ABI"), nullptr);
    unsetenv("PSX_OVERLAY_FLAVOR");
}

// Shutdown mid-run: the child, a grandchild sleeping in its group and one
// that left it with setsid (all holding the pipe) end within 3 s; the shard
// prepared but not yet committed is freed, never registered.
TEST(Autocompile, ShutdownEndsTheWholeTreeOfARun)
{
    qcache::Cache cache;
    cache.init();
    const std::string shard =
        qcache::place(cache.dir(), "00100000_00000001.so", qcache::fixture("good"), qcache::manifest(qcache::fixture_fns(2)));
    const std::string pids = cache.tmp.path() + "/pids";
    autocompile_configure(script(cache, "child.sh",
                                 "sleep 60 &\n"
                                 "a=$!\n"
                                 "setsid sleep 60 &\n"
                                 "echo \"$$ $a $!\" > " + pids + ".tmp && mv " + pids + ".tmp " + pids + "\n"
                                 "echo \"PSX_SHARD_PUBLISHED " + shard + "\"\n"
                                 "trap '' TERM\n"  // the child itself ignores the polite request
                                 "while :; do sleep 1; done\n")
                              .c_str(),
                          nullptr);
    ASSERT_EQ(autocompile_request(), 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (status()["publish_ready"].num < 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(status()["publish_ready"].num, 1);
    std::vector<pid_t> tree;
    {
        std::ifstream f(pids);
        for (int p; f >> p;) tree.push_back(p);
    }
    ASSERT_EQ(tree.size(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the watcher has seen the setsid one

    const auto t0 = std::chrono::steady_clock::now();
    autocompile_shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    for (pid_t p : tree) EXPECT_TRUE(process_gone(p)) << p;
    const qtest::Json j = status();
    EXPECT_EQ(j["state"].str, "idle");
    EXPECT_EQ(j["publish_ready"].num, 0);
    autocompile_poll_main();
    EXPECT_EQ(overlay_loader_path_loaded(shard.c_str()), 0);
    EXPECT_EQ(overlay_loader_candidate_count(), 0);
}

// A grandchild that keeps the pipe after the child ended does not keep the
// run going: the output is over once it has been quiet, and the rest of the
// tree ends with the run.
TEST(Autocompile, ARunEndsWhenOnlyAGrandchildHoldsThePipe)
{
    qcache::Cache cache;
    cache.init();
    const std::string pids = cache.tmp.path() + "/pids";
    autocompile_configure(script(cache, "child.sh",
                                 "sleep 60 &\n"
                                 "echo $! > " + pids + "\n"
                                 "echo 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\n")
                              .c_str(),
                          nullptr);
    ASSERT_EQ(autocompile_request(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    const auto states = poll_until_idle();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(states.back(), "idle");
    EXPECT_EQ(status()["fails"].num, 0);
    pid_t p = 0;
    std::ifstream(pids) >> p;
    ASSERT_GT(p, 0);
    EXPECT_TRUE(process_gone(p));
}

TEST(Autocompile, BackendChoice)
{
    struct Case {
        const char* configured;
        const char* env;  // PSX_OVERLAY_BACKEND (null: unset)
        int toolchain;
        int want;
        const char* message;
    };
    const Case cases[] = {
        {"gcc", nullptr, 0, 1, "backend resolved: want=gcc effective=gcc (gcc_toolchain=0)"},
        {"tcc", nullptr, 1, 3, "backend resolved: want=tcc effective=tcc (gcc_toolchain=1)"},
        {"auto-no-gcc", nullptr, 1, 3, "backend resolved: want=auto-no-gcc effective=tcc (gcc_toolchain=1)"},
        {"", nullptr, 1, 1, "backend resolved: want=auto effective=gcc (gcc_toolchain=1)"},
        {"clang", nullptr, 0, 3, "backend resolved: want=auto effective=tcc (gcc_toolchain=0)"},
        {"tcc", "gcc", 0, 1, "backend resolved: want=gcc effective=gcc (gcc_toolchain=0)"},
        {"gcc", "tcc", 1, 3, "backend resolved: want=tcc effective=tcc (gcc_toolchain=1)"},
        {"gcc", "auto-no-gcc", 1, 3, "backend resolved: want=auto-no-gcc effective=tcc (gcc_toolchain=1)"},
        {"tcc", "auto", 1, 1, "backend resolved: want=auto effective=gcc (gcc_toolchain=1)"},
        {"gcc", "auto", 0, 3, "backend resolved: want=auto effective=tcc (gcc_toolchain=0)"},
        {"tcc", "fast", 1, 3, "backend resolved: want=tcc effective=tcc (gcc_toolchain=1)"},
        {"gcc", "", 0, 1, "backend resolved: want=gcc effective=gcc (gcc_toolchain=0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.configured) + " / " + (c.env ? c.env : "(unset)"));
        if (c.env)
            setenv("PSX_OVERLAY_BACKEND", c.env, 1);
        else
            unsetenv("PSX_OVERLAY_BACKEND");
        EXPECT_EQ(overlay_backend_resolve(c.configured, c.toolchain), c.want);
        EXPECT_EQ(overlay_backend_active(), c.want);
        EXPECT_STREQ(autocompile_last_msg(), c.message);
    }
    unsetenv("PSX_OVERLAY_BACKEND");
    EXPECT_STREQ(overlay_backend_name(2), "auto");
    EXPECT_STREQ(overlay_backend_name(9), "auto");
}
