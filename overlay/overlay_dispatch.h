// Native overlay dispatch, its switches and its diagnostics: what the
// interpreter's fallback, the debug server, the start-up sequence and the
// crash report call beyond overlay_loader.h (which has the load freeze, the
// registered count and the forgetting of negative lookups). Emulation thread only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "overlay/overlay_loader.h"

extern "C" {

// --- Dispatch ---
// Loads the best matching shard for a 29-bit address; 1 when one was loaded.
int try_load_region(uint32_t segment, uint32_t phys29);
// Best registered candidate whose ranges hold the address, or -1.
int overlay_find_by_range(uint32_t segment, uint32_t phys29);
int range_candidate_matches(int candidate, uint32_t segment, uint32_t phys29);
int lazy_man_matches(int lazy_index);

// --- Switches ---
void overlay_loader_set_native_exec(int on);
int overlay_loader_get_native_exec(void);
uint32_t overlay_loader_native_inprogress(void);
void overlay_loader_native_nesting(int* depth, uint32_t* inprogress);
void overlay_loader_set_native_nesting(int depth, uint32_t inprogress);  // depth taken when at most 64
int overlay_loader_call_unit_depth(void);
// Block list of 29-bit entries: the new length, the current one when listed
// already, -1 when 64 are listed.
int overlay_loader_native_block_add(uint32_t addr);
void overlay_loader_native_block_clear(void);
int overlay_loader_native_block_list(uint32_t* out, int max);  // returns the full length
uint64_t overlay_loader_native_block_hits(void);
int overlay_native_blocked(uint32_t addr);  // 1 (and a hit) when listed
// Interrupt policy: rate 0 suppresses every check, N lets every N-th through.
void overlay_loader_set_irq_suppress(int on, uint32_t rate);
void overlay_loader_get_irq_suppress(int* on, uint32_t* rate, uint64_t* suppressed);
void overlay_loader_get_ci_skip_diag(uint64_t* unit, uint64_t* suppress, uint64_t* none, uint64_t* status,
                                     uint64_t* delivery, uint64_t* enter);
void overlay_loader_bad_entry_stats(uint32_t* owner, uint32_t* pc, uint64_t* count);

// --- Shadow diff ---
void overlay_loader_set_diff_mode(int on);
int psx_overlay_shadow_diff_active(void);
void overlay_loader_get_shadow_summary(uint64_t* calls, uint64_t* divergences, uint32_t* first_addr);
// Fingerprints: the records as a JSON array; the number written, -1 when the
// file cannot be opened.
int overlay_loader_write_fp_file(const char* path);
uint32_t overlay_regs_crc(const OverlayRegsSnap* snap);

// --- Call-site probe ---
void overlay_loader_cps_probe_set(uint32_t addr);
void overlay_loader_cps_probe_get(uint32_t* addr, uint64_t* hits, int* candidate, uint32_t* entry, int* nranges,
                                  int* matched, int* outcome, int* containing);

// --- Counters (every output optional) ---
void overlay_loader_get_counters(int* libraries, uint64_t* invalidations, uint64_t* no_manifest, uint64_t* native,
                                 uint64_t* interpreted, uint64_t* stale_blocks, uint32_t* selfmod_pc,
                                 uint32_t* selfmod_addr, uint32_t* selfmod_size, int* libraries_again,
                                 uint64_t* revalidations);
void overlay_loader_get_load_timing(uint64_t* total_us, uint64_t* max_us, uint64_t* last_us);
void overlay_loader_take_hot_native(uint32_t* addr, uint32_t* count);
void overlay_loader_get_reload_debug(int* valid, uint64_t* selfmod, int* candidates, int* libraries,
                                     uint32_t* last_crc, uint64_t* rehash, uint64_t* rehash_miss,
                                     uint32_t* last_crc_again);
uint64_t overlay_loader_gen_fastpath(void);
int overlay_loader_range_link_count(void);
int overlay_loader_range_index_overflow(void);
int overlay_loader_lazy_manifest_count(void);
int overlay_loader_lazy_manifest_overflow(void);
uint64_t overlay_loader_candidate_overflow(void);
uint64_t overlay_loader_pair_aliases(void);
uint64_t overlay_loader_segment_alias_interp(void);
uint64_t overlay_loader_segment_native(void);
void overlay_loader_get_status(int* active, int* valid, int* regions, char* root, size_t root_size, char* game_id,
                               size_t game_id_size, uint32_t* region_bases, int max_regions, uint32_t* last_crc,
                               int* last_file_found);
uint64_t overlay_loader_native_calls_total(void);
uint64_t overlay_loader_would_run(void);

// "<prefix>: overlays: N native, M interpreted dispatches, K module(s)
// loaded, I invalidation(s)" (no line feed).
void overlay_loader_summary_line(const char* prefix, char* text, size_t size);

// --- JSON reports into a caller buffer (always a closed value; the length) ---
int overlay_loader_dump_shadow(char* text, size_t size);
int overlay_loader_dump_shadow_detail(char* text, size_t size);
int overlay_loader_dump_native_ring(char* text, size_t size);
int overlay_loader_dump_candidates(char* text, size_t size);
int overlay_loader_dump_candidates_at(uint32_t addr, char* text, size_t size);
int overlay_loader_dump_lazy_at(uint32_t addr, char* text, size_t size);

}
