// BIOS back ends: a translated image with its dispatcher and kernel tables,
// kept in a registry of up to eight that is seeded from the images translated
// into this build and grows as BIOS back-end modules are loaded. Exactly one
// is active, and every dispatch of guest code goes through it.
//
// Back-end records also come from separately built modules, so the field
// order and widths of PsxBiosBackend are an ABI.
#pragma once
#include <cstdint>

#include "runtime/bios_image.h"

struct CPUState;

extern "C" {

typedef struct PsxBiosBackend {
    const PsxBiosImage* image;  // a back end without one is invalid
    void (*dispatch)(CPUState* ctx, uint32_t pc);
    void (*dispatch_call)(CPUState* ctx, uint32_t pc, uint32_t ret);
    const PsxBiosKernelBody* kernel_bodies;
    uint32_t kernel_body_count;
    const PsxBiosKernelPatchRange* kernel_patch_ranges;
    uint32_t kernel_patch_range_count;
} PsxBiosBackend;

// --- Back ends translated into this build (generated with their code) ---
extern const PsxBiosBackend* const psx_bios_builtin_registry[];
extern const uint32_t psx_bios_builtin_registry_count;

// --- Registry (emulation thread; seeded from the built-in list before main) ---
enum { PSX_BIOS_REGISTRY_MAX = 8 };
extern const PsxBiosBackend* psx_bios_registry[PSX_BIOS_REGISTRY_MAX];
extern uint32_t psx_bios_registry_count;
// The active back end; null until one is activated.
extern const PsxBiosBackend* psx_bios_active;

// Static constructor: seeds the registry at program start.
void psx_bios_registry_ctor(void);
// 1 when registered or already present; 0 when invalid or the registry is full.
int psx_bios_register(const PsxBiosBackend* b);
uint32_t psx_bios_registry_seeded_count(void);
// The first back end whose image_id equals id exactly (case-sensitive), or null.
const PsxBiosBackend* psx_bios_find(const char* id);
// The first back end whose image ships with the program, or null.
const PsxBiosBackend* psx_bios_bundled(void);
// 1 when some registered back end needs a player-supplied image.
int psx_bios_has_selectable(void);
// Makes b the active back end (it need not be registered): copies its image
// and tables into the globals of bios_image.h and switches the BIOS-call
// emulation off. 0 when b or its image is null.
int psx_bios_activate(const PsxBiosBackend* b);

// Runs guest code from pc through the active back end's dispatch entry until
// it returns; nothing when no back end is active.
void psx_dispatch(CPUState* ctx, uint32_t pc);
// Runs a guest call until control comes back to ret with sp restored.
void psx_dispatch_call(CPUState* ctx, uint32_t pc, uint32_t ret);

}
