// Where the guest stopped when its top-level dispatch returned: the final
// pc, ra and sp, the last function entries of the trace ring and the stack
// words around sp, written as psx_cps_exit_trace.json in the working folder.
#pragma once
#include <cstdio>

struct CPUState;

// Writes the trace to an open file.
void write_exit_trace(FILE* out, CPUState* ctx);
// Writes psx_cps_exit_trace.json; skipped silently when it cannot be created.
void write_exit_trace_file(CPUState* ctx);
