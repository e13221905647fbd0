// Where the program's own machine code lies, for the crash report's scan of
// native return addresses.
#pragma once
#include <cstdint>

extern "C" {

// The program's load address and its code section as offsets from it. The
// first call reads them (not async-signal-safe); later calls, also from
// signal handlers, return the stored values. 0 when the section is not found.
void host_program_text(uint64_t* base, uint64_t* text_lo_rva, uint64_t* text_hi_rva);

}
