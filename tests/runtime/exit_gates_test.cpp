// The exit gates: every switch the block-exit checks skip their common case
// for lies in the one block they test, under its own name, and a write
// through that name is what the block read sees.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/exit_gates.h"

namespace {

uint32_t g_acc = 0;

struct Gate {
    const char* name;
    const void* addr;
    size_t size;
    bool runtime;          // in the runtime's half (else the native half)
    void (*arm)(bool on);  // writes the switch through its own name
};

const std::vector<Gate>& gates()
{
    static const std::vector<Gate> t = {
        {"g_psx_cyc_local_acc", &g_psx_cyc_local_acc, sizeof g_psx_cyc_local_acc, true,
         [](bool on) { g_psx_cyc_local_acc = on ? &g_acc : nullptr; }},
        {"g_psx_guest_time_frozen", &g_psx_guest_time_frozen, sizeof g_psx_guest_time_frozen, true,
         [](bool on) { g_psx_guest_time_frozen = on; }},
        {"g_event_step_conservative", &g_event_step_conservative, sizeof g_event_step_conservative, true,
         [](bool on) { g_event_step_conservative = on; }},
        {"g_ls_replay_active", &g_ls_replay_active, sizeof g_ls_replay_active, true,
         [](bool on) { g_ls_replay_active = on; }},
        {"g_psx_netplay_session", &g_psx_netplay_session, sizeof g_psx_netplay_session, true,
         [](bool on) { g_psx_netplay_session = on; }},
        {"s_irq_idle_skip", &s_irq_idle_skip, sizeof s_irq_idle_skip, true,
         [](bool on) { s_irq_idle_skip = on ? -1 : 0; }},
        {"in_exception", &in_exception, sizeof in_exception, true, [](bool on) { in_exception = on; }},
        {"s_defer_switch_pending", &s_defer_switch_pending, sizeof s_defer_switch_pending, true,
         [](bool on) { s_defer_switch_pending = on; }},
        {"g_idle_skip_enabled", &g_idle_skip_enabled, sizeof g_idle_skip_enabled, false,
         [](bool on) { g_idle_skip_enabled = on; }},
        {"g_call_unit_depth", &g_call_unit_depth, sizeof g_call_unit_depth, false,
         [](bool on) { g_call_unit_depth = on; }},
        {"ovl::g_in_shadow", &ovl::g_in_shadow, sizeof ovl::g_in_shadow, false,
         [](bool on) { ovl::g_in_shadow = on; }},
        {"ovl::g_irq_suppress", &ovl::g_irq_suppress, sizeof ovl::g_irq_suppress, false,
         [](bool on) { ovl::g_irq_suppress = on; }},
        {"ovl::s_irq_no_cdrom", &ovl::s_irq_no_cdrom, sizeof ovl::s_irq_no_cdrom, false,
         [](bool on) { ovl::s_irq_no_cdrom = on; }},
        {"ovl::g_irq_budget", &ovl::g_irq_budget, sizeof ovl::g_irq_budget, false,
         [](bool on) { ovl::g_irq_budget = on ? 4096 : 0; }},
        {"psx_in_device_service", &psx_in_device_service, sizeof psx_in_device_service, false,
         [](bool on) { psx_in_device_service = on; }},
    };
    return t;
}

// The half a byte of the block belongs to.
bool in_runtime_half(size_t offset) { return offset < 32; }

TEST(ExitGates, EveryGateHasBytesOfItsOwnInItsHalfOfTheBlock)
{
    const auto* block = reinterpret_cast<const unsigned char*>(&g_psx_exit_gates);
    std::vector<const char*> owner(sizeof g_psx_exit_gates, nullptr);
    for (const Gate& g : gates()) {
        const auto* p = static_cast<const unsigned char*>(g.addr);
        ASSERT_TRUE(p >= block && p + g.size <= block + sizeof g_psx_exit_gates) << g.name << " lies outside the block";
        const size_t off = (size_t)(p - block);
        EXPECT_EQ(off % g.size, 0u) << g.name << " is not aligned";
        EXPECT_EQ(in_runtime_half(off), g.runtime) << g.name << " at byte " << off;
        for (size_t i = off; i < off + g.size; i++) {
            EXPECT_EQ(owner[i], nullptr) << g.name << " shares byte " << i << " with " << owner[i];
            owner[i] = g.name;
        }
    }
}

// Each switch written alone through its own name closes the half it belongs
// to (and with it the native exit's whole test); with all of them at rest
// both halves are open, and only a running handler reads as handler-only.
TEST(ExitGates, AWriteThroughAGatesOwnNameIsWhatTheBlockReadSees)
{
    const PsxExitGates saved = g_psx_exit_gates;
    for (const Gate& g : gates()) g.arm(false);
    const psx_exit_gates::RuntimeWords rest = psx_exit_gates::runtime_words();
    EXPECT_TRUE(rest.open());
    EXPECT_FALSE(rest.handler_only());
    EXPECT_EQ(psx_exit_gates::native_words(), 0u);
    EXPECT_TRUE(psx_exit_gates::all_at_rest());
    for (const Gate& g : gates()) {
        SCOPED_TRACE(g.name);
        g.arm(true);
        const psx_exit_gates::RuntimeWords r = psx_exit_gates::runtime_words();
        const uint64_t native = psx_exit_gates::native_words();
        EXPECT_EQ(r.open(), !g.runtime);
        EXPECT_EQ(native != 0, !g.runtime);
        EXPECT_NE(r.lo | r.w3 | native, 0u);
        EXPECT_FALSE(psx_exit_gates::all_at_rest());
        EXPECT_EQ(r.handler_only(), std::strcmp(g.name, "in_exception") == 0);
        g.arm(false);
        EXPECT_TRUE(psx_exit_gates::runtime_words().open());
        EXPECT_EQ(psx_exit_gates::native_words(), 0u);
    }
    g_psx_exit_gates = saved;
}

}  // namespace
