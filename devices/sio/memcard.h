// Memory-card store: two slots (0 = first port, 1 = second port), each a
// 131,072-byte image of 1024 frames of 128 bytes mirrored to a raw file on disk.
// Files are always replaced whole and crash-safely (a temporary file, flushed and
// renamed over the card). Emulation thread only.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

enum {
    MEMCARD_FRAME_BYTES = 128,
    MEMCARD_FRAMES = 1024,
    MEMCARD_BYTES = MEMCARD_FRAME_BYTES * MEMCARD_FRAMES,
};

// Start-up's card settings; a null or empty path selects "<dir>/card<n>.mcd".
typedef struct MemcardSlotConfig {
    const char* path1;
    int32_t enabled1;
    const char* path2;
    int32_t enabled2;
} MemcardSlotConfig;

// Binds both slots: creates the directory, reads each card file, creates a blank
// card only where no file exists. A file that exists but cannot be read or is not
// exactly 131,072 bytes is reported on standard error and left untouched, and
// its slot stays absent. A null config enables both cards with default paths.
void memcard_init_slots(const char* directory, const MemcardSlotConfig* config);
void memcard_init(const char* directory);

int memcard_is_present(uint32_t slot);
// 128 bytes; 0 or -1 (slot above 1, frame 1024 or more, no card). A write marks
// the slot dirty.
int memcard_read_sector(uint32_t slot, uint32_t frame, uint8_t* out);
int memcard_write_sector(uint32_t slot, uint32_t frame, const uint8_t* data);
// Writes a dirty slot that has a path; it stays dirty when the write fails.
void memcard_flush(uint32_t slot);
void memcard_flush_all(void);

// A blank formatted image (MEMCARD_BYTES).
void memcard_format(uint8_t* image);
// Writes a blank image to a file; 0 or -1 (empty path, failed write).
int memcard_format_file(const char* path);
// Creates every directory along the path; 0 when it exists afterwards.
int memcard_ensure_dir(const char* path);

// A card file's summary, without binding it.
typedef struct MemcardSummary {
    uint32_t opened;         // the file could be opened
    uint32_t valid;          // all 131,072 bytes read and the image starts "MC"
    uint32_t used_entries;   // directory entries in use
    uint32_t entry_count;    // 15
    uint8_t in_use[15];      // entry 1-15: first byte has high nibble 5
    uint8_t reserved;
    int64_t mtime;           // modification time, seconds since the epoch
    uint64_t bytes_read;
} MemcardSummary;
int memcard_summary_path(const char* path, MemcardSummary* out);  // 0, -1 for a null record

int memcard_export_raw(uint32_t slot, uint8_t* dst);        // card must be present
int memcard_import_raw(uint32_t slot, const uint8_t* src);  // slot needs a path; written at once

// Binding changes offered to mods and tools.
int memcard_rebind_dir(const char* directory);  // moves the cards to <dir>/card<n>.mcd and writes them
void memcard_rebind_paths(const char* path1, const char* path2);  // non-empty paths replace, no write
int memcard_rebind_path(uint32_t slot, const char* path);  // empty: unbind (absent, clean)
void memcard_reload_bound(void);

// Diagnostics. path_out gets the bound path (truncated to path_size); every
// output is optional.
int memcard_debug_info(uint32_t slot, char* path_out, size_t path_size, uint8_t first_two[2], int* present,
                       int* dirty);
uint32_t memcard_debug_read_buffer(uint32_t slot, uint32_t offset, uint32_t length, uint8_t* dst);

}
