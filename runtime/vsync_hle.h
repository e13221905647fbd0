// Native replacement of the game's vblank query: the library routine that,
// called with -1, returns the vblank count (it reads a counter variable, and
// the GPU status and root counter 1 through pointer variables). The
// replacement runs the routine's instructions natively with exactly the
// charges, fetches, stores and interrupt checks of its translation. While the
// CD-ROM is loading, a call from a listed site may first jump guest time to
// the next interrupt-producing event, so that a loading screen polling the
// routine does not spin through every pass.
//
// Inactive until the routine's addresses are configured; start-up registers
// only the call sites.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// The routine's entry and the four variables it reads: the vblank counter,
// the word that must hold 0x1F801814 (GPU status), the word that must hold
// 0x1F801110 (root counter 1) and the cached root-counter-1 value.
void psx_vsync_query_hle_configure(uint32_t func, uint32_t counter, uint32_t gpustat_ptr, uint32_t timer1_ptr,
                                   uint32_t timer1_cache);

// Offered every dispatch of game code (after the entry's interrupt check):
// 0 unless pc is the configured routine; otherwise psx_vsync_query_hle_enter.
// 1 means the call was performed and ctx->pc holds the return address.
int psx_vsync_query_hle_try(CPUState* ctx, uint32_t pc);
// 0 (the translated routine runs) unless enabled, a0 = -1, the interpreter's
// precise mode is off and both pointer variables hold their registers.
int psx_vsync_query_hle_enter(CPUState* ctx, uint32_t func, uint32_t counter, uint32_t gpustat_ptr,
                              uint32_t timer1_ptr, uint32_t timer1_cache);

// Switches (initially on, on, on, off); each stores flag != 0 and returns it.
int psx_vsync_query_hle_set_enabled(int on);
int psx_vsync_query_hle_set_horizon_enabled(int on);
int psx_vsync_query_hle_set_extra_horizon_enabled(int on);
int psx_vsync_query_hle_set_horizon_any(int on);

// Return addresses after which the query may skip ahead during a load (0 and
// duplicates ignored; at most 48 in each list). Calls from the extra list
// count on their own and only while its switch is on.
void psx_vsync_query_hle_add_event_horizon_site(uint32_t ret_addr);
void psx_vsync_query_hle_add_extra_event_horizon_site(uint32_t ret_addr);

// The statistics as JSON members without braces (fifteen, in a fixed order);
// returns the formatted length (snprintf's rule).
int psx_vsync_query_hle_stats_json(char* buf, int size);
// Horizon hits and cycles of both lists together (null pointers skipped).
void psx_vsync_query_hle_horizon_totals(uint64_t* hits, uint64_t* cycles);

}  // extern "C"
