// Render-pass transactions on a booted core with a stand-in back end (the
// back end's entries are wrapped at link time, see tests/CMakeLists.txt):
// arguments and status codes, the checkpoint and its exact restore with real
// guest code, the watchdog, faults and the session cut-off, freshness,
// verification, and the plug-in entries that only work inside a pass.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cpu/render_pose.h"
#include "cpu/ls_shadow.h"
#include "cpu/precise_slice.h"
#include "devices/spu/spu.h"
#include "frontend/host_frame.h"
#include "frontend/netplay.h"
#include "render_gl/render_pass.h"
#include "render_gl/stereo.h"
#include "runtime/video_timing.h"
#include "runtime/bios_dispatch.h"
#include "runtime/bios_registry.h"
#include "runtime/dispatch.h"
#include "runtime/memory.h"
#include "runtime/translated_unit.h"
#include "tests/interp/interp_fixture.h"
#include "tests/kit/bare_bios.h"

// --- the stand-in back end ---------------------------------------------------------
namespace {

// Both a script and a log: some fields are the answers the wrapped entries give, the others record
// what the transaction code asked of them. The defaults describe a willing back end, so a test
// sets just the one answer it wants to go wrong.
struct FakeBackend {
    int unavailable = 0;
    int begin_ok = 1;
    const char* begin_failure = nullptr;
    int begins = 0, ends = 0;
    int last_fresh = -1, last_generation = -1;
    uint32_t last_phase = 0;
    // Starts at -1, so a recorded 0 proves that an end call arrived and reported a dropped
    // picture.
    int last_ok = -1;
    uint64_t leaks = 0;
    // run_span adds this to leaks after its guest span, so the writes count as happening while the
    // pass is open.
    uint64_t leak_during_pass = 0;  // added by the callback helpers
    int verify_vram = 1;
    int presents_served = 0;
    int stereo_end_result = 1;
    int publish_ok = 1;
    int publishes = 0;
    uint64_t published_serial = 0, published_cycle = 0;
    // Filled by the stereo begin alone; an ordinary pass begin records just last_fresh.
    int fresh[8] = {};  // of each begin, in order
};
FakeBackend g_fake;

}  // namespace

extern "C" {
// With the linker's wrap option a call to a symbol goes to its __wrap_ twin, which needs C linkage
// so that the names match unmangled. Both queries read the same field, so one assignment blocks
// ordinary passes and stereo pairs alike.
int __wrap_gl_renderer_pass_unavailable(void) { return g_fake.unavailable; }
int __wrap_gl_renderer_stereo_unavailable(void) { return g_fake.unavailable; }
int __wrap_gl_renderer_pass_begin(int, int, int, int, int generation, uint32_t, int fresh)
{
    ++g_fake.begins;
    g_fake.last_fresh = fresh;
    g_fake.last_generation = generation;
    return g_fake.begin_ok;
}
int __wrap_gl_renderer_stereo_begin(int, int, int, int, int fresh)
{
    // The slot is the count before the increment, so the first begin lands in slot 0. After eight
    // entries the log stops while begins goes on counting.
    if (g_fake.begins < 8) g_fake.fresh[g_fake.begins] = fresh;
    ++g_fake.begins;
    g_fake.last_fresh = fresh;
    return g_fake.begin_ok;
}
void __wrap_gl_renderer_pass_end(uint32_t phase, int ok)
{
    ++g_fake.ends;
    g_fake.last_phase = phase;
    g_fake.last_ok = ok;
}
int __wrap_gl_renderer_stereo_end(int, int ok)
{
    ++g_fake.ends;
    g_fake.last_ok = ok;
    // The scripted capture result counts only for an eye that succeeded; ending a dropped eye
    // answers 1.
    return ok ? g_fake.stereo_end_result : 1;
}
void __wrap_gl_renderer_pass_begin_diag(RenderPassBeginDiag* out)
{
    *out = RenderPassBeginDiag{};
    // May be null, which stands for a refusal without a reason of its own; the transaction then
    // reports "gl_begin". The fixed status 2 is what the refusal test finds again in last_failure.
    out->failure = g_fake.begin_failure;
    out->status = 2;
}
// A running total that is not cleared between passes. The transaction has to judge a pass by its
// growth: in AFailedPairRecordsWhyAndWhere one leak stays in the total, and later pairs still fail
// for their own reasons.
uint64_t __wrap_gl_renderer_pass_leaks(void) { return g_fake.leaks; }
int __wrap_gl_renderer_pass_verify_vram(void) { return g_fake.verify_vram; }
void __wrap_gl_renderer_pass_service_presents(void) { ++g_fake.presents_served; }
int __wrap_gl_renderer_stereo_publish(uint64_t serial, uint64_t cycle, const int32_t (*)[3])
{
    ++g_fake.publishes;
    g_fake.published_serial = serial;
    g_fake.published_cycle = cycle;
    return g_fake.publish_ok;
}
}

namespace {

using namespace qinterp;
using namespace qasm;

// The span the callbacks run: [kCode, g_span_end).
uint32_t g_span_end = 0;
int g_span_result = -1;

// Callback that runs the prepared span through the plug-in entry and hands its result back as the
// callback's own. The leaks are added before it returns, because the pass is judged after that.
int run_span(CPUState* cpu, void*, uint32_t)
{
    g_span_result = psx_mod_run_guest_span(cpu, kCode, g_span_end);
    g_fake.leaks += g_fake.leak_during_pass;
    return g_span_result;
}

// Runs no guest code, so a pass with it shows the transaction's own behaviour: no cycles spent and
// no guest stores made.
int succeed(CPUState*, void*, uint32_t) { return 1; }

// Fixture for single passes: a booted machine with a bare BIOS, a fresh fake back end and a reset
// session. The tests count from zero, so they rely on the reset for the statistics, the fault
// limit and the netplay permission.
class Passes : public Machine {
protected:
    void SetUp() override
    {
        Machine::SetUp();
        setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
        psx_bios_activate(qtest::bare_bios_backend());
        // Replacing the whole object clears both the scripted answers and the log of an earlier
        // test.
        g_fake = FakeBackend{};
        render_pass_reset_session();
    }
    RenderPassStats stats()
    {
        RenderPassStats s{};
        render_pass_get_stats(&s);
        return s;
    }
    std::string last_reason()
    {
        RenderPassAttempt a{};
        render_pass_get_attempt(&a);
        // A null reason becomes an empty string, since building a std::string from a null pointer
        // is undefined.
        return a.reason ? a.reason : "";
    }
    // The fields are the structure size, the phase and the rectangle x, y, w, h. The argument test
    // shows 15 refused as a size, and 0 and 65536 refused as phases, so 32768 lies in the middle
    // of the phase range.
    RenderPassRequest req{16, 32768, 0, 0, 320, 240};
};

// Malformed requests have to be turned away before the back end hears of them. Eye -1 stands for
// an ordinary pass; 0 and 1 select an eye.
TEST_F(Passes, BadArgumentsFailWithoutTouchingTheBackEnd)
{
    struct Case {
        const char* what;
        RenderPassRequest r;
        int eye;
    } cases[] = {
        {"size 15", {15, 32768, 0, 0, 320, 240}, -1},
        {"w 0", {16, 32768, 0, 0, 0, 240}, -1},
        {"h 0", {16, 32768, 0, 0, 320, 0}, -1},
        {"phase 0", {16, 0, 0, 0, 320, 240}, -1},
        {"phase 65536", {16, 65536, 0, 0, 320, 240}, -1},
    };
    uint64_t n = 0;
    for (const Case& k : cases) {
        EXPECT_EQ(render_transaction(&c, &k.r, succeed, nullptr, k.eye), 0) << k.what;
        EXPECT_EQ(last_reason(), "arguments") << k.what;
        // The pre-increment demands exactly one more failure per row. After five rows n is 5, and
        // the two null-pointer calls below bring the total to 7, which must also be the number of
        // attempts.
        EXPECT_EQ(stats().argument_failures, ++n) << k.what;
    }
    EXPECT_EQ(render_transaction(&c, &req, nullptr, nullptr, -1), 0);
    EXPECT_EQ(render_transaction(nullptr, &req, succeed, nullptr, -1), 0);
    EXPECT_EQ(stats().argument_failures, n + 2);
    EXPECT_EQ(g_fake.begins, 0);
    RenderPassStats s = stats();
    EXPECT_STREQ(s.last_failure.reason, "arguments");
    EXPECT_EQ(s.attempts, n + 2);

    // An eye ignores the phase.
    const RenderPassRequest eye{16, 0, 0, 0, 320, 240};
    // The same zero phase that was refused in the table is accepted here, because the last
    // argument is 0 and not -1.
    EXPECT_EQ(render_transaction(&c, &eye, succeed, nullptr, 0), 1);
    EXPECT_EQ(g_fake.begins, 1);
}

// Sets one obstacle at a time and checks that the status query and a real request agree on the
// code. Code 3 is not in the table: it needs eight faults, and the watchdog test reaches it.
TEST_F(Passes, EveryStatusCodeIsReachedAndRefusesThePass)
{
    struct Case {
        const char* what;
        void (*set)();
        void (*clear)();
        uint32_t status;
    } cases[] = {
        {"not possible", [] { g_fake.unavailable = 1; }, [] { g_fake.unavailable = 0; }, 1},
        {"refused", [] { g_fake.unavailable = 2; }, [] { g_fake.unavailable = 0; }, 2},
        {"netplay without permission", [] { g_psx_netplay_session = 1; }, [] { g_psx_netplay_session = 0; }, 4},
        {"lockstep shadow", [] { g_ls_mode = 1; }, [] { g_ls_mode = 0; }, 4},
        {"fast-forward", [] { s_presentation_fast_forward = 1; }, [] { s_presentation_fast_forward = 0; }, 5},
        {"not ready", [] { g_fake.unavailable = 6; }, [] { g_fake.unavailable = 0; }, 6},
        {"guest time frozen", [] { g_psx_guest_time_frozen = 1; }, [] { g_psx_guest_time_frozen = 0; }, 6},
    };
    for (const Case& k : cases) {
        k.set();
        EXPECT_EQ(psx_mod_render_pass_status(), k.status) << k.what;
        EXPECT_EQ(psx_mod_render_pass(&c, &req, succeed, nullptr), 0) << k.what;
        RenderPassAttempt a{};
        render_pass_get_attempt(&a);
        EXPECT_EQ(a.status, k.status) << k.what;
        EXPECT_STREQ(a.reason, "status") << k.what;
        // Without this the obstacle would still stand in the next row and could hide the code that
        // row expects.
        k.clear();
    }
    EXPECT_EQ(g_fake.begins, 0);
    // One refusal per row although each row also asked for the status, so the query itself is not
    // counted.
    EXPECT_EQ(stats().status_refusals, sizeof cases / sizeof cases[0]);

    // Netplay permission lifts the refusal; the session reset takes it back.
    g_psx_netplay_session = 1;
    // The session flag stays set throughout, so the change from 4 to 0 and back to 4 comes from
    // the permission alone.
    EXPECT_EQ(psx_mod_set_render_pass_netplay(1), 1);
    EXPECT_EQ(render_pass_netplay_enabled(), 1);
    EXPECT_EQ(psx_mod_render_pass_status(), 0u);
    render_pass_reset_session();
    EXPECT_EQ(psx_mod_render_pass_status(), 4u);
    g_psx_netplay_session = 0;
    EXPECT_EQ(psx_mod_render_pass_status(), 0u);
}

// A begin that fails must not be followed by an end, which is why ends stays 0. The reason comes
// from the back end's diagnosis if it has one and is "gl_begin" otherwise.
TEST_F(Passes, ABackEndRefusalCarriesItsReasonAndStatus)
{
    g_fake.begin_ok = 0;
    g_fake.begin_failure = "rect_range";
    EXPECT_EQ(psx_mod_render_pass(&c, &req, succeed, nullptr), 0);
    RenderPassStats s = stats();
    EXPECT_EQ(s.backend_refusals, 1u);
    EXPECT_STREQ(s.last_failure.reason, "rect_range");
    EXPECT_EQ(s.last_failure.status, 2u);
    g_fake.begin_failure = nullptr;
    EXPECT_EQ(psx_mod_render_pass(&c, &req, succeed, nullptr), 0);
    EXPECT_EQ(last_reason(), "gl_begin");
    EXPECT_EQ(g_fake.ends, 0);
}

// A span that writes RAM, the scratchpad and an SPU register, and counts in a
// register: afterwards everything is as before the pass, the SPU store was
// refused as its class, and the callback saw the span's results.
TEST_F(Passes, APassOfRealGuestCodeLeavesNoTrace)
{
    // Turns on the comparison of the machine before and after the pass; the test expects one
    // verification, no mismatch and nothing on stderr.
    setenv("PSX_RENDER_PASS_VERIFY", "1", 1);
    qasm::Code k(kCode);
    k.li(T0, kData);
    k.li(T1, 0x1F800010u);
    k.li(T2, 0x1F801C00u);
    k.emit(addiu(T3, ZERO, 0x55));
    k.emit(sw(T3, 0, T0));
    k.emit(sw(T3, 0, T1));
    k.emit(sh(T3, 0, T2));
    k.emit(addiu(V0, V0, 7));
    // The end address is exclusive, so it is taken before the last nop: that instruction sits at
    // the end address but is not part of the span.
    g_span_end = k.here();
    k.emit(nop());
    k.store();
    // A known value other than the span's 0x55, so that a missing restore would show. It has to be
    // written before the snapshots below, because this call counts as a guest store itself.
    psx_write_word(kData, 0x11111111u);
    c.gpr[V0] = 3;
    const uint64_t cycle = psx_cycle_count;
    const uint64_t stores = g_guest_store_count;
    std::vector<uint8_t> ram(memory_get_ram_ptr(), memory_get_ram_ptr() + g_psx_ram_size);
    const CPUState before = c;
    // A baseline is needed because the counters of dropped writes are compared by difference, not
    // from zero.
    const uint64_t spu0 = g_render_pass_dropped_writes[RENDER_PASS_STORE_SPU];

    // The callback checks what the span did while the pass is still open.
    static uint32_t seen_ram, seen_v0;
    auto cb = [](CPUState* cpu, void*, uint32_t) -> int {
        const int ok = psx_mod_run_guest_span(cpu, kCode, g_span_end);
        seen_ram = psx_read_word(kData);
        seen_v0 = cpu->gpr[V0];
        return ok;
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_mod_render_pass(&c, &req, cb, nullptr), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(seen_ram, 0x55u);
    // 3 from the setup plus the 7 the span adds. The memcmp below then requires the register to be
    // back at 3.
    EXPECT_EQ(seen_v0, 10u);

    EXPECT_EQ(psx_cycle_count, cycle);
    EXPECT_EQ(g_guest_store_count, stores);
    EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);
    EXPECT_EQ(std::memcmp(ram.data(), memory_get_ram_ptr(), ram.size()), 0);
    // The span stored 0x55 at scratchpad offset 0x10, and the low byte comes first in memory, so
    // this byte would still hold 0x55 without the restore.
    EXPECT_EQ(memory_get_scratchpad_ptr()[0x10], 0);
    // The record of refused stores is not rolled back with the machine: it grows by one for the
    // span's single SPU store.
    EXPECT_EQ(g_render_pass_dropped_writes[RENDER_PASS_STORE_SPU], spu0 + 1);
    const RenderPassStats s = stats();
    EXPECT_EQ(s.successes, 1u);
    EXPECT_EQ(s.spans_run, 1u);
    EXPECT_EQ(s.verifications, 1u);
    EXPECT_EQ(s.verify_mismatches, 0u);
    EXPECT_EQ(s.dropped_writes[RENDER_PASS_STORE_SPU], spu0 + 1);
    // The cycles spent are kept as a statistic even though the guest cycle counter itself has been
    // put back.
    EXPECT_GT(s.last_pass_cycles, 0u);
    EXPECT_EQ(g_fake.last_phase, 32768u);
    EXPECT_EQ(g_fake.last_ok, 1);
    EXPECT_EQ(g_fake.presents_served, 1);
}

// A callback that changes device state behind the bus's back is caught by
// the state hash.
TEST_F(Passes, VerificationReportsAStateTheRestoreDidNotPutBack)
{
    setenv("PSX_RENDER_PASS_VERIFY", "1", 1);
    auto cb = [](CPUState*, void*, uint32_t) -> int {
        spu_write(0x1F801D80u, 0x3FFF);  // main volume, straight into the device
        return 1;
    };
    testing::internal::CaptureStderr();
    psx_mod_render_pass(&c, &req, cb, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("quarrin: RENDER PASS VERIFY mismatch (state "), std::string::npos) << err;
    EXPECT_NE(err.find(" -> "), std::string::npos) << err;
    EXPECT_EQ(stats().verify_mismatches, 1u);
}

TEST_F(Passes, VerificationReportsHostNestingLeftUnbalanced)
{
    setenv("PSX_RENDER_PASS_VERIFY", "1", 1);
    const int32_t depth = g_host_store_depth;
    auto cb = [](CPUState*, void*, uint32_t) -> int {
        // Nothing lowers the counter again, so it is one too high when the callback returns. The
        // imbalance has to be noticed before the restore, which would hide it by resetting the
        // counter.
        ++g_host_store_depth;
        return 1;
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_mod_render_pass(&c, &req, cb, nullptr), 1) << "an ordinary pass keeps its result";
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("quarrin: RENDER PASS VERIFY mismatch (host nesting not balanced after the pass)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(g_host_store_depth, depth) << "the restore puts the counter back";
}

// The watchdog: a span that never ends is cut off, rolled back, and after
// eight such faults passes are disabled for the session.
TEST_F(Passes, TheWatchdogCutsOffARunawaySpanAndTheEighthFaultDisablesPasses)
{
    setenv("PSX_RENDER_PASS_WATCHDOG", "2000", 1);
    qasm::Code k(kCode);
    k.emit(addiu(T0, ZERO, 1));
    const uint32_t loop = k.here();
    // The branch is always taken and targets itself, with the nop in its delay slot, so execution
    // never arrives at g_span_end and the cycle budget must end the span.
    k.emit(beq(ZERO, ZERO, k.to(loop)));
    k.emit(nop());
    g_span_end = k.here();
    k.store();
    // The span sets T0 to 1, so starting from 0 makes an incomplete register restore visible in
    // the memcmp.
    c.gpr[T0] = 0;
    const uint64_t cycle = psx_cycle_count;
    const CPUState before = c;
    std::vector<uint8_t> ram(memory_get_ram_ptr(), memory_get_ram_ptr() + g_psx_ram_size);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_mod_render_pass(&c, &req, run_span, nullptr), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "quarrin: render pass watchdog lowered to 2000 guest cycles (PSX_RENDER_PASS_WATCHDOG)\n");
    // The last digit of the address is left open, since the budget can run out at different
    // instructions of the loop.
    EXPECT_NE(err.find("quarrin: render pass watchdog pc=0x8010000"), std::string::npos) << err;
    EXPECT_NE(err.find(" ra=0x"), std::string::npos) << err;
    EXPECT_NE(err.find(" last_store=0x"), std::string::npos) << err;
    EXPECT_NE(err.find("quarrin: render pass rolled back (guest-cycle watchdog"), std::string::npos) << err;
    EXPECT_EQ(psx_cycle_count, cycle);
    EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);
    EXPECT_EQ(std::memcmp(ram.data(), memory_get_ram_ptr(), ram.size()), 0);
    EXPECT_EQ(g_psx_render_pass_active, 0);
    // Both start at a nonzero value, so the zeros expected below must have been written by the
    // call.
    uint32_t lo = 1, hi = 1;
    dirty_ram_span_get(&lo, &hi);
    EXPECT_EQ(lo | hi, 0u) << "the span the jump skipped is closed by the restore";
    EXPECT_EQ(g_fake.last_ok, 0);
    RenderPassStats s = stats();
    EXPECT_EQ(s.watchdog_overruns, 1u);
    EXPECT_EQ(s.faults, 1u);
    EXPECT_EQ(s.watchdog_fired, 0u);
    EXPECT_NE(std::string(s.last_abort_detail).find("guest span"), std::string::npos) << s.last_abort_detail;

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // With the fault above this makes eight, the number at which passes are disabled.
    for (int i = 2; i <= 8; i++) EXPECT_EQ(psx_mod_render_pass(&c, &req, run_span, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the lowered budget is announced once";
    err = testing::internal::GetCapturedStderr();
    const std::string disabled = "quarrin: render passes disabled for this session after 8 faults\n";
    ASSERT_NE(err.find(disabled), std::string::npos) << err;
    // The first and the last match coincide, so the message was printed once.
    EXPECT_EQ(err.find(disabled), err.rfind(disabled));
    size_t pcs = 0;
    for (size_t at = 0; (at = err.find("watchdog pc=", at)) != std::string::npos; ++at) ++pcs;
    // The first overrun went into the earlier capture, so three lines here make four in total,
    // while the other four overruns of this batch print none.
    EXPECT_EQ(pcs, 3u) << "the pc line for the first four overruns only";
    EXPECT_EQ(psx_mod_render_pass_status(), 3u);
    // The callback would succeed, so this 0 comes from the session cut-off and not from another
    // overrun.
    EXPECT_EQ(psx_mod_render_pass(&c, &req, succeed, nullptr), 0);
    EXPECT_EQ(last_reason(), "status");
    EXPECT_EQ(psx_cycle_count, cycle);
    render_pass_reset_session();
    EXPECT_EQ(psx_mod_render_pass_status(), 0u);
}

TEST_F(Passes, ABudgetBelowTheFloorKeepsTheDefaultSilently)
{
    setenv("PSX_RENDER_PASS_WATCHDOG", "500", 1);
    // Capturing starts before the budget is first asked for, so an announcement at either of the
    // next two calls would be caught.
    testing::internal::CaptureStdout();
    EXPECT_EQ(watchdog_cycles(), 8000000u);
    EXPECT_EQ(psx_mod_render_pass(&c, &req, succeed, nullptr), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Eight refused writes outside the rectangle in one pass: a fault, and passes
// are disabled.
TEST_F(Passes, RefusedVramWritesTurnThePassIntoAFault)
{
    qasm::Code k(kCode);
    k.emit(nop());
    g_span_end = k.here();
    k.store();
    // The span is a single nop; the eight refused writes come from run_span. One such write is a
    // fault that leaves passes available, as the failed-pair test shows, so here it is the number
    // of writes that uses up the limit of eight.
    g_fake.leak_during_pass = 8;
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_mod_render_pass(&c, &req, run_span, nullptr), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("quarrin: render pass rolled back (VRAM write outside the pass rect)\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("quarrin: render passes disabled for this session after 8 faults\n"), std::string::npos) << err;
    EXPECT_EQ(g_fake.last_ok, 0) << "the picture is dropped";
    EXPECT_EQ(stats().out_of_rect_writes, 8u);
    EXPECT_EQ(psx_mod_render_pass_status(), 3u);
}

// Follows the fresh flag from pass to pass. It is 1 when a restore has happened and the guest has
// made no progress since; the first pass has no restore behind it, and a single guest store is
// enough to clear the flag.
TEST_F(Passes, APassIsFreshOnlyWithoutGuestProgressSinceTheLastRestore)
{
    EXPECT_EQ(psx_mod_render_pass(&c, &req, succeed, nullptr), 1);
    EXPECT_EQ(g_fake.last_fresh, 0) << "nothing restored yet";
    EXPECT_EQ(psx_mod_render_pass(&c, &req, succeed, nullptr), 1);
    EXPECT_EQ(g_fake.last_fresh, 1);
    psx_write_word(kData, 1);  // one guest store
    EXPECT_EQ(psx_mod_render_pass(&c, &req, succeed, nullptr), 1);
    EXPECT_EQ(g_fake.last_fresh, 0);
    EXPECT_EQ(psx_mod_render_pass(&c, &req, succeed, nullptr), 1);
    EXPECT_EQ(g_fake.last_fresh, 1);
    // A plan opens a generation: its pass is a generation pass, never fresh.
    render_pass_open_generation(1);
    EXPECT_EQ(psx_mod_render_pass(&c, &req, succeed, nullptr), 1);
    EXPECT_EQ(g_fake.last_generation, 1);
    EXPECT_EQ(g_fake.last_fresh, 0);
    EXPECT_EQ(psx_mod_render_pass(&c, &req, succeed, nullptr), 1);
    // An opened generation serves one pass. That pass ends in a restore too, so the following one
    // is fresh again without any further step.
    EXPECT_EQ(g_fake.last_generation, 0) << "the generation is closed by the pass that filled it";
    EXPECT_EQ(g_fake.last_fresh, 1);
}

// A callback that answers 0 has refused its picture, which is an ordinary outcome: it is counted
// apart from faults and does not bring the session nearer to the cut-off.
TEST_F(Passes, ACallbackFailureDropsThePictureWithoutAFault)
{
    auto cb = [](CPUState*, void*, uint32_t) -> int { return 0; };
    EXPECT_EQ(psx_mod_render_pass(&c, &req, cb, nullptr), 0);
    const RenderPassStats s = stats();
    EXPECT_EQ(s.callback_failures, 1u);
    EXPECT_EQ(s.faults, 0u);
    EXPECT_EQ(g_fake.last_ok, 0);
    // last_ok shows that the end call ran, so this phase was really passed: a dropped picture is
    // ended with phase 0 and not with the requested 32768.
    EXPECT_EQ(g_fake.last_phase, 0u);
}

TEST_F(Passes, AnEyeWhoseCaptureFailsFails)
{
    const RenderPassRequest eye{16, 0, 0, 0, 320, 240};
    g_fake.stereo_end_result = 0;
    EXPECT_EQ(render_transaction(&c, &eye, succeed, nullptr, 1), 0);
    g_fake.stereo_end_result = 1;
    // The same request works once the capture does, so the failed capture leaves nothing behind
    // that blocks later eyes.
    EXPECT_EQ(render_transaction(&c, &eye, succeed, nullptr, 1), 1);
}

// The in-pass entries answer 0 outside a pass; the pose is checked field by field.
TEST_F(Passes, InPassEntriesAndThePoseChecks)
{
    // A pose that would be accepted inside a pass, so the zeros below are due to the missing pass
    // and not to a bad field. 4096 on the diagonal is 1.0 in the matrix's fixed point.
    RenderPose ok{};
    ok.enabled = 76;
    ok.m[0] = ok.m[4] = ok.m[8] = 4096;
    EXPECT_EQ(psx_mod_run_guest_span(&c, kCode, kCode + 4), 0);
    EXPECT_EQ(psx_mod_render_view_offset(1, 2, 3), 0);
    EXPECT_EQ(psx_mod_render_view(&ok), 0);

    struct Case {
        const char* what;
        void (*change)(RenderPose&);
        int accepted;
    } cases[] = {
        {"identity", [](RenderPose&) {}, 1},
        {"size 75", [](RenderPose& p) { p.enabled = 75; }, 0},
        {"rotation 4097", [](RenderPose& p) { p.m[3] = 4097; }, 0},
        {"rotation -4096", [](RenderPose& p) { p.m[3] = -4096; }, 1},
        {"view 65537", [](RenderPose& p) { p.view[2] = 65537; }, 0},
        {"view -65536", [](RenderPose& p) { p.view[0] = -65536; }, 1},
        {"override 2", [](RenderPose& p) { p.proj_override = 2; }, 0},
        {"H 0x10000", [](RenderPose& p) { p.proj_h = 0x10000; }, 0},
        {"H negative", [](RenderPose& p) { p.proj_h = -1; }, 0},
        {"override without scales", [](RenderPose& p) { p.proj_override = 1; }, 0},
        {"override with scales", [](RenderPose& p) { p.proj_override = 1; p.x_scale = p.y_scale = 1; }, 1},
    };
    // Static for the same reason as elsewhere: the callback must convert to a plain function
    // pointer and so cannot capture the table. Sixteen results leave room for the eleven rows.
    static const Case* s_cases;
    static size_t s_n;
    static int s_results[16];
    s_cases = cases;
    s_n = sizeof cases / sizeof cases[0];
    auto cb = [](CPUState*, void*, uint32_t) -> int {
        for (size_t i = 0; i < s_n; i++) {
            // Rebuilt for each row, so a change made by one row cannot decide the result of the
            // next.
            RenderPose p{};
            p.enabled = 76;
            p.m[0] = p.m[4] = p.m[8] = 4096;
            s_cases[i].change(p);
            s_results[i] = psx_mod_render_view(&p);
        }
        // Its result becomes the callback's, so the pass below returns 1 only if a view offset is
        // accepted while a pass is open.
        return psx_mod_render_view_offset(1, 2, 3);
    };
    EXPECT_EQ(psx_mod_render_pass(&c, &req, cb, nullptr), 1);
    for (size_t i = 0; i < s_n; i++) EXPECT_EQ(s_results[i], cases[i].accepted) << cases[i].what;
}


// --- stereo pairs: two eye transactions from one checkpoint -----------------------------
class Pairs : public Passes {
protected:
    // Frames long enough that no pair is over its budget, however loaded the
    // machine (the budget test shortens them).
    void SetUp() override
    {
        Passes::SetUp();
        frame_cycles = g_psx_vblank_cycles;
        g_psx_vblank_cycles = 0xFFFFFFFFu;
    }
    void TearDown() override
    {
        // Some tests hang a lambda here that moves guest time or changes RAM; left in place it
        // would disturb the next test's passes.
        g_overlay_flush_pending_cycles = nullptr;
        g_psx_vblank_cycles = frame_cycles;
        Passes::TearDown();
    }
    uint32_t frame_cycles = 0;
public:
    // Public because one test calls it through a Pairs pointer: C++ does not let a derived class
    // reach a protected member through a pointer to its base.
    int pair(RenderPassCallback cb, void* user = nullptr) { return psx_mod_render_stereo(&c, &pair_req, cb, user); }

protected:
    RenderStereoStats stereo()
    {
        RenderStereoStats s{};
        render_stereo_get_stats(&s);
        return s;
    }
    // For a pair the second field is a number of frames and not a phase. The argument test shows 0
    // and 9 refused and 8 accepted.
    RenderPassRequest pair_req{16, 1, 0, 0, 320, 240};
};

// What the eye callbacks saw, in order.
struct EyeLog {
    int n = 0;
    uint32_t eyes[8] = {};
    uint64_t cycles[8] = {};
    int status_inside = -1, nested = -1;
};

int log_eye(CPUState*, void* user, uint32_t eye)
{
    EyeLog* l = static_cast<EyeLog*>(user);
    if (l->n < 8) {
        l->eyes[l->n] = eye;
        // Taken on entry, so equal values for the two eyes mean that both started from the same
        // guest time.
        l->cycles[l->n] = psx_cycle_count;
    }
    ++l->n;
    return 1;
}

// One pair is two eye transactions, each rolled back, followed by one publish. The guest clock
// must read the same at both eye starts, after the pair and in the published record.
TEST_F(Pairs, BothEyesRunFromOneCheckpointAndArePublishedTogether)
{
    const uint64_t cycle = psx_cycle_count;
    EyeLog log;
    ASSERT_EQ(pair(log_eye, &log), 1);
    ASSERT_EQ(log.n, 2);
    EXPECT_EQ(log.eyes[0], 0u);
    EXPECT_EQ(log.eyes[1], 1u);
    EXPECT_EQ(log.cycles[0], log.cycles[1]);
    EXPECT_EQ(psx_cycle_count, cycle);
    EXPECT_EQ(g_fake.publishes, 1);
    EXPECT_EQ(g_fake.published_serial, 1u);
    EXPECT_EQ(g_fake.published_cycle, cycle);
    RenderStereoStats s = stereo();
    EXPECT_EQ(s.requests, 1u);
    EXPECT_EQ(s.published, 1u);
    EXPECT_EQ(s.last_serial, 1u);
    EXPECT_EQ(s.last_cycle, cycle);
    EXPECT_EQ(s.eye_start_cycle[0], s.eye_start_cycle[1]);
    EXPECT_EQ(s.current_eye, -1);
    EXPECT_EQ(s.reason, nullptr);
    EXPECT_GT(s.average_ms, 0.0);

    // The second eye is fresh (nothing ran between the eyes); the first eye
    // of the next pair is not, even with no guest progress at all.
    ASSERT_EQ(pair(log_eye, &log), 1);
    // Two pairs of two eyes. The expected flags 0, 1, 0, 1 show that freshness holds within a pair
    // and is not carried into the next one.
    ASSERT_EQ(g_fake.begins, 4);
    EXPECT_EQ(g_fake.fresh[0], 0);
    EXPECT_EQ(g_fake.fresh[1], 1);
    EXPECT_EQ(g_fake.fresh[2], 0);
    EXPECT_EQ(g_fake.fresh[3], 1);
    // Each eye is also counted as a successful pass of its own.
    EXPECT_EQ(stats().successes, 4u);
}

// The rectangle has to fit 1024 by 512: 704 + 320 = 1024 is accepted, 705 + 320 = 1025 is not, and
// neither is 273 + 240 = 513.
TEST_F(Pairs, ArgumentsAndStatusAreRefusedBeforeAnyEye)
{
    struct Case {
        const char* what;
        RenderPassRequest r;
        int accepted;
    } cases[] = {
        {"frames 0", {16, 0, 0, 0, 320, 240}, 0},
        {"frames 9", {16, 9, 0, 0, 320, 240}, 0},
        {"frames 8", {16, 8, 0, 0, 320, 240}, 1},
        {"size 15", {15, 1, 0, 0, 320, 240}, 0},
        {"w 0", {16, 1, 0, 0, 0, 240}, 0},
        {"x + w 1025", {16, 1, 705, 0, 320, 240}, 0},
        {"x + w 1024", {16, 1, 704, 0, 320, 240}, 1},
        {"y + h 513", {16, 1, 0, 273, 320, 240}, 0},
    };
    EyeLog log;
    uint64_t refused = 0;
    for (const Case& k : cases) {
        // Read anew for each row, because the accepted rows add begins of their own.
        const int begins = g_fake.begins;
        EXPECT_EQ(psx_mod_render_stereo(&c, &k.r, log_eye, &log), k.accepted) << k.what;
        if (k.accepted) continue;
        EXPECT_EQ(g_fake.begins, begins) << k.what;
        EXPECT_EQ(stereo().refused, ++refused) << k.what;
        EXPECT_STREQ(stereo().reason, "arguments") << k.what;
    }
    EXPECT_EQ(psx_mod_render_stereo(&c, &pair_req, nullptr, nullptr), 0);
    EXPECT_EQ(psx_mod_render_stereo(nullptr, &pair_req, log_eye, &log), 0);
    EXPECT_EQ(stereo().refused, refused + 2);

    g_fake.unavailable = 2;
    EXPECT_EQ(psx_mod_render_stereo_status(), 2);
    EXPECT_EQ(pair(log_eye, &log), 0);
    EXPECT_STREQ(stereo().reason, "status");
    EXPECT_EQ(stereo().failed, 0u) << "a refusal is not a failed pair";
}

// A pair dearer than its frames is skipped 29 times in a row; the 30th runs
// anyway (and measures again), and the streak starts over.
TEST_F(Pairs, OverBudgetPairsAreSkippedTwentyNineTimesAndTheThirtiethRuns)
{
    g_psx_vblank_cycles = 1;  // a budget of a few nanoseconds: every pair is over it
    EyeLog log;
    // The budget is compared with an average of measured pairs, so the first pair runs whatever
    // the budget is and supplies the measurement.
    ASSERT_EQ(pair(log_eye, &log), 1) << "no average yet";
    for (int i = 0; i < 29; i++) ASSERT_EQ(pair(log_eye, &log), 0) << i;
    EXPECT_EQ(stereo().skipped, 29u);
    EXPECT_EQ(log.n, 2) << "no eye ran for a skipped pair";
    EXPECT_EQ(pair(log_eye, &log), 1) << "the 30th";
    EXPECT_EQ(pair(log_eye, &log), 0);
    const RenderStereoStats s = stereo();
    EXPECT_EQ(s.skipped, 30u);
    EXPECT_EQ(s.published, 2u);
    // 1 first pair, 29 skipped, 1 forced and 1 skipped again make 32: a skipped pair still counts
    // as a request.
    EXPECT_EQ(s.requests, 32u);
}

// Lives at file scope so that the flush hooks, which are lambdas without captures, can count their
// calls. Each test that uses it sets it to 0 first.
int g_flush_calls = 0;

// Each failure names its reason, the eye it happened at, the pair's serial
// and the pair published before it; the staged eyes are dropped.
TEST_F(Pairs, AFailedPairRecordsWhyAndWhere)
{
    EyeLog log;
    // Gives the failures something to leave alone: serial 1 must still be the last published pair
    // after all five.
    ASSERT_EQ(pair(log_eye, &log), 1);  // pair 1 stays the published one
    struct Case {
        const char* what;
        void (*set)();
        RenderPassCallback cb;
        const char* reason;
        int eye;
    } cases[] = {
        {"the second eye's callback fails", [] {},
         [](CPUState*, void*, uint32_t eye) -> int { return eye == 0; }, "eye_refused_or_discarded", 1},
        {"the capture fails", [] { g_fake.stereo_end_result = 0; }, succeed, "eye_capture", 0},
        {"a refused VRAM write", [] {},
         [](CPUState*, void*, uint32_t) -> int {
             ++g_fake.leaks;
             return 1;
         },
         "eye_abort", 0},
        {"guest time moved between the eyes",
         [] {
             g_flush_calls = 0;
             g_overlay_flush_pending_cycles = [] {
                 // By the second flush the first eye's start is already fixed, so the 10 cycles
                 // separate the two eyes and the second is refused as starting from a different
                 // checkpoint.
                 if (++g_flush_calls == 2) psx_cycle_count += 10;  // the first eye's own flush
             };
         },
         succeed, "checkpoint_changed", 1},
        {"the publish fails", [] { g_fake.publish_ok = 0; }, succeed, "pair_publish", 1},
    };
    uint64_t serial = 1;
    for (const Case& k : cases) {
        k.set();
        EXPECT_EQ(pair(k.cb), 0) << k.what;
        // A failed pair uses up its serial. The five rows therefore report 2 to 6, while
        // last_serial stays at 1 because it follows published pairs.
        ++serial;
        const RenderStereoStats s = stereo();
        EXPECT_STREQ(s.failed_reason, k.reason) << k.what;
        EXPECT_EQ(s.failed_eye, k.eye) << k.what;
        EXPECT_EQ(s.failed_serial, serial) << k.what;
        EXPECT_EQ(s.failed_last_published, 1u) << k.what;
        EXPECT_EQ(s.current_eye, -1) << k.what;
        GlStereoDiag d{};
        gl_renderer_stereo_diag(&d);
        // No bit may remain set, even when the first eye had been rendered successfully before the
        // pair failed.
        EXPECT_EQ(d.staging_mask, 0u) << k.what;
        // Puts the answers back before the next row, so that each failure has a single cause.
        g_fake.stereo_end_result = g_fake.publish_ok = 1;
        g_overlay_flush_pending_cycles = nullptr;
    }
    const RenderStereoStats s = stereo();
    EXPECT_EQ(s.failed, 5u);
    EXPECT_EQ(s.published, 1u);
    EXPECT_EQ(s.last_serial, 1u);
    // Of the five failures just the refused VRAM write is a fault; the others drop the pair
    // without counting towards the session limit.
    EXPECT_EQ(stats().faults, 1u);
}

// A pair asked for from inside an eye gets nothing; the status says busy.
TEST_F(Pairs, APairIsNotReentered)
{
    // The lambda cannot capture this, and its user pointer already carries the log, so the fixture
    // is reached through a static.
    static Pairs* self;
    self = this;
    EyeLog log;
    auto cb = [](CPUState*, void* user, uint32_t eye) -> int {
        EyeLog* l = static_cast<EyeLog*>(user);
        if (eye == 0) {
            l->status_inside = psx_mod_render_stereo_status();
            l->nested = self->pair(log_eye, l);
        }
        return 1;
    };
    EXPECT_EQ(pair(cb, &log), 1);
    EXPECT_EQ(log.status_inside, RENDER_PASS_BUSY);
    EXPECT_EQ(log.nested, 0);
    // The outer callback does not touch n, so 0 means that log_eye never ran for the nested
    // request.
    EXPECT_EQ(log.n, 0);
    EXPECT_EQ(stereo().requests, 1u) << "the nested call is not counted";
    EXPECT_EQ(psx_mod_render_stereo_status(), 0);
}

// With verification on: an eye whose restore was not exact fails the pair,
// and two eyes that did not start from the same state fail it as a mismatch.
TEST_F(Pairs, VerificationFailsAPairWhoseEyesDoNotAgree)
{
    setenv("PSX_RENDER_PASS_VERIFY", "1", 1);
    // The failing checks report on stderr. The text is taken and discarded at the end, as this
    // test looks at the recorded reasons and hashes.
    testing::internal::CaptureStderr();
    auto spu = [](CPUState*, void*, uint32_t) -> int {
        spu_write(0x1F801D80u, 0x3FFF);  // straight into the device
        return 1;
    };
    EXPECT_EQ(pair(spu), 0);
    // For an ordinary pass a verification mismatch is just reported; for a pair it is a failure,
    // recorded here at the first eye.
    EXPECT_STREQ(stereo().failed_reason, "restore_verify");
    EXPECT_EQ(stereo().failed_eye, 0);

    // Something outside guest time and stores changes the machine at every
    // flush: the eyes' own checks pass, their start states differ.
    g_flush_calls = 0;
    // Writes straight into RAM, so neither the cycle count nor the store count moves and only the
    // state hashes can tell the eyes apart. The value grows with every flush, which gives the two
    // eyes different bytes at 0x1000.
    g_overlay_flush_pending_cycles = [] { g_psx_ram[0x1000] = (uint8_t)++g_flush_calls; };
    EXPECT_EQ(pair(succeed), 0);
    EXPECT_STREQ(stereo().failed_reason, "eye_checkpoint_mismatch");
    EXPECT_NE(stereo().eye_state_hash[0], stereo().eye_state_hash[1]);
    g_overlay_flush_pending_cycles = nullptr;
    // With the hook gone a pair succeeds under the same verification, so the earlier mismatches do
    // not linger.
    EXPECT_EQ(pair(succeed), 1);
    testing::internal::GetCapturedStderr();
}

}  // namespace
