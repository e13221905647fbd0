// State and steps shared by the controller's source files; not for other modules.
#pragma once
#include <cstdint>

#include "cdrom/iso_interface.h"
#include "runtime/cycles.h"

namespace cdrom {

constexpr int kFifoBytes = 16;
constexpr int kSlots = 8;
constexpr int kSlotBytes = 2340;
constexpr int kUserBytes = 2048;
constexpr int kRawBytes = 2352;
constexpr uint32_t kPresentDelay = 5000;       // interrupt to interrupt-controller request
constexpr uint32_t kDeferredInt1Delay = 500;   // deferred INT1 after the acknowledge
constexpr int32_t kFrameCycles = 564480;       // one NTSC video frame
constexpr int32_t kSingleSpeedPeriod = 451584; // one sector at single speed
constexpr int32_t kMinPeriod = 500;
constexpr uint64_t kLidOpenCycles = 67737600;  // two seconds

// Status bits.
enum : uint8_t {
    STAT_ERROR = 0x01,
    STAT_MOTOR = 0x02,
    STAT_ID_ERROR = 0x08,
    STAT_SHELL_OPEN = 0x10,
    STAT_READING = 0x20,
    STAT_SEEKING = 0x40,
    STAT_PLAYING = 0x80,
};
// Mode bits.
enum : uint8_t {
    MODE_AUTOPAUSE = 0x02,
    MODE_REPORT = 0x04,
    MODE_FILTER = 0x08,
    MODE_WHOLE_SECTOR = 0x20,
    MODE_XA = 0x40,
    MODE_DOUBLE = 0x80,
    MODE_STREAMING = 0x68,  // XA, whole sector, filter
};

struct Slot {
    uint8_t data[kSlotBytes];
    int32_t count;
    int32_t pos;
    bool unread() const { return count > 0 && pos < count; }
};

struct Pending {
    uint8_t cmd;
    uint32_t active;
    uint32_t phase;
    uint64_t due;
};

struct Queued {
    uint8_t cmd;
    uint8_t params[kFifoBytes];
    uint32_t count;
    uint32_t queued;
};

struct Lid {
    uint64_t close_cycle;
    uint8_t open;
    uint8_t clear_shell;
};

// Everything the savestate section covers, and the rest of the controller's
// guest-visible state, in one record (a restore stages a copy).
struct State {
    // Registers and FIFOs.
    uint8_t index_reg, stat_reg, mode_reg, request_reg, irq_enable, irq_flag;
    uint8_t param_fifo[kFifoBytes];
    int32_t param_count;
    uint8_t response_fifo[kFifoBytes];
    int32_t response_read, response_count;
    Queued queued_cmd;
    Pending pending;
    uint64_t irq_present_due;
    int32_t intc_request_latched, irq_generation, intc_latched_generation;
    uint64_t pending_present_due;
    // Positions.
    uint8_t seek_min, seek_sec, seek_sect;
    int32_t setloc_lba;
    uint8_t setloc_pending;
    int32_t setloc_seek_far;
    int32_t read_min, read_sec, read_sect;
    int32_t reading;
    uint8_t read_cmd;
    uint8_t filter_file, filter_channel, cd_muted;
    uint8_t cd_pending_vol[4], cd_decode_vol[4];
    Lid lid;
    int32_t lid_irq_pending;
    // Sector ring and read stream.
    Slot ring[kSlots];
    int32_t ring_write, ring_read;
    int32_t read_delay;
    uint64_t timing_next_due;
    uint8_t pending_dataready, pending_dataready_stat;
    int32_t pending_dataready_slot;
    int32_t accel_block_accum;
    int32_t last_sector_lba, last_sector_size, last_sector_frame;
    uint8_t last_sector_buffer[kSlotBytes];
    uint8_t last_sector_mode, last_sector_have_raw, last_sector_raw_mode;
    uint8_t last_sector_xa_file, last_sector_xa_channel, last_sector_xa_submode, last_sector_xa_coding;
    // Audio.
    int32_t xa_stream_active;
    uint8_t xa_stream_file, xa_stream_channel, xa_stream_coding;
    int32_t xa_hist_l[2], xa_hist_r[2];
    int32_t xa_data_end_pending;
    int32_t cdda_playing, cdda_track, cdda_lba, cdda_delay, cdda_data_end_pending;
    uint64_t cdda_sectors_played;

    Slot& slot() { return ring[ring_read & (kSlots - 1)]; }
};

extern State g_cd;
extern iso_handle g_iso;

inline uint64_t now() { return psx_cycle_count; }
inline uint8_t to_bcd(int v) { return (uint8_t)(((v / 10) % 10) << 4 | (v % 10)); }
inline int from_bcd(uint8_t b) { return (b >> 4) * 10 + (b & 15); }
inline int32_t msf_to_lba(int m, int s, int f) { return (m * 60 + s) * 75 + f - 150; }
// Cycles left until `due` (0 when none or passed), at most 0x7FFFFFFF.
inline int32_t cycles_left_at(uint64_t due, uint64_t t)
{
    if (!due || due <= t) return 0;
    const uint64_t d = due - t;
    return d > 0x7FFFFFFFu ? 0x7FFFFFFF : (int32_t)d;
}
inline int32_t cycles_left(uint64_t due) { return cycles_left_at(due, now()); }

// ---- Interrupt protocol (cdrom_irq.cpp) ----
void response_clear();
void response_push(uint8_t b);
void respond(const uint8_t* bytes, int n, uint8_t type);  // clear, fill, set_irq
void respond_stat(uint8_t type);                           // [stat_reg]
void set_irq(uint8_t type);
void set_data_irq();  // INT1 for a delivered sector: stamps its timing record
void present_cdrom_irq();
void present_lid_open_irq_if_ready();
void trace_masked_irq();
void run_queued_if_idle();
void irq_protocol_reset();
// The catch-up loop's deadline was set before this change of schedule; pull
// it in when the drive's next event now comes sooner.
void pull_service_deadline();

// ---- Commands (cdrom_commands.cpp) ----
void exec_command(uint8_t cmd);
void process_pending();
void stop_everything();
void lid_step();
int bisect_log_tracks();      // GetTN's track count for the command log line
int32_t bisect_log_td_lba();  // GetTD's LBA, -1 otherwise

// ---- Read stream and sectors (cdrom_read.cpp) ----
void start_read_stream(uint8_t cmd);
void end_read_stream();  // flags, delay and deferred INT1; not the status byte
int read_sector_at(int m, int s, int f);
void advance_read_position();
void ring_clear();
int32_t read_period();
int32_t read_base_period();
void note_starved_if_exhausted();
void note_unreadable(int32_t lba);  // counted; the first one of a run is reported

// ---- Audio (cdrom_xa.cpp) ----
void xa_reset();
void end_cdda_play();
void start_cdda_play(int track, int32_t lba);
void cdda_step(uint32_t elapsed);
// Routes one sector: decodes an eligible XA sector; returns whether it is
// delivered as data. `raw` is null without a raw sector.
bool xa_route_sector(const uint8_t* raw, int32_t lba, bool* decoded, bool* xa_audio);
void apply_volume(int16_t* frames, int count);

// ---- Warm routes (cdrom_warm_route.cpp) ----
void warm_route_match(int32_t lba);
void warm_route_reset_matcher();
void warm_route_clear_all();
bool warm_route_active();
int32_t warm_route_rate();
void warm_route_note_sector();
void warm_route_note_wait(uint32_t cycles);

// ---- Disc (cdrom_disc.cpp) ----
void disc_mount(const char* path);  // closes any image first; null path unmounts
void lid_open();
void lid_clear();
const uint8_t* disc_region_id();  // four GetID bytes

// ---- Speed and probes (cdrom_read.cpp) ----
enum Probe { PROBE_READ = 0, PROBE_PAUSE, PROBE_SEEK, PROBE_MOTOR, PROBE_STOP, PROBE_COUNT };
void probe_note(Probe p, int32_t delay);
void probe_reset();
uint64_t probe_count(Probe p);
uint64_t probe_cycles(Probe p);
uint64_t stream_starts();
void bursts_clear();
void counters_clear();

// ---- Diagnostics (cdrom_trace.cpp) ----
void trace_cdrom(char kind, int32_t value, int32_t value2, uint8_t extra);
void record_command_history(char kind, uint8_t cmd, const uint8_t* params, int count);
void record_sector(int32_t lba, int32_t bytes, bool delivered, bool xa_decoded, bool xa_audio, const uint8_t* data,
                   bool have_raw, uint8_t sector_mode, const uint8_t* sub);
uint32_t frame_now();
bool dma_trace_enabled();
// Read-timing ring.
void timing_open(uint64_t due, int32_t lba);
void timing_flag(uint8_t flags);             // the record just opened
void timing_defer();                          // the record just opened holds the deferred INT1
void timing_mark_deferred_lost();             // the older deferred INT1 was overwritten
void timing_promote_deferred();               // the deferred INT1 becomes the set one
void timing_stamp_set();                      // INT1 set for the current record
void timing_stamp_raise();                    // INT1 raised
void cd_bisect_cmd_log(const char* tag, uint8_t cmd, const uint8_t* params, int count);
void bisect_read_start_log(int32_t first_delay);
void trace_clear_all();

// Counters shared between the read path and the debug state.
struct Counters {
    uint64_t int1_pended, int1_lost, ring_starved, ring_dropped;
    uint64_t accel_consumer_waits, accel_consumer_wait_cycles, dataready_fires;
    uint64_t unreadable;
};
extern Counters g_counters;

}  // namespace cdrom

extern "C" {
extern int32_t g_disc_speed_divisor;     // 1 real speed, N faster, 0 instant
extern int32_t g_game_divisor;           // applied when the game proper starts
extern int32_t g_instant_max_per_frame;  // instant-mode budget, 1..4096
}
