// A hand-written overlay module for the dispatcher's tests: six functions at
// 0x80100000 + 0x10 k (each standing for 16 bytes of guest code), each
// returning to ra with its own mark in v0 and counting its runs in the host's
// qovl_fixture_calls (100 per run).
//   k0  stores into its own range (the same word back), then returns
//   k1  returns
//   k2  entered at its start or at the resume address 0x80100028; anything
//       else is reported as a bad entry and runs nothing
//   k3  makes `a0` interrupt checks through the host table's slot 2
//   k4  returns, with v0 wrong in the FX_WRONG variant
//   k5  a wait loop: while the word at 0x80180000 is 0, 8 cycles and an
//       interrupt check at 0x80100050, at most a0 turns; v0 = 0x150 when the
//       flag was seen (0 when it gave up), v1 = the turns taken
#include "overlay/overlay_module_abi.h"
#include "overlay/overlay_runtime_id.h"
#include "runtime/cpu_state.h"

extern "C" int qovl_fixture_calls;

static OverlayCallbacks* s_host = nullptr;

OVERLAY_MODULE_EXPORT uint32_t overlay_abi(void) { return OVERLAY_MODULE_ABI; }
OVERLAY_MODULE_EXPORT uint64_t overlay_runtime_id(void) { return QUARRIN_OVERLAY_RUNTIME_ID; }
OVERLAY_MODULE_EXPORT void overlay_init(OverlayCallbacks* host) { s_host = host; }
OVERLAY_MODULE_EXPORT void overlay_flush_cycles(void) {}

static void leave(CPUState* c, uint32_t mark)
{
    qovl_fixture_calls += 100;
    c->gpr[2] = mark;
    c->pc = c->gpr[31];
}

// Entry names in the module's segment (the kseg1 variant's are A01000xx).
#ifdef FX_KSEG1
#define FN(k) func_A01000##k
#else
#define FN(k) func_801000##k
#endif

OVERLAY_MODULE_EXPORT void FN(00)(CPUState* c)
{
    c->write32(0x80100008u, c->read32(0x80100008u));  // any segment reaches the same RAM
    leave(c, 0x100);
}

OVERLAY_MODULE_EXPORT void FN(10)(CPUState* c) { leave(c, 0x110); }

OVERLAY_MODULE_EXPORT void FN(20)(CPUState* c)
{
    const uint32_t pc = c->pc;
    if (pc != 0 && pc != 0x80100020u && pc != 0x80100028u) {
        reinterpret_cast<OverlayBadEntryFn>(s_host->slot[OVERLAY_CB_BAD_ENTRY])(c, 0x80100020u, pc);
        return;
    }
    leave(c, pc == 0x80100028u ? 0x128 : 0x120);
}

OVERLAY_MODULE_EXPORT void FN(30)(CPUState* c)
{
    auto ci_at = reinterpret_cast<OverlayCiAtFn>(s_host->slot[OVERLAY_CB_CI_AT]);
    for (uint32_t n = 0; n < c->gpr[4]; n++) ci_at(c, 0x80100034u);
    leave(c, 0x130);
}

OVERLAY_MODULE_EXPORT void FN(40)(CPUState* c)
{
#ifdef FX_WRONG
    leave(c, 0x141);
#else
    leave(c, 0x140);
#endif
}

OVERLAY_MODULE_EXPORT void FN(50)(CPUState* c)
{
    auto ci_at = reinterpret_cast<OverlayCiAtFn>(s_host->slot[OVERLAY_CB_CI_AT]);
    auto advance = reinterpret_cast<void (*)(uint32_t)>(s_host->slot[OVERLAY_CB_ADVANCE_CYCLES]);
    uint32_t turns = 0;
    while (c->read32(0x80180000u) == 0 && turns < c->gpr[4]) {
        turns++;
        advance(8);
        ci_at(c, 0x80100050u);
    }
    c->gpr[3] = turns;
    leave(c, c->read32(0x80180000u) ? 0x150 : 0);
}
