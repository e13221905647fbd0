// Plug-ins at run time, as plug-ins and the render passes see them: ending a
// hooked guest function, registering hooks from plain C, the vblank count,
// and the hook state a render-pass checkpoint saves and restores.
//
// The gates themselves (the three counts and the entry points the execution
// paths call) are in interp_hooks.h, dispatch_hooks.h and guest_calls.h.
#pragma once
#include <cstdint>

#include "mods/plugin_registry.h"

struct CPUState;

extern "C" {

// Number of guest vblanks the mod runtime has seen (the counters stamp it).
extern uint64_t g_mod_vblanks;

// From an entry handler of a function-entry hook: the hooked function counts
// as done (the caller resumes at ra). 1 when accepted; 0 for any other
// handler (activation, vblank, instruction) or another context.
int psx_mod_finish_function(CPUState* ctx);

// C forms of the hook registrations: 0 at once for a null id (and, for the
// first two, a zero address or a null handler), else the registry's answer.
int psx_mod_register_function_entry_plugin(const char* id, uint32_t address, QuarrinV4::ModFunctionHookFn fn);
int psx_mod_register_function_filter_plugin(const char* id, uint32_t address, QuarrinV4::ModFunctionFilterFn fn);
int psx_mod_register_guest_function_plugin(const char* id, uint32_t address, QuarrinV4::ModFunctionHookFn fn);
int psx_mod_register_instruction_plugin(const char* id, uint32_t address, uint32_t instruction,
                                        QuarrinV4::ModFunctionHookFn fn);

// The handler depth and the current plug-in, for checkpoints that roll back.
typedef struct ModFunctionEntryContext {
    int function_entry_depth;
    const void* current_plugin;
} ModFunctionEntryContext;
void mod_runtime_function_entry_context_save(ModFunctionEntryContext* out);
void mod_runtime_function_entry_context_restore(const ModFunctionEntryContext* in);

}
