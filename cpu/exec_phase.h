// The execution-phase indicator of the guest run loop (diagnostics read it to
// tell where the emulation thread is).
#pragma once

extern "C" {

extern int g_exec_phase;  // 4 while a GP0 word is processed

}
