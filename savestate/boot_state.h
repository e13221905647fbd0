// The savestate image: the whole emulated machine as one sectioned,
// little-endian byte image, and the writer and loader every user shares (slot
// files, rewind snapshots, the self-check's snapshot, the rollback copy taken
// before a load and the one-shot boot-state capture).
//
// Layout: a 36-byte header, then `section count` sections, each a 16-byte
// header (u32 id, u32 encoding 0 raw / 1 zlib, u64 payload length) and its
// payload. A zlib payload is the u32 uncompressed length followed by a zlib
// stream. No padding, alignment or trailer anywhere.
//
// Header: magic 0x50535842 ("BXSP" read as bytes 42 58 53 50), version 9,
// BIOS checksum, game entry pc, code-generation hash, ABI tag, code-generation
// version, section count, memory-layout cookie.
//
// Sections in write order (id: contents): 1 CPU (524 bytes), 2 main RAM,
// 3 scratchpad, 17 mod arenas (only while one holds data), 4 interrupt
// controller, 5 root counters, 6 guest cycle count, 7 GPU registers, 8 VRAM,
// 9 SPU registers and voices, 10 SPU RAM, 11 CD-ROM, 12 DMA, 13 serial port,
// 15 MDEC, 16 instruction-cache tags, 14 dirty-RAM page bitmap, 18 game-started
// flag. The payloads are the devices' own section formats.
//
// Loading is all or nothing: the header check, the framing, every inflate and
// every section's validation run before anything changes, so that applying
// cannot refuse on the data. Should an apply refuse anyway (an allocation, or
// the test seam below), the load says so and the caller restores the machine
// from a copy it took before (savestate_poll does).
//
// Everything runs on the emulation thread at safe points; no locks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct CPUState;

extern "C" {

enum {
    BOOT_STATE_MAGIC = 0x50535842,
    BOOT_STATE_VERSION = 9,
    BOOT_STATE_OLDEST_VERSION = 7,
    BOOT_STATE_HEADER_BYTES = 36,
    BOOT_STATE_SECTION_HEADER_BYTES = 16,
    BOOT_STATE_MAX_BYTES = 0x4000000,        // 64 MiB: images, payloads and inflated sections
    BOOT_STATE_MAX_SECTIONS = 256,
    BOOT_STATE_COMPRESS_MIN = 256,           // shorter payloads are stored raw
    BOOT_STATE_RAM_8MB_COOKIE = 0x384D4252,  // layout cookie bits of 8 MiB main RAM
    BOOT_STATE_ENCODING_RAW = 0,
    BOOT_STATE_ENCODING_ZLIB = 1,
};
// Constants of the build, shared with natively compiled overlay and BIOS
// modules: a change of the translated guest code changes them.
enum : uint32_t {
    BOOT_STATE_CODEGEN_HASH = 0xE41C5A9Du,
    BOOT_STATE_ABI_TAG = 0x0002001Eu,
    BOOT_STATE_CODEGEN_VERSION = 18u,
};

// The writer's output: a file (when `file` is not null), else a memory buffer
// that grows by doubling (from 256 KiB when the capacity is 0). A raw writer
// never compresses.
typedef struct StateWriter {
    FILE* file;
    uint8_t* data;    // malloc'd; the caller frees it
    size_t size;
    size_t capacity;
    int32_t raw;
} StateWriter;

// --- Writing (1 on success, 0 on failure) ---
// The whole image into a writer; the first failing step ends the call.
int boot_state_save_to(StateWriter* w, const CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc);
// A compressed image into a new buffer (initial capacity 2 MiB) that the
// caller frees with free(); on failure the outputs stay null / 0.
int boot_state_save_buffer(const CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out_data,
                           size_t* out_length);
// The same uncompressed (initial capacity 12 MiB): rewind, the self-check and
// the rollback copy.
int boot_state_save_buffer_raw(const CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out_data,
                               size_t* out_length);
// A compressed image written to path as a whole: built in memory and written
// with a crash-safe replace, so the previous file survives any failure.
int boot_state_save(const CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, const char* path);

// One section: payloads of 256 bytes up to 4 GiB are compressed (zlib level 1)
// unless the writer is raw; null data with a non-zero length fails.
int write_section(StateWriter* w, uint32_t id, const void* data, uint64_t length);
// One section exactly as given (no compression attempt).
int write_section_raw(StateWriter* w, uint32_t id, uint32_t encoding, const void* data, uint64_t length);

// --- Checking and loading ---
// The header's acceptance check: 1 when acceptable. The reason text (null or
// size 0: none) is emptied and receives the comma-separated reasons:
// "missing_or_truncated", "too_large", "magic=%08X(want %08X)",
// "main_ram=%uMiB(want %uMiB)", "enhancement_memory_layout",
// "version=%u(want 7..9)", "bios=", "entry=", "codegen_hash=", "abi_tag=",
// "codegen_ver=" (found value first).
int boot_state_check_buffer(const void* image, size_t length, uint32_t bios_checksum, uint32_t entry_pc,
                            char* reason, size_t reason_size);

// Why an image would not load, without loading it.
typedef struct BootStateVerdict {
    int32_t ok;             // 1: the image would load
    int32_t header_ok;      // 0: the acceptance check refused (see reason)
    char reason[256];       // the check's reasons
    int32_t section;        // index of the failing section in file order, -1 for none / the whole image
    uint32_t section_id;    // its id (0 when none)
    uint64_t offset;        // image offset of its header, or of the failing spot for the whole image
    char rule[128];         // the rule it broke
} BootStateVerdict;
// The check, the framing and every section's validation (steps that change
// nothing); prints nothing. 1 when the image would load.
int boot_state_validate_buffer(const void* image, size_t length, uint32_t bios_checksum, uint32_t entry_pc,
                               BootStateVerdict* verdict);

// One section as the framing describes it.
typedef struct BootStateSectionInfo {
    uint32_t index;            // in file order
    uint32_t id;
    uint32_t encoding;
    uint64_t offset;           // of the 16-byte header in the image
    uint64_t payload_length;   // stored bytes
    uint64_t data_length;      // declared uncompressed length (zlib), else the payload length
} BootStateSectionInfo;
typedef void (*BootStateSectionFn)(const BootStateSectionInfo* section, void* user);
// Walks the framing from the header's section count, stopping at the first
// section that does not fit; returns how many were listed.
uint32_t boot_state_list_sections(const void* image, size_t length, BootStateSectionFn fn, void* user);

// The pc an image resumes at, read from its CPU section (the first section
// of every image this writer makes; of several, the last, which a load leaves
// in force) without loading anything: 1 with *pc set when that section lies
// inside the image, raw and 524 bytes long, else 0.
int boot_state_image_pc(const void* image, size_t length, uint32_t* pc);

// Checks, validates every section, then restores the machine and the caller's
// CPU record (required). On a rejected header prints "boot_state: reject — %s"
// (standard error); validation failures print nothing. On success prints the
// "savestate: load_timing ..." line and empties the SPU's CD-audio input.
// The image stays the caller's.
int boot_state_load_buffer(const void* image, size_t length, uint32_t bios_checksum, uint32_t entry_pc,
                           CPUState* ctx);
// The same; *partly_applied (when given) becomes 1 when the load failed after
// it had changed the machine (a device refused a validated section), else 0.
int boot_state_load_buffer_ex(const void* image, size_t length, uint32_t bios_checksum, uint32_t entry_pc,
                              CPUState* ctx, int* partly_applied);
// A whole file (at most 64 MiB) through boot_state_load_buffer_ex. A missing
// file prints "boot_state: reject — missing %s", a size outside 36 bytes..64
// MiB "boot_state: reject — bad size %ld for %s".
int boot_state_load(const char* path, uint32_t bios_checksum, uint32_t entry_pc, CPUState* ctx);
int boot_state_load_ex(const char* path, uint32_t bios_checksum, uint32_t entry_pc, CPUState* ctx,
                       int* partly_applied);

// --- Clock ---
// Monotonic milliseconds (the load timing, the save deferral).
double boot_state_mono_ms(void);
// Tests: another clock (null restores the host's).
void boot_state_set_clock_for_test(double (*clock_ms)(void));

// --- Boot-state capture (one shot; nothing in this system arms it) ---
void boot_state_set_capture(const char* path, uint32_t bios_checksum, uint32_t entry_pc);
// When armed, writes the state there as boot_state_save does, then disarms.
void boot_state_trigger_capture(CPUState* ctx);

// --- VRAM mirror statistics of the last raw save ---
// Raw images read VRAM back whole through the renderer (no writer keeps a
// dirty-row mirror), so these answer 512 rows, not incremental.
uint32_t boot_state_last_vram_dirty_rows(void);
int boot_state_last_vram_incremental(void);
void boot_state_vram_mirror_reset(void);

// --- Test seam ---
// The next apply of section `id` refuses as a device would (0 disarms); it
// fires once.
void boot_state_refuse_apply_for_test(uint32_t id);

}  // extern "C"
