// Plug-ins of a committed plan brought to life: activation, vblank entries
// and the three hook paths with test plug-ins registered in this program,
// over a real mods folder, commit and guest memory.
#include "mods/guest_api.h"
#include "mods/guest_calls.h"
#include "mods/dispatch_hooks.h"
#include "mods/gpu_hooks.h"
#include "mods/interp_hooks.h"
#include "mods/mod_runtime.h"
#include "mods/plugin_hooks.h"
#include "mods/plugin_registry.h"
#include "runtime/cpu_state.h"

#include "tests/mods/plugin_session.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace QuarrinV4;

namespace {

std::vector<std::string> g_log;
CPUState* g_seen_cpu = nullptr;

void note(const std::string& what) { g_log.push_back(what); }

}  // namespace

TEST(PluginHooks, GatesStayClosedUntilActivation)
{
    qtest::PluginSession s;
    g_log.clear();
    mod_clear_plugins_for_tests();
    ASSERT_TRUE(mod_register_function_entry_plugin("t.a", 0x80031000, [](CPUState*, uint32_t) { note("entry"); }));
    ASSERT_TRUE(mod_register_guest_function_plugin("t.a", 0x8F000000, [](CPUState*, uint32_t) { note("guest"); }));
    s.put("p", qtest::plugin_package("p", {"t.a"}));
    s.init_and_commit();
    CPUState c{};
    EXPECT_EQ(g_psx_mod_function_entry_hooks, 0);
    EXPECT_EQ(psx_mod_function_entry(&c, 0x80031000), 0);
    EXPECT_EQ(psx_mod_dispatch_guest_function(&c, 0x8F000000), 0);
    EXPECT_EQ(psx_mod_function_entry_active(), 0);
    EXPECT_TRUE(g_log.empty());

    mod_runtime_activate_plugins();
    EXPECT_EQ(g_psx_mod_function_entry_hooks, 1);
    EXPECT_EQ(g_psx_mod_guest_functions, 1);
    EXPECT_EQ(psx_mod_function_entry(nullptr, 0x80031000), 0) << "no context";

    // A later commit empties the tables until the next activation.
    EXPECT_EQ(s.commit(), "ok");
    EXPECT_EQ(g_psx_mod_function_entry_hooks, 0);
    EXPECT_EQ(psx_mod_function_entry(&c, 0x80031000), 0);
    EXPECT_TRUE(g_log.empty());
}

TEST(PluginHooks, FunctionEntryHooksRunInPlanOrderAcrossAliases)
{
    qtest::PluginSession s;
    g_log.clear();
    mod_clear_plugins_for_tests();
    // Registered in reverse of the plan's order; the plan decides.
    ASSERT_TRUE(mod_register_function_entry_plugin("t.third", 0x80031000, [](CPUState*, uint32_t) { note("third"); }));
    ASSERT_TRUE(mod_register_function_entry_plugin("t.second", 0x00031000, [](CPUState* c, uint32_t a) {
        note("second " + std::to_string(psx_mod_function_entry_active()));
        if (c->gpr[4] == 1) {
            EXPECT_EQ(psx_mod_finish_function(c), 1);
        }
        c->gpr[2] = a;
    }));
    ASSERT_TRUE(mod_register_function_filter_plugin("t.first", 0xA0031000, [](CPUState* c, uint32_t) {
        note("filter");
        return (int)(c->gpr[4] == 2);
    }));
    ASSERT_TRUE(mod_register_vblank_plugin("t.first", [] {
        CPUState other{};
        note("vblank finish " + std::to_string(psx_mod_finish_function(&other)));
    }));
    s.put("p", qtest::plugin_package("p", {"t.first", "t.second", "t.third"}));
    s.init_and_commit();
    mod_runtime_activate_plugins();
    ASSERT_EQ(g_psx_mod_function_entry_hooks, 3);

    const struct {
        uint32_t address;
        uint32_t a0;
        int finished;
        std::vector<std::string> log;
    } rows[] = {
        {0x80031000, 0, 0, {"filter", "second 1", "third"}},  // a filter answering 0 lets the next one run
        {0xA0031000, 1, 1, {"filter", "second 1"}},           // finished: the third never runs
        {0x00031000, 2, 1, {"filter"}},                       // the filter itself finishes
        {0x80031004, 1, 0, {}},                               // another address
    };
    for (const auto& row : rows) {
        g_log.clear();
        CPUState c{};
        c.gpr[4] = row.a0;
        c.gpr[31] = 0x80020000;
        c.pc = 0x1234;
        EXPECT_EQ(psx_mod_function_entry(&c, row.address), row.finished) << std::hex << row.address;
        EXPECT_EQ(g_log, row.log) << std::hex << row.address;
        EXPECT_EQ(c.pc, row.finished ? 0x80020000u : 0x1234u);
        EXPECT_EQ(psx_mod_function_entry_active(), 0);
    }
    g_log.clear();
    mod_runtime_on_vblank();
    EXPECT_EQ(g_log, std::vector<std::string>{"vblank finish 0"});
}

TEST(PluginHooks, GuestFunctionsAreServedBelowTheUnmappedSegments)
{
    qtest::PluginSession s;
    g_log.clear();
    mod_clear_plugins_for_tests();
    ASSERT_TRUE(mod_register_guest_function_plugin("t.g", 0x0F000000, [](CPUState* c, uint32_t a) {
        g_seen_cpu = c;
        c->gpr[2] = a ^ 0x55;
        EXPECT_EQ(psx_mod_finish_function(c), 1) << "accepted, but of no further effect";
    }));
    s.put("p", qtest::plugin_package("p", {"t.g"}));
    s.init_and_commit();
    mod_runtime_activate_plugins();

    for (uint32_t a : {0x0F000000u, 0x8F000000u, 0xAF000000u}) {
        CPUState c{};
        c.gpr[31] = 0x80010040;
        EXPECT_EQ(psx_mod_dispatch_guest_function(&c, a), 1) << std::hex << a;
        EXPECT_EQ(c.gpr[2], a ^ 0x55);
        EXPECT_EQ(c.pc, 0x80010040u);
        EXPECT_EQ(g_seen_cpu, &c);
    }
    CPUState c{};
    for (uint32_t a : {0xCF000000u, 0xEF000000u, 0x8F000004u}) EXPECT_EQ(psx_mod_dispatch_guest_function(&c, a), 0);
    EXPECT_EQ(psx_mod_dispatch_guest_function(&c, 0xC0000000u), 0);
}

TEST(PluginHooks, AnInstructionHookFiresOnlyWhileItsWordIsInMemory)
{
    qtest::PluginSession s;
    constexpr uint32_t kWord = 0x24020007;  // addiu v0, zero, 7
    g_log.clear();
    mod_clear_plugins_for_tests();
    ASSERT_TRUE(mod_register_instruction_plugin("t.i", 0x80040000, kWord, [](CPUState* c, uint32_t a) {
        note("insn");
        c->gpr[0] = 99;  // the zero register is put back afterwards
        EXPECT_EQ(psx_mod_finish_function(c), 0);
    }));
    s.put("p", qtest::plugin_package("p", {"t.i"}));
    s.init_and_commit();
    mod_runtime_activate_plugins();
    ASSERT_EQ(g_psx_mod_instruction_hooks, 1);

    psx_mod_write_word(0x80040000, kWord);
    CPUState c{};
    psx_mod_instruction(&c, 0xA0040000, kWord);
    EXPECT_EQ(g_log, std::vector<std::string>{"insn"});
    EXPECT_EQ(c.gpr[0], 0u);
    psx_mod_instruction(&c, 0x80040000, kWord + 1);  // a different fetched word
    psx_mod_write_word(0x80040000, 0);                // code overwritten
    psx_mod_instruction(&c, 0x80040000, kWord);
    psx_mod_instruction(&c, 0xC0040000, kWord);
    EXPECT_EQ(g_log.size(), 1u);
}

TEST(PluginHooksDeathTest, AnInstructionHandlerThatMovesPcEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            qtest::PluginSession s;
            mod_clear_plugins_for_tests();
            mod_register_instruction_plugin("t.jump", 0x80040000, 0x1000FFFF, [](CPUState* c, uint32_t) { c->pc += 8; });
            s.put("p", qtest::plugin_package("p", {"t.jump"}));
            s.init_and_commit();
            mod_runtime_activate_plugins();
            psx_mod_write_word(0x80040000, 0x1000FFFF);
            CPUState c{};
            psx_mod_instruction(&c, 0x80040000, 0x1000FFFF);
        },
        "quarrin: plug-in t.jump changed pc in an instruction hook at 0x80040000");
}

TEST(PluginHooksDeathTest, AThrowingHandlerHaltsWithItsLine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [](bool standard) {
        qtest::PluginSession s;
        mod_clear_plugins_for_tests();
        if (standard)
            mod_register_function_entry_plugin("t.throw", 0x80031000,
                                               [](CPUState*, uint32_t) { throw std::runtime_error("tint lost"); });
        else
            mod_register_function_entry_plugin("t.throw", 0x80031000, [](CPUState*, uint32_t) { throw 7; });
        s.put("p", qtest::plugin_package("p", {"t.throw"}));
        s.init_and_commit();
        mod_runtime_activate_plugins();
        CPUState c{};
        psx_mod_function_entry(&c, 0x80031000);
    };
    EXPECT_EXIT(run(true), testing::ExitedWithCode(1), "quarrin: plug-in t.throw threw: tint lost\n");
    EXPECT_EXIT(run(false), testing::ExitedWithCode(1),
                "quarrin: plug-in t.throw threw: an exception of an unknown type\n");
}

TEST(PluginHooks, APlanThatIsNotOkActivatesNothing)
{
    qtest::PluginSession s;
    g_log.clear();
    mod_clear_plugins_for_tests();
    ASSERT_TRUE(mod_register_activation_plugin("t.a", [] { note("activated"); }));
    ASSERT_TRUE(mod_register_function_entry_plugin("t.a", 0x80031000, [](CPUState*, uint32_t) { note("entry"); }));
    // Resolution refuses an id this build does not carry: the plan is not ok.
    s.put("p", qtest::plugin_package("p", {"t.a", "t.not-registered"}));
    s.init();
    EXPECT_NE(s.commit().find("trusted plugin is unavailable: t.not-registered"), std::string::npos);
    mod_runtime_activate_plugins();
    mod_runtime_on_vblank();
    EXPECT_TRUE(g_log.empty());
    EXPECT_EQ(g_psx_mod_function_entry_hooks, 0);
}
