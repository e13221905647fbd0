// Overlay capture: the evidence the overlay recompiler compiles from. A
// capture file is a JSON array of objects, one per run of 4 KiB pages holding
// executed code, with the run's RAM bytes and the pcs the interpreter
// executed and dispatched to. Each commit is written to a temporary, hashed,
// kept under its hash in "<P>.d" (every distinct snapshot ever committed),
// renamed over P (the latest) and, with history on, recorded in the addendum.
//
// Snapshots are taken on the emulation thread (private copies of RAM and the
// code bitmaps) and committed by two low-priority writer threads: one
// preserves code a CD-ROM DMA is about to overwrite, one writes the periodic
// autocapture snapshots whose compile it then requests.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

// --- Configuration (start-up) ---
// Null or empty: "overlay_captures.json". 0 when the path is 768 bytes or
// longer; otherwise stores it, starts the preserve writer and returns 1.
int overlay_capture_set_path(const char* path);
// "<folder>/overlay_captures.json" ("." when null), as overlay_capture_set_path.
int overlay_capture_set_out_dir(const char* folder);
int overlay_capture_init(const char* folder);
int overlay_capture_set_enabled(int on);  // returns the flag as 0 or 1
// Durable history: the addendum beside the capture path, and durable copies in
// `persist_dir` (null or empty: none). The game id names the copies.
void overlay_capture_configure_history(int enabled, const char* persist_dir, const char* game_id);
const char* overlay_capture_path(void);

// --- Commits ---
// Commits the live RAM and bitmaps of the pages with executed code in
// [start, end) (widened by a page each side on request) with the next
// sequence number; only once capture is active. The content hash, 0 when
// nothing was committed.
uint64_t overlay_capture_write_current(const char* reason, uint32_t start, uint32_t end, int widen);
// Selects the pages of [start, end) (clamped to the RAM the word count
// covers; widened on request) whose executed-pc bits are not all 0: one bit per
// page in `pages` (`word_count` words).
void capture_executed_pages(uint32_t* pages, uint32_t word_count, const uint32_t* exec_bitmap, uint32_t start,
                            uint32_t end, int widen);
// Writes, hashes and commits one snapshot (RAM of word_count x 128 KiB); the
// content hash, or 0 when it could not be committed.
uint64_t write_and_commit_snapshot(uint32_t word_count, const uint32_t* pages, const uint32_t* dispatch_bitmap,
                                   const uint32_t* const seg_bitmaps[3], const uint32_t* exec_bitmap,
                                   const uint8_t* ram, const char* reason, uint64_t sequence);

// --- Triggers (CD-ROM DMA into RAM outside the kernel's buffer window) ---
void overlay_capture_before_dma(uint32_t ram_offset, uint32_t bytes);
void overlay_capture_on_dma(uint32_t ram_offset, uint32_t bytes, const uint8_t* data);
// Entries of the DMA load table, and the CRC-32 of the region assembled from
// the entries that start inside it (zeros elsewhere).
uint32_t overlay_capture_count(void);
uint32_t overlay_capture_get_region_crc(uint32_t address, uint32_t size);

// --- Autocapture ---
void overlay_autocapture_set_enabled(int on);
void overlay_autocapture_get_status(int* enabled, uint64_t* triggers, uint64_t* last_dispatch_delta);
uint64_t overlay_autocapture_last_insns_delta(void);
void overlay_autocapture_get_futility(uint32_t* backoff, uint64_t* futile);
const char* overlay_autocapture_gate_name(void);
uint64_t overlay_autocapture_ms_since_sample(void);
void overlay_autocapture_get_gates(int* active, int* write_state, int* job_present, uint32_t* job_retries,
                                   int* request_pending, uint32_t* request_attempts);

// --- Shutdown, in this order after autocompile_shutdown ---
// Joins the autocapture writer; frees its snapshot when it was committed.
void overlay_autocapture_shutdown(void);
// A snapshot still waiting for its retry goes to the preserve writer, which
// then drains its queue (with its retries) and ends.
void overlay_capture_wait_pending(void);
// Commits all of RAM with the reason "shutdown-or-manual".
void overlay_capture_write_json(void);
// One step of the autocapture; once per host frame.
void overlay_autocapture_tick(void);

// --- Test seams ---
// The content hash of a file's bytes (null: the real one), to force collisions.
void overlay_capture_set_hash_for_test(uint64_t (*hash)(const void* data, size_t size));
// The autocapture's millisecond clock (null: the host's monotonic clock).
void overlay_autocapture_set_clock_for_test(uint64_t (*now_ms)(void));
// Where autocapture finds the code provider (null: code_provider_active).
struct PsxCodeProvider;
void overlay_autocapture_set_provider_for_test(const struct PsxCodeProvider* (*active)(void));
// Whether the CD-ROM is loading (null: the drive's own answer).
void overlay_autocapture_set_cd_loading_for_test(int (*loading)(void));
// Forgets every capture state: configuration, table, queues (writers joined).
void overlay_capture_reset_for_test(void);

}
