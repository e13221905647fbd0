// Timing model of the 4 KiB instruction cache: 256 lines of four words. It
// keeps only which words are cached, so fetches cost what a real fetch would:
// nothing on a hit, a line refill on a miss, 4 cycles for uncached code.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// One tag word per cached instruction word, at index (A >> 2) & 0x3FF. A valid
// word holds the exact address it caches; an invalid one a value no 4-aligned
// fetch can equal (1 after reset, address + 2 after invalidation).
extern uint32_t g_psx_icache_tv[1024];
extern int32_t g_psx_icache_active;  // -1 until first use

// Reads PSX_ICACHE (once; off only when it begins with "0") and invalidates every word.
void psx_icache_reset(void);
int psx_icache_enabled(void);
// The fetch of translated code and the interpreter: once per 16-byte line entered.
void psx_icache_fetch(CPUState* ctx, uint32_t addr);
void psx_icache_fetch_fn(CPUState* ctx, uint32_t addr);  // the same, for overlay modules
void psx_icache_fetch_miss(CPUState* ctx, uint32_t addr);
// A store made while SR's isolate-cache bit is set, with the cache control register.
void psx_icache_isc_store(uint32_t cache_ctrl, uint32_t addr, uint32_t value);

// Shadow copy for the overlay loader's record-and-replay execution.
int psx_icache_shadow_record_begin(void);
int psx_icache_shadow_replay_begin(void);
void psx_icache_shadow_replay_end(void);
void psx_icache_shadow_abort(void);

// Savestate section 16: the 1,024 tag words, little-endian, exactly 4,096 bytes.
uint32_t psx_icache_snapshot_bytes(void);
void psx_icache_snapshot_write(void* out);
// Accepts exactly 4,096 bytes (1), else refuses (0) and changes nothing.
int psx_icache_snapshot_read(const void* in, uint32_t size);

}
