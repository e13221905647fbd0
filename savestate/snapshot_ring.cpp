// The snapshot ring's store: same tick in place, else the next free entry from
// the cursor, else the oldest tick evicted.
#include "savestate/snapshot_ring.h"

#include <cstdlib>

namespace {

// Owns blob, which must come from malloc since std::free releases it. An unused entry is all zero.
struct Entry {
    uint32_t used;
    uint32_t tick;
    uint8_t* blob;
    uint64_t size;
};

void free_entry(Entry& e)
{
    std::free(e.blob);
    // Clearing the pointer matters: rbe_snap_ring_clear calls this on unused entries too, where
    // std::free gets null and does nothing.
    e = Entry{};
}

}  // namespace

// count is the number of used entries and cursor the index where the next search for a free one
// begins. Entries are not sorted by tick, so lookups scan the whole array.
struct SnapshotRing {
    Entry* entries;
    uint32_t capacity;
    uint32_t count;
    uint32_t cursor;
};

namespace {

Entry* find(const SnapshotRing* r, uint32_t tick)
{
    if (!r) return nullptr;
    for (uint32_t i = 0; i < r->capacity; i++)
        if (r->entries[i].used && r->entries[i].tick == tick) return &r->entries[i];
    return nullptr;
}

void drop(SnapshotRing* r, Entry& e)
{
    free_entry(e);
    if (r->count) r->count--;
}

}  // namespace

extern "C" {

SnapshotRing* rbe_snap_ring_create(uint32_t depth)
{
    // 0 asks for the default and larger requests are cut to the maximum, so capacity can differ
    // from depth; rbe_snap_ring_depth tells the real value.
    if (depth == 0) depth = RBE_SNAP_RING_DEFAULT_DEPTH;
    if (depth > RBE_SNAP_RING_MAX_DEPTH) depth = RBE_SNAP_RING_MAX_DEPTH;
    SnapshotRing* r = static_cast<SnapshotRing*>(std::calloc(1, sizeof(SnapshotRing)));
    if (!r) return nullptr;
    r->entries = static_cast<Entry*>(std::calloc(depth, sizeof(Entry)));
    if (!r->entries) {
        std::free(r);
        return nullptr;
    }
    r->capacity = depth;
    return r;
}

void rbe_snap_ring_destroy(SnapshotRing* ring)
{
    if (!ring) return;
    rbe_snap_ring_clear(ring);
    std::free(ring->entries);
    std::free(ring);
}

void rbe_snap_ring_clear(SnapshotRing* ring)
{
    if (!ring) return;
    for (uint32_t i = 0; i < ring->capacity; i++) free_entry(ring->entries[i]);
    ring->count = 0;
    ring->cursor = 0;
}

uint32_t rbe_snap_ring_depth(const SnapshotRing* ring) { return ring ? ring->capacity : 0; }
uint32_t rbe_snap_ring_count(const SnapshotRing* ring) { return ring ? ring->count : 0; }
int rbe_snap_ring_has(const SnapshotRing* ring, uint32_t tick) { return find(ring, tick) ? 1 : 0; }

int rbe_snap_ring_store(SnapshotRing* ring, uint32_t tick, uint8_t* blob, uint64_t size)
{
    if (!ring || !blob || size == 0) return 0;
    // Replacing a tick leaves count and cursor alone, and keeps each tick in at most one entry.
    if (Entry* same = find(ring, tick)) {
        std::free(same->blob);
        same->blob = blob;
        same->size = size;
        return 1;
    }
    const uint32_t cap = ring->capacity;
    int32_t slot = -1;
    if (ring->count < cap) {
        for (uint32_t k = 0; k < cap && slot < 0; k++) {
            // Wraps at the end: with capacity 4 and cursor 3, the indices tried are 3, 0, 1, 2.
            const uint32_t i = (ring->cursor + k) % cap;
            if (!ring->entries[i].used) slot = (int32_t)i;
        }
        if (slot >= 0) ring->count++;
    } else {
        // The oldest tick goes; of equal ticks the highest index.
        for (uint32_t i = 0; i < cap; i++) {
            const Entry& e = ring->entries[i];
            if (e.used && (slot < 0 || e.tick <= ring->entries[slot].tick)) slot = (int32_t)i;
        }
        // count stays as it is, since the new entry takes the place of the evicted one.
        if (slot >= 0) std::free(ring->entries[slot].blob);
    }
    if (slot < 0) {
        // Only a ring whose count disagrees with its entries gets here.
        std::free(blob);
        return 0;
    }
    ring->entries[slot] = Entry{1, tick, blob, size};
    // With capacity 4, storing at index 3 puts the cursor back at 0.
    ring->cursor = ((uint32_t)slot + 1) % cap;
    return 1;
}

// The ring still owns the returned bytes. The pointer ends when that tick is replaced, evicted or
// dropped, or the ring is cleared.
const uint8_t* rbe_snap_ring_peek(const SnapshotRing* ring, uint32_t tick, uint64_t* out_size)
{
    const Entry* e = find(ring, tick);
    if (out_size) *out_size = e ? e->size : 0;
    return e ? e->blob : nullptr;
}

int rbe_snap_ring_save(SnapshotRing* ring, uint32_t tick, const RbeSnapProducer* producer)
{
    if (!ring || !producer || !producer->fn) return 0;
    uint8_t* blob = nullptr;
    uint64_t size = 0;
    // A producer that reports failure must keep or free its own buffer, because blob is not looked
    // at then.
    if (!producer->fn(producer->user, tick, &blob, &size)) return 0;
    if (!blob || size == 0) {
        std::free(blob);  // handed over all the same
        return 0;
    }
    return rbe_snap_ring_store(ring, tick, blob, size);
}

int rbe_snap_ring_load(const SnapshotRing* ring, uint32_t tick, const RbeSnapConsumer* consumer)
{
    if (!consumer || !consumer->fn) return 0;
    const Entry* e = find(ring, tick);
    if (!e) return 0;
    // The consumer only borrows the blob, and its result is passed on unchanged; 0 is also the
    // answer for a tick that is not held.
    return consumer->fn(consumer->user, tick, e->blob, e->size);
}

int rbe_snap_ring_drop_tick(SnapshotRing* ring, uint32_t tick)
{
    Entry* e = find(ring, tick);
    if (!e) return 0;
    drop(ring, *e);
    return 1;
}

// The given tick itself stays: with 10, 11 and 12 held, 10 removes two. The cursor does not move,
// and the freed entries are found again because the search in store wraps round.
uint32_t rbe_snap_ring_drop_after(SnapshotRing* ring, uint32_t tick)
{
    if (!ring) return 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < ring->capacity; i++)
        if (ring->entries[i].used && ring->entries[i].tick > tick) {
            drop(ring, ring->entries[i]);
            n++;
        }
    return n;
}

uint32_t rbe_snap_ring_oldest_tick(const SnapshotRing* ring)
{
    if (!ring) return 0;
    // Needed because t starts at 0, and no tick is below that. An empty ring returns 0 as well, so
    // ask rbe_snap_ring_count to tell it from tick 0.
    bool any = false;
    uint32_t t = 0;
    for (uint32_t i = 0; i < ring->capacity; i++)
        if (ring->entries[i].used && (!any || ring->entries[i].tick < t)) {
            t = ring->entries[i].tick;
            any = true;
        }
    return t;
}

uint32_t rbe_snap_ring_newest_tick(const SnapshotRing* ring)
{
    if (!ring) return 0;
    // No flag is needed here: 0 is the lowest tick, so a larger one replaces it and a lone tick 0
    // gives the right answer.
    uint32_t t = 0;
    for (uint32_t i = 0; i < ring->capacity; i++)
        if (ring->entries[i].used && ring->entries[i].tick > t) t = ring->entries[i].tick;
    return t;
}

int rbe_snap_ring_index_of(const SnapshotRing* ring, uint32_t tick)
{
    const Entry* e = find(ring, tick);
    return e ? (int)(e - ring->entries) : -1;
}

uint32_t rbe_snap_ring_cursor(const SnapshotRing* ring) { return ring ? ring->cursor : 0; }

}  // extern "C"
