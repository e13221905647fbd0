// Plug-ins of a committed plan brought to life: activation, vblank entries
// and the three hook paths with test plug-ins registered in this program,
// over a real mods folder, commit and guest memory.
#include "cpu/dirty_ram_dispatch.h"
#include "mods/guest_api.h"
#include "mods/guest_calls.h"
#include "mods/dispatch_hooks.h"
#include "mods/gpu_hooks.h"
#include "mods/interp_hooks.h"
#include "mods/mod_runtime.h"
#include "mods/plugin_hooks.h"
#include "mods/plugin_registry.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "tests/kit/mips_asm.h"

#include "tests/mods/plugin_session.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace QuarrinV4;

namespace {

// The handlers below capture nothing, so they report through these globals. The log outlives a
// test, which is why tests that read it clear it first.
std::vector<std::string> g_log;
CPUState* g_seen_cpu = nullptr;

void note(const std::string& what) { g_log.push_back(what); }

}  // namespace

// Walks one set of hooks through its states: registered and committed (closed), activated (open),
// committed again (closed). Registration and commit alone must not let a handler run.
TEST(PluginHooks, GatesStayClosedUntilActivation)
{
    qtest::PluginSession s;
    g_log.clear();
    // Registrations belong to the whole process, so those left by an earlier test are dropped
    // before new ones are made.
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
    // The address is hooked and the gate open by now, so the 0 comes from the null CPU state; the
    // empty log at the end confirms that the handler was not called.
    EXPECT_EQ(psx_mod_function_entry(nullptr, 0x80031000), 0) << "no context";

    // A later commit empties the tables until the next activation.
    EXPECT_EQ(s.commit(), "ok");
    EXPECT_EQ(g_psx_mod_function_entry_hooks, 0);
    EXPECT_EQ(psx_mod_function_entry(&c, 0x80031000), 0);
    EXPECT_TRUE(g_log.empty());
}

// The three hooks name one physical address, 0x00031000, through three segments. A call through
// any of those views has to meet all of them, in the order in which the package lists the
// plug-ins.
TEST(PluginHooks, FunctionEntryHooksRunInPlanOrderAcrossAliases)
{
    qtest::PluginSession s;
    g_log.clear();
    mod_clear_plugins_for_tests();
    // Registered in reverse of the plan's order; the plan decides.
    ASSERT_TRUE(mod_register_function_entry_plugin("t.third", 0x80031000, [](CPUState*, uint32_t) { note("third"); }));
    // Asking to finish does not leave the handler: the write to gpr[2] after it still runs. What
    // it stops is the hooks that come later in the plan.
    ASSERT_TRUE(mod_register_function_entry_plugin("t.second", 0x00031000, [](CPUState* c, uint32_t a) {
        note("second " + std::to_string(psx_mod_function_entry_active()));
        if (c->gpr[4] == 1) {
            EXPECT_EQ(psx_mod_finish_function(c), 1);
        }
        c->gpr[2] = a;
    }));
    // A filter finishes the function through its return value, nonzero meaning finished, with no
    // call to psx_mod_finish_function.
    ASSERT_TRUE(mod_register_function_filter_plugin("t.first", 0xA0031000, [](CPUState* c, uint32_t) {
        note("filter");
        return (int)(c->gpr[4] == 2);
    }));
    // No function entry is in progress during a vblank, so the request to finish is refused with
    // 0.
    ASSERT_TRUE(mod_register_vblank_plugin("t.first", [] {
        CPUState other{};
        note("vblank finish " + std::to_string(psx_mod_finish_function(&other)));
    }));
    s.put("p", qtest::plugin_package("p", {"t.first", "t.second", "t.third"}));
    s.init_and_commit();
    mod_runtime_activate_plugins();
    ASSERT_EQ(g_psx_mod_function_entry_hooks, 3);

    // a0 steers the handlers through gpr[4]: 0 lets all three run, 1 makes the second finish, 2
    // makes the filter finish. With 1 at 0x80031004 nothing is logged, as the address differs by
    // one instruction.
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
        // The return address and the starting pc differ, so the pc check below can tell a finished
        // function, which continues at gpr[31], from one left to run its own code.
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

// One registration at 0x0F000000 answers through the three views of that address. The handler
// receives the address as it was called, not as registered: a call to 0x8F000000 leaves 0x8F000055
// in gpr[2].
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
    // Cutting the top three bits off 0xCF000000 or 0xEF000000 would also give 0x0F000000, so the
    // segment has to be checked before the address is reduced. 0x8F000004 is in a served segment
    // but is not a registered address.
    for (uint32_t a : {0xCF000000u, 0xEF000000u, 0x8F000004u}) EXPECT_EQ(psx_mod_dispatch_guest_function(&c, a), 0);
    EXPECT_EQ(psx_mod_dispatch_guest_function(&c, 0xC0000000u), 0);
}

// Two words have to match the registered one: the word the caller fetched and the word now in
// guest memory. Each is made to differ in turn, and neither case may add to the log.
TEST(PluginHooks, AnInstructionHookFiresOnlyWhileItsWordIsInMemory)
{
    qtest::PluginSession s;
    constexpr uint32_t kWord = 0x24020007;  // addiu v0, zero, 7
    g_log.clear();
    mod_clear_plugins_for_tests();
    ASSERT_TRUE(mod_register_instruction_plugin("t.i", 0x80040000, kWord, [](CPUState* c, uint32_t a) {
        note("insn");
        c->gpr[0] = 99;  // the zero register is put back afterwards
        // An instruction hook runs in the middle of a function, not at its entry, so finishing is
        // refused here.
        EXPECT_EQ(psx_mod_finish_function(c), 0);
    }));
    s.put("p", qtest::plugin_package("p", {"t.i"}));
    s.init_and_commit();
    mod_runtime_activate_plugins();
    ASSERT_EQ(g_psx_mod_instruction_hooks, 1);

    psx_mod_write_word(0x80040000, kWord);
    CPUState c{};
    // The hook was registered at 0x80040000 and is met through the uncached view of the same
    // memory.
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
    // The threadsafe style starts the test program afresh for the child, so the session, the
    // registration and the activation all sit inside the death statement and happen in the process
    // that is to end.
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
    // Builds everything from the session to the hooked call, so that each EXPECT_EXIT runs it
    // whole in its own child. The flag picks the kind of exception: one derived from
    // std::exception, whose what() text appears in the message, or a plain int, which has no text
    // to print.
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
    // ExitedWithCode(1) asks for an ordinary exit with status 1; a process ended by a signal, as
    // by std::terminate, would not pass.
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
    // Commits separately from init because the commit is expected to fail and its message is
    // checked.
    s.init();
    EXPECT_NE(s.commit().find("trusted plugin is unavailable: t.not-registered"), std::string::npos);
    mod_runtime_activate_plugins();
    mod_runtime_on_vblank();
    EXPECT_TRUE(g_log.empty());
    EXPECT_EQ(g_psx_mod_function_entry_hooks, 0);
}

// Function-entry hooks are looked up on the pages that hold them: a hook on
// the running page meets every transfer to its address (in any segment's
// view), while hooks elsewhere leave an interpreted run exactly as it is
// without any, fast transfers and all.
TEST(PluginHooks, EntryHooksAreLookedUpOnTheirOwnPagesOnly)
{
    using namespace qasm;
    constexpr uint32_t kCode = 0x80100000u;  // modified RAM: the interpreter runs it
    constexpr uint32_t T0 = 8, T1 = 9, T2 = 10, T3 = 11, RA = 31;
    // Forty passes: T1 grows by 3, T2 is twice T1, and T3 sums T2. The addu sits in the branch's
    // delay slot, so it also runs on the last pass, when the branch is not taken.
    Code k(kCode);
    k.emit(addiu(T0, 0, 40));
    const uint32_t loop = k.here();
    k.emit(addiu(T1, T1, 3));
    k.emit(sll(T2, T1, 1));
    k.emit(addiu(T0, T0, -1));
    k.emit(bne(T0, 0, k.to(loop)));
    k.emit(addu(T3, T3, T2));
    k.emit(jr(RA));
    k.emit(nop());

    // Static, so that the handlers can count without capturing anything.
    static int s_entries;
    mod_clear_plugins_for_tests();
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_TRUE(mod_register_function_entry_plugin("t.far", 0x80200000u + 8 * i, [](CPUState*, uint32_t) {
            ++s_entries;
        }));
    // The loop head is the second instruction, 0x80100004, registered here as 0xA0100004 to show
    // that the lookup does not depend on the segment.
    ASSERT_TRUE(mod_register_function_entry_plugin("t.loop", (loop & 0x1FFFFFFFu) | 0xA0000000u,
                                                   [](CPUState*, uint32_t) { ++s_entries; }));
    ASSERT_TRUE(mod_register_function_entry_plugin("t.near", kCode + 0x800, [](CPUState*, uint32_t) { ++s_entries; }));

    struct Outcome {
        CPUState c;
        uint64_t cycles, insns;
        int entries;
    };
    // Runs the same code from a fresh session, CPU state and cycle count, so that outcomes differ
    // by nothing but the plug-ins in the plan. The hooks registered above stay registered
    // throughout; those whose id is not in the list are not activated.
    const auto run = [&](const std::vector<std::string>& plugins) {
        qtest::PluginSession s;
        s.put("p", qtest::plugin_package("p", plugins));
        s.init_and_commit();
        mod_runtime_activate_plugins();
        psx_cycles_reset_for_boot();
        Outcome out{};
        psx_cpu_state_init(&out.c);
        psx_cpu_state_publish(&out.c, 0, 0);
        // Clears the status register, interrupt enable included, so that no interrupt breaks into
        // the counted run.
        out.c.cop0[PSX_COP0_SR] = 0;
        k.store();
        s_entries = 0;
        // The instruction counter is a running total and is not reset, so each run is measured as
        // a difference.
        const uint64_t insns0 = g_dirty_ram_insns_run;
        EXPECT_EQ(dirty_ram_dispatch(&out.c, kCode, 0), 1);
        out.insns = g_dirty_ram_insns_run - insns0;
        out.cycles = psx_get_cycle_count();
        out.entries = s_entries;
        return out;
    };
    const Outcome none = run({});
    // On pass n, T2 is 2 * 3 * n, and 1 to 40 add up to 820, so T3 ends at 6 * 820 = 4920. This
    // shows that the baseline ran the loop in full before the others are compared with it.
    EXPECT_EQ(none.c.gpr[T3], 2u * 3u * (40u * 41u / 2u));
    const struct {
        const char* what;
        std::vector<std::string> plugins;
        // The first pass falls into the loop head from the instruction above, which is not a
        // transfer. Of the 40 branches 39 are taken, hence 39 entries.
        int entries;
    } rows[] = {
        {"100 hooks on another page", {"t.far"}, 0},
        {"a hook on the running page that no transfer reaches", {"t.near"}, 0},
        {"a hook at the loop's head, by its uncached address", {"t.loop"}, 39},
        {"all of them", {"t.far", "t.near", "t.loop"}, 39},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Outcome o = run(row.plugins);
        EXPECT_EQ(o.entries, row.entries);
        // Registers, pc, load credit, cycles and instruction count must equal the baseline in
        // every row, including those where the hook fires 39 times: a handler that only counts
        // costs the guest no time.
        EXPECT_EQ(std::memcmp(o.c.gpr, none.c.gpr, sizeof o.c.gpr), 0);
        EXPECT_EQ(o.c.pc, none.c.pc);
        EXPECT_EQ(std::memcmp(o.c.load_credit, none.c.load_credit, sizeof o.c.load_credit), 0);
        EXPECT_EQ(o.cycles, none.cycles);
        EXPECT_EQ(o.insns, none.insns);
    }
}

