// The per-dispatch callback: arming and the trace ring, the freeze, the tails,
// the bail watch, and the game-start flag with its savestate section.
#include <cstdlib>

#include <gtest/gtest.h>

#include "debug/debug_server.h"
#include "debug/diag_traces.h"
#include "mods/mod_runtime.h"
#include "runtime/bios_dispatch.h"
#include "runtime/cpu_state.h"
#include "runtime/fntrace.h"
#include "runtime/memory.h"
#include "runtime/unknown_dispatch.h"
#include "tests/kit/guest_memory.h"

namespace {

// Checks what a single call of fntrace_record does for one guest dispatch, seen through the global
// rings, counters and flags it updates. Each test boots guest memory and a fresh CPU state, arms
// addresses or sets registers, dispatches and reads those globals back. This helper copies the
// armed list out through its count and index accessors so that it compares as one vector. Many
// expected counts are absolute, so a test needs the globals at their start values or clears them
// itself. The last fixture test depends on link-time wrappers that count calls and pass them on.
std::vector<uint32_t> armed()
{
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < fntrace_arm_count(); i++) v.push_back(fntrace_arm_get(i));
    return v;
}

class Fntrace : public ::testing::Test {
protected:
    // Also called by hand in EachDutyIsDoneWhenItIsTheOnlyOne to get a fresh machine per case. The
    // stack pointer lies in the 64 KiB region 0x801F, which the stack-region tests move away from.
    void SetUp() override
    {
        qtest::boot_memory(dir);
        psx_cpu_state_init(&c);
        c.gpr[29] = 0x801FFF00;
    }
    // Records of the trace ring, oldest first.
    std::vector<PsxFntraceRecord> trace() const
    {
        return std::vector<PsxFntraceRecord>(g_fntrace_ring, g_fntrace_ring + g_fntrace_seq);
    }
    qtest::TempDir dir;
    CPUState c;
};

TEST_F(Fntrace, ArmingFromTheEnvironmentReadsAddressesAllAndClear)
{
    // "all" is kept as a switch and not as a list entry, so the list shows two addresses. The
    // dispatch to 0x80033330, which is not among them, is what proves the switch.
    setenv("PSX_FNTRACE_ARM", "0x80010000, 0x80020000; all", 1);
    fntrace_arm_from_env("PSX_FNTRACE_ARM");
    EXPECT_EQ(armed(), (std::vector<uint32_t>{0x80010000, 0x80020000}));
    fntrace_record(&c, 0x80033330);
    EXPECT_EQ(g_fntrace_seq, 1u) << "record-all is on";

    fntrace_arm_clear();
    // Tokens take effect from left to right: 0x80010000 is armed, record-all goes on, 0 wipes
    // both, and 0x80030000 alone is left. Blanks, tabs and newlines separate tokens just as commas
    // do.
    setenv("PSX_FNTRACE_ARM", "0x80010000 , all\t0\n0x80030000", 1);
    fntrace_arm_from_env("PSX_FNTRACE_ARM");
    EXPECT_EQ(armed(), (std::vector<uint32_t>{0x80030000})) << "0 cleared the list and record-all";
    fntrace_record(&c, 0x80033330);
    // Still the record from the first half: fntrace_arm_clear does not touch the ring, and this
    // dispatch to an unlisted address added nothing.
    EXPECT_EQ(g_fntrace_seq, 1u);

    // "-1" becomes 0xFFFFFFFF in 32 bits, the value that stands for every address, so it turns
    // record-all on and leaves the list empty. The 33-bit number ends at the same value by
    // saturating.
    struct Case {
        const char* text;
        std::vector<uint32_t> want;
        // Record-all cannot be read from the list, so it is checked by whether a dispatch to the
        // unlisted 0x80044440 is recorded.
        bool all;
    } cases[] = {
        {"", {}, false},
        {"ALL", {}, true},
        {"allx 16", {16}, false},  // not the word: skipped as a token
        {"-1", {}, true},
        {"010,0x10;10", {8, 16, 10}, false},  // octal, hexadecimal, decimal
        {"junk 12abc 0x20", {12, 32}, false},  // a number ends where its digits do; the rest is skipped
        {"0x123456789", {}, true},       // out of range saturates to all ones
        {"7 7 7", {7}, false},
    };
    for (const Case& k : cases) {
        // Both clears are needed: this one resets the list and the record-all switch, the next one
        // the ring's count, so that a count of 0 or 1 belongs to this case alone.
        fntrace_arm_clear();
        fntrace_clear();
        setenv("PSX_FNTRACE_ARM", k.text, 1);
        fntrace_arm_from_env("PSX_FNTRACE_ARM");
        EXPECT_EQ(armed(), k.want) << k.text;
        fntrace_record(&c, 0x80044440);
        EXPECT_EQ(g_fntrace_seq, k.all ? 1u : 0u) << k.text;
    }
    fntrace_arm_clear();
    unsetenv("PSX_FNTRACE_ARM");
    // A variable that is not set must be accepted like an empty one and arm nothing.
    fntrace_arm_from_env("PSX_FNTRACE_ARM");
    EXPECT_TRUE(armed().empty());
}

TEST_F(Fntrace, AtMostThirtyTwoAddressesAreArmed)
{
    // One address more than the table holds: i = 32 gives 0x80010080 in slot 31, and i = 33,
    // 0x80010084, is dropped.
    for (uint32_t i = 1; i <= 33; i++) fntrace_arm(0x80010000 + 4 * i);
    fntrace_arm(0x80010004);
    EXPECT_EQ(fntrace_arm_count(), 32u);
    EXPECT_EQ(fntrace_arm_get(31), 0x80010000u + 4 * 32);
    // An index past the end reads as 0, which cannot be mistaken for an armed address because
    // arming 0 clears the list.
    EXPECT_EQ(fntrace_arm_get(32), 0u);
    fntrace_arm(0);
    EXPECT_EQ(fntrace_arm_count(), 0u);
    fntrace_arm(1);
    fntrace_arm(2);
    fntrace_arm(3);
    // Index 5 is inside the table but past the three entries now armed. The bound has to be the
    // count, or the slot could still give 0x80010018 from the earlier filling.
    EXPECT_EQ(fntrace_arm_get(5), 0u);
}

TEST_F(Fntrace, ArmedDispatchesAreRecordedWithTheirArgumentsOnTheFullAddress)
{
    fntrace_arm(0x80010000);
    // Wider than 32 bits on purpose: the record keeps the low word, so 0x100000007 is stored as
    // frame 7.
    s_frame_count = 0x100000007ull;
    // Registers 4 to 7 are a0 to a3, giving 0xA4 to 0xA7; 19 is s3 and 31 is ra. Distinct values
    // show a swapped field.
    for (int r = 4; r < 8; r++) c.gpr[r] = 0xA0 + r;
    c.gpr[19] = 0x5353;
    c.gpr[31] = 0x80012000;
    fntrace_record(&c, 0x80010000);
    fntrace_record(&c, 0x00010000);  // the same word through another segment is not armed
    fntrace_record(&c, 0x80010004);
    ASSERT_EQ(g_fntrace_seq, 1u);
    const PsxFntraceRecord& r = g_fntrace_ring[0];
    EXPECT_EQ(r.frame, 7u);
    EXPECT_EQ(r.pc, 0x80010000u);
    EXPECT_EQ(r.ra, 0x80012000u);
    EXPECT_EQ(r.a0, 0xA4u);
    EXPECT_EQ(r.a3, 0xA7u);
    EXPECT_EQ(r.s3, 0x5353u);
    EXPECT_EQ(r.sp, 0x801FFF00u);
    fntrace_clear();
    EXPECT_EQ(g_fntrace_seq, 0u);

    // The dispatch tail sees every dispatch.
    EXPECT_EQ(g_disp_tail_seq, 3u);
    EXPECT_EQ(g_disp_tail[2].pc, 0x80010004u);
    EXPECT_EQ(g_disp_tail[2].ra, 0x80012000u);
}

TEST_F(Fntrace, ADispatchIntoTheFirstSixtyFourBytesFreezesTheLogAfterBeingTraced)
{
    // All ones arms every address, so a missing record below can only come from the freeze.
    fntrace_arm(0xFFFFFFFF);
    fntrace_record(&c, 0x80010000);
    fntrace_record(&c, 0x00000020);
    EXPECT_EQ(g_insn_log_frozen, 1);
    fntrace_record(&c, 0x80010000);
    ASSERT_EQ(g_fntrace_seq, 2u) << "the freezing dispatch is traced, later ones are not";
    EXPECT_EQ(g_fntrace_ring[1].pc, 0x20u);

    // The freeze stays set until something resets it, so the test does that by hand before trying
    // the first address beyond the range.
    g_insn_log_frozen = 0;
    fntrace_record(&c, 0xA0000040);
    EXPECT_EQ(g_insn_log_frozen, 0) << "0x40 is past the first 64 bytes";
}

TEST_F(Fntrace, TheStackRegionRingRecordsMovesBetween64KiBRegions)
{
    psx_write_word(0x108, 0x80000200);  // process block -> current thread block
    // The record's tcb comes from two loads: the word at 0x108 points to 0x200, and the word there
    // is 0x8000E100.
    psx_write_word(0x200, 0x8000E100);
    c.gpr[29] = 0x801FFF00;
    fntrace_record(&c, 0x80010000);
    EXPECT_EQ(g_spdom_seq, 0u) << "the first move (from sp 0) is not recorded";
    // Shares the upper half 0x801F with 0x801FFF00, so it counts as the same region although the
    // two are 0xFEF0 bytes apart.
    c.gpr[29] = 0x801F0010;
    fntrace_record(&c, 0x80010000);
    EXPECT_EQ(g_spdom_seq, 0u) << "a move inside one region";
    c.gpr[29] = 0x1F8003F0;
    c.gpr[31] = 0x80012000;
    fntrace_record(&c, 0x80010040);
    ASSERT_EQ(g_spdom_seq, 1u);
    const PsxSpDomainRecord& r = g_spdom_ring[0];
    // Not 0x801F0010: a move inside a region does not update the remembered stack pointer.
    EXPECT_EQ(r.prev_sp, 0x801FFF00u) << "the sp of the last recorded change";
    EXPECT_EQ(r.new_sp, 0x1F8003F0u);
    EXPECT_EQ(r.pc, 0x80010040u);
    EXPECT_EQ(r.ra, 0x80012000u);
    EXPECT_EQ(r.tcb, 0x8000E100u);
}

TEST_F(Fntrace, AFlattenedBailIsRecordedAtTheNextDispatch)
{
    // The function address current at the dispatch becomes the site of the bail in the ledger.
    g_debug_current_func_addr = 0x1FC01230;
    fntrace_record(&c, 0x80010000);
    uint64_t count = 0;
    psx_bail_ledger_top(nullptr, nullptr, nullptr, nullptr, &count, nullptr);
    EXPECT_EQ(count, 0u);
    // The callback compares this counter with the value it last saw. The next dispatch notices the
    // change and logs its own target as the wild pc, the stack pointer as ssp and ra in the gsp
    // column; the one after sees no change.
    g_psx_bail_flattened++;
    c.gpr[31] = 0x80012000;
    fntrace_record(&c, 0x80010100);
    fntrace_record(&c, 0x80010200);
    uint32_t site = 0, wild = 0, ssp = 0, gsp = 0;
    psx_bail_ledger_top(&site, &wild, &ssp, &gsp, &count, nullptr);
    EXPECT_EQ(count, 1u) << "once per change of the counter";
    EXPECT_EQ(site, 0x1FC01230u);
    EXPECT_EQ(wild, 0x80010100u);
    EXPECT_EQ(ssp, 0x801FFF00u);
    EXPECT_EQ(gsp, 0x80012000u);
}

TEST_F(Fntrace, TheGameStartsAtItsEntryOnceAndALoadedBootStateReopensTheBootPhase)
{
    fntrace_record(&c, 0x80010000);
    EXPECT_EQ(fntrace_is_game_started(), 0) << "no entry set: no detection";

    fntrace_set_game_range(0x80010000, 0);
    // Fills the four words at 0 to 12 with a pattern, so that the clearing done at the game's
    // start can be seen.
    for (uint32_t a = 0; a < 16; a += 4) psx_write_word(a, 0x11111111);
    fntrace_record(&c, 0x80020000);
    EXPECT_EQ(fntrace_is_game_started(), 0);
    fntrace_record(&c, 0x00010000);  // the entry in any segment
    EXPECT_EQ(fntrace_is_game_started(), 1);
    EXPECT_EQ(psx_read_word(0), 0u) << "the low boot scratch was cleared";
    EXPECT_EQ(psx_read_word(12), 0u);

    // Filled with nines so that a byte the writer leaves out would show. The flag is stored as 1,
    // 0, 0, 0, low byte first.
    uint8_t section[4] = {9, 9, 9, 9};
    ASSERT_EQ(fntrace_snapshot_bytes(), 4u);
    fntrace_snapshot_write(section);
    EXPECT_EQ(section[0], 1);
    EXPECT_EQ(section[1] | section[2] | section[3], 0);

    // A state from the boot phase: the flag drops and detection fires again.
    const uint8_t boot[4] = {0, 0, 0, 0};
    EXPECT_EQ(fntrace_snapshot_read(boot, 3), 0) << "wrong size: refused";
    EXPECT_EQ(fntrace_is_game_started(), 1);
    ASSERT_EQ(fntrace_snapshot_read(boot, 4), 1);
    EXPECT_EQ(fntrace_is_game_started(), 0);
    // A new pattern shows that the start actions run a second time once the flag has dropped, not
    // just that the flag rises again.
    psx_write_word(0, 0x22222222);
    fntrace_record(&c, 0x80010000);
    EXPECT_EQ(fntrace_is_game_started(), 1);
    EXPECT_EQ(psx_read_word(0), 0u);

    // Restoring a game-phase state repeats none of the start actions.
    const uint8_t game[4] = {1, 0, 0, 0};
    // Lowers the flag first so that reading the section has something to change; the pattern
    // written next must survive it.
    fntrace_restore_game_started(0);
    psx_write_word(0, 0x33333333);
    ASSERT_EQ(fntrace_snapshot_read(game, 4), 1);
    EXPECT_EQ(fntrace_is_game_started(), 1);
    EXPECT_EQ(psx_read_word(0), 0x33333333u);

    fntrace_set_game_range(0x80010000, 0);
    EXPECT_EQ(fntrace_is_game_started(), 0) << "setting the entry reopens the boot phase";
}

// After a dispatch that settled everything (the stack region, the trace
// switch read once), each duty of the callback is done when it is the only
// one: the common case's single test must not hide any of them.
uint64_t g_bails_before = 0;
// The cases below use lambdas without captures as plain function pointers, so what their done
// checks compare has to live at namespace scope.
uint32_t s_parity_records = 0, s_mod_entries = 0;

}  // namespace

extern "C" {
void __real_parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                                PsxGuestWordReader reader, void* reader_ctx);
// Needs the linker's --wrap option for this symbol: calls from other object files arrive here, and
// the __real_ name leads to the original, which still has to run.
void __wrap_parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                                PsxGuestWordReader reader, void* reader_ctx)
{
    s_parity_records++;
    __real_parity_trace_record(kind, pc, ra, sp, target, reader, reader_ctx);
}
void __real_mod_runtime_on_dispatch(uint32_t pc);
void __wrap_mod_runtime_on_dispatch(uint32_t pc)
{
    s_mod_entries++;
    __real_mod_runtime_on_dispatch(pc);
}
}

namespace {

TEST_F(Fntrace, EachDutyIsDoneWhenItIsTheOnlyOne)
{
    struct Case {
        const char* name;
        // Runs after the callback has settled and sets up one reason for it to act; done then
        // looks for the effect of the single dispatch to pc.
        void (*arrange)(CPUState* c);
        uint32_t pc;
        bool (*done)();
    } cases[] = {
        {"an armed address", [](CPUState*) { fntrace_arm(0x80010100); }, 0x80010100,
         [] { return g_fntrace_seq == 1; }},
        {"every address armed", [](CPUState*) { fntrace_arm(0xFFFFFFFF); }, 0x80010100,
         [] { return g_fntrace_seq == 1; }},
        {"the first 64 bytes", [](CPUState*) {}, 0x00000020, [] { return g_insn_log_frozen == 1; }},
        {"another stack region", [](CPUState* c) { c->gpr[29] = 0x1F8003F0; }, 0x80010100,
         [] { return g_spdom_seq == 1; }},
        {"a flattened bail", [](CPUState*) { g_psx_bail_flattened++; }, 0x80010100,
         [] {
             uint64_t n = 0;
             psx_bail_ledger_top(nullptr, nullptr, nullptr, nullptr, &n, nullptr);
             return n == g_bails_before + 1;
         }},
        {"the game's entry", [](CPUState*) { fntrace_set_game_range(0x80010100, 0); }, 0x80010100,
         [] { return fntrace_is_game_started() == 1; }},
        {"the parity trace armed", [](CPUState*) { g_parity_trace_armed = 1; }, 0x80010100,
         [] { return s_parity_records == 1; }},
        {"the mod runtime's watched entry", [](CPUState*) { g_mod_runtime_entry_watch = 0x00010100; }, 0x80010100,
         [] { return s_mod_entries == 1 && g_disp_tail_seq == 1 && g_disp_tail[0].pc == 0x80010100; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SetUp();
        fntrace_arm_clear();
        fntrace_clear();
        g_insn_log_frozen = 0;
        fntrace_set_game_range(0, 0);
        // These two dispatches use up what is left over from the previous case. After "another
        // stack region", for example, the remembered stack pointer is 0x1F8003F0 and the way back
        // to 0x801FFF00 counts as a move.
        fntrace_record(&c, 0x80010000);
        fntrace_record(&c, 0x80010000);
        fntrace_clear();
        const uint64_t spdom = g_spdom_seq;
        // The ledger is not emptied between cases, so the bail case compares with the count taken
        // here.
        psx_bail_ledger_top(nullptr, nullptr, nullptr, nullptr, &g_bails_before, nullptr);
        ASSERT_EQ(g_insn_log_frozen, 0);
        g_spdom_seq = 0;
        // Counters without a clear function are saved, set to 0 so that done can test for exactly
        // 1, and added back after the case.
        const uint64_t tail = g_disp_tail_seq;
        const uint32_t watch = g_mod_runtime_entry_watch;
        g_disp_tail_seq = 0;
        s_parity_records = s_mod_entries = 0;
        k.arrange(&c);
        fntrace_record(&c, k.pc);
        EXPECT_TRUE(k.done());
        g_parity_trace_armed = 0;
        // Undone together with the parity switch above, or the next case would have a second duty
        // and prove nothing about its own.
        g_mod_runtime_entry_watch = watch;
        g_spdom_seq += spdom;
        g_disp_tail_seq += tail;
    }
}

TEST(FntraceHost, ParityHooksReadTheFrameTheClockAndGuestWords)
{
    qtest::TempDir dir;
    qtest::boot_memory(dir);
    CPUState c;
    psx_cpu_state_init(&c);
    psx_write_word(0x80001000, 0xCAFEF00D);
    // Both hooks and records take 32-bit frames: 0x500000003 is reported as 3.
    s_frame_count = 0x500000003ull;
    EXPECT_EQ(parity_host_frame(), 3u);
    EXPECT_EQ(parity_host_cycle(), psx_get_cycle_count());
    // The reader gets its context as an untyped pointer, here the CPU state, and returns the guest
    // word at the address.
    EXPECT_EQ(parity_rw_cb(&c, 0x80001000), 0xCAFEF00Du);
}

}  // namespace
