// A hand-written overlay module, built in several variants (each missing or
// changing one thing the loader checks). Everything it runs counts in the
// host's qovl_fixture_calls, so a test sees whether any of its code ran:
// overlay_init adds 1, each function 100.
#include "overlay/overlay_module_abi.h"
#include "overlay/overlay_runtime_id.h"

extern "C" int qovl_fixture_calls;

#ifndef FX_ABI
#define FX_ABI OVERLAY_MODULE_ABI
#endif
#ifdef FX_STALE_RUNTIME_ID
#define FX_RUNTIME_ID (QUARRIN_OVERLAY_RUNTIME_ID ^ 1)
#else
#define FX_RUNTIME_ID QUARRIN_OVERLAY_RUNTIME_ID
#endif
#ifndef FX_FUNCTIONS
#define FX_FUNCTIONS 2
#endif

static OverlayCallbacks* s_host = nullptr;

OVERLAY_MODULE_EXPORT uint32_t overlay_abi(void) { return FX_ABI; }
#ifndef FX_NO_RUNTIME_ID
OVERLAY_MODULE_EXPORT uint64_t overlay_runtime_id(void) { return FX_RUNTIME_ID; }
#endif
#ifdef FX_PAIR
OVERLAY_MODULE_EXPORT uint64_t overlay_pair_id(void) { return FX_PAIR; }
#endif
#ifndef FX_NO_INIT
OVERLAY_MODULE_EXPORT void overlay_init(OverlayCallbacks* host)
{
    s_host = host;
    qovl_fixture_calls += 1;
}
#endif
#ifndef FX_NO_FLUSH
OVERLAY_MODULE_EXPORT void overlay_flush_cycles(void) {}
#endif
// The host table this module was handed (null before overlay_init).
OVERLAY_MODULE_EXPORT OverlayCallbacks* fx_host_table(void) { return s_host; }

#define FX_FN(addr) \
    OVERLAY_MODULE_EXPORT void func_##addr(CPUState*) { qovl_fixture_calls += 100; }
// Functions at 0x80100000 + 0x10 * k for k below FX_FUNCTIONS (1, 2, 10 or 100).
#define FX_ROW(p)                                                                                             \
    FX_FN(p##00) FX_FN(p##10) FX_FN(p##20) FX_FN(p##30) FX_FN(p##40) FX_FN(p##50) FX_FN(p##60) FX_FN(p##70) \
    FX_FN(p##80) FX_FN(p##90) FX_FN(p##A0) FX_FN(p##B0) FX_FN(p##C0) FX_FN(p##D0) FX_FN(p##E0) FX_FN(p##F0)
FX_FN(80100000)
#if FX_FUNCTIONS == 2
FX_FN(80100010)
#elif FX_FUNCTIONS == 10
FX_FN(80100010) FX_FN(80100020) FX_FN(80100030) FX_FN(80100040) FX_FN(80100050) FX_FN(80100060)
FX_FN(80100070) FX_FN(80100080) FX_FN(80100090)
#elif FX_FUNCTIONS == 100
FX_FN(80100010) FX_FN(80100020) FX_FN(80100030) FX_FN(80100040) FX_FN(80100050) FX_FN(80100060)
FX_FN(80100070) FX_FN(80100080) FX_FN(80100090) FX_FN(801000A0) FX_FN(801000B0) FX_FN(801000C0)
FX_FN(801000D0) FX_FN(801000E0) FX_FN(801000F0)
FX_ROW(801001) FX_ROW(801002) FX_ROW(801003) FX_ROW(801004) FX_ROW(801005)
FX_FN(80100600) FX_FN(80100610) FX_FN(80100620) FX_FN(80100630)
#endif
// Exports the loader must not take for functions: a zero address and names
// of 12 and 14 characters; and one the manifest does not list.
FX_FN(00000000)
OVERLAY_MODULE_EXPORT void func_8010000(CPUState*) { qovl_fixture_calls += 100; }
OVERLAY_MODULE_EXPORT void func_801000000(CPUState*) { qovl_fixture_calls += 100; }
FX_FN(80200000)
