// The overlay loader's tables, shared by the cache index, the module loader
// and the dispatcher. Emulation thread only, except where a field says so.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "overlay/overlay_loader.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_module_abi.h"

extern "C" uint64_t s_frame_count;

namespace ovl {

// --- settings and state kept by overlay_loader_init ---
extern char g_root[512];
extern char g_game_id[64];
extern uint32_t g_config_hash;
extern int g_active;

// The log line buffer (overlay_loader_last_msg).
void log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// --- cache index ---
extern OverlayCacheEntry g_cache[OVERLAY_CACHE_CAP];
extern int g_cache_count;
int cache_find(const char* path);  // index of the entry with exactly this path, or -1
// The next scan reads every manifest again and builds the lazy index whole
// instead of keeping what it holds (tests compare the two).
void lazy_index_forget(void);

struct LazyEntry {
    int32_t cache_index;
    OverlayManifestFunction fn;
    uint32_t pagegen_sum;
    uint8_t state;  // 255 unknown, 0 matched, 1 mismatched
    int32_t next_in_bucket;
    int32_t next_in_shard;
};
extern LazyEntry g_lazy[OVERLAY_LAZY_CAP];
extern int g_lazy_count;
extern int32_t g_lazy_bucket_head[65536];
extern int32_t g_lazy_bucket_first[65536];
extern int32_t g_lazy_shard_head[OVERLAY_CACHE_CAP];
struct PageLink {
    int32_t item, next;
};
extern PageLink g_lazy_page_links[OVERLAY_LAZY_PAGE_LINK_CAP];
extern int g_lazy_page_link_count;
extern int32_t g_lazy_page_head[OVERLAY_RAM_PAGES], g_lazy_page_tail[OVERLAY_RAM_PAGES];
extern int g_lazy_man_overflow;
inline uint32_t entry_hash(uint32_t phys29) { return (phys29 * 31153u) & 0xFFFFu; }

// The exact-entry bitmap: one bit per word of the 8 MiB window.
extern uint32_t g_exact_entry_bits[65536];
inline void exact_entry_set(uint32_t phys29)
{
    if (phys29 < 0x800000u && !(phys29 & 3)) g_exact_entry_bits[phys29 >> 7] |= 1u << ((phys29 >> 2) & 31);
}

// Segment of a shard folder (its last component).
uint32_t segment_of_dir(const char* dir);
uint32_t segment_of_path(const char* file_path);

// --- image warm-up (states change only by compare-and-swap) ---
extern std::atomic<int> g_warm_state[OVERLAY_CACHE_CAP];
extern std::atomic<void*> g_warm_handle[OVERLAY_CACHE_CAP];
// Before the main thread loads entry i: a queued warm-up is cancelled.
void warm_cancel(int i);
// After it: a pre-loaded handle is freed.
void warm_release(int i);
// The first time the candidate table is full: every pending warm-up stops.
void warm_cancel_all(void);

// --- candidates ---
extern OverlayCandidate g_cand[OVERLAY_CAND_CAP];
extern int g_cand_count;
extern int g_valid_count;
extern uint64_t g_cand_dropped;
extern uint32_t g_cand_generation;
extern int g_cand_range_overflow;
int cand_register(uint32_t phys29, void (*fn)(CPUState*), const OverlayManifestFunction* rec, int owner,
                  int priority);
extern int g_ndlls;  // libraries with at least one candidate: the next owner index
extern int g_loaded_count;
bool path_loaded(const char* path);
void reregister_exact_entries(void);
// Resident shards at init and on rescan.
void load_bios_resident_shards(void);

// --- file checks ---
// What a file is: same device, inode, size, modification and change times
// (a chmod, rename or rewrite changes one of them) means the same bytes.
struct FileIdentity {
    uint64_t dev, ino;
    int64_t size, mtime, ctime;
    bool operator==(const FileIdentity& o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime == o.mtime && ctime == o.ctime;
    }
};
bool file_identity(int fd, FileIdentity* out);
// Libraries that passed the ABI and runtime-id checks when they were loaded:
// the preflight takes such a file as checked without loading it again.
void abi_checked_note(const FileIdentity& id);
bool abi_checked(const FileIdentity& id);

// Opens a file of the cache for reading: a regular file (no link anywhere
// below the root) inside the canonical root, owned by this user and not
// writable by group or others, in folders from the root down alike. Returns
// the descriptor, or -1 with the reason in `why`.
int open_cache_file(const char* path, char* why, size_t why_size);
// The same walk for a folder below the root (a descriptor of it).
int open_cache_path(const char* path, bool want_dir, char* why, size_t why_size);
// The walk from another canonical root (BIOS modules live below their own).
int open_below_root(const char* root, const char* path, bool want_dir, char* why, size_t why_size);
// The canonical root (memo filled under a mutex, kept only once it succeeds);
// null when the root does not resolve.
const char* canonical_root(void);
void forget_canonical_root(void);
// "/proc/self/fd/N" of a descriptor.
void fd_path(int fd, char* out, size_t size);
// The manifest path of a library path (suffix replaced by ".ranges").
bool manifest_path_of(const char* lib, char* out, size_t size);
// Reads the manifest beside a library after checking it as a cache file;
// *unsafe (when given): it exists but the checks refused it.
OverlayManifestFunction* read_manifest_checked(const char* lib, int* count, uint64_t* pair, int* has_pair,
                                               int* provenance, uint32_t* segment, char* why, size_t why_size,
                                               bool* unsafe);
// dlopen of an opened file (RTLD_NOW | RTLD_LOCAL); null with dlerror() in `err`.
void* library_open_fd(int fd, char* err, size_t err_size);

// --- guest RAM checks over manifest ranges ---
// CRC-32 of the ranges in live RAM equals `crc`; a range not wholly inside
// the active RAM is a mismatch and nothing is read.
bool ranges_crc_matches(const uint32_t* starts, const uint32_t* lengths, int count, uint32_t crc);
// Both tests a candidate must pass to be valid.
bool ranges_match_ram(const uint32_t* starts, const uint32_t* lengths, int count, uint32_t crc);

// The live CRC-32 of the ranges into *crc; false (nothing read) when a range
// is not wholly inside the active RAM.
bool ranges_live_crc(const uint32_t* starts, const uint32_t* lengths, int count, uint32_t* crc);

// --- the candidate range index (module_load.cpp) ---
int range_page_head(uint32_t page);        // first link of a 4 KiB page, -1 none
const PageLink& range_link(int link);
int range_link_count(void);
extern OverlayFlushCyclesFn g_owner_flush[OVERLAY_MAX_LOADED];
// The library's cycle flush.
inline OverlayFlushCyclesFn owner_flush(int owner)
{
    return owner >= 0 && owner < OVERLAY_MAX_LOADED ? g_owner_flush[owner] : nullptr;
}
uint64_t no_manifest_exports(void);
uint64_t pair_aliases(void);

// --- dispatch (dispatch.cpp) ---
void lazy_epoch_advance(void);
void checked_regions_clear(void);
// Every remembered dispatch choice is forgotten: called by whatever can
// change which candidate a lookup picks.
void choices_forget(void);
// Test seam: 0 makes every dispatch look its candidate up in full.
// Written through choice_memory_put (it is part of g_inline_runs_on).
extern int g_choice_memory;
void choice_memory_put(int on);
// Page-generation sum over a candidate's ranges.
uint32_t cand_pagegen_sum(const OverlayCandidate& c);
// The validity rules of the exact lookup (fast path, stale, re-hash).
bool cand_validate(int ci);
// 1 when a candidate of this segment or a lazy entry with exactly this entry exists.
bool lazy_exact_exists(uint32_t segment, uint32_t phys29);
// Runs a chosen candidate natively (steps 8-11 of a dispatch).
int run_native(CPUState* ctx, int ci, uint32_t addr, bool by_range);
extern uint32_t g_last_crc;
extern int g_last_file_found;
extern uint32_t g_native_inprogress;
extern int g_active_depth;
extern int g_active_stack[64];
extern uint32_t g_checked_regions[256];
extern int g_checked_region_count;
extern int g_in_shadow;

// Dispatch counters (cumulative for the process).
struct DispatchCounters {
    uint64_t native, interp, fastpath, rehash, rehash_miss, invalidations, revalidations, stale_blocks;
    uint64_t selfmod, calls_total, would_run, alias_native, alias_interp;
    uint32_t selfmod_pc, selfmod_addr, selfmod_size;
};
extern DispatchCounters g_dc;

// --- switches and interrupt policy (switches.cpp) ---
void read_settings(void);
// The native-execution switch; written through native_exec_put, and the
// loader made active through loader_active_put, both keeping
// g_overlay_native_calls_on (overlay/native_calls.h).
extern int g_native_exec;
void native_exec_put(int on);
void loader_active_put(void);
// Whether a remembered choice may run in line (overlay/remembered_dispatch.h):
// native calls on, no shadow diff, the block list empty, choices remembered,
// the hot table known off, no pump at the dispatch's return (a start-up
// setting). Kept by inline_runs_sync, which every writer of the six calls.
extern int g_inline_runs_on;
void inline_runs_sync(void);
extern int g_irq_suppress;
extern uint32_t g_irq_rate;
extern uint64_t g_irq_calls, g_irq_suppressed;
extern uint32_t g_irq_budget;
extern int s_irq_no_cdrom;  // PSX_OVERLAY_IRQ_NO_CDROM: checks with only the CD-ROM line pending skipped
extern int64_t g_irq_last_check;
extern int g_irq_post_pump;
extern int g_bad_entry_flag;
extern int g_native_block_count;  // entries on the block list
// overlay_native_blocked, with an empty list decided in line.
inline bool native_blocked(uint32_t addr) { return g_native_block_count != 0 && overlay_native_blocked(addr); }
bool unit_defer_enabled(void);

// --- diagnostics (diagnostics.cpp) ---
extern int g_diff_mode;
extern uint32_t g_diff_addr;
// The native-call ring (allocated on first use) and the hot table's switch
// (-1 until PSX_RUNTIME_PERF_DIAG is read): every native run records into
// them, so the common steps are in line.
struct NativeRingRecord {
    uint32_t addr, crc, frame;
    uint64_t seq;
    int32_t returned;
};
constexpr uint32_t kNativeRing = 16384;
extern NativeRingRecord* g_native_ring;
extern uint64_t g_native_ring_seq;
extern int g_hot_on;
NativeRingRecord* native_ring_begin_first(uint32_t addr, uint32_t crc);
void hot_note_slow(uint32_t addr);
// Ring record of a native call about to start (the ring is never freed);
// never null: while the ring cannot be allocated, a record outside it that
// nothing reads (nothing counted).
inline NativeRingRecord* native_ring_begin(uint32_t addr, uint32_t crc)
{
    if (__builtin_expect(g_native_ring == nullptr, 0)) return native_ring_begin_first(addr, crc);
    const uint64_t seq = ++g_native_ring_seq;
    NativeRingRecord* const r = &g_native_ring[seq % kNativeRing];
    *r = {addr, crc, (uint32_t)s_frame_count, seq, 0};
    return r;
}
inline void native_ring_returned(NativeRingRecord* r) { r->returned = 1; }
inline void hot_note(uint32_t addr)
{
    if (__builtin_expect(g_hot_on != 0, 0)) hot_note_slow(addr);
}
// The call-site probe (resume-by-range mode).
bool probe_wanted(uint32_t phys29);
void probe_note(int found, uint32_t entry, int nranges, int containing, int matched, int outcome);
// The shadow diff of a chosen candidate, when it applies. 1: handled (the
// dispatch returns *result), 0: run as usual.
int shadow_try(CPUState* ctx, int ci, uint32_t addr, bool by_range, int* result);

}  // namespace ovl

extern "C" {
// Delay-slot coverage: every jump or branch in the ranges has its delay slot
// inside them and none of the words the hardware cannot run there.
int ranges_delay_slots_hashed(const uint32_t* starts, const uint32_t* lengths, int count);
// 1 when the records are the same pair already loaded (index), else -1.
int loaded_pair_find(int priority, int provenance, uint64_t pair_id, const OverlayManifestFunction* recs, int count);
void loaded_pair_commit(int priority, int provenance, uint64_t pair_id, const OverlayManifestFunction* recs, int count);
int cache_entry_suppress_for_shortfall(int cache_index, int needed);
void overlay_loader_set_load_freeze(int on);
int overlay_loader_load_frozen(void);
}
