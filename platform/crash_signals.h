// Process-level signal handling for the crash report: the interruption
// signals, abort, and the fault signals, all handled on an alternate stack so
// that a stack overflow can still be reported.
#pragma once
#include <cstdint>

extern "C" {

// What a fault signal tells about the fault.
typedef struct HostFaultInfo {
    uint32_t code;          // the signal number
    int access;             // 0 read, 1 write, 2 execute, -1 unknown or not a memory fault
    uintptr_t address;      // the faulting instruction
    uintptr_t fault_addr;   // the memory address of a memory fault, else 0
    uint64_t rip, rsp;
    uint64_t stack_base;    // top of the faulting thread's stack mapping (0 when unknown)
    uint64_t stack_limit;   // its bottom
    unsigned long thread_id;
    uint64_t rax, rcx, rdx, r8, r9;
} HostFaultInfo;

// Handlers run in signal context: only async-signal-safe work belongs in them.
typedef void (*HostSignalFn)(int signo);
typedef void (*HostFaultFn)(int signo, const HostFaultInfo* info);

// Installs, on an alternate stack of the calling thread:
//   `interrupt` for SIGINT, SIGTERM and SIGHUP;
//   `abort_fn` for SIGABRT;
//   `fault` for SIGSEGV, SIGBUS, SIGFPE and SIGILL.
// Returns 1 when every handler was installed.
int host_crash_signals_install(HostSignalFn interrupt, HostSignalFn abort_fn, HostFaultFn fault);
// Restores the default action of signo and raises it again (from a handler:
// the signal is delivered, with its default effect, when the handler returns).
void host_signal_reraise_default(int signo);

}
