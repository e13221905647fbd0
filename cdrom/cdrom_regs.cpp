// The controller's register file and its interrupt protocol: four banked byte
// registers, the parameter and response FIFOs, the acknowledge, and the
// 5,000-cycle delay between an interrupt flag and its request at the
// interrupt controller.
#include <cstring>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_internal.h"
#include "debug/event_ring.h"
#include "devices/spu/spu.h"
#include "runtime/interrupts.h"
#include "runtime/device_schedule.h"

namespace cdrom {

// cdrom_init clears this with memset, so State has to stay plain data without constructors or
// owned pointers.
State g_cd;
Counters g_counters;

namespace {

bool s_irq_timed = false;          // the current interrupt is a data INT1 with a timing record
int32_t s_masked_traced_gen = -1;  // generation whose masked interrupt was traced

// Builds the status byte from the live FIFO states. With bank 0, empty FIFOs, no data request and
// nothing queued it reads 0x18: parameters empty and not full. Reading it can count a starved
// ring, which is why cdrom_read_repeatable looks at the same conditions.
uint8_t read_status()
{
    uint8_t v = g_cd.index_reg & 3;
    if (g_cd.param_count == 0) v |= 0x08;
    if (g_cd.param_count < kFifoBytes) v |= 0x10;
    if (g_cd.response_read < g_cd.response_count) v |= 0x20;
    if (g_cd.request_reg & 0x80) {
        if (g_cd.slot().unread()) v |= 0x40;
        else note_starved_if_exhausted();
    }
    if (g_cd.queued_cmd.queued) v |= 0x80;
    return v;
}

// Each read takes one byte; past the last one it returns 0 and the position stays.
uint8_t read_response()
{
    if (g_cd.response_read < g_cd.response_count && g_cd.response_read < kFifoBytes)
        return g_cd.response_fifo[g_cd.response_read++];
    return 0;
}

uint8_t read_data()
{
    if (!(g_cd.request_reg & 0x80)) return 0;
    Slot& s = g_cd.slot();
    if (!s.unread()) {
        note_starved_if_exhausted();
        return 0;
    }
    return s.data[s.pos++];
}

// Runs the command at once when no interrupt is up. Otherwise it is stored with its parameters
// until the flag clears. There is one place in the queue, so another command written before that
// replaces the first.
void write_command(uint8_t cmd)
{
    if (g_cd.irq_flag == 0) {
        exec_command(cmd);
        return;
    }
    Queued& q = g_cd.queued_cmd;
    q.cmd = cmd;
    q.count = (uint32_t)g_cd.param_count;
    std::memcpy(q.params, g_cd.param_fifo, sizeof q.params);
    q.queued = 1;
    // The parameters now belong to the queued copy; emptying the FIFO lets the guest write new
    // ones.
    g_cd.param_count = 0;
    trace_cdrom('Q', 0, cmd, 0);
    record_command_history('Q', cmd, q.params, (int)q.count);
    cd_bisect_cmd_log("QUEUE", cmd, q.params, (int)q.count);
}

void acknowledge(uint8_t value)
{
    const uint8_t old = g_cd.irq_flag;
    // Bits set in `value` clear the same flag bits, and the top three are not affected. With flag
    // 3, writing 7 leaves 0, while writing 1 leaves 2 and the interrupt stays up.
    g_cd.irq_flag = old & (uint8_t)(~value | 0xE0);
    // True only when this write cleared the last of the low five bits. A waiting lid interrupt
    // then goes ahead of everything below, which finds the flag set again.
    if ((old & 0x1F) && !(old & 0x1F & ~value)) {
        g_cd.intc_request_latched = 0;
        present_lid_open_irq_if_ready();
    }
    // Has to come before run_queued_if_idle, which refills the FIFO with the queued command's
    // parameters.
    if (value & 0x40) g_cd.param_count = 0;
    // Starts the delay only if none is running, so further acknowledges do not push the deferred
    // INT1 back.
    if (g_cd.pending_dataready && g_cd.pending_present_due == 0) g_cd.pending_present_due = now() + kDeferredInt1Delay;
    process_pending();
    run_queued_if_idle();
}

}  // namespace

void response_clear()
{
    std::memset(g_cd.response_fifo, 0, sizeof g_cd.response_fifo);
    g_cd.response_read = 0;
    g_cd.response_count = 0;
}

void response_push(uint8_t b)
{
    // Bytes beyond the sixteenth are dropped.
    if (g_cd.response_count < kFifoBytes) g_cd.response_fifo[g_cd.response_count++] = b;
}

void respond(const uint8_t* bytes, int n, uint8_t type)
{
    response_clear();
    for (int i = 0; i < n; i++) response_push(bytes[i]);
    set_irq(type);
}

void respond_stat(uint8_t type) { respond(&g_cd.stat_reg, 1, type); }

// Shared end of set_irq and set_data_irq, which must set s_irq_timed first. The new generation
// number marks this as a separate interrupt even if its type repeats, and the request to the
// interrupt controller follows no sooner than 5000 cycles later.
void set_irq_timed(uint8_t type)
{
    g_cd.irq_generation = (int32_t)((uint32_t)g_cd.irq_generation + 1);  // wraps, never overflows
    g_cd.irq_flag = type;
    g_cd.intc_request_latched = 0;
    g_cd.irq_present_due = now() + kPresentDelay;
    trace_cdrom('I', 0, type, 0);
    event_ring_record_aux(10, 19, type);
    present_cdrom_irq();
}

void set_irq(uint8_t type)
{
    s_irq_timed = false;
    set_irq_timed(type);
}

void set_data_irq()
{
    s_irq_timed = true;
    timing_stamp_set();
    set_irq_timed(1);
}

void trace_masked_irq()
{
    if (!g_cd.irq_flag || (g_cd.irq_flag & g_cd.irq_enable & 7)) return;
    // present_cdrom_irq comes here on every step while an interrupt is masked; the generation
    // limits the trace to one entry per interrupt.
    if (s_masked_traced_gen == g_cd.irq_generation) return;
    s_masked_traced_gen = g_cd.irq_generation;
    trace_cdrom('f', 0, g_cd.irq_flag, 0);
}

void present_cdrom_irq()
{
    if (g_cd.irq_present_due && now() < g_cd.irq_present_due) return;
    // The latch keeps one interrupt from being raised twice. A masked interrupt is not latched, so
    // it is raised on a later step once the guest enables it.
    if ((g_cd.irq_flag & g_cd.irq_enable & 7) && !g_cd.intc_request_latched) {
        psx_irq_raise(2, g_cd.irq_flag);
        g_cd.intc_request_latched = 1;
        g_cd.intc_latched_generation = g_cd.irq_generation;
        event_ring_record_aux(3, 2, g_cd.irq_flag);
        trace_cdrom('F', 0, g_cd.irq_flag, 0);
        if (g_cd.irq_flag == 1 && s_irq_timed) timing_stamp_raise();
        return;
    }
    trace_masked_irq();
}

void present_lid_open_irq_if_ready()
{
    if (!g_cd.lid_irq_pending || g_cd.irq_flag != 0) return;
    // Replaces the whole status with shell open and error, which drops the motor, reading, seeking
    // and playing bits.
    g_cd.stat_reg = 0x11;
    static const uint8_t kLidOpen[2] = {0x11, 0x08};
    g_cd.lid_irq_pending = 0;
    respond(kLidOpen, 2, 5);
}

void run_queued_if_idle()
{
    Queued& q = g_cd.queued_cmd;
    if (!q.queued || g_cd.irq_flag != 0) return;
    q.queued = 0;
    // Limits the count to the FIFO size, so the copy stays in bounds whatever the record holds.
    const uint32_t n = q.count <= (uint32_t)kFifoBytes ? q.count : (uint32_t)kFifoBytes;
    std::memcpy(g_cd.param_fifo, q.params, n);
    g_cd.param_count = (int32_t)n;
    exec_command(q.cmd);
}

void pull_service_deadline()
{
    if (psx_in_device_service || g_psx_guest_time_frozen || psx_next_service_cycle == 0) return;
    // The full mask asks for the next event whether or not the guest has the CD-ROM interrupt
    // enabled.
    const uint32_t q = cdrom_cycles_to_irq(0xFFFFFFFFu);
    if (q == 0xFFFFFFFFu) return;
    // The deadline only ever moves closer. At cycle 1,000,000 with service due at 1,010,000, an
    // event 500 cycles away moves it to 1,000,500.
    if (q == 0) psx_next_service_cycle = 0;
    else if (psx_cycle_count + q < psx_next_service_cycle) psx_next_service_cycle = psx_cycle_count + q;
}

void irq_protocol_reset()
{
    s_irq_timed = false;
    s_masked_traced_gen = -1;
}

}  // namespace cdrom

using namespace cdrom;

extern "C" {

uint32_t cdrom_read(uint32_t addr)
{
    uint8_t v = 0;
    switch (addr & 3) {
    case 0: v = read_status(); break;
    case 1: v = read_response(); break;
    case 2: v = read_data(); break;
    // Odd banks show the flag with the top three bits set, so flag 3 reads 0xE3; even banks show
    // the enable mask.
    default: v = (g_cd.index_reg & 1) ? (uint8_t)(g_cd.irq_flag | 0xE0) : g_cd.irq_enable; break;
    }
    trace_cdrom('R', (int32_t)addr, v, 1);
    return v;
}

int cdrom_read_repeatable(uint32_t addr)
{
    // Register 3 has no read side effects, while registers 1 and 2 use up a FIFO byte.
    if ((addr & 3) == 3) return 1;
    if ((addr & 3) != 0) return 0;
    // A status read with the ring's current sector read out counts a starved ring.
    return !(g_cd.request_reg & 0x80) || g_cd.slot().unread() || g_cd.ring_read == g_cd.ring_write;
}

void cdrom_write(uint32_t addr, uint32_t value)
{
    const uint8_t v = (uint8_t)value;
    trace_cdrom('W', (int32_t)addr, v, 1);
    // The bank is taken before the switch because a write to register 0 changes it.
    const int bank = g_cd.index_reg & 3;
    switch (addr & 3) {
    case 0: g_cd.index_reg = v & 3; break;
    case 1:
        if (bank == 0) write_command(v);
        else if (bank == 3) g_cd.cd_pending_vol[3] = v;
        break;
    case 2:
        if (bank == 0) {
            if (g_cd.param_count < kFifoBytes) g_cd.param_fifo[g_cd.param_count++] = v;
        } else if (bank == 1) {
            g_cd.irq_enable = v & 0x1F;
        } else if (bank == 2) {
            g_cd.cd_pending_vol[0] = v;
        } else {
            g_cd.cd_pending_vol[2] = v;
        }
        break;
    default:
        if (bank == 0) {
            g_cd.request_reg = v;
            // Dropping the request rewinds the current sector, so the next request reads it again
            // from its first byte.
            if (!(v & 0x80)) g_cd.slot().pos = 0;
        } else if (bank == 1) {
            acknowledge(v);
        } else if (bank == 2) {
            g_cd.cd_pending_vol[1] = v;
        } else if (v & 0x20) {
            // The four volume bytes are only collected until this bit applies them together, so
            // decoding does not see a half-written set.
            std::memcpy(g_cd.cd_decode_vol, g_cd.cd_pending_vol, 4);
        }
        break;
    }
    // A write can start a command or free the flag, which may bring the drive's next event closer
    // than the deadline already set.
    pull_service_deadline();
}

int cdrom_has_disc(void) { return g_iso && !g_cd.lid.open ? 1 : 0; }

void cdrom_init(const char* path)
{
    psx_devices_schedule_changed(PSX_SERVICE_CDROM);
    std::memset(&g_cd, 0, sizeof g_cd);
    const uint64_t unreadable = g_counters.unreadable;  // reported once per run
    g_counters = Counters{};
    g_counters.unreadable = unreadable;
    irq_protocol_reset();
    g_cd.irq_enable = 0x1F;
    // 0 is a valid sector number, so -1 stands for none yet.
    g_cd.last_sector_lba = -1;
    g_cd.setloc_lba = -1;
    static const uint8_t kUnity[4] = {0x80, 0x00, 0x00, 0x80};
    std::memcpy(g_cd.cd_pending_vol, kUnity, 4);
    std::memcpy(g_cd.cd_decode_vol, kUnity, 4);
    g_disc_speed_divisor = 1;
    xa_reset();
    spu_cd_audio_reset();
    warm_route_clear_all();
    if (path) disc_mount(path);
    // Must follow the mount, because the starting status depends on whether an image is now open.
    g_cd.stat_reg = cdrom_has_disc() ? STAT_MOTOR : STAT_SHELL_OPEN;
    trace_clear_all();
    // Comes after the clear, or the entry would be wiped with the rest.
    trace_cdrom('N', 0, g_iso ? 1 : 0, 0);
}

}  // extern "C"
