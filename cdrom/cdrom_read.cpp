// Drive timing: the device step, the read stream with its eight-slot sector
// ring, the data-ready interrupt and its deferral, the data FIFO as register
// reads and DMA channel 3 see it, and the speed model.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cdrom/cdrom.h"
#include "runtime/device_schedule.h"
#include "cdrom/cdrom_diag.h"
#include "cdrom/cdrom_internal.h"
#include "debug/event_ring.h"
#include "devices/spu/spu.h"
#include "platform/clock.h"
#include "runtime/dma.h"

extern "C" {
int32_t g_disc_speed_divisor = 1;
int32_t g_game_divisor = 1;
int32_t g_instant_max_per_frame = 32;
}

namespace cdrom {

namespace {

// Has to stay a power of two, because the ring index is taken with a mask of kBursts - 1.
constexpr int kBursts = 128;
constexpr uint32_t kBurstGapFrames = 30;

CdromBurst s_bursts[kBursts];
// Counts the bursts opened since the last clear and is not wrapped to the ring size; the newest
// record sits at (s_burst_count - 1) & (kBursts - 1).
uint32_t s_burst_count = 0;

uint64_t s_probe_count[PROBE_COUNT];
uint64_t s_probe_cycles[PROBE_COUNT];
uint64_t s_stream_starts = 0;
// Set by the first unreadable sector and left alone by cdrom_init, so a second mount does not
// print the warning again.
bool s_unreadable_reported = false;

// The lower bound keeps the rate usable as a divisor in read_period.
int32_t clamp_rate(int r) { return std::clamp(r, 1, 4096); }

// True while an INT1 is deferred or an interrupt is still unacknowledged. A running CD DMA cancels
// the second reason, since the guest is then taking data, but not the first.
bool guest_owes_ack()
{
    return g_cd.pending_dataready || (g_cd.irq_flag && !dma_cdrom_transfer_active());
}

// The same test that makes read_step return without counting down; cdrom_cycles_to_irq uses it so
// that it does not announce a sector that cannot arrive yet.
bool warm_route_hold() { return warm_route_active() && guest_owes_ack(); }

}  // namespace

void note_unreadable(int32_t lba)
{
    g_counters.unreadable++;
    if (s_unreadable_reported) return;
    s_unreadable_reported = true;
    // LBA 0 lies at 00:02:00, hence the 150 added before splitting into minutes, seconds and
    // frames. LBA 16 gives 166, which prints as 00:02:16.
    const int32_t a = lba + 150;
    const int m = a / 4500, s = a % 4500 / 75, f = a % 75;
    const uint32_t count = iso_sector_count(g_iso);
    if ((uint32_t)lba >= count)
        std::fprintf(stderr,
                     "cdrom: WARNING: sector %d (%02d:%02d:%02d) lies beyond the end of the disc image (%u "
                     "sectors); the drive delivers zeros. Later unreadable sectors are only counted.\n",
                     lba, m, s, f, count);
    else
        std::fprintf(stderr,
                     "cdrom: WARNING: sector %d (%02d:%02d:%02d) could not be read from the disc image; the drive "
                     "delivers zeros. Later unreadable sectors are only counted.\n",
                     lba, m, s, f);
    std::fflush(stderr);
}

namespace {

// Groups delivered sectors into bursts. A sector within 30 frames of the previous one extends the
// burst: after a sector in frame 100, one in frame 130 still joins it and one in frame 131 opens a
// new record, overwriting the oldest once 128 are held.
void burst_note_sector()
{
    const uint32_t frame = frame_now();
    const bool route = warm_route_active();
    CdromBurst* b = s_burst_count ? &s_bursts[(s_burst_count - 1) & (kBursts - 1)] : nullptr;
    const uint64_t ms = host_clock_ms();
    if (b && (uint64_t)b->last_frame + kBurstGapFrames >= frame) {
        b->sectors++;
    } else {
        b = &s_bursts[s_burst_count & (kBursts - 1)];
        s_burst_count++;
        *b = CdromBurst{};
        b->first_frame = frame;
        b->start_ms = ms;
        b->sectors = 1;
    }
    b->last_frame = frame;
    b->last_ms = ms;
    // Rewritten for each sector, so a record shows the speed in force at its last sector, not at
    // its first. A divisor of 0 goes with the warm route's own rate.
    b->rate = route ? warm_route_rate() : g_instant_max_per_frame;
    b->divisor = route ? 0 : g_disc_speed_divisor;
}

void fill_slot(Slot& slot, const uint8_t* raw, const uint8_t* user, int m, int s, int f)
{
    // Skips the 12 sync bytes, so the slot starts at the sector header and 2352 - 12 = 2340 bytes
    // fill it exactly.
    if ((g_cd.mode_reg & MODE_WHOLE_SECTOR) && raw) {
        std::memcpy(slot.data, raw + 12, kSlotBytes);
        slot.count = kSlotBytes;
    } else if (g_cd.mode_reg & MODE_WHOLE_SECTOR) {
        // Without a raw sector the header is built by hand: BCD position, mode 2, then eight zero
        // subheader bytes. User data land at offset 12, where a raw Mode 2 sector has them too (24
        // - 12). For 00:02:16 the slot begins 00 02 16 02 and holds 2060 bytes.
        uint8_t* d = slot.data;
        d[0] = to_bcd(m);
        d[1] = to_bcd(s);
        d[2] = to_bcd(f);
        d[3] = 0x02;
        std::memset(d + 4, 0, 8);
        std::memcpy(d + 12, user, kUserBytes);
        slot.count = 12 + kUserBytes;
    } else {
        std::memcpy(slot.data, user, kUserBytes);
        slot.count = kUserBytes;
    }
    slot.pos = 0;
}

// Step 3: a deferred INT1 is answered 500 cycles after the acknowledge.
void deferred_int1_step()
{
    if (!g_cd.pending_present_due || now() < g_cd.pending_present_due) return;
    // Cleared before the flag is tested. If another interrupt is up by now, the INT1 stays
    // pending, and the next acknowledge can start a new delay because it does so only when this
    // field is 0.
    g_cd.pending_present_due = 0;
    if (!g_cd.pending_dataready || g_cd.irq_flag != 0) return;
    g_cd.pending_dataready = 0;
    response_clear();
    // Sends the status saved when the sector arrived, not the present one, and points the data
    // FIFO back at the slot saved with it.
    response_push(g_cd.pending_dataready_stat);
    g_cd.ring_read = g_cd.pending_dataready_slot & (kSlots - 1);
    // Must precede set_data_irq, which stamps the current timing record.
    timing_promote_deferred();
    set_data_irq();
    g_counters.dataready_fires++;
}

// Adds the period to what is left of the old delay, so an overshoot is not lost: a delay of -1000
// at double speed becomes 224792, and the average rate holds. An overshoot of a whole period or
// more starts afresh with one full period instead of firing sectors back to back.
void reschedule()
{
    g_cd.accel_block_accum = 0;
    const int32_t period = read_period();
    int64_t d = (int64_t)g_cd.read_delay + period;
    if (d <= 0) d = period;
    g_cd.read_delay = (int32_t)std::min<int64_t>(d, 0x7FFFFFFF);
    g_cd.timing_next_due = now() + (uint64_t)g_cd.read_delay;
}

// Step 4: the read stream.
void read_step(uint32_t e)
{
    // On a warm route the drive waits for the guest with no time limit. The delay does not count
    // down meanwhile, so the sector keeps its remaining time.
    if (warm_route_active() && guest_owes_ack()) {
        warm_route_note_wait(e);
        return;
    }
    // At a divisor other than 1, a plain data read waits for the guest's acknowledge, but for no
    // longer than one real-speed period in total per sector. After that the delay runs on even if
    // the guest has not answered. Streaming modes skip the wait and keep their fixed pace.
    if (!g_cd.xa_stream_active && !(g_cd.mode_reg & MODE_STREAMING) && g_disc_speed_divisor != 1 &&
        guest_owes_ack()) {
        const int32_t base = read_base_period();
        if (g_cd.accel_block_accum < base) {
            g_cd.accel_block_accum = (int32_t)std::min<int64_t>((int64_t)g_cd.accel_block_accum + e, base);
            g_counters.accel_consumer_waits++;
            g_counters.accel_consumer_wait_cycles += e;
            return;
        }
    }
    // Widened to 64 bits because an elapsed count above the int32_t range would otherwise break
    // the subtraction.
    const int64_t left = (int64_t)g_cd.read_delay - e;
    g_cd.read_delay = (int32_t)std::max<int64_t>(left, -0x7FFFFFFF);
    if (g_cd.read_delay > 0) return;

    timing_open(g_cd.timing_next_due ? g_cd.timing_next_due : now(),
                msf_to_lba(g_cd.read_min, g_cd.read_sec, g_cd.read_sect));
    // An interrupt is still up, so the sector is read on time but its INT1 cannot be set now. The
    // disc position advances either way; the drive does not hold back the sector.
    if (g_cd.irq_flag) {
        const bool dma = dma_cdrom_transfer_active() != 0;
        const int delivered = read_sector_at(g_cd.read_min, g_cd.read_sec, g_cd.read_sect);
        advance_read_position();
        if (delivered) {
            // The data FIFO jumps to the newest slot, and sectors the guest had not read are
            // passed over.
            g_cd.ring_read = g_cd.ring_write;
            // A sector that arrives during a CD DMA is delivered without any INT1, neither now nor
            // deferred.
            if (dma) {
                timing_flag(CDROM_TIMING_DELIVERED | CDROM_TIMING_DMA);
            } else {
                // There is room for one deferred INT1. A second sector before the acknowledge
                // replaces the first, which is counted as lost, and the guest later gets a single
                // INT1 for the newer sector.
                if (g_cd.pending_dataready) {
                    g_counters.int1_lost++;
                    trace_cdrom('P', 0, g_cd.last_sector_lba, 0);
                    timing_mark_deferred_lost();
                }
                g_cd.pending_dataready = 1;
                g_cd.pending_dataready_stat = g_cd.stat_reg;
                g_cd.pending_dataready_slot = g_cd.ring_write;
                timing_defer();
                g_counters.int1_pended++;
            }
        }
    } else {
        if (g_cd.slot().unread()) trace_cdrom('O', 0, g_cd.slot().pos, 0);
        const int delivered = read_sector_at(g_cd.read_min, g_cd.read_sec, g_cd.read_sect);
        advance_read_position();
        // The end of XA data takes precedence: INT4 is sent in place of this sector's INT1, since
        // only one interrupt can be up at a time.
        if (g_cd.xa_data_end_pending) {
            g_cd.xa_data_end_pending = 0;
            respond_stat(4);
        } else if (delivered) {
            response_clear();
            response_push(g_cd.stat_reg);
            g_cd.ring_read = g_cd.ring_write;
            timing_flag(CDROM_TIMING_DELIVERED);
            set_data_irq();
            g_counters.dataready_fires++;
        }
    }
    // Tested again because the stream may have ended while the sector was handled; a finished
    // stream must not get a new delay.
    if (g_cd.reading) reschedule();
}

// Step 6: data ends wait for a free interrupt flag.
void data_end_step()
{
    if (g_cd.cdda_data_end_pending && g_cd.irq_flag == 0) {
        g_cd.cdda_data_end_pending = 0;
        respond_stat(4);
    }
    if (g_cd.xa_data_end_pending && g_cd.irq_flag == 0) {
        g_cd.xa_data_end_pending = 0;
        respond_stat(4);
    }
}

// Compares in 64 bits before narrowing, so a large distance cannot wrap into a small one.
uint32_t min_u32(uint32_t a, uint64_t b) { return b < a ? (uint32_t)b : a; }

}  // namespace

int32_t read_base_period() { return (g_cd.mode_reg & MODE_DOUBLE) ? 225792 : kSingleSpeedPeriod; }

// Streaming audio and XA or filter modes keep the drive's real pace whatever the speed setting.
// Otherwise divisor 4 at double speed gives 225792 / 4 = 56448 cycles, and instant mode at 32
// sectors a frame gives 564480 / 32 = 17640. The floor of 500 takes over at high rates: 4096 a
// frame would come to 137.
int32_t read_period()
{
    const int32_t base = read_base_period();
    if (g_cd.xa_stream_active || (g_cd.mode_reg & (MODE_XA | MODE_FILTER))) return base;
    int32_t p;
    if (warm_route_active()) p = kFrameCycles / warm_route_rate();
    else if (g_disc_speed_divisor != 0) p = base / g_disc_speed_divisor;
    else p = kFrameCycles / clamp_rate(g_instant_max_per_frame);
    return std::max(p, kMinPeriod);
}

// Resets only counts and positions. The old bytes remain, but a count of 0 makes a slot read as
// empty.
void ring_clear()
{
    for (Slot& s : g_cd.ring) {
        s.count = 0;
        s.pos = 0;
    }
    g_cd.ring_read = g_cd.ring_write = 0;
}

// Leaves the sector ring alone, so a sector already delivered can still be read after the stream
// stops.
void end_read_stream()
{
    g_cd.reading = 0;
    g_cd.read_cmd = 0;
    g_cd.read_delay = 0;
    g_cd.timing_next_due = 0;
    g_cd.pending_dataready = 0;
    g_cd.pending_dataready_stat = 0;
    g_cd.pending_present_due = 0;
}

void start_read_stream(uint8_t cmd)
{
    end_cdda_play();
    ring_clear();
    // Drops the data request, so the guest has to set bit 7 again before it can read from the
    // FIFO.
    g_cd.request_reg &= 0x7F;
    g_cd.pending_dataready = 0;
    g_cd.pending_dataready_stat = 0;
    g_cd.pending_present_due = 0;
    if (g_cd.mode_reg & MODE_XA) {
        xa_reset();
        spu_cd_audio_reset();
    }
    g_cd.setloc_pending = 0;
    // Reading starts at the seek target; from here read_min, read_sec and read_sect move on alone
    // and the seek position stays.
    g_cd.read_min = g_cd.seek_min;
    g_cd.read_sec = g_cd.seek_sec;
    g_cd.read_sect = g_cd.seek_sect;
    g_cd.read_cmd = cmd;
    // The first sector takes two real-speed periods whatever the divisor is: 903168 cycles at
    // single speed, 451584 at double.
    g_cd.read_delay = 2 * read_base_period();
    g_cd.timing_next_due = now() + (uint64_t)g_cd.read_delay;
    probe_note(PROBE_READ, g_cd.read_delay);
    s_stream_starts++;
    g_cd.reading = 1;
    g_cd.stat_reg |= STAT_READING;
    event_ring_record_aux(9, 18, g_cd.read_delay);
    bisect_read_start_log(g_cd.read_delay);
}

// Carries in decimal disc time, 75 frames to a second and 60 seconds to a minute: 00:02:74 is
// followed by 00:03:00. Minutes have no upper limit here.
void advance_read_position()
{
    if (++g_cd.read_sect < 75) return;
    g_cd.read_sect = 0;
    if (++g_cd.read_sec < 60) return;
    g_cd.read_sec = 0;
    g_cd.read_min++;
}

// Reads one sector, routes it and returns 1 if it went into the ring as data. Tries the raw sector
// first, then the 2048 user bytes, and at last falls back to zeros, so a failed read does not stop
// the stream. It does not move the read position; callers do that with advance_read_position.
int read_sector_at(int m, int s, int f)
{
    const int32_t lba = msf_to_lba(m, s, f);
    uint8_t raw[kRawBytes];
    uint8_t user[kUserBytes];
    bool have_raw = false;
    if (g_iso && lba >= 0 && iso_read_raw_sector(g_iso, (uint32_t)lba, raw, sizeof raw)) {
        have_raw = true;
        // The header's mode byte says where the user data begin: a Mode 1
        // sector has no subheader, so its data follow the header at byte 16
        // (cooked CHD tracks come back as such sectors); Mode 2 data follow
        // the subheader at byte 24.
        std::memcpy(user, raw + (raw[15] == 1 ? 16 : 24), kUserBytes);
    } else if (!(g_iso && lba >= 0 && iso_read_sector(g_iso, (uint32_t)lba, user, sizeof user))) {
        std::memset(user, 0, sizeof user);
        // Positions before LBA 0 and reads with no disc also give zeros but are not counted as
        // unreadable.
        if (g_iso && lba >= 0) note_unreadable(lba);
    }
    const uint8_t sector_mode = have_raw ? raw[15] : 0;
    uint8_t sub[4] = {0, 0, 0, 0};
    if (have_raw && sector_mode == 2) std::memcpy(sub, raw + 16, 4);

    bool decoded = false, xa_audio = false;
    const bool delivered = xa_route_sector(have_raw ? raw : nullptr, lba, &decoded, &xa_audio);
    if (delivered) {
        // ring_write names the last slot filled, so the index moves first and wraps from 7 to 0. A
        // sector that is not delivered takes no slot.
        const int n = (g_cd.ring_write + 1) & (kSlots - 1);
        Slot& slot = g_cd.ring[n];
        // The slot about to be overwritten still holds bytes the guest never read.
        if (slot.unread()) g_counters.ring_dropped++;
        fill_slot(slot, have_raw ? raw : nullptr, user, m, s, f);
        g_cd.ring_write = n;
        std::memcpy(g_cd.last_sector_buffer, slot.data, (size_t)slot.count);
        // Zeroes the rest, so no bytes of an earlier, longer sector remain in the copy.
        std::memset(g_cd.last_sector_buffer + slot.count, 0, (size_t)(kSlotBytes - slot.count));
        g_cd.last_sector_size = slot.count;
        burst_note_sector();
        if (warm_route_active()) warm_route_note_sector();
    } else {
        std::memcpy(g_cd.last_sector_buffer, user, kUserBytes);
        std::memset(g_cd.last_sector_buffer + kUserBytes, 0, kSlotBytes - kUserBytes);
        g_cd.last_sector_size = kUserBytes;
    }
    g_cd.last_sector_lba = lba;
    record_sector(lba, g_cd.last_sector_size, delivered, decoded, xa_audio, g_cd.last_sector_buffer, have_raw,
                  sector_mode, sub);
    g_cd.last_sector_frame = (int32_t)frame_now();
    // This is the mode register at the time of the read; the mode byte from the sector's own
    // header goes to last_sector_raw_mode, which is 0 without a raw sector.
    g_cd.last_sector_mode = g_cd.mode_reg;
    g_cd.last_sector_have_raw = have_raw ? 1 : 0;
    g_cd.last_sector_raw_mode = sector_mode;
    g_cd.last_sector_xa_file = sub[0];
    g_cd.last_sector_xa_channel = sub[1];
    g_cd.last_sector_xa_submode = sub[2];
    g_cd.last_sector_xa_coding = sub[3];
    trace_cdrom('S', 0, lba, 0);
    // Packs the subheader into one value: file 1, channel 2, submode 0x64, coding 1 gives
    // 0x01026401.
    if (!delivered) trace_cdrom('s', 0, sub[0] << 24 | sub[1] << 16 | sub[2] << 8 | sub[3], 0);
    return delivered ? 1 : 0;
}

// Counts a request for data when the current slot is used up although a newer sector is in the
// ring. It adds one per call, so a guest polling in a loop raises it many times for one sector.
void note_starved_if_exhausted()
{
    if ((g_cd.request_reg & 0x80) && !g_cd.slot().unread() && g_cd.ring_read != g_cd.ring_write)
        g_counters.ring_starved++;
}

void probe_note(Probe p, int32_t delay)
{
    s_probe_count[p]++;
    // A negative delay counts as 0; cast directly, it would add a huge unsigned number.
    s_probe_cycles[p] += (uint64_t)std::max(delay, 0);
}

void probe_reset()
{
    std::memset(s_probe_count, 0, sizeof s_probe_count);
    std::memset(s_probe_cycles, 0, sizeof s_probe_cycles);
    s_stream_starts = 0;
}

uint64_t probe_count(Probe p) { return s_probe_count[p]; }
uint64_t probe_cycles(Probe p) { return s_probe_cycles[p]; }
uint64_t stream_starts() { return s_stream_starts; }

// With the count at 0, cdrom_load_in_progress also forgets the recent burst.
void bursts_clear()
{
    std::memset(s_bursts, 0, sizeof s_bursts);
    s_burst_count = 0;
}

}  // namespace cdrom

using namespace cdrom;

extern "C" {

// Runs one drive step for `e` elapsed cycles. The order sets priority: queued commands, deferred
// INT1s and data ends act only while the interrupt flag is clear, so the first step to set it
// makes the later ones wait. Only the read stream and CD audio count `e` down; the other waits
// compare an absolute due cycle with the clock.
void cdrom_advance(uint32_t e)
{
    // Most steps find the drive idle: nothing to present, answer or read.
    const State& s = g_cd;
    // Any nonzero field means work to do. An interrupt that is up but not yet latched also
    // prevents the early return, which lets a masked one be raised once the guest enables it.
    if (!(s.lid.close_cycle | (uint32_t)s.lid_irq_pending | s.pending.active | s.queued_cmd.queued |
          (uint32_t)s.reading | (uint32_t)s.cdda_playing | (uint32_t)s.cdda_data_end_pending |
          (uint32_t)s.xa_data_end_pending | s.pending_present_due) &&
        (!s.irq_flag || s.intc_request_latched))
        return;
    lid_step();
    present_cdrom_irq();
    process_pending();
    run_queued_if_idle();
    deferred_int1_step();
    if (g_cd.reading) read_step(e);
    cdda_step(e);
    data_end_step();
    lid_step();
    present_cdrom_irq();
}

void cdrom_tick(void)
{
    psx_devices_schedule_changed(PSX_SERVICE_CDROM);  // a step from outside the loop
    // At the 33,868,800 cycles a second that kLidOpenCycles implies, this is about one
    // millisecond.
    cdrom_advance(33868);
}

// Returns the cycles until the drive's nearest event, 0 when one is due now and 0xFFFFFFFF when
// none is scheduled or bit 2, the CD-ROM's interrupt line, is not in the mask. At a divisor other
// than 1 a sector can come later than this, because read_step may pause the delay.
uint32_t cdrom_cycles_to_irq(uint32_t mask)
{
    if (!(mask & 4)) return 0xFFFFFFFFu;
    uint32_t best = 0xFFFFFFFFu;
    const uint64_t t = now();
    auto left = [t](uint64_t due) -> uint64_t { return due > t ? std::min<uint64_t>(due - t, 0x7FFFFFFF) : 0; };
    // A latched interrupt needs nothing more until the guest acknowledges it.
    if ((g_cd.irq_flag & g_cd.irq_enable & 7) && !g_cd.intc_request_latched)
        best = min_u32(best, g_cd.irq_present_due ? left(g_cd.irq_present_due) : 0);
    if (g_cd.pending.active) {
        if (t < g_cd.pending.due) best = min_u32(best, left(g_cd.pending.due));
        else if (g_cd.irq_flag == 0) best = 0;
    }
    if (g_cd.pending_present_due) best = min_u32(best, left(g_cd.pending_present_due));
    if (g_cd.reading && g_cd.read_delay > 0 && !warm_route_hold()) best = min_u32(best, (uint64_t)g_cd.read_delay);
    if (g_cd.cdda_playing && g_cd.cdda_delay > 0) best = min_u32(best, (uint64_t)g_cd.cdda_delay);
    if ((g_cd.cdda_data_end_pending || g_cd.xa_data_end_pending || g_cd.lid_irq_pending) && g_cd.irq_flag == 0)
        best = 0;
    if (g_cd.lid.close_cycle) best = min_u32(best, left(g_cd.lid.close_cycle));
    return best;
}

int cdrom_reads_settled(void)
{
    const State& s = g_cd;
    if (s.queued_cmd.queued && s.irq_flag == 0) return 0;  // runs at the drive's next step
    // A faster drive's wait and the warm route count cycles that are no event.
    if (s.reading && (g_disc_speed_divisor != 1 || warm_route_active() || s.read_delay <= 0)) return 0;
    if (s.cdda_playing && s.cdda_delay <= 0) return 0;
    return 1;
}

int cdrom_dma_ready(void)
{
    if (!(g_cd.request_reg & 0x80)) return 0;
    const Slot& s = g_cd.slot();
    // DMA moves whole words, so one to three leftover bytes, possible after byte reads, count as
    // not ready.
    if (s.count > 0 && s.count - s.pos >= 4) return 1;
    note_starved_if_exhausted();
    return 0;
}

// Builds the word in little-endian order on any host. With no request or less than a word left it
// returns 0 and does not move the position.
uint32_t cdrom_dma_read(void)
{
    if (!(g_cd.request_reg & 0x80)) return 0;
    Slot& s = g_cd.slot();
    if (s.count <= 0 || s.count - s.pos < 4) return 0;
    const uint8_t* p = s.data + s.pos;
    const uint32_t w = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    s.pos += 4;
    if (dma_trace_enabled()) trace_cdrom('D', 0, (int32_t)w, 4);
    return w;
}

// Gives the size of the whole sector, not of what is left, rounded up to words: 2048 bytes make
// 512, 2060 make 515 and 2340 make 585. With an empty slot the mode register decides.
uint32_t cdrom_dma_sector_word_count(void)
{
    const Slot& s = g_cd.slot();
    const int32_t n = s.count > 0 ? s.count : (g_cd.mode_reg & MODE_WHOLE_SECTOR) ? kSlotBytes : kUserBytes;
    return (uint32_t)(n + 3) / 4;
}

// Only stored here; it takes effect when cdrom_notify_game_started copies it. cdrom_init puts the
// active divisor back to 1 but keeps this one.
void cdrom_set_game_speed(int divisor) { g_game_divisor = divisor; }
void cdrom_notify_game_started(void) { g_disc_speed_divisor = g_game_divisor; }
void cdrom_set_speed(int divisor) { g_disc_speed_divisor = divisor; }
void cdrom_set_instant_rate(int rate) { g_instant_max_per_frame = clamp_rate(rate); }
int cdrom_get_instant_rate(void) { return g_instant_max_per_frame; }

int32_t cdrom_get_setloc_lba(void) { return g_cd.setloc_lba; }
int32_t cdrom_get_delivered_lba(void) { return g_cd.last_sector_lba; }
int cdrom_xa_stream_active(void) { return g_cd.xa_stream_active ? 1 : 0; }
int cdrom_fmv_stream_pending(void)
{
    // Any one of the three MODE_STREAMING bits is enough while a read is active.
    return g_cd.xa_stream_active || (g_cd.reading && (g_cd.mode_reg & MODE_STREAMING)) ? 1 : 0;
}
int cdrom_data_read_active(void) { return g_cd.reading && !g_cd.xa_stream_active ? 1 : 0; }

int cdrom_load_in_progress(void)
{
    if (g_cd.xa_stream_active) return 0;
    if (g_cd.reading) return 1;
    if (!s_burst_count) return 0;
    const CdromBurst& b = s_bursts[(s_burst_count - 1) & (kBursts - 1)];
    // Still reports a load for 30 frames after the last delivered sector, which bridges the gaps
    // between reads.
    return (uint64_t)b.last_frame + kBurstGapFrames >= frame_now() ? 1 : 0;
}

// Copies the newest bursts first and returns how many were written, at most 128. With 130 opened
// so far, out[0] comes from index 129 & 127 = 1.
int cdrom_get_bursts(CdromBurst* out, int max)
{
    if (!out || max <= 0) return 0;
    const uint32_t held = std::min<uint32_t>(s_burst_count, kBursts);
    const int n = (int)std::min<uint32_t>((uint32_t)std::min(max, kBursts), held);
    for (int i = 0; i < n; i++) out[i] = s_bursts[(s_burst_count - 1 - (uint32_t)i) & (kBursts - 1)];
    return n;
}

uint32_t cdrom_get_burst_total(void) { return s_burst_count; }
uint64_t cdrom_get_dataready_fires(void) { return g_counters.dataready_fires; }
uint64_t cdrom_unreadable_sectors(void) { return g_counters.unreadable; }

}  // extern "C"
