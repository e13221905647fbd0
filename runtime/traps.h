// System calls and CPU traps of translated guest code.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// SYSCALL; ctx->pc holds the instruction's address on entry. 0: the call is
// complete (pc 0) and the code continues after it; 1: leave, the dispatcher
// continues at ctx->pc.
int psx_syscall(CPUState* ctx, uint32_t code);
// Fatal: "BREAK @ PC=0x%08X, code=0x%05X". Does not return.
void psx_break(CPUState* ctx, uint32_t code, uint32_t pc);
// Fatal: "OVERFLOW @ PC=0x%08X" with ctx->pc. Does not return.
void psx_arith_overflow(CPUState* ctx);
// Fatal report of a misaligned word or halfword access in translated BIOS code.
void psx_unaligned_access(CPUState* ctx, uint32_t addr, uint32_t pc);

}
