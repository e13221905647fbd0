// The report of what ran, printed when the run ends however it ends (the
// guest's return, a window close, a signal's orderly exit): time, frames,
// guest time and where the guest was, so that a headless run says what it did.
// The exit handler that prints it also runs the common shutdown when the
// exit did not come through it (a signal's orderly exit).
#pragma once
#include <string>

struct CPUState;

void run_summary_start_clock();
// Registers the exit handler (once) for this context, disc and BIOS.
void run_summary_arm(CPUState* ctx, const std::string& disc, const std::string& bios);
// The interpreter's precise-slice counters after the run.
void run_summary_slice_line();
// The summary line itself (also used by tests).
std::string run_summary_text();
