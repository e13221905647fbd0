// End to end with psx-run: guest/overlay/overlay_copy copies block A into RAM
// and calls it, then B over it, then A' (one instruction changed, no module),
// then A again. With the cache built for A and B the results, registers and
// guest cycles are the interpreter's, fewer instructions are interpreted and
// the overlays line counts what ran natively.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/kit/child_process.h"
#include "tests/kit/json.h"
#include "tests/overlay/module_kit.h"

namespace {

const std::regex kOverlaysLine(
    R"(psx-run: overlays: (\d+) native, (\d+) interpreted dispatches, (\d+) module\(s\) loaded, (\d+) invalidation\(s\))");

struct CopyRun {
    std::string out;
    std::string end_line, regs, peeks, overlays;
    unsigned long long cycles = 0, interpreted = 0;
    unsigned long long native = 0, interp_dispatches = 0, invalidations = 0;
    int modules = 0;
};

CopyRun run(bool cache)
{
    std::vector<std::string> argv = {QOVL_PSX_RUN, "--frames", "2", "--regs", "--peek", "0x80180000:16"};
    if (cache) {
        for (const char* a : {"--overlay-cache", QOVL_COPY_CACHE, "--game-id", "OVERLAY-COPY"}) argv.push_back(a);
    }
    argv.push_back(QOVL_OVERLAY_COPY);
    CopyRun r;
    r.out = qovl::run_output(argv);
    std::smatch m;
    if (std::regex_search(r.out, m, std::regex(R"(psx-run: guest returned after \d+ frames \((\d+) guest cycles, (\d+) interpreted instructions\))"))) {
        r.cycles = std::stoull(m[1]);
        r.interpreted = std::stoull(m[2]);
    }
    if (std::regex_search(r.out, m, std::regex(R"(\{"pc".*\n)"))) r.regs = m[0];
    const std::regex peek(R"(8018[0-9A-F]{4}: [0-9A-F]{8}\n)");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), peek), end;
         it != end; ++it)
        r.peeks += it->str();
    if (std::regex_search(r.out, m, kOverlaysLine)) {
        r.overlays = m[0];
        r.native = std::stoull(m[1]);
        r.interp_dispatches = std::stoull(m[2]);
        r.modules = std::stoi(m[3]);
        r.invalidations = std::stoull(m[4]);
    }
    return r;
}

void expect_same_results(const CopyRun& a, const CopyRun& b)
{
    ASSERT_NE(a.cycles, 0u) << a.out;
    EXPECT_EQ(a.regs, b.regs);
    EXPECT_EQ(a.peeks, b.peeks);
    EXPECT_EQ(a.cycles, b.cycles) << "guest time is the same both ways";
    EXPECT_EQ(std::count(a.peeks.begin(), a.peeks.end(), '\n'), 16);
}

}  // namespace

TEST(OverlayCopy, CodeCopiedIntoRamRunsNativelyWithTheInterpretersResults)
{
    const CopyRun plain = run(false);
    EXPECT_EQ(plain.overlays, "") << "no loader, no overlays line";
    const CopyRun native = run(true);
    expect_same_results(plain, native);
    EXPECT_LT(native.interpreted, plain.interpreted) << native.out;
    EXPECT_EQ(native.modules, 2) << "A and B, and A's second copy without a third load: " << native.out;
    EXPECT_GE(native.native, 4u) << "A's two entries and B's: " << native.out;
    EXPECT_GE(native.invalidations, 1u) << "A' makes the loaded candidates stale";
    // Both entries of A ran natively twice (first and last copy), B's once.
    EXPECT_GE(native.native, 6u) << native.out;
}

TEST(OverlayCopy, NativeOffAndABlockedEntryKeepTheResults)
{
    const CopyRun plain = run(false);
    setenv("PSX_OVERLAY_NATIVE_OFF", "1", 1);
    const CopyRun off = run(true);
    unsetenv("PSX_OVERLAY_NATIVE_OFF");
    expect_same_results(plain, off);
    EXPECT_EQ(off.native, 0u) << off.out;
    EXPECT_EQ(off.interpreted, plain.interpreted);

    const CopyRun all = run(true);
    setenv("PSX_NATIVE_BLOCK", "0x80100060", 1);
    const CopyRun blocked = run(true);
    unsetenv("PSX_NATIVE_BLOCK");
    expect_same_results(plain, blocked);
    EXPECT_GT(blocked.native, 0u) << "the other entries still run natively: " << blocked.out;
    EXPECT_LT(blocked.native, all.native) << blocked.out;
    EXPECT_GT(blocked.interpreted, all.interpreted);
}

// A halt with the loader active still reports what ran natively: the
// overlays line after the fatal reason, and the crash report's overlay
// section.
TEST(OverlayCopy, AHaltReportsTheOverlayCounters)
{
    qtest::TempDir dir;
    qtest::Child run;
    ASSERT_TRUE(run.start({QOVL_PSX_RUN, "--overlay-cache", QOVL_COPY_CACHE, "--game-id", "OVERLAY-COPY",
                           QOVL_OVERLAY_COPY_HALT},
                          {}, dir.path(), dir.file("out.log")));
    EXPECT_EQ(run.terminate(std::chrono::seconds(60), 0), 1) << "a halt exits with 1";
    const std::string out = run.output();
    EXPECT_NE(out.find("quarrin: FATAL: "), std::string::npos) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, kOverlaysLine)) << out;
    const unsigned long long native = std::stoull(m[1]);
    EXPECT_EQ(native, 4u) << "a_sum, the a_mix it calls, a_sum resumed after it, and a_mix";
    EXPECT_EQ(std::stoi(m[3]), 1) << "block A's module";

    qtest::Json report;
    ASSERT_TRUE(qtest::json_parse(qtest::read_file(dir.file("psx_last_run_report.json")), &report, nullptr));
    const qtest::Json& o = report["overlay_loader"];
    EXPECT_EQ(o["active"].num, 1);
    EXPECT_EQ(o["loads"].num, 1);
    EXPECT_EQ(o["disp_native"].num, (double)native);
    EXPECT_GE(o["disp_interp"].num, 1) << "the continuations after a_mix and the halting address";
}
