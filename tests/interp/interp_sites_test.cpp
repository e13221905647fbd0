// Draw-distance clamp sites, the backdrop resolvers and classifier, the cull
// classifiers' caches, and the widescreen rows of the interpreter's hook
// table. The engine's predicates are watched through link-time wraps
// (this program links with --wrap for them); each wrap behaves like the
// engine without sites unless a test arms it.
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/interp_sites.h"
#include "gpu/ws_sites.h"
#include "runtime/dirty_ram.h"
#include "runtime/memory.h"
#include "tests/interp/interp_fixture.h"

namespace {

struct WsArms {
    uint32_t angle_pc = 0, angle_value = 0;
    uint32_t slti_pc = 0;
    uint32_t reject_pc = 0;
    uint32_t plane_pc = 0;
    uint32_t backdrop_pc = 0;
    int cull_pattern = 0;  // what the code-window analyser answers
    int analyser_calls = 0;
};
WsArms s_ws;

}  // namespace

extern "C" {

int __wrap_psx_ws_angle_site(uint32_t pc, uint32_t, uint32_t* out)
{
    if (pc != s_ws.angle_pc) return 0;
    *out = s_ws.angle_value;
    return 1;
}
int __wrap_psx_ws_is_cull_slti_site(uint32_t pc) { return pc == s_ws.slti_pc; }
uint32_t __wrap_psx_ws_cull_slti(int32_t value, int32_t imm) { return value < imm + 100 ? 1 : 0; }
int __wrap_psx_ws_masked_reject_site(uint32_t pc, uint32_t, uint32_t, int taken)
{
    return pc == s_ws.reject_pc ? !taken : taken;
}
int __wrap_psx_ws_is_cull_plane_nx_site(uint32_t pc) { return pc == s_ws.plane_pc; }
uint32_t __wrap_psx_ws_plane_nx(uint32_t value) { return value * 2; }
int __wrap_psx_ws_is_backdrop_site(uint32_t pc) { return pc == s_ws.backdrop_pc; }
uint32_t __wrap_psx_ws_backdrop_x(uint32_t value) { return value + 0x10; }
int __wrap_psx_ws_func_has_screen_cull(const uint32_t*, int)
{
    s_ws.analyser_calls++;
    return s_ws.cull_pattern;
}

}  // extern "C"

namespace {

using namespace qinterp;
using namespace qasm;

TEST(ClampSites, MoreThan256KeepTheFirst256WithAMessage)
{
    std::vector<PSXDrawDistanceClampSite> sites;
    for (uint32_t i = 0; i < 300; i++) sites.push_back({0x80030000u + 4 * (299 - i), 0x28620064u, 2, 50});
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_draw_distance_set_clamp_sites(sites.data(), 300), 256);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarrin: [[draw_distance.clamp]] lists 300 sites; keeping the first 256\n");
    EXPECT_EQ(psx_draw_distance_clamp_site_count(), 256);
    // The first 256 in list order, sorted by physical address.
    EXPECT_NE(psx_draw_distance_clamp_find(0x80030000u + 4 * 299, 0x28620064u), nullptr);
    EXPECT_EQ(psx_draw_distance_clamp_find(0x80030000u + 4 * 43, 0x28620064u), nullptr) << "the 257th";
    const PSXDrawDistanceClampSite* s = psx_draw_distance_clamp_find(0xA0030000u + 4 * 100, 0x28620064u);
    ASSERT_NE(s, nullptr) << "any segment of the site";
    EXPECT_EQ(s->addr, 0x00030000u + 4 * 100);
    EXPECT_EQ(psx_draw_distance_clamp_find(0x80030000u + 4 * 100, 0x28620065u), nullptr) << "another word";
}

TEST(ClampSites, TheSwitchNeedsSites)
{
    psx_draw_distance_set_clamp_sites(nullptr, 0);
    EXPECT_EQ(psx_mod_set_draw_distance_clamp(1), 0);
    EXPECT_EQ(psx_mod_draw_distance_clamp_enabled(), 1);
    EXPECT_EQ(g_psx_draw_distance_clamp_live, 0);
    const PSXDrawDistanceClampSite s = {0x80030000u, 0x28620064u, 34, 50};
    EXPECT_EQ(psx_draw_distance_set_clamp_sites(&s, 1), 1);
    EXPECT_EQ(g_psx_draw_distance_clamp_live, 1) << "sites arriving later make it live";
    EXPECT_EQ(psx_draw_distance_clamp_find(0x80030000u, 0x28620064u)->reg, 2u) << "reduced to five bits";
    EXPECT_EQ(psx_mod_set_draw_distance_clamp(0), 1);
    EXPECT_EQ(g_psx_draw_distance_clamp_live, 0);
}

TEST(BackdropResolvers, ConstantsAndTheCameraAreTracedBackward)
{
    const uint32_t words[] = {
        lui(8, 0x6666),            // 0: t0 = 0x66660000
        ori(8, 8, 0x6667),         // 1: t0 |= 0x6667
        lui(9, 0x1F80),            // 2: t1 = scratchpad
        lh(10, 0x176, 9),          // 3: t2 = camera half-word
        addiu(11, 10, 3),          // 4: t3 = t2 + 3
        jal(0x80010000),           // 5: a call: s0..s7 survive it
        nop(),                     // 6
        addu(12, 0, 8),            // 7: t4 = t0
        mult(8, 10),               // 8
    };
    psx_ws_bd_set_window(words, 9);
    uint32_t v = 0;
    EXPECT_EQ(psx_ws_bd_constant(0, 0, 0, 0, &v), 1) << "r0 is 0 even at depth 0";
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(psx_ws_bd_constant(5, 0, 8, 4, &v), 1);
    EXPECT_EQ(v, 0x66666667u);
    EXPECT_EQ(psx_ws_bd_constant(8, 0, 8, 4, &v), 0) << "the call ends the walk for t0";
    EXPECT_EQ(psx_ws_bd_constant(5, 0, 8, 1, &v), 0) << "too shallow for the ORI's base";
    EXPECT_EQ(psx_ws_bd_camera(5, 0, 10, 8), 1);
    EXPECT_EQ(psx_ws_bd_camera(5, 0, 11, 8), 1) << "an ADDIU of the camera value";
    EXPECT_EQ(psx_ws_bd_camera(5, 0, 8, 8), 0);
    EXPECT_EQ(psx_ws_bd_camera(5, 0, 0, 8), 0) << "r0 never is";

    // A J's delay slot: the code after it is reached only by the one branch to it.
    const uint32_t via_branch[] = {
        lui(16, 0x1234),       // 0: s0 = 0x12340000
        beq(0, 0, 3),          // 1: to 5
        nop(),                 // 2
        j(0x80000000),         // 3
        lui(16, 0x5678),       // 4: the J's slot (not on the path to 5)
        addiu(17, 16, 1),      // 5: s1 = s0 + 1
    };
    psx_ws_bd_set_window(via_branch, 6);
    EXPECT_EQ(psx_ws_bd_constant(5, 0, 16, 4, &v), 1);
    EXPECT_EQ(v, 0x12340000u);
}

// The integer division by ten of a camera-derived value, with two uses of the
// quotient: each use becomes a backdrop site.
std::vector<uint32_t> backdrop_pattern()
{
    return {
        lui(8, 0x6666),        // t0 = 0x66666667
        ori(8, 8, 0x6667),
        lui(9, 0x1F80),
        lh(10, 0x176, 9),      // t2 = camera
        mult(10, 8),
        mfhi(11),
        sra(12, 11, 5),        // q = t4
        addiu(13, 12, 40),     // first use: t5 = q + 40
        addiu(14, 12, 100),    // second use: t6 = q + 100
        jr(31),
        nop(),
    };
}

class Sites : public Machine {
protected:
    void SetUp() override
    {
        Machine::SetUp();
        s_ws = WsArms{};
    }
};

TEST_F(Sites, BackdropSitesAreTheTwoUsesOfTheQuotient)
{
    qasm::Code k(kCode);
    for (uint32_t w : backdrop_pattern()) k.emit(w);
    k.store();
    int32_t value = 0;
    EXPECT_EQ(ws_backdrop_site_kind(kCode + 28, 0, &value), 1) << "the smaller immediate";
    EXPECT_EQ(value, 60);
    EXPECT_EQ(ws_backdrop_site_kind(kCode + 32, 0, &value), 2);
    EXPECT_EQ(value, 60);
    EXPECT_EQ(ws_backdrop_site_kind(kCode + 24, 0, &value), 0) << "the SRA itself is no site";

    // Rewriting the instruction at a classified address classifies it again;
    // with equal immediates the uses are no sites.
    psx_write_word(kCode + 28, addiu(13, 12, 100));
    EXPECT_EQ(ws_backdrop_site_kind(kCode + 28, 0, &value), 0);
    // Elsewhere in the window, without a new code generation, the verdict stands.
    EXPECT_EQ(ws_backdrop_site_kind(kCode + 32, 0, &value), 2);
    g_dirty_ram_code_gen++;
    EXPECT_EQ(ws_backdrop_site_kind(kCode + 32, 0, &value), 0);
}

TEST_F(Sites, CullClassificationIsCachedUntilTheCodeChanges)
{
    qasm::Code k(kCode);
    k.emit(slti(2, 8, 320));
    k.emit(jr(31));
    k.emit(nop());
    k.store();
    s_ws.cull_pattern = 1;
    EXPECT_EQ(ws_cull_site(kCode), 1);
    EXPECT_EQ(ws_cull_site(kCode), 1);
    EXPECT_EQ(s_ws.analyser_calls, 1) << "the second visit is a cache hit";
    s_ws.cull_pattern = 0;
    psx_write_word(kCode, slti(2, 8, 321));
    EXPECT_EQ(ws_cull_site(kCode), 0) << "a new word at the pc";
    EXPECT_EQ(s_ws.analyser_calls, 2);
    g_dirty_ram_code_gen++;
    EXPECT_EQ(ws_cull_site(kCode), 0);
    EXPECT_EQ(s_ws.analyser_calls, 3) << "a new code generation";
}

TEST_F(Sites, TheInterpreterConsultsTheWidescreenSitesOnlyWhileTheEngineHasSome)
{
    const uint32_t pc = 0x80020000u;
    s_ws.angle_pc = pc;
    s_ws.angle_value = 0x777;
    c.gpr[T0] = 5;
    exec(pc, addiu(T1, T0, 1));
    EXPECT_EQ(c.gpr[T1], 6u) << "no sites configured: the plain result";

    g_ws_interp_hooks = 1;
    exec(pc, addiu(T1, T0, 1));
    EXPECT_EQ(c.gpr[T1], 0x777u) << "an angle site";

    s_ws.slti_pc = pc + 4;
    c.gpr[T0] = 150;
    exec(pc + 4, slti(T2, T0, 100));
    EXPECT_EQ(c.gpr[T2], 1u) << "the cull value decides: 150 < 100 + 100";

    s_ws.reject_pc = kCode;
    psx_host_write_word(kCode + 4, nop());
    c.gpr[T0] = 1;
    exec(kCode, bne(T0, 0, 10));
    EXPECT_EQ(c.pc, kCode + 8) << "the masked-reject site turned the branch around";

    s_ws.plane_pc = pc + 8;
    psx_write_word(kData, 21);
    c.gpr[A0] = kData;
    exec(pc + 8, lw(T3, 0, A0));
    EXPECT_EQ(c.gpr[T3], 42u);

    s_ws.backdrop_pc = pc + 12;
    c.gpr[T3] = 0x100;
    exec(pc + 12, sh(T3, 4, A0));
    EXPECT_EQ(psx_read_half(kData + 4), 0x110u);
    g_ws_interp_hooks = 0;
}

}  // namespace
