// Interpreted code and translated game code calling each other: the call
// contract checked after a nested call, the bail when a callee comes back with
// another stack pointer, the hand-off when interpretation runs into translated
// code, and the host-stack limit. This program links its own game image: three
// fixture functions that keep the translated-function contract.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/dirty_ram_dispatch.h"
#include "cpu/interpreter.h"
#include "runtime/dirty_ram.h"
#include "runtime/dispatch.h"
#include "runtime/game_code.h"
#include "runtime/translated_unit.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/mips_asm.h"

namespace {

constexpr uint32_t kSpLeaker = 0x80020000u;  // returns in place with sp moved by 8
constexpr uint32_t kReturner = 0x80020100u;  // v0 = 9, returns in place
constexpr uint32_t kNext = 0x80020200u;      // v1 = 4, then jr ra
int g_runs[3];

void fn_sp_leaker(CPUState* c)
{
    psx_fn_enter();
    c->pc = 0;
    g_runs[0]++;
    psx_cyc_step(c, 1u << 29);
    c->gpr[29] -= 8;
    psx_fn_leave();
}

void fn_returner(CPUState* c)
{
    psx_fn_enter();
    c->pc = 0;
    g_runs[1]++;
    psx_cyc_step(c, 1u << 2);
    c->gpr[2] = 9;
    psx_fn_leave();
}

void fn_next(CPUState* c)
{
    psx_fn_enter();
    c->pc = 0;
    g_runs[2]++;
    psx_cyc_step(c, 1u << 3);
    c->gpr[3] = 4;
    psx_cyc_step(c, 1u << 31);
    c->pc = c->gpr[31];
    psx_fn_leave();
}

constexpr uint32_t kIndexFirst = kSpLeaker, kIndexWords = (kNext - kSpLeaker) / 4 + 1;
struct IndexTable {
    uint16_t rows[kIndexWords];
};
constexpr uint32_t word_of(uint32_t addr) { return (addr - kIndexFirst) / 4; }
constexpr IndexTable make_index()
{
    IndexTable t{};
    t.rows[word_of(kSpLeaker)] = 1;
    t.rows[word_of(kReturner)] = 2;
    t.rows[word_of(kNext)] = 3;
    return t;
}

}  // namespace

extern "C" {
const PsxCodeRange k_psx_game_code_ranges[] = {{kSpLeaker, 8}, {kReturner, 8}, {kNext, 8}};
const uint32_t k_psx_game_code_range_count = 3;
const PsxGameDispatchRow k_psx_game_dispatch[] = {
    {kSpLeaker, 0, 0, 1, fn_sp_leaker},
    {kReturner, 0, 1, 1, fn_returner},
    {kNext, 0, 2, 1, fn_next},
};
const uint32_t k_psx_game_dispatch_count = 3;
const uint32_t k_psx_game_index_base = kIndexFirst;
const uint32_t k_psx_game_index_words = kIndexWords;
const uint32_t k_psx_game_text_lo = 0x10000u;
const uint32_t k_psx_game_text_size = 0xED800u;
extern const IndexTable k_index_table __asm__("k_psx_game_dispatch_index");
const IndexTable k_index_table = make_index();
}

namespace {

using namespace qasm;

constexpr uint32_t kCode = 0x80100000u;  // modified RAM

class TranslatedCalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        qtest::boot_memory(dir);
        psx_cycles_reset_for_boot();
        psx_cpu_state_init(&c);
        c.cop0[PSX_COP0_SR] = 0;
        c.gpr[29] = 0x801FFF00u;
        std::memset(g_runs, 0, sizeof g_runs);
        // The game text the fixtures were "translated" from, registered as is.
        uint8_t* ram = memory_get_ram_ptr();
        for (uint32_t a : {kSpLeaker, kReturner, kNext}) {
            const uint32_t w[2] = {jr(31), nop()};
            std::memcpy(ram + (a & 0x1FFFFF), w, 8);
        }
        text.assign(ram + 0x10000, ram + 0x30000);
        dirty_ram_register_text_image(0x10000, text.data(), (uint32_t)text.size());
        ASSERT_EQ(psx_game_text_native_ok(kReturner), 1);
    }
    qtest::TempDir dir;
    CPUState c;
    std::vector<uint8_t> text;
};

TEST_F(TranslatedCalls, ACalleeThatReturnsInPlaceWithItsContractKeptContinuesAfterTheCall)
{
    qasm::Code k(kCode);
    k.emit(jal(kReturner));
    k.emit(addiu(4, 0, 1));
    k.emit(addiu(2, 2, 1));
    const uint32_t ret = k.here();
    k.store();
    EXPECT_EQ(dirty_ram_dispatch(&c, kCode, ret), 1);
    EXPECT_EQ(g_runs[1], 1);
    EXPECT_EQ(c.gpr[2], 10u) << "the callee's v0, then the instruction after the slot";
    EXPECT_EQ(c.pc, ret);
    EXPECT_EQ(g_psx_call_bail, 0);
}

TEST_F(TranslatedCalls, ACalleeThatReturnsWithAnotherStackPointerRaisesTheBail)
{
    qasm::Code k(kCode);
    k.emit(jal(kSpLeaker));
    k.emit(nop());
    k.emit(addiu(2, 2, 1));
    k.store();
    const uint64_t first = g_psx_bail_first;
    EXPECT_EQ(dirty_ram_dispatch(&c, kCode, 0), 1);
    EXPECT_EQ(g_runs[0], 1);
    EXPECT_EQ(g_psx_call_bail, 1) << "the nesting unwinds to the dispatcher";
    EXPECT_EQ(g_psx_bail_first, first + 1);
    EXPECT_EQ(c.pc, kCode + 8) << "the guest continues at the callee's r31";
    EXPECT_EQ(c.gpr[2], 0u) << "nothing after the call ran here";
    EXPECT_EQ(c.gpr[29], 0x801FFEF8u);

    // One level up, the call comes back to its return address with the stack
    // it expects: the bail ends there.
    const uint64_t resolved = g_psx_bail_resolved;
    EXPECT_EQ(psx_call_contract(&c, kCode + 8, 0x801FFEF8u), 0);
    EXPECT_EQ(g_psx_call_bail, 0);
    EXPECT_EQ(g_psx_bail_resolved, resolved + 1);
    EXPECT_EQ(c.pc, 0u);
    g_psx_call_bail = 1;
    EXPECT_EQ(psx_call_contract(&c, kCode + 8, 0x801FFF00u), 1) << "another level: the bail goes on";
    g_psx_call_bail = 0;
}

TEST_F(TranslatedCalls, InterpretationRunningIntoTranslatedCodeHandsOff)
{
    // Clean game text just before a translated entry, interpreted because
    // nothing translated starts there.
    qasm::Code k(kNext - 8);
    k.emit(addiu(2, 0, 3));
    k.emit(addiu(3, 0, 1));
    k.store();
    text.assign(memory_get_ram_ptr() + 0x10000, memory_get_ram_ptr() + 0x30000);
    dirty_ram_register_text_image(0x10000, text.data(), (uint32_t)text.size());
    c.gpr[31] = kCode;
    const uint64_t handoffs = g_dirty_ram_native_handoffs;
    EXPECT_EQ(dirty_ram_dispatch(&c, kNext - 8, 0), 1);
    EXPECT_EQ(g_dirty_ram_native_handoffs, handoffs + 1);
    EXPECT_EQ(g_runs[2], 1);
    EXPECT_EQ(c.gpr[2], 3u);
    EXPECT_EQ(c.gpr[3], 4u) << "the translated function ran";
    EXPECT_EQ(c.pc, kCode);
}

// Uses about `kib` KiB of stack, then calls the translated function.
__attribute__((noinline)) int enter_deep(CPUState* c, int kib)
{
    char pad[1024];
    pad[0] = (char)kib;
    const int r = kib > 0 ? enter_deep(c, kib - 1) : interp_enter_compiled(c, kReturner);
    asm volatile("" : : "r"(pad) : "memory");  // the frame stays until the call is back
    return r;
}

TEST_F(TranslatedCalls, ADeepHostStackUnwindsInsteadOfCallingDeeper)
{
    setenv("PSX_MIXED_STACK_KB", "20", 1);  // below 65: 64 KiB
    c.pc = 0;
    EXPECT_EQ(interp_enter_compiled(&c, kReturner), 1);
    EXPECT_EQ(g_runs[1], 1) << "a shallow stack calls";
    EXPECT_EQ(g_psx_call_bail, 0);
    EXPECT_EQ(enter_deep(&c, 80), 1);
    EXPECT_EQ(g_runs[1], 1) << "not called from 80 KiB down";
    EXPECT_EQ(g_psx_call_bail, 1);
    EXPECT_EQ(c.pc, kReturner) << "the dispatcher resumes at the target";
    g_psx_call_bail = 0;
}

}  // namespace
