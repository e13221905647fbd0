// Placeholders for the parts of the guest execution core that are not built
// yet, so that the modules calling them link. Each function here is replaced
// by the module that implements it.
#include <cstdio>
#include <cstdlib>

#include "runtime/cpu_state.h"
#include "runtime/dma.h"
#include "runtime/fatal.h"
#include "runtime/idle_skip.h"
#include "runtime/interrupts.h"
#include "runtime/timers.h"
#include "runtime/video_timing.h"

extern "C" {

uint32_t i_stat = 0;
uint32_t i_mask = 0;
void psx_irq_raise(uint32_t irq, int) { i_stat |= 1u << (irq & 31); }
void psx_irq_refresh_cause_ip2(void) {}
void psx_irq_set_cause_ptr(uint32_t*) {}
int psx_get_in_exception(void) { return 0; }
void psx_check_interrupts(CPUState*) {}
void psx_check_interrupts_at(CPUState*, uint32_t) {}
void psx_check_interrupts_dispatch_entry(CPUState*, uint32_t) {}

void psx_fatal_halt(const char* reason)
{
    std::fprintf(stderr, "quarrin: FATAL: %s\n", reason ? reason : "(null)");
    std::exit(1);
}


void dma_advance(uint32_t) {}
uint32_t dma_cycles_to_internal_event(void) { return 0xFFFFFFFFu; }
uint32_t dma_cycles_to_deliverable_irq(uint32_t) { return 0xFFFFFFFFu; }
uint32_t dma_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }
uint32_t dma_read(uint32_t) { return 0; }
void dma_write(uint32_t, uint32_t) {}
void dma_write_masked(uint32_t, uint32_t, uint32_t) {}
int32_t g_dma_exec_depth = 0;
uint32_t g_dma_initiator_pc = 0;
uint32_t g_dma_cur_ch = 0;
uint32_t g_dma_cur_madr = 0;
uint32_t g_dma_cur_bcr = 0;

void timers_init(void) {}
uint32_t timers_read(uint32_t) { return 0; }
void timers_write(uint32_t, uint32_t) {}
void timers_advance(uint32_t) {}
uint32_t timers_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }

uint32_t g_psx_vblank_cycles = 564480;
uint32_t g_psx_hblank_cycles = 2146;
uint32_t g_psx_lines_per_frame = 263;
void interrupts_advance_cycles(uint32_t) {}
uint32_t interrupts_cycles_to_vblank(void) { return 0xFFFFFFFFu; }
void interrupts_service_scheduled_events(void) {}
void psx_spu_sample_event_service(void) {}
uint32_t psx_spu_sample_event_cycles_to_next(void) { return 0xFFFFFFFFu; }

static int s_timing_pal = 0;
static int s_timing_generation = 0;
int psx_video_timing_set_pal(int pal)
{
    pal = pal ? 1 : 0;
    if (pal == s_timing_pal) return 0;
    s_timing_pal = pal;
    g_psx_vblank_cycles = pal ? 677376 : 564480;
    g_psx_hblank_cycles = pal ? 2157 : 2146;
    g_psx_lines_per_frame = pal ? 314 : 263;
    ++s_timing_generation;
    return 1;
}
int psx_video_timing_is_pal(void) { return s_timing_pal; }
int psx_video_timing_generation(void) { return s_timing_generation; }

void psx_idle_skip_reset(uint64_t) {}
void starvation_watchdog_check(void) {}
void starvation_ring_pc_sample(void) {}

}

#include "runtime/bios_image.h"
#include "runtime/fntrace.h"
#include "runtime/vsync_hle.h"

extern "C" {

PsxBiosImage psx_bios_image = {};
const PsxBiosKernelBody* psx_bios_kernel_bodies = nullptr;
uint32_t psx_bios_kernel_body_count = 0;
const PsxBiosKernelPatchRange* psx_bios_kernel_patch_ranges = nullptr;
uint32_t psx_bios_kernel_patch_range_count = 0;

static int s_game_started = 0;
int fntrace_is_game_started(void) { return s_game_started; }
void fntrace_restore_game_started(int started) { s_game_started = started != 0; }
int psx_vsync_query_hle_try(CPUState*, uint32_t) { return 0; }

}
