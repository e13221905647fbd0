// Fiber-mode guest threads: with the HLE scheduler off, every guest thread
// that has been entered runs on a host fiber of the emulation thread, and a
// ChangeThread switches fibers instead of escaping to the run loop.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

enum { PSX_HOST_THREAD_SLOTS = 32 };

typedef struct PsxHostThread {
    uint32_t tcb;         // guest TCB of the thread this slot runs
    void* fiber;          // the fiber that runs (or ran) it
    void* return_fiber;   // where to go when the thread's function returns; null none
    uint32_t return_tcb;  // the thread made current again then
    CPUState* context;
    uint32_t in_use;
    uint32_t owns_fiber;  // 1: created here (may be destroyed on a restart); 0: the main fiber
    uint32_t restart;     // 1: never resume the fiber; start a fresh one at the next switch in
} PsxHostThread;

// The first slot in use for the TCB, or null.
PsxHostThread* psx_find_host_thread(uint32_t tcb);
// The first free slot, zeroed and in use; a full table is fatal.
PsxHostThread* psx_alloc_host_thread(void);
// The ChangeThread switch of the fiber mode (called by the syscall after its
// checks: cur and target valid and different). 0: pc 0, the call returned
// (control came back to this thread); 1: continue at ctx->pc.
int psx_fiber_thread_switch(CPUState* ctx, uint32_t cur, uint32_t target);
// After an escape to the run loop abandoned the running fiber's frames: the
// main fiber runs again, and no thread's old fiber is ever resumed.
void psx_fiber_threads_after_escape(void);
// Slots in use (diagnostics).
uint32_t psx_host_threads_used(void);

}
