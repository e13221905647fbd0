#include "tools/psx-run/guest_run.h"

#include <cstdio>

#include "cpu/dirty_ram_dispatch.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/fatal.h"
#include "runtime/video_timing.h"

GuestRunResult psx_run_local_loop(CPUState* ctx, uint32_t entry, uint32_t frames)
{
    const uint64_t budget = (uint64_t)frames * g_psx_vblank_cycles;
    uint32_t pc = entry;
    while (pc != 0) {
        if (psx_get_cycle_count() >= budget) return {GuestRunEnd::FramesSpent, frames};
        ctx->pc = 0;
        if (!dirty_ram_dispatch(ctx, pc, 0)) {
            char reason[80];
            std::snprintf(reason, sizeof reason, "no guest code can run at pc 0x%08X", pc);
            psx_fatal_halt(reason);
        }
        pc = ctx->pc;
    }
    return {GuestRunEnd::Returned, psx_get_cycle_count() / g_psx_vblank_cycles};
}
