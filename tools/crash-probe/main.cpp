// crash-probe: a small program that installs the crash handlers the way the
// start-up does and then ends in the way its first argument names, so that
// tests can look at the report each ending leaves in the working directory.
//
//   crash-probe exit             ordinary exit (status 0)
//   crash-probe fatal REASON     psx_fatal_halt(REASON)
//   crash-probe trap MESSAGE     trap_crash(MESSAGE)
//   crash-probe sigterm|sigint   the signal, then safe points until the exit
//   crash-probe segv             a write into a page without access
//   crash-probe abort            abort()
#include <signal.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "runtime/cpu_state.h"
#include "runtime/fatal.h"

namespace {

CPUState s_cpu;

// Stands for the start-up's own exit handlers (options, memory cards): they
// must run on the ordinary stack, after the signal handler has returned.
void flush_handler()
{
    stack_t ss;
    sigaltstack(nullptr, &ss);
    std::printf("exit handler: on signal stack %d\n", (ss.ss_flags & SS_ONSTACK) ? 1 : 0);
    std::fflush(stdout);
}

int usage()
{
    std::fprintf(stderr, "usage: crash-probe exit|fatal REASON|trap MESSAGE|sigterm|sigint|segv|abort\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return usage();
    psx_crash_trace_install_handlers();
    std::atexit(flush_handler);
    // A recognisable context for the report's "cpu" member.
    for (int r = 0; r < 32; r++) s_cpu.gpr[r] = 0x1000u * (uint32_t)r;
    s_cpu.gpr[0] = 0;
    s_cpu.pc = 0x80010040;
    s_cpu.cop0[PSX_COP0_SR] = 0x401;
    debug_server_set_cpu(&s_cpu);

    const char* what = argv[1];
    if (!std::strcmp(what, "exit")) return 0;
    if (!std::strcmp(what, "fatal") && argc > 2) psx_fatal_halt(argv[2]);
    if (!std::strcmp(what, "trap") && argc > 2) trap_crash(argv[2]);
    if (!std::strcmp(what, "sigterm") || !std::strcmp(what, "sigint")) {
        raise(what[3] == 't' ? SIGTERM : SIGINT);
        std::printf("signal recorded: %d\n", psx_exit_requested());
        std::fflush(stdout);
        for (int i = 0; i < 1000; i++) psx_exit_request_poll();
        std::fprintf(stderr, "crash-probe: the exit request was not carried out\n");
        return 3;
    }
    if (!std::strcmp(what, "segv")) {
        // A write into a page that allows no access.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        std::printf("fault at 0x%llX\n", (unsigned long long)(uintptr_t)page);
        std::fflush(stdout);
        *(volatile int*)page = 1;
        return 4;
    }
    if (!std::strcmp(what, "abort")) std::abort();
    return usage();
}
