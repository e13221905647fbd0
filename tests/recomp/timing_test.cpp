// Guest time of translated code: the load-credit rules, the multiplier's
// time by rs, and instruction fetches per 16-byte line, with the sequences
// of recomp_timing (each function starts a line), and translated code
// against the interpreter on a cache left with gaps inside its lines.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/bios_registry.h"
#include "runtime/cycles.h"
#include "runtime/game_code.h"
#include "runtime/icache.h"
#include "runtime/timers.h"
#include "runtime/translated_unit.h"
#include "tests/kit/paths.h"
#include "tests/recomp/guest_run.h"

namespace {

class Timing : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(qrecomp::load_psx_exe(qtest::guest_path("recomp_timing.exe"), &prog), "");
        qrecomp::boot_with_program(&c, prog);
    }
    uint32_t sym(const char* name) { return qrecomp::elf_symbol(qtest::guest_path("recomp_timing.elf"), name); }
    // Guest cycles of one call of fn (which must return in one dispatch).
    uint64_t cycles_of(const char* name, bool warm)
    {
        const uint32_t fn = sym(name);
        EXPECT_NE(fn, 0u) << name;
        if (warm)
            for (uint32_t a = fn; a < fn + 32; a += 16) psx_icache_fetch(&c, a);
        c.gpr[4] = sym("timing_data");
        c.gpr[31] = 0;
        psx_cyc_batch_flush();
        const uint64_t before = psx_get_cycle_count();
        EXPECT_EQ(psx_dispatch_game_compiled(&c, fn), 1);
        EXPECT_EQ(c.pc, 0u);
        return psx_get_cycle_count() - before;
    }
    qrecomp::GuestProgram prog;
    CPUState c;
};

TEST_F(Timing, ALoadChargesItsLatencyAndItsTargetCarriesCredits)
{
    EXPECT_EQ(cycles_of("t_load_use", true), 11u);
}

TEST_F(Timing, ColdLinesAreFetchedAtTheirFirstWord)
{
    // Two line refills of 7; the second one also ends the load's credits.
    EXPECT_EQ(cycles_of("t_load_use", false), 27u);
}

TEST_F(Timing, TwoLoadsInARowCancelTheFirstOnesCredits)
{
    EXPECT_EQ(cycles_of("t_two_loads", true), 15u);
}

TEST_F(Timing, TheMultipliersTimeFollowsRs)
{
    EXPECT_EQ(cycles_of("t_mult_big_rs", true), 15u);
}

TEST_F(Timing, ASmallRsMultipliesFaster)
{
    EXPECT_EQ(cycles_of("t_mult_small_rs", true), 12u);
}

// Stores with the cache isolated can leave a line whose valid words are not
// one run to its end (words 0 and 2 valid, 1 and 3 not). A fetch after such
// a gap misses inside the line: translated code, which otherwise checks the
// cache only where it enters a line, must pay it where the interpreter does.
TEST_F(Timing, AFetchAfterAGapInsideALineMissesInTranslatedCodeToo)
{
    const uint32_t fn = sym("t_load_use");
    uint64_t cycles[2] = {0, 0};
    for (int interpreted = 0; interpreted < 2; interpreted++) {
        SCOPED_TRACE(interpreted ? "interpreted" : "translated");
        qrecomp::boot_with_program(&c, prog, interpreted ? qrecomp::Mode::Interpreted : qrecomp::Mode::Translated);
        qrecomp::activate_bare_backend();
        for (uint32_t a = fn; a < fn + 32; a += 16) {
            psx_icache_fetch(&c, a);
            psx_icache_isc_store(0x804, a, 0x5);  // tag test mode, isolated
        }
        c.gpr[4] = sym("timing_data");
        c.gpr[31] = 0;
        g_psx_last_fn_entry = 0;
        psx_cyc_batch_flush();
        const uint64_t before = psx_get_cycle_count();
        psx_dispatch(&c, fn);
        EXPECT_EQ(c.pc, 0u);
        EXPECT_EQ(g_psx_last_fn_entry, interpreted ? 0u : fn) << "who ran it";
        psx_cyc_batch_flush();
        cycles[interpreted] = psx_get_cycle_count() - before;
    }
    EXPECT_GT(cycles[1], 11u) << "more than the warm run: the gaps missed";
    EXPECT_EQ(cycles[0], cycles[1]);
}

// Every sequence, translated and interpreted from the same state: the same
// guest time, result and load-timing bytes. t_mixed_loads takes loads off the
// RAM fast path (the scratchpad) in the middle of a run whose cycles the
// translated code still holds, and halfword loads, one into the target of a
// pending load.
TEST_F(Timing, EverySequenceTakesTheInterpretersTime)
{
    struct Run {
        uint64_t cycles;
        uint32_t v0;
        uint8_t load_bytes[36];
        uint32_t commit;
    };
    for (const char* name : {"t_load_use", "t_two_loads", "t_mult_big_rs", "t_mult_small_rs", "t_mixed_loads"}) {
        SCOPED_TRACE(name);
        const uint32_t fn = sym(name);
        ASSERT_NE(fn, 0u);
        Run runs[2];
        for (int interpreted = 0; interpreted < 2; interpreted++) {
            qrecomp::boot_with_program(&c, prog, interpreted ? qrecomp::Mode::Interpreted : qrecomp::Mode::Translated);
            qrecomp::activate_bare_backend();
            timers_init();  // root counter 0 from 0 in both runs
            for (uint32_t a = fn; a < fn + 64; a += 16) psx_icache_fetch(&c, a);
            const uint32_t data = sym("timing_data");
            for (uint32_t k = 0; k < 4; k++) psx_write_word(data + 4 * k, 0x80017FF3u + 0x1111u * k);
            psx_write_word(0x1F800000u, 0x1234u);
            psx_write_word(0x1F800008u, 0x50u);
            c.gpr[4] = data;
            c.gpr[31] = 0;
            psx_cyc_batch_flush();
            const uint64_t before = psx_get_cycle_count();
            psx_dispatch(&c, fn);
            EXPECT_EQ(c.pc, 0u);
            psx_cyc_batch_flush();
            Run& r = runs[interpreted];
            r.cycles = psx_get_cycle_count() - before;
            r.v0 = c.gpr[2];
            std::memcpy(r.load_bytes, c.load_credit, sizeof r.load_bytes);
            r.commit = c.load_commit_credit;
        }
        EXPECT_EQ(runs[0].cycles, runs[1].cycles);
        EXPECT_EQ(runs[0].v0, runs[1].v0);
        EXPECT_EQ(0, std::memcmp(runs[0].load_bytes, runs[1].load_bytes, sizeof runs[0].load_bytes));
        EXPECT_EQ(runs[0].commit, runs[1].commit);
    }
}

}  // namespace
