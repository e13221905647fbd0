// The command set: first responses at once, second responses after the drive
// delays, and the lid steps of the device loop.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_internal.h"
#include "debug/event_ring.h"
#include "devices/spu/spu.h"

namespace cdrom {

namespace {

// Runs guest commands against the shared controller state g_cd. exec_command cancels a second
// response still waiting, calls the handler, which answers at once, then empties the parameter
// count and presents the interrupt. Handlers for slow operations also book a second response
// through schedule_second. process_pending delivers it once it is due and the guest has cleared
// the interrupt flag, and lid_step finishes a lid opening begun elsewhere.
constexpr int32_t kMotorBase = 30000;
constexpr int32_t kSeekFar = 0x1B9000;
constexpr int32_t kSeekNear = 0x800;
// The Init, GetID and ReadTOC delays go to schedule_second as they are, while motor and seek
// delays pass through scaled and shrink with a faster drive.
constexpr int32_t kInitDelay = 0x20000;
constexpr int32_t kGetIdDelay = 33868;
constexpr int32_t kReadTocDelay = 30000000;
// A Setloc up to 16 sectors away counts as near, so 16 gives kSeekNear and 17 gives kSeekFar.
constexpr int32_t kFarSectors = 16;

// Commands whose answers the bisect log shows.
int s_log_tracks = 0;
// The reset value is -1 and not 0 because 0 is a valid sector address.
int32_t s_log_td_lba = -1;

// An open lid hides the image although g_iso stays mounted, so handlers that need a disc test this
// and not g_iso.
bool has_disc() { return g_iso && !g_cd.lid.open; }

// A drive delay scaled by the active speed.
int32_t scaled(int32_t base)
{
    // At divisor 4 the motor delay of 30000 becomes 7500 cycles. Divisor 0 ignores the base and
    // uses one sector's share of a frame, with the rate held to at least 1 to avoid dividing by
    // zero. The result is never below kMinPeriod.
    int32_t d;
    if (g_disc_speed_divisor != 0) d = base / g_disc_speed_divisor;
    else d = kFrameCycles / std::max(1, g_instant_max_per_frame);
    return std::max(d, kMinPeriod);
}

// While an XA stream is active the delay keeps its real length, whatever the drive speed.
int32_t motor_delay() { return g_cd.xa_stream_active ? kMotorBase : scaled(kMotorBase); }

int32_t seek_delay()
{
    const int32_t base = g_cd.setloc_seek_far ? kSeekFar : kSeekNear;
    return g_cd.xa_stream_active ? base : scaled(base);
}

int32_t read_position_lba() { return msf_to_lba(g_cd.read_min, g_cd.read_sec, g_cd.read_sect); }
int32_t setloc_target_lba() { return msf_to_lba(g_cd.seek_min, g_cd.seek_sec, g_cd.seek_sect); }

// The delay grows with the head position: at sector 4500 it is 42596 + 1124584 = 1167180 cycles,
// and twice that at single speed. A drive that neither reads nor plays takes a flat 5000.
int32_t pause_delay()
{
    int64_t p;
    if (g_cd.reading) p = read_position_lba();
    else if (g_cd.stat_reg & (STAT_PLAYING | STAT_READING)) p = g_cd.last_sector_lba;
    else return 5000;
    // The last sector is -1 when nothing has been delivered, which counts as position 0.
    if (p < 0) p = 0;
    // The product needs 64 bits, since it passes the 32-bit signed range from sector 50416 on.
    int64_t d = p * 42596 / 4500 + 1124584;
    if (!(g_cd.mode_reg & MODE_DOUBLE)) d *= 2;
    return (int32_t)std::min<int64_t>(d, 0x7FFFFFFF);
}

// There is a single slot, so a second booking replaces the first. The due time is an absolute
// cycle, and a negative delay means due now.
void schedule_second(uint8_t cmd, int32_t delay)
{
    g_cd.pending.cmd = cmd;
    g_cd.pending.active = 1;
    g_cd.pending.phase = 1;
    g_cd.pending.due = now() + (uint64_t)std::max(delay, 0);
}

void ack() { respond_stat(3); }

// The error bit goes into the reply only; stat_reg keeps its value, so a later status does not
// repeat the error.
void error_stat(uint8_t code)
{
    const uint8_t r[2] = {(uint8_t)(g_cd.stat_reg | STAT_ERROR), code};
    respond(r, 2, 5);
}

// Absolute position p as BCD minute, second, sector of p + 150 (zeros below -149).
void put_abs(uint8_t* out, int32_t p)
{
    if (p < -149) {
        out[0] = out[1] = out[2] = 0;
        return;
    }
    // Sector 0 lies two seconds into the disc: p = 0 gives 00:02:00 and p = -149 gives 00:00:01.
    const int32_t a = p + 150;
    out[0] = to_bcd(a / 4500);
    out[1] = to_bcd(a % 4500 / 75);
    out[2] = to_bcd(a % 75);
}

void cmd_getstat()
{
    g_cd.stat_reg |= has_disc() ? STAT_MOTOR : STAT_SHELL_OPEN;
    ack();
    // The acknowledgement above has already reported the shell-open bit, so the guest sees it at
    // least once after the lid closes. Clearing it before the reply would hide the disc change.
    if (!g_cd.lid.open && g_cd.lid.clear_shell) {
        g_cd.lid.clear_shell = 0;
        g_cd.stat_reg &= (uint8_t)~STAT_SHELL_OPEN;
    }
}

void cmd_setloc()
{
    // With fewer than three parameters the target stays as it was, but the command is still
    // acknowledged.
    if (g_cd.param_count >= 3) {
        g_cd.seek_min = (uint8_t)from_bcd(g_cd.param_fifo[0]);
        g_cd.seek_sec = (uint8_t)from_bcd(g_cd.param_fifo[1]);
        g_cd.seek_sect = (uint8_t)from_bcd(g_cd.param_fifo[2]);
        const int32_t previous = g_cd.setloc_lba;
        g_cd.setloc_lba = setloc_target_lba();
        g_cd.setloc_pending = 1;
        // Distance is measured from the last delivered sector, or from the former Setloc when
        // there is none; that is why the former value is saved before it is overwritten.
        const int32_t from = g_cd.last_sector_lba >= 0 ? g_cd.last_sector_lba : previous;
        g_cd.setloc_seek_far = std::abs((int64_t)g_cd.setloc_lba - from) > kFarSectors ? 1 : 0;
        warm_route_match(g_cd.setloc_lba);
    }
    ack();
}

void cmd_play()
{
    if (!has_disc()) {
        const uint8_t r = g_cd.stat_reg | STAT_ERROR;
        respond(&r, 1, 5);
        return;
    }
    // The track parameter is BCD; a missing or zero one means play from the Setloc position.
    const int explicit_track = g_cd.param_count >= 1 ? from_bcd(g_cd.param_fifo[0]) : 0;
    const int count = iso_cdda_track_count(g_iso);
    int track = 0;
    int32_t start = 0;
    if (explicit_track) {
        track = explicit_track;
        start = (int32_t)iso_cdda_track_start_lba(g_iso, track);
    } else {
        start = g_cd.setloc_lba >= 0 ? g_cd.setloc_lba : std::max(setloc_target_lba(), 0);
        // The last track whose pregap begins at or before the position wins, so a position inside
        // a pregap belongs to the track that follows it.
        for (int t = 1; t <= count; t++)
            if ((int64_t)iso_cdda_track_pregap_lba(g_iso, t) <= start) track = t;
    }
    if (track >= 1 && track <= count && iso_cdda_track_is_audio(g_iso, track)) {
        end_read_stream();
        spu_cd_audio_reset();
        start_cdda_play(track, start);
    } else if (explicit_track) {
        error_stat(0x10);
        return;
    } else {
        end_read_stream();
    }
    // The mask drops the motor, read, seek and play bits before motor and play are set: 0x22
    // becomes 0x82.
    g_cd.stat_reg = (uint8_t)((g_cd.stat_reg & 0x1D) | 0x82);
    ack();
}

void cmd_read(uint8_t cmd)
{
    if (!has_disc()) {
        const uint8_t r = g_cd.stat_reg | STAT_ERROR;
        respond(&r, 1, 5);
        return;
    }
    const bool same_target = g_cd.seek_min == g_cd.read_min && g_cd.seek_sec == g_cd.read_sec &&
                             g_cd.seek_sect == g_cd.read_sect;
    // A repeated read command leaves a running stream alone unless a Setloc has named another
    // position. Restarting here would disturb a stream the guest merely asks for again.
    if (g_cd.reading && (g_cd.setloc_pending != 1 || same_target)) {
        g_cd.setloc_pending = 0;
        ack();
        return;
    }
    start_read_stream(cmd);
    ack();
}

void cmd_motor_on()
{
    if (g_cd.stat_reg & STAT_MOTOR) {
        error_stat(0x20);
        return;
    }
    ack();
    const int32_t d = motor_delay();
    probe_note(PROBE_MOTOR, d);
    schedule_second(0x07, d);
}

void cmd_stop()
{
    stop_everything();
    // The motor bit survives this mask and falls only in the second response: 0x22 becomes 0x02
    // here and 0x00 there.
    g_cd.stat_reg &= 0x1F;
    ack();
    const int32_t d = motor_delay();
    probe_note(PROBE_STOP, d);
    schedule_second(0x08, d);
}

void cmd_pause()
{
    // The delay depends on the read and play state, so it must be taken before the next two lines
    // end that state.
    const int32_t d = pause_delay();
    stop_everything();
    g_cd.stat_reg &= 0x5F;
    ack();
    probe_note(PROBE_PAUSE, d);
    schedule_second(0x09, d);
}

void cmd_init()
{
    stop_everything();
    g_cd.stat_reg = has_disc() ? STAT_MOTOR : STAT_SHELL_OPEN;
    ack();
    schedule_second(0x0A, kInitDelay);
}

void cmd_setfilter()
{
    if (g_cd.param_count >= 2) {
        g_cd.filter_file = g_cd.param_fifo[0];
        g_cd.filter_channel = g_cd.param_fifo[1];
        xa_reset();
    }
    ack();
}

void cmd_setmode()
{
    if (g_cd.param_count >= 1) {
        g_cd.mode_reg = g_cd.param_fifo[0];
        // Turning XA off drops decoder state and the CD audio already handed to the SPU.
        if (!(g_cd.mode_reg & MODE_XA)) {
            xa_reset();
            spu_cd_audio_reset();
        }
    }
    ack();
}

void cmd_getparam()
{
    const uint8_t r[5] = {g_cd.stat_reg, g_cd.mode_reg, 0, g_cd.filter_file, g_cd.filter_channel};
    respond(r, 5, 3);
}

void cmd_getlocl()
{
    // Before any sector has been delivered the read position stands in for it.
    const int32_t p = g_cd.last_sector_lba >= 0 ? g_cd.last_sector_lba : read_position_lba();
    uint8_t r[8];
    put_abs(r, p);
    r[3] = g_cd.last_sector_raw_mode ? g_cd.last_sector_raw_mode : 2;
    r[4] = g_cd.last_sector_xa_file;
    r[5] = g_cd.last_sector_xa_channel;
    r[6] = g_cd.last_sector_xa_submode;
    r[7] = g_cd.last_sector_xa_coding;
    respond(r, 8, 3);
}

void cmd_getlocp()
{
    int32_t pos, start = 0;
    int track = 1;
    if (g_cd.cdda_playing) {
        pos = g_cd.cdda_lba;
        track = g_cd.cdda_track;
        start = (int32_t)iso_cdda_track_start_lba(g_iso, track);
    } else if (g_cd.reading) {
        pos = read_position_lba();
    } else {
        pos = g_cd.last_sector_lba >= 0 ? g_cd.last_sector_lba : setloc_target_lba();
    }
    uint8_t r[8];
    r[0] = to_bcd(track);
    r[1] = 0x01;
    // Inside a pregap the position is below the track start, and the relative time is held at
    // zero. A distance of 4650 sectors gives 01:02:00.
    const int32_t rel = std::max(pos - start, 0);
    r[2] = to_bcd(rel / 4500);
    r[3] = to_bcd(rel % 4500 / 75);
    r[4] = to_bcd(rel % 75);
    put_abs(r + 5, pos);
    respond(r, 8, 3);
}

void cmd_gettn()
{
    // At least one track is reported, even with no image mounted.
    int count = g_iso ? std::max(1, iso_cdda_track_count(g_iso)) : 1;
    s_log_tracks = count;
    const uint8_t r[3] = {g_cd.stat_reg, 1, to_bcd(count)};
    respond(r, 3, 3);
}

void cmd_gettd()
{
    if (!has_disc()) {
        error_stat(0x80);
        return;
    }
    const uint8_t t = g_cd.param_count >= 1 ? g_cd.param_fifo[0] : 0;
    // Track 0 and 0xAA both ask for the end of the disc, which is the sector count.
    const uint32_t lba =
        (t == 0 || t == 0xAA) ? iso_cdda_sector_count(g_iso) : iso_cdda_track_start_lba(g_iso, from_bcd(t));
    s_log_td_lba = (int32_t)lba;
    // The reply has minute and second only: sector 4425 becomes 4575, giving 01:01, and any
    // remaining sectors are dropped.
    const uint32_t a = lba + 150;
    const uint8_t r[3] = {g_cd.stat_reg, to_bcd((int)(a / 4500)), to_bcd((int)(a % 4500 / 75))};
    respond(r, 3, 3);
}

void cmd_seek(uint8_t cmd)
{
    if (!has_disc()) {
        const uint8_t r = g_cd.stat_reg | 0x05;
        respond(&r, 1, 5);
        return;
    }
    stop_everything();
    // The read position moves to the target at once; only the completion waits for the seek delay.
    g_cd.read_min = g_cd.seek_min;
    g_cd.read_sec = g_cd.seek_sec;
    g_cd.read_sect = g_cd.seek_sect;
    g_cd.stat_reg = (uint8_t)((g_cd.stat_reg & 0x3F) | STAT_SEEKING);
    ack();
    const int32_t d = seek_delay();
    probe_note(PROBE_SEEK, d);
    schedule_second(cmd, d);
}

void cmd_test()
{
    if (g_cd.param_count >= 1 && g_cd.param_fifo[0] == 0x20) {
        static const uint8_t kVersion[4] = {0x94, 0x09, 0x19, 0xC0};
        respond(kVersion, 4, 3);
        return;
    }
    ack();
}

void cmd_unknown()
{
    const uint8_t r = g_cd.stat_reg | STAT_ERROR;
    respond(&r, 1, 5);
}

// Interrupt type 2 reports completion and 5 an error. process_pending has emptied the response
// buffer before this runs.
void second_response(uint8_t cmd)
{
    switch (cmd) {
    case 0x07: g_cd.stat_reg |= STAT_MOTOR; respond_stat(2); break;
    case 0x08: g_cd.stat_reg &= 0x1D; respond_stat(2); break;
    case 0x09: g_cd.stat_reg &= 0xDF; respond_stat(2); break;
    case 0x15:
    case 0x16:
        g_cd.stat_reg = (uint8_t)((g_cd.stat_reg & 0x9F) | STAT_READING);
        g_cd.setloc_seek_far = 0;
        g_cd.setloc_pending = 0;
        respond_stat(2);
        break;
    case 0x1A:
        if (!has_disc()) {
            const uint8_t r[2] = {(uint8_t)(g_cd.stat_reg | STAT_ID_ERROR), 0x80};
            respond(r, 2, 5);
        } else {
            const uint8_t* id = disc_region_id();
            const uint8_t r[8] = {g_cd.stat_reg, 0x00, 0x20, 0x00, id[0], id[1], id[2], id[3]};
            respond(r, 8, 2);
        }
        break;
    case 0x06:
    case 0x1B:
        // Only a restored state holds a read as its second response.
        if (read_sector_at(g_cd.read_min, g_cd.read_sec, g_cd.read_sect)) {
            advance_read_position();
            response_clear();
            response_push(g_cd.stat_reg);
            set_data_irq();
        } else {
            advance_read_position();
        }
        break;
    default: respond_stat(2); break;
    }
}

}  // namespace

void stop_everything()
{
    end_read_stream();
    end_cdda_play();
    xa_reset();
    spu_cd_audio_reset();
}

void exec_command(uint8_t cmd)
{
    trace_cdrom('C', 0, cmd, 0);
    event_ring_record_aux(9, 17, cmd);
    // This must come before the switch, because the handler may book a new second response in the
    // same slot.
    if (g_cd.pending.active) {
        trace_cdrom('X', 0, g_cd.pending.cmd, 0);
        g_cd.pending.active = 0;
        g_cd.pending.due = 0;
    }
    // The parameters are copied for the history and the log, which are written after param_count
    // is back to zero.
    uint8_t params[kFifoBytes];
    const int nparams = std::clamp(g_cd.param_count, 0, kFifoBytes);
    std::memcpy(params, g_cd.param_fifo, sizeof params);
    s_log_tracks = 0;
    s_log_td_lba = -1;
    response_clear();

    switch (cmd) {
    case 0x01: cmd_getstat(); break;
    case 0x02: cmd_setloc(); break;
    case 0x03: cmd_play(); break;
    case 0x06:
    case 0x1B: cmd_read(cmd); break;
    case 0x07: cmd_motor_on(); break;
    case 0x08: cmd_stop(); break;
    case 0x09: cmd_pause(); break;
    case 0x0A: cmd_init(); break;
    case 0x0B: g_cd.cd_muted = 1; ack(); break;
    case 0x0C: g_cd.cd_muted = 0; ack(); break;
    case 0x0D: cmd_setfilter(); break;
    case 0x0E: cmd_setmode(); break;
    case 0x0F: cmd_getparam(); break;
    case 0x10: cmd_getlocl(); break;
    case 0x11: cmd_getlocp(); break;
    case 0x13: cmd_gettn(); break;
    case 0x14: cmd_gettd(); break;
    case 0x15:
    case 0x16: cmd_seek(cmd); break;
    case 0x19: cmd_test(); break;
    case 0x1A: ack(); schedule_second(0x1A, kGetIdDelay); break;
    case 0x1E: ack(); schedule_second(0x1E, kReadTocDelay); break;
    default: cmd_unknown(); break;
    }

    g_cd.param_count = 0;
    trace_masked_irq();
    present_cdrom_irq();
    record_command_history('C', cmd, params, nparams);
    cd_bisect_cmd_log("ISSUE", cmd, params, nparams);
}

int bisect_log_tracks() { return s_log_tracks; }
int32_t bisect_log_td_lba() { return s_log_td_lba; }

void process_pending()
{
    Pending& p = g_cd.pending;
    // A due response waits as long as the guest leaves an earlier interrupt unacknowledged, so it
    // cannot overwrite that one's response bytes.
    if (!p.active || now() < p.due || g_cd.irq_flag != 0) return;
    p.active = 0;
    p.due = 0;
    response_clear();
    second_response(p.cmd);
    cd_bisect_cmd_log("DONE", p.cmd, nullptr, 0);
}

void lid_step()
{
    present_lid_open_irq_if_ready();
    Lid& l = g_cd.lid;
    // The lid stays open past its time until the opening interrupt has been presented, so the
    // guest cannot miss the opening. A close_cycle of 0 means no closing is booked.
    if (l.close_cycle && now() >= l.close_cycle && !g_cd.lid_irq_pending) {
        l.open = 0;
        l.close_cycle = 0;
        // Shell-open stays set after closing; cmd_getstat reports it and then clears it.
        g_cd.stat_reg = (uint8_t)((g_cd.stat_reg & 0x0E) | STAT_SHELL_OPEN | (g_iso ? STAT_MOTOR : 0));
        trace_cdrom('w', 0, g_iso ? 1 : 0, 0);
    }
}

}  // namespace cdrom
