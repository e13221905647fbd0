// Lockstep verification of natively run guest code (translated functions,
// overlay modules) against the interpreter. While native code runs, every
// guest memory access is recorded into one trace; the same code is then
// re-run in the interpreter on a copy of the registers taken before the
// native run, with reads answered from the trace and writes compared with it
// instead of performed. The first difference is latched and reported as JSON.
//
// Three users share the trace and the record/replay switch, one at a time:
// the overlay loader's shadow check (ls_shadow_*), block lockstep at block
// leaders (ls_at_leader) and function lockstep around translated game
// functions run by the dirty-RAM dispatch (ls_func_enter / ls_func_exit).
// Emulation thread only.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

extern int32_t g_ls_mode;             // 0 off, 1 recording, 2 replaying
extern int32_t g_ls_replay_active;    // 1 during any replay (no cycle charges, calls run as jumps)
extern int32_t g_ls_suppress_record;  // >0: recording suppressed (interrupt checks, debug requests)
extern int32_t g_ls_dirty_observe;    // set: block lockstep records no block

// --- Memory hooks (the guest memory functions call them) ---
// Recording: appends a read {address, size, value} and returns value (a full
// trace refuses the entry and marks the recording overflowed). Replaying: the
// recorded value of the next entry when it is a read of the same size and
// address, else latches a mismatch (or marks the trace exhausted) and returns
// 0. Off: returns value.
uint32_t ls_read_hook(uint32_t addr, uint32_t size, uint32_t value);
// Recording appends a write; replaying compares it with the next entry.
// Never writes memory.
void ls_write_hook(uint32_t addr, uint32_t size, uint32_t value);
// A store bypassed the trace (cache-isolated store, render-pass store): a
// shadow recording in progress cannot be replayed.
void ls_shadow_record_unreplayable(void);
// The interpreter is about to replay the instruction at pc (a mismatch is
// reported there).
void ls_replay_note_pc(uint32_t pc);
// A guest exception was delivered (function lockstep skips the call; the
// shadow recording reports it).
void ls_note_exception_entry(void);

// --- Shadow ownership (the overlay loader's shadow check) ---
// Begins a recording; 0 (nothing changed) while any recording, replay or
// function lockstep is in progress.
int ls_shadow_record_begin(void);
// Ends it: *entries = entries recorded, *saw_exception = an exception was
// delivered meanwhile (null outputs are skipped). 1 when the recording can be
// replayed (not overflowed, no store bypassed it); 0 also when no shadow
// recording was in progress.
int ls_shadow_record_end(uint32_t* entries, int* saw_exception);
// Begins replaying the last shadow recording; 0 while anything else is in
// progress or when that recording cannot be replayed.
int ls_shadow_replay_begin(void);
// Ends the replay: entries consumed and the first mismatch (kind 1 read
// address, 2 write address or kind, 3 write value; 0 none). 1 when there was
// no mismatch and every entry was consumed, no more and no fewer.
int ls_shadow_replay_end(uint32_t* consumed, uint32_t* kind, uint32_t* pc, uint32_t* addr, uint32_t* expected,
                         uint32_t* actual);
// Drops a shadow recording or replay (the loader's escape clean-up).
void ls_shadow_abort(void);

// Accesses between these are not recorded (the debug server's own reads).
void ls_suppress_begin(void);
int ls_suppress_end(void);  // never below 0; returns the new depth

// --- Block and function lockstep (debug server controls) ---
// Frame windows [lo, hi] of the host frame counter; hi = 0 disables.
void ls_set_window(int32_t lo, int32_t hi);
void ls_set_record_only(int flag);  // count blocks without replaying them
void ls_func_set_window(int32_t lo, int32_t hi);
void ls_func_set_record_only(int flag);

// The block-leader hook (physical block pc): replays the block recorded at
// the previous leader, then records from this one. Instrumented translations
// call it at every block start (PSX_RECOMP_LOCKSTEP); it also starts the
// recording of an armed function lockstep.
void ls_at_leader(uint32_t phys_pc, CPUState* ctx);

// Function lockstep around one translated game function: arming before it
// runs, evaluation after it returned (result: whether it ran).
void ls_func_enter(uint32_t addr, CPUState* ctx);
void ls_func_exit(uint32_t addr, CPUState* ctx, int result);
// Replays the recorded function from entry on a copy of the recorded
// registers and compares memory traffic, the end pc, the GPRs, HI and LO with
// the native result in ctx.
void lsf_replay_and_compare(CPUState* ctx, uint32_t frame, uint32_t entry);

// --- Divergence records (the first divergence stays latched) ---
typedef struct LsTraceEntry {
    uint8_t kind;  // 0 read, 1 write
    uint8_t size;  // 1, 2 or 4
    uint16_t pad;
    uint32_t addr;
    uint32_t value;
} LsTraceEntry;

enum {
    LS_BLOCK_NONE = 0, LS_BLOCK_REG, LS_BLOCK_HI, LS_BLOCK_LO, LS_BLOCK_WRITE_VAL, LS_BLOCK_READ_ADDR,
    LS_BLOCK_WRITE_ADDR, LS_BLOCK_TRACE_EXHAUSTED, LS_BLOCK_COMPILED_EXTRA_OPS, LS_BLOCK_PATH_CAP,
    LS_BLOCK_KIND_COUNT
};
enum {
    LS_FUNC_NONE = 0, LS_FUNC_GPR, LS_FUNC_HI, LS_FUNC_LO, LS_FUNC_PC, LS_FUNC_WRITE_VAL, LS_FUNC_READ_ADDR,
    LS_FUNC_WRITE_ADDR, LS_FUNC_TRACE_EXHAUSTED, LS_FUNC_TRACE_LEFTOVER, LS_FUNC_PATH_CAP, LS_FUNC_UNSUPPORTED,
    LS_FUNC_KIND_COUNT
};
// Report names of the kinds; "none" for an index out of range.
const char* ls_block_kind_name(uint32_t kind);
const char* ls_func_kind_name(uint32_t kind);

// For a trace comparison: expected = what the interpreter asked for (the
// address, or the value it wrote), actual = the recorded native entry's. For
// registers and the end pc: expected = interpreted, actual = native. For an
// exhausted or left-over trace: expected = entries recorded, actual = entries
// consumed, addr = the first entry left over.
typedef struct LsBlockDivergence {
    uint8_t found;
    uint32_t kind, frame, block, pc, addr, expected, actual;
    uint64_t blocks_checked;
} LsBlockDivergence;

typedef struct LsFuncDivergence {
    uint32_t found, kind, frame, entry, pc, addr, expected, actual, reg;
    uint64_t segments_checked, skipped_irq, skipped_overflow, skipped_unhandled, skipped_conflict,
        skipped_disabled;
    uint32_t trace_ops, replay_ops, steps;  // of the divergent segment
} LsFuncDivergence;

const LsBlockDivergence* ls_block_divergence(void);
const LsFuncDivergence* ls_func_divergence(void);

// Reports: one JSON object each, no spaces; returns the length written.
int ls_get_diverge_json(char* buf, int size);
int ls_get_func_json(char* buf, int size);

}  // extern "C"
