// Guest-thread scheduler: the run loop that every escape returns to, and the
// kernel's current-thread cell.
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

// Set by a resume at a pc (savestate loads); read by exception delivery.
uint8_t psx_scheduler_top_level_resume_active(void);
// 1 in HLE scheduler mode, 0 in fiber mode.
int psx_hle_scheduler_enabled(void);
void psx_hle_scheduler_set_default(int hle);

// The current TCB through the kernel's process cell 0x108 (0 when the cell is 0).
uint32_t psx_sched_current_tcb(CPUState* ctx);
void psx_sched_set_current_tcb(CPUState* ctx, uint32_t tcb);
// Saves the context into the TCB with the given resume pc.
void psx_sched_save_context(CPUState* ctx, uint32_t tcb, uint32_t resume_pc);

// 1 after a return to the netplay lobby was requested.
int psx_return_to_lobby_requested(void);
// Clears the top-level-resume flag; the host frame calls it every vblank.
void psx_scheduler_top_level_resume_clear(void);

// Why the last syscall or dispatch returned with pc 0: 0 a fiber thread
// started, 1 ChangeThread to the running thread in fiber mode, 2 a fiber switch
// came back, 3 a critical-section syscall, 4 a dispatch to an address without
// code gave up.
extern uint32_t g_pc0_reason;

}
