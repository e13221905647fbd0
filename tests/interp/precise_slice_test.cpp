// Precise slices (when a block is interpreted, where the slice ends, an
// interrupt taken at its exact instruction) and guest spans (argument checks,
// calls out of the span, the ways a span fails).
#include <cstdlib>

#include <gtest/gtest.h>

#include "cpu/precise_slice.h"
#include "runtime/bios_dispatch.h"
#include "runtime/bios_registry.h"
#include "runtime/dispatch.h"
#include "runtime/memory.h"
#include "runtime/translated_unit.h"
#include "tests/interp/interp_fixture.h"
#include "tests/kit/bare_bios.h"

namespace {

using namespace qinterp;
using namespace qasm;

// Drives psx_slice_block_impl and dirty_ram_run_span directly: a test assembles a few instruction
// words, stores them in guest RAM, sets registers and interrupt state, then compares the guest
// registers and the g_slice_* or span-failure records afterwards. Those records are process-wide
// and outlive a test, so counters are compared with a value read just before the call. Code is
// stored at kCode when it stands for modified RAM and at kText when it stands for clean text,
// which decides where the dispatcher could resume.
constexpr uint32_t kText = 0x80020000u;  // clean game text, no translated function

class Slices : public Machine {
protected:
    void SetUp() override
    {
        Machine::SetUp();
        setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
        psx_bios_activate(qtest::bare_bios_backend());
        g_psx_precise_slice = 1;
    }
    void TearDown() override { g_psx_precise_slice = 0; }
};

TEST_F(Slices, OffUnlessSwitchedOnAndNeverInsideAHandler)
{
    g_psx_precise_slice = 0;
    const uint64_t fired = g_slice_fired;
    // A last argument of 1 gets a block interpreted in later tests at a cost of one cycle, so the
    // 0 here comes from the switch alone.
    EXPECT_EQ(psx_slice_block_impl(&c, kCode, 10, 1), 0);
    EXPECT_EQ(g_slice_fired, fired);
    // The environment is read only by the init call. The value "0" set last stays in the process,
    // which does no harm because SetUp assigns the switch directly.
    setenv("PSX_PRECISE_SLICE", "1", 1);
    psx_precise_slice_init_from_env();
    EXPECT_EQ(g_psx_precise_slice, 1);
    setenv("PSX_PRECISE_SLICE", "0", 1);
    psx_precise_slice_init_from_env();
    EXPECT_EQ(g_psx_precise_slice, 0);
}

// A block in modified RAM that returns to a modified-RAM caller: the slice ends
// there, where the dispatcher can resume.
qasm::Code returning_block()
{
    qasm::Code k(kCode);
    k.emit(addiu(V0, V0, 1));
    k.emit(jr(RA));
    k.emit(addiu(V0, V0, 1));
    return k;
}

TEST_F(Slices, ABlockIsInterpretedWhenItWouldReachTheNextEvent)
{
    // A margin inherited from the shell or left by another test would move the threshold that the
    // two calls below probe to the exact cycle.
    unsetenv("PSX_PRECISE_MARGIN");
    returning_block().store();
    i_mask = 1;  // the vblank is the next event the guest can see
    const uint32_t ahead = cycles_to_next_event();
    ASSERT_LT(ahead, 0xFFFFFFFFu);
    c.gpr[RA] = kCode + 0x100;
    EXPECT_EQ(psx_slice_block_impl(&c, kCode, ahead - 1, 0), 0) << "one cycle short: translated code runs it";
    EXPECT_EQ(c.gpr[V0], 0u);
    const uint64_t fired = g_slice_fired;
    // The threshold is inclusive: a cost equal to the distance already counts as reaching the
    // event. V0 goes from 0 to 2, one from the ADDIU and one from the jump's delay slot.
    EXPECT_EQ(psx_slice_block_impl(&c, kCode, ahead, 0), 1);
    EXPECT_EQ(g_slice_fired, fired + 1);
    EXPECT_EQ(c.gpr[V0], 2u);
    EXPECT_EQ(c.pc, kCode + 0x100);
    EXPECT_EQ(g_slice_exit_reason, (uint32_t)SLICE_RESUMABLE);
    EXPECT_EQ(g_slice_exit_pc, kCode + 0x100);
    EXPECT_EQ(g_slice_exit_dispatchable, 1u);
    EXPECT_EQ(g_slice_exit_iter, 1u) << "the block's two steps: ADDIU, then the jump with its slot";
    EXPECT_EQ(g_precise_mode, 0);
    EXPECT_EQ(g_dirty_interp_active, 0);
}

// A plain TEST without the fixture, so it boots the machine itself and must clear the switch
// before it ends. Taken as unsigned, -20 would be 4294967276 cycles and nearly any block would
// seem to reach the event; the refusal one cycle short rules that out.
TEST(SliceMargin, ANegativeMarginCountsAsZero)
{
    setenv("PSX_PRECISE_MARGIN", "-20", 1);
    qtest::TempDir dir;
    qtest::boot_memory(dir);
    psx_cycles_reset_for_boot();
    interrupts_init();
    CPUState c;
    psx_cpu_state_init(&c);
    c.cop0[PSX_COP0_SR] = 0;
    g_psx_precise_slice = 1;
    i_mask = 1;
    const uint32_t ahead = cycles_to_next_event();
    EXPECT_EQ(psx_slice_block_impl(&c, kCode, ahead - 1, 0), 0);
    g_psx_precise_slice = 0;
}

TEST_F(Slices, ASliceEndsAtAnUnsupportedInstructionOrAfter200000Steps)
{
    qasm::Code bad(kCode);
    bad.emit(addiu(V0, ZERO, 1));
    bad.emit(0x13u << 26);
    bad.store();
    EXPECT_EQ(psx_slice_block_impl(&c, kCode, 1, 1), 1);
    EXPECT_EQ(g_slice_exit_reason, (uint32_t)SLICE_UNSUPPORTED);
    // The bad word sits at kCode + 4, so the recorded pc is the one after it.
    EXPECT_EQ(g_slice_exit_pc, kCode + 8) << "the pc the instruction named";
    EXPECT_EQ(g_unsupported_seen, 0) << "no driver sees it";

    // A loop inside clean game text that is no function entry never reaches a
    // point the dispatcher could resume.
    qasm::Code loop(kText);
    const uint32_t top = loop.here();
    loop.emit(addiu(T0, T0, 1));
    loop.emit(beq(0, 0, loop.to(top)));
    loop.emit(nop());
    loop.store();
    EXPECT_EQ(psx_slice_block_impl(&c, kText, 1, 1), 1);
    EXPECT_EQ(g_slice_exit_reason, (uint32_t)SLICE_ITERATIONS);
    // One lap is two steps, the ADDIU and then the branch with its slot, so the limit falls after
    // 100000 laps.
    EXPECT_EQ(g_slice_exit_iter, 200000u);
    EXPECT_EQ(g_slice_exit_in_text, 1u);
    EXPECT_EQ(g_slice_exit_dirty, 0u);
}

TEST_F(Slices, ADeliverableInterruptIsTakenAtTheExactInstruction)
{
    // The kernel's jump at 0x80000080 leads to a handler in modified RAM that
    // acknowledges the interrupt and returns to EPC.
    const uint32_t handler = 0x80102000u;
    qasm::Code vec(0x80000080u);
    vec.emit(lui(26, handler >> 16));
    // ADDIU sign-extends its immediate, so the handler's low half must stay below 0x8000; 0x2000
    // does.
    vec.emit(addiu(26, 26, (int32_t)(handler & 0xFFFF)));
    vec.store();
    qasm::Code h(handler);
    h.emit(lui(27, 0x1F80));
    // Writing zero to I_STAT clears each pending bit. Without it the interrupt would still be
    // pending when RFE enables interrupts again.
    h.emit(sw(ZERO, 0x1070, 27));
    h.emit(lui(27, kData >> 16));
    h.emit(addiu(26, ZERO, 1));
    // Only the upper half of kData was loaded, so the marker lands on kData only while its low
    // half is zero.
    h.emit(sw(26, 0, 27));
    h.emit(mfc0(26, PSX_COP0_EPC));
    h.emit(nop());
    h.emit(jr(26));
    // RFE sits in the jump's delay slot, so the earlier interrupt-enable state is back by the time
    // the block resumes.
    h.emit(rfe());
    h.store();
    // The block: the interrupt becomes deliverable when it enables interrupts.
    qasm::Code k(kText);
    k.emit(addiu(V0, ZERO, 1));
    // 0x401 sets bit 0, the current interrupt enable, and bit 10, the mask for the hardware
    // interrupt line; delivery needs both.
    k.emit(ori(T0, ZERO, 0x401));
    k.emit(mtc0(T0, PSX_COP0_SR));
    k.emit(addiu(V0, V0, 1));
    k.emit(jr(RA));
    k.emit(nop());
    k.store();
    c.gpr[RA] = kCode + 0x100;
    i_mask = 1;
    i_stat = 1;
    const uint64_t taken = g_slice_irq_taken;
    EXPECT_EQ(psx_slice_block_impl(&c, kText, 1, 1), 1);
    EXPECT_EQ(psx_read_word(kData), 1u) << "the handler ran";
    EXPECT_EQ(g_slice_irq_taken, taken + 1);
    EXPECT_EQ(g_slice_last_committed, kText + 12) << "right after the MTC0 that enabled it";
    EXPECT_EQ(c.gpr[V0], 2u) << "the block went on after the handler";
    EXPECT_EQ(i_stat, 0u);
    EXPECT_EQ(c.pc, kCode + 0x100);
}

// --- Guest spans ---

using Spans = Slices;

TEST_F(Spans, InvalidRangesAreRefused)
{
    struct Case {
        const char* what;
        uint32_t start, end;
    } cases[] = {
        {"start in KSEG0, end in KSEG1", kCode, (kCode + 0x40) | 0x20000000u},
        {"start not below end", kCode + 0x40, kCode + 0x40},
        {"end below start", kCode + 0x40, kCode},
        {"start not word-aligned", kCode + 2, kCode + 0x40},
        {"end not word-aligned", kCode, kCode + 0x41},
        {"a range over the ROM", 0xBFC00000u, 0xBFC00100u},
        {"a range over the mod arena", 0x9F000000u, 0x9F000100u},
        {"a range past the RAM window", 0x807FFF00u, 0x80800100u},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(dirty_ram_run_span(&c, k.start, k.end, 100), 0) << k.what;
        DirtyRamSpanFailure f{};
        dirty_ram_span_last_failure(&f);
        EXPECT_EQ(f.code, (uint32_t)SPAN_FAIL_ARGUMENTS) << k.what;
        EXPECT_EQ(f.pc, k.start) << k.what;
        EXPECT_EQ(f.start, k.start);
        EXPECT_EQ(f.end, k.end);
    }
    EXPECT_EQ(dirty_ram_run_span(nullptr, kCode, kCode + 4, 1), 0);
    dirty_ram_span_set(0x100000, 0x100040);
    EXPECT_EQ(dirty_ram_run_span(&c, kCode, kCode + 4, 1), 0) << "a span is already active";
    // Clears the bounds set by hand, which would otherwise make later spans be refused as nested.
    dirty_ram_span_set(0, 0);
    dirty_ram_span_last_failure(nullptr);
}

TEST_F(Spans, ASpanCallsOutAndContinuesAfterTheCallsDelaySlot)
{
    // The callee lives in clean game text, outside the span.
    qasm::Code callee(kText);
    callee.emit(addu(V0, A0, A0));
    callee.emit(jr(RA));
    callee.emit(nop());
    callee.store();
    qasm::Code k(kCode);
    k.emit(addiu(V0, ZERO, 0));
    k.emit(jal(kText));
    // The delay slot loads the argument before the callee runs: 5 + 5 gives 10, and the ADDIU
    // after the slot makes 11. Had the word at the exclusive end run too, V0 would be 111.
    k.emit(addiu(A0, ZERO, 5));
    k.emit(addiu(V0, V0, 1));
    const uint32_t end = k.here();
    k.emit(addiu(V0, V0, 100));
    k.store();
    // Nonzero starting values show that the getter really writes the zeros.
    uint32_t lo = 1, hi = 1;
    EXPECT_EQ(dirty_ram_run_span(&c, kCode, end, 1000), 1);
    EXPECT_EQ(c.gpr[V0], 11u);
    EXPECT_EQ(c.pc, end);
    dirty_ram_span_get(&lo, &hi);
    EXPECT_EQ(lo, 0u);
    EXPECT_EQ(hi, 0u);
}

TEST_F(Spans, ASpanFailsWhenItReturnsLeavesOrRunsOutOfBudget)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> code;
        uint64_t budget;
        uint32_t fail;
    } cases[] = {
        {"returned", {jr(RA), nop(), nop()}, 100, SPAN_FAIL_RETURNED},
        {"left by a jump", {j(kText), nop(), nop()}, 100, SPAN_FAIL_LEFT},
        {"budget", {addiu(T0, T0, 1), beq(0, 0, -2), nop(), nop()}, 100, SPAN_FAIL_BUDGET},
    };
    for (const Case& k : cases) {
        qasm::Code code(kCode);
        for (uint32_t w : k.code) code.emit(w);
        code.store();
        // A return address of 0 lies outside the span and is not its end, so JR cannot pass for
        // normal completion.
        c.gpr[RA] = 0;
        // The last word of each row lies at the exclusive end: three words give kCode + 8, four
        // give kCode + 12.
        const uint32_t end = kCode + 4 * (uint32_t)(k.code.size() - 1);
        EXPECT_EQ(dirty_ram_run_span(&c, kCode, end, k.budget), 0) << k.what;
        DirtyRamSpanFailure f{};
        dirty_ram_span_last_failure(&f);
        EXPECT_EQ(f.code, k.fail) << k.what;
        EXPECT_EQ(f.start, kCode);
        EXPECT_EQ(f.end, end);
        if (k.fail == SPAN_FAIL_BUDGET) {
            // The count has to pass the budget, so a limit of 100 is reported with at least 101
            // instructions.
            EXPECT_GT(f.instructions, k.budget);
        }
        uint32_t hi = 1;
        dirty_ram_span_get(nullptr, &hi);
        EXPECT_EQ(hi, 0u) << "the bounds are cleared";
    }
}

}  // namespace
