// The end of an unrecoverable run, and the crash report every exit leaves:
// psx_last_run_report.json (and, for guest traps, the one-line trap note
// psx_crash.txt), both in the working directory.
#pragma once
#include <cstdint>

struct HostFaultInfo;

extern "C" {

// The reason of the first fatal halt or fatal signal; null while none happened.
extern const char* volatile g_psx_fatal_reason;

// Records the reason (the first call wins), writes the crash report and a
// freeze dump, and ends the process with status 1 (or, while the debug server
// listens, keeps serving it for post-mortem queries).
[[noreturn]] void psx_fatal_halt(const char* reason);
// Writes the message and a newline to psx_crash.txt, then halts with it.
[[noreturn]] void trap_crash(const char* message);
// Builds the crash report and writes it; the fault information may be null.
void psx_crash_trace_dump(const char* reason, const HostFaultInfo* fault);
// How the process is exiting ("unknown" until set; a null label is ignored).
// The text must stay valid until the process ends.
void psx_crash_trace_set_exit_origin(const char* label);
const char* psx_crash_trace_exit_origin(void);
// The start-up's first step: the interruption, abort and fault handlers and
// the exit handler that writes the report at every ordinary exit.
void psx_crash_trace_install_handlers(void);

// SIGINT, SIGTERM and SIGHUP only record a request; the emulation thread
// carries out the orderly exit (exit handlers, report) at its next safe point
// by calling this: with a request pending it sets the exit origin and exits
// with status 0. A second signal while the request waits ends the process at once.
void psx_exit_request_poll(void);
// The signal whose orderly exit is pending, 0 when none.
int psx_exit_requested(void);

}
