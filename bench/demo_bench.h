// What the benchmarks on the demo's state share: the demo booted on our BIOS
// (boot skip) with 2 or 8 MiB of main RAM, the benchmarks registered and run
// at a frame inside the guest's time; the 8 MiB machine in a child process
// first, since a boot runs once per process.
#pragma once
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "runtime/cpu_state.h"
#include "tests/kit/console_boot.h"

extern "C" const PsxBiosBackend OpenBIOS_psx_bios_backend;

namespace qbench {

// Standard error to /dev/null while alive (lines printed once per save or load).
struct Quiet {
    int saved = dup(2);
    Quiet()
    {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    ~Quiet()
    {
        dup2(saved, 2);
        close(saved);
    }
};

// register_all(cpu, "/2MiB" or "/8MiB") registers the benchmarks.
using RegisterFn = std::function<void(CPUState* cpu, const std::string& ram)>;

inline void run_on_demo(bool ram_8mb, uint32_t frame, int argc, char** argv, const RegisterFn& register_all)
{
    qtest::ConsoleBootOptions o;
    o.bios_path = QUARRIN_BENCH_BIOS;
    o.disc_path = QUARRIN_BENCH_DEMO_CUE;
    o.game_exe = QUARRIN_BENCH_DEMO_EXE;
    o.boot_skip = true;
    o.ram_8mb = ram_8mb;
    qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, o);
    register_all(boot.cpu(), ram_8mb ? "/8MiB" : "/2MiB");
    benchmark::Initialize(&argc, argv);
    boot.run(frame + 1, [frame](uint32_t f) {
        if (f == frame) benchmark::RunSpecifiedBenchmarks();
    });
}

// The whole program: 8 MiB in a child, then 2 MiB here; 0 when both ran.
inline int main_on_demo(uint32_t frame, int argc, char** argv, const RegisterFn& register_all)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        run_on_demo(true, frame, argc, argv, register_all);
        std::fflush(nullptr);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run_on_demo(false, frame, argc, argv, register_all);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace qbench
