// The end of an unrecoverable run.
#pragma once

extern "C" {

// Records the reason (the first call wins), writes the crash report and a
// freeze dump, and ends the process with status 1.
[[noreturn]] void psx_fatal_halt(const char* reason);

}
