// Decode of the I/O region 0x1F801000-0x1F803FFF into the device entry points,
// per access width. Every access first brings the devices to the current cycle
// and plans the next service deadline once it is done.
#include <cstdint>

#include "cdrom/cdrom.h"
#include "debug/debug_server.h"
#include "devices/mdec/mdec.h"
#include "devices/sio/sio.h"
#include "devices/spu/spu.h"
#include "gpu/gpu.h"
#include "overlay/data_shard.h"
#include "overlay/overlay_loader.h"
#include "runtime/bios_image.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/device_schedule.h"
#include "runtime/dma.h"
#include "runtime/interrupts.h"
#include "runtime/lap_reads.h"
#include "runtime/memory.h"
#include "runtime/memory_internal.h"
#include "runtime/timers.h"
#include "runtime/translated_unit.h"

extern "C" {

uint64_t g_io_openbus_reads = 0, g_io_openbus_writes = 0;
uint64_t g_mmio_access_count = 0, g_shadow_mmio_hits = 0;
uint64_t g_vblank_ack_count = 0;
uint64_t g_psx_lap_reads = 0;
PsxLapRead g_psx_lap_read_log[PSX_LAP_READ_LOG];

}

namespace {

PsxImaskTraceRecord s_imask_trace[PSX_IMASK_TRACE_SIZE];
int32_t s_imask_trace_idx = 0;
int32_t s_imask_trace_count = 0;
uint32_t s_imask_bit7_set = 0, s_imask_bit7_clear = 0;

bool in(uint32_t a, uint32_t lo, uint32_t hi) { return a >= lo && a <= hi; }

// The expansion port's serial console (channel A's transmit register): what
// the BIOS prints there is the guest's TTY. The rest of expansion region 2
// is ignored.
constexpr uint32_t kTtyTransmit = 0x1F802023;

void count_access()
{
    g_mmio_access_count++;
    g_shadow_mmio_hits += (uint64_t)(int64_t)g_shadow_mmio_watch;
}

void enter()
{
    psx_devices_mmio_enter();
    count_access();
}

// Registers whose values move only at device events: the interrupt controller
// (whose status read ticks a restored serial byte-done countdown, which is no
// event), the serial port's status (the pad driver's poll), DMA, and the
// CD-ROM's status and interrupt registers (`cdrom8`).
bool settled_register(uint32_t a, bool cdrom8)
{
    const bool reg = (cdrom8 && (a == 0x1F801800 || a == 0x1F801803)) ||
                     (in(a, 0x1F801070, 0x1F801077) && !sio_tick_irq_pending()) || in(a, 0x1F801080, 0x1F8010FF) ||
                     ((a & ~3u) == 0x1F801044 && sio_status_read_settled());
    return reg && cdrom_reads_settled();
}

// Whether a settled read of a, made while nothing is due, changes nothing the
// lap skip cannot repeat (asked before the read): the interrupt controller
// (its tick countdown does not run while the read is settled), DMA but for
// the GPU channel's control (the list walk notes its reads) and open bus, the
// CD-ROM's two registers unless a status read counts a starved ring, and the
// serial status unless it hides an acknowledge.
bool repeatable(uint32_t a, bool cdrom8)
{
    if (g_ds_recording) return false;
    if (in(a, 0x1F801070, 0x1F801077)) return true;
    if (in(a, 0x1F801080, 0x1F8010F7)) return (a & ~3u) != 0x1F8010A8;
    if ((a & ~3u) == 0x1F801044) return sio_status_read_repeatable() != 0;
    return cdrom8 && cdrom_read_repeatable(a) != 0;
}

// The entry of a read: 0 a plan follows it, 1 none, 2 none and the lap skip
// may repeat it.
int enter_read(uint32_t a, bool cdrom8)
{
    int e = 0;
    if (!settled_register(a, cdrom8))
        psx_devices_mmio_enter();
    else if (const int s = psx_devices_mmio_enter_settled())
        e = s == 2 && repeatable(a, cdrom8) ? 2 : 1;
    count_access();
    return e;
}

// A read the lap skip may repeat, kept for it.
void note_lap_read(uint32_t a, uint32_t v, uint8_t width)
{
    PsxLapRead& r = g_psx_lap_read_log[g_psx_lap_reads++ % PSX_LAP_READ_LOG];
    r.cycle = psx_cycle_count;
    r.addr = a;
    r.value = v;
    r.width = width;
}

// After the read.
void leave_read(int e, uint32_t a, uint32_t v, uint8_t width)
{
    if (e == 0) psx_devices_mmio_leave();
    else if (e == 2) note_lap_read(a, v, width);
}

uint32_t open_read()
{
    g_io_openbus_reads++;
    return 0;
}

void open_write() { g_io_openbus_writes++; }

// Lane shift of a halfword (0 or 16) or byte (0, 8, 16, 24) access.
uint32_t shift16(uint32_t a) { return 8 * (a & 2); }
uint32_t shift8(uint32_t a) { return 8 * (a & 3); }

uint32_t merge(uint32_t reg, uint32_t value, uint32_t lane_mask, uint32_t s)
{
    return (reg & ~(lane_mask << s)) | ((value & lane_mask) << s);
}

void istat_ack(uint32_t m)
{
    const uint32_t old = i_stat;
    i_stat = old & (m | 0xFFFFF800u);
    if ((old & 1) && !(i_stat & 1)) g_vblank_ack_count++;
    psx_irq_refresh_cause_ip2();
}

uint32_t& mem_ctrl_word(uint32_t a) { return psx_mem_ctrl[((a - 0x1F801000) >> 2) & 15]; }

// GP0 writes carry their source: normally the port, but inside the SCPH-1001
// routine that copies a command list word by word, the RAM word it copied.
void gp0_write(uint32_t value)
{
    uint32_t source = 0x1F801810;
    if (debug_cpu_ptr && g_debug_last_store_pc == 0x80050B1Cu && psx_bios_image.crc32 == PSX_BIOS_SCPH1001_CRC32 &&
        psx_mem_rd32(psx_mem_ram + 0x50B1C) == psx_mem_rd32(psx_mem_bios + 0x38B1C))
        source = (debug_cpu_ptr->gpr[4] + 0x7FFFFC) & g_psx_ram_mask & 0x7FFFFC;
    gpu_set_gp0_source(source);
    gpu_write_gp0(value);
}

uint32_t read32(uint32_t a)
{
    if (in(a, 0x1F801000, 0x1F80103F)) return mem_ctrl_word(a);
    if (a == 0x1F801060) return psx_mem_ram_size_reg;
    if (in(a, 0x1F801040, 0x1F80105F)) return sio_read(a);
    if (a == 0x1F801070) {
        sio_tick(0);
        return i_stat;
    }
    if (a == 0x1F801074) return i_mask;
    if (in(a, 0x1F801080, 0x1F8010FF)) return dma_read(a);
    if (in(a, 0x1F801100, 0x1F80112F)) return timers_read(a);
    if (in(a, 0x1F801800, 0x1F801803)) return cdrom_read(a);
    if (a == 0x1F801810) return gpu_read_gpuread();
    if (a == 0x1F801814) return gpu_read_gpustat();
    if (a == 0x1F801820 || a == 0x1F801824) return mdec_read(a);
    if (in(a, 0x1F801C00, 0x1F801FFF)) return spu_read(a);
    if (in(a, 0x1F802000, 0x1F802FFF)) return 0;
    return open_read();
}

uint32_t read16(uint32_t a)
{
    const uint32_t s = shift16(a);
    if (in(a, 0x1F801000, 0x1F80103F)) return (mem_ctrl_word(a) >> s) & 0xFFFF;
    if (in(a, 0x1F801060, 0x1F801063)) return (psx_mem_ram_size_reg >> s) & 0xFFFF;
    if (in(a, 0x1F801040, 0x1F80105F)) return sio_read(a) & 0xFFFF;
    if (in(a, 0x1F801070, 0x1F801072)) {
        sio_tick(0);
        return (i_stat >> s) & 0xFFFF;
    }
    if (in(a, 0x1F801074, 0x1F801076)) return (i_mask >> s) & 0xFFFF;
    if (in(a, 0x1F801080, 0x1F8010FF)) return (dma_read(a & 0x1F8010FC) >> s) & 0xFFFF;
    if (in(a, 0x1F801100, 0x1F80112F)) return timers_read(a) & 0xFFFF;
    if (in(a, 0x1F801820, 0x1F801827)) return (mdec_read(a & 0x1F801824) >> s) & 0xFFFF;
    if (in(a, 0x1F801C00, 0x1F801FFF)) return spu_read(a) & 0xFFFF;
    return open_read();
}

uint32_t read8(uint32_t a)
{
    const uint32_t s = shift8(a);
    // First the CD-ROM: a drive's driver polls its flags a byte at a time.
    if (in(a, 0x1F801800, 0x1F801803)) return cdrom_read(a) & 0xFF;
    if (in(a, 0x1F801000, 0x1F80103F)) return (mem_ctrl_word(a) >> s) & 0xFF;
    if (in(a, 0x1F801060, 0x1F801063)) return (psx_mem_ram_size_reg >> s) & 0xFF;
    if (in(a, 0x1F801040, 0x1F80104F)) return sio_read(a & ~3u) & 0xFF;
    if (in(a, 0x1F801070, 0x1F801073)) {
        sio_tick(0);
        return (i_stat >> s) & 0xFF;
    }
    if (in(a, 0x1F801074, 0x1F801077)) return (i_mask >> s) & 0xFF;
    if (in(a, 0x1F801080, 0x1F8010FF)) return (dma_read(a & 0x1F8010FC) >> s) & 0xFF;
    if (in(a, 0x1F801820, 0x1F801827)) return (mdec_read(a & 0x1F801824) >> s) & 0xFF;
    if (in(a, 0x1F802000, 0x1F802FFF)) return 0;
    return open_read();
}

void write32(uint32_t a, uint32_t v)
{
    if (in(a, 0x1F801000, 0x1F80103F)) mem_ctrl_word(a) = v;
    else if (in(a, 0x1F801040, 0x1F80105F)) sio_write(a, v);
    else if (a == 0x1F801060) psx_mem_ram_size_reg = v;
    else if (a == 0x1F801070) istat_ack(v);
    else if (a == 0x1F801074) interrupt_write_mask_masked(v, 0xFFFFFFFFu, 32);
    else if (in(a, 0x1F801080, 0x1F8010FF)) dma_write(a, v);
    else if (in(a, 0x1F801100, 0x1F80112F)) timers_write(a, v);
    else if (in(a, 0x1F801800, 0x1F801803)) cdrom_write(a, v);
    else if (a == 0x1F801810) gp0_write(v);
    else if (a == 0x1F801814) gpu_write_gp1(v);
    else if (a == 0x1F801820 || a == 0x1F801824) mdec_write(a, v);
    else if (in(a, 0x1F801C00, 0x1F801FFF)) spu_write(a, v);
    else if (in(a, 0x1F802000, 0x1F802FFF)) return;
    else open_write();
}

void write16(uint32_t a, uint32_t v)
{
    const uint32_t s = shift16(a);
    if (in(a, 0x1F801000, 0x1F80103F)) mem_ctrl_word(a) = merge(mem_ctrl_word(a), v, 0xFFFF, s);
    else if (in(a, 0x1F801040, 0x1F80105F)) sio_write(a, v);
    else if (in(a, 0x1F801060, 0x1F801063)) psx_mem_ram_size_reg = merge(psx_mem_ram_size_reg, v, 0xFFFF, s);
    else if (in(a, 0x1F801070, 0x1F801072)) istat_ack(((v & 0xFFFF) << s) | ~(0xFFFFu << s));
    else if (in(a, 0x1F801074, 0x1F801076)) interrupt_write_mask_masked(v << s, 0xFFFFu << s, 16);
    else if (in(a, 0x1F801080, 0x1F8010FF)) dma_write_masked(a & 0x1F8010FC, (v & 0xFFFF) << s, 0xFFFFu << s);
    else if (in(a, 0x1F801100, 0x1F80112F)) timers_write(a, v);
    else if (in(a, 0x1F801820, 0x1F801827)) {
        const uint32_t r = a & 0x1F801824;
        mdec_write(r, merge(mdec_read(r), v, 0xFFFF, s));
    } else if (in(a, 0x1F801C00, 0x1F801FFF)) spu_write(a, v);
    else open_write();
}

void write8(uint32_t a, uint32_t v)
{
    const uint32_t s = shift8(a);
    if (in(a, 0x1F801000, 0x1F80103F)) mem_ctrl_word(a) = merge(mem_ctrl_word(a), v, 0xFF, s);
    else if (in(a, 0x1F801040, 0x1F80105F)) sio_write(a & 0x1F80105C, v);
    else if (in(a, 0x1F801060, 0x1F801063)) psx_mem_ram_size_reg = merge(psx_mem_ram_size_reg, v, 0xFF, s);
    else if (in(a, 0x1F801070, 0x1F801073)) istat_ack(((v & 0xFF) << s) | ~(0xFFu << s));
    else if (in(a, 0x1F801074, 0x1F801077)) interrupt_write_mask_masked(v << s, 0xFFu << s, 8);
    else if (in(a, 0x1F801080, 0x1F8010FF)) dma_write_masked(a & 0x1F8010FC, (v & 0xFF) << s, 0xFFu << s);
    else if (in(a, 0x1F801100, 0x1F80112F)) {
        const uint32_t r = a & 0x1F80113C;
        timers_write(r, merge(timers_read(r), v, 0xFF, s));
    } else if (in(a, 0x1F801800, 0x1F801803)) cdrom_write(a, v);
    else if (in(a, 0x1F801820, 0x1F801827)) {
        const uint32_t r = a & 0x1F801824;
        mdec_write(r, merge(mdec_read(r), v, 0xFF, s));
    } else if (a == kTtyTransmit) {
        psx_guest_tty_putchar((uint8_t)v);
    } else if (in(a, 0x1F802000, 0x1F802FFF)) return;
    else open_write();
}

}  // namespace

extern "C" {

uint32_t mmio_read32(uint32_t a)
{
    const int e = enter_read(a, false);
    const uint32_t v = read32(a);
    leave_read(e, a, v, 4);
    debug_server_trace_mmio_read(a, v, 32);
    return v;
}

uint32_t mmio_read16(uint32_t a)
{
    const int e = enter_read(a, false);
    const uint32_t v = read16(a);
    leave_read(e, a, v, 2);
    debug_server_trace_mmio_read(a, v, 16);
    return v;
}

uint32_t mmio_read8(uint32_t a)
{
    const int e = enter_read(a, true);
    const uint32_t v = read8(a);
    leave_read(e, a, v, 1);
    debug_server_trace_mmio_read(a, v, 8);
    return v;
}

void mmio_write32(uint32_t a, uint32_t v)
{
    enter();
    debug_server_trace_mmio_write(a, v, 32);
    write32(a, v);
    psx_devices_mmio_leave();
}

void mmio_write16(uint32_t a, uint32_t v)
{
    enter();
    debug_server_trace_mmio_write(a, v, 16);
    write16(a, v & 0xFFFF);
    psx_devices_mmio_leave();
}

void mmio_write8(uint32_t a, uint32_t v)
{
    enter();
    debug_server_trace_mmio_write(a, v, 8);
    write8(a, v & 0xFF);
    psx_devices_mmio_leave();
}

void interrupt_write_mask_masked(uint32_t value, uint32_t lanes, uint8_t width)
{
    const uint32_t old = i_mask;
    i_mask = (((old ^ value) & lanes) ^ old) & 0x7FF;
    const uint8_t set = !(old & 0x80) && (i_mask & 0x80);
    const uint8_t cleared = (old & 0x80) && !(i_mask & 0x80);
    PsxImaskTraceRecord& r = s_imask_trace[s_imask_trace_idx];
    r = {old, i_mask, g_debug_current_func_addr, g_debug_last_store_pc, width, set, cleared,
         (uint8_t)(psx_get_in_exception() ? 1 : 0)};
    if (set) s_imask_bit7_set++;
    if (cleared) s_imask_bit7_clear++;
    s_imask_trace_idx = (s_imask_trace_idx + 1) % PSX_IMASK_TRACE_SIZE;
    s_imask_trace_count++;
    sio_card_handoff_on_imask(old, i_mask);
    psx_irq_refresh_cause_ip2();
}

const PsxImaskTraceRecord* memory_get_imask_trace(int32_t* index, int32_t* count)
{
    if (index) *index = s_imask_trace_idx;
    if (count) *count = s_imask_trace_count;
    return s_imask_trace;
}

uint32_t memory_get_imask_bit7_set_count(void) { return s_imask_bit7_set; }
uint32_t memory_get_imask_bit7_clear_count(void) { return s_imask_bit7_clear; }

}  // extern "C"
