// The controller's savestate section (4,935 bytes, little-endian, times
// relative to now) and the load acceleration that follows a restore.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_internal.h"
#include "runtime/device_schedule.h"

namespace cdrom {

namespace {

// The section's fields as values, in the order they are stored.
struct Image {
    uint8_t index_reg, stat_reg, request_reg, irq_enable, irq_flag;
    int32_t latched, generation, latched_generation, present_delay;
    uint8_t param_fifo[kFifoBytes];
    int32_t param_count;
    uint8_t response_fifo[kFifoBytes];
    int32_t response_read, response_count;
    uint8_t slot_data[kSlotBytes];
    // capture() fills slot_unread from the slot, but apply() does not read it back. A restored
    // slot is rebuilt from slot_pos and slot_count alone.
    int32_t slot_pos, slot_unread, slot_count;
    uint8_t last_buffer[kSlotBytes];
    int32_t last_lba, last_size;
    // Written as zeros, because capture() clears the whole image first. It is skipped over on
    // load, yet it still takes its 16 bytes of the section.
    uint8_t reserved[16];
    int32_t last_frame;
    uint8_t last_mode, last_have_raw, last_raw_mode, last_file, last_channel, last_submode, last_coding;
    uint8_t seek_min, seek_sec, seek_sect;
    int32_t setloc_lba, seek_far, reading, read_min, read_sec, read_sect;
    uint8_t mode_reg, read_cmd;
    int32_t read_delay;
    uint8_t filter_file, filter_channel, muted;
    int32_t cdda_playing, cdda_track, cdda_lba, cdda_delay, cdda_end, xa_end;
    uint64_t cdda_played;
    int32_t hist[4];
    uint8_t xa_file, xa_channel, xa_coding;
    int32_t xa_active;
    int32_t divisor, game_divisor, instant_rate;
    uint8_t pending_cmd;
    int32_t pending_active, pending_delay, pending_phase;
    uint8_t queued_cmd;
    uint8_t queued_params[kFifoBytes];
    int32_t queued_count, queued_flag;
    uint8_t dataready, dataready_stat;
};

// The one list of fields behind sizing, writing and reading, so the three cannot disagree about
// layout. The order of the calls is the stored format: moving, adding or resizing a field changes
// what every existing section means. The comma operator runs its operands left to right, so fields
// sharing a line are still stored in that order.
template <class IO>
void emit(IO& io, Image& m)
{
    io.u8(m.index_reg), io.u8(m.stat_reg), io.u8(m.request_reg), io.u8(m.irq_enable), io.u8(m.irq_flag);
    io.i32(m.latched), io.i32(m.generation), io.i32(m.latched_generation), io.i32(m.present_delay);
    io.bytes(m.param_fifo, sizeof m.param_fifo), io.i32(m.param_count);
    io.bytes(m.response_fifo, sizeof m.response_fifo), io.i32(m.response_read), io.i32(m.response_count);
    io.bytes(m.slot_data, sizeof m.slot_data), io.i32(m.slot_pos), io.i32(m.slot_unread), io.i32(m.slot_count);
    io.bytes(m.last_buffer, sizeof m.last_buffer), io.i32(m.last_lba), io.i32(m.last_size);
    io.bytes(m.reserved, sizeof m.reserved), io.i32(m.last_frame);
    io.u8(m.last_mode), io.u8(m.last_have_raw), io.u8(m.last_raw_mode), io.u8(m.last_file);
    io.u8(m.last_channel), io.u8(m.last_submode), io.u8(m.last_coding);
    io.u8(m.seek_min), io.u8(m.seek_sec), io.u8(m.seek_sect);
    io.i32(m.setloc_lba), io.i32(m.seek_far), io.i32(m.reading);
    io.i32(m.read_min), io.i32(m.read_sec), io.i32(m.read_sect);
    io.u8(m.mode_reg), io.u8(m.read_cmd), io.i32(m.read_delay);
    io.u8(m.filter_file), io.u8(m.filter_channel), io.u8(m.muted);
    io.i32(m.cdda_playing), io.i32(m.cdda_track), io.i32(m.cdda_lba), io.i32(m.cdda_delay);
    io.i32(m.cdda_end), io.i32(m.xa_end), io.u64(m.cdda_played);
    for (int32_t& h : m.hist) io.i32(h);
    io.u8(m.xa_file), io.u8(m.xa_channel), io.u8(m.xa_coding), io.i32(m.xa_active);
    io.i32(m.divisor), io.i32(m.game_divisor), io.i32(m.instant_rate);
    io.u8(m.pending_cmd), io.i32(m.pending_active), io.i32(m.pending_delay), io.i32(m.pending_phase);
    io.u8(m.queued_cmd), io.bytes(m.queued_params, sizeof m.queued_params);
    io.i32(m.queued_count), io.i32(m.queued_flag);
    io.u8(m.dataready), io.u8(m.dataready_stat);
}

// Has the same methods as Writer and Reader but only adds up widths. The values passed in are
// never looked at, so an image with any content gives the same total.
struct Counter {
    uint32_t n = 0;
    void u8(uint8_t&) { n += 1; }
    void i32(int32_t&) { n += 4; }
    void u64(uint64_t&) { n += 8; }
    void bytes(uint8_t*, size_t len) { n += (uint32_t)len; }
};

struct Writer {
    // Moves forward past each byte written and is not checked against an end, so the caller must
    // supply at least section_size() bytes.
    uint8_t* p;
    void u8(uint8_t& v) { *p++ = v; }
    void i32(int32_t& v)
    {
        // Shifting is done on the unsigned copy so negative values keep their two's complement
        // bytes: -2 is stored as FE FF FF FF.
        const uint32_t u = (uint32_t)v;
        for (int i = 0; i < 4; i++) *p++ = (uint8_t)(u >> (8 * i));
    }
    void u64(uint64_t& v)
    {
        for (int i = 0; i < 8; i++) *p++ = (uint8_t)(v >> (8 * i));
    }
    void bytes(uint8_t* src, size_t len)
    {
        std::memcpy(p, src, len);
        p += len;
    }
};

struct Reader {
    // Not bounded here either. cdrom_snapshot_validate() compares the size before the first read.
    const uint8_t* p;
    void u8(uint8_t& v) { v = *p++; }
    void i32(int32_t& v)
    {
        uint32_t u = 0;
        // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would
        // be shifted into the sign bit. Bytes 2C 01 00 00 give 0x2C + 0x100 = 300.
        for (int i = 0; i < 4; i++) u |= (uint32_t)*p++ << (8 * i);
        v = (int32_t)u;
    }
    void u64(uint64_t& v)
    {
        v = 0;
        // The 64-bit cast is needed for the upper four bytes, whose shifts of 32 to 56 do not fit
        // a 32-bit operand.
        for (int i = 0; i < 8; i++) v |= (uint64_t)*p++ << (8 * i);
    }
    void bytes(uint8_t* dst, size_t len)
    {
        std::memcpy(dst, p, len);
        p += len;
    }
};

// Validation leaves the parsed section here, and cdrom_snapshot_read() applies it from here
// without parsing again. Writing a snapshot overwrites it, so a save and a load must not overlap.
Image s_image;  // staging for both directions (kept off the stack)

uint32_t section_size()
{
    Counter c;
    emit(c, s_image);
    return c.n;
}

// Copies the live state into the image without changing it. Absolute due cycles become cycles
// left, since the clock may read differently when the section is loaded.
void capture(Image& m)
{
    const State& s = g_cd;
    std::memset(&m, 0, sizeof m);
    m.index_reg = s.index_reg, m.stat_reg = s.stat_reg, m.request_reg = s.request_reg;
    m.irq_enable = s.irq_enable, m.irq_flag = s.irq_flag;
    m.latched = s.intc_request_latched, m.generation = s.irq_generation;
    m.latched_generation = s.intc_latched_generation, m.present_delay = cycles_left(s.irq_present_due);
    std::memcpy(m.param_fifo, s.param_fifo, kFifoBytes), m.param_count = s.param_count;
    std::memcpy(m.response_fifo, s.response_fifo, kFifoBytes);
    m.response_read = s.response_read, m.response_count = s.response_count;
    // Only the slot at the read position is saved; the other slots of the ring are not. The mask
    // needs kSlots to be a power of two.
    const Slot& slot = s.ring[s.ring_read & (kSlots - 1)];
    std::memcpy(m.slot_data, slot.data, kSlotBytes);
    m.slot_pos = slot.pos, m.slot_unread = slot.unread() ? 1 : 0, m.slot_count = slot.count;
    std::memcpy(m.last_buffer, s.last_sector_buffer, kSlotBytes);
    // The frame number of the last sector is not carried over: it is stored as 0, and apply() puts
    // that 0 back.
    m.last_lba = s.last_sector_lba, m.last_size = s.last_sector_size, m.last_frame = 0;
    m.last_mode = s.last_sector_mode, m.last_have_raw = s.last_sector_have_raw;
    m.last_raw_mode = s.last_sector_raw_mode, m.last_file = s.last_sector_xa_file;
    m.last_channel = s.last_sector_xa_channel, m.last_submode = s.last_sector_xa_submode;
    m.last_coding = s.last_sector_xa_coding;
    m.seek_min = s.seek_min, m.seek_sec = s.seek_sec, m.seek_sect = s.seek_sect;
    m.setloc_lba = s.setloc_lba, m.seek_far = s.setloc_seek_far, m.reading = s.reading;
    m.read_min = s.read_min, m.read_sec = s.read_sec, m.read_sect = s.read_sect;
    m.mode_reg = s.mode_reg, m.read_cmd = s.read_cmd, m.read_delay = s.read_delay;
    m.filter_file = s.filter_file, m.filter_channel = s.filter_channel, m.muted = s.cd_muted;
    m.cdda_playing = s.cdda_playing, m.cdda_track = s.cdda_track, m.cdda_lba = s.cdda_lba;
    m.cdda_delay = s.cdda_delay, m.cdda_end = s.cdda_data_end_pending, m.xa_end = s.xa_data_end_pending;
    m.cdda_played = s.cdda_sectors_played;
    // Left channel history first, then right. apply() has to unpack the four values in the same
    // order.
    m.hist[0] = s.xa_hist_l[0], m.hist[1] = s.xa_hist_l[1], m.hist[2] = s.xa_hist_r[0], m.hist[3] = s.xa_hist_r[1];
    m.xa_file = s.xa_stream_file, m.xa_channel = s.xa_stream_channel, m.xa_coding = s.xa_stream_coding;
    m.xa_active = s.xa_stream_active;
    m.divisor = g_disc_speed_divisor, m.game_divisor = g_game_divisor, m.instant_rate = g_instant_max_per_frame;
    m.pending_cmd = s.pending.cmd, m.pending_active = s.pending.active ? 1 : 0;
    // With no command pending, the due cycle may be a leftover, so 0 is stored instead.
    m.pending_delay = s.pending.active ? cycles_left(s.pending.due) : 0;
    m.pending_phase = (int32_t)s.pending.phase;
    m.queued_cmd = s.queued_cmd.cmd;
    std::memcpy(m.queued_params, s.queued_cmd.params, kFifoBytes);
    m.queued_count = (int32_t)s.queued_cmd.count, m.queued_flag = (int32_t)s.queued_cmd.queued;
    m.dataready = s.pending_dataready, m.dataready_stat = s.pending_dataready_stat;
}

// Flags are stored as full 32-bit values, so anything but an exact 0 or 1, such as 2 or -1, counts
// as damage.
bool flag(int32_t v) { return v == 0 || v == 1; }
bool in(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Every count, index and flag that steers the controller must be one it can
// hold; a section failing any of them is refused whole.
bool valid(const Image& m)
{
    // The limits are the register widths: two bits of index, five of interrupt enable, three of
    // interrupt flag.
    if (m.index_reg > 3 || m.irq_enable > 0x1F || m.irq_flag > 7) return false;
    if (!in(m.param_count, 0, kFifoBytes) || !in(m.response_count, 0, kFifoBytes)) return false;
    // The read position may equal the count, meaning the response is used up. With a count of 3,
    // positions 0 to 3 pass and 4 is refused.
    if (!in(m.response_read, 0, m.response_count)) return false;
    if (!in(m.queued_count, 0, kFifoBytes)) return false;
    // Only negative values are refused here. A slot count or position that is too large is
    // accepted, and apply() turns it into 0.
    if (m.slot_pos < 0 || m.slot_count < 0) return false;
    if (!in(m.last_size, 0, kSlotBytes)) return false;
    // apply() casts these to unsigned and adds them to the current cycle, so a negative delay
    // would wrap to a due cycle in the past.
    if (m.present_delay < 0 || m.pending_delay < 0) return false;
    if (m.divisor < 0 || m.game_divisor < 0 || !in(m.instant_rate, 1, 4096)) return false;
    // The decoder history must fit signed 16-bit samples.
    for (int32_t h : m.hist)
        if (!in(h, -32768, 32767)) return false;
    // Positions stay far from the edges of 32-bit arithmetic.
    constexpr int32_t kMaxLba = 0xFFFFFF;
    // Even the largest position allowed, 65535 minutes, 255 seconds and 255 sectors, comes to
    // about 295 million sectors at 75 a second, well inside a signed 32-bit value.
    if (!in(m.read_min, 0, 0xFFFF) || !in(m.read_sec, 0, 255) || !in(m.read_sect, 0, 255)) return false;
    // The lower bound is -150 because disc time 00:00:00 lies two seconds, or 150 sectors, before
    // logical sector 0.
    if (!in(m.setloc_lba, -150, kMaxLba) || !in(m.last_lba, -150, kMaxLba) || !in(m.cdda_lba, -150, kMaxLba))
        return false;
    // A disc has at most 99 tracks. The delay may be negative, but stays within 2^30 either way,
    // which leaves room to add to it without overflow.
    if (!in(m.cdda_track, 0, 99) || !in(m.cdda_delay, -(1 << 30), 1 << 30)) return false;
    const int32_t flags[] = {m.latched, m.seek_far, m.reading, m.cdda_playing, m.cdda_end, m.xa_end,
                             m.xa_active, m.pending_active, m.pending_phase, m.queued_flag};
    for (int32_t f : flags)
        if (!flag(f)) return false;
    return m.dataready <= 1;
}

// Overwrites the live controller, so the image must have passed valid() first. The clock is read
// once, which keeps the restored deadlines at the same distances from each other as when they were
// saved.
void apply(const Image& m)
{
    State& s = g_cd;
    const uint64_t t = now();
    s.index_reg = m.index_reg, s.stat_reg = m.stat_reg, s.request_reg = m.request_reg;
    s.irq_enable = m.irq_enable, s.irq_flag = m.irq_flag;
    s.intc_request_latched = m.latched, s.irq_generation = m.generation;
    s.intc_latched_generation = m.latched_generation;
    // A delay of 0 restores a due cycle of 0, not the current cycle. The pending command below
    // differs: there the active flag decides, and an active command with delay 0 is due at once.
    s.irq_present_due = m.present_delay ? t + (uint64_t)m.present_delay : 0;
    std::memcpy(s.param_fifo, m.param_fifo, kFifoBytes), s.param_count = m.param_count;
    std::memcpy(s.response_fifo, m.response_fifo, kFifoBytes);
    s.response_read = m.response_read, s.response_count = m.response_count;

    // The ring collapses to slot 0.
    ring_clear();
    Slot& slot = s.ring[0];
    std::memcpy(slot.data, m.slot_data, kSlotBytes);
    // A count larger than the slot empties it, and a position past the count goes back to the
    // start. With a count of 100, position 100 is kept and 120 becomes 0.
    slot.count = m.slot_count > kSlotBytes ? 0 : m.slot_count;
    slot.pos = (m.slot_pos > slot.count || slot.count == 0) ? 0 : m.slot_pos;
    // The slot a waiting data-ready interrupt refers to is not stored. After the collapse above it
    // can only be slot 0.
    s.pending_dataready_slot = 0;
    s.pending_present_due = 0;

    std::memcpy(s.last_sector_buffer, m.last_buffer, kSlotBytes);
    s.last_sector_lba = m.last_lba, s.last_sector_size = m.last_size, s.last_sector_frame = m.last_frame;
    s.last_sector_mode = m.last_mode, s.last_sector_have_raw = m.last_have_raw;
    s.last_sector_raw_mode = m.last_raw_mode, s.last_sector_xa_file = m.last_file;
    s.last_sector_xa_channel = m.last_channel, s.last_sector_xa_submode = m.last_submode;
    s.last_sector_xa_coding = m.last_coding;
    s.seek_min = m.seek_min, s.seek_sec = m.seek_sec, s.seek_sect = m.seek_sect;
    s.setloc_lba = m.setloc_lba, s.setloc_seek_far = m.seek_far, s.reading = m.reading;
    // Not part of the section, so it is cleared; otherwise the value from before the load would
    // survive into the restored state.
    s.setloc_pending = 0;
    s.read_min = m.read_min, s.read_sec = m.read_sec, s.read_sect = m.read_sect;
    s.mode_reg = m.mode_reg, s.read_cmd = m.read_cmd, s.read_delay = m.read_delay;
    s.filter_file = m.filter_file, s.filter_channel = m.filter_channel, s.cd_muted = m.muted;
    s.cdda_playing = m.cdda_playing, s.cdda_track = m.cdda_track, s.cdda_lba = m.cdda_lba;
    s.cdda_delay = m.cdda_delay, s.cdda_data_end_pending = m.cdda_end, s.xa_data_end_pending = m.xa_end;
    s.cdda_sectors_played = m.cdda_played;
    s.xa_hist_l[0] = m.hist[0], s.xa_hist_l[1] = m.hist[1], s.xa_hist_r[0] = m.hist[2], s.xa_hist_r[1] = m.hist[3];
    s.xa_stream_file = m.xa_file, s.xa_stream_channel = m.xa_channel, s.xa_stream_coding = m.xa_coding;
    s.xa_stream_active = m.xa_active;
    g_disc_speed_divisor = m.divisor, g_game_divisor = m.game_divisor, g_instant_max_per_frame = m.instant_rate;
    s.pending.cmd = m.pending_cmd, s.pending.active = (uint32_t)m.pending_active;
    s.pending.due = m.pending_active ? t + (uint64_t)m.pending_delay : 0;
    s.pending.phase = (uint32_t)m.pending_phase;
    s.queued_cmd.cmd = m.queued_cmd;
    std::memcpy(s.queued_cmd.params, m.queued_params, kFifoBytes);
    s.queued_cmd.count = (uint32_t)m.queued_count, s.queued_cmd.queued = (uint32_t)m.queued_flag;
    s.pending_dataready = m.dataready, s.pending_dataready_stat = m.dataready_stat;
    // Derived rather than stored: the next sector's deadline exists only while reading with a
    // positive delay left.
    s.timing_next_due = (s.reading && s.read_delay > 0) ? t + (uint64_t)s.read_delay : 0;

    // A state saved with the lid open closes it a full lid period from now.
    lid_clear();
    if (g_iso) {
        // Both bits must be set: status 0x13 masks to 0x11 and gets a timed close, while a status
        // with just one of the two bits does not.
        if ((s.stat_reg & 0x11) == 0x11) {
            s.lid.open = 1;
            s.lid.close_cycle = t + kLidOpenCycles;
            s.lid.clear_shell = 1;
        } else if (s.stat_reg & STAT_SHELL_OPEN) {
            // Only the clear request is set here; no lid period is started.
            s.lid.clear_shell = 1;
        }
    }
}

// ---- Load acceleration ----
constexpr int kBoostVblanks = 180;
constexpr int32_t kDelayCap = 4096;
// Vblanks left in the boost, with 0 meaning off. The 180 it starts from last about three seconds
// at 60 Hz.
int32_t s_savestate_cd_boost_vblanks = 0;

bool post_load_probe_logging()
{
    // -1 means the environment has not been read yet. The answer is kept from the first call on,
    // so changing the variable later has no effect.
    static int cached = -1;
    if (cached < 0) {
        const char* v = std::getenv("PSX_POST_LOAD_PROBE");
        cached = v && v[0] == '1' ? 1 : 0;
    }
    return cached != 0;
}

// Pulls far deadlines in to at most kDelayCap cycles from now and never pushes one out, so it can
// be repeated on every vblank. A command due in 20000 cycles becomes due in 4096; one due in 1000
// is left alone.
void apply_caps(bool log)
{
    State& s = g_cd;
    const uint64_t t = now();
    if (s.pending.active && s.pending.due > t + kDelayCap) {
        if (log)
            std::fprintf(stderr, "cdrom: savestate clamped pending cmd=0x%02X delay %d -> %d\n", s.pending.cmd,
                         cycles_left(s.pending.due), kDelayCap);
        s.pending.due = t + kDelayCap;
    }
    // An active XA stream is exempt, so its sectors keep their normal read delay.
    if (s.reading && !s.xa_stream_active && s.read_delay > kDelayCap) {
        if (log) std::fprintf(stderr, "cdrom: savestate clamped read_delay %d -> %d\n", s.read_delay, kDelayCap);
        s.read_delay = kDelayCap;
        // The remaining delay and the absolute deadline describe the same event and must move
        // together.
        s.timing_next_due = t + kDelayCap;
    }
    // A due cycle of 0 never exceeds the limit, so this cannot create an interrupt where none was
    // waiting.
    if (s.irq_present_due > t + kDelayCap) s.irq_present_due = t + kDelayCap;
}

}  // namespace

}  // namespace cdrom

using namespace cdrom;

extern "C" {

uint32_t cdrom_snapshot_bytes(void) { return section_size(); }

void cdrom_snapshot_write(uint8_t* buffer)
{
    if (!buffer) return;
    capture(s_image);
    Writer w{buffer};
    emit(w, s_image);
}

// Checks a section without touching the live controller, but does overwrite the staging image,
// even when the answer is 0. A null buffer or a wrong size is refused before any byte is read.
int cdrom_snapshot_validate(const uint8_t* buffer, uint32_t size)
{
    if (!buffer || size != section_size()) return 0;
    Reader r{buffer};
    emit(r, s_image);
    return valid(s_image) ? 1 : 0;
}

int cdrom_snapshot_read(const uint8_t* buffer, uint32_t size)
{
    // Comes before validation, so the scheduler is told even if the section is then refused. The
    // controller itself changes only after validation succeeds.
    psx_devices_schedule_changed(PSX_SERVICE_CDROM);
    if (!cdrom_snapshot_validate(buffer, size)) return 0;
    apply(s_image);
    // The deadlines have just been replaced, so the service deadline has to be worked out again
    // from the new ones.
    pull_service_deadline();
    return 1;
}

// Rebuilds the read deadline from read_delay and the current cycle, by the same rule as apply().
// Unlike apply(), it starts no new lid period after clearing the lid.
void cdrom_resync_deadlines_after_restore(void)
{
    psx_devices_schedule_changed(PSX_SERVICE_CDROM);
    g_cd.timing_next_due = (g_cd.reading && g_cd.read_delay > 0) ? now() + (uint64_t)g_cd.read_delay : 0;
    lid_clear();
}

// Arms the boost and applies the caps at once rather than waiting for the next vblank. The caps
// come before the deadline is pulled, so that the shortened times are the ones scheduled.
void cdrom_accelerate_after_savestate(void)
{
    psx_devices_schedule_changed(PSX_SERVICE_CDROM);
    s_savestate_cd_boost_vblanks = kBoostVblanks;
    const bool log = post_load_probe_logging();
    apply_caps(log);
    pull_service_deadline();
    if (log) {
        std::fprintf(stderr, "cdrom: savestate boost armed for %d vblanks (delay cap %d)\n", kBoostVblanks, kDelayCap);
        std::fflush(stderr);
    }
}

// Meant to be called once per vblank. It repeats the caps because commands and reads begun since
// the last call may have set long delays again. The result is the count after this call: 179 on
// the first call after arming, 0 on the 180th and from then on.
int cdrom_savestate_boost_vblank(void)
{
    if (s_savestate_cd_boost_vblanks > 0) {
        apply_caps(false);
        pull_service_deadline();
        s_savestate_cd_boost_vblanks--;
    }
    return s_savestate_cd_boost_vblanks;
}

int cdrom_savestate_cd_wait_active(void)
{
    if (s_savestate_cd_boost_vblanks <= 0) return 0;
    const bool pending_future = g_cd.pending.active && g_cd.pending.due > now();
    // The conditional applies to the whole "or" expression. A command already due does not count
    // as waiting, and neither does a read that feeds an XA stream.
    return pending_future || (g_cd.reading && !g_cd.xa_stream_active) ? 1 : 0;
}

int cdrom_savestate_boost_vblanks_remaining(void) { return s_savestate_cd_boost_vblanks; }

}  // extern "C"
