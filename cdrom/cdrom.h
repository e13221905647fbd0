// CD-ROM drive: the controller registers 0x1F801800-0x1F801803, its timing and
// the sectors it delivers (interrupt line 2, DMA channel 3), XA-ADPCM and CD-DA
// into the SPU's CD-audio input, the savestate section and disc changes.
// The disc is reached only through the iso_ interface. Emulation thread only.
#pragma once
#include <cstdint>

extern "C" {

// ---- Lifecycle ----
// Resets the controller; with a path, closes any mounted image and mounts it.
void cdrom_init(const char* path);
// 1 when an image is mounted and the lid is closed.
int cdrom_has_disc(void);

// ---- Registers (8- and 32-bit guest accesses; the low byte counts) ----
uint32_t cdrom_read(uint32_t addr);
// 1 when a read of the status (0x1F801800) or the interrupt register
// (0x1F801803) changes nothing but the trace: no starved-ring count.
int cdrom_read_repeatable(uint32_t addr);
// The trace entries of `laps` more laps of m such reads, each lap `step`
// cycles after the one before, with the drive as it stands (the lap skip
// repeats reads with it): the reads' addresses, values and guest cycles in the
// last lap, in lap order. And the trace's entry count.
void cdrom_trace_repeat_reads(const uint32_t* addr, const uint32_t* value, const uint64_t* cycle, uint32_t m,
                              uint64_t laps, uint64_t step);
uint64_t cdrom_trace_count(void);
void cdrom_write(uint32_t addr, uint32_t value);

// ---- Catch-up loop ----
// The device step: presents due interrupts, runs due responses, delivers
// sectors, plays CD audio into the SPU. psx_cycle_count is already advanced.
void cdrom_advance(uint32_t cycles);
// Cycles until the drive next needs service; 0xFFFFFFFF when idle or when the
// mask lacks line 2.
uint32_t cdrom_cycles_to_irq(uint32_t mask);
// One step of 33,868 cycles.
void cdrom_tick(void);

// ---- DMA channel 3 ----
int cdrom_dma_ready(void);                   // request bit 7 and a whole word unread
// 1 when a catch-up over cycles that hold none of the drive's events changes
// nothing a register shows: whatever the drive still has to do waits for an
// event its cycles_to_irq reports.
int cdrom_reads_settled(void);
uint32_t cdrom_dma_read(void);               // next little-endian word of the current sector
uint32_t cdrom_dma_sector_word_count(void);  // words of the current sector transfer

// ---- Speed ----
// Divisor 0 is instant mode (a sectors-per-frame budget), 1 real speed, N faster.
void cdrom_set_game_speed(int divisor);  // applied once the game proper starts
void cdrom_notify_game_started(void);
void cdrom_set_speed(int divisor);       // the active divisor, directly
void cdrom_set_instant_rate(int sectors_per_frame);  // clamped to 1..4096
int cdrom_get_instant_rate(void);

// ---- Warm routes: known Setloc sequences that read at their own rate ----
// Ignored with 16 routes already, a count outside 1..64, a negative arm LBA or
// a null list. The rate is clamped to 1..4096 sectors per frame.
void cdrom_register_warm_route(int32_t arm_lba, const uint32_t* lbas, int count, int rate);
void cdrom_warm_route_set_enabled(int enabled);

// ---- Queries ----
int32_t cdrom_get_setloc_lba(void);     // -1 before any Setloc
int32_t cdrom_get_delivered_lba(void);  // last sector read, -1 none
int cdrom_xa_stream_active(void);
int cdrom_fmv_stream_pending(void);     // XA stream, or a read stream in a streaming mode
int cdrom_data_read_active(void);       // reading, no XA stream
int cdrom_load_in_progress(void);       // reading, or a burst ended within 30 frames; never during XA

typedef struct CdromBurst {
    uint32_t first_frame;
    uint32_t last_frame;
    uint64_t start_ms;  // host milliseconds
    uint64_t last_ms;
    int32_t sectors;
    int32_t rate;       // route rate or instant budget
    int32_t divisor;    // 0 under a warm route
} CdromBurst;
// Up to min(max, 128) bursts, newest first; returns how many.
int cdrom_get_bursts(CdromBurst* out, int max);
uint32_t cdrom_get_burst_total(void);
uint64_t cdrom_get_dataready_fires(void);
// Sectors the image could not supply (delivered to the guest as zeros).
uint64_t cdrom_unreadable_sectors(void);

// ---- Savestate section (always 4,935 bytes, little-endian) ----
enum { CDROM_SNAPSHOT_BYTES = 4935 };
uint32_t cdrom_snapshot_bytes(void);
void cdrom_snapshot_write(uint8_t* buffer);
// 1 after restoring; 0 with nothing changed for a null buffer, another size or
// a damaged section (a count or index out of range).
int cdrom_snapshot_read(const uint8_t* buffer, uint32_t size);
// 1 when cdrom_snapshot_read would restore the section; changes nothing.
int cdrom_snapshot_validate(const uint8_t* buffer, uint32_t size);
// Deadlines from the relative delays after a restore; forgets the lid state.
void cdrom_resync_deadlines_after_restore(void);

// ---- Disc roster and disc changes ----
// Keeps at most 8 paths, skipping null ones and those of 1,024 characters or
// more; `selected` is 1-based.
void cdrom_disc_roster_set(const char* const* paths, int count, int selected);
int cdrom_disc_roster_count(void);
const char* cdrom_disc_roster_path(int n);  // 1-based; null outside the roster
int cdrom_disc_selected(void);              // 0 = none
uint32_t cdrom_mounted_sector_count(void);
int cdrom_mounted_track_count(void);
// Opens the lid for two seconds of guest time and mounts disc n; 1 when mounted.
int cdrom_disc_select(int n);
// Opens and later closes the lid on the same image.
void debug_force_cd_reinsert(void);

// ---- Load acceleration after a savestate or rewind load ----
void cdrom_accelerate_after_savestate(void);
int cdrom_savestate_boost_vblank(void);  // once per vblank; vblanks left
int cdrom_savestate_cd_wait_active(void);
int cdrom_savestate_boost_vblanks_remaining(void);

// ---- Debug state record (the DMA history and the host frame copy it) ----
typedef struct CdromDebugState {
    uint64_t trace_seq;
    uint8_t index_reg, stat_reg, request_reg, irq_enable, irq_flag, mode_reg;
    uint8_t setloc_min, setloc_sec, setloc_sect;
    uint8_t pending_cmd, queued_cmd, queued, queued_param_count;
    int32_t has_disc;
    int32_t param_count, response_read, response_count;
    int32_t slot_pos, slot_unread, slot_count;
    int32_t reading, read_min, read_sec, read_sect;
    uint8_t read_cmd, filter_file, filter_channel, cd_muted;
    int32_t read_delay;
    int32_t irq_present_left;  // 0 when due
    int32_t pending_active;
    int32_t pending_left;
    int32_t pending_phase;
    int32_t disc_speed_divisor;
    uint32_t i_stat;
    int32_t last_sector_lba, last_sector_size, last_sector_frame;
    uint8_t last_sector_mode, last_sector_have_raw;
    uint64_t read_hold_cycles;  // always 0
    uint64_t read_hold_events;  // always 0
    uint64_t int1_pended, int1_lost, ring_starved, ring_dropped;
    uint64_t accel_consumer_waits, accel_consumer_wait_cycles;
    uint8_t pending_dataready;
} CdromDebugState;
// Null is ignored.
void cdrom_debug_snapshot(CdromDebugState* out);

}  // extern "C"
