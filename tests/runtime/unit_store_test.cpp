// Translated code's stores kept in the unit against the context's accessors.
#include <cstring>

#include <gtest/gtest.h>

#include "runtime/dirty_ram.h"
#include "tests/kit/fixture_fn.h"

namespace {

int g_own_calls = 0, g_foreign_calls = 0;
void own_flush() { g_own_calls++; }  // a module's flush: nothing to flush
void foreign_flush() { g_foreign_calls++; }

// From the same state, a store in the unit (naming own_flush as its module's)
// leaves RAM, the store count, the code-write observers and the pending flush
// as the accessor leaves them; while its own flush is the pending one it
// stays in the unit.
TEST(UnitStore, AStoreInTheUnitDoesWhatTheAccessorDoes)
{
    enum Pending { kNone, kOwn, kForeign };
    struct Case {
        const char* name;
        uint32_t addr, width;
        Pending pending;
        bool watched;  // the page is watched overlay code
    } cases[] = {
        {"word, nothing pending", 0x80100010u, 4, kNone, false},
        {"word, its module's flush pending", 0x80100010u, 4, kOwn, false},
        {"word, another flush pending", 0x80100010u, 4, kForeign, false},
        {"half, its module's flush pending", 0x80100012u, 2, kOwn, false},
        {"byte, its module's flush pending", 0x80100013u, 1, kOwn, false},
        {"kernel word", 0x80001000u, 4, kOwn, false},
        {"watched code", 0x80100010u, 4, kOwn, true},
        {"watched code, another flush pending", 0x80100010u, 4, kForeign, true},
        {"uncached segment", 0xA0100010u, 4, kOwn, false},
        {"scratchpad", 0x1F800010u, 4, kOwn, false},
    };
    struct After {
        uint32_t word, scratch;
        uint64_t stores;
        uint32_t pagegen;
        int dirty, foreign_calls;
        void (*pending)(void);
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        After got[2];
        int own_calls[2];
        for (int unit = 0; unit < 2; unit++) {
            CPUState c;
            qfix::boot(&c);
            const uint32_t o = k.addr & 0x1FFFFC & g_psx_ram_mask;
            if (k.watched) overlay_watch_set_range(o & ~0xFFFu, 0x1000);
            g_own_calls = g_foreign_calls = 0;
            void (*const pending)(void) = k.pending == kOwn ? own_flush : k.pending == kForeign ? foreign_flush : nullptr;
            g_overlay_flush_pending_cycles = pending;
            const uint64_t stores = g_guest_store_count;
            const uint32_t gen = overlay_watch_pagegen_sum(o, 4);
            const uint32_t v = 0x89ABCDEFu;
            if (unit) {
                if (k.width == 4) psx_unit_store<4>(&c, k.addr, v, own_flush);
                if (k.width == 2) psx_unit_store<2>(&c, k.addr, v, own_flush);
                if (k.width == 1) psx_unit_store<1>(&c, k.addr, v, own_flush);
            } else {
                (k.width == 4 ? c.write32 : k.width == 2 ? c.write16 : c.write8)(k.addr, v);
            }
            g_overlay_flush_pending_cycles = nullptr;
            got[unit] = {psx_read_word(0x80000000u | o), psx_read_word(0x1F800010u), g_guest_store_count - stores,
                         overlay_watch_pagegen_sum(o, 4) - gen, dirty_ram_is_dirty(0x80000000u | o),
                         g_foreign_calls, pending};
            own_calls[unit] = g_own_calls;
            if (k.watched) overlay_watch_clear_range(o & ~0xFFFu, 0x1000);
        }
        EXPECT_EQ(got[1].word, got[0].word);
        EXPECT_EQ(got[1].scratch, got[0].scratch);
        EXPECT_EQ(got[1].stores, got[0].stores);
        EXPECT_EQ(got[1].pagegen, got[0].pagegen);
        EXPECT_EQ(got[1].dirty, got[0].dirty);
        EXPECT_EQ(got[1].foreign_calls, got[0].foreign_calls) << "another module's flush runs first";
        if (k.pending == kOwn && k.addr < 0xC0000000u && (k.addr & 0x1FFFFFFFu) < 0x800000u) {
            EXPECT_EQ(own_calls[1], 0) << "the store left the unit";
        }
    }
}

}  // namespace
