// Running a stretch of guest code instruction by instruction in the
// interpreter where block granularity is not enough:
//  - precise slices: translated game code offers every block; when an
//    interrupt is deliverable or the block would cross the next device event,
//    the block is interpreted so the interrupt is taken at the exact
//    instruction, up to the first point the dispatcher can resume natively;
//  - guest spans: the code between two addresses of one function, run on
//    demand with an instruction budget.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// PSX_PRECISE_SLICE (first character '1'): set once at start-up.
void psx_precise_slice_init_from_env(void);
// 1 when the block was run here (ctx->pc: where translated code continues;
// the caller leaves at once), 0 when translated code runs the block itself.
int psx_slice_block_impl(CPUState* ctx, uint32_t block_pc, uint32_t block_cycles, int32_t force);

// Slice exit reasons.
enum {
    SLICE_RUNNING = 0,
    SLICE_RESUMABLE = 1,    // reached a point the dispatcher can resume
    SLICE_UNSUPPORTED = 2,
    SLICE_BAIL = 3,
    SLICE_ITERATIONS = 4,   // 200,000 iterations without such a point
};

// Slice diagnostics (the last slice only).
extern uint64_t g_slice_fired, g_slice_irq_taken;
extern uint32_t g_slice_entry_deliverable, g_slice_last_block, g_slice_last_first_pc, g_slice_last_first_insn;
extern uint32_t g_slice_last_committed, g_slice_last_istat, g_slice_last_imask, g_slice_last_sr;
extern uint32_t g_slice_exit_pc, g_slice_exit_reason, g_slice_exit_iter, g_slice_exit_dispatchable,
    g_slice_exit_dirty, g_slice_exit_in_text, g_slice_exit_want;

// Span failure codes.
enum {
    SPAN_FAIL_RETURNED = 1,    // guest pc became 0
    SPAN_FAIL_LEFT = 2,        // control left the span other than through a call
    SPAN_FAIL_BAIL = 3,
    SPAN_FAIL_BUDGET = 4,
    SPAN_FAIL_DISPATCH = 5,    // the dispatcher could not run a target
    SPAN_FAIL_ARGUMENTS = 6,   // also: a range outside RAM
    SPAN_FAIL_CALL_RETURN = 7, // a call out of the span did not come back to its return address
};

typedef struct DirtyRamSpanFailure {
    uint32_t code;
    uint32_t pc;
    uint32_t start;
    uint32_t end;
    uint32_t ra;
    uint32_t detail;  // code 7: the pc the call came back with
    uint64_t instructions;
} DirtyRamSpanFailure;

// Runs [start, end) of one function from start until control reaches end. 1 on
// success; 0 on failure with the failure record filled. The range must lie in
// RAM (both ends in one segment, word-aligned, start below end).
int dirty_ram_run_span(CPUState* ctx, uint32_t start, uint32_t end, uint64_t budget);
void dirty_ram_span_get(uint32_t* lo, uint32_t* hi);
void dirty_ram_span_set(uint32_t lo, uint32_t hi);
void dirty_ram_span_last_failure(DirtyRamSpanFailure* out);

}  // extern "C"

static_assert(sizeof(DirtyRamSpanFailure) == 32, "the span failure record is 32 bytes");
