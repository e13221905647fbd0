// What the lockstep checkers share: the access trace with its flags and the
// first mismatch, the replay environment that keeps a replay from touching
// anything the native run owns, the interpreter loop of a replay, and the
// JSON writer of the reports. Not for use outside cpu/.
#pragma once
#include <cstdint>

#include "cpu/ls_shadow.h"
#include "runtime/cpu_state.h"

namespace ls {

constexpr uint32_t kTraceEntries = 65536;
constexpr uint32_t kKeptEntries = 48;  // trace entries kept with a divergence

enum : uint8_t { kRead = 0, kWrite = 1 };

// Mismatch kinds of the trace comparison.
enum : uint32_t { kMismatchNone = 0, kMismatchReadAddr = 1, kMismatchWrite = 2, kMismatchWriteValue = 3 };

extern LsTraceEntry s_ls_trace[kTraceEntries];
extern uint32_t s_ls_trace_n;    // entries recorded
extern uint32_t s_ls_trace_idx;  // entries consumed by the replay
extern uint8_t s_ls_overflow;     // an entry was refused: the trace is incomplete
extern uint8_t s_ls_unreplayable; // a store bypassed a shadow recording
extern uint8_t s_ls_mismatch;
extern uint8_t s_ls_replay_done;  // the replay asked for more entries than recorded
extern uint32_t s_ls_m_kind, s_ls_m_pc, s_ls_m_addr, s_ls_m_exp, s_ls_m_act;
extern uint32_t s_ls_cur_pc;      // pc of the instruction being replayed

enum : uint8_t { kOwnerFree = 0, kOwnerRecord = 1, kOwnerReplay = 2 };
extern uint8_t s_ls_shadow_owner;
extern uint8_t s_ls_shadow_saw_exception;

// Function lockstep is armed (a shadow recording must wait); an exception
// delivered meanwhile makes it skip the call.
extern uint8_t s_lsf_active;
void func_note_exception();
// A block leader while function lockstep is armed: the recording starts at the first.
void func_leader(uint32_t phys_pc, CPUState* ctx);
// Block lockstep holds the recording of a block.
extern uint8_t s_ls_prev_valid;

// Empties the trace and clears every flag and the mismatch.
void trace_clear();
// Rewinds the trace for a replay and clears the mismatch.
void replay_rewind();

// Everything a replay could disturb, saved before and put back after it: the
// mode switch, the interpreter's unsupported record and pending load, the
// cycle batch and guest time (a replay charges nothing, and a flush inside it
// must not drop cycles the native code charged), and the counters that
// interpreted instructions advance.
struct ReplayEnv {
    int32_t mode, replay_active;
    uint8_t unsupported_seen;
    uint32_t unsupported_pc, unsupported_insn;
    const char* unsupported_reason;
    uint64_t aborts, insns_run;
    uint32_t batch, batch_limit;
    uint32_t* local_acc;
    uint32_t local_acc_value;
    uint64_t cycle_count;
    uint32_t ld_pend[4];
    uint32_t last_store_pc;
    int32_t rfe_escape_pending, exc_escape_reason;
    uint32_t pc0_reason;
};
void replay_enter(ReplayEnv* env);
void replay_leave(const ReplayEnv* env);

enum class Stop { AtPc, Transfer, Mismatch, Exhausted, Unsupported, Cap };

struct ReplayResult {
    Stop stop;
    uint32_t pc;     // where the replay stopped (the next pc to run)
    uint32_t steps;  // instructions run (a branch with its delay slot counts once)
    uint32_t bad_pc, bad_insn;  // Stop::Unsupported: the instruction refused
};

// Interprets from start on ctx (inside replay_enter/leave), one instruction
// at a time, until the pc's low 29 bits equal stop_pc's after at least one
// instruction, a control transfer when stop_on_transfer, a trace mismatch,
// an exhausted trace, an instruction a replay cannot run (unsupported, a
// BREAK, or a SYSCALL other than the critical-section calls: their handlers
// must not run on a copy), or max_steps.
ReplayResult replay_run(CPUState* ctx, uint32_t start, uint32_t stop_pc, uint32_t max_steps, bool stop_on_transfer);

// Copies the first kept entries of the trace.
uint32_t keep_trace(LsTraceEntry* out);

// A bounded JSON writer: text that does not fit is dropped, and room for
// the closing "]}" is always kept.
class Json {
public:
    Json(char* buf, int size);
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // "trace":[...] from kept entries (added while more than 48 bytes remain), then "]}".
    int finish_with_trace(const LsTraceEntry* entries, uint32_t n);

private:
    char* buf_;
    int cap_;  // usable bytes before the reserved tail
    int len_;
};

}  // namespace ls
