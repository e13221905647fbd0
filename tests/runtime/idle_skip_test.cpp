// Idle-loop skipping through the real interrupt check, with the real root
// counters and vblank. A loop pass is what translated code does for one: its
// cycles charged, its effect, then the block exit back to the loop head.
#include <cstdlib>

#include <gtest/gtest.h>

#include "cpu/interpreter.h"
#include "runtime/cycles.h"
#include "runtime/dispatch.h"
#include "runtime/idle_skip.h"
#include "runtime/interrupts.h"
#include "runtime/interrupts_internal.h"
#include "runtime/timers.h"
#include "runtime/video_timing.h"
#include "tests/kit/fixture_fn.h"

namespace {

constexpr uint32_t kLoop = 0x80012340;
constexpr uint32_t kHandler = 0x80001000;
constexpr uint32_t kRam = 0x80040000;

enum class Effect { None, Store, Io, Countdown };

CPUState* g_ctx = nullptr;
uint32_t g_stores = 0;

// One pass of the loop at kLoop.
void pass(uint32_t cycles, Effect e)
{
    psx_fn_enter();
    psx_unit_charge(cycles);
    switch (e) {
    case Effect::None: break;
    case Effect::Store: g_ctx->write32(kRam, ++g_stores); break;
    case Effect::Io: (void)g_ctx->read32(0x1F801070); break;
    case Effect::Countdown: g_ctx->gpr[8]--; break;
    }
    psx_block_exit(g_ctx, kLoop);
    psx_fn_leave();
}

void passes(int n, uint32_t cycles, Effect e = Effect::None)
{
    for (int i = 0; i < n; i++) pass(cycles, e);
}

class IdleSkip : public ::testing::Test {
protected:
    void SetUp() override
    {
        qfix::boot(&c);
        g_ctx = &c;
        interrupts_init();
        timers_init();
        psx_irq_set_cause_ptr(&c.cop0[PSX_COP0_CAUSE]);
        c.cop0[PSX_COP0_SR] = 0;  // interrupts off: a raised line only pends
        i_mask = 0;
        psx_idle_skip_set_enabled(1);
    }
    void TearDown() override { qfix::install_dispatch(nullptr); }
    // Skips taken by n more passes.
    uint64_t skips_in(int n, uint32_t cycles, Effect e = Effect::None)
    {
        const uint64_t before = g_idle_skip_count;
        passes(n, cycles, e);
        return g_idle_skip_count - before;
    }
    CPUState c;
};

TEST_F(IdleSkip, APollingLoopJumpsToTheVblankAfterItsFourthIdenticalPass)
{
    i_mask = 1;  // every other line masked...
    timers_write(0x1F801128, 10000);  // ...root counter 2 among them, interrupting every 10,000 cycles
    timers_write(0x1F801124, 0x0058);
    // Six passes of 40 cycles from here, and the vblank 100,000 cycles after them.
    psx_advance_cycles(interrupts_cycles_to_vblank() - 100000 - 6 * 40);
    const uint64_t vblank_at = psx_get_cycle_count() + interrupts_cycles_to_vblank();
    const uint64_t raised = g_vblank_raise_count;

    // The first pass is the loop's first sight, the second its snapshot; the
    // passes after are measured: the fourth identical one skips.
    passes(5, 40);
    EXPECT_EQ(g_idle_skip_count, 0u);
    passes(1, 40);
    EXPECT_EQ(g_idle_skip_count, 1u);
    EXPECT_EQ(g_idle_skip_cycles, 100000u) << "2,500 passes";
    EXPECT_EQ(g_idle_skip_last_pc, kLoop);
    EXPECT_EQ(g_idle_skip_last_quantum, 40u);
    EXPECT_EQ(psx_get_cycle_count(), vblank_at);
    EXPECT_EQ(g_vblank_raise_count, raised + 1);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 0u) << "landed on the vblank's cycle";
    EXPECT_NE(i_stat & 1, 0u);
    EXPECT_GT(g_timer_irq_fired[2], 9u) << "the masked counter kept running";
}

TEST_F(IdleSkip, OnlyPassesWithoutSideEffectsAndOfAtMost32768CyclesAreSkipped)
{
    struct Row {
        const char* name;
        uint32_t cycles;
        Effect effect;
        bool skipped;
    } rows[] = {
        {"polling, 40 cycles", 40, Effect::None, true},
        {"a store every pass", 40, Effect::Store, false},
        {"an I/O read every pass", 40, Effect::Io, false},
        {"polling, 32,768 cycles", 32768, Effect::None, true},
        {"polling, 32,769 cycles", 32769, Effect::None, false},
    };
    for (const Row& w : rows) {
        SCOPED_TRACE(w.name);
        psx_idle_skip_reset(psx_get_cycle_count());
        const uint64_t n = skips_in(12, w.cycles, w.effect);
        if (w.skipped)
            EXPECT_GT(n, 0u);
        else
            EXPECT_EQ(n, 0u);
    }
}

TEST_F(IdleSkip, ACountdownKeepsItsLastPassAndTheRegisterThePassesWouldLeave)
{
    c.gpr[8] = 16;  // 10 when the sixth pass has run
    passes(5, 40, Effect::Countdown);
    EXPECT_EQ(g_idle_skip_count, 0u);
    passes(1, 40, Effect::Countdown);
    EXPECT_EQ(g_idle_skip_count, 1u);
    EXPECT_EQ(g_idle_skip_cycles, 9u * 40) << "nine passes of the ten left";
    EXPECT_EQ(c.gpr[8], 1u);
    EXPECT_EQ(psx_get_cycle_count(), 15u * 40);
}

TEST_F(IdleSkip, NothingIsSkippedWhenSkippingIsOffOrTheLoopIsNotTheGameWaiting)
{
    struct Row {
        const char* name;
        void (*arrange)();
        bool skipped;
    } rows[] = {
        {"PSX_IDLE_SKIP=1, no setting", [] { setenv("PSX_IDLE_SKIP", "1", 1); }, true},
        {"PSX_IDLE_SKIP unset, no setting", [] { unsetenv("PSX_IDLE_SKIP"); }, false},
        {"PSX_IDLE_SKIP=yes (on only for \"1...\")", [] { setenv("PSX_IDLE_SKIP", "yes", 1); }, false},
        {"switched off, as the self-check and netplay do", [] { psx_idle_skip_set_enabled(0); }, false},
        {"the interpreter's precise mode", [] { g_precise_mode = 1; }, false},
        {"a guest call bailing out", [] { g_psx_call_bail = 1; }, false},
    };
    for (const Row& w : rows) {
        SCOPED_TRACE(w.name);
        g_idle_skip_enabled = -1;  // start-up not run: decided from the environment on first use
        psx_irq_idle_skip_setting_changed();
        w.arrange();
        psx_idle_skip_reset(psx_get_cycle_count());
        const uint64_t n = skips_in(12, 40);
        if (w.skipped)
            EXPECT_GT(n, 0u);
        else
            EXPECT_EQ(n, 0u);
        g_precise_mode = 0;
        g_psx_call_bail = 0;
    }
}

// A handler that acknowledges the CD-ROM line, enables interrupts again, and
// runs the polling loop before it returns.
void fx_waiting_handler(CPUState* ctx)
{
    FX_BEGIN(ctx, 80001000);
    FX_START();
    FX_BLOCK(80001000);
    FX_OP(80001000, 0, { fx_c->write32(0x1F801070, ~4u); });
    FX_OP(80001004, 0, { fx_c->cop0[PSX_COP0_SR] |= 1; });
    FX_OP(80001008, 0, { passes(12, 40); });
    FX_MFC0(8000100C, 26, 14);
    FX_JR(80001010, 26);
    FX_RFE(80001014);
    FX_LEAVE();
    FX_END();
}

TEST_F(IdleSkip, NothingIsSkippedInsideAHandler)
{
    qfix::Table table;
    table.add(kHandler, fx_waiting_handler);
    qfix::install_dispatch(&table);
    psx_write_word(0x80000080, 0x3C1A8000);  // lui k0, 0x8000
    psx_write_word(0x80000084, 0x275A1000);  // addiu k0, k0, 0x1000
    c.cop0[PSX_COP0_SR] = 0x401;
    i_mask = 4;
    psx_irq_raise(2, 0);
    pass(40, Effect::None);
    EXPECT_EQ(g_irq_deliver_count, 1u);
    EXPECT_EQ(psx_get_in_exception(), 0);
    EXPECT_EQ(g_idle_skip_count, 0u);
    EXPECT_GE(psx_get_cycle_count(), 13u * 40) << "every pass in the handler ran";
    EXPECT_LT(psx_get_cycle_count(), 13u * 40 + 200) << "and none was skipped";
}

TEST_F(IdleSkip, ARestoredStateForgetsTheWatchedLoop)
{
    passes(5, 40);
    psx_cycles_resync_after_restore(&c);  // what every savestate, rewind or self-check load ends with
    EXPECT_EQ(skips_in(5, 40), 0u) << "the watch starts again";
    EXPECT_EQ(skips_in(1, 40), 1u);
}

}  // namespace
