// System calls and CPU traps of translated guest code.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// SYSCALL; ctx->pc holds the instruction's address on entry. a0 1 and 2
// enter and leave a critical section, 3 is ChangeThread (a1 = the TCB), any
// other call is delivered to the guest's exception vector. 0: the call is
// complete (pc 0) and the code continues after it; 1: leave, the dispatcher
// continues at ctx->pc.
int psx_syscall(CPUState* ctx, uint32_t code);
// Fatal: "BREAK @ PC=0x%08X, code=0x%05X". Does not return.
[[noreturn]] void psx_break(CPUState* ctx, uint32_t code, uint32_t pc);
// Fatal: "OVERFLOW @ PC=0x%08X" with ctx->pc. Does not return.
[[noreturn]] void psx_arith_overflow(CPUState* ctx);
// Fatal address-error report of a misaligned word or halfword access in
// translated BIOS code (after three reports it returns without one).
void psx_unaligned_access(CPUState* ctx, uint32_t addr, uint32_t pc);

// The ChangeThread fallback: reload the context saved in the current TCB (or,
// with none, return from the exception state: SR popped, pc = EPC); inside a
// guest exception it then leaves the handler. Returns 1.
int psx_syscall_tcb_load(CPUState* ctx);

// Latches, once, the first call that sees ra become 1 (previous ra not 1).
void psx_ra_tripwire(CPUState* ctx, uint32_t prev_ra, uint32_t pc, uint32_t site);
extern uint32_t g_ra_tw_latched, g_ra_tw_site, g_ra_tw_pc, g_ra_tw_prev_ra, g_ra_tw_frame, g_ra_tw_in_exc,
    g_ra_tw_sp;

}
