// Idle-loop skip detection: when a game waits for an interrupt in a short
// loop that only reads (a polling loop) or counts one register down (a delay
// loop), guest time jumps ahead to the next event that could raise an
// interrupt the guest has enabled, instead of emulating every pass.
//
// The interrupt check reports every safe point at which nothing is pending
// (psx_idle_note_check). A loop is the same resume pc seen again with no
// guest store and no I/O access in between; it is skipped once four passes
// in a row had the same length (1..32,768 cycles) and the same effect on the
// registers. The skip never runs a countdown to its end: at least one real
// pass remains, and the register holds what the skipped passes would have
// left. Off by default; always off under netplay and the determinism
// self-check.
//
// Also here: the starvation-watchdog hooks, which have no effect in this build.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// -1 not decided yet, 0 off, 1 on. Start-up sets it from the game's
// configuration with PSX_IDLE_SKIP overriding; when it is still undecided at
// first use, PSX_IDLE_SKIP alone decides (on only for a value beginning "1").
extern int32_t g_idle_skip_enabled;
// Above 0 while a check runs at a resume point inside a native overlay
// function (its own loops are not the guest's idle loop): no observation.
extern int32_t g_idle_note_suppress;

// Statistics (running totals).
extern uint64_t g_idle_skip_count;         // skips taken
extern uint64_t g_idle_skip_cycles;        // guest cycles skipped
extern uint32_t g_idle_skip_last_pc;       // loop pc of the last skip
extern uint32_t g_idle_skip_last_quantum;  // pass length of the last skip

// 0 under netplay or while the self-check is enabled; otherwise the setting
// (decided from PSX_IDLE_SKIP on first use).
int psx_idle_skip_is_enabled(void);
// Turns skipping on (non-zero) or off. Whoever switches it after start-up
// (the self-check, netplay, the debug server) goes through here: the
// interrupt check then reads the setting again.
void psx_idle_skip_set_enabled(int on);
// One observation at a safe point with nothing pending (pc: the check's
// resume pc). May advance guest time, which services the devices and so may
// raise the awaited interrupt.
void psx_idle_note_check(CPUState* ctx, uint32_t pc);
// Forgets the loop being watched (after a savestate, rewind or self-check
// restore); the detector starts again from the given cycle.
void psx_idle_skip_reset(uint64_t cycle);

// --- Starvation watchdog and ring: empty hooks in this build ---
typedef struct StarvationRecord {
    uint64_t seq, cyc, us;
    uint32_t func, store_pc;
    uint8_t kind, in_exc;
} StarvationRecord;
void starvation_ring_record(uint32_t kind, uint32_t func);
void starvation_watchdog_heartbeat(void);  // the pause loops, once per iteration
void starvation_watchdog_check(void);      // the catch-up loop, every 65,536 cycles
void starvation_ring_dump(void);
void starvation_ring_reset(void);
void starvation_ring_pc_sample(void);  // the catch-up loop, every 1,048,576 cycles
uint64_t starvation_ring_total(void);  // 0
int starvation_ring_get(uint64_t index, StarvationRecord* out);  // 0, nothing copied

}  // extern "C"
