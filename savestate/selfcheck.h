// Determinism self-check: proves while the game runs that the emulation is
// repeatable. Switched on by PSX_RB_SELFCHECK (a developer tool). Every few
// hundred frames it opens a window: a raw snapshot at a basic-block edge, the
// pad input and the state digests recorded for a span of frames, then the
// snapshot reloaded several times with the recorded input replayed, each
// replay's digests compared with the previous one's. Each window ends in a
// PASS or FAIL line on standard error; a diverging replay prints details.
//
// Phases: 0 off, 1 armed (waiting for the next window), 2 snapshot (waiting
// for a safe point), 3 record, 4 await load, 5 replay. A window goes
// 1 -> 2 -> 3 -> 4 -> 5 (-> 4 -> 5 for each further pass) -> 1: first the
// ambient-prime passes (PSX_RB_SELFCHECK_PRIME, default 1), which only warm
// the machine up, then three counted passes. Only pass 2 against pass 3
// decides the verdict; the recording against pass 1 ("restore drift") and
// pass 1 against pass 2 ("cold") are reported. Any problem cancels the window
// ("aborted (reason)") and the check waits for the next one.
//
// Settings (read once at init; numbers are unsigned decimal, other text 0):
// PSX_RB_SELFCHECK_INTERVAL frames between windows (600; 120..1,000,000),
// _SPAN frames per window (32; 4..120), _FAULT flips one recorded digest after
// pass 1 to prove the comparison works, _PRIME (1; at most 4), _MASH drives
// the pads with random input in phases 1..3, _MASH_RATE percent of draws that
// press buttons (75; 1..100), _MASH_SEED (12648430; 0 becomes 1).
//
// A reload resumes the guest through the HLE scheduler's jump, so without the
// HLE scheduler the check stays off. Overlay loading is frozen from a
// window's opening to its report or cancel. Main thread only.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

enum {
    SELFCHECK_PADS = 8,
    SELFCHECK_MAX_SPAN = 120,
    SELFCHECK_DIGESTS = 16,
};

// One pad's input for one frame, as the pad reports it.
typedef struct SelfcheckPadRow {
    uint16_t buttons;  // active-low
    uint8_t sticks[4];
    uint8_t analog;
    uint8_t present;   // 1 when the row was noted
} SelfcheckPadRow;

// One frame: the 8 pad rows, then the digests: cpu, timing, timers, ram,
// dirty, core (the core record, its cpu part taken with pc 0), av, aux, cd,
// spad, dma, then the five serial-port parts.
typedef struct SelfcheckFrame {
    SelfcheckPadRow rows[SELFCHECK_PADS];
    uint32_t digest[SELFCHECK_DIGESTS];
} SelfcheckFrame;
static_assert(sizeof(SelfcheckPadRow) == 8, "a pad row is 8 bytes");
static_assert(sizeof(SelfcheckFrame) == 128, "a frame record is 128 bytes");

// Start-up: reads the switch and the settings and arms the check for the
// record (the image header's BIOS checksum and entry pc go with it).
void psx_selfcheck_init(CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc);

// --- Queries for the host frame and the renderer ---
int psx_selfcheck_enabled(void);        // not off
int psx_selfcheck_defer_present(void);  // a window is open (phases 2..5)
int psx_selfcheck_resim_active(void);   // recording or replaying (3..5)
int psx_selfcheck_input_locked(void);   // live input must not reach the pads (3..5)
int psx_selfcheck_replay_input(void);   // the recorded rows drive the pads (4, 5)

// --- Per frame ---
// Stages the pad's row for this frame (phases 2 and 3; pads 0..7).
void psx_selfcheck_note_pad(uint32_t pad, uint16_t buttons, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry,
                            int analog);
// The masher (phases 1..3 while on): 1 when it wrote this frame's word into
// *buttons (a pad sample's active-low button word); 0 otherwise.
int psx_selfcheck_mash_override(uint16_t* buttons);
// Once per host frame after the pads were sampled. `no_arm`: three or more
// local pads without a multitap, which keeps a new window from opening.
void psx_selfcheck_finish_frame(int no_arm);
// At every interrupt-check safe point after the savestate poll: takes the
// pending snapshot, or a pending reload that does not wait for the present.
// A reload resumes the guest and does not return.
void psx_selfcheck_poll(CPUState* ctx, uint32_t resume_hint);
// From the present path: the reload that waits for the present (does not
// return when it runs).
void psx_selfcheck_flush_load(void);

// --- Steps, shared with tests and benchmarks ---
// The digests of the machine as it is now into rec->digest (rows untouched).
void sc_capture_digests(SelfcheckFrame* rec);
// The names of the parts in which a and b differ, comma-separated in the
// order cpu, clk, tim, ram, dirty, av, aux, cd, spad, dma, sioR, sioP, sioM,
// sioT (the core and the fifth serial-port part are not compared), into a
// 128-character text; returns how many differ.
int sc_diff_parts(const SelfcheckFrame* a, const SelfcheckFrame* b, char text[128]);
// One draw of the masher's generator from *state at `rate` percent: the
// active-low word and the frames it is held.
void sc_mash_draw(uint32_t* state, uint32_t rate, uint16_t* word, uint32_t* hold);

// --- Tests ---
int psx_selfcheck_phase(void);
// Frames finished so far, and the frame at which the next window may open.
uint32_t psx_selfcheck_boundary(void);
void psx_selfcheck_set_next_window_for_test(uint32_t frame);
// The masher's hold frames left and word changes so far.
uint32_t psx_selfcheck_mash_hold_left(void);
uint32_t psx_selfcheck_mash_edges(void);
// Back to off, as before init.
void psx_selfcheck_reset_for_test(void);

}  // extern "C"
