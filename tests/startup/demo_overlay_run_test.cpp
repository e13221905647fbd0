// The demo with the native-overlay cache on, installed as a player has it:
// the compiler toolchain beside the program and the default compile command.
// The routine the demo loads from its disc while it runs is interpreted,
// captured, compiled by the toolchain and then run natively; the next start
// finds the module in the cache and loads it at the routine's first call.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cdrom/crc32.h"
#include "tests/kit/child_process.h"
#include "tests/kit/json.h"
#include "tests/kit/paths.h"
#include "tests/startup/launch_kit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The number after "<label>" in the text (0 when absent).
uint64_t number_after(const std::string& text, const std::string& label)
{
    const size_t at = text.find(label);
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + label.size(), nullptr, 10);
}

// The modules below a cache folder, as paths relative to it.
std::set<std::string> modules_in(const std::string& root)
{
    std::set<std::string> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root, ec))
        if (e.path().extension() == ".so") out.insert(fs::relative(e.path(), root).string());
    return out;
}

// A module of the routine as the demo runs it from frame 210 on (ROUTINE2's
// code): its provenance file names the translated ranges and their CRC-32,
// which the second routine's bytes give. A module of the first variant alone
// (captured while it ran, frames 150 to 209) does not.
bool holds_the_second_variant(const std::string& cache)
{
    const std::string exe = qtest::read_file(qtest::guest_path("demo_routine2.exe"));
    if (exe.size() <= 2048) return false;
    const std::string code = exe.substr(2048);  // loaded at 0x80120000, after the header sector
    for (const std::string& m : modules_in(cache)) {
        if (fs::path(m).filename().string().rfind("00120000_", 0) != 0) continue;
        fs::path ranges = fs::path(cache) / m;
        ranges.replace_extension(".ranges");
        std::error_code ec;
        if (!fs::exists(ranges, ec)) continue;  // written beside the module, maybe not yet
        std::istringstream in(qtest::read_file(ranges.string()));
        uint32_t crc = 0xFFFFFFFFu, want = 0;
        bool ranges_fit = true, named = false;
        for (std::string line; std::getline(in, line);) {
            unsigned addr = 0, value = 0;
            if (std::sscanf(line.c_str(), "F %x %x", &addr, &value) == 2 && addr == 0x80120000u) {
                want = value;
                named = true;
            } else if (std::sscanf(line.c_str(), "R %x %x", &addr, &value) == 2) {
                const uint64_t at = addr - 0x80120000ull;
                if (addr < 0x80120000u || at + value > code.size()) ranges_fit = false;
                else crc = crc32_update(crc, code.data() + at, value);
            }
        }
        if (named && ranges_fit && ~crc == want) return true;
    }
    return false;
}

// A module's content: its region base and the CRC of the code it was built
// from, the name's first two fields ("00120000_7EB5CE86_..." -> "00120000_7EB5CE86").
std::string content_of(const std::string& module)
{
    return fs::path(module).filename().string().substr(0, 17);
}

// The frame number of the last "tty: demo: frame N" line (0 when none).
uint64_t last_frame_line(const std::string& out)
{
    const std::string label = "tty: demo: frame ";
    const size_t at = out.rfind(label);
    return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + label.size(), nullptr, 10);
}

const qtest::Json& loader_report(const std::string& dir, qtest::Json* holder)
{
    std::string error;
    EXPECT_TRUE(qtest::json_parse(qtest::read_file(dir + "/psx_last_run_report.json"), holder, &error)) << error;
    return (*holder)["overlay_loader"];
}

}  // namespace

TEST(DemoOverlayRun, TheLoadedRoutineIsCompiledWhileTheDemoRunsAndLoadedAtTheNextStart)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    if (!fs::exists(qtest::built("overlay_toolchain/compile_overlays.py"))) GTEST_SKIP() << "no overlay toolchain";
    qtest::DemoInstall in("[runtime]\noverlay_cache = true\noverlay_capture_history = true\n");
    fs::create_directory_symlink(qtest::built("overlay_toolchain"), in.dir.file("overlay_toolchain"));
    const std::string dir = in.dir.path(), cache = dir + "/cache";
    const std::vector<std::string> env = {"DISPLAY=", "SDL_AUDIODRIVER=dummy"};

    // The first run: the module appears while the demo runs, the next poll
    // registers it and the routine's later calls run natively.
    std::string out;
    {
        qtest::Child run;
        ASSERT_TRUE(run.start({in.exe, "--headless"}, env, dir, in.dir.file("out1.log")));
        // On a loaded host the first capture may come while the first variant
        // runs (frames 150 to 209), and its compile may take longer than the
        // demo takes to reach the second: wait for the module the next start
        // needs, which a later capture brings.
        const auto give_up = std::chrono::steady_clock::now() + 240s;
        while (!holds_the_second_variant(cache) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(100ms);
        // A capture comes once a sample (at most 120 frames or 2 s) saw
        // 100,000 instructions of the variant, about 25 of its frames.
        ASSERT_TRUE(holds_the_second_variant(cache))
            << "no module of the second variant; the demo printed frame " << last_frame_line(run.output())
            << " (a guest below about 12 frames a second runs under 100,000 of its instructions in a 2 s sample, "
               "which the capture rule never snapshots)\n"
            << run.output();
        // The next host frame's poll registers a published module. Run on past
        // the frames the next start looks at, and 600 guest frames more (about
        // 3 s unpaced), which a busy host takes longer for, as it does for the
        // registration.
        const uint64_t until = std::max<uint64_t>(330, (last_frame_line(run.output()) + 600) / 30 * 30 + 30);
        EXPECT_TRUE(run.wait_for("tty: demo: frame " + std::to_string(until) + "\n", 120s)) << run.output();
        EXPECT_EQ(run.terminate(30s), 0);
        out = run.output();
    }
    EXPECT_TRUE(qlaunch::in_order(
        out, {"quarrin: additive overlay capture store = " + dir + "/overlay_captures.json (+ .d history)\n",
              "quarrin: durable overlay capture history enabled (" + dir + "/overlay_captures.addendum.jsonl)\n",
              "quarrin: gcc tier using bundled toolchain (" + dir + "/overlay_toolchain) with ",
              "quarrin: overlay autocompile enabled (gcc); cache=" + cache + "; captures=" + dir +
                  "/overlay_captures.json\n",
              "quarrin runtime: executing from PC=0xBFC00000", "quarrin: run summary: ", "quarrin: overlays: "}))
        << out;
    EXPECT_GT(number_after(out, "quarrin: overlays: "), 0u) << out;
    EXPECT_NE(out.find(" native, "), std::string::npos) << out;
    EXPECT_FALSE(fs::is_empty(dir + "/overlay_captures.json.d"));
    // The routine's module among them (other code run by the interpreter may
    // have been captured and compiled with it).
    const std::set<std::string> modules = modules_in(cache);
    for (const std::string& m : modules) EXPECT_EQ(m.rfind("QRIN-00001/gcc/linux-x64/cg18_", 0), 0u) << m;

    // The next start: the routine's first call after the variant the module
    // holds lands loads it, and every call from then on runs natively.
    {
        qtest::Child run;
        ASSERT_TRUE(run.start({in.exe, "--headless"}, env, dir, in.dir.file("out2.log")));
        EXPECT_TRUE(run.wait_for("tty: demo: frame 330", 120s)) << run.output();
        EXPECT_EQ(run.terminate(30s), 0);
        out = run.output();
    }
    const uint64_t native = number_after(out, "quarrin: overlays: ");
    const uint64_t last_frame = number_after(out, "quarrin: the guest last printed: demo: frame ");
    ASSERT_GE(last_frame, 330u) << out;
    // The second variant lands at frame 210 and the routine runs once a frame.
    EXPECT_GE(native, last_frame - 210) << out;
    qtest::Json report;
    const qtest::Json& loader = loader_report(dir, &report);
    EXPECT_GE(loader["loads"].num, 1) << qtest::read_file(dir + "/psx_last_run_report.json");
    // Nothing compiled again: every module is still there and none of the
    // second run's is built from code a first-run module holds. (The first
    // variant, which runs 60 frames only, may be compiled now for the first
    // time: on a build slow enough for a sample to catch those frames.)
    const std::set<std::string> after = modules_in(cache);
    std::set<std::string> contents;
    for (const std::string& m : modules) {
        EXPECT_EQ(after.count(m), 1u) << m;
        contents.insert(content_of(m));
    }
    for (const std::string& m : after) {
        if (!modules.count(m)) {
            EXPECT_EQ(contents.count(content_of(m)), 0u) << m << " compiled again";
        }
    }
}
