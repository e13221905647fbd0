// What the mod runtime and the text translator offer the BIOS dispatchers.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// Non-zero while guest-function replacements are registered.
extern int32_t g_psx_mod_guest_functions;
// Runs a plug-in's replacement of the guest function at pc (then pc = ra) and
// answers 1; 0 when there is none.
int psx_mod_dispatch_guest_function(CPUState* ctx, uint32_t pc);
// Every dispatched guest function, before anything else.
void mod_runtime_on_dispatch(uint32_t pc);
// The in-game text translator's entry hook.
void text_xlate_on_dispatch(CPUState* ctx, uint32_t pc);

}
