// The end of an unrecoverable run.
#pragma once

extern "C" {

// Records the reason (the first call wins), writes the crash report and a
// freeze dump, and ends the process with status 1.
[[noreturn]] void psx_fatal_halt(const char* reason);
// Writes the trap note, then halts with the message.
[[noreturn]] void trap_crash(const char* message);
// Builds the crash report and writes it; the exception information may be null.
void psx_crash_trace_dump(const char* reason, const void* exception_info);

// Remembers how the coming exit began ("sdl_window_close", "signal_sigint" ...)
// for the exit report; null is ignored. The text must stay valid until exit.
void psx_crash_trace_set_exit_origin(const char* origin);
// The origin set last; "unknown" when none was set.
const char* psx_crash_trace_exit_origin(void);

}
