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
#include "runtime/memory.h"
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

// RAM only, masked, so that code written against the accessors runs.
static uint8_t s_ram[0x800000];
uint8_t* g_psx_ram = s_ram;
uint32_t g_psx_ram_mask = 0x1FFFFF;
uint32_t g_psx_ram_size = 0x200000;
static uint8_t* ram_at(uint32_t addr) { return s_ram + ((addr & 0x1FFFFFFF) & g_psx_ram_mask); }
static bool in_ram(uint32_t addr) { return addr < 0xC0000000u && (addr & 0x1FFFFFFF) < 0x800000; }
uint32_t psx_read_word(uint32_t a)
{
    if (!in_ram(a)) return 0;
    const uint8_t* p = ram_at(a & ~3u);
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}
uint32_t psx_read_half(uint32_t a)
{
    if (!in_ram(a)) return 0;
    const uint8_t* p = ram_at(a & ~1u);
    return p[0] | p[1] << 8;
}
uint32_t psx_read_byte(uint32_t a) { return in_ram(a) ? *ram_at(a) : 0; }
void psx_write_word(uint32_t a, uint32_t v)
{
    if (!in_ram(a)) return;
    uint8_t* p = ram_at(a & ~3u);
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
void psx_write_half(uint32_t a, uint32_t v)
{
    if (!in_ram(a)) return;
    uint8_t* p = ram_at(a & ~1u);
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void psx_write_byte(uint32_t a, uint32_t v)
{
    if (in_ram(a)) *ram_at(a) = (uint8_t)v;
}
void psx_host_write_word(uint32_t a, uint32_t v) { psx_write_word(a, v); }
void psx_host_write_half(uint32_t a, uint32_t v) { psx_write_half(a, v); }
void psx_host_write_byte(uint32_t a, uint32_t v) { psx_write_byte(a, v); }
void memory_set_sr_ptr(uint32_t*) {}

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
