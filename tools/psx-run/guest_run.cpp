#include "tools/psx-run/guest_run.h"

#include <csetjmp>

#include "gpu/gpu.h"
#include "runtime/bios_dispatch.h"
#include "runtime/bios_registry.h"
#include "runtime/cpu_state.h"
#include "runtime/scheduler.h"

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

uint64_t s_frames = 0;
uint64_t s_budget = 0;
bool s_budget_spent = false;

// The last frame of the budget leaves the run loop from wherever the guest is.
void on_vblank(void)
{
    if (++s_frames < s_budget || !g_in_scheduler_run) return;
    s_budget_spent = true;
    g_sched_escape.code = SCHED_ESCAPE_GUEST_RETURNED;
    _longjmp(g_scheduler_jmpbuf, 1);
}

}  // namespace

void psx_run_activate_bare_backend(void) { psx_bios_activate(&k_bare_backend); }

GuestRunResult psx_run_guest(CPUState* ctx, uint32_t entry, uint32_t frames)
{
    s_frames = 0;
    s_budget = frames;
    s_budget_spent = false;
    gpu_set_vblank_callback(on_vblank);
    ctx->pc = entry;
    psx_scheduler_run(ctx);
    gpu_set_vblank_callback(nullptr);
    return {s_budget_spent ? GuestRunEnd::FramesSpent : GuestRunEnd::Returned, s_frames};
}
