/*
 * Turns signals into calls to three registered callbacks and, for faults, gathers a HostFaultInfo
 * first. The installer stores the callbacks and the alternate stack, then points each signal at
 * one of three handlers, which read those statics. The abort and fault paths kill the child
 * processes before their callback runs; the interrupt path only calls its callback. A fault ends
 * by raising the signal again with its default action.
 */
#include "platform/crash_signals.h"

#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "platform/child_process.h"
#include "platform/proc_maps.h"

namespace {

// Big enough for the report writer's formatting on top of the handler frames.
constexpr size_t kAltStackBytes = 512 * 1024;
alignas(64) char s_alt_stack[kAltStackBytes];
// Static because a HostMaps takes about 256 KiB, half of the whole alternate stack.
HostMaps s_maps;

HostSignalFn s_interrupt = nullptr;
HostSignalFn s_abort = nullptr;
HostFaultFn s_fault = nullptr;

void on_interrupt(int signo)
{
    if (s_interrupt) s_interrupt(signo);
}

void on_abort(int signo)
{
    // Comes before the callback, which may not return.
    Quarrin::child_process_kill_all_from_signal();
    if (s_abort) s_abort(signo);
    else host_signal_reraise_default(signo);
}

// x86-64 page-fault error code: bit 1 write, bit 4 instruction fetch.
int access_of(int signo, const ucontext_t* uc)
{
    if (signo != SIGSEGV && signo != SIGBUS) return -1;
#if defined(__x86_64__)
    // Bit 4 is tested first, so a fetch is reported as 2 whatever bit 1 says. Error code 0x6 has
    // bit 1 but not bit 4 and gives 1; 0x4 gives 0.
    const greg_t err = uc->uc_mcontext.gregs[REG_ERR];
    if (err & 0x10) return 2;
    return (err & 0x2) ? 1 : 0;
#else
    (void)uc;
    return -1;
#endif
}

void on_fault(int signo, siginfo_t* si, void* ucv)
{
    HostFaultInfo info;
    // Fields that are not filled below stay 0, which readers take as unknown.
    std::memset(&info, 0, sizeof info);
    const ucontext_t* uc = (const ucontext_t*)ucv;
    info.code = (uint32_t)signo;
    info.access = uc ? access_of(signo, uc) : -1;
    info.fault_addr = (signo == SIGSEGV || signo == SIGBUS) && si ? (uintptr_t)si->si_addr : 0;
#if defined(__x86_64__)
    if (uc) {
        const greg_t* g = uc->uc_mcontext.gregs;
        info.rip = (uint64_t)g[REG_RIP];
        info.rsp = (uint64_t)g[REG_RSP];
        info.rax = (uint64_t)g[REG_RAX];
        info.rcx = (uint64_t)g[REG_RCX];
        info.rdx = (uint64_t)g[REG_RDX];
        info.r8 = (uint64_t)g[REG_R8];
        info.r9 = (uint64_t)g[REG_R9];
    }
#endif
    info.address = (uintptr_t)info.rip;
    info.thread_id = (unsigned long)syscall(SYS_gettid);
    // The faulting stack is the mapping that holds the interrupted rsp.
    if (info.rsp && host_maps_read(&s_maps)) {
        if (const HostMapEntry* e = host_maps_find(&s_maps, (uintptr_t)info.rsp)) {
            info.stack_base = e->end;
            info.stack_limit = e->start;
        }
    }
    // No compiler or builder outlives a crashed runtime.
    Quarrin::child_process_kill_all_from_signal();
    if (s_fault) s_fault(signo, &info);
    // Reached when the callback returns or none was given. The signal is blocked while its handler
    // runs, so the raised one stays pending until on_fault returns.
    host_signal_reraise_default(signo);
}

bool install(int signo, void (*fn)(int))
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK | SA_RESTART;
    return sigaction(signo, &sa, nullptr) == 0;
}

bool install_fault(int signo)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_fault;
    sigemptyset(&sa.sa_mask);
    // SA_SIGINFO selects the three-argument handler, which is where the fault address and the
    // registers come from.
    sa.sa_flags = SA_ONSTACK | SA_SIGINFO;
    return sigaction(signo, &sa, nullptr) == 0;
}

}  // namespace

extern "C" {

int host_crash_signals_install(HostSignalFn interrupt, HostSignalFn abort_fn, HostFaultFn fault)
{
    // Stored before any handler is installed, so a signal that arrives during installation already
    // finds its callback.
    s_interrupt = interrupt;
    s_abort = abort_fn;
    s_fault = fault;
    stack_t ss;
    std::memset(&ss, 0, sizeof ss);
    ss.ss_sp = s_alt_stack;
    ss.ss_size = sizeof s_alt_stack;
    bool ok = sigaltstack(&ss, nullptr) == 0;
    // The &= keeps going after a failure: the remaining handlers are still installed, but the
    // result is 0.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ok &= install(s, on_interrupt);
    ok &= install(SIGABRT, on_abort);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ok &= install_fault(s);
    return ok ? 1 : 0;
}

void host_signal_reraise_default(int signo)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(signo, &sa, nullptr);
    raise(signo);
}

}
