// The translated-function contract on a translated program (recomp_flow):
// every corner case leaves its expected word, callers resume at their return
// rows, functions check their resume addresses, a changed byte stops native
// dispatch of exactly its function, a function runs off its end natively into
// the next one, two entries share one body, and a call target without code
// gets an unknown-dispatch stub and no row.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "cpu/dirty_ram_dispatch.h"
#include "runtime/game_code.h"
#include "runtime/memory.h"
#include "runtime/translated_unit.h"
#include "tests/kit/paths.h"
#include "tests/recomp/guest_run.h"

extern "C" void func_80100000(CPUState* c);  // the stub for the call target without code

namespace {

// Each test gets its own object and a fresh boot, so it may patch guest code or change registers
// freely. A load failure in SetUp is fatal and keeps the test body from running.
class Flow : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(qrecomp::load_psx_exe(qtest::guest_path("recomp_flow.exe"), &prog), "");
        qrecomp::boot_with_program(&c, prog);
    }
    // A missing symbol fails the test but does not stop it, so the caller goes on with address 0.
    uint32_t sym(const char* name)
    {
        const uint32_t a = qrecomp::elf_symbol(qtest::guest_path("recomp_flow.elf"), name);
        EXPECT_NE(a, 0u) << name;
        return a;
    }
    const PsxGameDispatchRow* row(uint32_t addr)
    {
        for (uint32_t i = 0; i < k_psx_game_dispatch_count; i++)
            if (k_psx_game_dispatch[i].addr == addr) return &k_psx_game_dispatch[i];
        return nullptr;
    }
    // One dispatch of addr as a call from the host (ra 0).
    int call(uint32_t addr, uint32_t a0 = 0)
    {
        // a0 is register 4 and ra register 31. With ra 0, a function that returns to its caller
        // leaves pc 0. The result is 1 when translated code ran and 0 when it declined.
        c.gpr[4] = a0;
        c.gpr[31] = 0;
        return psx_dispatch_game_compiled(&c, addr);
    }
    uint32_t out(uint32_t offset) { return psx_read_word(sym("flow_out") + offset); }
    qrecomp::GuestProgram prog;
    CPUState c;
};

TEST_F(Flow, EveryCornerLeavesItsExpectedWord)
{
    const qrecomp::GuestState s = qrecomp::run_booted(&c, prog);
    ASSERT_EQ(s.error, "");
    // Offsets are bytes from flow_out. The two lwr words build on each other: +1 gives 0xFF443322,
    // then +3 replaces only the low byte with 0x44, giving 0xFF443344. The words for division by
    // zero match lo + hi on the R3000: -5/0 leaves 1 and 0xFFFFFFFB, together 0xFFFFFFFC, and divu
    // 9/0 leaves 0xFFFFFFFF and 9, which wrap to 8.
    struct Word {
        uint32_t offset, value;
        const char* what;
    } words[] = {
        {0x00, 0x11000000, "lwl +0"},           {0x04, 0x22110000, "lwl +1"},
        {0x08, 0x33221100, "lwl +2"},           {0x0C, 0x44332211, "lwl +3"},
        {0x10, 0xFF443322, "lwr +1"},           {0x14, 0xFF443344, "lwr +3"},
        {0x18, 0x99887766, "lwr/lwl pair"},     {0x1C, 0x0000A1B2, "swl +1"},
        {0x20, 0xC3D40000, "swr +2"},           {0x24, 0xA1B2C3D4, "swl +3, swr +0"},
        {0x28, 0x00000010, "lb sign"},          {0x2C, 0xFFFF0000, "lh/lhu"},
        {0x30, 0xCCAA8866, "load in a delay slot"},
        {0x34, 0x80000000, "div 0x80000000/-1 lo"},
        {0x38, 0x00000000, "div 0x80000000/-1 hi"},
        {0x3C, 0xFFFFFFFC, "div -5/0"},         {0x40, 0x00000020, "bgezal links when not taken"},
        {0x44, 0x00000008, "divu 9/0"},         {0x48, 0x00012346, "mthi/mtlo"},
        {0x4C, 0xFFFFF0FF, "multu"},            {0x50, 0x00000400, "mtc0/mfc0 SR"},
        {0x54, 50, "GTE SQR"},                  {0x58, 0x00006655, "lwc2/swc2"},
        {0x5C, 0x0000001F, "ctc2/cfc2"},        {0x60, 9, "second entry of a shared body"},
        {0x64, 29, "first entry of a shared body"},
        {0x68, 14, "running off the end into the next function"},
        {0x6C, 333, "jump table"},              {0x70, 1001, "branch into another function"},
        {0x74, 0x0809, "branch into a delay slot"},
        {0x78, 3, "bltzal, bgezal, jalr rd"},
    };
    // The program returns the sum of these words in v0, modulo 2^32, as uint32_t wraps here.
    uint32_t sum = 0;
    for (const Word& w : words) {
        EXPECT_EQ(out(w.offset), w.value) << w.what;
        sum += w.value;
    }
    EXPECT_EQ(s.gpr[2], sum);
}

TEST_F(Flow, ACallerResumesAfterTheCallAtItsReturnRow)
{
    const uint32_t main_fn = sym("main"), callee = sym("twice_mid");
    ASSERT_EQ(call(main_fn), 1);
    EXPECT_EQ(c.pc, callee) << "the call leaves with pc = the callee";
    const uint32_t ret = c.gpr[31];
    // jal stores the address after its delay slot: the call sits at main + 16 and its delay slot
    // at main + 20.
    EXPECT_EQ(ret, main_fn + 24);
    ASSERT_NE(row(ret), nullptr) << "the return address has a row";
    // A return row carries its own address as resume_pc, while an entry row holds 0.
    EXPECT_EQ(row(ret)->resume_pc, ret);
    EXPECT_EQ(row(ret)->fn, row(main_fn)->fn) << "the row names the caller's native function";
    ASSERT_EQ(psx_dispatch_game_compiled(&c, callee), 1);
    EXPECT_EQ(c.pc, ret) << "jr ra leaves with pc = the return address";
    EXPECT_EQ(c.gpr[2], 9u);
    ASSERT_EQ(psx_dispatch_game_compiled(&c, ret), 1);
    EXPECT_EQ(out(0x60), 9u) << "main continued after the call";
    EXPECT_EQ(c.pc, sym("twice_entry")) << "and left at its next call";
}

TEST_F(Flow, AResumeAddressIsHonouredOnlyWhenTheFunctionListsIt)
{
    const uint32_t main_fn = sym("main");
    // Calling the function directly bypasses the dispatcher, so only the function's own check of
    // c.pc decides where it starts.
    void (*fn)(CPUState*) = row(main_fn)->fn;
    c.gpr[31] = 0;
    g_psx_last_fn_entry = 0;
    c.pc = main_fn + 8;  // inside main, but not one of its resume addresses
    fn(&c);
    EXPECT_EQ(c.pc, sym("twice_mid")) << "started from the entry";
    EXPECT_EQ(g_psx_last_fn_entry, main_fn);
    // 0x801FFF00 is the stack pointer that the boot sets; a second pass through the prologue would
    // take off another 8.
    EXPECT_EQ(c.gpr[29], 0x801FFF00u - 8) << "the prologue ran once";

    g_psx_last_fn_entry = 0;
    // This address is listed, so main goes on behind its prologue. twice_mid has not run here, so
    // v0 is not its result and only the place where main leaves is checked.
    c.pc = main_fn + 24;
    fn(&c);
    EXPECT_EQ(c.pc, sym("twice_entry")) << "resumed after the first call";
    EXPECT_EQ(g_psx_last_fn_entry, 0u) << "game code names itself only when it starts at the top";
}

TEST_F(Flow, AChangedByteStopsNativeDispatchOfItsFunctionOnly)
{
    const uint32_t entry = sym("twice_entry"), mid = sym("twice_mid"), jt = sym("jt");
    EXPECT_EQ(psx_game_text_native_ok(entry), 1);
    ASSERT_EQ(call(entry, 4), 1);
    // (4 + 10) * 2 + 1 = 29; entering at twice_mid skips the addition.
    EXPECT_EQ(c.gpr[2], 29u);

    // Instructions are little-endian, so the byte at the instruction's address is the low byte of
    // its immediate. The result becomes (4 + 20) * 2 + 1 = 49.
    psx_write_byte(entry, 20);  // addiu a0, a0, 10 becomes addiu a0, a0, 20
    EXPECT_EQ(psx_game_text_native_ok(entry), 0);
    EXPECT_EQ(psx_game_text_native_ok(mid), 0) << "the whole function, every entry";
    EXPECT_EQ(call(entry, 4), 0) << "translated code declines";
    EXPECT_EQ(psx_game_text_native_ok(jt), 1) << "other functions still run natively";
    if (qrecomp::interpreter_available()) {
        c.gpr[4] = 4;
        c.gpr[31] = 0;
        ASSERT_NE(dirty_ram_dispatch(&c, entry, 0), 0);
        EXPECT_EQ(c.gpr[2], 49u) << "the interpreter ran the changed code";
    }
    // The check goes by the bytes as they are now, so restoring the old value is enough to allow
    // native code again.
    psx_write_byte(entry, 10);
    EXPECT_EQ(psx_game_text_native_ok(entry), 1) << "the translated bytes are back";
}

TEST_F(Flow, RunningOffTheEndCallsTheNextFunctionNatively)
{
    const uint32_t first = sym("ft_first"), second = sym("ft_second");
    // ft_first adds 3 to a0 and ft_second doubles it: 4 becomes 7, then 14.
    ASSERT_EQ(call(first, 4), 1);
    EXPECT_EQ(c.pc, 0u) << "ft_second returned in the same dispatch";
    EXPECT_EQ(c.gpr[2], 14u);

    psx_write_byte(second + 4, 0x00);  // ft_second's delay slot changes
    // Clears the 14 of the first run, so that the 0 expected below shows ft_second did not run.
    c.gpr[2] = 0;
    ASSERT_EQ(call(first, 4), 1);
    EXPECT_EQ(c.pc, second) << "without native code for ft_second, pc names it";
    EXPECT_EQ(c.gpr[4], 7u);
    EXPECT_EQ(c.gpr[2], 0u);
}

TEST_F(Flow, TwoEntriesShareOneBody)
{
    const uint32_t entry = sym("twice_entry"), mid = sym("twice_mid");
    const PsxGameDispatchRow* a = row(entry);
    const PsxGameDispatchRow* b = row(mid);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->resume_pc, 0u);
    EXPECT_EQ(b->resume_pc, 0u) << "both are entries";
    EXPECT_NE(a->fn, b->fn);
    EXPECT_EQ(a->first_range, b->first_range) << "one body, one code range";
    EXPECT_EQ(k_psx_game_code_ranges[a->first_range].addr, entry);
    g_psx_last_fn_entry = 0;
    ASSERT_EQ(call(mid, 1), 1);
    EXPECT_EQ(g_psx_last_fn_entry, mid);
    EXPECT_EQ(c.gpr[2], 3u);
}

TEST_F(Flow, ACallTargetWithoutCodeHasAStubAndNoRow)
{
    EXPECT_EQ(psx_game_is_function_entry(0x80100000), 0);
    // The stub ends the process, so gtest runs it in a child process and matches the message
    // against the child's stderr.
    EXPECT_EXIT(
        {
            c.pc = 0;
            func_80100000(&c);
        },
        ::testing::ExitedWithCode(1), "FAIL-FAST unknown dispatch: addr=0x80100000 phys=0x00100000");
}

TEST_F(Flow, TheTablesDescribeTheImage)
{
    const uint32_t start = sym("_start");
    EXPECT_EQ(k_psx_game_index_base, start) << "the index starts at the first function";
    // Strictly ascending, so no address has two rows.
    for (uint32_t i = 1; i < k_psx_game_dispatch_count; i++)
        EXPECT_LT(k_psx_game_dispatch[i - 1].addr, k_psx_game_dispatch[i].addr);
    const uint32_t text_end = (prog.text_addr & 0x1FFFFFFF) + (uint32_t)prog.text.size();
    EXPECT_EQ(psx_game_address_in_text(prog.text_addr), 1);
    EXPECT_EQ(psx_game_address_in_text(0x80000000u | (text_end - 4)), 1);
    EXPECT_EQ(psx_game_address_in_text(prog.text_addr - 4), 0) << "the window starts with the text";
    // Rounds the end up to a 2048-byte boundary, for example 0x10A34 to 0x11000, and expects the
    // window to be closed there; addresses in between are not checked.
    EXPECT_EQ(psx_game_address_in_text(0x80000000u | ((text_end + 0x7FF) & ~0x7FFu)), 0);
}

}  // namespace
