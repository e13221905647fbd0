// The exit gates' block and the names of its gates. Each name is an alias of
// its bytes in the block (a symbol set to the block's address plus the
// field's offset), so every module reads and writes its switch as before
// while the block check sees the same bytes. The names and sizes here are
// the declarations' (checked by the exit-gate tests); offsets are checked
// below against the layout.
#include "runtime/exit_gates.h"

#include <cstddef>

extern "C" {

alignas(64) PsxExitGates g_psx_exit_gates = {{
    nullptr, 0, 0, 0, 0, /*irq_idle_skip=*/-1, 0, 0, {0, 0},
    /*idle_skip_enabled=*/-1, 0, 0, 0, 0, 0, 0, {0, 0, 0, 0},
}};

}  // extern "C"

static_assert(sizeof(PsxExitGates) == 64, "the gates fill one cache line");

#define QUARRIN_GATE(sym, field, off, size)                                                                 \
    static_assert(offsetof(PsxExitGateFields, field) == off && sizeof(PsxExitGateFields::field) == size,   \
                  #sym " lies where its alias says");                                                      \
    asm(".globl " #sym "\n\t.type " #sym ", @object\n\t.size " #sym ", " #size "\n\t.set " #sym              \
        ", g_psx_exit_gates + " #off);

QUARRIN_GATE(g_psx_cyc_local_acc, local_acc, 0, 8)
QUARRIN_GATE(g_psx_guest_time_frozen, time_frozen, 8, 4)
QUARRIN_GATE(g_event_step_conservative, step_conservative, 12, 4)
QUARRIN_GATE(g_ls_replay_active, replay_active, 16, 4)
QUARRIN_GATE(g_psx_netplay_session, netplay_session, 20, 4)
QUARRIN_GATE(s_irq_idle_skip, irq_idle_skip, 24, 4)
QUARRIN_GATE(in_exception, in_exception, 28, 1)
QUARRIN_GATE(s_defer_switch_pending, defer_switch_pending, 29, 1)
QUARRIN_GATE(g_idle_skip_enabled, idle_skip_enabled, 32, 4)
QUARRIN_GATE(g_call_unit_depth, call_unit_depth, 36, 4)
QUARRIN_GATE(_ZN3ovl11g_in_shadowE, in_shadow, 40, 4)
QUARRIN_GATE(_ZN3ovl14g_irq_suppressE, irq_suppress, 44, 4)
QUARRIN_GATE(_ZN3ovl14s_irq_no_cdromE, irq_no_cdrom, 48, 4)
QUARRIN_GATE(_ZN3ovl12g_irq_budgetE, irq_budget, 52, 4)
QUARRIN_GATE(psx_in_device_service, in_device_service, 56, 4)
