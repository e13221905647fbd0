// The dirty-RAM dispatch: the exception sentinel, the recursion guard, the
// decodability gate for code nobody announced, the return pc, the instruction
// guard, unsupported instructions, the statistics table and the bitmaps.
#include <cstdlib>

#include <gtest/gtest.h>

#include "cpu/precise_slice.h"
#include "runtime/dispatch.h"
#include "runtime/dirty_ram.h"
#include "runtime/memory.h"
#include "tests/interp/interp_fixture.h"

namespace {

using namespace qinterp;
using namespace qasm;

using DirtyRamDispatch = Machine;

TEST_F(DirtyRamDispatch, TheSentinelOutsideAHandlerReturnsWithPcZero)
{
    const uint64_t traps = g_sentinel_reach_traps, zero = g_pczero_count;
    c.pc = 0x1234;
    c.gpr[RA] = 0x80012340;
    EXPECT_EQ(dirty_ram_dispatch(&c, 0x80000048u, 0), 1);
    EXPECT_EQ(c.pc, 0u);
    EXPECT_EQ(g_sentinel_reach_traps, traps + 1);
    EXPECT_EQ(g_pczero_count, zero + 1);
    EXPECT_EQ(g_pczero_latched, 1u);
    EXPECT_EQ(g_pczero_addr, 0x80000048u);
    EXPECT_EQ(g_pczero_ra, 0x80012340u);

    // An asynchronous return pending: the sentinel continues there.
    g_async_rfe_resume_pc = kCode;
    EXPECT_EQ(dirty_ram_dispatch(&c, 0x80000048u, 0), 1);
    EXPECT_EQ(c.pc, kCode);
    EXPECT_EQ(g_sentinel_reach_async, kCode);
    g_async_rfe_resume_pc = 0;
}

// Each case in a process of its own: the limit is read once, and a forked
// child would inherit what an earlier test of this process read. The death
// tests below start the program afresh for their statements ("threadsafe").
void dispatch_at_depth(int32_t depth)
{
    qtest::TempDir dir;
    qtest::boot_memory(dir);
    CPUState c;
    psx_cpu_state_init(&c);
    g_psx_dispatch_depth = depth;
    dirty_ram_dispatch(&c, 0x80000048u, 0);
    g_psx_dispatch_depth = depth + 10;
    dirty_ram_dispatch(&c, 0x80000048u, 0);
}

TEST(DirtyRamRecursion, TheLimitDefaultsTo256AndHaltsOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    InScratchDir in;
    unsetenv("PSX_RECURSION_LIMIT");
    EXPECT_EXIT(
        {
            dispatch_at_depth(256);
            std::exit(7);
        },
        ::testing::ExitedWithCode(1), "dispatch recursion guard tripped \xE2\x80\x94 runaway self-call");
    // Depth 256 passes; the trip at 266 is the only one.
    EXPECT_EXIT(
        {
            qtest::TempDir dir;
            qtest::boot_memory(dir);
            CPUState c;
            psx_cpu_state_init(&c);
            g_psx_dispatch_depth = 256;
            dirty_ram_dispatch(&c, 0x80000048u, 0);
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST(DirtyRamRecursion, ALimitBelow33MeansThirtyTwo)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    InScratchDir in;
    setenv("PSX_RECURSION_LIMIT", "5", 1);
    EXPECT_EXIT(
        {
            qtest::TempDir dir;
            qtest::boot_memory(dir);
            CPUState c;
            psx_cpu_state_init(&c);
            g_psx_dispatch_depth = 32;
            dirty_ram_dispatch(&c, 0x80000048u, 0);
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_EXIT(dispatch_at_depth(33), ::testing::ExitedWithCode(1), "dispatch recursion guard tripped");
}

TEST_F(DirtyRamDispatch, CleanCodeOutsideTheGameTextIsRefused)
{
    // Clean RAM outside the game text window, at or above the image start and
    // below the overlay floor: nothing announced code there.
    g_text_image_lo = 0x20000;
    g_overlay_region_floor = 0x180000;
    const uint32_t clean = 0x800FE000u;  // above the text window, below the floor
    qasm::Code k(clean);
    k.emit(addiu(V0, ZERO, 5));
    k.emit(jr(RA));
    k.emit(nop());
    k.store();
    c.gpr[RA] = 0;
    EXPECT_EQ(dirty_ram_dispatch(&c, clean, 0), 0) << "at or above the image start, below the floor: refused";

    // Below the image start is modified RAM: an ADDIU runs.
    qasm::Code low(0x80018000u);
    low.emit(addiu(V0, ZERO, 5));
    low.emit(jr(RA));
    low.emit(nop());
    EXPECT_EQ(dispatch(low), 1);
    EXPECT_EQ(c.gpr[V0], 5u);
    EXPECT_EQ(c.pc, 0u);

    // A word that is not code there gives up before running anything.
    psx_host_write_word(0x80018100u, 0xFFFFFFFFu);
    c.gpr[V0] = 0;
    EXPECT_EQ(dirty_ram_dispatch(&c, 0x80018100u, 0), 0);
    g_text_image_lo = 0x10000;
    g_overlay_region_floor = 0x98000;
}

TEST_F(DirtyRamDispatch, InterpretationStopsAtTheReturnPc)
{
    qasm::Code k(kCode);
    k.emit(addiu(V0, ZERO, 1));
    k.emit(addiu(V0, V0, 1));
    const uint32_t ret = k.here();
    k.emit(addiu(V0, V0, 100));
    EXPECT_EQ(dispatch(k, ret), 1);
    EXPECT_EQ(c.pc, ret);
    EXPECT_EQ(c.gpr[V0], 2u);
}

TEST_F(DirtyRamDispatch, AMillionInstructionsYieldAtTheNextInstruction)
{
    qasm::Code k(kCode);
    const uint32_t loop = k.here();
    k.emit(addiu(T0, T0, 1));
    k.emit(addiu(T1, T1, 1));
    k.emit(beq(0, 0, k.to(loop)));
    k.emit(addiu(T2, T2, 1));
    const uint64_t yields = g_dirty_ram_guard_yields;
    EXPECT_EQ(dispatch(k), 1);
    EXPECT_EQ(g_dirty_ram_guard_yields, yields + 1);
    // 1,000,000 instructions, a branch counting once with its slot: 333,333
    // laps and the first instruction of the next.
    EXPECT_EQ(c.gpr[T0], 333334u);
    EXPECT_EQ(c.gpr[T1], 333333u);
    EXPECT_EQ(c.gpr[T2], 333333u);
    EXPECT_EQ(c.pc, loop + 4) << "the next instruction";
    EXPECT_EQ(g_dirty_interp_chain_target, c.pc);
    EXPECT_STREQ(g_dirty_ram_last_unsupported_reason, "instruction guard");
    const DirtyRamPcEntry* e = dirty_ram_pc_entry(kCode);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->insns, 1000000u);
    EXPECT_EQ(e->hits, 1u);

    // The next dispatch continues the chain: a hit, not a new entry.
    const uint64_t entries = e->entries;
    EXPECT_EQ(dirty_ram_dispatch(&c, c.pc, 0), 1);
    EXPECT_EQ(dirty_ram_pc_entry(kCode)->entries, entries);
}

// The same guard met inside a settled block's straight words: a loop with a
// load (so the mixed run takes it) of six instructions a lap, a branch
// counting once with its slot. 166,666 laps, then four words of the next.
TEST_F(DirtyRamDispatch, TheGuardStopsInsideASettledBlock)
{
    qasm::Code k(kCode);
    const uint32_t loop = k.here();
    k.emit(addiu(T0, T0, 1));
    k.emit(lw(T3, 0, ZERO));
    k.emit(addiu(T1, T1, 1));
    k.emit(addu(T4, T4, T3));
    k.emit(addiu(T5, T5, 1));
    k.emit(beq(0, 0, k.to(loop)));
    k.emit(addiu(T2, T2, 1));
    EXPECT_EQ(dispatch(k), 1);
    EXPECT_EQ(c.gpr[T0], 166667u);
    EXPECT_EQ(c.gpr[T1], 166667u);
    EXPECT_EQ(c.gpr[T5], 166666u);
    EXPECT_EQ(c.gpr[T2], 166666u);
    EXPECT_EQ(c.pc, loop + 16) << "the next instruction";
    EXPECT_EQ(dirty_ram_pc_entry(kCode)->insns, 1000000u);
}

TEST_F(DirtyRamDispatch, UnsupportedInstructionsRefuseTheFirstAndStopLater)
{
    const uint32_t cop3 = 0x13u << 26;
    qasm::Code first(kCode);
    first.emit(cop3);
    EXPECT_EQ(dispatch(first), 0) << "nothing ran";

    qasm::Code mid(kCode + 0x100);
    mid.emit(addiu(V0, ZERO, 3));
    mid.emit(addiu(V0, V0, 1));
    mid.emit(cop3);
    const uint64_t midblock = g_dirty_ram_unsupported_midblock;
    c.gpr[RA] = 0x80012345;
    EXPECT_EQ(dispatch(mid), 1);
    EXPECT_EQ(c.pc, 0u);
    EXPECT_EQ(c.gpr[V0], 4u);
    EXPECT_EQ(g_dirty_ram_unsupported_midblock, midblock + 1);
    EXPECT_EQ(g_dirty_ram_last_unsupported_entry, kCode + 0x100);
    EXPECT_EQ(g_dirty_ram_last_unsupported_entry_ra, 0x80012345u);
    EXPECT_EQ(g_dirty_ram_last_unsupported_pc, kCode + 0x108);
    EXPECT_EQ(g_dirty_ram_last_unsupported_insn, cop3);
    EXPECT_EQ(g_dirty_ram_last_unsupported_insns, 2u);
    EXPECT_STREQ(g_dirty_ram_last_unsupported_reason, "primary opcode");
}

TEST_F(DirtyRamDispatch, AnEntryIsKeptPerAddressAndOnlyWithinItsProbeWindow)
{
    // Addresses whose hash starts at slots s, s + 1, ... s + 127 fill the
    // probe window of s; one more address starting at s finds no slot.
    const uint32_t s = 0x1000;
    uint32_t inverse = 1;  // 227,761^-1 modulo 2^18 (Newton's iteration)
    for (int i = 0; i < 5; i++) inverse *= 2 - 227761u * inverse;
    auto address_at = [&](uint32_t slot, uint32_t k) { return ((slot * inverse) & 0x3FFFF) + (k << 18) + 0x80000000u; };
    for (uint32_t i = 0; i < 128; i++) {
        const uint32_t a = address_at(s + i, 1);
        ASSERT_EQ((a * 227761u) & 0x3FFFF, s + i);
        DirtyRamPcEntry* e = dirty_ram_pc_entry(a);
        ASSERT_NE(e, nullptr) << i;
        EXPECT_EQ(e->pc, a & 0x1FFFFFFF);
    }
    EXPECT_EQ(dirty_ram_pc_entry(address_at(s, 2)), nullptr) << "the 129th address sharing the window";
    EXPECT_EQ(dirty_ram_pc_entry(address_at(s, 1)), dirty_ram_pc_entry(address_at(s, 1))) << "found again";
}

TEST_F(DirtyRamDispatch, DispatchedEntriesAreMarkedInTheBitmapsOfTheirSegment)
{
    qasm::Code k(kCode);
    k.emit(jr(RA));
    k.emit(nop());
    k.store();
    const uint32_t p = kCode & 0x1FFFFFFF;
    const uint32_t bit = 1u << ((p >> 2) & 31);
    c.gpr[RA] = 0;
    EXPECT_EQ(dirty_ram_dispatch(&c, kCode | 0x20000000u, 0), 1);  // through KSEG1
    EXPECT_NE(g_dirty_ram_dispatch_pc_bitmap[p >> 7] & bit, 0u);
    EXPECT_EQ(g_dirty_ram_dispatch_seg_bitmap[1][p >> 7] & bit, 0u);
    EXPECT_NE(g_dirty_ram_dispatch_seg_bitmap[2][p >> 7] & bit, 0u);
    EXPECT_EQ(dirty_ram_dispatch(&c, kCode, 0), 1);
    EXPECT_NE(g_dirty_ram_dispatch_seg_bitmap[1][p >> 7] & bit, 0u);
    EXPECT_EQ(g_dirty_ram_dispatch_seg_bitmap[0][p >> 7] & bit, 0u);
    // A store into the page forgets what ran there.
    psx_write_word(kCode + 0x100, 0);
    EXPECT_EQ(g_dirty_ram_dispatch_pc_bitmap[p >> 7] & bit, 0u);
}

TEST_F(DirtyRamDispatch, TheFetchNeverLeavesRam)
{
    // Inside a span every target counts as code: one over the ROM or the mod
    // arena must still not be fetched from outside the RAM buffer.
    for (const uint32_t target : {0xBFC00000u, 0x9F000000u, 0x1F801800u}) {
        dirty_ram_span_set(target & 0x1FFFFFFF, (target & 0x1FFFFFFF) + 0x100);
        const uint64_t aborts = g_dirty_ram_aborts;
        c.pc = 0;
        EXPECT_EQ(dirty_ram_dispatch(&c, target, 0), 0) << std::hex << target;
        EXPECT_STREQ(g_unsupported_reason, "fetch outside RAM");
        EXPECT_EQ(g_dirty_ram_aborts, aborts + 1);
        dirty_ram_span_set(0, 0);
    }
    EXPECT_EQ(fetch_word(0xBFC00000u), 0u);
    uint32_t off = 0;
    EXPECT_EQ(interp_fetch_offset(0x1F801810u, &off), 0);
    EXPECT_EQ(interp_fetch_offset(0xA0200004u, &off), 1) << "a RAM mirror is RAM";
    EXPECT_EQ(off, 4u);
}

}  // namespace
