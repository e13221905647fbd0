// The per-dispatch callback of the BIOS dispatchers (mod and translation hooks,
// dispatch and stack-region tails, bail watch, parity feed, function-entry
// trace), and the game-start flag: before it the BIOS boots and the shell
// runs, from it on the game's own code runs.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// Called first for every dispatched guest address.
void fntrace_record(CPUState* ctx, uint32_t pc);

// --- Game-start flag ---
// Sets the game's entry (physical form; 0 = unknown, no detection) and
// reopens the boot phase.
void fntrace_set_game_range(uint32_t entry, uint32_t unused);
int fntrace_is_game_started(void);
// Savestate restore of the flag: no start actions.
void fntrace_restore_game_started(int started);
// Starts the game phase when pc is its entry, or translated game text that may
// run natively once the text image is registered.
void fntrace_maybe_mark_game_started(CPUState* ctx, uint32_t pc);
// Declares the game started (with the start actions) unless it already is.
void fntrace_mark_game_started(CPUState* ctx);

// --- Function-entry trace ---
enum { PSX_FNTRACE_RING_SIZE = 4194304, PSX_FNTRACE_ARM_MAX = 32 };
typedef struct PsxFntraceRecord {
    uint32_t frame, pc, ra, a0, a1, a2, a3, s3, sp;
} PsxFntraceRecord;
extern PsxFntraceRecord g_fntrace_ring[PSX_FNTRACE_RING_SIZE];  // index = sequence mod size
extern uint64_t g_fntrace_seq;
// 0xFFFFFFFF: record every dispatch; 0: clear; else add the address (at most 32, once).
void fntrace_arm(uint32_t addr);
void fntrace_arm_clear(void);
uint32_t fntrace_arm_count(void);
uint32_t fntrace_arm_get(uint32_t index);  // 0 past the count
// Arms from a variable's text: separators are blanks, tabs, line ends, commas
// and semicolons; "all" or -1 records everything, 0 clears, numbers (base 0) are added.
void fntrace_arm_from_env(const char* name);
void fntrace_clear(void);

// --- Dispatch tail and stack-region ring ---
enum { PSX_DISP_TAIL_SIZE = 128, PSX_SPDOM_RING_SIZE = 512 };
typedef struct PsxDispTailRecord {
    uint64_t cycle;
    uint32_t pc, ra, sp;
} PsxDispTailRecord;
extern PsxDispTailRecord g_disp_tail[PSX_DISP_TAIL_SIZE];
extern uint64_t g_disp_tail_seq;
typedef struct PsxSpDomainRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t prev_sp, new_sp, pc, ra, tcb, frame;
} PsxSpDomainRecord;
extern PsxSpDomainRecord g_spdom_ring[PSX_SPDOM_RING_SIZE];
extern uint64_t g_spdom_seq;

// --- Parity-trace host hooks ---
uint32_t parity_host_frame(void);
uint64_t parity_host_cycle(void);
uint32_t parity_rw_cb(void* ctx, uint32_t addr);

// --- Savestate section 18: the flag as one little-endian u32 ---
uint32_t fntrace_snapshot_bytes(void);
void fntrace_snapshot_write(void* out);
// Accepts exactly 4 bytes (1), else refuses (0) and changes nothing.
int fntrace_snapshot_read(const void* in, uint32_t size);

}
