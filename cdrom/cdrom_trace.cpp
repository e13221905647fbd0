// Diagnostics of the controller: the trace ring of every register access and
// event, the command and sector histories, the read-timing ring with its
// statistics, the debug state record and the two optional stderr logs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_diag.h"
#include "cdrom/cdrom_internal.h"
#include "debug/debug_server.h"
#include "frontend/netplay.h"
#include "platform/zero_pages.h"
#include "runtime/interrupts.h"
#include "runtime/translated_unit.h"
#include "runtime/video_timing.h"

namespace cdrom {

namespace {

// Rings are allocated on first use (zero pages until written).
CdromTraceEntry* s_trace = nullptr;
// Counts entries ever numbered, so it is also the next entry's number. An entry lives at its
// number modulo the ring size. Repeated laps advance the count before their entries are written.
uint64_t s_trace_seq = 0;
CdromCommandRecord* s_commands = nullptr;
uint64_t s_command_seq = 0;
CdromSectorRecord* s_sectors = nullptr;
uint64_t s_sector_seq = 0;
CdromTimingRecord* s_timing = nullptr;
uint64_t s_timing_total = 0;
// In these four, UINT64_MAX means no record: timing_at() refuses it because it is never below the
// total.
uint64_t s_timing_open_seq = UINT64_MAX;     // record of the sector just read
uint64_t s_timing_pending_seq = UINT64_MAX;  // record of the deferred INT1
uint64_t s_timing_next_irq_seq = UINT64_MAX; // record the next data INT1 belongs to
uint64_t s_timing_irq_seq = UINT64_MAX;      // record of the last set INT1
// Where the statistics window begins. A reset moves this mark and leaves the records in place.
uint64_t s_timing_reset_seq = 0;
uint64_t s_timing_reset_cycle = 0;

// Returns the ring, allocating it on the first call. The callers that write entries test for null
// and then record nothing; a later call tries the allocation again.
template <class T>
T* ring(T*& p, size_t n)
{
    if (!p) p = static_cast<T*>(Quarrin::alloc_zero_pages((size_t)n * sizeof(T)));
    return p;
}

// Only the first character counts: unset, empty, "0" and "01" are off, while "1" and even "no" are
// on.
bool env_on(const char* name)
{
    const char* v = std::getenv(name);
    return v && v[0] && v[0] != '0';
}

// Finds a record by number, or null if it was never opened or has been overwritten. The test
// against the total comes first so that the subtraction cannot wrap. A record exactly
// CDROM_TIMING_RECORDS old is still there; one older has lost its slot.
CdromTimingRecord* timing_at(uint64_t seq)
{
    if (!s_timing || seq >= s_timing_total || s_timing_total - seq > CDROM_TIMING_RECORDS) return nullptr;
    CdromTimingRecord* r = &s_timing[seq & (CDROM_TIMING_RECORDS - 1)];
    return r->seq == seq ? r : nullptr;
}

int32_t pending_left_at(uint64_t t) { return g_cd.pending.active ? cycles_left_at(g_cd.pending.due, t) : 0; }
int32_t pending_left() { return pending_left_at(now()); }

// Writes bytes as comma-separated hex, so 0x01 and 0xA0 become "01,a0", and "-" when there are
// none. At most kFifoBytes are shown.
void hex_list(char* out, size_t size, const uint8_t* b, int n)
{
    if (n <= 0 || !b) {
        std::snprintf(out, size, "-");
        return;
    }
    size_t at = 0;
    out[0] = 0;
    // The margin of 4 covers a comma, two digits and the terminator, so each snprintf() fits whole
    // and its result can be added to the position.
    for (int i = 0; i < n && i < kFifoBytes && at + 4 < size; i++)
        at += (size_t)std::snprintf(out + at, size - at, i ? ",%02x" : "%02x", b[i]);
}

}  // namespace

uint32_t frame_now() { return (uint32_t)s_frame_count; }

bool dma_trace_enabled()
{
    static const bool on = env_on("PSX_CD_DMA_TRACE");
    return on;
}

// An entry as made at guest cycle t, its number aside.
static void fill(CdromTraceEntry& e, char kind, int32_t value, int32_t value2, uint8_t extra, uint64_t t)
{
    // All but the pending command's remaining time is taken from the controller as it stands now,
    // whatever t is. Entries stamped with another cycle are therefore right only if the state has
    // not changed in between.
    const State& s = g_cd;
    const Slot& slot = s.ring[s.ring_read & (kSlots - 1)];
    e.value = value;
    e.value2 = value2;
    e.func = g_debug_current_func_addr;
    e.store_pc = g_debug_last_store_pc;
    e.frame = frame_now();
    e.i_stat = i_stat;
    e.kind = (uint8_t)kind;
    e.extra = extra;
    e.index_reg = s.index_reg;
    e.stat_reg = s.stat_reg;
    e.irq_enable = s.irq_enable;
    e.irq_flag = s.irq_flag;
    e.param_count = (uint8_t)s.param_count;
    e.response_read = (uint8_t)s.response_read;
    e.response_count = (uint8_t)s.response_count;
    e.unread = slot.unread() ? 1 : 0;
    e.request_reg = s.request_reg;
    e.mode_reg = s.mode_reg;
    e.pending_cmd = s.pending.cmd;
    e.pending_active = s.pending.active ? 1 : 0;
    e.reading = (uint8_t)s.reading;
    e.read_cmd = s.read_cmd;
    e.slot_pos = slot.pos;
    e.slot_count = slot.count;
    // Measured from t rather than from now, so an entry made for a later lap shows the time left
    // at that lap.
    e.pending_left = pending_left_at(t);
    e.read_delay = s.read_delay;
}

// Laps of register reads the lap skip repeated, numbered but not yet written:
// the ring's entries they cover are made when the ring is read. Each lap's
// entries are the first lap's but for their number and the cycles left to a
// pending command, which stood still meanwhile.
namespace {

// One batch of repeated laps: m reads per lap, laps repeats, step cycles between them. first and
// cycle hold the first repeat, and every later one is worked out from it. The batch owns the
// numbers from first_seq up to, but not including, first_seq + laps * m.
struct RepeatRun {
    uint64_t first_seq, laps, step;
    uint32_t m;
    CdromTraceEntry first[8];
    uint64_t cycle[8];
    bool pending;
    uint64_t due;
};
// The batches form a circular queue ordered by entry number, which lets new_run() stop at the
// first one still inside the ring.
constexpr uint32_t kRuns = 256;
RepeatRun s_runs[kRuns];  // oldest at s_run_head
uint32_t s_run_head = 0, s_run_count = 0;

}  // namespace

// The ring's oldest entry number while `total` entries are numbered.
static uint64_t oldest_kept(uint64_t total) { return total > CDROM_TRACE_ENTRIES ? total - CDROM_TRACE_ENTRIES : 0; }

// A run's entries still inside the ring, into it.
static void write_run(const RepeatRun& run, CdromTraceEntry* r)
{
    constexpr uint64_t kMask = CDROM_TRACE_ENTRIES - 1;
    const uint64_t oldest = oldest_kept(s_trace_seq), end = run.first_seq + run.laps * run.m;
    // Starts at the oldest number the ring still keeps. Slots of earlier entries may already hold
    // newer ones, and writing a batch late must not overwrite those.
    for (uint64_t seq = run.first_seq > oldest ? run.first_seq : oldest; seq < end; seq++) {
        // Splits the offset into a lap and a place within it. For m = 3 and first_seq = 100, entry
        // 107 has offset 7, so it is lap 2, read 1: a copy of first[1] timed at cycle[1] + 2 *
        // step.
        const uint64_t at = seq - run.first_seq, j = at / run.m;
        const uint32_t i = (uint32_t)(at % run.m);
        CdromTraceEntry& e = r[seq & kMask];
        e = run.first[i];
        e.seq = seq;
        // Uses the due cycle saved with the batch, since the live command may have finished or
        // been replaced by the time the ring is read.
        e.pending_left = run.pending ? cycles_left_at(run.due, run.cycle[i] + j * run.step) : 0;
    }
}

// Every run, oldest first.
static void write_runs()
{
    // The ring is allocated only if there is something to write. If that fails, the batches are
    // dropped along with their entries, and the queue is emptied either way.
    CdromTraceEntry* r = s_run_count ? ring(s_trace, CDROM_TRACE_ENTRIES) : nullptr;
    for (uint32_t k = 0; r && k < s_run_count; k++) write_run(s_runs[(s_run_head + k) % kRuns], r);
    s_run_head = s_run_count = 0;
}

// Room for one more run once `total` entries are numbered: runs the ring has
// wrapped past are dropped (newer entries cover all their slots); if none
// has, the oldest is written.
static RepeatRun& new_run(uint64_t total)
{
    while (s_run_count) {
        const RepeatRun& o = s_runs[s_run_head];
        // The end of a batch is exclusive, so one ending exactly at the oldest kept number has no
        // entry left and is dropped. Later batches have higher numbers, so the first survivor ends
        // the search.
        if (o.first_seq + o.laps * o.m > oldest_kept(total)) break;
        s_run_head = (s_run_head + 1) % kRuns;
        s_run_count--;
    }
    // Reached only if every batch in the queue still has entries that will remain in the ring.
    // Writing out the oldest frees its place without losing them.
    if (s_run_count == kRuns) {
        if (CdromTraceEntry* r = ring(s_trace, CDROM_TRACE_ENTRIES)) write_run(s_runs[s_run_head], r);
        s_run_head = (s_run_head + 1) % kRuns;
        s_run_count--;
    }
    // Hands out the place after the newest batch and counts it at once. It still holds old
    // contents, so the caller must fill in every field before the batches are next written.
    return s_runs[(s_run_head + s_run_count++) % kRuns];
}

// An entry as made at guest cycle t.
static void trace_at(char kind, int32_t value, int32_t value2, uint8_t extra, uint64_t t)
{
    CdromTraceEntry* r = ring(s_trace, CDROM_TRACE_ENTRIES);
    if (!r) return;
    CdromTraceEntry& e = r[s_trace_seq & (CDROM_TRACE_ENTRIES - 1)];
    // The number is taken only once the ring exists, so a failed allocation does not use up
    // numbers.
    e.seq = s_trace_seq++;
    fill(e, kind, value, value2, extra, t);
}

void trace_cdrom(char kind, int32_t value, int32_t value2, uint8_t extra) { trace_at(kind, value, value2, extra, now()); }

void record_command_history(char kind, uint8_t cmd, const uint8_t* params, int count)
{
    CdromCommandRecord* r = ring(s_commands, CDROM_COMMAND_HISTORY);
    if (!r) return;
    CdromCommandRecord& e = r[s_command_seq & (CDROM_COMMAND_HISTORY - 1)];
    // The slot may hold an older command; clearing it keeps stale parameter and response bytes
    // from showing behind shorter new ones.
    std::memset(&e, 0, sizeof e);
    const State& s = g_cd;
    e.seq = s_command_seq++;
    e.cycle = now();
    e.frame = frame_now();
    e.func = g_debug_current_func_addr;
    e.store_pc = g_debug_last_store_pc;
    e.i_stat = i_stat;
    e.kind = (uint8_t)kind;
    e.cmd = cmd;
    // Clamped before the copy, so a negative count copies nothing and a large one stops at the
    // size of the FIFO. With null params the count is still recorded, but the bytes stay zero.
    e.param_count = (uint8_t)std::clamp(count, 0, kFifoBytes);
    if (params) std::memcpy(e.params, params, e.param_count);
    e.stat_reg = s.stat_reg;
    e.request_reg = s.request_reg;
    e.irq_enable = s.irq_enable;
    e.irq_flag = s.irq_flag;
    e.mode_reg = s.mode_reg;
    e.setloc_min = s.seek_min;
    e.setloc_sec = s.seek_sec;
    e.setloc_sect = s.seek_sect;
    e.read_min = (uint8_t)s.read_min;
    e.read_sec = (uint8_t)s.read_sec;
    e.read_sect = (uint8_t)s.read_sect;
    e.read_cmd = s.read_cmd;
    e.reading = s.reading ? 1 : 0;
    e.pending_cmd = s.pending.cmd;
    e.pending_active = s.pending.active ? 1 : 0;
    e.queued_cmd = s.queued_cmd.cmd;
    e.queued = s.queued_cmd.queued ? 1 : 0;
    e.response_count = (uint8_t)std::clamp(s.response_count, 0, kFifoBytes);
    std::memcpy(e.response, s.response_fifo, e.response_count);
}

void record_sector(int32_t lba, int32_t bytes, bool delivered, bool xa_decoded, bool xa_audio, const uint8_t* data,
                   bool have_raw, uint8_t sector_mode, const uint8_t* sub)
{
    CdromSectorRecord* r = ring(s_sectors, CDROM_SECTOR_HISTORY);
    if (!r) return;
    CdromSectorRecord& e = r[s_sector_seq & (CDROM_SECTOR_HISTORY - 1)];
    const State& s = g_cd;
    e.seq = s_sector_seq++;
    e.lba = lba;
    // A sector that was not delivered is recorded with kUserBytes, whatever size was passed in.
    e.bytes = delivered ? bytes : kUserBytes;
    e.frame = (int32_t)frame_now();
    e.mode_reg = s.mode_reg;
    e.have_raw = have_raw ? 1 : 0;
    e.sector_mode = sector_mode;
    // sub is read unconditionally, even if have_raw is false, so the caller must always supply a
    // full subheader.
    std::memcpy(e.subheader, sub, sizeof e.subheader);
    e.delivered = delivered ? 1 : 0;
    e.xa_decoded = xa_decoded ? 1 : 0;
    e.xa_audio = xa_audio ? 1 : 0;
    e.kept = CDROM_SECTOR_KEEP;
    // Always copies CDROM_SECTOR_KEEP bytes regardless of the size recorded above, so data must be
    // at least that long.
    std::memcpy(e.data, data, CDROM_SECTOR_KEEP);
}

void trace_clear_all()
{
    // Waiting batches go first. They hold numbers from before the reset and would otherwise be
    // written into the emptied ring later. The read-timing ring is not cleared here.
    s_run_head = s_run_count = 0;
    if (s_trace) Quarrin::zero_fill(s_trace, sizeof(CdromTraceEntry) * CDROM_TRACE_ENTRIES);
    s_trace_seq = 0;
    if (s_commands) Quarrin::zero_fill(s_commands, sizeof(CdromCommandRecord) * CDROM_COMMAND_HISTORY);
    s_command_seq = 0;
    if (s_sectors) Quarrin::zero_fill(s_sectors, sizeof(CdromSectorRecord) * CDROM_SECTOR_HISTORY);
    s_sector_seq = 0;
}

// ---- Read timing ----

void timing_open(uint64_t due, int32_t lba)
{
    // Starts a record for the sector being serviced. The usual course is timing_open(), then
    // timing_stamp_set() when its INT1 is set, then timing_stamp_raise(). A deferred interrupt
    // goes through timing_defer() and timing_promote_deferred() before it is set.
    CdromTimingRecord* r = ring(s_timing, CDROM_TIMING_RECORDS);
    if (!r) return;
    CdromTimingRecord& e = r[s_timing_total & (CDROM_TIMING_RECORDS - 1)];
    // Resets the flags as well, which the stamp functions rely on to tell whether a time has been
    // taken.
    e = CdromTimingRecord{};
    e.seq = s_timing_total;
    e.due_cycle = due;
    e.service_cycle = now();
    e.frame = frame_now();
    e.lba = lba;
    // By default the next data interrupt belongs to this sector. Only promoting a deferred one
    // points it elsewhere.
    s_timing_open_seq = s_timing_next_irq_seq = s_timing_total++;
}

void timing_flag(uint8_t flags)
{
    // Does nothing if no record has been opened or the record has left the ring.
    if (CdromTimingRecord* r = timing_at(s_timing_open_seq)) r->flags |= flags;
}

// The sector was delivered but its interrupt has to wait. Its record is remembered separately,
// because timing_open() may move on to another sector before the interrupt is set.
void timing_defer()
{
    timing_flag(CDROM_TIMING_DELIVERED | CDROM_TIMING_PENDED);
    s_timing_pending_seq = s_timing_open_seq;
}

void timing_mark_deferred_lost()
{
    // Marks the sector whose deferred interrupt was lost, not the one read most recently.
    if (CdromTimingRecord* r = timing_at(s_timing_pending_seq)) r->flags |= CDROM_TIMING_LOST;
}

// Points the next stamp back at the deferred sector. Without this its interrupt would be credited
// to the sector opened last.
void timing_promote_deferred() { s_timing_next_irq_seq = s_timing_pending_seq; }

void timing_stamp_set()
{
    CdromTimingRecord* r = timing_at(s_timing_next_irq_seq);
    // Only the first set counts, so setting the interrupt again cannot stretch the measured delay.
    if (!r || (r->flags & CDROM_TIMING_SET)) return;
    r->set_cycle = now();
    r->flags |= CDROM_TIMING_SET;
    // Remembered apart from the next-interrupt record, so that the raise is still credited to this
    // sector if another one is opened in between.
    s_timing_irq_seq = s_timing_next_irq_seq;
}

void timing_stamp_raise()
{
    CdromTimingRecord* r = timing_at(s_timing_irq_seq);
    // Like the set stamp, this keeps the first time and ignores repeats.
    if (!r || (r->flags & CDROM_TIMING_RAISED)) return;
    r->raise_cycle = now();
    r->flags |= CDROM_TIMING_RAISED;
}

// ---- Standard-error logs ----

void bisect_read_start_log(int32_t first_delay)
{
    // Evaluated on the first call only; afterwards the log costs one test.
    static const bool on = env_on("PSX_RB_CD_BISECT");
    if (!on) return;
    const State& s = g_cd;
    std::fprintf(stderr,
                 "quarrin: rb cd-bisect ReadN-arm cyc=%llu csv=%u rd0=%d mode=%02x div=%d cmd=%02x lba=%d "
                 "seek=%02d:%02d:%02d irq_f=%02x present_d=%d\n",
                 (unsigned long long)now(), interrupts_get_cycles_since_vblank(), first_delay, s.mode_reg,
                 g_disc_speed_divisor, s.read_cmd, msf_to_lba(s.read_min, s.read_sec, s.read_sect), s.read_min,
                 s.read_sec, s.read_sect, s.irq_flag, cycles_left(s.irq_present_due));
    std::fflush(stderr);
}

void cd_bisect_cmd_log(const char* tag, uint8_t cmd, const uint8_t* params, int count)
{
    // Checked before any formatting, so commands cost almost nothing while the netplay log is
    // inactive.
    if (!psx_netplay_cd_bisect_active()) return;
    const State& s = g_cd;
    char p[64], r[64];
    hex_list(p, sizeof p, params, count);
    hex_list(r, sizeof r, s.response_fifo, s.response_count);
    // The track count is looked up only for command 0x13 and the track position only for 0x14.
    // Other commands print 0 and -1 in those fields.
    std::fprintf(stderr,
                 "quarrin: rb cd-cmd %s sim=%u cyc=%llu csv=%u cmd=%02x n=%d params=%s stat=%02x rn=%d resp=%s "
                 "irq_f=%02x mode=%02x reading=%d pend=%d/%d pend_cmd=%02x seek=%02d:%02d:%02d lba=%d "
                 "rMSF=%02d:%02d:%02d tracks=%d td_lba=%d resim=%d\n",
                 tag, psx_netplay_sim_tick(), (unsigned long long)now(), interrupts_get_cycles_since_vblank(), cmd,
                 count, p, s.stat_reg, s.response_count, r, s.irq_flag, s.mode_reg, s.reading,
                 s.pending.active ? 1 : 0, pending_left(), s.pending.cmd, s.seek_min, s.seek_sec, s.seek_sect,
                 s.setloc_lba, s.read_min, s.read_sec, s.read_sect, cmd == 0x13 ? bisect_log_tracks() : 0,
                 cmd == 0x14 ? bisect_log_td_lba() : -1, psx_netplay_is_resimulating());
    std::fflush(stderr);
}

}  // namespace cdrom

using namespace cdrom;

extern "C" {

// Records laps further repeats of m reads, where cycle holds the times of the lap before them and
// each repeat comes step cycles later. A read at cycle 1000 with step 50 and 3 laps is recorded at
// 1050, 1100 and 1150. The controller's state must have stood still meanwhile, as each entry takes
// it from the present.
void cdrom_trace_repeat_reads(const uint32_t* addr, const uint32_t* value, const uint64_t* cycle, uint32_t m,
                              uint64_t laps, uint64_t step)
{
    if (m == 0 || laps == 0) return;
    // A batch has room for 8 reads per lap, so longer laps take the slow path with one ring write
    // per read.
    if (m > 8) {  // not a poll's lap: written at once
        for (uint64_t j = 1; j <= laps; j++)
            for (uint32_t i = 0; i < m; i++) trace_at('R', (int32_t)addr[i], (int32_t)value[i], 1, cycle[i] + j * step);
        return;
    }
    // The total passed in already includes the new entries, so batches that these will push out of
    // the ring are dropped first. s_trace_seq itself must not advance until the batch is filled
    // in.
    RepeatRun& run = new_run(s_trace_seq + laps * m);
    run.first_seq = s_trace_seq;
    run.laps = laps;
    run.step = step;
    run.m = m;
    for (uint32_t i = 0; i < m; i++) {
        // Saved as the first repeat, one step after the given lap. That is why write_run() counts
        // laps from 0 while the loop above counts from 1.
        run.cycle[i] = cycle[i] + step;
        fill(run.first[i], 'R', (int32_t)addr[i], (int32_t)value[i], 1, run.cycle[i]);
    }
    run.pending = g_cd.pending.active != 0;
    run.due = g_cd.pending.due;
    // Reserves the numbers now, so entries traced afterwards follow the batch even though its own
    // are not written yet.
    s_trace_seq += laps * m;
}

uint64_t cdrom_trace_count(void) { return s_trace_seq; }

uint64_t cdrom_debug_get_trace(const CdromTraceEntry** out)
{
    // Must run before the ring is handed out, or the slots of repeated laps would still show older
    // entries.
    write_runs();
    if (out) *out = ring(s_trace, CDROM_TRACE_ENTRIES);
    // The total ever numbered, not the number held. The reader finds entry n at n modulo the ring
    // size, and only the last CDROM_TRACE_ENTRIES are present.
    return s_trace_seq;
}

uint64_t cdrom_debug_get_command_history(const CdromCommandRecord** out)
{
    if (out) *out = ring(s_commands, CDROM_COMMAND_HISTORY);
    return s_command_seq;
}

uint64_t cdrom_debug_get_sector_history(const CdromSectorRecord** out)
{
    if (out) *out = ring(s_sectors, CDROM_SECTOR_HISTORY);
    return s_sector_seq;
}

void cdrom_debug_clear_trace(void)
{
    // Without this, a batch numbered before the clear would put its entries back when the trace is
    // next read.
    s_run_head = s_run_count = 0;
    if (s_trace) Quarrin::zero_fill(s_trace, sizeof(CdromTraceEntry) * CDROM_TRACE_ENTRIES);
    s_trace_seq = 0;
}

void cdrom_debug_clear_command_history(void)
{
    if (s_commands) Quarrin::zero_fill(s_commands, sizeof(CdromCommandRecord) * CDROM_COMMAND_HISTORY);
    s_command_seq = 0;
}

void cdrom_debug_clear_sector_history(void)
{
    if (s_sectors) Quarrin::zero_fill(s_sectors, sizeof(CdromSectorRecord) * CDROM_SECTOR_HISTORY);
    s_sector_seq = 0;
}

void cdrom_debug_snapshot(CdromDebugState* out)
{
    if (!out) return;
    // Any field not assigned below, and any padding, reads as zero rather than as the caller's old
    // memory.
    std::memset(out, 0, sizeof *out);
    const State& s = g_cd;
    // The slot fields describe only the slot at the read position, not the whole ring.
    const Slot& slot = s.ring[s.ring_read & (kSlots - 1)];
    out->trace_seq = s_trace_seq;
    out->index_reg = s.index_reg;
    out->stat_reg = s.stat_reg;
    out->request_reg = s.request_reg;
    out->irq_enable = s.irq_enable;
    out->irq_flag = s.irq_flag;
    out->mode_reg = s.mode_reg;
    out->setloc_min = s.seek_min;
    out->setloc_sec = s.seek_sec;
    out->setloc_sect = s.seek_sect;
    out->pending_cmd = s.pending.cmd;
    out->queued_cmd = s.queued_cmd.cmd;
    out->queued = s.queued_cmd.queued ? 1 : 0;
    out->queued_param_count = (uint8_t)s.queued_cmd.count;
    out->has_disc = cdrom_has_disc();
    out->param_count = s.param_count;
    out->response_read = s.response_read;
    out->response_count = s.response_count;
    out->slot_pos = slot.pos;
    out->slot_unread = slot.unread() ? 1 : 0;
    out->slot_count = slot.count;
    out->reading = s.reading;
    out->read_min = s.read_min;
    out->read_sec = s.read_sec;
    out->read_sect = s.read_sect;
    out->read_cmd = s.read_cmd;
    out->filter_file = s.filter_file;
    out->filter_channel = s.filter_channel;
    out->cd_muted = s.cd_muted;
    out->read_delay = s.read_delay;
    out->irq_present_left = cycles_left(s.irq_present_due);
    out->pending_active = s.pending.active ? 1 : 0;
    out->pending_left = pending_left();
    out->pending_phase = (int32_t)s.pending.phase;
    out->disc_speed_divisor = g_disc_speed_divisor;
    out->i_stat = i_stat;
    out->last_sector_lba = s.last_sector_lba;
    out->last_sector_size = s.last_sector_size;
    out->last_sector_frame = s.last_sector_frame;
    out->last_sector_mode = s.last_sector_mode;
    out->last_sector_have_raw = s.last_sector_have_raw;
    out->int1_pended = g_counters.int1_pended;
    out->int1_lost = g_counters.int1_lost;
    out->ring_starved = g_counters.ring_starved;
    out->ring_dropped = g_counters.ring_dropped;
    out->accel_consumer_waits = g_counters.accel_consumer_waits;
    out->accel_consumer_wait_cycles = g_counters.accel_consumer_wait_cycles;
    out->pending_dataready = s.pending_dataready;
}

// Copies part of the last sector and returns how many bytes it copied. info is filled in even when
// nothing is copied, so a caller can pass a null dst to ask for the details alone.
uint32_t cdrom_debug_copy_last_sector(uint32_t offset, uint32_t length, uint8_t* dst, CdromLastSectorInfo* info)
{
    const State& s = g_cd;
    if (info) {
        const Slot& slot = s.ring[s.ring_read & (kSlots - 1)];
        info->slot_unread = slot.unread() ? 1 : 0;
        info->slot_pos = slot.pos;
        info->slot_count = slot.count;
        info->last_sector_lba = s.last_sector_lba;
        info->last_sector_size = s.last_sector_size;
        info->last_sector_frame = s.last_sector_frame;
        info->last_sector_mode = s.last_sector_mode;
        info->last_sector_have_raw = s.last_sector_have_raw;
    }
    const uint32_t size = (uint32_t)std::clamp(s.last_sector_size, 0, kSlotBytes);
    // Refusing an offset at or past the end also keeps the unsigned subtraction below from
    // wrapping.
    if (!dst || size == 0 || offset >= size) return 0;
    // A request running past the end is shortened: with 2048 bytes held, offset 2000 and length
    // 100 copy 48.
    const uint32_t n = std::min(length, size - offset);
    std::memcpy(dst, s.last_sector_buffer + offset, n);
    return n;
}

void cdrom_timing_reset(void)
{
    // Old records stay readable by number. The statistics skip them because their loop starts no
    // earlier than this mark.
    s_timing_reset_seq = s_timing_total;
    s_timing_reset_cycle = now();
    probe_reset();
}

uint64_t cdrom_timing_total(void) { return s_timing_total; }

// Returns 0 for a number not yet used or already overwritten. out may be null to ask only whether
// the record is still there.
int cdrom_timing_record(uint64_t seq, CdromTimingRecord* out)
{
    const CdromTimingRecord* r = timing_at(seq);
    if (!r) return 0;
    if (out) *out = *r;
    return 1;
}

int cdrom_timing_stats_json(char* buffer, size_t size)
{
    if (!buffer || size < 1) return 0;
    using ull = unsigned long long;
    const uint64_t total = s_timing_total;
    const uint64_t records = total - s_timing_reset_seq;
    // Records opened since the reset that the ring no longer holds: ten more than its size gives
    // 10, and exactly its size gives 0.
    const uint64_t dropped = records >= CDROM_TIMING_RECORDS ? records - CDROM_TIMING_RECORDS : 0;
    // The window starts at the reset or at the oldest record kept, whichever is later.
    const uint64_t first =
        std::max<uint64_t>(s_timing_reset_seq, total >= CDROM_TIMING_RECORDS ? total - CDROM_TIMING_RECORDS : 0);
    uint64_t data = 0, exact = 0, early = 0, late = 0, late_sum = 0, late_max = 0, bins[5] = {};
    uint64_t armed = 0, arm_sum = 0, arm_max = 0, exposed = 0, exp_sum = 0, exp_max = 0, over = 0;
    uint64_t pended = 0, lost = 0, dma = 0, earliest_due = UINT64_MAX, latest_service = 0;
    for (uint64_t q = first; q < total; q++) {
        const CdromTimingRecord* r = timing_at(q);
        // Sectors never marked as delivered stay out of every figure below, though they still
        // count in "records".
        if (!r || !(r->flags & CDROM_TIMING_DELIVERED)) continue;
        data++;
        earliest_due = std::min(earliest_due, r->due_cycle);
        latest_service = std::max(latest_service, r->service_cycle);
        // Tested before subtracting, because the cycles are unsigned and an early service would
        // look like an enormous delay.
        if (r->service_cycle < r->due_cycle) {
            early++;
        } else {
            const uint64_t l = r->service_cycle - r->due_cycle;
            if (l == 0) {
                exact++;
                bins[0]++;
            } else {
                late++;
                late_sum += l;
                late_max = std::max(late_max, l);
                // Bin 0 holds exact services. Otherwise the upper limits are inclusive: 64 cycles
                // late goes in bin 1, 65 in bin 2, 5000 in bin 3 and 5001 in bin 4.
                bins[l <= 64 ? 1 : l <= 1024 ? 2 : l <= 5000 ? 3 : 4]++;
            }
        }
        if (r->flags & CDROM_TIMING_SET) {
            // Both delays are measured from the service of the sector, not from its due cycle, so
            // a late service does not add to them.
            const uint64_t d = r->set_cycle - r->service_cycle;
            armed++;
            arm_sum += d;
            arm_max = std::max(arm_max, d);
        }
        if (r->flags & CDROM_TIMING_RAISED) {
            const uint64_t d = r->raise_cycle - r->service_cycle;
            exposed++;
            exp_sum += d;
            exp_max = std::max(exp_max, d);
            // Counts interrupts that took longer than a whole sector at single speed to be raised.
            if (d > (uint64_t)kSingleSpeedPeriod) over++;
        }
        if (r->flags & CDROM_TIMING_PENDED) pended++;
        if (r->flags & CDROM_TIMING_LOST) lost++;
        if (r->flags & CDROM_TIMING_DMA) dma++;
    }
    // The inner minimum makes the span 0 instead of wrapping when every sector was serviced before
    // the earliest due cycle.
    const uint64_t span = data ? latest_service - std::min(earliest_due, latest_service) : 0;
    uint64_t upper = 0;
    // Sums all the probes, including those reported one by one below.
    for (int p = 0; p < PROBE_COUNT; p++) upper += probe_cycles((Probe)p);
    // Writes the members without enclosing braces, so the caller places them inside an object. The
    // result is snprintf()'s: the length the full text needs, so a value of size or more means the
    // output was cut short. Averages are whole cycles, and 0 when nothing was counted.
    return std::snprintf(
        buffer, size,
        "\"stream_starts\":%llu,\"records\":%llu,\"dropped\":%llu,\"data_sectors\":%llu,\"schedule_exact\":%llu,"
        "\"schedule_early\":%llu,\"schedule_late\":%llu,\"late_cycles_avg\":%llu,\"late_cycles_max\":%llu,"
        "\"late_bins\":[%llu,%llu,%llu,%llu,%llu],\"irq_armed\":%llu,\"arm_delay_avg\":%llu,\"arm_delay_max\":%llu,"
        "\"intc_exposed\":%llu,\"exposure_delay_avg\":%llu,\"exposure_delay_max\":%llu,"
        "\"exposure_over_1x_sector\":%llu,\"pended\":%llu,\"lost\":%llu,\"dma_refills\":%llu,"
        "\"data_span_cycles\":%llu,\"window_cycles\":%llu,\"read_start_count\":%llu,\"read_start_cycles\":%llu,"
        "\"pause_count\":%llu,\"pause_cycles\":%llu,\"seek_count\":%llu,\"seek_cycles\":%llu,"
        "\"motor_count\":%llu,\"motor_cycles\":%llu,\"stop_count\":%llu,\"stop_cycles\":%llu,"
        "\"latency_upper_cycles\":%llu",
        (ull)stream_starts(), (ull)records, (ull)dropped, (ull)data, (ull)exact, (ull)early, (ull)late,
        (ull)(late ? late_sum / late : 0), (ull)late_max, (ull)bins[0], (ull)bins[1], (ull)bins[2], (ull)bins[3],
        (ull)bins[4], (ull)armed, (ull)(armed ? arm_sum / armed : 0), (ull)arm_max, (ull)exposed,
        (ull)(exposed ? exp_sum / exposed : 0), (ull)exp_max, (ull)over, (ull)pended, (ull)lost, (ull)dma,
        (ull)span, (ull)(now() - s_timing_reset_cycle), (ull)probe_count(PROBE_READ),
        (ull)probe_cycles(PROBE_READ), (ull)probe_count(PROBE_PAUSE), (ull)probe_cycles(PROBE_PAUSE),
        (ull)probe_count(PROBE_SEEK), (ull)probe_cycles(PROBE_SEEK), (ull)probe_count(PROBE_MOTOR),
        (ull)probe_cycles(PROBE_MOTOR), (ull)probe_count(PROBE_STOP), (ull)probe_cycles(PROBE_STOP), (ull)upper);
}

}  // extern "C"
