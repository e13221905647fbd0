// Native overlay loader: the parts the memory paths talk to.
#pragma once
#include <cstddef>
#include <cstdint>

#include "overlay/manifest.h"  // OverlayManifestFunction, parse_manifest, man_structurally_valid

struct CPUState;

extern "C" {

// --- What the interpreter's dispatch asks ---
// 1 when a loaded overlay module ran the address (ctx->pc = next pc).
int overlay_loader_dispatch(CPUState* ctx, uint32_t addr);
// 1 when an overlay module is registered for the physical address.
int overlay_loader_is_candidate(uint32_t phys);
// 1 when an overlay module ran the call target as a nested call.
int overlay_loader_call_native(CPUState* ctx, uint32_t target);
// 0 while overlay_loader_call_native can only return 0 and change nothing
// (the loader inactive or native execution off).
int overlay_loader_native_calls_on(void);
// Guest address of the overlay function being executed natively, 0 when none.
uint32_t overlay_loader_get_inprogress(void);
// The overlay cache's checksum for the code at phys, and whether it is valid.
uint32_t psx_overlay_resident_crc_at(uint32_t phys, uint8_t* ok);
// The native fingerprint log: registers before a run, then its outcome
// (1 ran natively, 0 fell back).
typedef struct OverlayRegsSnap {
    uint32_t gpr[32];
    uint32_t hi, lo;
} OverlayRegsSnap;
int overlay_fp_enabled(void);
void overlay_regs_snap(OverlayRegsSnap* out, const CPUState* ctx);
void overlay_fp_log(uint32_t addr, const OverlayRegsSnap* snap, const CPUState* ctx, int outcome);

// Called before every accessor store when set.
extern void (*g_overlay_flush_pending_cycles)(void);
// Set during the loader's shadow execution; added to an I/O access counter.
extern int32_t g_shadow_mmio_watch;
// Watched code changed: drop cached negative lookups.
void overlay_loader_note_code_write(void);
// A store into watched code: a running native function whose ranges it hits
// is blacklisted. Returns the depth of running native calls.
int overlay_loader_active_write_check(uint32_t ram_offset, uint32_t width);
void overlay_loader_resync_validation_after_restore(void);
// The RAM watch was reset (a boot, after the loader's start-up indexed the
// cache): the ranges of every indexed function and candidate are watched
// again, and each re-hashes at its next check.
void overlay_loader_watch_again(void);
// Nesting depth of native overlay calls (reset by the run loop after an escape).
extern int32_t g_call_unit_depth;
// After an exception escape: cleans up a shadow execution begun at or after
// the given exception epoch.
void overlay_loader_shadow_escape_fixup(uint64_t epoch);
// 1 when a running shadow execution must not see a guest thread switch now.
int overlay_loader_shadow_native_thread_switch_bail(void);
// After every escape to the run loop: runs a pending cycle-flush callback and
// cleans up a running shadow-diff native call.
void overlay_loader_shadow_scheduler_escape_fixup(void);

// --- The module cache: finding shard files, indexing their manifests ---
// Table limits.
enum {
    OVERLAY_CACHE_CAP = 4096,          // indexed shard files
    OVERLAY_LAZY_CAP = 65536,          // manifest functions in the lazy index
    OVERLAY_LAZY_PAGE_LINK_CAP = 0x80000,
    OVERLAY_CAND_CAP = 32768,          // native candidates
    OVERLAY_CAND_RANGE_LINK_CAP = 0x40000,
    OVERLAY_MAX_LOADED = 4096,         // loaded libraries (paths)
    OVERLAY_PAIR_CAP = 4096,           // validated library/manifest pairs
    OVERLAY_RAM_PAGES = 2048,          // 4 KiB pages of the 8 MiB window
};

// One shard file found in a tier folder.
typedef struct OverlayCacheEntry {
    uint32_t region;        // first name field: 4 KiB-aligned physical base
    uint32_t content_crc;   // second name field
    uint32_t segment;       // from the folder: 0, 0x80000000 or 0xA0000000
    int64_t mtime;          // last modification, nanoseconds since the epoch
    int32_t function_count;    // functions in the manifest (0 until indexed)
    int32_t registered_count;  // of them in the lazy index
    uint8_t priority;       // 2 gcc tier, 1 tcc tier
    uint8_t indexed;        // manifest parsed and its segment agreed
    uint8_t load_failed;    // a load of it registered nothing
    uint32_t resident;      // BIOS-resident tag present
    int32_t suppressed;     // the candidate table cannot take it
    int32_t loaded_check_count;   // memo of "is this path loaded" (-1: none)
    int32_t loaded_check_result;
    char path[768];         // folder and file name joined with "/"
} OverlayCacheEntry;

// Keeps the cache root, game id and code-generation configuration hash, fills
// the host table, scans the cache, preloads resident shards, queues the image
// warm-up and becomes active.
void overlay_loader_init(const char* cache_dir, const char* game_id, uint32_t config_hash);
int overlay_loader_active(void);
// Enumerates the six tier folders, preflights them and rebuilds the lazy index.
void scan_cache_dir(void);
// Scans again (only when active, not frozen and not re-simulating), preloads
// resident shards and starts lazy loading afresh.
void overlay_loader_rescan(void);
const char* overlay_loader_arch_abi(void);  // the platform tag
// 1 when every function of the indexed shard (region, content CRC) is
// registered and still matches live RAM.
int overlay_loader_has_cached_crc(uint32_t region, uint32_t content_crc);
// The final path of an existing file or folder (links resolved); 0 when it
// cannot be resolved or does not fit `size`.
int overlay_path_canonicalize(const char* path, char* out, size_t size);
int overlay_path_canonicalize_handle(int fd, char* out, size_t size);
// The shard name check: "%08X_%08X" or "%08X_%08X_%08X" plus the module
// suffix, hex digits of either case. 1 with the first two fields.
int psx_overlay_cache_name_parse(const char* name, uint32_t* region, uint32_t* content_crc);
// The loader's last log line (256 characters at most).
const char* overlay_loader_last_msg(void);
// The folder a tier/segment of this build's tag reads (tier 0 gcc, 1 tcc;
// segment 0x80000000, 0 or 0xA0000000). 0 when it does not fit.
int overlay_loader_tier_dir(int tier, uint32_t segment, char* out, size_t size);
void overlay_loader_check_cache(void);

// The index, read by the dispatcher and the diagnostics.
int overlay_loader_cache_count(void);
const OverlayCacheEntry* overlay_loader_cache_entry(int index);
int overlay_loader_lazy_count(void);
int overlay_loader_lazy_overflowed(void);

// --- Loading modules and their candidates ---
// The host table handed to every module (filled on each call).
struct OverlayCallbacks* overlay_loader_callbacks(void);
// Loads one shard: the number of candidates registered, -1 when an identical
// pair was loaded already (the path then counts as loaded), 0 on a refusal.
// `preloaded`: a library handle opened from the same checked file, or null.
int load_one_dll(const char* path, void* preloaded);
int overlay_loader_path_loaded(const char* path);
int overlay_loader_loaded_count(void);
int overlay_loader_candidate_count(void);
int overlay_loader_valid_count(void);
// Load times of libraries, microseconds.
void overlay_loader_load_times(uint64_t* total_us, uint64_t* max_us, uint64_t* last_us);

// A native candidate: one exported function standing for one manifest record.
typedef struct OverlayCandidate {
    uint32_t address;   // 29-bit physical entry address
    uint32_t segment;   // top three bits of the manifest entry
    void (*fn)(CPUState*);
    uint32_t range_start[16];  // 29-bit
    uint32_t range_length[16];
    int32_t range_count;
    uint32_t crc;          // what the ranges must hash to in RAM
    uint32_t pagegen_sum;  // watched-page generations when last hashed
    int32_t state;         // 0 matches RAM, 1 stale, 2 never run again
    int32_t owner;         // library index (its cycle flush)
    uint8_t priority;      // 2 gcc, 1 tcc, 0 neither
    int32_t next;          // next candidate of the same address (-1 ends)
    uint32_t diff_passes;
    uint32_t device_touch;
} OverlayCandidate;
const OverlayCandidate* overlay_loader_candidate(int index);
// First candidate of a 29-bit address (priority order through `next`), or -1.
int overlay_loader_first_candidate(uint32_t phys);

// Hand-over of freshly built shards from the compiler runner.
typedef struct OverlayPublished OverlayPublished;
// Worker thread: checks the path, opens it and loads the library from the
// opened file. Null when refused.
OverlayPublished* overlay_loader_prepare_published(const char* path);
// Emulation thread: loads the prepared library (the result of load_one_dll,
// or 0 when refused). Frees the record in every case.
int overlay_loader_commit_published(OverlayPublished* pub);
void overlay_loader_discard_prepared(OverlayPublished* pub);
// 1 when the path names a shard file inside the cache root (canonical path out).
int published_path_valid(const char* path, char* canonical, size_t size);

// The other platform's flavour of the cache and library operations: here the
// real ones (the cache scan, the look for other tags, dlopen/dlsym/dlclose).
int psx_overlay_posix_scan_cache_dir(void);
int psx_overlay_posix_find_other_cache_tag(void);
void* psx_overlay_posix_library_open(const char* path);
void* psx_overlay_posix_library_symbol(void* library, const char* name);
void* psx_overlay_posix_library_entry(void* library, uint32_t entry);
void psx_overlay_posix_library_close(void* library);

// Guest call from native code (host-table slot 0).
void overlay_dispatch_call_probed(CPUState* ctx, uint32_t target, uint32_t ret);
// Interrupt checks at native block exits (slots 1, 2 and 7) and the report
// of a native call at a bad entry (slot 16).
void overlay_ci_wrapper(CPUState* ctx);
void overlay_ci_at_wrapper(CPUState* ctx, uint32_t resume_pc);
int overlay_ci_at_charge_wrapper(CPUState* ctx, uint32_t resume_pc, uint32_t n);
void psx_native_bad_entry(CPUState* ctx, uint32_t owner, uint32_t pc);

// Test seams: every log line as it is written (null: none); the image
// warm-up's delay after initialisation; the warm state of a cache entry
// (0 idle, 1 queued, 2 pre-loaded, 3 cancel requested, -1 failed) and the
// pending/completed counters.
void overlay_loader_set_log_sink(void (*sink)(const char* line));
void overlay_loader_set_warm_delay_ms(int ms);
int overlay_loader_warm_state(int index);
void overlay_loader_warm_counts(int* pending, int* completed);

// Loading freeze (the determinism self-check holds it around its replays, so
// that no module is loaded differently in a replay) and the loader's
// registered candidate count.
void overlay_loader_set_load_freeze(int on);
int overlay_loader_load_frozen(void);
int overlay_loader_registered_count(void);
// After a self-check reload: forgets the dispatcher's negative lookups and the
// regions lazy loading has tried.
void overlay_loader_clear_lazy_miss(void);

// What compiles captured code: asked by autocapture (whether a compile
// command is configured, a compile request, 1 when a run started, whether a
// run is in progress) and polled once per host frame.
typedef struct PsxCodeProvider {
    const char* name;
    int (*configured)(void);
    int (*request)(void);
    int (*busy)(void);
    void (*poll)(void);
} PsxCodeProvider;
const PsxCodeProvider* code_provider_active(void);  // null until the runner is set up

}
