// The registry of translated BIOS back ends and the active one. It is seeded
// from the built-in list before main runs and only grows; activation copies
// the chosen back end's image and tables into the globals that memory, the
// kernel bless, the BIOS-call emulation and diagnostics read.
#include <cstring>

#include "runtime/bios_hle.h"
#include "runtime/bios_registry.h"

extern "C" {

const PsxBiosBackend* psx_bios_registry[PSX_BIOS_REGISTRY_MAX] = {};
uint32_t psx_bios_registry_count = 0;
const PsxBiosBackend* psx_bios_active = nullptr;

PsxBiosImage psx_bios_image = {};
const PsxBiosKernelBody* psx_bios_kernel_bodies = nullptr;
uint32_t psx_bios_kernel_body_count = 0;
const PsxBiosKernelPatchRange* psx_bios_kernel_patch_ranges = nullptr;
uint32_t psx_bios_kernel_patch_range_count = 0;

}  // extern "C"

namespace {

uint8_t s_registry_seeded = 0;

void seed()
{
    if (s_registry_seeded) return;
    s_registry_seeded = 1;
    const uint32_t cap = PSX_BIOS_REGISTRY_MAX;
    const uint32_t n = psx_bios_builtin_registry_count < cap ? psx_bios_builtin_registry_count : cap;
    for (uint32_t i = 0; i < n && psx_bios_registry_count < PSX_BIOS_REGISTRY_MAX; i++)
        if (psx_bios_builtin_registry[i]) psx_bios_registry[psx_bios_registry_count++] = psx_bios_builtin_registry[i];
}

// Registered back ends that carry an image, in registration order.
template <class Pred>
const PsxBiosBackend* first_where(Pred pred)
{
    seed();
    for (uint32_t i = 0; i < psx_bios_registry_count; i++) {
        const PsxBiosBackend* b = psx_bios_registry[i];
        if (b && b->image && pred(*b->image)) return b;
    }
    return nullptr;
}

}  // namespace

extern "C" {

__attribute__((constructor)) void psx_bios_registry_ctor(void) { seed(); }

int psx_bios_register(const PsxBiosBackend* b)
{
    seed();
    if (!b || !b->image) return 0;
    for (uint32_t i = 0; i < psx_bios_registry_count; i++)
        if (psx_bios_registry[i] == b) return 1;
    if (psx_bios_registry_count >= PSX_BIOS_REGISTRY_MAX) return 0;
    psx_bios_registry[psx_bios_registry_count++] = b;
    return 1;
}

uint32_t psx_bios_registry_seeded_count(void)
{
    seed();
    return psx_bios_registry_count;
}

const PsxBiosBackend* psx_bios_find(const char* id)
{
    if (!id) {
        seed();
        return nullptr;
    }
    return first_where([id](const PsxBiosImage& im) { return im.image_id && std::strcmp(im.image_id, id) == 0; });
}

const PsxBiosBackend* psx_bios_bundled(void)
{
    return first_where([](const PsxBiosImage& im) { return im.bundled != 0; });
}

int psx_bios_has_selectable(void)
{
    return first_where([](const PsxBiosImage& im) { return im.bundled == 0; }) ? 1 : 0;
}

int psx_bios_activate(const PsxBiosBackend* b)
{
    seed();
    if (!b || !b->image) return 0;
    psx_bios_active = b;
    psx_bios_image = *b->image;
    psx_bios_kernel_bodies = b->kernel_bodies;
    psx_bios_kernel_body_count = b->kernel_body_count;
    psx_bios_kernel_patch_ranges = b->kernel_patch_ranges;
    psx_bios_kernel_patch_range_count = b->kernel_patch_range_count;
    psx_bios_hle_configure(0, 0);
    return 1;
}

void psx_dispatch(CPUState* ctx, uint32_t pc)
{
    const PsxBiosBackend* b = psx_bios_active;
    if (b && b->dispatch) b->dispatch(ctx, pc);
}

void psx_dispatch_call(CPUState* ctx, uint32_t pc, uint32_t ret)
{
    const PsxBiosBackend* b = psx_bios_active;
    if (b && b->dispatch_call) b->dispatch_call(ctx, pc, ret);
}

}  // extern "C"
