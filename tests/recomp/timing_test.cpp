// Guest time of translated code: the load-credit rules, the multiplier's
// time by rs, and instruction fetches per 16-byte line, with the sequences
// of recomp_timing (each function starts a line), and translated code
// against the interpreter on a cache left with gaps inside its lines.
#include <gtest/gtest.h>

#include "runtime/bios_registry.h"
#include "runtime/cycles.h"
#include "runtime/game_code.h"
#include "runtime/icache.h"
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

}  // namespace
