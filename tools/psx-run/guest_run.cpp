#include "tools/psx-run/guest_run.h"

#include <csetjmp>

#include "gpu/gpu.h"
#include "runtime/bios_dispatch.h"
#include "runtime/bios_registry.h"
#include "runtime/cpu_state.h"

namespace {

// No translated BIOS code at all: no rows, no kernel or shell copies.
struct BareImage {
    static constexpr const PsxBiosDispatchRow* table = nullptr;
    static constexpr uint32_t rows = 0;
    static constexpr uint32_t kernel_ram_lo = 0, kernel_len = 0, kernel_rom_lo = 0;
    static constexpr uint32_t shell_ram_lo = 0, shell_len = 0, shell_rom_lo = 0;
    static constexpr uint32_t special_pc = 0;
    static constexpr void (*special_fn)(CPUState*) = nullptr;
};

}  // namespace

PSX_BIOS_DISPATCHER(psx_run_bare_, BareImage)

namespace {

const PsxBiosImage k_bare_image = {0, 0, 0, 0, 0, 0x80000, 0, 0, "", "BARE-METAL", 0};
const PsxBiosBackend k_bare_backend = {&k_bare_image, psx_run_bare_psx_dispatch, psx_run_bare_psx_dispatch_call,
                                       nullptr, 0, nullptr, 0};

jmp_buf s_budget_spent;
uint64_t s_frames = 0;
uint64_t s_budget = 0;

void on_vblank(void)
{
    if (++s_frames >= s_budget) _longjmp(s_budget_spent, 1);
}

}  // namespace

void psx_run_activate_bare_backend(void) { psx_bios_activate(&k_bare_backend); }

GuestRunResult psx_run_local_loop(CPUState* ctx, uint32_t entry, uint32_t frames)
{
    s_frames = 0;
    s_budget = frames;
    gpu_set_vblank_callback(on_vblank);
    if (_setjmp(s_budget_spent)) {
        gpu_set_vblank_callback(nullptr);
        return {GuestRunEnd::FramesSpent, s_frames};
    }
    psx_dispatch(ctx, entry);
    gpu_set_vblank_callback(nullptr);
    return {GuestRunEnd::Returned, s_frames};
}
