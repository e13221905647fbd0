// A hand-written stand-in for overlay block A's a_mix (0x80100060,
// guest/overlay/block_a.s): it leaves the registers as the block does
// (t2 = 3, t3 = 7, t4 = a0 / 7, HI and LO of the division) and touches no
// memory; in the FX_WRONG variant v0 is one too high, so the first
// difference the shadow diff can see is v0.
#include "overlay/overlay_module_abi.h"
#include "overlay/overlay_runtime_id.h"
#include "runtime/cpu_state.h"

OVERLAY_MODULE_EXPORT uint32_t overlay_abi(void) { return OVERLAY_MODULE_ABI; }
OVERLAY_MODULE_EXPORT uint64_t overlay_runtime_id(void) { return QUARRIN_OVERLAY_RUNTIME_ID; }
OVERLAY_MODULE_EXPORT void overlay_init(OverlayCallbacks*) {}
OVERLAY_MODULE_EXPORT void overlay_flush_cycles(void) {}

OVERLAY_MODULE_EXPORT void func_80100060(CPUState* c)
{
    const int32_t a0 = (int32_t)c->gpr[4];
    c->gpr[10] = 3;
    const uint32_t product = (uint32_t)((int64_t)a0 * 3);
    c->gpr[11] = 7;
    c->lo = (uint32_t)(a0 / 7);
    c->hi = (uint32_t)(a0 % 7);
    c->gpr[12] = c->lo;
#ifdef FX_WRONG
    c->gpr[2] = product + c->gpr[12] + 1;
#else
    c->gpr[2] = product + c->gpr[12];
#endif
    c->pc = c->gpr[31];
}
