// The snapshot ring: where a store lands, what it evicts and frees, and who
// owns a refused blob. Blobs are real heap blocks, so that the address
// sanitizer reports a leak or a double free.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "savestate/snapshot_ring.h"

namespace {

// Exercises a ring of snapshots keyed by tick, using small heap blobs whose fill byte identifies
// them. Each case creates a ring, stores its ticks through fill() and lets a callback inspect and
// change it before the ring is destroyed. A successful store hands the blob to the ring, while a
// refused one leaves it with the caller, so the tests free only what was refused. The last test
// takes the same ring through producer and consumer callbacks.
uint8_t* blob(uint8_t fill, size_t n = 16)
{
    uint8_t* b = static_cast<uint8_t*>(std::malloc(n));
    std::memset(b, fill, n);
    return b;
}

// Stores the ticks in order, each with a blob filled with its low byte.
void fill(SnapshotRing* r, const std::vector<uint32_t>& ticks)
{
    // Nothing is freed here, since a result of 1 means the ring now owns the blob. A failed
    // assertion leaves only this helper, not the test that called it.
    for (uint32_t t : ticks) ASSERT_EQ(rbe_snap_ring_store(r, t, blob((uint8_t)t), 16), 1) << t;
}

}  // namespace

TEST(SnapshotRing, StoresEvictionsDropsAndTheirBounds)
{
    struct Case {
        const char* what;
        // The depth asked for, which the ring may adjust: 0 gives 40 and 1000 gives 512.
        uint32_t depth;
        std::vector<uint32_t> ticks;  // stored in this order
        // A plain function pointer, so the lambdas can capture nothing and get all they need from
        // the ring.
        void (*then)(SnapshotRing*);
    } cases[] = {
        {"the same tick twice keeps one entry with the new blob", 4, {7, 7},
         [](SnapshotRing* r) {
             EXPECT_EQ(rbe_snap_ring_count(r), 1u);
             // A different size and fill show that the replacement takes over both the bytes and
             // the stored length.
             ASSERT_EQ(rbe_snap_ring_store(r, 7, blob(0xEE, 32), 32), 1);
             uint64_t n = 0;
             const uint8_t* b = rbe_snap_ring_peek(r, 7, &n);
             ASSERT_NE(b, nullptr);
             EXPECT_EQ(n, 32u);
             EXPECT_EQ(b[31], 0xEE);
             EXPECT_EQ(rbe_snap_ring_count(r), 1u);
         }},
        {"a full ring evicts its smallest tick and moves the cursor past it", 3, {5, 2, 9},
         [](SnapshotRing* r) {
             EXPECT_EQ(rbe_snap_ring_index_of(r, 2), 1);
             // Three stores at depth 3 have filled indexes 0 to 2, and the cursor has wrapped to
             // 0.
             EXPECT_EQ(rbe_snap_ring_cursor(r), 0u);
             ASSERT_EQ(rbe_snap_ring_store(r, 11, blob(11), 16), 1);
             // Tick 2 goes because it is the smallest, although 5 was stored earlier and the
             // cursor points at 5. The new entry takes its index 1, and the cursor moves to 2.
             EXPECT_EQ(rbe_snap_ring_index_of(r, 11), 1);
             EXPECT_EQ(rbe_snap_ring_has(r, 2), 0);
             EXPECT_EQ(rbe_snap_ring_cursor(r), 2u);
             EXPECT_EQ(rbe_snap_ring_count(r), 3u);
             EXPECT_EQ(rbe_snap_ring_oldest_tick(r), 5u);
             EXPECT_EQ(rbe_snap_ring_newest_tick(r), 11u);
         }},
        {"drop-after frees the greater ticks only and leaves the cursor", 8, {4, 10, 12, 30},
         [](SnapshotRing* r) {
             // Four stores have left the cursor at 4, and the positions further down depend on it
             // staying there.
             const uint32_t cursor = rbe_snap_ring_cursor(r);
             // The bound itself is kept: 12 and 30 go, 10 stays.
             EXPECT_EQ(rbe_snap_ring_drop_after(r, 10), 2u);
             EXPECT_EQ(rbe_snap_ring_count(r), 2u);
             EXPECT_EQ(rbe_snap_ring_has(r, 10), 1);
             EXPECT_EQ(rbe_snap_ring_has(r, 12) + rbe_snap_ring_has(r, 30), 0);
             EXPECT_EQ(rbe_snap_ring_cursor(r), cursor);
             EXPECT_EQ(rbe_snap_ring_newest_tick(r), 10u);
             // A free entry before the cursor is found by wrapping round.
             EXPECT_EQ(rbe_snap_ring_drop_tick(r, 4), 1);
             EXPECT_EQ(rbe_snap_ring_drop_tick(r, 4), 0);
             // Ticks 40 to 43 take indexes 4 to 7, then the search wraps: 44 lands on 0, freed by
             // dropping tick 4, 45 skips the occupied 1, and 46 takes 3. With 10 that makes eight
             // entries, so nothing is evicted.
             fill(r, {40, 41, 42, 43, 44, 45, 46});
             EXPECT_EQ(rbe_snap_ring_count(r), 8u);
             EXPECT_EQ(rbe_snap_ring_index_of(r, 43), 7);
             EXPECT_EQ(rbe_snap_ring_index_of(r, 44), 0);
             EXPECT_EQ(rbe_snap_ring_index_of(r, 45), 2) << "index 1 holds 10";
         }},
        {"an empty ring has no oldest or newest tick", 0, {},
         [](SnapshotRing* r) {
             EXPECT_EQ(rbe_snap_ring_depth(r), 40u) << "depth 0 asks for 40";
             // 0 is also a valid tick, so a caller has to ask for the count to tell an empty ring
             // from one holding tick 0.
             EXPECT_EQ(rbe_snap_ring_oldest_tick(r), 0u);
             EXPECT_EQ(rbe_snap_ring_newest_tick(r), 0u);
             // Preset, to show that a miss writes the size as 0 and does not leave it alone.
             uint64_t n = 99;
             EXPECT_EQ(rbe_snap_ring_peek(r, 0, &n), nullptr);
             EXPECT_EQ(n, 0u);
         }},
        {"ticks compare unsigned; clear empties everything", 1000, {0x80000000u, 3},
         [](SnapshotRing* r) {
             EXPECT_EQ(rbe_snap_ring_depth(r), 512u) << "at most 512";
             // A signed comparison would take 0x80000000 as negative and call it the oldest.
             EXPECT_EQ(rbe_snap_ring_oldest_tick(r), 3u);
             EXPECT_EQ(rbe_snap_ring_newest_tick(r), 0x80000000u);
             EXPECT_EQ(rbe_snap_ring_drop_after(r, 3), 1u);
             rbe_snap_ring_clear(r);
             EXPECT_EQ(rbe_snap_ring_count(r), 0u);
             EXPECT_EQ(rbe_snap_ring_cursor(r), 0u);
             EXPECT_EQ(rbe_snap_ring_has(r, 3), 0);
         }},
        {"a refused store leaves the blob with the caller", 2, {1},
         [](SnapshotRing* r) {
             uint8_t* mine = blob(1);
             EXPECT_EQ(rbe_snap_ring_store(r, 5, mine, 0), 0) << "size 0";
             EXPECT_EQ(rbe_snap_ring_store(nullptr, 5, mine, 16), 0) << "no ring";
             EXPECT_EQ(rbe_snap_ring_store(r, 5, nullptr, 16), 0) << "no blob";
             EXPECT_EQ(rbe_snap_ring_count(r), 1u);
             // Read after all the refusals, so that the address sanitizer reports a store that
             // freed the blob anyway.
             EXPECT_EQ(mine[15], 1) << "still ours to read";
             std::free(mine);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SnapshotRing* r = rbe_snap_ring_create(c.depth);
        ASSERT_NE(r, nullptr);
        fill(r, c.ticks);
        c.then(r);
        rbe_snap_ring_destroy(r);  // frees what is left
    }
    // Null rings answer 0 and are ignored.
    EXPECT_EQ(rbe_snap_ring_depth(nullptr) + rbe_snap_ring_count(nullptr) + rbe_snap_ring_oldest_tick(nullptr) +
                  rbe_snap_ring_newest_tick(nullptr) + rbe_snap_ring_drop_after(nullptr, 0),
              0u);
    // Cleaning up must accept a null ring, as free() accepts a null pointer.
    rbe_snap_ring_destroy(nullptr);
    rbe_snap_ring_clear(nullptr);
}

TEST(SnapshotRing, SaveAndLoadThroughCallbacks)
{
    SnapshotRing* r = rbe_snap_ring_create(4);
    struct Seen {
        uint32_t tick = 0;
        uint64_t size = 0;
        uint8_t first = 0;
    } seen;
    // The blob passes to the ring through the out pointer, so the producer keeps no copy to free.
    const RbeSnapProducer make{[](void*, uint32_t tick, uint8_t** out, uint64_t* size) {
                                   *out = blob((uint8_t)tick, 8);
                                   *size = 8;
                                   return 1;
                               },
                               nullptr};
    // A producer that fails, and one that hands over a blob of size 0:
    // nothing is stored and nothing leaks.
    const RbeSnapProducer fails{[](void*, uint32_t, uint8_t**, uint64_t*) { return 0; }, nullptr};
    // Here a blob does exist when the store is refused. The producer has already given it away, so
    // the save has to free it.
    const RbeSnapProducer empty{[](void*, uint32_t, uint8_t** out, uint64_t* size) {
                                    *out = blob(0);
                                    *size = 0;
                                    return 1;
                                },
                                nullptr};
    const RbeSnapProducer none{nullptr, nullptr};
    // The consumer only borrows the bytes, and therefore copies what it wants to check. It returns
    // 7 so that its own result cannot be mistaken for a plain success of 1.
    const RbeSnapConsumer read{[](void* user, uint32_t tick, const uint8_t* b, uint64_t size) {
                                   *static_cast<Seen*>(user) = Seen{tick, size, b[0]};
                                   return 7;
                               },
                               &seen};
    EXPECT_EQ(rbe_snap_ring_save(r, 9, &make), 1);
    EXPECT_EQ(rbe_snap_ring_save(r, 10, &none), 0);
    EXPECT_EQ(rbe_snap_ring_save(r, 10, &fails), 0);
    EXPECT_EQ(rbe_snap_ring_save(r, 11, &empty), 0);
    EXPECT_EQ(rbe_snap_ring_count(r), 1u);
    EXPECT_EQ(rbe_snap_ring_load(r, 9, &read), 7) << "the consumer's own result";
    EXPECT_EQ(seen.tick, 9u);
    EXPECT_EQ(seen.size, 8u);
    // The producer fills the blob with the tick's low byte, so 9 proves that tick and contents
    // belong together.
    EXPECT_EQ(seen.first, 9);
    EXPECT_EQ(rbe_snap_ring_load(r, 10, &read), 0) << "absent tick";
    const RbeSnapConsumer no_fn{nullptr, nullptr};
    // Tick 9 is present, so the 0 comes from the missing function and not from a failed lookup.
    EXPECT_EQ(rbe_snap_ring_load(r, 9, &no_fn), 0);
    rbe_snap_ring_destroy(r);
}
