// The settled register reads a lap skip may repeat (runtime/lap_skip.h): a
// read that, while no event is due, returns the same value every time and
// changes nothing but what the skip repeats for it (the accesses counted, the
// settled reads counted, the CD-ROM's trace entry, the serial port's access
// count). The I/O decode counts each and keeps the last few; the lap watch
// takes them as no I/O when the count per lap stays the same.
#pragma once
#include <cstdint>

extern "C" {

struct PsxLapRead {
    uint64_t cycle;  // guest cycle of the read
    uint32_t addr, value;
    uint8_t width;
};
enum { PSX_LAP_READ_LOG = 8 };

// Repeatable reads so far; the last PSX_LAP_READ_LOG at index count % PSX_LAP_READ_LOG.
extern uint64_t g_psx_lap_reads;
extern PsxLapRead g_psx_lap_read_log[PSX_LAP_READ_LOG];

}  // extern "C"
