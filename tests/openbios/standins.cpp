// Stand-ins for two services that are placeholders in this build, so that the
// BIOS and the demo run: the kernel's critical-section system calls, and game
// code reached through the dirty-RAM dispatch. CMake links them in (with
// --wrap) only while runtime/pending.cpp and cpu/pending.cpp still hold the
// placeholders.
#include <cstdio>

#include "runtime/cpu_state.h"
#include "runtime/fatal.h"
#include "runtime/game_code.h"

extern "C" {

#if QUARRIN_STANDIN_SYSCALL
// EnterCriticalSection (a0 = 1) and ExitCriticalSection (a0 = 2) as the
// runtime implements them; the BIOS and the demo use no other.
int __wrap_psx_syscall(CPUState* c, uint32_t)
{
    uint32_t& sr = c->cop0[PSX_COP0_SR];
    switch (c->gpr[4]) {
    case 1:
        c->gpr[2] = sr & 1;
        sr &= ~1u;
        break;
    case 2:
        sr |= 0x401u;
        break;
    default: {
        char msg[80];
        std::snprintf(msg, sizeof msg, "SYSCALL %u: the test's stand-in knows only 1 and 2", c->gpr[4]);
        psx_fatal_halt(msg);
    }
    }
    c->pc = 0;
    return 0;
}
#endif

#if QUARRIN_STANDIN_DIRTY_DISPATCH
int __real_dirty_ram_dispatch(CPUState* c, uint32_t pc, uint32_t ret);
// Game text runs translated when the guard allows it.
int __wrap_dirty_ram_dispatch(CPUState* c, uint32_t pc, uint32_t ret)
{
    if (__real_dirty_ram_dispatch(c, pc, ret)) return 1;
    return psx_dispatch_game_compiled(c, pc);
}
#endif

}
