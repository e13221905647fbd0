// The fixture BIOS back end (see bios_fixture.h).
#include "tests/kit/bios_fixture.h"

#include <cstring>
#include <sys/stat.h>

#include "runtime/bios_dispatch.h"
#include "tests/kit/fixture_fn.h"
#include "tests/kit/paths.h"

#if __has_include("bios_fixture_digest.h")
#include "bios_fixture_digest.h"
#define QFIX_HAVE_ROM 1
#else
#define QFIX_ROM_CRC32 0u
#define QFIX_ROM_WORDSUM 0u
#define QFIX_ROM_SHA256 ""
#define QFIX_HAVE_ROM 0
#endif

namespace {

// The entry log is a fixed array filled from the front. s_note_count is both the next free slot
// and the number of valid notes, so clearing only resets the count.
qfix::BiosNote s_notes[4096];
uint32_t s_note_count = 0;

void note(uint32_t fn, uint32_t resume)
{
    // When all 4096 slots are taken, later entries are dropped and the earliest ones stay.
    if (s_note_count < sizeof s_notes / sizeof s_notes[0]) s_notes[s_note_count++] = {fn, resume};
}

// BIOS code names itself on every entry, before the resume check.
#define QFIX_ENTER(ctx, entry, row)          \
    FX_BEGIN(ctx, entry);                    \
    g_psx_last_fn_entry = FX_A(entry);       \
    note(row, fx_resume)

// 0x1FC00000: addiu v0, zero, 7; jr ra; nop
void fx_func_1FC00000(CPUState* c)
{
    // The labels carry the uncached address the code runs at (0xBFC00000), while the row passed to
    // the log is the physical address (0x1FC00000) used in the dispatch table.
    QFIX_ENTER(c, BFC00000, 0x1FC00000u);
    FX_START();
    FX_BLOCK(BFC00000);
    FX_ADDIU(BFC00000, 2, 0, 7);
    FX_JR(BFC00004, 31);
    FX_NOP(BFC00008);
    FX_LEAVE();
    FX_END();
}

// 0x1FC00100: a caller that keeps ra on the stack around a JAL.
void fx_func_1FC00100(CPUState* c)
{
    // The call splits this function in two. The first block ends by leaving at the JAL, and the
    // second runs on a new entry with pc = 0xBFC00110. With sp = 0x801FFF00 the frame starts at
    // 0x801FFEF8 and ra is kept at 0x801FFEFC. The callee turns a0 = 5 into v0 = 0x15, and the
    // second block returns 0x16.
    QFIX_ENTER(c, BFC00100, 0x1FC00100u);
    FX_RESUME(BFC00110);
    FX_START();
    FX_BLOCK(BFC00100);
    FX_ADDIU(BFC00100, 29, 29, -8);
    FX_SW(BFC00104, 31, 4, 29);
    FX_JAL(BFC00108, BFC00180);
    // Delay slot of the JAL: a0 is set before the callee starts.
    FX_ADDIU(BFC0010C, 4, 0, 5);
    FX_LEAVE();
    FX_BLOCK(BFC00110);
    // ra must be reloaded from the stack because the JAL replaced it with 0xBFC00110.
    FX_LW(BFC00110, 31, 4, 29);
    FX_ADDIU(BFC00114, 29, 29, 8);
    FX_JR(BFC00118, 31);
    FX_ADDIU(BFC0011C, 2, 2, 1);
    FX_LEAVE();
    FX_END();
}
void fx_func_1FC00100_cont_BFC00110(CPUState* c)
{
    // Storing the return address in pc makes the shared body take its resume path instead of
    // starting again, which would push a second frame.
    c->pc = 0xBFC00110u;
    fx_func_1FC00100(c);
}

// 0x1FC00180: jr ra; addiu v0, a0, 0x10
void fx_func_1FC00180(CPUState* c)
{
    QFIX_ENTER(c, BFC00180, 0x1FC00180u);
    FX_START();
    FX_BLOCK(BFC00180);
    FX_JR(BFC00180, 31);
    FX_ADDIU(BFC00184, 2, 4, 0x10);
    FX_LEAVE();
    FX_END();
}

// 0x1FC00200: an event handler counting its calls in the word at 0x80020000.
void fx_func_1FC00200(CPUState* c)
{
    QFIX_ENTER(c, BFC00200, 0x1FC00200u);
    FX_START();
    FX_BLOCK(BFC00200);
    FX_LUI(BFC00200, 8, 0x8002);
    FX_LW(BFC00204, 9, 0, 8);
    // Fills the load delay slot: on this CPU the instruction right after a load can't yet use the
    // loaded value.
    FX_NOP(BFC00208);
    FX_ADDIU(BFC0020C, 9, 9, 1);
    FX_JR(BFC00210, 31);
    // Delay slot of the return, so the new count is stored before the caller continues.
    FX_SW(BFC00214, 9, 0, 8);
    FX_LEAVE();
    FX_END();
}

// Kernel call handlers at RAM 0x520/0x540/0x560: addu v0, t1, zero; jr ra; addiu v1, zero, vector.
void fx_func_00000520(CPUState* c)
{
    QFIX_ENTER(c, 80000520, 0x520u);
    FX_START();
    FX_BLOCK(80000520);
    FX_ADDU(80000520, 2, 9, 0);
    FX_JR(80000524, 31);
    FX_ADDIU(80000528, 3, 0, 0xA0);
    FX_LEAVE();
    FX_END();
}
// The same code reached through the uncached segment, translated on its own.
void fx_func_A0000520(CPUState* c)
{
    // Logged under 0xA0000520 rather than 0x520, so the log shows which of the two translations
    // ran.
    QFIX_ENTER(c, A0000520, 0xA0000520u);
    FX_START();
    FX_BLOCK(A0000520);
    FX_ADDU(A0000520, 2, 9, 0);
    FX_JR(A0000524, 31);
    FX_ADDIU(A0000528, 3, 0, 0xA0);
    FX_LEAVE();
    FX_END();
}
void fx_func_00000540(CPUState* c)
{
    QFIX_ENTER(c, 80000540, 0x540u);
    FX_START();
    FX_BLOCK(80000540);
    FX_ADDU(80000540, 2, 9, 0);
    FX_JR(80000544, 31);
    FX_ADDIU(80000548, 3, 0, 0xB0);
    FX_LEAVE();
    FX_END();
}
void fx_func_00000560(CPUState* c)
{
    QFIX_ENTER(c, 80000560, 0x560u);
    FX_START();
    FX_BLOCK(80000560);
    FX_ADDU(80000560, 2, 9, 0);
    FX_JR(80000564, 31);
    FX_ADDIU(80000568, 3, 0, 0xC0);
    FX_LEAVE();
    FX_END();
}

// RAM 0x580: calls the function in a0 and returns; 0x590 is the return point.
// It runs from RAM; its resume address comes in ROM form from the stub.
void fx_func_00000580(CPUState* c)
{
    QFIX_ENTER(c, 80000580, 0x580u);
    // The ROM form of the return point: 0x590 is 0x90 into the kernel window, whose ROM copy
    // begins at 0x1FC10000, giving 0xBFC10090 in the uncached segment. The label itself keeps the
    // RAM address.
    if (fx_resume == 0xBFC10090u) goto fx_L80000590;
    FX_START();
    FX_BLOCK(80000580);
    FX_ADDIU(80000580, 29, 29, -8);
    FX_SW(80000584, 31, 4, 29);
    // Links ra to 0x80000590, which is the JALR address plus 8, and jumps to the address in a0.
    FX_JALR(80000588, 31, 4);
    FX_NOP(8000058C);
    FX_LEAVE();
    FX_BLOCK(80000590);
    FX_LW(80000590, 31, 4, 29);
    FX_ADDIU(80000594, 29, 29, 8);
    FX_JR(80000598, 31);
    FX_NOP(8000059C);
    FX_LEAVE();
    FX_END();
}
void fx_func_00000580_cont_BFC10090(CPUState* c)
{
    c->pc = 0xBFC10090u;
    fx_func_00000580(c);
}

// The shell entry, running at RAM 0x80030000: jr ra; addiu v0, zero, 0x5E
void fx_func_1FC18000(CPUState* c)
{
    // Logged under the ROM row 0x1FC18000 although the labels show the RAM address it runs at.
    QFIX_ENTER(c, 80030000, 0x1FC18000u);
    FX_START();
    FX_BLOCK(80030000);
    FX_JR(80030000, 31);
    FX_ADDIU(80030004, 2, 0, 0x5E);
    FX_LEAVE();
    FX_END();
}

// Rows ascend by physical address. 0x590 and 0x1FC00110 are return points inside functions, so
// they map to the wrappers that set pc before entering the shared body.
const PsxBiosDispatchRow k_rows[] = {
    {0x00000520u, 0, fx_func_00000520},
    {0x00000540u, 0, fx_func_00000540},
    {0x00000560u, 0, fx_func_00000560},
    {0x00000580u, 0, fx_func_00000580},
    {0x00000590u, 0, fx_func_00000580_cont_BFC10090},
    {0x1FC00000u, 0, fx_func_1FC00000},
    {0x1FC00100u, 0, fx_func_1FC00100},
    {0x1FC00110u, 0, fx_func_1FC00100_cont_BFC00110},
    {0x1FC00180u, 0, fx_func_1FC00180},
    {0x1FC00200u, 0, fx_func_1FC00200},
    {0x1FC18000u, 0, fx_func_1FC18000},
};

struct QfixImage {
    static constexpr const PsxBiosDispatchRow* table = k_rows;
    static constexpr uint32_t rows = sizeof k_rows / sizeof k_rows[0];
    // Each window pairs a RAM range with the ROM address it was copied from. These values must
    // agree with the copies made in bios_fixture_boot and with the resume address tested in
    // fx_func_00000580.
    static constexpr uint32_t kernel_ram_lo = 0x500, kernel_len = 0x100, kernel_rom_lo = 0x1FC10000;
    static constexpr uint32_t shell_ram_lo = 0x30000, shell_len = 0x100, shell_rom_lo = 0x1FC18000;
    static constexpr uint32_t special_pc = 0xA0000520u;
    static constexpr void (*special_fn)(CPUState*) = fx_func_A0000520;
};

// Each body is an entry, the start of the code it belongs to and the end just past it: three
// instructions from 0x520 end at 0x52C. The return point 0x590 shares the body of 0x580.
const PsxBiosKernelBody k_bodies[] = {
    {0x520, 0x520, 0x52C}, {0x540, 0x540, 0x54C}, {0x560, 0x560, 0x56C},
    {0x580, 0x580, 0x5A0}, {0x590, 0x580, 0x5A0},
};
const PsxBiosKernelPatchRange k_patches[] = {{0x5F0, 0x600}};

PSX_CPS_MARK_CTOR(psx_cps_mark_bios_ctor)

}  // namespace

PSX_BIOS_DISPATCHER(QFIX_, QfixImage)

extern "C" {

const PsxBiosImage QFIX_psx_bios_image = {
    0x500, 0x600, 0x10000, 0x30000, 0x80000590u, 0x80000, QFIX_ROM_CRC32, QFIX_ROM_WORDSUM, QFIX_ROM_SHA256,
    "QFIX-BIOS", 1,
};
// The 5 and the 1 are the lengths of k_bodies and k_patches, and must change with them.
const PsxBiosBackend QFIX_psx_bios_backend = {
    &QFIX_psx_bios_image, QFIX_psx_dispatch, QFIX_psx_dispatch_call, k_bodies, 5, k_patches, 1,
};

}

namespace qfix {

std::string bios_fixture_rom_path()
{
    if (!QFIX_HAVE_ROM) return "";
    const std::string p = qtest::guest_path("bios_fixture.rom");
    struct stat st;
    // The digest only shows that the ROM existed when this was compiled, so the file is looked up
    // again at run time.
    return stat(p.c_str(), &st) == 0 ? p : "";
}

bool bios_fixture_boot(CPUState* c)
{
    const std::string rom = bios_fixture_rom_path();
    // Checked before anything is touched, so a false result leaves the guest state as it was.
    if (rom.empty()) return false;
    psx_bios_activate(&QFIX_psx_bios_backend);
    psx_mod_set_main_ram_8mb(0);
    memory_init(rom.c_str());
    psx_cycles_reset_for_boot();
    psx_cpu_state_init(c);
    c->gpr[29] = 0x801FFF00u;
    uint8_t* ram = memory_get_ram_ptr();
    const uint8_t* bios = memory_get_bios_ptr();
    // ROM offsets are relative to 0x1FC00000, so 0x10000 is the kernel image and 0x18000 the
    // shell. Both copies must follow memory_init, which is given the ROM path.
    std::memcpy(ram + 0x500, bios + 0x10000, 0x100);
    std::memcpy(ram + 0x30000, bios + 0x18000, 0x100);
    // 0x30 bytes cover the three 16-byte call vectors at 0xA0, 0xB0 and 0xC0.
    std::memcpy(ram + 0xA0, bios + 0x300, 0x30);
    bios_log_clear();
    return true;
}

// Returns a copy, so entries logged afterwards don't alter what a test already holds.
std::vector<BiosNote> bios_log() { return std::vector<BiosNote>(s_notes, s_notes + s_note_count); }

void bios_log_clear() { s_note_count = 0; }

}  // namespace qfix
