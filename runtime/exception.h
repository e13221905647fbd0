// Exception entry and return. A delivered interrupt runs the guest's handler
// as a nested host call under a jump buffer; the handler does not come back by
// a host return but by an escape: its RFE, a kernel restore of another
// context, or an explicit exception longjmp. No frame between the delivery
// and an escape may own an object with a non-trivial destructor.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

extern uint32_t g_exception_real_epc;  // EPC given to the running handler
// 0 none, 1 the handler executed RFE, 2 it left through the system-call
// path, 3 its EPC is the sentinel 0x80000048.
extern int32_t g_exc_escape_reason;
extern int32_t g_rfe_escape_pending;   // RFE seen, escape not taken yet
extern int32_t g_pending_exception_longjmp;  // 1 or 2 while the owner fiber must take the escape

enum : uint32_t { PSX_EXC_SENTINEL = 0x80000048u };

// The guest executed RFE (translated code and the interpreter call it).
void psx_rfe_mark_escape(void);
// Dispatchers call it after each dispatched step: takes a pending RFE escape.
void psx_rfe_escape_check(CPUState* ctx);
// Leaves the running handler (code 1). Halts when no handler runs.
[[noreturn]] void psx_exception_longjmp(void);
// A kernel restore of another context inside a handler: re-dispatch at the
// context's pc within the handler's bracket. Nothing outside a handler.
void psx_restore_state_escape(void);
// On the fiber that owns the running handler: takes an escape that another
// fiber asked for (does not return then); nothing otherwise.
void psx_exception_take_pending_escape(void);
// Counts deliveries; the overlay loader compares shadow executions with it.
uint64_t psx_exception_setjmp_epoch(void);

// Host calls during which no snapshot may be taken (mod calls into guest code).
void psx_snapshot_host_call_begin(void);
void psx_snapshot_host_call_end(void);
void psx_snapshot_host_call_reset(void);
// Whether a savestate or rewind capture may be taken now at pc.
int psx_irq_resume_context_snapshot_safe_at(uint32_t pc);
int psx_irq_resume_context_snapshot_safe(void);
int32_t psx_irq_resume_context_snapshot_site(void);
uint32_t psx_irq_resume_context_snapshot_pc(void);

}
