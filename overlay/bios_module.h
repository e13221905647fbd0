// BIOS back-end modules built at run time: a console BIOS image this build
// has no translation of gets one compiled on first use by the builder in the
// overlay toolchain beside the executable, cached as a shared library below
// <exe dir>/cache/bios, then loaded and registered like a built-in back end.
// Start-up thread only; a build blocks its caller until the builder ends.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/bios_registry.h"

struct CPUState;
struct OverlayCallbacks;

extern "C" {

// Module exports and the values this host accepts.
#define PSX_BIOS_MODULE_ABI 0x00020001u
#define PSX_BIOS_MODULE_FORMAT 1
#define PSX_BIOS_MODULE_SIZE 0x80000u  // every known image is 524,288 bytes

// The host record handed to psx_bios_module_init (176 bytes, 8-byte slots).
// It lives only for that call: a module copies what it keeps.
typedef struct BiosModuleHostCallbacks {
    uint32_t size;  // 176
    uint32_t zero;
    void (*arith_overflow)(CPUState*);
    void (*brk)(CPUState*, uint32_t code, uint32_t pc);
    void (*unaligned_access)(CPUState*, uint32_t addr, uint32_t pc);
    void (*rfe_escape_check)(CPUState*);
    int (*dirty_ram_dispatch)(CPUState*, uint32_t pc, uint32_t ret);
    int (*dirty_ram_is_dirty)(uint32_t addr);
    int (*dirty_ram_text_native_ok)(uint32_t ram_offset);
    int (*kernel_bless_dispatchable)(uint32_t ram_addr);
    int (*game_address_in_text)(uint32_t addr);
    int (*fntrace_is_game_started)(void);
    void (*fntrace_record)(CPUState*, uint32_t pc);
    void (*debug_trace_dispatch)(uint32_t addr);
    void (*debug_log_probe)(uint32_t addr, CPUState*);
    void (*segment_miss_record_kind)(uint32_t pc, uint32_t canonical, uint32_t ra, uint32_t sp, uint32_t frame,
                                     uint32_t kind);
    void* bios_hle_hook;           // address of g_psx_bios_hle_hook
    int32_t* dispatch_depth;       // g_psx_dispatch_depth
    uint64_t* dispatch_static_hits;
    uint32_t* debug_current_func_addr;
    uint64_t* bail_flattened;
    uint32_t* ram_mask;
    uint64_t* frame_count;
} BiosModuleHostCallbacks;

// The five exports of a module.
typedef uint32_t (*PsxBiosModuleAbiFn)(void);
typedef uint32_t (*PsxBiosModuleCodegenHashFn)(void);
typedef uint64_t (*PsxBiosModuleRuntimeIdFn)(void);
typedef int (*PsxBiosModuleInitFn)(OverlayCallbacks*, BiosModuleHostCallbacks*);
typedef const PsxBiosBackend* (*PsxBiosModuleBackendFn)(void);

// Build progress: fraction 0..1 (-1 for a line that moves nothing) and a text.
typedef void (*PsxBiosModuleProgressFn)(void* context, float fraction, const char* text);

// True when the bundled back end exists and the toolchain beside exe_dir can build.
bool psx_bios_module_supported(const char* exe_dir);
// True when the file is a known image and its module already lies in the cache below exe_dir.
bool psx_bios_module_is_cached(const char* image_path, const char* exe_dir);
// "SCPH-1001", "SCPH-5500", "SCPH-5501" or "SCPH-5552" for a known 524,288-byte image; else null.
const char* psx_bios_module_known_id(uint32_t crc32, uint64_t size);
// The module's cache path for an image identifier and CRC; 1 when it fits.
int psx_bios_module_cache_path(char* out, size_t size, const char* exe_dir, const char* identifier, uint32_t crc);
// A back end for the image (registered, cached or freshly built and loaded);
// null with a short reason in `error` when none can be had.
const PsxBiosBackend* psx_bios_module_acquire(const char* image_path, const char* exe_dir, int build_if_missing,
                                              char* error, size_t error_size);
// Loads and registers one module file, which must lie in the cache folder
// beside the running executable; null with the reason.
const PsxBiosBackend* psx_bios_module_load(const char* module_path, char* error, size_t error_size);
// Fills the host record as psx_bios_module_load hands it to modules.
void psx_bios_module_fill_callbacks(BiosModuleHostCallbacks* record);
void psx_bios_module_set_progress(PsxBiosModuleProgressFn fn, void* context);
// The last note (512 characters at most).
const char* psx_bios_module_last_message(void);

}
