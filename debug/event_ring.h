// The hardware event ring: a flight recorder of interrupt deliveries and
// gate decisions, I_STAT changes, DMA starts, schedules and completions, and
// scheduled device events queued and fired. The last 65,536 records are kept;
// it records whether or not the debug server runs.
#pragma once
#include <cstdint>
#include <cstdio>

extern "C" {

enum EventRingKind {
    EVENT_RING_IRQ_DELIVER = 1,   // aux: where execution resumes after the handler
    EVENT_RING_IRQ_GATE = 2,      // detail: the gate outcome (1-4), recorded when it changes
    EVENT_RING_ISTAT_RAISE = 3,   // detail: 0 vblank, 2 CD-ROM
    EVENT_RING_ISTAT_CHANGE = 4,
    EVENT_RING_DMA_KICK = 5,      // detail: channel; aux: its control word
    EVENT_RING_DMA_DONE = 6,
    EVENT_RING_MODE = 7,
    EVENT_RING_DMA_SCHED = 8,
    EVENT_RING_ENQ = 9,           // detail: event source; aux: the due value
    EVENT_RING_DEQ = 10,          // detail: event source; aux: the value at firing
};
enum { EVENT_RING_CAPACITY = 65536 };

typedef struct EventRingRecord {
    uint64_t seq;
    uint64_t cycle;   // guest cycle count
    uint32_t pc;      // guest pc of the last store translated code reported
    uint32_t func;    // guest function being executed
    uint32_t ovl;     // overlay function executed natively, 0 when none
    uint32_t istat;
    uint32_t imask;
    uint32_t aux;
    uint16_t kind;
    uint8_t mode;     // 1 static code, 2 native overlay, 3 interpreter
    uint8_t detail;
} EventRingRecord;

void event_ring_record(uint16_t kind, uint8_t detail);
void event_ring_record_aux(uint16_t kind, uint8_t detail, uint32_t aux);
// Sequence counter to 0 and the whole ring zeroed.
void event_ring_clear(void);
// Records ever appended, and the record of a sequence number (its slot).
uint64_t event_ring_total(void);
const EventRingRecord* event_ring_at(uint64_t seq);

// The ring as a JSON array, oldest first, to a stream; returns the records written.
int event_ring_dump_stream(FILE* out);
// The same into a file (null: "event_ring.json"); -1 when it cannot be opened.
int event_ring_dump_file(const char* path);
// The newest n records (n < 1: 256) as {"total":..,"events":[..]} into buf,
// stopping before fewer than 600 bytes remain; returns the length written.
int event_ring_dump_json(char* buf, int size, int n);

}
