// BIOS back ends: a translated image with its dispatcher and kernel tables;
// exactly one is active, and every dispatch of guest code goes through it.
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

// The active back end; null until one is activated.
extern const PsxBiosBackend* psx_bios_active;

// Runs guest code from pc through the active back end's dispatch entry until
// it returns; nothing when no back end is active.
void psx_dispatch(CPUState* ctx, uint32_t pc);
// Runs a guest call until control comes back to ret with sp restored.
void psx_dispatch_call(CPUState* ctx, uint32_t pc, uint32_t ret);

}
