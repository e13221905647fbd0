// The BIOS dispatcher template, through the fixture back end: calls and
// returns through resume rows, address forms, the kernel and shell copies,
// the call vectors, the routes to the interpreter's dispatch, the miss path
// and the end rules of a guest call.
#include <cstdlib>

#include <gtest/gtest.h>

#include "runtime/bios_dispatch.h"
#include "runtime/bios_hle.h"
#include "runtime/cycles.h"
#include "runtime/memory.h"
#include "runtime/scheduler.h"
#include "tests/bios/bios_test_support.h"
#include "tests/kit/bios_fixture.h"

namespace {

using qfix::BiosNote;
using Log = std::vector<BiosNote>;
constexpr uint32_t kRet = 0x80011230u;  // a caller's return address (no code there)

class BiosDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
        if (!qfix::bios_fixture_boot(&c)) GTEST_SKIP() << "the fixture BIOS ROM was not built";
        qbios::ram_routes_clear();
        qbios::segment_notes_clear();
    }
    // A guest call from a caller whose return address is kRet.
    void call(uint32_t pc)
    {
        c.gpr[31] = kRet;
        psx_dispatch_call(&c, pc, kRet);
    }
    CPUState c;
};

TEST_F(BiosDispatch, JalAndJrRaResumeTheCallerAtItsResumeRow)
{
    const uint32_t sp = c.gpr[29];
    const uint64_t hits = g_dispatch_static_hits;
    call(0xBFC00100);
    EXPECT_EQ(qfix::bios_log(), (Log{{0x1FC00100, 0}, {0x1FC00180, 0}, {0x1FC00100, 0xBFC00110}}));
    EXPECT_EQ(c.gpr[2], 0x16u) << "callee a0 + 0x10, then the caller's + 1";
    EXPECT_EQ(c.gpr[29], sp);
    EXPECT_EQ(c.gpr[31], kRet);
    EXPECT_EQ(c.pc, 0u);
    EXPECT_EQ(g_dispatch_static_hits - hits, 3u);
    EXPECT_EQ(g_psx_dispatch_depth, 0);
    EXPECT_EQ(g_psx_last_fn_entry, 0xBFC00100u);

    // The top-level form runs until the guest returns to pc 0.
    qfix::bios_log_clear();
    c.gpr[31] = 0;
    psx_dispatch(&c, 0xBFC00100);
    EXPECT_EQ(qfix::bios_log(), (Log{{0x1FC00100, 0}, {0x1FC00180, 0}, {0x1FC00100, 0xBFC00110}}));
    EXPECT_EQ(c.pc, 0u);
    EXPECT_EQ(g_psx_dispatch_depth, 0);
    EXPECT_TRUE(qbios::ram_routes().empty()) << "BIOS ROM code never goes to the interpreter's dispatch";
}

TEST_F(BiosDispatch, EveryAddressFormOfARowRunsItAndOnlyForeignSegmentsAreNoted)
{
    struct Case {
        uint32_t pc, row;
        bool noted;
        uint32_t canonical;
    } cases[] = {
        {0xBFC00000, 0x1FC00000, false, 0},           // ROM through its own (uncached) segment
        {0x1FC00000, 0x1FC00000, true, 0xBFC00000},   // the same ROM byte through KUSEG
        {0x9FC00000, 0x1FC00000, true, 0xBFC00000},   // and through KSEG0
        {0xBFC10040, 0x540, true, 0x540},             // the kernel's ROM copy runs the RAM row
        {0x00000540, 0x540, false, 0},                // the kernel is named by its physical RAM address
        {0x80000540, 0x540, true, 0x540},
        {0x80030000, 0x1FC18000, false, 0},           // the shell runs in RAM, its row has the ROM address
        {0xBFC18000, 0x1FC18000, true, 0x80030000},
        {0xA0000520, 0xA0000520, false, 0},           // the special entry has a translation of its own
        {0x80000520, 0x520, true, 0x520},
    };
    for (const Case& k : cases) {
        qfix::bios_log_clear();
        qbios::segment_notes_clear();
        call(k.pc);
        EXPECT_EQ(qfix::bios_log(), (Log{{k.row, 0}})) << std::hex << k.pc;
        EXPECT_EQ(c.pc, 0u) << std::hex << k.pc;
        std::vector<qbios::SegmentNote> want;
        if (k.noted) want.push_back({k.pc, k.canonical, 1});
        EXPECT_EQ(qbios::segment_notes(), want) << std::hex << k.pc;
    }
    EXPECT_EQ(g_debug_current_func_addr, 0x520u) << "the looked-up address of the last hit";
}

TEST_F(BiosDispatch, AKernelBodyThatNoLongerMatchesTheRomIsAMiss)
{
    call(0x80000540);
    ASSERT_EQ(qfix::bios_log(), (Log{{0x540, 0}}));

    psx_write_word(0x80000548, 0);  // the guest rewrites a word of the body
    qfix::bios_log_clear();
    call(0x80000540);
    EXPECT_TRUE(qfix::bios_log().empty()) << "not run natively";
    EXPECT_EQ(qbios::ram_routes(), (std::vector<qbios::RamRoute>{{0x80000540, kRet}})) << "the interpreter is asked";
    EXPECT_EQ(g_pc0_reason, 4u) << "and, declining, the unknown-dispatch path gave up";
    EXPECT_EQ(c.pc, 0u);

    qfix::bios_log_clear();
    call(0x80000560);
    EXPECT_EQ(qfix::bios_log(), (Log{{0x560, 0}})) << "other bodies still run";
}

// Rows and addresses without one that share a slot of the lookup's memo
// (4 KiB apart), in turn and again: each answer stays its own address's.
TEST_F(BiosDispatch, AddressesSharingALookupSlotKeepTheirOwnAnswers)
{
    const struct {
        uint32_t pc, row;  // row 0: none, not run natively
    } cases[] = {
        {0xBFC00000, 0x1FC00000}, {0xBFC01000, 0}, {0xBFC00000, 0x1FC00000}, {0xBFC01000, 0},
        {0xBFC01100, 0},          {0xBFC00100, 0x1FC00100}, {0xBFC01100, 0}, {0xBFC00180, 0x1FC00180},
    };
    for (const auto& k : cases) {
        qfix::bios_log_clear();
        call(k.pc);
        if (k.row == 0) {
            EXPECT_TRUE(qfix::bios_log().empty()) << std::hex << k.pc;
        } else {
            ASSERT_FALSE(qfix::bios_log().empty()) << std::hex << k.pc;
            EXPECT_EQ(qfix::bios_log()[0], (BiosNote{k.row, 0})) << std::hex << k.pc;
        }
        EXPECT_EQ(c.pc, 0u) << std::hex << k.pc;
    }
}

TEST_F(BiosDispatch, CallVectorsRunTheTrampolinesWithoutATranslatedFunction)
{
    g_psx_icache_active = 0;  // fetches free: only the instructions are charged
    struct Case {
        uint32_t pc, t0, row, vector;
        uint64_t cycles;  // trampoline + the 3-instruction handler
    } cases[] = {
        {0x000000A0, 0x00000520, 0x520, 0xA0, 3 + 3},
        {0x800000A0, 0x00000520, 0x520, 0xA0, 3 + 3},
        {0xA00000A0, 0x00000520, 0x520, 0xA0, 3 + 3},
        {0x800000B0, 0x80000540, 0x540, 0xB0, 4 + 3},
        {0xA00000C0, 0xA0000560, 0x560, 0xC0, 4 + 3},
    };
    for (const Case& k : cases) {
        qfix::bios_log_clear();
        c.gpr[9] = 0x3C;
        const uint64_t before = psx_get_cycle_count();
        call(k.pc);
        EXPECT_EQ(psx_get_cycle_count() - before, k.cycles) << std::hex << k.pc;
        EXPECT_EQ(c.gpr[8], k.t0) << std::hex << k.pc;
        EXPECT_EQ(qfix::bios_log(), (Log{{k.row, 0}})) << std::hex << k.pc;
        EXPECT_EQ(c.gpr[2], 0x3Cu) << "t1 reached the handler";
        EXPECT_EQ(c.gpr[3], k.vector);
    }

    // Words that are neither trampoline form fall through to the table (no row at 0xB0).
    psx_write_word(0x800000B4, 0);
    qfix::bios_log_clear();
    call(0x800000B0);
    EXPECT_TRUE(qfix::bios_log().empty());
    EXPECT_EQ(g_pc0_reason, 4u);
}

TEST_F(BiosDispatch, AKernelCallStubWithoutTranslationLandsOnItsVectorWithT1)
{
    c.gpr[9] = 0;
    call(0xBFC00400);
    EXPECT_EQ(qbios::ram_routes(), (std::vector<qbios::RamRoute>{{0xBFC00400, kRet}})) << "a miss asks the interpreter first";
    EXPECT_EQ(qfix::bios_log(), (Log{{0x540, 0}})) << "then the stub is followed to 0xB0 and its trampoline";
    EXPECT_EQ(c.gpr[9], 0x17u) << "the stub's delay slot set t1";
    EXPECT_EQ(c.gpr[2], 0x17u) << "and the B handler saw it";
    EXPECT_EQ(c.gpr[3], 0xB0u) << "through the B vector";
    EXPECT_EQ(c.pc, 0u);
    EXPECT_EQ(c.gpr[31], kRet);
}

TEST_F(BiosDispatch, GameAndModifiedRamCodeGoesToTheInterpretersDispatch)
{
    using Routes = std::vector<qbios::RamRoute>;
    // The shell window holds clean game text as far as the guards know: the
    // interpreter's dispatch is asked first, and the table only when it declines.
    call(0x80030000);
    EXPECT_EQ(qbios::ram_routes(), (Routes{{0x80030000, kRet}}));
    EXPECT_EQ(qfix::bios_log(), (Log{{0x1FC18000, 0}}));

    qbios::ram_route_claim(0x80030000);
    qbios::ram_routes_clear();
    qfix::bios_log_clear();
    call(0x80030000);
    EXPECT_EQ(qbios::ram_routes(), (Routes{{0x80030000, kRet}}));
    EXPECT_TRUE(qfix::bios_log().empty()) << "it ran the code: no table search";
    EXPECT_EQ(c.pc, 0u);
    qbios::ram_route_claim(0);

    // Game text outside the window: only a dirty page is routed before the
    // table; a clean one reaches the interpreter through the miss path.
    qbios::ram_routes_clear();
    call(0x80040000);
    EXPECT_EQ(qbios::ram_routes(), (Routes{{0x80040000, kRet}}));
    dirty_ram_mark_executable_range(0x40000, 4);
    qbios::ram_routes_clear();
    call(0x80040000);
    EXPECT_EQ(qbios::ram_routes(), (Routes{{0x80040000, kRet}, {0x80040000, kRet}}));
}

// A stand-in for a nested host call into guest code, installed where the
// BIOS-call hook sits: at `at` it runs a nested guest call to `callee` that
// should end at `inner_ret`, after setting ra to `inner_ra`.
struct Nest {
    uint32_t at, callee, inner_ret, inner_ra;
    int runs;
};
Nest s_nest;
int nest_hook(CPUState* c, uint32_t phys)
{
    if (phys != s_nest.at || s_nest.runs++) return 0;
    c->gpr[31] = s_nest.inner_ra;
    psx_dispatch_call(c, s_nest.callee, s_nest.inner_ret);
    return 1;
}

TEST_F(BiosDispatch, AReturnIntoAnOuterFrameUnwindsToTheMatchingCall)
{
    // The inner callee has no code: the call gives up with pc 0, while ra names
    // the outer call's return address with the outer stack: the inner frame
    // does not match, the outer one does.
    s_nest = {0x1FC00000, 0xBFC00500, 0x80000590, kRet, 0};
    g_psx_bios_hle_hook = nest_hook;
    call(0xBFC00000);
    g_psx_bios_hle_hook = nullptr;
    EXPECT_EQ(g_psx_bail_first, 1u);
    EXPECT_EQ(g_psx_bail_resolved, 1u);
    EXPECT_EQ(g_psx_bail_flattened, 0u);
    EXPECT_EQ(g_psx_call_bail, 0);
    EXPECT_EQ(g_psx_dispatch_depth, 0);
    EXPECT_EQ(c.pc, 0u);
    EXPECT_TRUE(qfix::bios_log().empty()) << "the outer function never ran itself";
}

TEST_F(BiosDispatch, ABailNoCallMatchesIsFlattenedAtTheOutermostLevel)
{
    // ra points at the caller's resume row; the outermost dispatch continues there.
    s_nest = {0x1FC00000, 0xBFC00500, 0x80000590, 0xBFC00110, 0};
    g_psx_bios_hle_hook = nest_hook;
    c.gpr[31] = 0;
    psx_dispatch(&c, 0xBFC00000);
    g_psx_bios_hle_hook = nullptr;
    EXPECT_EQ(g_psx_bail_first, 1u);
    EXPECT_EQ(g_psx_bail_resolved, 0u);
    EXPECT_EQ(g_psx_bail_flattened, 1u);
    EXPECT_EQ(qfix::bios_log(), (Log{{0x1FC00100, 0xBFC00110}})) << "continued at ra";
    EXPECT_EQ(g_psx_dispatch_depth, 0);
    EXPECT_EQ(c.pc, 0u);
}

TEST_F(BiosDispatch, ACallReturningWithNowhereToContinueEnds)
{
    // The guest gives up with pc 0 and ra 0 inside the outermost call: there is
    // no frame to unwind to and nothing to continue at.
    c.gpr[31] = 0;
    psx_dispatch_call(&c, 0xBFC00500, kRet);
    EXPECT_EQ(g_psx_bail_first, 1u);
    EXPECT_EQ(g_psx_bail_flattened, 1u);
    EXPECT_EQ(g_psx_dispatch_depth, 0);
    EXPECT_EQ(c.pc, 0u);
}

TEST_F(BiosDispatch, ADeeperActivationPassingThroughTheReturnAddressContinues)
{
    // The call's return address is the caller's own resume point: its callee
    // returns there with the caller's frame still on the stack, which is not the end.
    const uint32_t sp = c.gpr[29];
    c.gpr[31] = 0xBFC00110;
    psx_dispatch_call(&c, 0xBFC00100, 0xBFC00110);
    EXPECT_EQ(qfix::bios_log(), (Log{{0x1FC00100, 0}, {0x1FC00180, 0}, {0x1FC00100, 0xBFC00110}}));
    EXPECT_EQ(c.gpr[29], sp);
    EXPECT_EQ(c.pc, 0u);
}

int to_scratchpad_hook(CPUState* c, uint32_t phys)
{
    if (phys != 0x1FC00000) return 0;
    c->gpr[29] = 0x1F8003F0;  // the callee moved its stack to the scratchpad
    return 1;
}

TEST_F(BiosDispatch, ACalleeThatSwitchedToTheScratchpadStackStillEndsTheCall)
{
    g_psx_bios_hle_hook = to_scratchpad_hook;
    call(0xBFC00000);
    g_psx_bios_hle_hook = nullptr;
    EXPECT_EQ(c.pc, 0u);
    EXPECT_EQ(g_psx_dispatch_depth, 0);
    EXPECT_EQ(g_psx_bail_first, 0u);
}

struct WideImage {
    static constexpr const PsxBiosDispatchRow* table = nullptr;
    static constexpr uint32_t rows = 0;
    static constexpr uint32_t kernel_ram_lo = 0x500, kernel_len = 0x8000, kernel_rom_lo = 0x1FC10000;
    static constexpr uint32_t shell_ram_lo = 0x30000, shell_len = 0x2B000, shell_rom_lo = 0x1FC18000;
};

TEST(BiosDispatchImage, CanonicalAddressesFollowWhereEachPartRuns)
{
    using psx_bios_dispatch_detail::canonical_address;
    EXPECT_EQ(canonical_address<WideImage>(0x500), 0x500u);
    EXPECT_EQ(canonical_address<WideImage>(0x84FC), 0x84FCu);
    EXPECT_EQ(canonical_address<WideImage>(0x1FC18000), 0x80030000u);
    EXPECT_EQ(canonical_address<WideImage>(0x1FC42FFC), 0x8005AFFCu);
    EXPECT_EQ(canonical_address<WideImage>(0x1FC00000), 0xBFC00000u);
    EXPECT_EQ(canonical_address<WideImage>(0x1FC7FFFC), 0xBFC7FFFCu);
    EXPECT_EQ(canonical_address<WideImage>(0x8500), 0u);
    EXPECT_EQ(canonical_address<WideImage>(0x1FC80000), 0u);
}

}  // namespace
