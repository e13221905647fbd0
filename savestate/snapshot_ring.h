// The snapshot ring: a bounded store of serialised machine snapshots keyed by
// a frame tick (rewind keeps its raw savestate images here). The ring owns
// every blob handed to it and frees it (free()) when it is replaced, dropped or
// destroyed. At most one entry holds a tick; ticks compare as unsigned 32-bit
// numbers. When the ring is full the smallest tick makes room.
//
// Emulation thread only; no locks.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

enum {
    RBE_SNAP_RING_DEFAULT_DEPTH = 40,  // what depth 0 asks for
    RBE_SNAP_RING_MAX_DEPTH = 512,
};

typedef struct SnapshotRing SnapshotRing;

// Producer: hands over a heap blob (free()) and its size; non-zero on success.
typedef int (*RbeSnapProduceFn)(void* user, uint32_t tick, uint8_t** out_blob, uint64_t* out_size);
// Consumer: receives the tick's blob (still the ring's) and returns its own result.
typedef int (*RbeSnapConsumeFn)(void* user, uint32_t tick, const uint8_t* blob, uint64_t size);
typedef struct RbeSnapProducer {
    RbeSnapProduceFn fn;
    void* user;
} RbeSnapProducer;
typedef struct RbeSnapConsumer {
    RbeSnapConsumeFn fn;
    void* user;
} RbeSnapConsumer;

// Depth 0 means 40, more than 512 means 512; null when allocation fails.
SnapshotRing* rbe_snap_ring_create(uint32_t depth);
// Frees every blob, the entries and the ring; null is ignored.
void rbe_snap_ring_destroy(SnapshotRing* ring);
// Frees every blob and empties the ring.
void rbe_snap_ring_clear(SnapshotRing* ring);
uint32_t rbe_snap_ring_depth(const SnapshotRing* ring);  // capacity; 0 for null
uint32_t rbe_snap_ring_count(const SnapshotRing* ring);  // entries in use; 0 for null
int rbe_snap_ring_has(const SnapshotRing* ring, uint32_t tick);

// 1 when stored; the ring then owns the blob (an entry of the same tick gives
// up its old blob). A null ring, null blob or size 0 returns 0 and the blob
// stays the caller's. Any other refusal has freed the blob.
int rbe_snap_ring_store(SnapshotRing* ring, uint32_t tick, uint8_t* blob, uint64_t size);
// The tick's blob (still the ring's) and its size, or null and 0.
const uint8_t* rbe_snap_ring_peek(const SnapshotRing* ring, uint32_t tick, uint64_t* out_size);
// Stores what the producer makes under the tick; 0 when it has no callback,
// fails, or gives no blob or size 0.
int rbe_snap_ring_save(SnapshotRing* ring, uint32_t tick, const RbeSnapProducer* producer);
// The consumer's result for the tick's blob; 0 when the tick is absent or the
// consumer has no callback.
int rbe_snap_ring_load(const SnapshotRing* ring, uint32_t tick, const RbeSnapConsumer* consumer);
// 1 when the tick's entry was found and freed.
int rbe_snap_ring_drop_tick(SnapshotRing* ring, uint32_t tick);
// Frees every entry whose tick is greater than the given one; returns how many.
uint32_t rbe_snap_ring_drop_after(SnapshotRing* ring, uint32_t tick);
// The smallest and largest tick in use; 0 when empty or null.
uint32_t rbe_snap_ring_oldest_tick(const SnapshotRing* ring);
uint32_t rbe_snap_ring_newest_tick(const SnapshotRing* ring);

// Tests: the entry index holding the tick (-1 when none), and the index the
// next free-entry search starts from.
int rbe_snap_ring_index_of(const SnapshotRing* ring, uint32_t tick);
uint32_t rbe_snap_ring_cursor(const SnapshotRing* ring);

}  // extern "C"
