// Zero-page memory: rings that cost nothing until written, and clears that
// give whole pages back instead of touching them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/zero_pages.h"

namespace {

const size_t kPage = (size_t)sysconf(_SC_PAGESIZE);

// Resident pages of [p, p + n) (whole pages containing it).
size_t resident_pages(const void* p, size_t n)
{
    const uintptr_t from = (uintptr_t)p & ~(uintptr_t)(kPage - 1);
    const size_t pages = ((uintptr_t)p + n - from + kPage - 1) / kPage;
    std::vector<unsigned char> v(pages);
    if (mincore((void*)from, pages * kPage, v.data()) != 0) return SIZE_MAX;
    size_t r = 0;
    for (unsigned char c : v) r += c & 1;
    return r;
}

alignas(4096) uint8_t s_table[64 * 4096 + 100];

TEST(ZeroPages, ARingFromTheHeapsFreeBlockStaysUntouchedUntilWritten)
{
    // A large block freed first raises the heap's mapping threshold, so a
    // calloc of a ring after it is served (and cleared page by page) from the heap.
    void* big = std::malloc(4u << 20);
    std::memset(big, 1, 4u << 20);
    std::free(big);
    for (size_t size : {size_t(720904), size_t(4) << 20, size_t(9) << 20}) {
        auto* ring = static_cast<uint8_t*>(Quarrin::alloc_zero_pages(size));
        ASSERT_NE(ring, nullptr) << size;
        EXPECT_EQ(resident_pages(ring, size), 0u) << size << " bytes: pages touched before any write";
        ring[size / 2] = 7;
        EXPECT_EQ(ring[0], 0);
        EXPECT_EQ(ring[size - 1], 0);
        EXPECT_EQ(ring[size / 2], 7);
    }
}

TEST(ZeroPages, AClearZeroesExactlyItsRangeAndGivesWholePagesBack)
{
    struct Case {
        size_t at, size;
        size_t untouched_pages;  // whole pages inside that must be left not resident
    };
    const Case cases[] = {
        {0, 64 * 4096, 64},          // whole pages
        {100, 40 * 4096, 39},        // partial head and tail
        {4096 - 1, 20 * 4096 + 2, 20},
        {10, 3000, 0},               // small: plain stores
        {5, 15 * 4096, 0},           // under the size worth a mapping
        {0, 64 * 4096 + 100, 64},    // to the end of the table
    };
    for (const Case& c : cases) {
        std::memset(s_table, 0xA5, sizeof s_table);
        Quarrin::zero_fill(s_table + c.at, c.size);
        size_t bad = SIZE_MAX;
        for (size_t i = 0; i < sizeof s_table && bad == SIZE_MAX; i++) {
            const bool inside = i >= c.at && i < c.at + c.size;
            if (s_table[i] != (inside ? 0 : 0xA5)) bad = i;
        }
        EXPECT_EQ(bad, SIZE_MAX) << "at " << c.at << " size " << c.size << ": wrong byte at " << bad;
        if (c.untouched_pages) {
            // Check residency on a fresh clear (the check above read every page back in).
            std::memset(s_table, 0xA5, sizeof s_table);
            Quarrin::zero_fill(s_table + c.at, c.size);
            const size_t first = (c.at + 4095) / 4096;
            EXPECT_EQ(resident_pages(s_table + first * 4096, c.untouched_pages * 4096), 0u)
                << "at " << c.at << " size " << c.size;
        }
    }

    // A ring written through is given back whole by a clear.
    const size_t size = size_t(6) << 20;
    auto* ring = static_cast<uint8_t*>(Quarrin::alloc_zero_pages(size));
    ASSERT_NE(ring, nullptr);
    std::memset(ring, 3, size);
    Quarrin::zero_fill(ring, size);
    EXPECT_EQ(resident_pages(ring, size), 0u);
    EXPECT_EQ(ring[0], 0);
    EXPECT_EQ(ring[size - 1], 0);
}

}  // namespace
