// A translated BIOS image: the fixture ROM translated into the back end
// QRECOMP. Its descriptor carries the ROM's digests and windows, its tables
// cover the kernel, the shell and the ROM code, and every scenario ends with
// the same registers and guest time as on the fixture's hand-written back end.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/bios_registry.h"
#include "runtime/cycles.h"
#include "runtime/memory.h"
#include "runtime/translated_unit.h"
#include "tests/kit/bios_fixture.h"

extern "C" {
extern const PsxBiosBackend QRECOMP_psx_bios_backend;
extern const PsxBiosImage QRECOMP_psx_bios_image;
void QRECOMP_func_1FC00100_cont_BFC00110(CPUState* c);
}

namespace {

// A copy of the outcome, needed because both back ends run on the same CPUState and the second
// boot overwrites the first result.
struct End {
    uint32_t gpr[32];
    uint64_t cycles;
};

class TranslatedBios : public ::testing::Test {
protected:
    // Boots the fixture and runs pc through the given back end until the guest returns.
    End run(const PsxBiosBackend* b, uint32_t pc, void (*setup)(CPUState*) = nullptr)
    {
        End e = {};
        if (!qfix::bios_fixture_boot(&c)) return e;
        psx_bios_activate(b);
        // Set before setup runs, so a scenario can still replace it. A guest function that returns
        // through ra then ends at address 0.
        c.gpr[31] = 0;
        if (setup) setup(&c);
        psx_dispatch(&c, pc);
        // Batched cycles have to be flushed before the count is read, or the total could fall
        // short.
        psx_cyc_batch_flush();
        std::memcpy(e.gpr, c.gpr, sizeof e.gpr);
        e.cycles = psx_get_cycle_count();
        return e;
    }
    void same_as_fixture(uint32_t pc, void (*setup)(CPUState*), const char* what)
    {
        // Each run boots again, so the second starts from the same state and not from what the
        // first left in memory.
        const End want = run(&QFIX_psx_bios_backend, pc, setup);
        const End got = run(&QRECOMP_psx_bios_backend, pc, setup);
        // Starts at 1 because r0 is hardwired to zero on MIPS.
        for (int r = 1; r < 32; r++) EXPECT_EQ(got.gpr[r], want.gpr[r]) << what << ": r" << r;
        EXPECT_EQ(got.cycles, want.cycles) << what << ": guest cycles";
        // Also catches a failed boot: run() then returns all zeros twice, which the comparisons
        // above would accept.
        EXPECT_GT(got.cycles, 0u) << what;
    }
    CPUState c;
};

TEST_F(TranslatedBios, TheDescriptorNamesTheRomItWasBuiltFrom)
{
    if (qfix::bios_fixture_rom_path().empty()) GTEST_SKIP() << "the fixture BIOS ROM was not built";
    const PsxBiosImage& t = QRECOMP_psx_bios_image;
    const PsxBiosImage& f = QFIX_psx_bios_image;
    EXPECT_EQ(t.size, 0x80000u);
    // The digests are compared with the fixture's descriptor, while the windows below are fixed
    // numbers that must follow any change to the ROM's layout.
    EXPECT_EQ(t.crc32, f.crc32);
    EXPECT_EQ(t.image_wordsum, f.image_wordsum);
    EXPECT_STREQ(t.sha256, f.sha256);
    EXPECT_EQ(t.kbless_ram_lo, 0x500u);
    EXPECT_EQ(t.kbless_ram_hi, 0x600u);
    EXPECT_EQ(t.kbless_rom_off, 0x10000u);
    EXPECT_EQ(t.shell_entry_phys, 0x30000u);
    EXPECT_EQ(t.deliver_event_ret, 0x80000590u);
    EXPECT_STREQ(t.image_id, "QRECOMP-FIXTURE");
    EXPECT_EQ(t.bundled, 0u);
    EXPECT_EQ(g_psx_cps_mode, 1);
}

TEST_F(TranslatedBios, KernelBodiesAndPatchRangesCoverTheKernel)
{
    const PsxBiosBackend& b = QRECOMP_psx_bios_backend;
    ASSERT_GE(b.kernel_body_count, 5u);
    uint32_t seen = 0;
    for (uint32_t i = 0; i < b.kernel_body_count; i++) {
        const PsxBiosKernelBody& k = b.kernel_bodies[i];
        if (i) {
            // Strictly ascending entries also rule out duplicates, so the count in seen can reach
            // 5 only if each wanted entry is present once.
            EXPECT_LT(b.kernel_bodies[i - 1].entry, k.entry);
        }
        // The range is half open, and an entry need not be its start: 0x590 is a resume point
        // inside the body that starts at 0x580.
        EXPECT_LE(k.body_start, k.entry);
        EXPECT_LT(k.entry, k.body_end);
        EXPECT_GE(k.body_start, 0x500u);
        EXPECT_LE(k.body_end, 0x600u);
        for (uint32_t want : {0x520u, 0x540u, 0x560u, 0x580u, 0x590u})
            if (k.entry == want) seen++;
        if (k.entry == 0x590u) {
            EXPECT_EQ(k.body_start, 0x580u) << "the DeliverEvent return point lies in its caller's body";
        }
    }
    EXPECT_EQ(seen, 5u) << "every kernel entry and the resume point after the call";
    // The one patch range is the last 16 bytes of the kernel window, 0x5F0 up to 0x600.
    ASSERT_EQ(b.kernel_patch_range_count, 1u);
    EXPECT_EQ(b.kernel_patch_ranges[0].start, 0x5F0u);
    EXPECT_EQ(b.kernel_patch_ranges[0].end, 0x600u);
}

TEST_F(TranslatedBios, RomCodeCallsAndResumesLikeTheFixture)
{
    if (qfix::bios_fixture_rom_path().empty()) GTEST_SKIP() << "the fixture BIOS ROM was not built";
    same_as_fixture(0xBFC00000, nullptr, "a leaf");
    same_as_fixture(0xBFC00100, nullptr, "a call and its return row");
    const End e = run(&QRECOMP_psx_bios_backend, 0xBFC00100);
    // The sum is 0x05 + 0x10 = 0x15, then 1 more in the caller after the return, giving 0x16. A
    // lost resume would miss that last step.
    EXPECT_EQ(e.gpr[2], 0x16u) << "callee 5 + 0x10, plus 1 after the call";
}

TEST_F(TranslatedBios, KernelCodeRunsFromRamAndThroughTheCallVectors)
{
    if (qfix::bios_fixture_rom_path().empty()) GTEST_SKIP() << "the fixture BIOS ROM was not built";
    // By the BIOS calling convention, t1 (r9) carries the function number into the A0, B0 and C0
    // vectors.
    auto t1 = [](CPUState* c) { c->gpr[9] = 0x33; };
    same_as_fixture(0x80000540, t1, "a kernel function at its RAM address");
    // The ROM copy follows from the window: 0x540 - 0x500 = 0x40, plus the ROM offset 0x10000,
    // gives 0x10040 above 0xBFC00000.
    same_as_fixture(0xBFC10040, t1, "the same function at its ROM copy");
    same_as_fixture(0xB0, t1, "the B0 vector");
    same_as_fixture(0xA0, t1, "the A0 vector");
    const End e = run(&QRECOMP_psx_bios_backend, 0xC0, t1);
    // v0 hands back the t1 set above, and v1 tells which vector was taken.
    EXPECT_EQ(e.gpr[2], 0x33u);
    EXPECT_EQ(e.gpr[3], 0xC0u);
}

TEST_F(TranslatedBios, AKernelCallReturnsToItsResumeRow)
{
    if (qfix::bios_fixture_rom_path().empty()) GTEST_SKIP() << "the fixture BIOS ROM was not built";
    // a0 is both the address that gets called and the callee's input: 0xBFC00180 + 0x10 is the
    // 0xBFC00190 expected in v0.
    auto a0 = [](CPUState* c) { c->gpr[4] = 0xBFC00180; };
    same_as_fixture(0x80000580, a0, "a kernel function calling through a register");
    const End e = run(&QRECOMP_psx_bios_backend, 0x80000580, a0);
    EXPECT_EQ(e.gpr[2], 0xBFC00190u) << "the callee ran with a0 and the caller returned";
}

TEST_F(TranslatedBios, TheShellRunsFromRamWithRowsAtItsRomAddresses)
{
    if (qfix::bios_fixture_rom_path().empty()) GTEST_SKIP() << "the fixture BIOS ROM was not built";
    same_as_fixture(0x80030000, nullptr, "the shell");
    EXPECT_EQ(run(&QRECOMP_psx_bios_backend, 0x80030000).gpr[2], 0x5Eu);
}

TEST_F(TranslatedBios, AContinuationStubEntersItsFunctionAtTheResumeAddress)
{
    if (!qfix::bios_fixture_boot(&c)) GTEST_SKIP() << "the fixture BIOS ROM was not built";
    psx_bios_activate(&QRECOMP_psx_bios_backend);
    // Rebuilds by hand the 8-byte frame the function would have made before its call, since the
    // stub enters past that point. The saved ra goes to 0x801FFEF8 + 4 = 0x801FFEFC.
    c.gpr[29] = 0x801FFF00u - 8;
    psx_write_word(c.gpr[29] + 4, 0x12345678);  // the saved ra
    // Stands for the callee's result; the code after the call adds 1, hence 0x41 below.
    c.gpr[2] = 0x40;
    c.pc = 0;
    // Called directly and not through the dispatcher, so the made-up return address is only left
    // in pc and no code is looked up there.
    QRECOMP_func_1FC00100_cont_BFC00110(&c);
    EXPECT_EQ(c.pc, 0x12345678u) << "resumed at the load of ra and returned through it";
    EXPECT_EQ(c.gpr[2], 0x41u);
    EXPECT_EQ(c.gpr[29], 0x801FFF00u);
}

}  // namespace
