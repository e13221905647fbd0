// A native wait loop (the dispatch fixture's k5 at 0x80100050) that spins
// until a timer interrupt's handler sets its flag: the interrupt check at
// the end of each turn delivers the interrupt, the guest handler (RAM code
// reached through the vector at 0x80000080, interpreted) sets the flag and
// comes back through its RFE, and the loop returns. Entered by dispatch, and
// from the interpreter's fetch path once unit deferral is off (with it on,
// the checks wait for the interpreter and the loop never sees the flag).
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <gtest/gtest.h>

#include "overlay/overlay_dispatch.h"
#include "runtime/bios_registry.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/dirty_ram.h"
#include "runtime/exception.h"
#include "runtime/interrupts.h"
#include "runtime/lap_skip.h"
#include "runtime/memory.h"
#include "runtime/timers.h"
#include "tests/overlay/cache_kit.h"
#include "tests/recomp/guest_run.h"

namespace {

constexpr uint32_t kRa = 0x80001230u, kLoop = 0x80100050u, kCaller = 0x80100200u, kFlag = 0x80180000u;
constexpr uint32_t kTimer2Line = 1u << 6;

void put(uint32_t at, std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words) {
        psx_write_word(at, w);
        at += 4;
    }
}

struct WaitLoop {
    qcache::Cache cache;
    CPUState ctx;
    WaitLoop()
    {
        qcache::place(cache.dir(), "00100000_00000001.so", qcache::fixture("dispatch"),
                      qcache::manifest(qcache::fixture_fns(6)));
        // The fixture's loop counts its turns in a host variable, where
        // translated code keeps every register in the CPU state: its laps
        // look alike to the lap skip, which would leave the count behind.
        g_psx_lap_skip_enabled = 0;
        psx_cycles_reset_for_boot();
        interrupts_init();
        timers_init();
        psx_cpu_state_init(&ctx);
        memory_set_sr_ptr(&ctx.cop0[PSX_COP0_SR]);
        psx_irq_set_cause_ptr(&ctx.cop0[PSX_COP0_CAUSE]);
        // The vector jumps to the handler: lui k0, 0x8000; addiu k0, k0, 0x1000; jr k0; nop.
        put(0x80000080u, {0x3C1A8000u, 0x275A1000u, 0x03400008u, 0});
        // The handler: the flag, the acknowledge, back through EPC with RFE.
        put(0x80001000u, {
                             0x3C1B8018u,  // lui  k1, 0x8018
                             0xAF7B0000u,  // sw   k1, 0(k1)       the flag (0x80180000)
                             0x3C1B1F80u,  // lui  k1, 0x1F80
                             0xAF601070u,  // sw   zero, 0x1070(k1) every line acknowledged
                             0x401A7000u,  // mfc0 k0, EPC
                             0,            // nop
                             0x03400008u,  // jr   k0
                             0x42000010u,  // rfe
                         });
        // A guest caller: jal k5 and return.
        put(kCaller, {
                         0x27BDFFF8u,  // addiu sp, sp, -8
                         0xAFBF0004u,  // sw    ra, 4(sp)
                         0x0C040014u,  // jal   0x80100050
                         0,            // nop
                         0x8FBF0004u,  // lw    ra, 4(sp)
                         0,            // nop
                         0x03E00008u,  // jr    ra
                         0x27BD0008u,  // addiu sp, sp, 8
                     });
        // Code loaded at run time, as a kernel and a game put it there.
        dirty_ram_mark_executable_range(0x80, 16);
        dirty_ram_mark_executable_range(0x1000, 32);
        dirty_ram_mark_executable_range(kCaller & 0x1FFFFFFFu, 32);
        qrecomp::activate_bare_backend();
        cache.init();
        // Timer 2 on the system clock, one interrupt when it reaches 0x100.
        i_stat = 0;
        psx_write_word(0x1F801074u, kTimer2Line);
        psx_write_word(0x1F801128u, 0x100);
        psx_write_word(0x1F801124u, 0x18);
        // The device sync of the next register access plans the device
        // service for the new target (the write itself leaves the plan the
        // sync before it made, at most 16,384 cycles ahead).
        psx_read_word(0x1F801120u);
        ctx.cop0[PSX_COP0_SR] = 0x401;
        ctx.gpr[29] = 0x801FFF00u;
        ctx.gpr[31] = kRa;
    }
    uint32_t flag() const { return psx_read_word(kFlag); }
    // The loop's own turn limit: far more than the interrupt needs.
    void limit(uint32_t turns) { ctx.gpr[4] = turns; }
    void from_interpreted_caller()
    {
        ctx.pc = 0;
        psx_dispatch_call(&ctx, kCaller, kRa);
    }
};

uint64_t checks_entered()
{
    uint64_t n = 0;
    overlay_loader_get_ci_skip_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &n);
    return n;
}

}  // namespace

TEST(OverlayWaitLoop, ReturnsOnceATimerInterruptSetsItsFlag)
{
    {
        WaitLoop w;
        w.limit(100000);
        const uint64_t fired = g_timer_irq_fired[2];
        w.ctx.pc = 0;
        ASSERT_EQ(overlay_loader_dispatch(&w.ctx, kLoop), 1) << overlay_loader_last_msg();
        EXPECT_EQ(w.ctx.gpr[2], 0x150u) << "it saw the flag";
        EXPECT_GE(w.ctx.gpr[3], 0x100u / 8) << "not before the timer reached its target";
        EXPECT_LT(w.ctx.gpr[3], 0x200u / 8) << "soon after";
        EXPECT_EQ(w.ctx.pc, kRa);
        EXPECT_EQ(g_timer_irq_fired[2], fired + 1);
        EXPECT_EQ(checks_entered(), 1u);
        EXPECT_EQ(psx_get_in_exception(), 0);
        EXPECT_EQ(w.flag(), kFlag);
    }

    // Called by interpreted code with unit deferral off: the same.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("PSX_OVERLAY_UNIT_DEFER", "0", 1);
            WaitLoop w;
            w.limit(100000);
            w.from_interpreted_caller();
            const bool ok = w.ctx.gpr[2] == 0x150u && w.flag() == kFlag && w.ctx.pc == 0 &&
                            overlay_loader_call_unit_depth() == 0;
            if (!ok) std::fprintf(stderr, "v0 %08X flag %08X pc %08X\n", w.ctx.gpr[2], w.flag(), w.ctx.pc);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");

    // With deferral on, every check waits for the interpreter: the loop runs
    // to its limit without seeing the flag.
    WaitLoop w;
    w.limit(200);
    uint64_t unit0 = 0, unit1 = 0;
    overlay_loader_get_ci_skip_diag(&unit0, nullptr, nullptr, nullptr, nullptr, nullptr);
    w.from_interpreted_caller();
    overlay_loader_get_ci_skip_diag(&unit1, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(w.ctx.gpr[2], 0u);
    EXPECT_EQ(w.ctx.gpr[3], 200u);
    EXPECT_EQ(unit1 - unit0, 200u);
}
