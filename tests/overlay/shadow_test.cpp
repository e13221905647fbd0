// The shadow diff on overlay block A (guest/overlay/block_a.s) copied into
// RAM: its translated module run beside the interpreter agrees until it has
// 32 clean passes and then runs unshadowed; a stand-in whose a_mix leaves v0
// one too high diverges once (general register 2), is withdrawn and stays
// interpreted after diff mode is off; with a diff address only the candidates
// it names are shadowed. Guest calls go through the dispatcher of a back end
// without BIOS code, as game code's do.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "overlay/loader_internal.h"
#include "overlay/overlay_dispatch.h"
#include "runtime/bios_registry.h"
#include "runtime/cpu_state.h"
#include "runtime/memory.h"
#include "tests/kit/json.h"
#include "tests/overlay/cache_kit.h"
#include "tests/overlay/module_kit.h"
#include "tests/recomp/guest_run.h"

namespace {

constexpr uint32_t kRa = 0x80001230u, kSum = 0x80100000u, kMix = 0x80100060u;
constexpr uint32_t kNumbers = 0x80180100u, kOut = 0x80180200u;
constexpr uint32_t kSumResult = 2602;  // a_mix(100 + ... + 107) = 828 * 3 + 828 / 7
constexpr uint32_t kMixResult = 3142;  // a_mix(1000)

uint32_t ram_word(uint32_t a)
{
    uint32_t w;
    std::memcpy(&w, g_psx_ram + (a & 0x1FFFFF), 4);
    return w;
}

struct Shadow {
    uint64_t calls = 0, divergences = 0;
};
Shadow shadow()
{
    Shadow s;
    overlay_loader_get_shadow_summary(&s.calls, &s.divergences, nullptr);
    return s;
}

uint64_t native_dispatches()
{
    uint64_t n = 0;
    overlay_loader_get_counters(nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr);
    return n;
}

std::string shadow_report()
{
    static char text[65536];
    overlay_loader_dump_shadow(text, sizeof text);
    return text;
}

qtest::Json candidate_at(uint32_t addr)
{
    static char text[4096];
    overlay_loader_dump_candidates_at(addr, text, sizeof text);
    qtest::Json v;
    EXPECT_TRUE(qtest::json_parse(text, &v, nullptr)) << text;
    return v.items.empty() ? qtest::Json() : v[0];
}

// Block A copied to 0x80100000 with guest stores, its input words in RAM.
struct BlockA {
    qcache::Cache cache;
    CPUState ctx;
    BlockA()
    {
        const std::string exe = qtest::read_file(QOVL_BLOCK_A_EXE);
        EXPECT_GT(exe.size(), 2048u);
        for (size_t i = 2048; i + 4 <= exe.size(); i += 4) {
            uint32_t w;
            std::memcpy(&w, exe.data() + i, 4);
            psx_write_word(kSum + (uint32_t)(i - 2048), w);
        }
        for (uint32_t k = 0; k < 8; k++) psx_write_word(kNumbers + 4 * k, 100 + k);
        qrecomp::activate_bare_backend();
        psx_cpu_state_init(&ctx);
    }
    ~BlockA()
    {
        overlay_loader_set_diff_mode(0);
        ovl::g_diff_addr = 0;
    }
    // The module the build made for block A.
    void init_translated() { overlay_loader_init(QOVL_COPY_CACHE, "OVERLAY-COPY", 0); }
    // The stand-in as the only shard, its manifest over a_mix's bytes.
    void init_stand_in()
    {
        qcache::place(cache.dir(), "00100000_000000A1.so", qcache::fixture("mix_wrong"),
                      qcache::manifest({{kMix, {{kMix, 0x20}}, qcache::ram_crc({{kMix, 0x20}})}}));
        cache.init();
    }
    void enter(uint32_t pc)
    {
        ctx.gpr[29] = 0x801FFF00u;
        ctx.gpr[31] = kRa;
        ctx.pc = 0;
        psx_dispatch_call(&ctx, pc, kRa);
    }
    // results: a_sum(numbers, 8, out) stores a_mix of the sum.
    uint32_t sum()
    {
        psx_write_word(kOut, 0);
        ctx.gpr[4] = kNumbers;
        ctx.gpr[5] = 8;
        ctx.gpr[6] = kOut;
        enter(kSum);
        return ram_word(kOut);
    }
    uint32_t mix(uint32_t x)
    {
        ctx.gpr[4] = x;
        enter(kMix);
        return ctx.gpr[2];
    }
};

}  // namespace

TEST(OverlayShadow, AnAgreeingModuleIsShadowedUntil32CleanPasses)
{
    BlockA a;
    a.init_translated();
    // The interpreter's registers after both calls.
    overlay_loader_set_native_exec(0);
    ASSERT_EQ(a.sum(), kSumResult);
    ASSERT_EQ(a.mix(1000), kMixResult);
    const CPUState interpreted = a.ctx;
    overlay_loader_set_native_exec(1);
    overlay_loader_set_diff_mode(1);
    const Shadow s0 = shadow();
    for (int n = 0; n < 32; n++) {
        SCOPED_TRACE(n);
        ASSERT_EQ(a.sum(), kSumResult);
        ASSERT_EQ(a.mix(1000), kMixResult);
        ASSERT_EQ(shadow().divergences, s0.divergences) << shadow_report();
    }
    EXPECT_EQ(shadow().calls, s0.calls + 64) << "each entry shadowed on every call";
    // The shadow switches native execution off for its reference runs and on
    // again: the interpreter's copy of the switch followed it into each.
    const qovl::InterpretedDispatches d = qovl::interpreted_dispatches();
    EXPECT_GE(d.seen, 64u);
    EXPECT_EQ(d.stale_native_flag, 0u);
    EXPECT_EQ(std::memcmp(a.ctx.gpr, interpreted.gpr, sizeof a.ctx.gpr), 0);
    for (uint32_t entry : {kSum, kMix}) {
        const qtest::Json k = candidate_at(entry);
        EXPECT_EQ(k["diff_passes"].num, 32);
        EXPECT_EQ(k["device_touch"].num, 0);
    }
    // Then both run natively, unshadowed, with the same results.
    const uint64_t native = native_dispatches();
    EXPECT_EQ(a.sum(), kSumResult);
    EXPECT_EQ(a.mix(1000), kMixResult);
    EXPECT_EQ(shadow().calls, s0.calls + 64);
    EXPECT_EQ(native_dispatches(), native + 4) << "a_sum, the a_mix it calls, a_sum resumed after it, and a_mix";
    EXPECT_EQ(std::memcmp(a.ctx.gpr, interpreted.gpr, sizeof a.ctx.gpr), 0);
}

TEST(OverlayShadow, ADivergentModuleIsWithdrawnForGood)
{
    BlockA a;
    a.init_stand_in();
    overlay_loader_set_diff_mode(1);
    const Shadow s0 = shadow();
    EXPECT_EQ(a.mix(1000), kMixResult) << "the interpreter's result stands";
    EXPECT_EQ(shadow().calls, s0.calls + 1);
    ASSERT_EQ(shadow().divergences, s0.divergences + 1);

    static char text[65536];
    overlay_loader_dump_shadow(text, sizeof text);
    qtest::Json report;
    ASSERT_TRUE(qtest::json_parse(text, &report, nullptr)) << text;
    ASSERT_FALSE(report["records"].items.empty()) << text;
    const qtest::Json& d = report["records"].items.back();
    EXPECT_EQ(d["addr"].str, "0x00100060");
    EXPECT_EQ(d["kind"].num, 2) << text;
    EXPECT_EQ(d["index"].num, 2);
    EXPECT_EQ(d["reg_native"].str, "0x00000C47");
    EXPECT_EQ(d["reg_interp"].str, "0x00000C46");
    EXPECT_EQ(candidate_at(kMix)["device_touch"].num, 1);
    EXPECT_EQ(candidate_at(kMix)["diff_passes"].num, 0);

    // Never run natively again, also with diff mode off.
    overlay_loader_set_diff_mode(0);
    const uint64_t native = native_dispatches();
    EXPECT_EQ(a.mix(1000), kMixResult);
    EXPECT_EQ(native_dispatches(), native);
    EXPECT_EQ(shadow().calls, s0.calls + 1);
}

TEST(OverlayShadow, ADiffAddressShadowsOnlyTheCandidatesItNames)
{
    setenv("PSX_OVERLAY_DIFF", "1", 1);
    setenv("PSX_OVERLAY_DIFF_ADDR", "0x80100060", 1);
    BlockA a;
    a.init_translated();
    unsetenv("PSX_OVERLAY_DIFF");
    unsetenv("PSX_OVERLAY_DIFF_ADDR");
    const Shadow s0 = shadow();
    const uint64_t native = native_dispatches();
    for (int n = 0; n < 40; n++) ASSERT_EQ(a.sum(), kSumResult) << n;
    EXPECT_EQ(shadow().calls, s0.calls + 40) << "a_mix on every call, past 32 clean passes";
    EXPECT_EQ(shadow().divergences, s0.divergences);
    EXPECT_EQ(native_dispatches(), native + 80) << "a_sum natively, never shadowed (entered and resumed after a_mix)";
    EXPECT_EQ(candidate_at(kSum)["diff_passes"].num, 0);
    EXPECT_EQ(candidate_at(kMix)["diff_passes"].num, 32);
}
