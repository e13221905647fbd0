// CD-ROM diagnostics: what the controller did, at several grains, for the
// debug server. None of it changes the emulation. Rings are written with plain
// stores at entry = sequence AND (size - 1) and allocated on first use.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

enum {
    CDROM_TRACE_ENTRIES = 65536,
    CDROM_COMMAND_HISTORY = 8192,
    CDROM_SECTOR_HISTORY = 8192,
    CDROM_TIMING_RECORDS = 4096,
    CDROM_SECTOR_KEEP = 128,
};

// One register access or controller event. Kinds: 'R' read, 'W' write, 'C'
// command, 'Q' queued, 'X' response cancelled / unsupported XA, 'I' interrupt
// set, 'F' raised, 'f' masked, 'D' DMA word, 'S' sector, 's' sector not
// delivered, 'A' XA decoded, 'a' XA filtered, 'd' CD-DA sector, 'O' overrun /
// lid opened, 'P' INT1 lost, 'N' reset, 'M' disc selected, 'w' lid closed.
typedef struct CdromTraceEntry {
    uint64_t seq;
    int32_t value;
    int32_t value2;
    uint32_t func;
    uint32_t store_pc;
    uint32_t frame;
    uint32_t i_stat;
    uint8_t kind;
    uint8_t extra;
    uint8_t index_reg, stat_reg, irq_enable, irq_flag, param_count, response_read, response_count;
    uint8_t unread;
    uint8_t request_reg, mode_reg, pending_cmd, pending_active, reading, read_cmd;
    int32_t slot_pos;
    int32_t slot_count;
    int32_t pending_left;
    int32_t read_delay;
} CdromTraceEntry;

typedef struct CdromCommandRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t frame;
    uint32_t func;
    uint32_t store_pc;
    uint32_t i_stat;
    uint8_t kind;  // 'C' executed, 'Q' queued
    uint8_t cmd;
    uint8_t param_count;
    uint8_t params[16];
    uint8_t stat_reg, request_reg, irq_enable, irq_flag, mode_reg;
    uint8_t setloc_min, setloc_sec, setloc_sect;
    uint8_t read_min, read_sec, read_sect;
    uint8_t read_cmd, reading, pending_cmd, pending_active, queued_cmd, queued;
    uint8_t response_count;
    uint8_t response[16];
} CdromCommandRecord;

typedef struct CdromSectorRecord {
    uint64_t seq;
    int32_t lba;
    int32_t bytes;  // 2048 for a sector not delivered
    int32_t frame;
    uint8_t mode_reg;
    uint8_t have_raw;
    uint8_t sector_mode;
    uint8_t subheader[4];  // file, channel, submode, coding
    uint8_t delivered;
    uint8_t xa_decoded;
    uint8_t xa_audio;
    uint16_t kept;  // 128
    uint8_t data[CDROM_SECTOR_KEEP];
} CdromSectorRecord;

enum {
    CDROM_TIMING_DELIVERED = 0x01,
    CDROM_TIMING_DMA = 0x02,
    CDROM_TIMING_PENDED = 0x04,
    CDROM_TIMING_LOST = 0x08,
    CDROM_TIMING_SET = 0x10,
    CDROM_TIMING_RAISED = 0x20,
};
typedef struct CdromTimingRecord {
    uint64_t seq;
    uint64_t due_cycle;
    uint64_t service_cycle;
    uint64_t set_cycle;
    uint64_t raise_cycle;
    uint32_t frame;
    int32_t lba;
    uint8_t flags;
} CdromTimingRecord;

// Ring base through *out (may be null before anything was written); returns the sequence count.
uint64_t cdrom_debug_get_trace(const CdromTraceEntry** out);
uint64_t cdrom_debug_get_command_history(const CdromCommandRecord** out);
uint64_t cdrom_debug_get_sector_history(const CdromSectorRecord** out);
void cdrom_debug_clear_trace(void);
void cdrom_debug_clear_command_history(void);
void cdrom_debug_clear_sector_history(void);

typedef struct CdromLastSectorInfo {
    int32_t slot_unread, slot_pos, slot_count;
    int32_t last_sector_lba, last_sector_size, last_sector_frame;
    uint8_t last_sector_mode, last_sector_have_raw;
} CdromLastSectorInfo;
// Fills info when given; copies min(length, size - offset) bytes of the last
// delivered sector; 0 without a destination, with an empty buffer or an offset
// at or past its size.
uint32_t cdrom_debug_copy_last_sector(uint32_t offset, uint32_t length, uint8_t* dst, CdromLastSectorInfo* info);

// Read-timing ring and its statistics window.
void cdrom_timing_reset(void);
uint64_t cdrom_timing_total(void);
// 1 when the record of that sequence is still held.
int cdrom_timing_record(uint64_t seq, CdromTimingRecord* out);
// JSON members without braces, snprintf semantics; returns what snprintf returns (0 without a buffer).
int cdrom_timing_stats_json(char* buffer, size_t size);
int cdrom_warm_route_stats_json(char* buffer, size_t size);

}  // extern "C"
