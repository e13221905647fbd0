// Rewind: while enabled, a raw savestate image of the machine every few frames
// into the snapshot ring, with a 128 x 96 thumbnail beside it; a strip of the
// thumbnails (the overlay) to pick one, and the load of the picked one at the
// next safe point, after which capturing goes on from its tick.
//
// Settings resolve once, at the first question asked (configure, a frame, a
// poll, the toggle): PSX_REWIND (first character not "0": on), and
// PSX_REWIND_INTERVAL, PSX_REWIND_FMV_INTERVAL, PSX_REWIND_DEPTH override the
// configured values. Depths snap to 50, 100, 150, 200 and intervals to 1, 4,
// 8, 12, 15 (a tie goes to the smaller).
//
// The thumbnail table and the ring hold the same ticks in the same order,
// oldest first. Everything runs on the emulation thread; no locks.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

enum {
    REWIND_THUMB_W = 128,
    REWIND_THUMB_H = 96,
    REWIND_SLIDE_MS = 180,        // the overlay slides in and out over this
    REWIND_REPEAT_FIRST_MS = 280, // a held direction repeats after this,
    REWIND_REPEAT_MS = 70,        // then every this
};

// --- Configuration (start-up: enabled, depth, interval, then configure) ---
void psx_rewind_set_enabled(int on);
// Both return the snapped value; once the settings are resolved it also
// becomes the one in force (a new depth sizes the storage at the next configure).
int psx_rewind_set_depth(int depth);
int psx_rewind_set_interval(int frames);
// 1 when rewind is on and its storage was made (any earlier storage is freed
// first). Prints "quarrin: rewind on (...)" or, when the storage cannot be
// made, "quarrin: rewind alloc failed — disabled" and stays off for the run.
int psx_rewind_configure(uint32_t bios_checksum, uint32_t game_entry_pc);
// Frees the ring and the thumbnails and clears the run state.
void psx_rewind_shutdown(void);

// --- Queries ---
int psx_rewind_enabled(void);        // wanted, configured and the ring present
int psx_rewind_is_open(void);        // the overlay is open
int psx_rewind_needs_present(void);  // sliding, still showing, or open
float psx_rewind_slide(void);        // 0 hidden .. 1 fully in

// --- Per frame and input (the host frame) ---
// Once per vblank: counts the frame and makes a capture due at the cadence
// (the FMV interval while a movie or streamed audio plays).
void psx_rewind_note_frame(void);
// The hotkey: opens or closes the overlay; 0 (with a notice) when rewind is
// off or netplay runs.
int psx_rewind_toggle(void);
// Key states each frame while the overlay is open (now: milliseconds). Only
// presses act, except a held left or right, which repeats.
void psx_rewind_nav_held(int left, int right, int accept, int cancel, uint32_t now);
void psx_rewind_move(int delta);
int psx_rewind_accept(void);  // queues the selected snapshot's load and closes
int psx_rewind_cancel(void);  // closes
// Before each present: the slide animation's clock.
void psx_rewind_present_tick(uint32_t now);

// --- Safe point ---
// A queued load (which does not return when it succeeds: the guest resumes at
// the snapshot's pc), else a due capture. A snapshot whose pc cannot resume,
// or that the loader refuses, loads nothing and the guest goes on.
void psx_rewind_poll(CPUState* ctx, uint32_t pc);

// --- The overlay's view (the strip's drawing) ---
uint32_t psx_rewind_count(void);      // entries, oldest first
int psx_rewind_selection(void);       // selected entry
uint32_t psx_rewind_tick_at(uint32_t index);  // 0 past the end
// The entry's 128 x 96 pixels (0xAARRGGBB), null past the end.
const uint32_t* psx_rewind_thumb_at(uint32_t index);
// 1 while the strip's image is up to date; the drawer sets it after redrawing.
int psx_rewind_panel_current(void);
void psx_rewind_set_panel_current(int current);

// --- Tests ---
// The entry's image as the ring holds it (null past the end).
const uint8_t* psx_rewind_image_at(uint32_t index, uint64_t* size);
uint32_t psx_rewind_frame(void);      // the tick of the next capture
int psx_rewind_capture_due(void);
int psx_rewind_load_pending(void);    // a load waits for the next safe point
// The next configure fails its allocation as if memory ran out.
void psx_rewind_fail_alloc_for_test(void);
// Back to the start: settings unresolved, storage freed.
void psx_rewind_reset_for_test(void);
// Holds the slide at a value (the animation stops there).
void psx_rewind_set_slide_for_test(float slide);

}  // extern "C"
