// The CPU context at start-up and its savestate section.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "debug/debug_server.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/icache.h"
#include "runtime/memory.h"
#include "runtime/translated_unit.h"

namespace {

// Fills a CPU context with the reset state, charges one instruction step to it, and sends it
// through its savestate image and back. Each test starts from psx_cpu_state_init. The last uses
// two contexts, so what the section carries can be told from what the receiver keeps.
TEST(CpuState, InitialisedRecordMatchesTheResetState)
{
    // Published below: the memory map and the interrupt controller keep
    // pointers into it (the status and cause registers) for later tests of
    // this process, so it outlives the test.
    static CPUState c;
    // Garbage first, so a field that the initialiser leaves alone cannot pass as zero by luck.
    std::memset(&c, 0xA5, sizeof c);
    g_psx_icache_tv[7] = 0x1C;
    psx_cpu_state_init(&c);
    EXPECT_EQ(c.pc, 0xBFC00000u);
    EXPECT_EQ(c.cop0[PSX_COP0_SR], 0x00400000u);
    for (int i = 0; i < 32; i++) {
        EXPECT_EQ(c.gpr[i], 0u);
        if (i != PSX_COP0_SR) {
            EXPECT_EQ(c.cop0[i], 0u);
        }
        EXPECT_EQ(c.cop2_data[i], 0u);
        EXPECT_EQ(c.cop2_ctrl[i], 0u);
    }
    EXPECT_EQ(c.read32, psx_read_word);
    EXPECT_EQ(c.write32, psx_write_word);
    EXPECT_EQ(c.read16, psx_read_half);
    EXPECT_EQ(c.write16, psx_write_half);
    EXPECT_EQ(c.read8, psx_read_byte);
    EXPECT_EQ(c.write8, psx_write_byte);
    EXPECT_EQ(c.muldiv_ready_cycle, 0u);
    // 32 lies outside the register numbers 0 to 31, so no register counts as having a load
    // pending.
    EXPECT_EQ(c.load_pending_target, 32);
    EXPECT_EQ(c.load_credit_index, 0);
    EXPECT_EQ(c.load_commit_credit, 0u);
    EXPECT_EQ(g_psx_icache_tv[7], 1u) << "the instruction cache is reset";

    psx_cpu_state_publish(&c, 0, 0);
    EXPECT_EQ(debug_cpu_ptr, &c);
}

TEST(CpuState, FirstInstructionChargesOneCycleAndCommitsNothing)
{
    CPUState c;
    psx_cycles_reset_for_boot();
    psx_cpu_state_init(&c);
    // A deadline far ahead keeps this one cycle in the batch, with no device service during the
    // step.
    psx_next_service_cycle = 1000;
    psx_cyc_step(&c, 0);
    EXPECT_EQ(psx_get_cycle_count(), 1u);
    EXPECT_EQ(c.load_credit_index, 0);
    EXPECT_EQ(c.load_last_target, 32);
    for (int i = 0; i < 32; i++) EXPECT_EQ(c.load_credit[i], 0) << i;
}

TEST(CpuState, Section1RoundTripsTheLeading524BytesOnly)
{
    CPUState a;
    psx_cpu_state_init(&a);
    for (int i = 0; i < 32; i++) {
        // Each slot gets its own value, so a swapped or shifted register fails the byte comparison
        // below.
        a.gpr[i] = 0x01000000u * i + 1;
        a.cop0[i] = 0x100u + i;
        a.cop2_data[i] = 0x200u + i;
        a.cop2_ctrl[i] = 0x300u + i;
    }
    a.pc = 0x80012345;
    a.hi = 0xDEADBEEF;
    a.lo = 0x0BADF00D;
    a.muldiv_ready_cycle = 99;
    ASSERT_EQ(psx_cpu_snapshot_bytes(), 524u);
    // One byte more than the section, so the refused length 525 still describes real memory.
    std::vector<uint8_t> buf(525);
    psx_cpu_snapshot_write(&a, buf.data());
    EXPECT_EQ(buf[128], 0x45);  // pc, little-endian, at offset 128
    EXPECT_EQ(buf[131], 0x80);
    // The control registers come last: 396 + 32 * 4 = 524.
    EXPECT_EQ(buf[396], 0x00);  // cop2_ctrl[0] = 0x300
    EXPECT_EQ(buf[397], 0x03);

    CPUState b;
    psx_cpu_state_init(&b);
    b.muldiv_ready_cycle = 7;
    EXPECT_EQ(psx_cpu_snapshot_read(&b, buf.data(), 523), 0);
    EXPECT_EQ(psx_cpu_snapshot_read(&b, buf.data(), 525), 0);
    EXPECT_EQ(b.pc, 0xBFC00000u) << "a refused section changes nothing";
    ASSERT_EQ(psx_cpu_snapshot_read(&b, buf.data(), 524), 1);
    EXPECT_EQ(std::memcmp(&a, &b, 524), 0);
    EXPECT_EQ(b.muldiv_ready_cycle, 7u) << "stamps are not part of the section";
    EXPECT_EQ(b.read32, psx_read_word);
}

}  // namespace
