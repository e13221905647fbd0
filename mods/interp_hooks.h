// What the interpreter and the dirty-RAM dispatch call of the mod runtime: the
// function-entry hooks (a plug-in may run a guest function itself) and the
// per-instruction hooks of interpreted code.
#pragma once
#include <cstdint>

#include "cpu/entry_hook_pages.h"

struct CPUState;

extern "C" {

// Registered function-entry hooks; psx_mod_function_entry is consulted only
// while it is non-zero. 1 when a hook handled the call (ctx->pc = next pc).
extern int32_t g_psx_mod_function_entry_hooks;
int psx_mod_function_entry(CPUState* ctx, uint32_t addr);

// Registered instruction hooks; while non-zero every interpreted instruction
// is shown to psx_mod_instruction first.
extern int32_t g_psx_mod_instruction_hooks;
void psx_mod_instruction(CPUState* ctx, uint32_t pc, uint32_t word);

}

// The two counts as the interpreter and its dispatch read them. The hook
// benchmark builds those paths once more with QUARRIN_MOD_GATES_OUT, to
// measure what the gates cost against none at all.
#ifdef QUARRIN_MOD_GATES_OUT
#define PSX_MOD_FUNCTION_ENTRY_GATE 0
#define PSX_MOD_INSTRUCTION_GATE 0
#else
#define PSX_MOD_FUNCTION_ENTRY_GATE g_psx_mod_function_entry_hooks
#define PSX_MOD_INSTRUCTION_GATE g_psx_mod_instruction_hooks
#endif

// Whether a control transfer to `target` may meet a function-entry hook: only
// pages holding a hooked address are looked up, so hooks elsewhere leave the
// interpreter's fast transfers alone.
#define PSX_MOD_FUNCTION_ENTRY_GATE_AT(target) (PSX_MOD_FUNCTION_ENTRY_GATE != 0 && psx_entry_hook_page(target))
