// The demo in this process with the native-overlay cache on: the start-up
// worker configures capture, history, the loader and the autocompile runner
// on a scratch installation with the build's toolchain beside it, and the host
// frame ticks the autocapture and polls the runner at each vblank. The
// routine the demo loads from its disc runs interpreted, autocapture asks for
// a compile, the module appears in the cache, the next poll registers it and
// the later calls run natively. A second process runs the same frames without
// the cache and ends in the same machine state.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "cdrom/crc32.h"
#include "config/codegen_hash.h"
#include "config/game_config.h"
#include "frontend/frontend_state.h"
#include "frontend/host_frame.h"
#include "frontend/overlay_cache_worker.h"
#include "gpu/gpu.h"
#include "overlay/autocompile.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_dispatch.h"
#include "runtime/cycles.h"
#include "runtime/memory.h"
#include "tests/kit/child_process.h"
#include "tests/kit/json.h"
#include "tests/kit/paths.h"
#include "tests/openbios/boot_support.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFrames = 1200;

// The machine at the end of a run: what both runs must agree on.
std::string machine_digest(CPUState* c)
{
    char text[512];
    uint32_t regs = crc32_compute(c->gpr, sizeof c->gpr);
    regs = crc32_update(regs, &c->pc, 4);
    regs = crc32_update(regs, &c->hi, 4);
    regs = crc32_update(regs, &c->lo, 4);
    std::snprintf(text, sizeof text, "cycles %llu regs %08X ram %08X vram %08X pc %08X",
                  (unsigned long long)psx_get_cycle_count(), regs, crc32_compute(g_psx_ram, g_psx_ram_size),
                  crc32_compute(gpu_get_vram(), gpu_get_vram_bytes()), c->pc);
    return text;
}

// The installation the worker sees: the demo's game file and the toolchain.
struct Install {
    qtest::TempDir dir;
    QuarrinV4::GameConfig cfg;
    Install()
    {
        fs::create_directory_symlink(qtest::built("overlay_toolchain"), dir.file("overlay_toolchain"));
        qtest::write_file(dir.file("game.toml"), "[game]\nname = \"Quarrin Demo\"\nid = \"QRIN-00001\"\nexe = \"" +
                                                     std::string(qboot::kDemoExe) + "\"\ndiscs = [\"" + qboot::kDemoCue +
                                                     "\"]\n[recompiler]\nseeds = \"seeds\"\n[runtime]\n"
                                                     "overlay_cache = true\noverlay_capture_history = true\n");
        cfg = QuarrinV4::load_game_config(dir.file("game.toml"));
    }
    bool start_up()
    {
        OverlayCacheInputs in;
        in.project_root = dir.path();
        in.game_id = "QRIN-00001";
        in.codegen_hash = QuarrinV4::overlay_codegen_config_hash(cfg);
        in.runtime = &cfg.runtime;
        in.game_file = dir.file("game.toml");
        in.exe_dir = dir.path();
        return run_overlay_cache_worker_thread(in);
    }
};

// The autocapture's writer thread is committing a snapshot.
bool autocapture_writing()
{
    int state = 0;
    overlay_autocapture_get_gates(nullptr, &state, nullptr, nullptr, nullptr, nullptr);
    return state == 1;
}

uint64_t native_dispatches()
{
    uint64_t n = 0;
    overlay_loader_get_counters(nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr);
    return n;
}

}  // namespace

TEST(DemoAutocompile, TheRoutineIsCompiledWhileTheDemoRunsAndTheMachineEndsAsWithoutIt)
{
    if (!fs::exists(qtest::built("overlay_toolchain/compile_overlays.py"))) GTEST_SKIP() << "no overlay toolchain";
    const std::vector<std::string> got = qboot::in_children({
        [](std::string* out) {
            Install in;
            if (!in.start_up()) return;
            qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, qboot::demo_options(true));
            g_headless = 1;
            uint32_t native_frame = 0, asked_frame = 0, module_frame = 0;
            // The slowest frame's time on the CPU tells its own work from a
            // host that did not run the thread.
            double slowest_frame_ms = 0, slowest_frame_cpu_ms = 0, writer_wait_ms = 0;
            auto thread_cpu_ms = [] {
                timespec t;
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
                return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
            };
            boot.run(kFrames, [&](uint32_t frame) {
                const auto t0 = std::chrono::steady_clock::now();
                const double cpu0 = thread_cpu_ms();
                HostFrameResult r{};
                sdl_vblank_present_body(&r);
                const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                const double cpu_ms = thread_cpu_ms() - cpu0;
                // The snapshot's writer runs at a low priority, which a loaded
                // host may keep waiting for seconds while these unpaced frames
                // race past the frames the demo has left: the frame waits for
                // the write (the guest's time stands still meanwhile), so that
                // the compile is asked while the routine still runs.
                const auto w0 = std::chrono::steady_clock::now();
                for (int i = 0; autocapture_writing() && i < 9000; i++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                writer_wait_ms +=
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
                if (autocompile_busy()) {
                    if (!asked_frame) asked_frame = frame;
                    if (ms > slowest_frame_ms) {
                        slowest_frame_ms = ms;
                        slowest_frame_cpu_ms = cpu_ms;
                    }
                    // The host's pace while the child compiles: a frame every 16 ms.
                    std::this_thread::sleep_for(std::chrono::milliseconds(16));
                }
                // A loaded host may compile slowly: the last frames wait for the
                // run to end, polling as the host frame does (the guest's time
                // stands still meanwhile).
                for (int i = 0; frame >= kFrames - 100 && autocompile_busy() && i < 12000; i++) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    autocompile_poll_main();
                }
                if (!module_frame && overlay_loader_loaded_count() > 0) module_frame = frame;
                if (!native_frame && native_dispatches() > 0) native_frame = frame;
            });
            char status[8192];
            autocompile_status_json(status, sizeof status);
            uint64_t interpreted = 0;
            overlay_loader_get_counters(nullptr, nullptr, nullptr, nullptr, &interpreted, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
            // How far the autocapture got, for a run that never asked.
            int capturing = 0, write_state = 0, job = 0, pending = 0;
            uint64_t triggers = 0, dispatch_delta = 0;
            overlay_autocapture_get_status(nullptr, &triggers, &dispatch_delta);
            overlay_autocapture_get_gates(&capturing, &write_state, &job, nullptr, &pending, nullptr);
            char line[1024];
            std::snprintf(line, sizeof line,
                          "asked %u module %u native %u dispatches %llu interpreted %llu slowest %.1f ms (%.1f ms on the "
                          "CPU); autocapture: active %d, writes waited for %.0f ms, requests %llu, last sample +%llu "
                          "dispatches +%llu instructions, gate %s, writer %d, snapshot held %d, request pending %d\n",
                          asked_frame, module_frame, native_frame, (unsigned long long)native_dispatches(),
                          (unsigned long long)interpreted, slowest_frame_ms, slowest_frame_cpu_ms, capturing,
                          writer_wait_ms, (unsigned long long)triggers, (unsigned long long)dispatch_delta,
                          (unsigned long long)overlay_autocapture_last_insns_delta(), overlay_autocapture_gate_name(),
                          write_state, job, pending);
            *out = machine_digest(boot.cpu()) + "\n" + line + status;
            autocompile_shutdown();
        },
        [](std::string* out) {
            qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, qboot::demo_options(true));
            g_headless = 1;
            boot.run(kFrames, [](uint32_t) {
                HostFrameResult r{};
                sdl_vblank_present_body(&r);
            });
            *out = machine_digest(boot.cpu()) + "\n";
        },
    });
    const std::string with = got[0], without = got[1];
    const size_t cut = with.find('\n');
    ASSERT_NE(cut, std::string::npos) << with;
    std::printf("%s\n", with.substr(cut + 1, with.find('\n', cut + 1) - cut).c_str());
    EXPECT_EQ(with.substr(0, cut + 1), without) << "the machine ends otherwise with the cache";

    unsigned asked = 0, module = 0, native = 0;
    unsigned long long dispatches = 0, interpreted = 0;
    ASSERT_EQ(std::sscanf(with.c_str() + cut + 1, "asked %u module %u native %u dispatches %llu interpreted %llu",
                          &asked, &module, &native, &dispatches, &interpreted),
              5)
        << with;
    // Interpreted first, then asked for, then loaded, then native.
    EXPECT_GT(interpreted, 0u);
    EXPECT_GT(asked, 150u) << with;
    EXPECT_GT(module, asked) << with;
    EXPECT_GE(native, module) << with;
    EXPECT_GT(dispatches, 0u) << with;
    qtest::Json j;
    std::string error;
    ASSERT_TRUE(qtest::json_parse(with.substr(with.find('{')), &j, &error)) << error << with;
    // The counters are the last run's: it compiled the module or found it there.
    EXPECT_GE(j["runs"].num, 1);
    EXPECT_GE(j["shard_ok"].num + j["shard_skipped"].num, 1) << j["output_tail"].str;
    EXPECT_EQ(j["fails"].num, 0) << j["output_tail"].str;
}
