// Between the capture file writer and its triggers; not for other modules.
#pragma once
#include <atomic>
#include <cstdint>

#include "cpu/dirty_ram_dispatch.h"

// A private copy of RAM and the code bitmaps, handed to a writer thread.
struct CaptureSnapshot {
    uint8_t* ram = nullptr;  // ram_size bytes
    uint32_t ram_size = 0;
    uint32_t* dispatch = nullptr;  // DIRTY_RAM_WORD_BITMAP_WORDS words each
    uint32_t* seg[3] = {nullptr, nullptr, nullptr};
    uint32_t* exec = nullptr;
    uint32_t* pages = nullptr;  // word_count words: the pages to write
    uint32_t word_count = 0;
    uint64_t result = 0;        // content hash, 0 = not committed
    uint64_t sequence = 0;
    uint64_t retry_frame = 0;
    uint32_t retries = 0;
    uint32_t retries_after_stop = 0;  // the preserve writer's, once shutdown began
    CaptureSnapshot* next = nullptr;
};

// Copies RAM and the four bitmaps, selects the pages of [start, end) widened
// by one page each side, and takes the next sequence number. Null when the
// memory cannot be had.
CaptureSnapshot* capture_snapshot_create(uint32_t start, uint32_t end);
void capture_snapshot_free(CaptureSnapshot* s);
// Commits a snapshot with the given reason; its hash or 0.
uint64_t capture_snapshot_commit(const CaptureSnapshot* s, const char* reason);

extern std::atomic<uint64_t> s_snapshot_seq;
int capture_enabled(void);
int capture_active(void);
// Starts the preserve writer thread when it is not running; 0 when it cannot.
int preserve_writer_start(void);
// Hands a snapshot to the preserve writer; 0 when no writer runs.
int preserve_enqueue(CaptureSnapshot* s);
// The live RAM size's page-bitmap word count (16 at 2 MiB, 64 at 8 MiB).
uint32_t capture_word_count(void);
// Clears the executed-pc, dispatch, segment and executed-page bits of the
// pages [first, end) (4 KiB pages).
void capture_clear_bitmaps(uint32_t first_page, uint32_t end_page);
// Lowers the calling thread's scheduling priority (the writers run at nice 10).
void capture_lower_thread_priority(void);
// Forgets the writer's configuration and sequence numbers.
void capture_file_reset_for_test(void);
