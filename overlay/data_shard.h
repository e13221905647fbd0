// Data shards: memoised calls of guest functions. A shard records which bytes
// a call read (with their values) and wrote (with the values it left), the
// caller-saved registers it returned and the cycles it took; when the same
// function is entered with the same a0..a3 and every recorded input byte
// still holds its value, the shard is replayed instead of running the call.
// Shards live in memory and in "<cache root>/<game id>/datashards/%08X_%08X.dss".
//
// Only ds_set_enabled switches capture and replay on; the memory
// notifications cost one flag test while no capture is armed. Emulation
// thread only.
#pragma once
#include <cstddef>
#include <cstdint>

struct CPUState;

extern "C" {

// The shard folder "<cache_root>/<game_id>/datashards", made (0700) level by
// level when the first shard file is written.
void ds_init(const char* cache_root, const char* game_id);
void ds_set_enabled(int on);
// The statistics as JSON members without braces; the characters formatted.
int ds_stats_json(char* buf, size_t size);

// Entry of a guest function: 1 when a shard was replayed (ctx->pc is then the
// return address and the call must be skipped), else 0 (a capture may now be armed).
int psx_datashard_enter(CPUState* ctx, uint32_t func_addr);
// A guest function returned: the matching return stores the armed capture.
void psx_datashard_ret(CPUState* ctx);

// --- Memory notifications (the bus, the DMA path, the thread scheduler) ---
extern int32_t g_ds_recording;  // non-zero while a capture is armed
void ds_note_read(uint32_t addr, uint32_t width);
void ds_note_write(uint32_t addr, uint32_t width);
void ds_note_mmio(void);
void ds_note_dma_write(uint32_t addr, uint32_t width);
void ds_note_thread_switch(void);

// --- Test seams ---
// The folder shards are written to and read from (after ds_init).
const char* ds_cache_dir(void);
// Drops every shard, statistic and armed capture, and the folder.
void ds_reset_for_test(void);

}
