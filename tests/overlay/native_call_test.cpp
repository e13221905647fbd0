// Guest calls between the functions of one native module
// (guest/overlay/calls.s copied into RAM and called through the dispatcher of
// a back end without BIOS code, as game code calls it): made on the host
// stack, with the caller going on natively at the return address, they end
// as the interpreter ends and as the calls that leave for the dispatcher end
// (the dispatch trace armed makes every call leave). What may differ is the
// count of native dispatches: the dispatch that resumed the caller is gone.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "overlay/native_call.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_loader.h"
#include "cpu/dirty_ram_dispatch.h"
#include "runtime/bios_registry.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/fntrace.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/paths.h"
#include "tests/recomp/guest_run.h"

namespace {

constexpr uint32_t kBase = 0x80100000u, kRa = 0x80001230u, kSp = 0x801FFF00u;
constexpr uint32_t kTwice = 0x80100000u, kInc = 0x80100040u, kSkip = 0x80100060u, kDeep = 0x801000C0u,
                   kIrq = 0x80100100u, kPatch = 0x80100180u, kHandler = 0x80100200u, kIrqs = 0x80180000u;

enum class Way { Interpreted, Leaving, OnTheHostStack };

struct End {
    uint32_t gpr[32];
    uint32_t hi, lo, sr;
    uint64_t cycles, ram;
    uint64_t native;  // native dispatches
    uint64_t interpreted;  // interpreted instructions
};

uint64_t native_dispatches()
{
    uint64_t n = 0;
    overlay_loader_get_counters(nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr);
    return n;
}

// A case: the entry called with a0 and a1 (the calls before the compared one
// with warm_a0), what the test sets up before each call, and the v0 the
// compared call returns.
struct Case {
    const char* name;
    uint32_t entry, a0, a1;
    void (*setup)(int call);
    uint32_t v0, warm_a0;
};

void nothing(int) {}
void block_the_callee(int) { overlay_loader_native_block_add(kInc); }
// The vector at 0x80000080 jumps to the handler; in the compared call line 6
// is pending and masked, interrupts enabled: the callee unmasks it.
void pending_line(int call)
{
    if (call != 2) return;
    const uint32_t hi = (kHandler + 0x8000u) >> 16, lo = kHandler & 0xFFFFu;
    psx_write_word(0x80000080u, 0x3C1A0000u | hi);  // lui k0, hi
    psx_write_word(0x80000084u, 0x275A0000u | lo);  // addiu k0, k0, lo
    psx_write_word(0x80000088u, 0x03400008u);       // jr k0
    psx_write_word(0x8000008Cu, 0);
    psx_write_word(0x1F801074u, 0);  // I_MASK
    psx_irq_raise(6, 0);
}

// Each way on a freshly booted core: the block copied in, the loader on its
// cache, the entry called three times (the first loads the module, the
// second's dispatches remember their choices, the third is the one compared).
End run(const Case& k, Way way)
{
    qtest::TempDir tmp;
    setenv("PSX_OVERLAY_IMAGE_WARM", "0", 1);
    qtest::boot_memory(tmp);
    const std::string exe = qtest::read_file(QOVL_CALLS_EXE);
    EXPECT_GT(exe.size(), 2048u);
    for (size_t i = 2048; i + 4 <= exe.size(); i += 4) {
        uint32_t w;
        std::memcpy(&w, exe.data() + i, 4);
        psx_write_word(kBase + (uint32_t)(i - 2048), w);
    }
    qrecomp::activate_bare_backend();
    if (!overlay_loader_active()) overlay_loader_init(QOVL_CALLS_CACHE, "OVERLAY-CALLS", 0);
    overlay_loader_set_native_exec(way != Way::Interpreted);
    overlay_loader_native_block_clear();
    fntrace_arm_clear();
    if (way == Way::Leaving) fntrace_arm(0x80001000u);
    CPUState ctx;
    psx_cpu_state_init(&ctx);
    End e{};
    uint64_t t0 = 0, n0 = 0, i0 = 0;
    for (int call = 0; call < 3; call++) {
        k.setup(call);
        if (k.setup == pending_line && call == 2) ctx.cop0[12] = (ctx.cop0[12] & ~0x400000u) | 0x401u;  // RAM vector, IEc, IM2
        ctx.gpr[4] = call == 2 ? k.a0 : k.warm_a0;
        ctx.gpr[5] = k.a1;
        ctx.gpr[29] = kSp;
        ctx.gpr[31] = kRa;
        ctx.pc = 0;
        t0 = psx_get_cycle_count();
        n0 = native_dispatches();
        i0 = g_dirty_ram_insns_run;
        psx_dispatch_call(&ctx, k.entry, kRa);
    }
    if (k.setup == pending_line) {
        EXPECT_EQ(psx_read_word(kIrqs), 1u) << "the interrupt was taken";
    }
    EXPECT_EQ(ctx.gpr[2], k.v0) << k.name;
    std::memcpy(e.gpr, ctx.gpr, sizeof e.gpr);
    e.hi = ctx.hi;
    e.lo = ctx.lo;
    e.sr = ctx.cop0[12];
    e.cycles = psx_get_cycle_count() - t0;
    e.ram = XXH3_64bits(g_psx_ram, g_psx_ram_size);
    e.native = native_dispatches() - n0;
    e.interpreted = g_dirty_ram_insns_run - i0;
    EXPECT_EQ(g_overlay_native_call_depth, 0) << k.name;
    overlay_loader_native_block_clear();
    fntrace_arm_clear();
    return e;
}

void expect_same(const End& a, const End& b, const char* what)
{
    for (int r = 0; r < 32; r++) EXPECT_EQ(a.gpr[r], b.gpr[r]) << what << ": r" << r;
    EXPECT_EQ(a.hi, b.hi) << what;
    EXPECT_EQ(a.lo, b.lo) << what;
    EXPECT_EQ(a.sr, b.sr) << what;
    EXPECT_EQ(a.ram, b.ram) << what << ": RAM";
    EXPECT_EQ(a.cycles, b.cycles) << what << ": guest cycles";
}

}  // namespace

TEST(OverlayNativeCalls, EndAsTheInterpreterAndTheLeavingCallsEnd)
{
    // native: the native dispatches of the compared call made on the host stack
    // (and, as the calls leave, the one resuming the caller after each call).
    struct Row {
        Case k;
        uint64_t native, leaving;
    };
    const Row rows[] = {
        // Two calls that return: the caller and both callees, no resumption.
        {{"two calls", kTwice, 5, 0, nothing, 7, 5}, 3, 5},
        // The callee returns past the return address (it returned to it in the
        // calls before): the caller leaves, and the dispatch of that address
        // takes over (by range it is no entry or resume address of the
        // caller's: interpreted).
        {{"returns elsewhere", kSkip, 1, 0, nothing, 13, 0}, 2, 2},
        // 21 entries, and each caller resumed by a dispatch as the calls leave.
        // Past the nesting limit the call leaves, so do the 17 callers under
        // way (the outermost and 16 nested), to be resumed by a dispatch each;
        // the 3 calls left nest again.
        {{"nesting past the limit", kDeep, 20, 0, nothing, 20, 20}, 21 + 17, 41},
        // The interrupt comes at a block exit of the callee; its handler runs
        // interpreted and returns with an RFE.
        {{"an interrupt inside the callee", kIrq, 0, 0, pending_line, 10, 0}, 2, 3},
        // The caller stores over its callee's code: the callee is stale at the
        // call, so the call leaves and the new code is interpreted, and so is
        // the rest of the caller (its page was written).
        {{"the callee stale at the call", kPatch, 0x24820002u, 10, nothing, 13, 0x24820002u}, 1, 1},
        // The callee on the block list: every call leaves.
        {{"the callee blocked", kTwice, 5, 0, block_the_callee, 7, 5}, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.k.name);
        const End interp = run(row.k, Way::Interpreted);
        const End leaving = run(row.k, Way::Leaving);
        const End hosted = run(row.k, Way::OnTheHostStack);
        expect_same(hosted, interp, "against the interpreter");
        expect_same(hosted, leaving, "against the calls that leave");
        EXPECT_EQ(hosted.interpreted, leaving.interpreted) << "the same code interpreted";
        EXPECT_EQ(interp.native, 0u);
        EXPECT_EQ(leaving.native, row.leaving);
        EXPECT_EQ(hosted.native, row.native);
    }
}
