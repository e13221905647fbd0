// The crash report and the trap note that every way of ending leaves behind:
// child processes (tools/crash-probe) end by a fatal halt, a trap, an ordinary
// exit, SIGTERM/SIGINT, SIGSEGV and abort; the report must parse as JSON and
// name how the process ended.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/dirty_ram_dispatch.h"
#include "debug/debug_server.h"
#include "runtime/cpu_state.h"
#include "runtime/crash_report.h"
#include "runtime/fatal.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/json.h"
#include "tests/kit/paths.h"

namespace {

using qtest::Json;

// The top-level members, in the order the report writes them (without the
// optional "seh" and the optional producer texts).
const std::vector<std::string> kMembers = {
    "reason", "exit_origin", "autocompile_degraded", "autocompile_degraded_reason", "build", "timestamp", "frame",
    "dispatch_depth", "last_func_addr", "last_store_pc", "interp_unsupported", "cpu", "ram_peeks", "overlay_loader",
    "recursion_func", "recent_fn", "native_stack", "dispatch_tail", "unknown_dispatch_tail", "segment_misses",
    "dirty_block_tail"};

// What one child process left behind. The raw text is kept beside the parsed report because the
// order of members and the line layout can only be checked on the text.
struct Ending {
    qtest::RunResult run;
    std::string report_text;
    Json report;
};

Ending run_probe(const qtest::TempDir& dir, const std::vector<std::string>& args)
{
    Ending e;
    // The child runs with the temporary directory as its working directory, which is where the
    // report is then looked for.
    e.run = qtest::run_program(qtest::tool_path("crash-probe"), args, {}, dir.path());
    e.report_text = qtest::read_file(dir.file("psx_last_run_report.json"));
    std::string err;
    EXPECT_TRUE(qtest::json_parse(e.report_text, &e.report, &err)) << err << "\n" << e.report_text;
    size_t at = 0;
    for (const std::string& m : kMembers) {
        // The newline and the two spaces tie the match to a top-level line. Each search starts at
        // the beginning of the text, so a member written too early is found before the previous
        // one and fails the order check. A missing member leaves the position at npos, and the
        // next one present is then reported as out of order too.
        const size_t p = e.report_text.find("\n  \"" + m + "\": ");
        EXPECT_NE(p, std::string::npos) << m;
        EXPECT_GE(p, at) << m << " out of order";
        at = p;
    }
    return e;
}

TEST(CrashReport, FatalHaltReasonWithQuoteAndNewlineIsEscaped)
{
    qtest::TempDir dir;
    const Ending e = run_probe(dir, {"fatal", "bad \"GP0\" word\nat 0x1F801810"});
    EXPECT_EQ(e.run.status, 1);
    // The console line carries the raw text with plain quotes; only the part before the line break
    // is searched for.
    EXPECT_NE(e.run.output.find("quarrin: FATAL: bad \"GP0\" word"), std::string::npos) << e.run.output;
    // The line break is dropped, not replaced by a space, so "word" and "at" run together.
    EXPECT_EQ(e.report["reason"].str, "bad \"GP0\" wordat 0x1F801810");
    EXPECT_EQ(e.report["exit_origin"].str, "unknown");
    EXPECT_FALSE(e.report.has("seh"));
    // The context the probe published.
    EXPECT_EQ(e.report["cpu"]["pc"].str, "0x80010040");
    EXPECT_EQ(e.report["cpu"]["iec"].num, 1);
    EXPECT_EQ(e.report["cpu"]["gpr"].items.size(), 32u);
    EXPECT_EQ(e.report["cpu"]["gpr"][31].str, "0x0001F000");
    EXPECT_EQ(e.report["ram_peeks"]["scratchpad"]["len"].num, 1024);
    EXPECT_GT(e.report["native_stack"]["total_frames"].num, 0) << "the halt's own callers are on the stack";
    EXPECT_NE(e.report_text.find("\"timestamp\": \"20"), std::string::npos);
    EXPECT_EQ(access(dir.file("psx_crash.txt").c_str(), F_OK), -1) << "only traps leave the trap note";
}

TEST(CrashReport, TrapLeavesTheNoteAndTheReport)
{
    qtest::TempDir dir;
    const Ending e = run_probe(dir, {"trap", "BREAK @ PC=0x80012340, code=0x01C00"});
    EXPECT_EQ(e.run.status, 1);
    // The note is the bare message and a newline; the report holds the same message without one.
    EXPECT_EQ(qtest::read_file(dir.file("psx_crash.txt")), "BREAK @ PC=0x80012340, code=0x01C00\n");
    EXPECT_EQ(e.report["reason"].str, "BREAK @ PC=0x80012340, code=0x01C00");
}

// One way of ending and what it must leave. The status is the exit code, or minus the signal
// number when a signal killed the child.
struct EndingCase {
    const char* action;
    int status;
    const char* reason;
    const char* origin;
};

TEST(CrashReport, EveryEndingLeavesItsReport)
{
    // Both interruptions end as ordinary exits with status 0 and differ from "exit" only in their
    // origin. After a fault or an abort the report is written and the process still dies of its
    // signal, so the parent sees the true cause. SIGABRT is number 6, hence "signal_6".
    const EndingCase cases[] = {
        {"exit", 0, "atexit", "unknown"},
        {"sigterm", 0, "atexit", "signal_sigterm"},
        {"sigint", 0, "atexit", "signal_sigint"},
        {"segv", -SIGSEGV, "seh", "unknown"},
        {"abort", -SIGABRT, "signal_6", "unknown"},
    };
    for (const EndingCase& c : cases) {
        SCOPED_TRACE(c.action);
        // A fresh directory for each case, so a report left by the previous ending cannot be taken
        // for this one's.
        qtest::TempDir dir;
        const Ending e = run_probe(dir, {c.action});
        EXPECT_EQ(e.run.status, c.status) << e.run.output;
        EXPECT_EQ(e.report["reason"].str, c.reason);
        EXPECT_EQ(e.report["exit_origin"].str, c.origin);
        EXPECT_EQ(e.report.has("seh"), std::string(c.action) == "segv");
    }
}

TEST(CrashReport, InterruptionExitsAtTheSafePointNotInTheHandler)
{
    qtest::TempDir dir;
    const Ending e = run_probe(dir, {"sigterm"});
    ASSERT_EQ(e.run.status, 0);
    // The handler only recorded the request; the program went on, and its exit
    // handlers ran on the ordinary stack.
    const size_t recorded = e.run.output.find("signal recorded: 15");
    const size_t flushed = e.run.output.find("exit handler: on signal stack 0");
    EXPECT_NE(recorded, std::string::npos) << e.run.output;
    EXPECT_NE(flushed, std::string::npos) << e.run.output;
    // Both positions index the same output, so the smaller one was printed first: 15 is SIGTERM,
    // and the exit handler came later.
    EXPECT_LT(recorded, flushed);
}

TEST(CrashReport, FaultNamesTheSignalTheAccessAndTheModule)
{
    qtest::TempDir dir;
    const Ending e = run_probe(dir, {"segv"});
    ASSERT_TRUE(e.report.has("seh"));
    const Json& seh = e.report["seh"];
    // The signal number in hexadecimal: SIGSEGV is 11.
    EXPECT_EQ(seh["code"].str, "0x0000000B");
    EXPECT_EQ(seh["access"].str, "write");
    const size_t at = e.run.output.find("fault at ");
    ASSERT_NE(at, std::string::npos) << e.run.output;
    // Skips the nine characters of the marker and takes the rest of that line, so the report has
    // to give the address in the same text form as the probe printed it.
    EXPECT_EQ(seh["fault_addr"].str, e.run.output.substr(at + 9, e.run.output.find('\n', at) - at - 9));
    EXPECT_NE(seh["module"].str.find("crash-probe"), std::string::npos) << seh["module"].str;
    EXPECT_NE(seh["rsp"].str, "0x0");
    EXPECT_EQ(seh["registers"].members.size(), 5u);
    EXPECT_EQ(seh["stack_scan"].kind, Json::Array);
    // Each stack-scan entry starts a line of its own.
    EXPECT_NE(e.report_text.find("\"stack_scan\": [\n      {\"module\": "), std::string::npos);
}

// --- In-process: peeks, escaping and the stack walk ---

struct InDir {
    qtest::TempDir dir;
    char old[4096] = {};
    InDir()
    {
        EXPECT_NE(getcwd(old, sizeof old), nullptr);
        EXPECT_EQ(chdir(dir.path().c_str()), 0);
    }
    // The body of a destructor runs before the members are destroyed, so the process has left the
    // directory before the directory object goes away.
    ~InDir() { EXPECT_EQ(chdir(old), 0); }
    // Writes a report from within the test process and parses it. The report goes to the working
    // directory, so this works only while the constructor's chdir is in force.
    Json dump(const char* reason)
    {
        psx_crash_trace_dump(reason, nullptr);
        Json j;
        std::string err;
        EXPECT_TRUE(qtest::json_parse(qtest::read_file(dir.file("psx_last_run_report.json")), &j, &err)) << err;
        return j;
    }
};

TEST(CrashReport, WithoutContextCpuIsNullAndPeeksReadAddressZero)
{
    InDir d;
    qtest::TempDir bios;
    qtest::boot_memory(bios);
    // The pointer is shared by the whole process; a context published by an earlier test would
    // otherwise show up in this report.
    debug_cpu_ptr = nullptr;
    g_dirty_ram_unsupported_midblock = 3;
    g_dirty_ram_last_unsupported_pc = 0x80041234;
    g_dirty_ram_last_unsupported_reason = "opcode \"COP3\"";
    const Json j = d.dump("check");
    EXPECT_EQ(j["interp_unsupported"]["midblock_count"].num, 3);
    EXPECT_EQ(j["interp_unsupported"]["pc"].str, "0x80041234");
    EXPECT_EQ(j["interp_unsupported"]["reason"].str, "opcode \"COP3\"");
    EXPECT_EQ(j["dispatch_tail"]["count"].num, 0);
    EXPECT_EQ(j["cpu"].kind, Json::Null);
    // The address stays at zero: the 0x20 bytes that the next test sees taken off a real return
    // address are not subtracted here.
    EXPECT_EQ(j["ram_peeks"]["ra"]["addr"].str, "0x00000000");
    EXPECT_EQ(j["ram_peeks"]["ra"]["len"].num, 64);
    EXPECT_EQ(j["ram_peeks"]["s0"]["len"].num, 48);
    EXPECT_EQ(j["ram_peeks"]["jal_target"]["len"].num, 0);
}

TEST(CrashReport, JalBeforeReturnAddressGivesTheTargetPeek)
{
    InDir d;
    qtest::TempDir bios;
    qtest::boot_memory(bios);
    CPUState c{};
    // On MIPS a jal returns past its delay slot, so the call sits 8 bytes earlier, at 0x80012340.
    c.gpr[PSX_REG_RA] = 0x80012348;
    c.gpr[16] = 0x80001000;
    debug_server_set_cpu(&c);
    // The instruction holds the target's word index without its top four bits: 0x00034560 >> 2 is
    // 0xD158, which makes the word 0x0C00D158.
    psx_host_write_word(0x80012340, 0x0C000000u | (0x80034560u & 0x0FFFFFFF) >> 2);  // jal 0x80034560
    psx_host_write_word(0x80034560, 0xCAFEF00D);
    const Json j = d.dump("check");
    const Json& peeks = j["ram_peeks"];
    // The peeks start a little before the register's address: 0x20 bytes for the return address,
    // 0x10 for s0.
    EXPECT_EQ(peeks["ra"]["addr"].str, "0x80012328");
    EXPECT_EQ(peeks["s0"]["addr"].str, "0x80000FF0");
    EXPECT_EQ(peeks["jal_target"]["addr"].str, "0x80034560");
    EXPECT_EQ(peeks["jal_target"]["len"].num, 64);
    // The bytes are printed in memory order, so the little-endian word 0xCAFEF00D begins with 0d.
    EXPECT_EQ(peeks["jal_target"]["hex"].str.substr(0, 8), "0df0feca");
    // The context is a local variable, so it must be withdrawn before the test returns or the
    // global pointer would dangle.
    debug_server_set_cpu(nullptr);
}

TEST(CrashReport, EscapingKeepsJsonAndUtf8Valid)
{
    struct Case {
        const char* in;
        // Limits the escaped output, not the input: with 3, "ab" fits, but the two bytes of an
        // escaped quote would make 4, so the quote is left out whole.
        size_t max;
        // Nonzero turns a line break into a space; zero drops it.
        int spaces;
        const char* out;
    } cases[] = {
        {"a\"b\\c", 100, 0, "a\\\"b\\\\c"},
        {"line\none\ttab", 100, 0, "lineonetab"},
        {"line\none two", 100, 1, "line one two"},
        {"x \xE2\x80\x94 y", 100, 0, "x \xE2\x80\x94 y"},
        {"ab\xE2\x80\x94", 4, 0, "ab"},     // never half a character
        {"ab\"", 3, 0, "ab"},                // never half an escape
        {"\xFF\x80ok", 100, 0, "??ok"},      // not UTF-8
        {"\x01\x02", 100, 0, ""},
    };
    for (const Case& c : cases) {
        char out[128];
        const size_t n = psx_crash_json_escape(out, sizeof out, c.in, c.max, c.spaces);
        EXPECT_STREQ(out, c.out) << c.in;
        EXPECT_EQ(n, std::strlen(c.out));
    }
}

// Must not be inlined: it would then give the return address of its caller instead of a place
// inside the caller.
__attribute__((noinline)) uint64_t return_address_here()
{
    return (uint64_t)(uintptr_t)__builtin_return_address(0);
}

TEST(CrashReport, RepeatedReturnAddressIsOneRun)
{
    const uint64_t ra = return_address_here();  // just after a call in this program's code
    std::vector<uint64_t> stack(300, ra);
    stack.insert(stack.begin(), 0x1234);  // not code: ignored
    std::vector<char> out(1 << 16);
    ASSERT_GT(psx_crash_native_stack_text(out.data(), out.size(), stack.data(), stack.data() + stack.size()), 0u);
    Json j;
    std::string err;
    ASSERT_TRUE(qtest::json_parse(out.data(), &j, &err)) << err << out.data();
    // Only the 300 code addresses count; the leading 0x1234 is neither a frame nor the start of a
    // run.
    EXPECT_EQ(j["total_frames"].num, 300);
    EXPECT_EQ(j["runs_emitted"].num, 1);
    ASSERT_EQ(j["frames"].items.size(), 1u);
    EXPECT_EQ(j["frames"][0]["n"].num, 300);
    ASSERT_EQ(j["histogram"].items.size(), 1u);
    EXPECT_EQ(j["histogram"][0]["n"].num, 300);
    EXPECT_EQ(j["frames"][0]["rva"].str, j["histogram"][0]["rva"].str);
}

}  // namespace

namespace {

TEST(CrashReport, InterruptionRequestIsCarriedOutByTheInterruptCheck)
{
    InDir d;
    // The block runs in a child process, which inherits the working directory, so its report can
    // be read here afterwards. Exit code 5 means that the signal was not recorded, and 6 that the
    // polls ended without acting on it.
    EXPECT_EXIT(
        {
            psx_crash_trace_install_handlers();
            CPUState c;
            psx_cpu_state_init(&c);
            raise(SIGTERM);
            if (psx_exit_requested() != SIGTERM) std::exit(5);
            for (int i = 0; i < 40000; i++) psx_check_interrupts(&c);  // the maintenance polls come round
            std::exit(6);
        },
        ::testing::ExitedWithCode(0), "");
    Json j;
    std::string err;
    ASSERT_TRUE(qtest::json_parse(qtest::read_file(d.dir.file("psx_last_run_report.json")), &j, &err)) << err;
    EXPECT_EQ(j["exit_origin"].str, "signal_sigterm");
    EXPECT_EQ(j["reason"].str, "atexit");
}

}  // namespace
