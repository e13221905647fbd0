// The interpreter of guest code that has no translation: one R3000A
// instruction at a time on the CPU context, with the same cycle charges,
// load-delay credits, interrupt polls and enhancement hooks as translated
// code. The drivers (the dirty-RAM dispatch, precise slices, guest spans)
// fetch each word and loop; the interpreter fetches only delay slots itself.
//
// Calls made by interpreted code run translated code, overlay modules or the
// dispatcher as nested host calls and check afterwards that r31 and sp came
// back unchanged; a mismatch raises the call-bail flag, and the nesting
// unwinds to the dispatcher.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// Executes the instruction `word` found at `pc`. *next is set to pc + 4 first.
// 0: execution goes on at *next (pc + 4, or the return address of a call that
// returned in place). 1: the next pc is ctx->pc (every branch, taken or not,
// every jump, an exception, a redirected syscall, a call that did not return
// in place). When g_unsupported_seen is set afterwards the driver stops.
int exec_one_fetched(CPUState* ctx, uint32_t pc, uint32_t word, uint32_t* next);
// Fetches and executes the delay slot at slot_pc (a control transfer there is
// refused). 1 when the slot itself redirected control (an exception, a
// syscall that named a pc): ctx->pc then holds where execution continues.
int exec_delay_slot(CPUState* ctx, uint32_t slot_pc);

// The call of a JAL (jal 1) or of a JALR linking r31 (jal 0) at pc, once its
// delay slot ran: the target runs natively as a nested host call where it can,
// else in place (ctx->pc = target) or through the dispatcher. Returns as
// exec_one_fetched does.
int interp_call_after_slot(CPUState* ctx, uint32_t pc, uint32_t target, uint32_t* next, int jal);

// Interpreted code is fetched from RAM only: the RAM offset of addr (the
// physical address masked to the RAM size), or 0 with *offset untouched when
// the address does not lie in RAM or its mirrors (ROM, I/O, the mod arenas).
int interp_fetch_offset(uint32_t addr, uint32_t* offset);
// The word at the RAM offset of addr; 0 when addr is not fetchable.
uint32_t fetch_word(uint32_t addr);
// 1 when the RAM offset of addr is at least 0x10000 and its page is dirty.
int is_local_dirty_target(uint32_t addr);
// Whether a word could be an instruction the interpreter runs (a quick
// plausibility gate for code nobody announced, not a full decode).
int dirty_ram_word_looks_decodable(uint32_t word);

// The check after a nested call returned: 0 when r31 and sp are as the
// caller left them (or a bail in progress ended at this level); 1 when the
// contract was broken (the call-bail flag is raised, pc = the callee's r31)
// or a bail continues.
int psx_call_contract(CPUState* ctx, uint32_t ra, uint32_t sp);
// After a call came back to ra: the interrupt poll at ra. 0: continue at
// *next = ra; 1: the bail flag or a delivered interrupt redirected (ctx->pc).
int dirty_ram_finish_call_return(CPUState* ctx, uint32_t ra, uint32_t* next);
// A call of a target that is neither translated game code, an overlay module
// nor dirty RAM: through the dispatcher, as a nested call. 0: continue at
// *next = ra; 1: ctx->pc names where execution continues.
int dispatch_nonlocal_call(CPUState* ctx, uint32_t target, uint32_t ra, uint32_t* next);

// --- The last unsupported instruction (cleared by the drivers) ---
extern uint8_t g_unsupported_seen;
extern uint32_t g_unsupported_pc;
extern uint32_t g_unsupported_insn;
extern const char* g_unsupported_reason;  // one of the constant reason texts

// Outcome of the last call made through the dispatcher: 11 bail, 12 came back
// with a pc, 13 returned.
extern int32_t g_nl_exit_code;

// Precise mode: 1 while a precise slice runs (calls are then interpreted as
// jumps; the idle detector and the vsync-query replacement stand aside).
extern int32_t g_precise_mode;

// --- Debugger interface (offered to diagnostics; does nothing) ---
void interp_init(void);
void interp_break_clear_all(void);
void interp_trace_enable(int on);
int interp_step(CPUState* ctx);
int interp_run(CPUState* ctx, uint32_t max_steps);
int interp_hit_breakpoint(uint32_t pc);
int interp_break_add(uint32_t pc);
int interp_break_remove(uint32_t pc);
int interp_trace_count(void);
int interp_trace_get(int index, uint32_t* pc, uint32_t* word);

}  // extern "C"
