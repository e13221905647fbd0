// MDEC: the console's macroblock decoder. Games feed it run-length-coded DCT
// blocks through the data port or DMA channel 0 and take decoded pixels
// (15-bit, 24-bit or 8-bit monochrome) back through the data port or DMA
// channel 1. Every command runs to completion inside the call that delivers
// its last parameter; there is no decode timing.
//
// Ports: 0x1F801820 data (command/parameters in, pixels out),
//        0x1F801824 control (write) / status (read).
// Everything here runs on the emulation thread.
#pragma once
#include <cstdint>

extern "C" {

// ---- Memory bus (32-bit accesses; (address & 7) == 0 is the data port) ----
uint32_t mdec_read(uint32_t address);
void mdec_write(uint32_t address, uint32_t value);

// ---- DMA channel 0 (memory to MDEC) ----
// 1 when a word may be delivered: no output pending and the decoder is idle
// or its command still expects parameters.
int mdec_dma_write_ready(void);
// One word, exactly as a data-port write.
void mdec_dma_write_word(uint32_t word);
// Up to n words as n data-port writes would take them; stops early when output
// is pending or the current command has all its parameters. Returns the words
// consumed (0..n).
uint32_t mdec_dma_write_words(const uint32_t* words, uint32_t n);

// ---- DMA channel 1 (MDEC to memory) ----
// 1 while decoded bytes remain unread.
int mdec_dma_read_ready(void);
// One word, exactly as a data-port read.
uint32_t mdec_dma_read_word(void);
// Up to n words while output remains; returns the words read.
uint32_t mdec_dma_read_words(uint32_t* words, uint32_t n);

// ---- DMA transfer notes ----
void mdec_debug_dma_in_start(uint32_t address);
void mdec_debug_dma_in_end(uint32_t address, uint32_t words);  // counts DMA-in words
void mdec_debug_dma_out_start(uint32_t address);
void mdec_debug_dma_out_end(uint32_t address, uint32_t words);

// ---- Lifecycle ----
// Once at start-up: resets the decoder and checks the vectorised IDCT and
// colour conversion against their scalar definitions (a mismatch ends the run).
void mdec_init(void);

// ---- Savestate section (version 2 written, 1 and 2 read) ----
// Size of the section for the current state (0 when it would not fit in 32 bits).
uint32_t mdec_snapshot_bytes(void);
// Writes mdec_snapshot_bytes() bytes (nothing when that is 0).
void mdec_snapshot_write(uint8_t* buffer);
// 1 when the section could be restored.
int mdec_snapshot_validate(const uint8_t* buffer, uint32_t size);
// 1 when restored; 0 leaves the decoder unchanged.
int mdec_snapshot_read(const uint8_t* buffer, uint32_t size);

// ---- Queries ----
// Guest cycle at which the last colour decode finished; (uint64_t)-1000 = never.
extern uint64_t mdec_last_color_decode_cycle;
// Decode commands executed since start (never reset).
extern uint32_t g_mdec_decode_count;

// The window of mdec_recently_active: n units plus a half unit, in guest cycles.
enum { MDEC_ACTIVE_UNIT_CYCLES = 338688, MDEC_ACTIVE_SLACK_CYCLES = 169344 };

// 1 when a colour decode finished within n * 338,688 + 169,344 guest cycles
// (and not in the future); the system's movie detector.
int mdec_recently_active(int n);
// Cycles since the last colour decode, or -1 when none (or in the future).
int64_t mdec_color_age_cycles(void);
uint32_t mdec_get_decode_count(void);

// ---- Diagnostics ----
typedef struct MdecDebugState {
    uint32_t command;
    uint32_t expected_halfwords;
    uint32_t received_halfwords;
    uint32_t output_length;
    uint32_t output_position;
    uint32_t output_depth;
    uint32_t output_signed;
    uint32_t output_bit15;
    uint32_t busy;
    uint32_t reserved;
    uint32_t dma_in_enabled;
    uint32_t dma_out_enabled;
    uint32_t last_status;
    uint32_t decode_macroblocks;
    uint32_t decode_blocks;
    uint32_t decode_stop_reason;
    uint32_t decode_end_position;
    uint32_t decode_start_halfwords;
    uint32_t dma_in_words;
    uint32_t words_read;
    uint32_t empty_reads;
} MdecDebugState;

// Fills the record (null is ignored).
void mdec_debug_get_state(MdecDebugState* out);
// The decoder keeps no event trace: these answer with nothing.
uint64_t mdec_debug_get_event_total(void);
uint32_t mdec_debug_copy_events(uint64_t seq_lo, uint64_t seq_hi, void* out_events, uint32_t capacity);
void mdec_debug_clear(void);

}  // extern "C"

static_assert(sizeof(MdecDebugState) == 21 * sizeof(uint32_t), "debug record is 21 words");
