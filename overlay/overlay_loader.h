// Native overlay loader: the parts the memory paths talk to.
#pragma once
#include <cstdint>

#include "overlay/manifest.h"  // OverlayManifestFunction, parse_manifest, man_structurally_valid

struct CPUState;

extern "C" {

// --- What the interpreter's dispatch asks ---
// 1 when a loaded overlay module ran the address (ctx->pc = next pc).
int overlay_loader_dispatch(CPUState* ctx, uint32_t addr);
// 1 when an overlay module is registered for the physical address.
int overlay_loader_is_candidate(uint32_t phys);
// 1 when an overlay module ran the call target as a nested call.
int overlay_loader_call_native(CPUState* ctx, uint32_t target);
// Guest address of the overlay function being executed natively, 0 when none.
uint32_t overlay_loader_get_inprogress(void);
// The overlay cache's checksum for the code at phys, and whether it is valid.
uint32_t psx_overlay_resident_crc_at(uint32_t phys, uint8_t* ok);
// The native fingerprint log: registers before a run, then its outcome
// (1 ran natively, 0 fell back).
typedef struct OverlayRegsSnap {
    uint32_t gpr[32];
    uint32_t hi, lo;
} OverlayRegsSnap;
int overlay_fp_enabled(void);
void overlay_regs_snap(OverlayRegsSnap* out, const CPUState* ctx);
void overlay_fp_log(uint32_t addr, const OverlayRegsSnap* snap, const CPUState* ctx, int outcome);

// Called before every accessor store when set.
extern void (*g_overlay_flush_pending_cycles)(void);
// Set during the loader's shadow execution; added to an I/O access counter.
extern int32_t g_shadow_mmio_watch;
// Watched code changed: drop cached negative lookups.
void overlay_loader_note_code_write(void);
// A store against the overlay module currently running.
void overlay_loader_active_write_check(uint32_t ram_offset, uint32_t width);
void overlay_loader_resync_validation_after_restore(void);
// Nesting depth of native overlay calls (reset by the run loop after an escape).
extern int32_t g_call_unit_depth;
// After an exception escape: cleans up a shadow execution begun at or after
// the given exception epoch.
void overlay_loader_shadow_escape_fixup(uint64_t epoch);
// 1 when a running shadow execution must not see a guest thread switch now.
int overlay_loader_shadow_native_thread_switch_bail(void);
// After every escape to the run loop: runs a pending cycle-flush callback and
// cleans up a running shadow-diff native call.
void overlay_loader_shadow_scheduler_escape_fixup(void);

// One step of the overlay auto-capture; once per host frame.
void overlay_autocapture_tick(void);

// The active code provider; its fifth entry, when set, is polled once per host frame.
typedef struct PsxCodeProvider {
    const char* name;
    void* reserved[3];
    void (*poll)(void);
} PsxCodeProvider;
const PsxCodeProvider* code_provider_active(void);  // null when none

}
