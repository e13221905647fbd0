// Safe-point interrupt checks and exception delivery on fixture guest code:
// a handler runs as a nested host call and comes back through its RFE.
#include <csetjmp>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/dirty_ram_dispatch.h"
#include "runtime/cycles.h"
#include "runtime/dispatch.h"
#include "runtime/exception.h"
#include "runtime/interrupts.h"
#include "runtime/interrupts_internal.h"
#include "runtime/scheduler.h"
#include "runtime/video_timing.h"
#include "tests/kit/fixture_fn.h"

namespace {

constexpr uint32_t kSpin = 0x80010000;
constexpr uint32_t kHandler = 0x80001000;
constexpr uint32_t kHandlerRuns = 0x80002000;  // RAM word the handler counts its runs in
constexpr uint32_t kSrEnabled = 0x401;          // IEc and IM2

uint32_t g_ack = 0xFFFFFFFEu;  // the handler's I_STAT write (all ones: no acknowledge)
int g_pump_calls = 0;

// A kernel-style handler: count the run, acknowledge, clobber registers and
// HI/LO, then jr EPC with RFE in the delay slot.
void fx_handler(CPUState* ctx)
{
    FX_BEGIN(ctx, 80001000);
    FX_START();
    FX_BLOCK(80001000);
    FX_LUI(80001000, 9, 0x8000);
    FX_LW(80001004, 8, 0x2000, 9);
    FX_ADDIU(80001008, 8, 8, 1);
    FX_SW(8000100C, 8, 0x2000, 9);
    FX_OP(80001010, 0, { if (g_ack != 0xFFFFFFFFu) fx_c->write32(0x1F801070, g_ack); });
    FX_MULT(80001014, 8, 9);
    FX_ADDIU(80001018, 2, 0, 0x777);
    FX_ADDIU(8000101C, 31, 0, 0x666);
    FX_MFC0(80001020, 26, 14);
    FX_JR(80001024, 26);
    FX_RFE(80001028);
    FX_LEAVE();
    FX_END();
}

// while (++t0 != t1); return
void fx_spin(CPUState* ctx)
{
    FX_BEGIN(ctx, 80010000);
    FX_START();
    FX_BLOCK(80010000);
    FX_ADDIU(80010000, 8, 8, 1);
    FX_BNE(80010004, 8, 9, 80010000);
    FX_NOP(80010008);
    FX_BRANCH(80010000, 8001000C);
    FX_JR(8001000C, 31);
    FX_NOP(80010010);
    FX_LEAVE();
    FX_END();
}

class Delivery : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("PSX_ICACHE", "0", 1);
        qfix::boot(&c);
        interrupts_init();
        psx_irq_set_cause_ptr(&c.cop0[PSX_COP0_CAUSE]);
        // The kernel's vector at 0x80000080: lui k0, 0x8000; addiu k0, k0, 0x1000.
        psx_write_word(0x80000080, 0x3C1A8000);
        psx_write_word(0x80000084, 0x275A1000);
        table.add(kHandler, fx_handler);
        table.add(kSpin, fx_spin);
        qfix::install_dispatch(&table);
        psx_set_midframe_audio_pump([] { g_pump_calls++; });
        for (int r = 1; r < 32; r++) c.gpr[r] = 0x1000u * r + 7;
        c.gpr[31] = 0;  // the spin loop returns to pc 0
        c.hi = 0x11111111;
        c.lo = 0x22222222;
        c.cop0[PSX_COP0_SR] = kSrEnabled;
        i_mask = 1;
        saved = c;
    }
    void TearDown() override { qfix::install_dispatch(nullptr); }

    uint32_t handler_runs() { return psx_read_word(kHandlerRuns); }
    std::vector<PsxIrqCtxEntry> ring()
    {
        uint64_t seq = 0;
        const PsxIrqCtxEntry* r = psx_irqctx_ring(&seq);
        std::vector<PsxIrqCtxEntry> out;
        for (uint64_t i = 0; r && i < seq; i++) out.push_back(r[i]);
        return out;
    }

    CPUState c;
    CPUState saved;
    qfix::Table table;
};

TEST_F(Delivery, TwoFramesDeliverTwoVblanksWithEveryRegisterPreserved)
{
    g_ack = 0xFFFFFFFEu;
    c.gpr[8] = 0;
    c.gpr[9] = 400000;  // three cycles per iteration: a little over two frames
    saved = c;
    const qfix::RunResult r = qfix::run(&c, table, kSpin);
    EXPECT_EQ(r.missed_pc, 0u);

    EXPECT_EQ(g_vblank_raise_count, 2u);
    EXPECT_EQ(g_pump_calls, 2) << "the pump runs after each vblank tick";
    EXPECT_EQ(g_irq_deliver_count, 2u);
    EXPECT_EQ(g_vblank_deliver_count, 2u);
    EXPECT_EQ(handler_runs(), 2u);
    saved.gpr[8] = 400000;  // the loop counter ran to its end
    for (int reg = 1; reg < 32; reg++) EXPECT_EQ(c.gpr[reg], saved.gpr[reg]) << "register " << reg;
    EXPECT_EQ(c.hi, saved.hi);
    EXPECT_EQ(c.lo, saved.lo);
    EXPECT_EQ(c.cop0[PSX_COP0_SR], kSrEnabled) << "the RFE popped what the entry pushed";
    EXPECT_EQ(i_stat & 1, 0u);
    EXPECT_EQ(psx_get_in_exception(), 0);

    const std::vector<PsxIrqCtxEntry> e = ring();
    ASSERT_EQ(e.size(), 2u);
    for (const PsxIrqCtxEntry& x : e) {
        EXPECT_EQ(x.vblank_pending, 1u);
        EXPECT_EQ(x.epc, kSpin) << "the block exit's resume pc";
        EXPECT_EQ(x.pc_after, kSpin);
        EXPECT_EQ(x.escape_reason, 1);
        EXPECT_EQ(x.regs_restored, 1u);
        EXPECT_EQ(x.v0_after, 0x777u);
        EXPECT_EQ(x.v0_before, saved.gpr[2]);
    }
    EXPECT_GE(e[0].cycle_entry, 564480u);
    EXPECT_LT(e[0].cycle_entry, 564480u + 16);
    EXPECT_GE(e[1].cycle_entry, 2 * 564480u);
    EXPECT_LT(e[1].cycle_entry, 2 * 564480u + 16);
}

TEST_F(Delivery, AHandlerThatDoesNotAcknowledgeIsHeldOffForTheCooldown)
{
    g_ack = 0xFFFFFFFFu;
    psx_irq_raise(0, 0);
    c.gpr[8] = 0;
    c.gpr[9] = 9000;  // 27,000 cycles
    qfix::run(&c, table, kSpin);
    const std::vector<PsxIrqCtxEntry> e = ring();
    ASSERT_GE(e.size(), 3u);
    for (size_t i = 1; i < e.size(); i++) {
        const uint64_t gap = e[i].cycle_entry - e[i - 1].cycle_exit;
        EXPECT_GE(gap, 0x2000u) << "delivery " << i;
        EXPECT_LT(gap, 0x2000u + 4) << "delivery " << i << ": re-entered at the first check after the cooldown";
    }
}

struct CooldownCase {
    uint32_t raise_line;
    uint32_t ack;  // I_STAT write, all ones: none
    uint32_t cooldown;
};

TEST_F(Delivery, CooldownDependsOnWhatTheHandlerAcknowledged)
{
    const CooldownCase cases[] = {
        {0, 0xFFFFFFFFu, 0x2000},  // nothing acknowledged
        {0, 0xFFFFFFFEu, 0x80},    // vblank acknowledged
        {7, 0xFFFFFF7Fu, 0},       // controller line acknowledged: no cooldown
    };
    for (const CooldownCase& k : cases) {
        i_stat = 0;
        i_mask = 1u << k.raise_line;
        g_ack = k.ack;
        psx_irq_raise(k.raise_line, 0);
        psx_check_interrupts_at(&c, kSpin);
        uint32_t left = 0;
        psx_get_freeze_diag(nullptr, nullptr, nullptr, &left, nullptr, nullptr);
        EXPECT_EQ(left, k.cooldown) << "line " << k.raise_line << " ack " << std::hex << k.ack;
        psx_advance_cycles(0x3000);  // past any cooldown
    }
    EXPECT_EQ(handler_runs(), 3u);
}

TEST_F(Delivery, MaskedOrCoolingDownInterruptsAreNotDelivered)
{
    psx_irq_raise(0, 0);
    c.cop0[PSX_COP0_SR] = 0x400;  // IEc clear
    psx_check_interrupts_at(&c, kSpin);
    uint64_t fast_sr = 0, delivered = 0;
    psx_interrupt_check_path_diag(nullptr, &fast_sr, nullptr, nullptr, nullptr, &delivered);
    EXPECT_EQ(fast_sr, 1u);
    EXPECT_EQ(delivered, 0u);
    EXPECT_EQ(psx_interrupt_delivery_needed(&c), 0);

    c.cop0[PSX_COP0_SR] = kSrEnabled;
    EXPECT_EQ(psx_interrupt_delivery_needed(&c), 1);
    g_ack = 0xFFFFFFFFu;
    psx_check_interrupts_at(&c, kSpin);
    EXPECT_EQ(handler_runs(), 1u);
    EXPECT_EQ(psx_interrupt_delivery_needed(&c), 0) << "cooldown";

    // A dispatch-entry check at the same cycle and pc runs once.
    const uint64_t checks = psx_interrupt_total_checks();
    psx_check_interrupts_dispatch_entry(&c, 0x80020000);
    psx_check_interrupts_dispatch_entry(&c, 0xA0020000);  // the same pc in another segment
    EXPECT_EQ(psx_interrupt_total_checks(), checks + 1);
    EXPECT_EQ(psx_interrupts_checked_at_current_cycle(0x00020000), 1);
}

// Checks with nothing to deliver take the short way, which must leave exactly
// what the full sequence leaves: the batch committed (devices serviced when the
// commit reaches the deadline), one path count, one maintenance count, the
// polls' cadence, and no full check.
TEST_F(Delivery, QuietChecksCommitTheBatchAndCountLikeTheFullSequence)
{
    struct Counts {
        uint64_t entry, fast_sr, fast_none, checks;
        uint32_t maintenance;
    };
    auto counts = [] {
        Counts k{};
        psx_interrupt_check_path_diag(&k.entry, &k.fast_sr, &k.fast_none, &k.checks, nullptr, nullptr);
        k.maintenance = psx_interrupt_fast_maintenance();
        return k;
    };
    psx_cyc_batch_flush();
    psx_devices_service_to_now();
    ASSERT_GT(psx_next_service_cycle, psx_cycle_count + 64) << "a deadline well ahead";

    // Nothing pending: the open batch goes into the count.
    psx_cyc_charge(5);
    ASSERT_EQ(g_psx_cyc_batch, 5u);
    const uint64_t before = psx_cycle_count;
    Counts k0 = counts();
    psx_block_exit_check(&c, kSpin);
    Counts k1 = counts();
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(psx_cycle_count, before + 5);
    EXPECT_EQ(k1.entry, k0.entry + 1);
    EXPECT_EQ(k1.fast_none, k0.fast_none + 1);
    EXPECT_EQ(k1.maintenance, k0.maintenance + 1);
    EXPECT_EQ(k1.checks, k0.checks);

    // A line pending while IEc is clear: the masked fast path.
    psx_irq_raise(0, 0);
    c.cop0[PSX_COP0_SR] = 0x400;
    psx_check_interrupts(&c);
    psx_check_interrupts_at(&c, kSpin);
    Counts k2 = counts();
    EXPECT_EQ(k2.fast_sr, k1.fast_sr + 2);
    EXPECT_EQ(k2.entry, k1.entry + 2);
    EXPECT_EQ(k2.checks, k1.checks);
    EXPECT_EQ(handler_runs(), 0u);
    i_stat = 0;
    c.cop0[PSX_COP0_SR] = kSrEnabled;

    // Inside a translated function the batch has no limit: a block exit whose
    // commit passes the deadline brings the devices up to the new count.
    g_psx_cyc_bb_defer = 1;
    const uint32_t far = (uint32_t)(psx_next_service_cycle - psx_cycle_count) + 10;
    psx_cyc_charge(far);
    psx_block_exit_check(&c, kSpin);
    g_psx_cyc_bb_defer = 0;
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(psx_devices_synced_cycle(), psx_cycle_count);
    EXPECT_GT(psx_next_service_cycle, psx_cycle_count);
    Counts k3 = counts();
    EXPECT_EQ(k3.fast_none, k2.fast_none + 1);

    // The maintenance count keeps one step per check across the poll cadence.
    const uint32_t to_poll = 0x4000 - (k3.maintenance & 0x3FFF);
    for (uint32_t i = 0; i < to_poll + 2; i++) psx_check_interrupts_at(&c, kSpin);
    Counts k4 = counts();
    EXPECT_EQ(k4.maintenance, k3.maintenance + to_poll + 2);
    EXPECT_EQ(k4.fast_none, k3.fast_none + to_poll + 2);
    EXPECT_EQ(k4.checks, k3.checks);

    // A frozen guest time: no count, no commit.
    PsxCycleWindow w;
    psx_cyc_charge(3);
    ASSERT_EQ(psx_cycle_uncharged_begin(&w, 0), 1);
    psx_check_interrupts_at(&c, kSpin);
    EXPECT_EQ(counts().entry, k4.entry);
    psx_cycle_uncharged_end(&w);
    EXPECT_EQ(g_psx_cyc_batch, 3u);
}

// The block exits of a handler running with interrupts off: each commits the
// batch (servicing the devices when the commit reaches the deadline) and
// counts one entry, and nothing else, whatever is pending; with IEc set the
// whole sequence runs (a full check is counted).
TEST_F(Delivery, AHandlersBlockExitsWithInterruptsOffOnlyCommitAndCount)
{
    struct Counts {
        uint64_t entry, fast_sr, fast_none, checks, eval;
        uint32_t maintenance;
        bool operator==(const Counts&) const = default;
    };
    auto counts = [] {
        Counts k{};
        psx_interrupt_check_path_diag(&k.entry, &k.fast_sr, &k.fast_none, &k.checks, &k.eval, nullptr);
        k.maintenance = psx_interrupt_fast_maintenance();
        return k;
    };
    psx_cyc_batch_flush();
    psx_devices_service_to_now();
    ASSERT_GT(psx_next_service_cycle, psx_cycle_count + 64) << "a deadline well ahead";
    psx_check_interrupts(&c);  // a full check outside the handler reads the idle-skip setting
    in_exception = 1;
    exception_nest_depth = 1;

    struct Row {
        const char* what;
        uint32_t sr;
        bool raise_vblank, past_deadline;
        uint64_t more_checks;
    };
    const Row rows[] = {
        {"IEc set, nothing pending: the whole sequence", kSrEnabled, false, false, 1},
        {"IEc clear, nothing pending", 0x400, false, false, 0},
        {"IEc clear, the vblank pending", 0x400, true, false, 0},
        {"IEc clear, the commit passing the deadline", 0x400, true, true, 0},
        {"IEc and IM2 clear", 0, true, false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        c.cop0[PSX_COP0_SR] = r.sr;
        i_stat = 0;
        if (r.raise_vblank) psx_irq_raise(0, 0);
        g_psx_cyc_bb_defer = r.past_deadline ? 1 : 0;
        const uint32_t charge = r.past_deadline ? (uint32_t)(psx_next_service_cycle - psx_cycle_count) + 10 : 5;
        psx_cyc_charge(charge);
        const uint64_t before = psx_cycle_count;
        Counts k0 = counts();
        psx_block_exit_check(&c, kSpin);
        g_psx_cyc_bb_defer = 0;
        Counts want = k0;
        want.entry += 1;
        want.checks += r.more_checks;
        want.eval += r.more_checks;
        EXPECT_EQ(counts(), want);
        EXPECT_EQ(g_psx_cyc_batch, 0u);
        EXPECT_EQ(psx_cycle_count, before + charge);
        if (r.past_deadline) {
            EXPECT_EQ(psx_devices_synced_cycle(), psx_cycle_count);
        }
        EXPECT_GT(psx_next_service_cycle, psx_cycle_count);
        EXPECT_EQ(handler_runs(), 0u);
        EXPECT_EQ(psx_get_in_exception(), 1);
    }
    in_exception = 0;
    exception_nest_depth = 0;
    i_stat = 0;
}

// Nested handler: re-enables interrupts after raising the next line, so one
// nested delivery happens at its block exit; a third level is refused.
int g_nest_depth_seen = 0;
void nest_body(CPUState* ctx)
{
    g_nest_depth_seen++;
    if (i_stat & 1) {
        ctx->write32(0x1F801070, ~1u);
        psx_irq_raise(4, 0);
    } else if (i_stat & 0x10) {
        ctx->write32(0x1F801070, ~0x10u);
        psx_irq_raise(5, 0);
    }
    for (int r = 1; r < 26; r++) ctx->gpr[r] = 0xBAD00000u + (uint32_t)r;  // clobber
    ctx->cop0[PSX_COP0_SR] |= 1;
}

void fx_nesting_handler(CPUState* ctx)
{
    FX_BEGIN(ctx, 80001000);
    FX_START();
    FX_BLOCK(80001000);
    FX_MFC0(80001000, 27, 14);
    FX_OP(80001004, 0, nest_body(fx_c));
    FX_J(80001008, 80001010);
    FX_NOP(8000100C);
    FX_BRANCH(80001010, 80001010);
    FX_JR(80001010, 27);
    FX_RFE(80001014);
    FX_LEAVE();
    FX_END();
}

TEST_F(Delivery, OneNestedDeliveryIsAllowedAndTheOuterReturnStillRestores)
{
    qfix::Table nest;
    nest.add(kHandler, fx_nesting_handler);
    qfix::install_dispatch(&nest);
    i_mask = 0x31;
    psx_irq_raise(0, 0);
    saved = c;
    psx_check_interrupts_at(&c, kSpin);

    EXPECT_EQ(g_irq_deliver_count, 2u);
    EXPECT_EQ(g_nestgate_depth, 2u) << "both block exits of the inner handler are refused at depth 2";
    EXPECT_EQ(g_nest_depth_seen, 2);
    for (int r = 1; r < 32; r++) EXPECT_EQ(c.gpr[r], saved.gpr[r]) << "register " << r;
    // RFE pops the mode stack but keeps its oldest pair, as on the console: the
    // inner delivery pushed IEc = 1 up to bit 4, where the two RFEs leave it.
    EXPECT_EQ(c.cop0[PSX_COP0_SR], kSrEnabled | 0x14u);
    EXPECT_EQ(psx_get_in_exception(), 0);
    const std::vector<PsxIrqCtxEntry> e = ring();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].epc, kSpin);
    EXPECT_EQ(e[0].regs_restored, 1u);
    EXPECT_EQ(e[1].epc, 0x80001010u) << "the inner delivery resumes the outer handler";
    EXPECT_EQ(e[1].regs_restored, 1u);
}

TEST_F(Delivery, NoResumePcUsesTheSentinelAndRestoresRegisters)
{
    psx_write_word(PSX_EXC_SENTINEL, 0x12345678);
    psx_irq_raise(0, 0);
    psx_check_interrupts(&c);  // no resume pc known
    EXPECT_EQ(handler_runs(), 1u);
    EXPECT_EQ(psx_read_word(PSX_EXC_SENTINEL), 0u) << "a no-op stands at the sentinel";
    for (int r = 1; r < 32; r++) EXPECT_EQ(c.gpr[r], saved.gpr[r]) << "register " << r;
    const std::vector<PsxIrqCtxEntry> e = ring();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].epc, PSX_EXC_SENTINEL);
    EXPECT_EQ(e[0].escape_reason, 3);
    EXPECT_EQ(e[0].regs_restored, 1u);
    EXPECT_EQ(c.cop0[PSX_COP0_EPC], PSX_EXC_SENTINEL);

    testing::internal::CaptureStderr();
    interrupts_log_last_vblank_irqctx("after");
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line.rfind("quarrin: rb irqctx after vb seq=0 cyc=", 0), 0u) << line;
    EXPECT_NE(line.find(" restored=1 same_thr=0 reason=3 exit_pc=80000048 epc=80000048 "), std::string::npos) << line;
}

TEST(ExceptionEscape, LeavingAHandlerWhenNoneRunsHalts)
{
    EXPECT_EXIT(psx_exception_longjmp(), ::testing::ExitedWithCode(1),
                "exception escape with no guest exception handler running");
    psx_restore_state_escape();  // outside a handler: nothing
    EXPECT_EQ(psx_get_in_exception(), 0);
}

void fx_bev_handler(CPUState* ctx)
{
    FX_BEGIN(ctx, BFC00180);
    FX_START();
    FX_BLOCK(BFC00180);
    FX_OP(BFC00180, 0, fx_c->write32(0x1F801070, 0));
    FX_MFC0(BFC00184, 26, 14);
    FX_JR(BFC00188, 26);
    FX_RFE(BFC0018C);
    FX_LEAVE();
    FX_END();
}

// Switches to another saved context: the kernel's restore path.
void fx_restoring_handler(CPUState* ctx)
{
    FX_BEGIN(ctx, 80001000);
    FX_START();
    FX_BLOCK(80001000);
    FX_OP(80001000, 0, fx_c->write32(0x1F801070, 0));
    FX_OP(80001004, 0, fx_c->pc = 0xBFC00180; psx_restore_state_escape());
    FX_LEAVE();
    FX_END();
}

TEST_F(Delivery, BevVectorAndRestoreStateRedispatch)
{
    qfix::Table t;
    t.add(0xBFC00180, fx_bev_handler);
    t.add(kHandler, fx_restoring_handler);
    qfix::install_dispatch(&t);

    c.cop0[PSX_COP0_SR] = kSrEnabled | (1u << 22);
    psx_irq_raise(0, 0);
    psx_check_interrupts_at(&c, kSpin);
    EXPECT_EQ(i_stat, 0u) << "the ROM vector ran";
    EXPECT_EQ(c.gpr[26], saved.gpr[26]) << "registers came back";

    // BEV clear: the LUI/ADDIU pair at 0x80000080 gives the handler and its register.
    psx_advance_cycles(0x3000);
    c.cop0[PSX_COP0_SR] = kSrEnabled;
    psx_irq_raise(0, 0);
    psx_check_interrupts_at(&c, kSpin);
    EXPECT_EQ(i_stat, 0u);
    const std::vector<PsxIrqCtxEntry> e = ring();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].redispatches, 1u) << "the restored context ran inside the same bracket";
    EXPECT_EQ(e[1].escape_reason, 1);
    EXPECT_EQ(psx_get_in_exception(), 0);
}

// The handler makes another thread current.
void fx_switching_handler(CPUState* ctx)
{
    FX_BEGIN(ctx, 80001000);
    FX_START();
    FX_BLOCK(80001000);
    FX_OP(80001000, 0, fx_c->write32(0x1F801070, 0); fx_c->write32(0x200, 0x1100));
    FX_MFC0(80001004, 26, 14);
    FX_JR(80001008, 26);
    FX_RFE(8000100C);
    FX_LEAVE();
    FX_END();
}

TEST_F(Delivery, AThreadChangeInTheHandlerEscapesToTheScheduler)
{
    qfix::Table t;
    t.add(kHandler, fx_switching_handler);
    qfix::install_dispatch(&t);
    psx_hle_scheduler_set_default(1);
    psx_write_word(0x108, 0x200);   // process record
    psx_write_word(0x200, 0x1000);  // current TCB
    psx_write_word(0x1000, 0x4000);
    psx_write_word(0x1100, 0x4000);  // the thread entered is in use
    psx_irq_raise(0, 0);
    g_in_scheduler_run = 1;
    if (_setjmp(g_scheduler_jmpbuf) == 0) {
        psx_check_interrupts_at(&c, kSpin);
        FAIL() << "the check returned instead of escaping";
    }
    EXPECT_EQ(g_sched_escape.code, (uint32_t)SCHED_ESCAPE_THREAD_SWITCH);
    EXPECT_EQ(g_sched_escape.target_tcb, 0x1100u);
    EXPECT_EQ(psx_compiled_irq_resume_pc(), 0u);
    EXPECT_EQ(psx_get_in_exception(), 0);
}

// A handler that runs for a whole frame.
uint32_t g_to_vblank_inside = 0;
uint64_t g_raises_inside = 0;
void fx_slow_handler(CPUState* ctx)
{
    FX_BEGIN(ctx, 80001000);
    FX_START();
    FX_BLOCK(80001000);
    FX_OP(80001000, 0, fx_c->write32(0x1F801070, 0); psx_advance_cycles(g_psx_vblank_cycles);
          g_to_vblank_inside = interrupts_cycles_to_vblank(); g_raises_inside = g_vblank_raise_count);
    FX_MFC0(80001004, 26, 14);
    FX_JR(80001008, 26);
    FX_RFE(8000100C);
    FX_LEAVE();
    FX_END();
}

TEST_F(Delivery, AVblankFallingDueInAHandlerIsRaisedAfterItReturns)
{
    qfix::Table t;
    t.add(kHandler, fx_slow_handler);
    qfix::install_dispatch(&t);
    i_mask = 0x11;
    psx_irq_raise(4, 0);
    psx_check_interrupts_at(&c, kSpin);
    EXPECT_EQ(g_to_vblank_inside, 0u) << "due, held while the handler runs";
    EXPECT_EQ(g_raises_inside, 0u);
    EXPECT_EQ(g_vblank_raise_count, 0u);
    psx_advance_cycles(1);
    EXPECT_EQ(g_vblank_raise_count, 1u) << "raised at the next service";
    EXPECT_EQ(i_stat & 1, 1u);
}

TEST(SnapshotSafety, ArmedSitesAndHostCalls)
{
    EXPECT_EQ(psx_irq_resume_context_snapshot_safe_at(0x80010000), 1) << "no site armed";
    psx_snapshot_host_call_begin();
    EXPECT_EQ(psx_irq_resume_context_snapshot_safe_at(0x80010000), 0) << "inside a mod call into guest code";
    psx_snapshot_host_call_end();
    psx_snapshot_host_call_end();  // never below 0
    EXPECT_EQ(psx_irq_resume_context_snapshot_safe_at(0x80010000), 1);

    g_dirty_safe_resume_pc = 0x80010000;
    const struct {
        int32_t site;
        uint32_t pc;
        int safe;
    } cases[] = {{1, 0x80010000, 1}, {6, 0x00010000, 1}, {5, 0x80010000, 0}, {7, 0x80010000, 0},
                 {2, 0x80010004, 0}, {3, 0x80010002, 0}, {4, 0, 0}};
    for (const auto& k : cases) {
        g_cosim_dirty_pump_site = k.site;
        EXPECT_EQ(psx_irq_resume_context_snapshot_safe_at(k.pc), k.safe) << "site " << k.site << " pc " << k.pc;
    }
    g_cosim_dirty_pump_site = 1;
    EXPECT_EQ(psx_irq_resume_context_snapshot_safe(), 1);
    EXPECT_EQ(psx_irq_resume_context_snapshot_site(), 1);
    EXPECT_EQ(psx_irq_resume_context_snapshot_pc(), 0x80010000u);
    g_psx_dispatch_depth = 2;
    EXPECT_EQ(psx_irq_resume_context_snapshot_safe(), 0) << "nested dispatch";
    g_psx_dispatch_depth = 0;
}

TEST(InterruptController, RaiseRefreshesCauseAndSectionFourRoundTrips)
{
    interrupts_init();
    uint32_t cause = 0x3C;
    psx_irq_set_cause_ptr(&cause);
    i_mask = 0x4;
    psx_irq_raise(0, 0);
    EXPECT_EQ(cause, 0x3Cu) << "line 0 is masked";
    psx_irq_raise(2, 0);
    EXPECT_EQ(cause, 0x43Cu);
    i_stat = 0;
    psx_irq_refresh_cause_ip2();
    EXPECT_EQ(cause, 0x3Cu);

    i_stat = 0x15;
    interrupts_set_cycles_since_vblank(1234);
    uint8_t buf[12];
    ASSERT_EQ(interrupts_snapshot_bytes(), 12u);
    interrupts_snapshot_write(buf);
    i_stat = 0;
    i_mask = 0;
    interrupts_set_cycles_since_vblank(0);
    EXPECT_EQ(interrupts_snapshot_read(buf, 11), 0);
    EXPECT_EQ(i_stat, 0u) << "a refused section changes nothing";
    ASSERT_EQ(interrupts_snapshot_read(buf, 12), 1);
    EXPECT_EQ(i_stat, 0x15u);
    EXPECT_EQ(i_mask, 0x4u);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 1234u);
    EXPECT_EQ(cause, 0x43Cu);
    ASSERT_EQ(interrupts_snapshot_read(buf, 8), 1);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 0u) << "the older 8-byte form";

    // A count far past any frame would raise thousands of vblanks at once.
    interrupts_set_cycles_since_vblank(1234);
    buf[0] = 0x7F;
    for (uint32_t since : {2u * 677376u, 0xFFFFFFFFu}) {
        for (int b = 0; b < 4; b++) buf[8 + b] = (uint8_t)(since >> (8 * b));
        EXPECT_EQ(interrupts_snapshot_validate(buf, 12), 0) << since;
        EXPECT_EQ(interrupts_snapshot_read(buf, 12), 0) << since;
        EXPECT_EQ(i_stat, 0x15u) << "a refused section changes nothing";
        EXPECT_EQ(interrupts_get_cycles_since_vblank(), 1234u);
    }
    const uint32_t pal_frame_end = 677375;
    for (int b = 0; b < 4; b++) buf[8 + b] = (uint8_t)(pal_frame_end >> (8 * b));
    ASSERT_EQ(interrupts_snapshot_read(buf, 12), 1);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), pal_frame_end);
}

}  // namespace
