// Guest-thread scheduler: the run loop that every escape returns to, the
// kernel's thread control blocks (TCBs) and the HLE thread switch.
//
// psx_scheduler_run is the system's only run loop; all guest code runs beneath
// it as nested native calls. Any module may abandon every native frame of the
// guest at once by filling g_sched_escape and jumping to g_scheduler_jmpbuf;
// no frame between the loop and such a jump may own an object with a
// non-trivial destructor.
#pragma once
#include <csetjmp>
#include <cstdint>

struct CPUState;

extern "C" {

enum SchedEscapeCode : uint32_t {
    SCHED_ESCAPE_RUN = 0,
    SCHED_ESCAPE_THREAD_SWITCH = 1,
    SCHED_ESCAPE_RESUME_AT_PC = 2,
    SCHED_ESCAPE_GUEST_RETURNED = 3,
    SCHED_ESCAPE_RETURN_TO_LOBBY = 4,
    SCHED_ESCAPE_STRUCTURED_FATAL = 5,
};

// The escape record: what the loop does after a jump to g_scheduler_jmpbuf.
typedef struct PsxSchedEscape {
    uint32_t code;        // SchedEscapeCode
    uint32_t target_tcb;  // thread entered (informational)
    uint32_t resume_pc;   // with code 2
} PsxSchedEscape;

extern PsxSchedEscape g_sched_escape;
// Armed at the top of every pass of the loop; valid while g_in_scheduler_run is 1.
extern jmp_buf g_scheduler_jmpbuf;
extern uint8_t g_in_scheduler_run;
// The thread to switch back to when the thread entered by an HLE switch runs
// to its end (0 none).
extern uint32_t g_sched_return_tcb;

// Why the last syscall or dispatch returned with pc 0: 0 a fiber thread
// started, 1 ChangeThread to the running thread in fiber mode, 2 a fiber switch
// came back, 3 a critical-section syscall, 4 a dispatch to an address without
// code gave up.
extern uint32_t g_pc0_reason;

// Runs the guest from the current thread (or ctx->pc when there is none)
// until its top-level dispatch returns: 0 then, 3 or 4 when left by that escape.
int psx_scheduler_run(CPUState* ctx);
// Savestate, rewind and self-check loads: continue at pc on a fresh native
// stack. Does not return; a pc of 0 or the exception sentinel is fatal.
[[noreturn]] void psx_scheduler_resume_at(uint32_t pc);

// Return to the netplay lobby: escapes (code 4) when the loop runs, else only
// sets the request that start-up checks before and after the loop.
void psx_request_return_to_lobby(void);
int psx_return_to_lobby_requested(void);
void psx_clear_return_to_lobby(void);

// Set by a resume at a pc; read by exception delivery; cleared by the host
// frame at every vblank and by the self-check.
uint8_t psx_scheduler_top_level_resume_active(void);
void psx_scheduler_top_level_resume_clear(void);

// 1 in HLE scheduler mode, 0 in fiber mode. Decided at the first question:
// PSX_HLE_SCHEDULER when set and not empty (off only when it begins with
// "0"), else the default (initially HLE) that start-up sets beforehand.
int psx_hle_scheduler_enabled(void);
void psx_hle_scheduler_set_default(int hle);

// --- Thread control blocks (kernel cells 0x108 process, 0x110/0x114 table) ---
enum : uint32_t {
    PSX_TCB_BYTES = 0xC0,
    PSX_TCB_IN_USE = 0x4000,
    PSX_TCB_FREE = 0x1000,
};
// The current TCB through the process cell (0 when the cell is 0).
uint32_t psx_sched_current_tcb(CPUState* ctx);
void psx_sched_set_current_tcb(CPUState* ctx, uint32_t tcb);
// 1 when tcb is a block of the kernel's TCB table.
int psx_tcb_valid(CPUState* ctx, uint32_t tcb);
// Status word of a valid TCB, 0 for an invalid one.
uint32_t psx_tcb_state(CPUState* ctx, uint32_t tcb);
// Saves r1..r31 (not k0), HI, LO, SR as an exception entry pushes it, CAUSE
// and the resume pc into the TCB (not validated here).
void psx_save_context_to_tcb(CPUState* ctx, uint32_t tcb, uint32_t resume_pc);
void psx_sched_save_context(CPUState* ctx, uint32_t tcb, uint32_t resume_pc);
// Loads the saved context (SR popped, k0 = resume pc); returns the resume pc.
uint32_t psx_restore_context_from_tcb(CPUState* ctx, uint32_t tcb);

// The ChangeThread switch of the HLE mode between two valid, different
// threads whose target is in use: escapes to the loop, which runs the target.
// Returns 1 (nothing switched, continue at ctx->pc) only when the overlay
// loader's shadow run declines the switch.
int psx_sched_hle_switch(CPUState* ctx, uint32_t cur, uint32_t target);

// --- Diagnostic rings (read by the debug server) ---
typedef struct PsxThreadCtxRecord {
    uint32_t seq;
    uint32_t frame;
    uint8_t kind;  // 0 save, 1 restore
    uint32_t tcb;
    uint32_t pc, sp, ra, sr, epc;
} PsxThreadCtxRecord;
typedef struct PsxSchedEscapeRecord {
    uint32_t seq;
    uint32_t frame;
    uint32_t kind;  // 1 switch
    uint32_t left, entered;
    uint32_t zero;
    uint32_t pc, ra, sp;
} PsxSchedEscapeRecord;
enum { PSX_THREAD_CTX_RING = 256, PSX_SCHED_ESCAPE_RING = 256 };
extern PsxThreadCtxRecord g_thread_ctx_ring[PSX_THREAD_CTX_RING];
extern uint64_t g_thread_ctx_ring_seq;
extern PsxSchedEscapeRecord g_sched_escape_ring[PSX_SCHED_ESCAPE_RING];
extern uint64_t g_sched_escape_seq;

}
