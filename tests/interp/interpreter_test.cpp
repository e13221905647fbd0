// One instruction at a time: address errors, the kernel load-delay slot, the
// load timing of the contract on both the fast and the full path, refused
// delay slots, calls, unsupported instructions, COP0 moves, the execution
// records and the draw-distance clamp sites.
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "cpu/interp_probes.h"
#include "cpu/interp_sites.h"
#include "cpu/pgxp.h"
#include "devices/sio/sio_diag.h"
#include "runtime/dirty_ram.h"
#include "runtime/dirty_ram_internal.h"
#include "runtime/fntrace.h"
#include "runtime/idle_skip.h"
#include "runtime/interrupts_internal.h"
#include "runtime/lap_skip.h"
#include "runtime/memory.h"
#include "runtime/timers.h"
#include "tests/interp/interp_fixture.h"

namespace {

using namespace qinterp;
using namespace qasm;

using Interpreter = Machine;

TEST_F(Interpreter, AddressErrorsEnterTheVectorTheWayTheProcessorDoes)
{
    struct Case {
        const char* what;
        uint32_t word;
        uint32_t code;
        uint32_t badvaddr;  // from a base of kData + 0x10 in a0, t5 = kCode + 2
    } cases[] = {
        {"LW at an address ending in 2", lw(T0, 2, A0), 4, kData + 0x12},
        {"LH at an odd address", lh(T0, 1, A0), 4, kData + 0x11},
        {"LHU at an odd address", lhu(T0, 3, A0), 4, kData + 0x13},
        {"SW at an address ending in 1", sw(T0, 1, A0), 5, kData + 0x11},
        {"SH at an odd address", sh(T0, -1, A0), 5, kData + 0x0F},
        {"JR to a target with a low bit set", jr(T5), 4, kCode + 2},
        {"JALR to a target with a low bit set", jalr(RA, T5), 4, kCode + 2},
    };
    for (const Case& k : cases) {
        for (const bool bev : {false, true}) {
            SCOPED_TRACE(std::string(k.what) + (bev ? ", BEV set" : ", BEV clear"));
            const uint32_t pc = 0x80100040u;
            c.gpr[A0] = kData + 0x10;
            c.gpr[T0] = 0x1234;
            c.gpr[T5] = kCode + 2;
            c.gpr[RA] = 0x5555;
            psx_write_word(kData + 0x10, 0xAAAAAAAA);
            c.cop0[PSX_COP0_SR] = (bev ? 0x00400000u : 0) | 0x0000000Du;
            c.cop0[PSX_COP0_CAUSE] = 0x80000000u | 0x100u | (9u << 2);  // BD, a software bit, a stale code
            EXPECT_EQ(exec(pc, k.word), 1);
            EXPECT_EQ(c.pc, bev ? 0xBFC00180u : 0x80000080u);
            EXPECT_EQ(c.cop0[PSX_COP0_EPC], pc);
            EXPECT_EQ(c.cop0[8], k.badvaddr);
            EXPECT_EQ(c.cop0[PSX_COP0_CAUSE], 0x100u | (k.code << 2)) << "BD cleared, other bits kept";
            EXPECT_EQ(c.cop0[PSX_COP0_SR], (bev ? 0x00400000u : 0) | (0xDu << 2)) << "the mode stack pushed";
            EXPECT_EQ(c.gpr[T0], 0x1234u) << "nothing was loaded";
            EXPECT_EQ(c.gpr[RA], 0x5555u) << "no link was written";
            EXPECT_EQ(psx_read_word(kData + 0x10), 0xAAAAAAAAu) << "nothing was stored";
        }
    }
}

TEST_F(Interpreter, AnAddressErrorInADelaySlotIsWhereExecutionContinues)
{
    const uint32_t pc = kCode + 0x20;
    psx_host_write_word(pc + 4, lw(T0, 2, A0));
    c.gpr[A0] = kData;
    c.cop0[PSX_COP0_SR] = 0;
    EXPECT_EQ(exec(pc, beq(0, 0, 10)), 1);
    EXPECT_EQ(c.pc, 0x80000080u) << "not the branch target";
    EXPECT_EQ(c.cop0[PSX_COP0_EPC], pc + 4);
}

TEST_F(Interpreter, KernelLoadsShowTheOldValueToTheNextInstructionOnly)
{
    psx_write_word(kData, 0x22222222);
    psx_write_word(kData + 4, 0x07060504);
    for (const uint32_t base : {0x00000100u, 0x80000100u, 0xBFC00100u}) {
        SCOPED_TRACE(testing::Message() << std::hex << base);
        c.gpr[A0] = kData;
        c.gpr[T0] = 0x11111111;
        exec(base, lw(T0, 0, A0));
        EXPECT_EQ(c.gpr[T0], 0x11111111u);
        exec(base + 4, addu(V0, T0, ZERO));
        exec(base + 8, addu(V1, T0, ZERO));
        EXPECT_EQ(c.gpr[V0], 0x11111111u) << "the delay slot sees the old value";
        EXPECT_EQ(c.gpr[V1], 0x22222222u) << "the instruction after it the new one";

        // An LWL of the same register in the slot merges with the new value.
        c.gpr[T1] = 0xAAAAAAAA;
        exec(base, lw(T1, 0, A0));
        exec(base + 4, lwl(T1, 5, A0));
        exec(base + 8, nop());
        exec(base + 12, nop());
        EXPECT_EQ(c.gpr[T1], 0x05042222u);
    }
    // Code outside the kernel's areas has no such slot.
    c.gpr[T0] = 0x11111111;
    exec(kCode, lw(T0, 0, A0));
    EXPECT_EQ(c.gpr[T0], 0x22222222u);
}

TEST_F(Interpreter, ThePendingLoadIsSavedRestoredAndDiscarded)
{
    psx_write_word(kData, 0x22222222);
    c.gpr[A0] = kData;
    c.gpr[T0] = 1;
    exec(0x100, lw(T0, 0, A0));
    uint32_t rec[4] = {};
    dirty_ram_ld_delay_save(rec);
    EXPECT_EQ(rec[0], T0);
    EXPECT_EQ(rec[1], 0x22222222u);
    EXPECT_EQ(rec[2], 0u);
    EXPECT_EQ(rec[3], 1u);
    dirty_ram_ld_delay_discard();
    dirty_ram_ld_delay_flush(&c);
    EXPECT_EQ(c.gpr[T0], 1u) << "a discarded load writes nothing";
    dirty_ram_ld_delay_restore(rec);
    dirty_ram_ld_delay_flush(&c);
    EXPECT_EQ(c.gpr[T0], 0x22222222u);
    dirty_ram_ld_delay_save(nullptr);
    dirty_ram_ld_delay_restore(nullptr);
}

// The cycle counts of the contract's load-timing examples, on the fast path
// and (with a PGXP hook attached) on the full path.
TEST_F(Interpreter, LoadCreditsChargeLikeTranslatedCode)
{
    for (const bool full_path : {false, true}) {
        SCOPED_TRACE(full_path ? "full path" : "fast path");
        psx_cycles_reset_for_boot();
        psx_cpu_state_init(&c);
        g_psx_icache_active = 0;
        g_pgxp_active = full_path ? 1 : 0;
        c.gpr[A0] = kData;
        const uint32_t seq[] = {lw(T0, 0, A0),        nop(),          addiu(T1, T1, 1), addiu(T2, T2, 1),
                                addiu(T3, T3, 1),     addu(T5, T0, T0), lw(T6, 4, A0),  lw(T7, 8, A0),
                                addiu(T1, T1, 1)};
        const uint64_t want[] = {8, 9, 9, 9, 9, 9, 17, 23, 24};  // a second load in a row costs 1 + 5
        for (size_t i = 0; i < sizeof seq / sizeof seq[0]; i++) {
            exec(kCode + 4 * (uint32_t)i, seq[i]);
            EXPECT_EQ(psx_get_cycle_count(), want[i]) << "after instruction " << i;
        }
        EXPECT_EQ(c.load_credit[T0], 0) << "the reader cleared the credit left";
        g_pgxp_active = 0;
    }
}

TEST_F(Interpreter, ControlTransfersInDelaySlotsAreRefused)
{
    const uint32_t pc = kCode + 0x100, target = kCode + 0x400;
    psx_host_write_word(target, addiu(V0, ZERO, 1));
    psx_host_write_word(pc + 4, beq(0, 0, 4));
    const uint64_t aborts = g_dirty_ram_aborts;
    EXPECT_EQ(exec(pc, jal(target)), 1);
    EXPECT_EQ(g_unsupported_seen, 1);
    EXPECT_STREQ(g_unsupported_reason, "control-transfer in delay slot");
    EXPECT_EQ(g_unsupported_pc, pc + 4);
    EXPECT_EQ(g_unsupported_insn, beq(0, 0, 4));
    EXPECT_EQ(g_dirty_ram_aborts, aborts + 1);
    EXPECT_EQ(c.gpr[RA], pc + 8) << "the call itself completes";
    EXPECT_EQ(c.pc, target);

    psx_host_write_word(pc + 4, jr(RA));
    EXPECT_EQ(exec(pc, j(target)), 1);
    EXPECT_STREQ(g_unsupported_reason, "control-transfer in delay slot");
}

TEST_F(Interpreter, CallsRunInPlaceInModifiedRamOrThroughTheDispatcher)
{
    const uint32_t pc = kCode + 0x100;
    psx_host_write_word(pc + 4, addiu(T0, ZERO, 7));

    // JAL into modified RAM: interpreted in place.
    const uint32_t local = kCode + 0x800;
    psx_host_write_word(local, jr(RA));
    EXPECT_EQ(exec(pc, jal(local)), 1);
    EXPECT_EQ(c.pc, local);
    EXPECT_EQ(c.gpr[RA], pc + 8);
    EXPECT_EQ(c.gpr[T0], 7u) << "the slot ran before the call";

    // A first word that cannot be code goes to the dispatcher; with no back
    // end active nothing runs there and the call returns to ra.
    psx_host_write_word(local, 0xFFFFFFFF);
    uint32_t next = 0;
    EXPECT_EQ(exec(pc, jal(local), &next), 0);
    EXPECT_EQ(next, pc + 8);
    EXPECT_EQ(g_nl_exit_code, 13);

    // JALR with rd other than ra is a plain jump that leaves its link in rd.
    c.gpr[T5] = local;
    c.gpr[RA] = 0x1234;
    g_nl_exit_code = 0;
    EXPECT_EQ(exec(pc, jalr(A1, T5)), 1);
    EXPECT_EQ(c.pc, local);
    EXPECT_EQ(c.gpr[A1], pc + 8);
    EXPECT_EQ(c.gpr[RA], 0x1234u);
    EXPECT_EQ(g_nl_exit_code, 0);
}

TEST_F(Interpreter, ASyscallThatReturnsWithPcZeroContinuesAfterIt)
{
    c.gpr[A0] = 1;  // EnterCriticalSection
    uint32_t next = 0;
    EXPECT_EQ(exec(kCode, syscall(), &next), 0);
    EXPECT_EQ(next, kCode + 4);
}

TEST_F(Interpreter, UnassignedFunctionsDoNothingAndUnsupportedOnesChangeNothing)
{
    c.gpr[T0] = 5;
    c.gpr[T1] = 7;
    uint32_t next = 0;
    EXPECT_EQ(exec(kCode, r_type(T0, T1, T2, 0, 0x05), &next), 0);
    EXPECT_EQ(g_unsupported_seen, 0);
    EXPECT_EQ(next, kCode + 4);
    EXPECT_EQ(c.gpr[T2], 0u);

    struct Case {
        uint32_t word;
        const char* reason;
    } cases[] = {
        {0x13u << 26, "primary opcode"},              // COP3
        {lw(T0, 0, A0) | 0x1Cu << 26, "primary opcode"},  // opcode 0x3F
        {i_type(1, T0, 2, 4), "REGIMM rt"},
        {0x10u << 26 | 8u << 21, "COP0 op"},
        {0x42000001u, "COP0 op"},                     // TLBR
        {0x12u << 26 | 8u << 21, "COP2 op"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.word);
        const CPUState before = c;
        const uint64_t cycles = psx_get_cycle_count(), aborts = g_dirty_ram_aborts;
        EXPECT_EQ(exec(kCode + 8, k.word), 0);
        EXPECT_EQ(g_unsupported_seen, 1);
        EXPECT_STREQ(g_unsupported_reason, k.reason);
        EXPECT_EQ(g_unsupported_insn, k.word);
        EXPECT_EQ(g_dirty_ram_aborts, aborts + 1);
        EXPECT_EQ(psx_get_cycle_count(), cycles) << "not even charged";
        EXPECT_EQ(0, std::memcmp(before.gpr, c.gpr, sizeof c.gpr));
    }
}

TEST_F(Interpreter, MovesToCauseChangeOnlyTheSoftwareInterruptBits)
{
    c.cop0[PSX_COP0_CAUSE] = 0x00000424u;
    c.gpr[T0] = 0xFFFFFFFFu;
    exec(kCode, mtc0(T0, PSX_COP0_CAUSE));
    EXPECT_EQ(c.cop0[PSX_COP0_CAUSE], 0x00000724u);
    exec(kCode, mtc0(ZERO, PSX_COP0_CAUSE));
    EXPECT_EQ(c.cop0[PSX_COP0_CAUSE], 0x00000424u);
    c.gpr[T0] = 0x12345678;
    exec(kCode, mtc0(T0, PSX_COP0_EPC));
    exec(kCode + 4, mfc0(V0, PSX_COP0_EPC));
    EXPECT_EQ(c.gpr[V0], 0x12345678u);
    EXPECT_EQ(c.load_pending_target, V0) << "a COP0 read arrives like a load";
}

TEST_F(Interpreter, ExecutedWordsAndPagesAreRecorded)
{
    const uint32_t pc = 0x80123454u, p = pc & 0x1FFFFFFF;
    EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[p >> 7] & (1u << ((p >> 2) & 31)), 0u);
    exec(pc, addiu(T0, T0, 1));
    EXPECT_NE(g_dirty_ram_exec_pc_bitmap[p >> 7] & (1u << ((p >> 2) & 31)), 0u);
    EXPECT_NE(g_dirty_ram_exec_page_bitmap[p >> 17] & (1u << ((p >> 12) & 31)), 0u);
    exec(pc + 4, lw(T0, 0, A0));  // the full path records too
    EXPECT_NE(g_dirty_ram_exec_pc_bitmap[(p + 4) >> 7] & (1u << (((p + 4) >> 2) & 31)), 0u);
}

TEST_F(Interpreter, DrawDistanceClampsApplyAtTheirSiteInGameTextOnly)
{
    const uint32_t site = 0x80020100u;
    const uint32_t word = slti(V0, T0, 100);
    const PSXDrawDistanceClampSite s = {site, word, T0, 50};
    ASSERT_EQ(psx_draw_distance_set_clamp_sites(&s, 1), 1);
    ASSERT_EQ(psx_mod_set_draw_distance_clamp(1), 1);
    struct Case {
        uint32_t pc, word;
        uint32_t t0_after;
    } cases[] = {
        {site, word, 50},                    // clamped before the instruction runs
        {site | 0x20000000u, word, 50},      // the same physical site through KSEG1
        {site, slti(V0, T0, 99), 80},        // another word at the site
        {site + 4, word, 80},                // another address
    };
    for (const Case& k : cases) {
        c.gpr[T0] = 80;
        exec(k.pc, k.word);
        EXPECT_EQ(c.gpr[T0], k.t0_after) << std::hex << k.pc << " " << k.word;
    }
    c.gpr[T0] = (uint32_t)-5;  // below the maximum: untouched (signed)
    exec(site, word);
    EXPECT_EQ(c.gpr[T0], (uint32_t)-5);
    psx_mod_set_draw_distance_clamp(0);
    c.gpr[T0] = 80;
    exec(site, word);
    EXPECT_EQ(c.gpr[T0], 80u) << "switched off";
}

}  // namespace

// A stand-in for an overlay module registered at one guest address (0: none):
// it adds 1 to t6 and goes on at s_module_next.
uint32_t s_module_at = 0, s_module_next = 0;

extern "C" {
int __real_overlay_loader_is_candidate(uint32_t phys);
int __real_overlay_loader_dispatch(CPUState* ctx, uint32_t addr);
int __wrap_overlay_loader_is_candidate(uint32_t phys)
{
    return (s_module_at && phys == (s_module_at & 0x1FFFFFFF)) || __real_overlay_loader_is_candidate(phys);
}
int __wrap_overlay_loader_dispatch(CPUState* ctx, uint32_t addr)
{
    if (!s_module_at || addr != s_module_at) return __real_overlay_loader_dispatch(ctx, addr);
    ctx->gpr[T6] += 1;
    ctx->pc = s_module_next;
    return 1;
}
}

// The call watches, armed as a test arms them: every note with its
// arguments, in order; every call/return slot watched.
std::vector<uint64_t> s_call_notes;
enum : uint64_t {
    kSiteNote = 1ull << 32,
    kCallretBegin = 2ull << 32,
    kCallretEnd = 3ull << 32,
    kDispatchNote = 4ull << 32
};

extern "C" {
void __real_psx_site_counter_note_interp_call(uint32_t target);
void __wrap_psx_site_counter_note_interp_call(uint32_t target)
{
    s_call_notes.push_back(kSiteNote | target);
    __real_psx_site_counter_note_interp_call(target);
}
void __real_psx_site_counter_note_dispatch(uint32_t target);
void __wrap_psx_site_counter_note_dispatch(uint32_t target)
{
    s_call_notes.push_back(kDispatchNote | target);
    __real_psx_site_counter_note_dispatch(target);
}
uint32_t __wrap_callret_begin(CPUState*, uint32_t pc, uint32_t target)
{
    s_call_notes.insert(s_call_notes.end(), {kCallretBegin | pc, target});
    return (uint32_t)s_call_notes.size();
}
void __wrap_callret_end(uint32_t slot, CPUState* ctx, int code)
{
    s_call_notes.insert(s_call_notes.end(), {kCallretEnd | slot, (uint64_t)code, ctx->pc});
}
}

namespace {

// The fast paths (runs of plain instructions, branches with ALU, load or store
// slots, plain loads and stores, ALU loops that stay in one run) against the full path,
// which a PGXP hook forces: the same registers, memory, guest time, credits,
// execution record, fetch tags, instruction count and interrupt checks.
qasm::Code mixed_loop()
{
    qasm::Code k(kCode);
    k.li(A0, kData);
    k.emit(addiu(T0, ZERO, 40));
    const uint32_t loop = k.here();
    k.emit(lw(T1, 0, A0));
    k.emit(addu(T2, T2, T1));
    k.emit(lbu(T3, 1, A0));
    k.emit(sll(T4, T3, 2));
    k.emit(sw(T2, 8, A0));
    k.emit(lh(T5, 8, A0));
    k.emit(xor_(T6, T6, T5));
    k.emit(sh(T6, 12, A0));
    k.emit(beq(ZERO, ZERO, 1));  // over the addiu, a store in the slot
    k.emit(sw(T6, 4, A0));
    k.emit(addiu(T5, T5, 100));
    k.emit(bne(T0, ZERO, 1));  // over the addiu, a load in the slot
    k.emit(lw(T4, 0, A0));
    k.emit(addiu(T4, T4, 1));
    k.emit(addiu(T0, T0, -1));
    k.emit(bgtz(T0, k.to(loop)));
    k.emit(addiu(T7, T7, 3));
    k.emit(jr(RA));
    k.emit(nop());
    return k;
}

// 600 rounds (past the debugger's poll every 4,096 instructions and many
// batch commits) of a loop with a taken forward branch over a word, a branch
// never taken, a 16-byte line crossed and the loop head mid-line.
qasm::Code alu_loop(uint32_t base = kCode)
{
    qasm::Code k(base);
    k.emit(addiu(T0, ZERO, 600));
    k.emit(addiu(T7, ZERO, 0));
    const uint32_t loop = k.here();
    k.emit(addu(T1, T1, T0));
    k.emit(beq(T1, T1, 2));   // over the addiu below
    k.emit(xor_(T2, T2, T1));
    k.emit(addiu(T3, T3, 1));  // never runs
    k.emit(sll(T4, T2, 3));
    k.emit(bne(T0, T0, 100));  // never taken
    k.emit(subu(T5, T4, T1));
    k.emit(slt(T6, T5, T1));
    k.emit(addiu(T0, T0, -1));
    k.emit(bgtz(T0, k.to(loop)));
    k.emit(addiu(T7, T7, 3));
    k.emit(jr(RA));
    k.emit(nop());
    return k;
}

// 50 rounds of calls and returns on one page: JAL with an ALU slot, a store
// slot and a load through the link it has just written, JALR linking r31 and
// another register, J over a word, returns by JR with ALU, store and load
// slots. s0 holds the way out.
qasm::Code calls_loop(uint32_t base = kCode)
{
    const uint32_t fn_a = base + 0x100, fn_b = base + 0x120, fn_c = base + 0x140, fn_d = base + 0x160;
    qasm::Code k(base);
    k.emit(addu(S0, RA, ZERO));
    k.li(A0, kData);
    k.li(T9, fn_c);
    k.emit(addiu(T0, ZERO, 50));
    const uint32_t loop = k.here();
    k.emit(jal(fn_a));
    k.emit(addiu(T1, T1, 1));
    k.emit(jal(fn_b));
    k.emit(sw(T0, 4, A0));
    k.emit(jal(fn_a));
    k.emit(lw(A2, -8, RA));  // the jal itself
    k.emit(jalr(RA, T9));
    k.emit(lw(T2, 4, A0));
    k.li(A1, fn_d);
    k.emit(jalr(V1, A1));
    k.emit(addiu(T6, T6, 1));
    k.emit(j(k.here() + 12));
    k.emit(addiu(T3, T3, 2));
    k.emit(addiu(T3, T3, 100));  // jumped over
    k.emit(addiu(T0, T0, -1));
    k.emit(bgtz(T0, k.to(loop)));
    k.emit(addiu(T7, T7, 3));
    k.emit(jr(S0));
    k.emit(nop());
    while (k.here() < fn_a) k.emit(nop());
    k.emit(addu(V0, V0, T1));
    k.emit(jr(RA));
    k.emit(xori(T5, V0, 0x55));
    while (k.here() < fn_b) k.emit(nop());
    k.emit(lw(T4, 4, A0));
    k.emit(addu(T5, T5, T4));
    k.emit(jr(RA));
    k.emit(sh(T5, 12, A0));
    while (k.here() < fn_c) k.emit(nop());
    k.emit(jr(RA));
    k.emit(lbu(T6, 13, A0));
    while (k.here() < fn_d) k.emit(nop());
    k.emit(jr(V1));
    k.emit(addu(T6, T6, T2));
    return k;
}

// 30 rounds of scratchpad stores and loads and a store that rewrites an
// instruction ahead on the page (addiu t7, t7, t0 each round): code is
// fetched as it stands when it runs.
qasm::Code scratch_and_code_write_loop()
{
    qasm::Code k(kCode);
    k.emit(addu(S0, RA, ZERO));
    k.li(A0, 0x1F800000u);
    k.emit(lui(T5, 0x25EF));  // addiu t7, t7, 0
    k.emit(addiu(T0, ZERO, 30));
    const uint32_t loop = k.here();
    k.emit(sw(T0, 0, A0));
    k.emit(lw(T1, 0, A0));
    k.emit(lh(T2, 2, A0));
    k.emit(addu(T3, T3, T1));
    k.emit(or_(T4, T5, T0));
    const uint32_t patch_at = k.here() + 16;
    k.li(A1, patch_at);
    k.emit(sw(T4, 0, A1));
    k.emit(sb(T2, 4, A0));
    k.emit(addiu(T7, T7, 1));  // patch_at: rewritten before it first runs
    k.emit(addiu(T0, T0, -1));
    k.emit(bne(T0, ZERO, k.to(loop)));
    k.emit(lbu(T6, 4, A0));
    k.emit(jr(S0));
    k.emit(nop());
    return k;
}

// 10 rounds of RAM-only code whose one store goes to a data word, except in
// the round with t0 = 3, where it rewrites a word ahead in its own block
// (addiu t7, t7, 1 becomes addiu t7, t7, 100). The block is settled when that
// round begins (recorded, cached, as decoded), so the store must unsettle it:
// the new word runs, and the words after it are recorded again (the store
// wiped the page's record). 7 rounds of 1, then 3 of 100.
qasm::Code code_write_in_a_settled_block()
{
    qasm::Code k(kCode);
    k.emit(addu(S0, RA, ZERO));
    k.li(A2, kData + 0x40);
    const uint32_t patch_at = k.here() + 4 * 12;
    k.li(T9, patch_at - (kData + 0x40));
    k.li(T5, addiu(T7, T7, 100));
    k.emit(addiu(T0, ZERO, 10));
    const uint32_t loop = k.here();
    k.emit(xori(T1, T0, 3));
    k.emit(sltiu(T1, T1, 1));
    k.emit(subu(T1, ZERO, T1));
    k.emit(and_(T1, T1, T9));
    k.emit(addu(A1, A2, T1));  // the data word, or patch_at when t0 = 3
    k.emit(sw(T5, 0, A1));
    k.emit(addiu(T0, T0, -1));
    if (k.here() != patch_at) return k;  // (the test sees t7 wrong)
    k.emit(addiu(T7, T7, 1));
    k.emit(bne(T0, ZERO, k.to(loop)));
    k.emit(nop());
    k.emit(jr(S0));
    k.emit(nop());
    return k;
}

// 20 rounds of a loop longer than a decoded block: 31 loads and ALU words,
// then the branch as the block's last word with its delay slot (a store) in
// the next block; then the sum of six halves the loop never writes
// (0x1824). A second run after addu t7, t7, t4 became subu t7, t7, t4 adds
// the first five and takes the last one off: 0x1824 + 0x151E - 0x0306.
qasm::Code long_block_loop()
{
    qasm::Code k(kCode);
    k.li(A0, kData);
    k.emit(addiu(T0, ZERO, 20));
    const uint32_t loop = k.here();
    for (int i = 0; i < 10; i++) {
        k.emit(lw(T1, 4 * (i & 1), A0));
        k.emit(addu(T2, T2, T1));
        k.emit(sll(T5, T2, 1));
    }
    k.emit(addiu(T0, T0, -1));          // the block's 31st word
    k.emit(bne(T0, ZERO, k.to(loop)));  // its 32nd
    k.emit(sw(T2, 12, A0));             // the slot, in the next block
    for (int i = 0; i < 6; i++) {
        k.emit(lhu(T4, 2 * i, A0));
        k.emit(addu(T7, T7, T4));  // the last one is rewritten
    }
    k.emit(jr(RA));
    k.emit(nop());
    return k;
}
constexpr uint32_t kLongBlockPatchAt = kCode + 4 * 47;

// 3,000 rounds of byte loads (their read cost goes into guest time at once,
// not into the batch) while root counter 2 interrupts every 301 cycles, one
// of them in the delay slot right before the branch's interrupt poll; every
// round acknowledges the interrupts. A load whose time reaches a deadline
// must catch the devices up there, or the poll after it misses the pending
// interrupt.
qasm::Code byte_loads_loop()
{
    qasm::Code k(kCode);
    k.li(A0, kData);
    k.emit(lui(S1, 0x1F80));
    k.emit(addiu(T0, ZERO, 3000));
    const uint32_t loop = k.here();
    k.emit(sw(ZERO, 0x1070, S1));  // I_STAT: acknowledge everything
    k.emit(lbu(T1, 1, A0));
    k.emit(lb(T2, 3, A0));
    k.emit(addu(T3, T1, T2));
    k.emit(addu(T7, T7, T3));
    k.emit(addiu(T0, T0, -1));
    k.emit(bne(T0, ZERO, k.to(loop)));
    k.emit(lbu(T4, 2, A0));
    k.emit(jr(RA));
    k.emit(nop());
    return k;
}

// A block of plain words met in other load-delay states and with other
// addresses: odd rounds enter it with the branch slot's load pending, even
// rounds after the pending load landed; every fourth round one of its stores
// leaves the page the others use, and in every eighth (another) a load reads
// the scratchpad, each stopping the stretch of plain words there.
qasm::Code stretch_states_loop()
{
    qasm::Code k(kCode);
    k.li(A0, kData);
    k.emit(lui(S1, 0x1F80));
    k.emit(addiu(T0, ZERO, 64));
    k.emit(sw(T0, 0, S1));  // a scratchpad word unlike RAM's
    k.emit(lui(T9, 0xFF80));
    k.emit(sw(T9, 0x20, A0));  // a negative half and byte
    const uint32_t loop = k.here();
    k.emit(andi(T1, T0, 1));
    k.emit(bne(T1, ZERO, 3));  // to the body, a load in the slot
    k.emit(lw(T2, 0, A0));
    k.emit(beq(ZERO, ZERO, 1));  // to the body
    k.emit(addiu(T3, T3, 1));
    k.emit(lw(T4, 4, A0));  // the body
    k.emit(addu(T5, T2, T4));
    k.emit(andi(T6, T0, 3));
    k.emit(sltiu(T6, T6, 1));
    k.emit(sll(T6, T6, 12));
    k.emit(addu(T6, T6, A0));  // kData, every fourth round the page after it
    k.emit(andi(A1, T0, 7));
    k.emit(xori(A1, A1, 1));
    k.emit(sltiu(A1, A1, 1));
    k.emit(subu(A1, ZERO, A1));
    k.emit(and_(A1, A1, S1));
    k.emit(or_(A1, A1, A0));  // kData, in every eighth round (an odd one) the scratchpad
    k.emit(lbu(T1, 2, A0));
    k.emit(sw(T5, 8, T6));
    k.emit(lhu(T4, 10, A0));
    k.emit(lh(V0, 0x22, A0));
    k.emit(lb(V1, 0x23, A0));
    k.emit(lw(A2, 0, A1));
    k.emit(addu(T7, T7, T1));
    k.emit(sh(T5, 12, A0));
    k.emit(addiu(T0, T0, -1));
    k.emit(bgtz(T0, k.to(loop)));
    k.emit(xor_(T3, T3, T4));
    k.emit(jr(RA));
    k.emit(nop());
    return k;
}

// A stretch that ends with its branch and the branch's slot: the branch
// compares a register whose load landed just before it (its credit slot
// cleared), and every fourth round the slot stores off the lean page, so the
// branch is left to the step with its slot. alternate: odd rounds enter the
// stretch with a load pending, even rounds after it landed, so the stretch
// meets its summary in neither and runs word by word; branch_lands: the load
// lands at the branch instead of the word before; spent: the load's credits
// spent before the branch, which then takes its cycle from the batch (across
// device deadlines the slot is now and then the word that no longer fits, and
// the branch's charge is undone with it).
qasm::Code branch_slot_loop(bool alternate = false, bool branch_lands = false, bool spent = false)
{
    qasm::Code k(kCode);
    k.li(A0, kData);
    k.emit(addiu(T0, ZERO, 600));
    const uint32_t loop = k.here();
    if (alternate) {
        k.emit(andi(T1, T0, 1));
        k.emit(bne(T1, ZERO, 3));  // to the body, a load in the slot
        k.emit(lw(T5, 0, A0));
        k.emit(beq(ZERO, ZERO, 1));  // to the body
        k.emit(addiu(T4, T4, 1));
    }
    k.emit(addiu(T0, T0, -1));
    k.emit(sw(T0, 0x30, A0));
    k.emit(andi(T1, T0, 3));
    k.emit(sltiu(T1, T1, 1));
    k.emit(sll(T1, T1, 12));
    k.emit(addu(T6, T1, A0));  // kData, every fourth round the page after it
    if (branch_lands) k.emit(addiu(T7, T7, 1));
    k.emit(lw(T2, 0x30, A0));
    if (!branch_lands) k.emit(addiu(T7, T7, 1));  // the load lands
    if (spent)
        for (int i = 0; i < 6; i++) k.emit(addiu(24, 24, 1));
    k.emit(bne(ZERO, T2, k.to(loop)));
    k.emit(sw(T7, 8, T6));
    k.emit(addu(T3, T3, T7));
    k.emit(jr(RA));
    k.emit(nop());
    return k;
}

// Stores while SR isolates the cache reach the cache, not RAM; the run that
// follows the MTC0 must not take them for RAM stores.
qasm::Code isolated_stores_program()
{
    qasm::Code k(kCode);
    k.li(A0, kData);
    k.emit(lui(T0, 1));  // SR: the cache isolated
    k.emit(addiu(T1, ZERO, 0x55));
    k.emit(addiu(T3, ZERO, 3));
    k.emit(mtc0(T0, PSX_COP0_SR));
    const uint32_t loop = k.here();
    k.emit(sw(T1, 0, A0));
    k.emit(sh(T1, 4, A0));
    k.emit(sb(T1, 8, A0));
    k.emit(addiu(T3, T3, -1));
    k.emit(bne(T3, ZERO, k.to(loop)));
    k.emit(addiu(T2, T2, 1));
    k.emit(mtc0(ZERO, PSX_COP0_SR));
    k.emit(sw(T1, 12, A0));
    k.emit(addiu(T7, ZERO, 9));
    k.emit(jr(RA));
    k.emit(nop());
    return k;
}

// The ALU loop at the same RAM through KSEG1, where every fetch is uncached.
constexpr uint32_t kCodeUncached = 0xA0100000u;

// A load committed into the credit sink (slot 32), then a load whose commit is
// still pending when an instruction with an r0 operand runs: the dispatch
// returns right after it (at ret), before any later step could write the sink.
qasm::Code credit_sink_program()
{
    qasm::Code k(kCode);
    k.li(A0, kData);
    k.emit(lw(T1, 0, A0));
    k.emit(addu(T2, T2, T1));
    k.emit(addu(T3, T3, T3));
    k.emit(lw(T4, 4, A0));
    k.emit(addiu(T7, ZERO, 7));
    return k;
}

// A load into r0 (the data only waited for): the step after it commits its
// credits into slot 0, which the instructions after spend. An instruction
// with r0 operands among them must not drop those credits (r0 has no credit
// of its own to drop). All four share one cache line (a refill between them
// would take the credits anyway).
qasm::Code credit_slot_zero_program()
{
    qasm::Code k(kCode);
    k.li(A0, kData);
    k.emit(nop());
    k.emit(nop());
    k.emit(lw(ZERO, 0, A0));  // kCode + 16: a line of its own
    k.emit(addu(T3, T3, T3));
    k.emit(addu(T2, ZERO, ZERO));
    k.emit(addu(T4, T4, T4));
    k.emit(addiu(T7, ZERO, 7));
    return k;
}

// 6 rounds of every ALU operation and every load and store width the runs
// take, on operands that tell each one from its neighbours (a negative word,
// a byte and a half with their top bits set, a shift amount in a register
// that grows), in three blocks that each end with a branch and its slot, so
// that from the second round on the words run from settled blocks (but for
// the rest of a block after a word that called out, a charge past the batch).
qasm::Code every_operation_loop()
{
    enum : uint32_t { A3 = 7, T8 = 24, S2 = 18, S3 = 19, S4 = 20, S5 = 21, S6 = 22, S7 = 23, K0 = 26, K1 = 27,
                      GP = 28, FP = 30 };
    qasm::Code k(kCode);
    k.li(A0, kData);
    k.li(S1, 0x80000005u);
    k.emit(addiu(S2, ZERO, 7));
    k.emit(addiu(S3, ZERO, 5));
    k.emit(addiu(T0, ZERO, 6));
    const uint32_t loop = k.here();
    k.emit(sw(S1, 0, A0));
    k.emit(lb(T1, 3, A0));
    k.emit(lbu(T2, 3, A0));
    k.emit(lh(T3, 2, A0));
    k.emit(lhu(T4, 2, A0));
    k.emit(lw(T5, 0, A0));
    k.emit(sh(T1, 4, A0));
    k.emit(sb(T2, 8, A0));
    k.emit(addu(T6, T3, T4));
    k.emit(beq(ZERO, ZERO, 1));
    k.emit(xor_(T6, T6, T5));
    k.emit(sll(V0, S1, 3));
    k.emit(srl(V1, S1, 3));
    k.emit(sra(A1, S1, 3));
    k.emit(sllv(A2, S1, S3));
    k.emit(srlv(A3, S1, S3));
    k.emit(srav(T8, S1, S3));
    k.emit(add(T9, S2, S3));
    k.emit(sub(S4, S2, S3));
    k.emit(and_(S5, S1, S2));
    k.emit(or_(S6, S1, S2));
    k.emit(xor_(S7, S1, S2));
    k.emit(nor(FP, S1, S2));
    k.emit(beq(ZERO, ZERO, 1));
    k.emit(slt(GP, S1, S2));
    k.emit(sltu(AT, S1, S2));
    k.emit(addi(T1, S1, -3));
    k.emit(slti(T2, S1, 9));
    k.emit(sltiu(T3, S1, 9));
    k.emit(andi(T4, S1, 0xF0F5));
    k.emit(ori(T5, S1, 0x1234));
    k.emit(xori(K0, S1, 0x8001));
    k.emit(lui(K1, 0x8123));
    k.emit(addu(S1, S1, S3));
    k.emit(addiu(S3, S3, 1));
    k.emit(addiu(T0, T0, -1));
    k.emit(bgtz(T0, k.to(loop)));
    k.emit(addiu(T7, T7, 3));
    k.emit(jr(RA));
    k.emit(nop());
    return k;
}

// 20,000 rounds of a load and a branch: more polls in one run than the
// checks' maintenance period (every 16,384th), with nothing called between.
qasm::Code long_poll_loop()
{
    qasm::Code k(kCode);
    k.li(A0, kData);
    k.li(T0, 20000);
    const uint32_t loop = k.here();
    k.emit(lw(T1, 0, A0));
    k.emit(addiu(T0, T0, -1));
    k.emit(bne(T0, ZERO, k.to(loop)));
    k.emit(addu(T7, T7, T1));
    k.emit(jr(RA));
    k.emit(nop());
    return k;
}

// 20,000 rounds of a countdown: the plain run's polls, more than the
// maintenance period of them, with nothing called between, in laps the lap
// skip can repeat.
qasm::Code long_alu_poll_loop()
{
    qasm::Code k(kCode);
    k.li(T0, 20000);
    const uint32_t loop = k.here();
    k.emit(addiu(T0, T0, -1));
    k.emit(bne(T0, ZERO, k.to(loop)));
    k.emit(nop());
    k.emit(addiu(T7, ZERO, 7));
    k.emit(jr(RA));
    k.emit(nop());
    return k;
}

// 2,000 rounds of a load, then a branch to itself taken three times, whose
// first two rounds the load's credits pay for: two polls at one pc on one
// cycle, the second of which has nothing to do.
qasm::Code same_cycle_polls_loop()
{
    qasm::Code k(kCode);
    k.li(A0, kData);
    k.li(T0, 2000);
    const uint32_t loop = k.here();
    k.emit(lw(T1, 0, A0));
    k.emit(addiu(T3, ZERO, 3));
    const uint32_t self = k.here();
    k.emit(bne(T3, ZERO, k.to(self)));
    k.emit(addiu(T3, T3, -1));
    k.emit(addiu(T0, T0, -1));
    k.emit(bne(T0, ZERO, k.to(loop)));
    k.emit(addu(T7, T7, T1));
    k.emit(jr(RA));
    k.emit(nop());
    return k;
}

// 7 rounds of a load and a branch whose target, taken in the odd rounds (the
// first and the last among them), holds an overlay module (adding 1 to t6
// instead of the 100 of its guest code) once registered; in the even rounds
// the same branch falls through, staying in the run.
constexpr uint32_t kModuleAt = kCode + 0x40, kModuleNext = kCode + 0x20;
qasm::Code overlay_candidate_loop()
{
    qasm::Code k(kCode);
    k.li(A0, kData);
    k.emit(addiu(T0, ZERO, 7));
    const uint32_t loop = k.here();
    k.emit(lw(T2, 0, A0));
    k.emit(andi(T1, T0, 1));
    k.emit(addu(T7, T7, T0));
    k.emit(bne(T1, ZERO, k.to(kModuleAt)));
    k.emit(nop());
    while (k.here() < kModuleNext) k.emit(nop());
    k.emit(addiu(T0, T0, -1));
    k.emit(bne(T0, ZERO, k.to(loop)));
    k.emit(nop());
    k.emit(jr(RA));
    k.emit(nop());
    while (k.here() < kModuleAt) k.emit(nop());
    k.emit(addiu(T6, T6, 100));
    k.emit(j(kModuleNext));
    k.emit(nop());
    return k;
}

// Pages a store must tell its observers about, beside a plain data page.
constexpr uint32_t kKernelPage = 0x8000E000u, kTextPage = 0x80150000u, kWatchedPage = 0x80151000u,
                   kRecordedPage = 0x80152000u, kWatchedWordPage = 0x80079000u;

// 4 rounds of stores to guarded pages, each after one to the data page (which
// needs no notes): the kernel area; the text reference's page (a store below
// the reference, then, in the last round only, from a settled block, one inside
// it that diverges); an overlay watch (two stores); a page of executed code;
// the page of the watched word 0x79D44 (a byte there, then the word itself);
// two data words one word apart on the code's own page (each store wipes its
// record); the last in a branch's slot.
qasm::Code guarded_stores_loop()
{
    enum : uint32_t { A3 = 7, S2 = 18 };
    qasm::Code k(kCode);
    k.li(A0, kData);
    k.li(A1, kKernelPage);
    k.li(A2, kTextPage);
    k.li(A3, kWatchedPage);
    k.li(S1, kRecordedPage);
    k.li(S2, kWatchedWordPage);
    k.li(V1, kCode + 0xF00);
    k.emit(addiu(T9, ZERO, 0x800));
    k.emit(addiu(T0, ZERO, 4));
    const uint32_t loop = k.here();
    k.emit(xori(T1, T0, 1));
    k.emit(sltiu(T1, T1, 1));
    k.emit(subu(T1, ZERO, T1));
    k.emit(and_(T1, T1, T9));
    k.emit(addu(T2, A2, T1));  // the text page, + 0x800 in the last round
    k.emit(sw(T0, 0, A0));
    k.emit(sw(T7, 0x14, A0));  // 6 in the last round (the card watch's byte)
    k.emit(sw(T0, 0x10, A1));
    k.emit(sw(T0, 4, A0));
    k.emit(sh(T0, 0x100, A2));
    k.emit(sh(T0, 0x104, T2));
    k.emit(sw(T0, 8, A0));
    k.emit(sb(T0, 0x30, A3));
    k.emit(sb(T0, 0x31, A3));
    k.emit(sh(T0, 12, A0));
    k.emit(sw(T0, 0x40, S1));
    k.emit(sb(T0, 0x10, A0));
    k.emit(sb(T0, 0x50, S2));
    k.emit(sw(T0, 0xD44, S2));
    k.emit(sw(T0, 0, V1));
    k.emit(addiu(T7, T7, 2));
    k.emit(sw(T0, 4, V1));
    k.emit(addiu(T0, T0, -1));
    k.emit(bne(T0, ZERO, k.to(loop)));
    k.emit(sw(T0, 0x60, A3));
    k.emit(jr(RA));
    k.emit(nop());
    return k;
}

// 40 rounds of short blocks of ALU words that each end with a transfer and
// an ALU slot, linked from one to the next with no load credit left: a JAL,
// a J, a JALR linking r31 through a register the previous block changes
// every round (so the return lands in one of two functions), a JALR linking
// another register (whose callee returns past the word after the link, by a
// register it has just changed), each conditional branch kind taken in some rounds and
// not in others, and the JR returns. With `load`, every fourth round a load
// in a J's slot lands at the branch the J goes to, its credits left for the
// blocks after.
constexpr uint32_t kQuickPatchAt = kCode + 0x100;
qasm::Code quick_blocks_loop(bool load = false)
{
    enum : uint32_t { T8 = 24, S2 = 18, S3 = 19 };
    const uint32_t fn_a = kQuickPatchAt, fn_b = kCode + 0x120, fn_c = kCode + 0x140;
    qasm::Code k(kCode);
    k.emit(addu(S0, RA, ZERO));
    k.li(A0, kData);
    k.li(S2, fn_b);
    k.li(S3, fn_c);
    k.emit(addiu(T0, ZERO, 40));
    const uint32_t loop = k.here();
    k.emit(jal(fn_a));
    k.emit(addiu(T0, T0, -1));
    k.emit(andi(T1, T0, 1));
    k.emit(sll(T2, T1, 4));
    const uint32_t to_c = k.here() + 12;
    k.emit(j(to_c));
    k.emit(addu(T9, S2, T2));  // fn_b, or fn_b + 16 in odd rounds
    k.emit(nop());
    k.emit(jalr(RA, T9));
    k.emit(addiu(T7, T7, 1));
    k.emit(jalr(T8, S3));
    k.emit(addiu(T6, T6, 3));
    k.emit(addiu(T7, T7, 1000));  // jumped over: the return goes past it
    k.emit(andi(T4, T0, 3));
    const uint32_t after_load = k.here() + 16;
    k.emit(bne(T4, ZERO, k.to(after_load)));
    k.emit(slti(T4, T0, 20));
    k.emit(j(after_load));
    k.emit(load ? lw(T5, 0, A0) : addiu(T5, T5, 7));
    k.emit(blez(T4, 2));  // after_load, taken in the first 20 rounds (t4 = 0): the load lands here
    k.emit(xori(T1, T1, 0x55));
    k.emit(addiu(T7, T7, 100));
    k.emit(bgtz(T4, 2));
    k.emit(addu(T6, T6, T4));
    k.emit(addiu(T7, T7, 200));
    k.emit(addiu(T4, T4, -1));  // -1 in the first 20 rounds, then 0
    k.emit(bltz(T4, 2));
    k.emit(sll(T5, T5, 1));
    k.emit(addiu(T7, T7, 300));
    k.emit(bgez(T4, 2));
    k.emit(srl(T5, T5, 1));
    k.emit(addiu(T7, T7, 400));
    k.emit(beq(T4, ZERO, 2));
    k.emit(addu(T6, T6, T5));
    k.emit(addiu(T7, T7, 500));
    k.emit(bne(T0, ZERO, k.to(loop)));
    k.emit(addu(T3, T3, T7));
    k.emit(jr(S0));
    k.emit(nop());
    while (k.here() < fn_a) k.emit(nop());
    k.emit(addu(V0, V0, T0));
    k.emit(jr(RA));
    k.emit(xori(T1, V0, 0x55));
    while (k.here() < fn_b) k.emit(nop());
    k.emit(addu(T7, T7, T0));
    k.emit(jr(RA));
    k.emit(addiu(T3, T3, 1));
    while (k.here() < fn_b + 16) k.emit(nop());
    k.emit(xor_(T7, T7, T0));
    k.emit(jr(RA));
    k.emit(addiu(T3, T3, 2));
    while (k.here() < fn_c) k.emit(nop());
    k.emit(addiu(T8, T8, 4));
    k.emit(jr(T8));
    k.emit(xori(T8, T8, 4));  // so that only the JALR's link brings it back
    return k;
}

TEST_F(Interpreter, FastPathsAgreeWithTheFullPath)
{
    struct Outcome {
        CPUState c;
        uint64_t cycles, insns, checks, synced, deadline, fast_pending, fast_none;
        uint32_t fast_maintenance;
        uint64_t stores, watched_word_stores, watch_gen, code_gen, poll_rounds, laps_skipped;
        uint32_t text_modified, kernel_dirty, recorded, card_writes, card_write_addr;
        uint32_t data[4];
        uint32_t executed[2];
        uint32_t tags[1024];
    };
    const struct {
        const char* name;
        qasm::Code code;
        uint32_t t7, t3;
        bool ends_at_ret;  // returns where its code ends instead of by jr ra
        uint32_t patch_at, patch;  // a word rewritten behind the stores' backs, then a second run (0: none)
        uint32_t t7_before_patch;
        uint32_t isolated_valid = 0;  // valid words (bits 0-3) in each of its lines, stored with the cache isolated
        bool by_restore = false;      // the same pattern, from a restored cache section instead
        uint32_t counter2_target = 0;  // root counter 2 interrupting at this target, its line unmasked (0: none)
        bool guarded = false;  // the guarded pages of guarded_stores_loop set up
        bool idle_skip = false;  // the idle skip on
        bool card_watch = false;  // the card's data-write watch armed for the first store of a byte 6
        bool module = false;      // run again with the overlay module of overlay_candidate_loop registered
        bool laps = false;        // the fast paths skip laps of it
    } programs[] = {{"loads and stores", mixed_loop(), 120, 0x03, false, 0, 0, 0},
                    {"ALU loop", alu_loop(), 1800, 0, false, 0, 0, 0},
                    {"calls and returns", calls_loop(), 150, 100, false, 0, 0, 0},
                    {"scratchpad and a code write", scratch_and_code_write_loop(), 465, 465, false, 0, 0, 0},
                    {"the credit sink", credit_sink_program(), 7, 0, true, 0, 0, 0},
                    {"the credit of slot 0", credit_slot_zero_program(), 7, 0, true, 0, 0, 0},
                    {"a loop longer than a block", long_block_loop(), 0x2A3C, 0, false, kLongBlockPatchAt,
                     subu(T7, T7, T4), 0x1824},
                    {"calls and returns uncached", calls_loop(kCodeUncached), 150, 100, false, 0, 0, 0},
                    {"ALU loop uncached", alu_loop(kCodeUncached), 1800, 0, false, 0, 0, 0},
                    // Words 0 and 2 of each line valid, 1 and 3 not: a pattern no refill leaves.
                    {"ALU loop after isolated-cache stores", alu_loop(), 1800, 0, false, 0, 0, 0, 0x5},
                    {"ALU loop after a restored cache", alu_loop(), 1800, 0, false, 0, 0, 0, 0x5, true},
                    {"byte loads across device deadlines", byte_loads_loop(), 3000 * 4, 4, false, 0, 0, 0, 0, false, 300},
                    {"stores with the cache isolated", isolated_stores_program(), 9, 0, false, 0, 0, 0},
                    {"a code write in a settled block", code_write_in_a_settled_block(), 307, 0, false, 0, 0, 0},
                    {"every operation and width", every_operation_loop(), 18, 0, false, 0, 0, 0},
                    {"loads and stores with an interrupt pending", mixed_loop(), 120, 0x03, false, 0, 0, 0, 0, false,
                     300},
                    {"polls past the maintenance check", long_poll_loop(), 20000u * 0x01020304u, 0, false, 0, 0, 0},
                    {"polls past the maintenance check across device deadlines", long_poll_loop(), 20000u * 0x01020304u,
                     0, false, 0, 0, 0, 0, false, 151},
                    {"polls at one cycle with the idle skip on", same_cycle_polls_loop(), 2000u * 0x01020304u,
                     0xFFFFFFFFu, false, 0, 0, 0, 0, false, 0, false, true},
                    {"a transfer to an overlay candidate", overlay_candidate_loop(), 56, 0, false, 0, 0, 0, 0, false, 0,
                     false, false, false, true},
                    {"stores to guarded pages", guarded_stores_loop(), 8, 0, false, 0, 0, 0, 0, false, 0, true},
                    {"stores to guarded pages, the card watch armed", guarded_stores_loop(), 8, 0, false, 0, 0, 0, 0,
                     false, 0, true, false, true},
                    {"ALU polls past the maintenance check", long_alu_poll_loop(), 7, 0, false, 0, 0, 0, 0, false, 0,
                     false, false, false, false, true},
                    {"ALU polls with the idle skip on", long_alu_poll_loop(), 7, 0, false, 0, 0, 0, 0, false, 0, false,
                     true},
                    {"ALU polls with an interrupt pending", long_alu_poll_loop(), 7, 0, false, 0, 0, 0, 0, false, 300,
                     false, false, false, false, true},
                    {"stretches met in other states", stretch_states_loop(), 128, 32, false, 0, 0, 0},
                    {"stretches met in other states across device deadlines", stretch_states_loop(), 128, 32, false, 0,
                     0, 0, 0, false, 150},
                    {"a branch and its slot in a stretch", branch_slot_loop(), 600, 600, false, 0, 0, 0},
                    {"a branch and its slot in a stretch across device deadlines", branch_slot_loop(), 600, 600, false, 0,
                     0, 0, 0, false, 150},
                    {"a branch and its slot in stretches met in other states", branch_slot_loop(true), 600, 600, false,
                     0, 0, 0},
                    {"a branch landing a load, and its slot, in stretches met in other states",
                     branch_slot_loop(true, true), 600, 600, false, 0, 0, 0},
                    {"a branch charged from the batch, and its slot, across device deadlines",
                     branch_slot_loop(false, false, true), 600, 600, false, 0, 0, 0, 0, false, 149},
                    {"short linked blocks", quick_blocks_loop(), 30472, 767688, false, 0, 0, 0},
                    {"short linked blocks across device deadlines", quick_blocks_loop(), 30472, 767688, false, 0, 0, 0, 0,
                     false, 151},
                    {"short linked blocks, a load landing across a link", quick_blocks_loop(true), 30472, 767688, false, 0, 0,
                     0},
                    {"short linked blocks, one rewritten between runs", quick_blocks_loop(), 60088, 2730048, false,
                     kQuickPatchAt, subu(T7, T7, T0), 30472}};
    for (const auto& prog : programs) {
        SCOPED_TRACE(prog.name);
        Outcome out[2];
        for (int full = 0; full < 2; full++) {
            SCOPED_TRACE(full ? "full path" : "fast paths");
            align_entry_polls();
            psx_cycles_reset_for_boot();
            psx_cpu_state_init(&c);
            c.cop0[PSX_COP0_SR] = 0;
            g_psx_icache_active = 1;  // the fetch timing too
            for (uint32_t& t : g_psx_icache_tv) t = 1;
            if (prog.isolated_valid && !prog.by_restore)
                for (uint32_t a = prog.code.base(); a < prog.code.here(); a += 16)
                    psx_icache_isc_store(0x804, a, prog.isolated_valid);  // tag test mode, isolated
            if (prog.by_restore) {
                uint32_t tags[1024];
                for (uint32_t i = 0; i < 1024; i++) tags[i] = 1;
                for (uint32_t a = prog.code.base(); a < prog.code.here(); a += 4)
                    tags[(a >> 2) & 0x3FF] = (prog.isolated_valid >> ((a >> 2) & 3)) & 1 ? a : a + 2;
                ASSERT_EQ(psx_icache_snapshot_read(tags, sizeof tags), 1);  // a little-endian host
            }
            for (uint32_t i = 0; i < 4; i++) psx_write_word(kData + 4 * i, 0x01020304u * (i + 1));
            interrupts_init();
            timers_init();
            i_mask = prog.counter2_target ? 0x40 : 0;
            if (prog.counter2_target) {
                timers_write(0x1F801128, prog.counter2_target);
                timers_write(0x1F801124, 0x0058);  // reset at the target, interrupt there, repeatedly
            }
            for (uint32_t i = 0; i < 2; i++) g_dirty_ram_exec_pc_bitmap[((kCode & 0x1FFFFFFF) >> 7) + i] = 0;
            static uint8_t text_ref[2048];  // zeros: every store there diverges
            if (prog.guarded) {
                dirty_ram_register_text_image((kTextPage & 0x1FFFFF) + 0x800, text_ref, sizeof text_ref);
                overlay_watch_set_range(kWatchedPage & 0x1FFFFF, 4096);
                const uint32_t rec = kRecordedPage & 0x1FFFFF;
                g_dirty_ram_exec_pc_bitmap[rec >> 7] = 0xF0F0F0F0u;
                g_dirty_ram_exec_page_bitmap[rec >> 17] |= 1u << ((rec >> 12) & 31);
                uint32_t words[64];
                const uint32_t n = dirty_ram_get_bitmap_word_count();
                for (uint32_t i = 0; i < n; i++) words[i] = dirty_ram_get_bitmap_word(i);
                words[0] &= ~(1u << ((kKernelPage & 0x1FFFFF) >> 12));
                dirty_ram_set_bitmap_words(words, n);
            }
            card_data_writes_reset();
            const int32_t idle_setting = g_idle_skip_enabled;
            if (prog.idle_skip) psx_idle_skip_set_enabled(1);
            const uint64_t rounds0 = g_psx_poll_rounds, laps0 = g_psx_lap_skip_laps;
            const uint64_t stores0 = g_guest_store_count, d44_0 = g_d44_seq, gen0 = g_dirty_ram_code_gen;
            const uint32_t watch0 = overlay_watch_pagegen_sum(kWatchedPage & 0x1FFFFF, 4096);
            g_pgxp_active = full;
            c.gpr[RA] = 0;
            const uint64_t insns0 = g_dirty_ram_insns_run;
            uint64_t checks0 = 0;
            uint64_t pending0 = 0, none0 = 0;
            psx_interrupt_check_path_diag(&checks0, &pending0, &none0, nullptr, nullptr, nullptr);
            const uint32_t maintenance0 = psx_interrupt_fast_maintenance();
            s_module_next = kModuleNext;
            if (prog.module) {
                // Once with the guest code at the module's address, then with
                // the module registered there. Each module run ends a
                // dispatch: the next goes on where it left.
                ASSERT_EQ(dispatch(prog.code), 1);
                EXPECT_EQ(c.gpr[T6], 400u);
                s_module_at = kModuleAt;
                ASSERT_EQ(dispatch(prog.code), 1);
                for (int n = 0; c.pc != 0 && n < 100; n++) {
                    const uint32_t at = c.pc;
                    c.pc = 0;
                    ASSERT_EQ(dirty_ram_dispatch(&c, at, 0), 1);
                }
                EXPECT_EQ(c.pc, 0u);
                EXPECT_EQ(c.gpr[T6], 404u) << "the module ran in every odd round";
            } else if (prog.card_watch) {
                prog.code.store();
                card_data_writes_arm(6, 0, 0, 0);  // after the code's own stores
                c.pc = 0;
                ASSERT_EQ(dirty_ram_dispatch(&c, prog.code.base(), 0), 1);
            } else {
                ASSERT_EQ(dispatch(prog.code, prog.ends_at_ret ? prog.code.here() : 0), 1);
            }
            if (prog.patch_at) {
                EXPECT_EQ(c.gpr[T7], prog.t7_before_patch);
                // As a loader or DMA would: straight into RAM, no store observer told.
                std::memcpy(g_psx_ram + (prog.patch_at & 0x1FFFFF), &prog.patch, 4);
                c.gpr[RA] = 0;
                ASSERT_EQ(dirty_ram_dispatch(&c, prog.code.base(), 0), 1);
            }
            g_pgxp_active = 0;
            s_module_at = 0;
            Outcome& o = out[full];
            o.c = c;
            o.cycles = psx_get_cycle_count();
            o.synced = psx_devices_synced_cycle();
            o.deadline = psx_next_service_cycle;
            o.insns = g_dirty_ram_insns_run - insns0;
            psx_interrupt_check_path_diag(&o.checks, &o.fast_pending, &o.fast_none, nullptr, nullptr, nullptr);
            o.checks -= checks0;
            o.fast_pending -= pending0;
            o.fast_none -= none0;
            o.fast_maintenance = psx_interrupt_fast_maintenance() - maintenance0;
            o.stores = g_guest_store_count - stores0;
            o.poll_rounds = g_psx_poll_rounds - rounds0;
            o.laps_skipped = g_psx_lap_skip_laps - laps0;
            o.watched_word_stores = g_d44_seq - d44_0;
            o.code_gen = g_dirty_ram_code_gen - gen0;
            o.watch_gen = overlay_watch_pagegen_sum(kWatchedPage & 0x1FFFFF, 4096) - watch0;
            o.text_modified = dirty_ram_text_modified_bitmap_word(((kTextPage & 0x1FFFFF) >> 12) / 32);
            o.kernel_dirty = dirty_ram_get_bitmap_word(0);
            o.recorded = g_dirty_ram_exec_pc_bitmap[(kRecordedPage & 0x1FFFFF) >> 7];
            const SioCardDataWrite* ring = nullptr;
            o.card_writes = card_data_writes_get(&ring, nullptr, nullptr);
            o.card_write_addr = o.card_writes ? ring[0].addr : 0;
            if (prog.idle_skip) {
                g_idle_skip_enabled = idle_setting;
                psx_irq_idle_skip_setting_changed();
            }
            if (prog.guarded) {
                overlay_watch_clear_range(kWatchedPage & 0x1FFFFF, 4096);
                psx_text_ref_image = nullptr;
                psx_text_ref_lo = psx_text_ref_hi = 0;
            }
            for (uint32_t i = 0; i < 4; i++) o.data[i] = psx_read_word(kData + 4 * i);
            for (uint32_t i = 0; i < 2; i++) o.executed[i] = g_dirty_ram_exec_pc_bitmap[((kCode & 0x1FFFFFFF) >> 7) + i];
            std::memcpy(o.tags, g_psx_icache_tv, sizeof o.tags);
        }
        EXPECT_EQ(0, std::memcmp(out[0].c.gpr, out[1].c.gpr, sizeof out[0].c.gpr));
        EXPECT_EQ(out[0].cycles, out[1].cycles);
        EXPECT_EQ(out[0].synced, out[1].synced) << "the devices caught up to another cycle";
        EXPECT_EQ(out[0].deadline, out[1].deadline);
        EXPECT_EQ(0, std::memcmp(out[0].c.load_credit, out[1].c.load_credit, 33));
        EXPECT_EQ(out[0].c.load_pending_target, out[1].c.load_pending_target);
        EXPECT_EQ(out[0].c.load_credit_index, out[1].c.load_credit_index);
        EXPECT_EQ(out[0].c.load_last_target, out[1].c.load_last_target);
        EXPECT_EQ(out[0].c.load_commit_credit, out[1].c.load_commit_credit);
        EXPECT_EQ(0, std::memcmp(out[0].data, out[1].data, sizeof out[0].data));
        EXPECT_EQ(out[0].insns, out[1].insns);
        EXPECT_EQ(out[0].stores, out[1].stores);
        EXPECT_EQ(out[0].watched_word_stores, out[1].watched_word_stores) << "stores to 0x79D44 the accessor saw";
        EXPECT_EQ(out[0].code_gen, out[1].code_gen);
        EXPECT_EQ(out[0].watch_gen, out[1].watch_gen) << "stores to watched pages";
        EXPECT_EQ(out[0].text_modified, out[1].text_modified) << "text pages the stores diverged";
        EXPECT_EQ(out[0].kernel_dirty, out[1].kernel_dirty);
        EXPECT_EQ(out[0].recorded, out[1].recorded) << "the record of a page with code, which its stores wipe";
        EXPECT_EQ(out[0].card_writes, out[1].card_writes);
        EXPECT_EQ(out[0].card_write_addr, out[1].card_write_addr);
        if (prog.card_watch) {
            EXPECT_EQ(out[0].card_write_addr, (kData & 0x1FFFFF) + 0x14);
        }
        if (prog.guarded) {
            EXPECT_EQ(out[0].watched_word_stores, 4u);
            EXPECT_EQ(out[0].watch_gen, 12u);
            EXPECT_NE(out[0].text_modified, 0u) << out[1].text_modified;
            EXPECT_NE(out[0].kernel_dirty & (1u << ((kKernelPage & 0x1FFFFF) >> 12)), 0u);
            EXPECT_EQ(out[0].recorded, 0u);
        }
        EXPECT_EQ(out[0].checks, out[1].checks);
        EXPECT_EQ(out[0].fast_pending, out[1].fast_pending) << "polls that saw an interrupt pending";
        EXPECT_EQ(out[0].fast_none, out[1].fast_none);
        EXPECT_EQ(out[0].fast_maintenance, out[1].fast_maintenance);
        EXPECT_EQ(out[0].poll_rounds, out[1].poll_rounds) << "the polls of every 16,384th check";
        if (prog.laps && g_psx_lap_skip_enabled == 1) {
            EXPECT_GT(out[0].laps_skipped, 0u) << "the lap skip takes the fast paths' polls";
        }
        EXPECT_GT(out[0].checks, 0u);
        EXPECT_EQ(out[0].executed[0], out[1].executed[0]);
        EXPECT_EQ(out[0].executed[1], out[1].executed[1]);
        EXPECT_EQ(0, std::memcmp(out[0].tags, out[1].tags, sizeof out[0].tags));
        EXPECT_EQ(out[0].c.gpr[T7], prog.t7);
        EXPECT_EQ(out[0].c.gpr[T3], prog.t3);
    }
}

// A dispatch into the game's entry while its start is pending marks the game
// started (the dispatch's own check, whoever calls it).
TEST_F(Interpreter, ADispatchIntoTheGamesEntryMarksTheGameStarted)
{
    fntrace_set_game_range(kCode, 0);
    ASSERT_EQ(fntrace_is_game_started(), 0);
    ASSERT_EQ(dispatch(calls_loop()), 1);
    EXPECT_EQ(fntrace_is_game_started(), 1);
    fntrace_set_game_range(0, 0);
}

// The call watches skip interpreted calls and dispatches while unarmed; armed,
// they see the same notes on the fast paths as on the full path.
TEST_F(Interpreter, ArmedCallWatchesSeeEveryCallOnEveryPath)
{
    for (const bool armed : {false, true}) {
        SCOPED_TRACE(armed ? "armed" : "unarmed");
        std::vector<uint64_t> notes[2];
        for (int full = 0; full < 2; full++) {
            SCOPED_TRACE(full ? "full path" : "fast paths");
            align_entry_polls();
            psx_cycles_reset_for_boot();
            psx_cpu_state_init(&c);
            c.cop0[PSX_COP0_SR] = 0;
            g_psx_site_counters_armed = g_callret_watch_armed = armed;
            s_call_notes.clear();
            g_pgxp_active = full;
            ASSERT_EQ(dispatch(calls_loop()), 1);
            g_pgxp_active = 0;
            g_psx_site_counters_armed = g_callret_watch_armed = 0;
            EXPECT_EQ(c.gpr[T7], 150u);
            notes[full] = s_call_notes;
        }
        EXPECT_EQ(notes[0], notes[1]);
        uint32_t sites = 0, begins = 0, ends = 0, dispatches = 0;
        for (const uint64_t n : notes[0]) {
            sites += (n >> 32) == (kSiteNote >> 32);
            dispatches += n == (kDispatchNote | kCode);
            begins += (n >> 32) == (kCallretBegin >> 32);
            ends += (n >> 32) == (kCallretEnd >> 32);
        }
        // 50 rounds of three JALs and a JALR to ra (each noted), two JALRs and
        // five returns (each a slot and its outcome), and the return at the end.
        EXPECT_EQ(sites, armed ? 200u : 0u);
        EXPECT_EQ(dispatches, armed ? 1u : 0u) << "the dispatch into the loop";
        EXPECT_EQ(begins, armed ? 351u : 0u);
        EXPECT_EQ(ends, begins);
    }
}

}  // namespace
