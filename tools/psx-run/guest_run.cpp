#include "tools/psx-run/guest_run.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "gpu/gpu.h"
#include "runtime/bios_dispatch.h"
#include "runtime/bios_hle.h"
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

constexpr int kT1 = 9;  // the kernel's function number in A/B/C calls

// Bare metal has no kernel: a call into one of its vectors cannot go on.
int refuse_kernel_calls(CPUState* ctx, uint32_t phys)
{
    if (phys != 0xA0u && phys != 0xB0u && phys != 0xC0u) return 0;
    std::fflush(stdout);
    std::fprintf(stderr, "psx-run: the program called the BIOS at 0x%08X (%c-function 0x%02X); run it with --bios FILE\n",
                 phys, (char)('A' + (phys - 0xA0u) / 0x10u), ctx->gpr[kT1]);
    std::exit(1);
}

void (*s_start)(CPUState*) = nullptr;

// The kernel has set itself up and now calls its shell: the program starts
// in the shell's place, as a disc's boot file would after it. The native
// frames of the kernel's boot are left behind with the escape.
int start_in_place_of_the_shell(CPUState* ctx, uint32_t phys)
{
    if (!s_start || phys != psx_bios_image.shell_entry_phys) return 0;
    void (*start)(CPUState*) = s_start;
    s_start = nullptr;
    g_psx_bios_hle_hook = nullptr;
    start(ctx);
    g_sched_escape = {SCHED_ESCAPE_RESUME_AT_PC, 0, ctx->pc};
    _longjmp(g_scheduler_jmpbuf, 1);
}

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

void psx_run_activate_bare_backend(void)
{
    psx_bios_activate(&k_bare_backend);
    g_psx_bios_hle_hook = refuse_kernel_calls;
}

bool psx_run_start_at_shell(void (*start)(CPUState* ctx))
{
    if (!psx_bios_image.shell_entry_phys) return false;
    s_start = start;
    g_psx_bios_hle_hook = start_in_place_of_the_shell;
    return true;
}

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
