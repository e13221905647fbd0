// The timing steps of generated code (runtime/recompiled.h), which count their
// cycles in a local and take short ways through the common load states,
// against the contract's general steps (runtime/translated_unit.h).
#include <cstring>

#include <gtest/gtest.h>

#include "runtime/cycles.h"
#include "runtime/recompiled.h"

namespace {

struct LoadState {
    uint8_t credit[33];
    uint8_t index, last, pending;
    uint32_t commit;
};

LoadState state_of(const CPUState& c)
{
    LoadState s;
    std::memcpy(s.credit, c.load_credit, sizeof s.credit);
    s.index = c.load_credit_index;
    s.last = c.load_last_target;
    s.pending = c.load_pending_target;
    s.commit = c.load_commit_credit;
    return s;
}

void expect_same(const LoadState& a, const LoadState& b, const char* what)
{
    for (int r = 0; r < 33; r++) EXPECT_EQ(a.credit[r], b.credit[r]) << what << ": credit " << r;
    EXPECT_EQ(a.index, b.index) << what;
    EXPECT_EQ(a.last, b.last) << what;
    EXPECT_EQ(a.pending, b.pending) << what;
    EXPECT_EQ(a.commit, b.commit) << what;
}

// Cycles the general step charges into the batch, as inside a translated function.
template <class F>
uint32_t charged(F f)
{
    g_psx_cyc_bb_defer = 1;
    g_psx_cyc_batch = 0;
    f();
    const uint32_t n = g_psx_cyc_batch;
    g_psx_cyc_batch = 0;
    g_psx_cyc_bb_defer = 0;
    return n;
}

// Every step and RAM load of generated code leaves the load state and the
// cycle count exactly as the general step does, in every state the model
// reaches: nothing pending (the index at r0 or a register) or a register
// pending (the load's own target, another one, r0; the index then at r0), a
// credit at the index or none, the instruction's registers covering the index
// or not, commit credits of all sizes.
TEST(UnitSteps, TheLocalStepsAndRamLoadsAreTheGeneralOnes)
{
    psx_cycles_reset_for_boot();
    const uint8_t pendings[] = {32, 9, 7, 0};
    const uint8_t indexes[] = {0, 5, 9};
    const uint8_t credits[] = {0, 3};
    const uint32_t masks[] = {0, 1u << 5, (1u << 12) | (1u << 9), 1u | (1u << 7)};
    const uint32_t commits[] = {5, 0, 0x102};
    int n_cases = 0;
    for (uint8_t pending : pendings)
        for (uint8_t index : indexes)
            for (uint8_t credit : credits)
                for (uint32_t mask : masks)
                    for (uint32_t commit : commits)
                        for (int load = 0; load < 2; load++) {
                            if (pending != 32 && index != 0) continue;  // a pending load leaves the index at r0
                            CPUState a;
                            psx_cpu_state_init(&a);
                            for (int r = 0; r < 33; r++) a.load_credit[r] = (uint8_t)(r + 1);
                            a.load_credit[index] = credit;
                            a.load_credit_index = index;
                            a.load_last_target = 17;
                            a.load_pending_target = pending;
                            a.load_commit_credit = commit;
                            CPUState b = a;
                            uint32_t n = 0, general;
                            if (load) {
                                general = charged([&] { psx_unit_ram_load_timing(&a, 9, mask); });
                                psx_unit_ram_load_local(&b, 9, mask, n);
                            } else {
                                general = charged([&] { psx_cyc_step(&a, mask); });
                                psx_unit_step_local(&b, mask, n);
                            }
                            char what[128];
                            std::snprintf(what, sizeof what, "%s: pending %u, index %u, credit %u, mask %08X, commit %u",
                                          load ? "RAM load" : "step", pending, index, credit, mask, commit);
                            expect_same(state_of(a), state_of(b), what);
                            EXPECT_EQ(general, n) << what << ": cycles";
                            n_cases++;
                        }
    EXPECT_EQ(n_cases, (3 + 3) * 2 * 4 * 3 * 2);
}

}  // namespace
