// Savestate slots and requests: twelve slots on disk (0..11 here, 1..12 to the
// player), each an image file with a thumbnail beside it, the request queue the
// menu, hotkeys, start-up and the debug server fill, and savestate_poll, which
// carries a request out at the guest's next safe point.
//
// Files live in the store's folder (root/token, token "openbios" or
// "scph1001"): "state_%08X%s_slot%02d.pst" (entry pc, disc token "_disc%d" on
// multi-disc sets, slot) and ".thumb" beside it. Files are written whole
// through a crash-safe replace, so a failed or interrupted save keeps the
// previous file; their temporaries never match a slot name.
//
// Everything runs on the emulation thread; no locks.
#pragma once
#include <cstddef>
#include <cstdint>

struct CPUState;

extern "C" {

enum {
    SAVESTATE_SLOTS = 12,
    SAVESTATE_THUMB_MAGIC = 0x48545350,  // bytes 50 53 54 48
    SAVESTATE_THUMB_W = 128,
    SAVESTATE_THUMB_H = 96,
    SAVESTATE_THUMB_BYTES = 12 + SAVESTATE_THUMB_W * SAVESTATE_THUMB_H * 4,  // 49,164
    SAVESTATE_SLOT_FILE_MAX = 0x1000000,  // 16 MiB
    SAVESTATE_DEFER_MS = 2000,            // a save waits at most this long for a safe pc
};

// The thumbnail file: u32 magic, u32 width, u32 height, then the pixels as
// u32 0xAARRGGBB, rows top to bottom, all little-endian.
typedef struct SavestateThumbnail {
    uint32_t magic;
    uint32_t width;
    uint32_t height;
    uint32_t pixels[SAVESTATE_THUMB_W * SAVESTATE_THUMB_H];
} SavestateThumbnail;
static_assert(sizeof(SavestateThumbnail) == SAVESTATE_THUMB_BYTES, "the thumbnail file is the record");

// --- Configuration (start-up; the disc change) ---
// Start-up: where slots live and what identifies a compatible state: the BIOS
// checksum, the game's entry pc, the image family ("openbios" or "scph1001";
// null or empty: slots directly in the root) and the built-in image's word sum
// (0 when there is none). Once per root (a flag file ".pst_bios_isolated"
// remembers it), slot files of the older layout directly in the root are moved
// into the family folders, never replacing a file. An empty root keeps slot
// files in the working directory.
void savestate_configure(const char* root, uint32_t bios_checksum, uint32_t game_entry_pc, const char* bios_token,
                         uint32_t openbios_wordsum);
// The folder of the slot files, the root, the family, the built-in word sum.
const char* savestate_dir(void);
const char* savestate_root_dir(void);
const char* savestate_bios_token(void);
uint32_t savestate_openbios_wordsum(void);
// The checksum and entry pc images are written with and checked against.
void savestate_get_integrity(uint32_t* bios_checksum, uint32_t* entry_pc);

// --- Slot files ---
// The slot's image path; 0 when the slot is above 11, the buffer null or
// empty, the store not configured or the path does not fit.
int savestate_slot_path(int slot, char* buffer, size_t size);
// 1 when the slot file exists and is longer than 0 bytes.
int savestate_slot_exists(int slot);
// As savestate_slot_exists; *mtime (set to 0 first) receives its modification
// time in seconds since 1970.
int savestate_slot_mtime(int slot, int64_t* mtime);
// The whole slot file (1 byte..16 MiB) in a new buffer the caller frees with free().
int savestate_read_slot(int slot, uint8_t** out_data, size_t* out_length);
// Writes an image as the slot file (crash-safe replace; the old file survives a failure).
int savestate_write_slot(int slot, const void* data, size_t length);
// Reads the slot and runs the image's acceptance check against the store;
// reasons "not_configured", "missing", else the check's.
int savestate_slot_compatible(int slot, char* reason, size_t reason_size);
// The displayed picture sampled down to 128 x 96 pixels (0xAARRGGBB, alpha
// 0xFF): column x * width / 128, row height * y / 96 of the display (320 x
// 240 when it names no size); every pixel `disabled_fill` while it is blanked.
void savestate_sample_display(uint32_t* pixels, uint32_t disabled_fill);
// Writes the slot's thumbnail from the current display; reads one back
// (pixels of width x height, which must be 128 x 96).
int savestate_capture_thumb(int slot);
int savestate_read_thumb(int slot, uint32_t* pixels, int width, int height);

// --- Requests (1 when queued) ---
// The player's (menu, hotkeys) and start-up's; refused during netplay, while
// not configured, for slots above 11; loads also without the HLE scheduler.
int savestate_request_save(int slot);
int savestate_request_load(int slot);
// The debug server's: no netplay refusal. The blob form copies an image of
// 1 byte..64 MiB and loads it in place of a slot file.
int savestate_request_save_protocol(int slot);
int savestate_request_load_protocol(int slot);
int savestate_request_load_blob_protocol(const void* image, size_t length);

// --- State ---
int savestate_pending(void);  // a save or a load is queued
// "\"generation\":%u,\"pending\":%d,\"last_ok\":%d,\"last_op\":\"%s\",\"last_slot\":%d"
// (no braces, for embedding); nothing for a null buffer or size 0.
void savestate_status_json(char* buffer, size_t size);
// Read-and-clear results for pollers.
int savestate_take_load_completed(void);
int savestate_take_load_failed(void);
int savestate_take_save_failed(void);
// The resume pc of the last good save, 0 after a failure.
uint32_t savestate_last_save_pc(void);

// --- The executor ---
// The rule a resume pc of a save or a load keeps (savestates, rewind and the
// self-check share it): non-zero, a multiple of 4, dispatchable, and none of
// the exception vectors 0x80000000, 0x80000080 and 0xBFC00180.
int savestate_resume_pc_usable(uint32_t pc);
// At an interrupt-check safe point (pc: where the guest resumes, 0 when not
// known): a pending save is written when a safe resume pc is found (else
// deferred, failing after 2000 ms); then a pending load runs. A good load
// ends in psx_scheduler_resume_at and does not return. A load that fails
// leaves the machine as it was: a rejected image changes nothing, and one
// that was applied but cannot resume (or that a device refused part-way) is
// undone from a copy taken just before.
void savestate_poll(CPUState* ctx, uint32_t pc);
// The first usable of the resume-pc candidates, in order: the interrupt resume
// context's snapshot pc (while a snapshot site is active), the hint, the
// record's pc, the compiled resume pc, the last check's pc, the sticky
// basic-block pc and the return address; 0 when none is.
uint32_t savestate_pick_resume_pc(const CPUState* ctx, uint32_t hint);

// --- The slot menu (drawn by the overlay) ---
// Stores the save-state menu's open flag and slot (clamped to 0..11) for the overlay.
void psx_savestate_menu_set_state(int open, int slot);
void psx_savestate_menu_note_slots_changed(void);

// --- Tests ---
// Forgets the configuration, every request and result.
void savestate_reset_for_test(void);

}  // extern "C"
