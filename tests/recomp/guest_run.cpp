/*
 * Loads a PS-X EXE, puts it on a booted core, runs it until pc becomes 0, and reduces the end
 * state to registers, counters and hashes that two runs can compare. Guest memory, VRAM, guest
 * time and the active back end belong to the process, so a boot or reload has to come before each
 * run. The mode chosen at boot decides which bytes the text guard compares, and with that whether
 * translated code may run. The state also travels between processes as one line of text.
 */
#include "tests/recomp/guest_run.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <xxhash.h>

#include "cpu/dirty_ram_dispatch.h"
#include "cpu/precise_slice.h"
#include "gpu/gpu.h"
#include "runtime/bios_dispatch.h"
#include "runtime/bios_registry.h"
#include "runtime/cycles.h"
#include "runtime/dirty_ram.h"
#include "runtime/game_code.h"
#include "runtime/icache.h"
#include "runtime/memory.h"
#include "runtime/translated_unit.h"
#include "tests/kit/guest_memory.h"

// A back end without BIOS code: its dispatcher finds no row for anything, so
// every dispatch goes to the dirty-RAM dispatch, which runs the translated
// game image or the interpreter, as it does for game code under a real BIOS.
namespace {
// C++ has no empty arrays, so the table holds one blank row, and the row count of 0 keeps it out
// of use.
const PsxBiosDispatchRow k_no_rows[1] = {};
struct BareImage {
    static constexpr const PsxBiosDispatchRow* table = k_no_rows;
    static constexpr uint32_t rows = 0;
    static constexpr uint32_t kernel_ram_lo = 0x500;
    static constexpr uint32_t kernel_len = 0;
    static constexpr uint32_t kernel_rom_lo = 0x1FC10000;
    static constexpr uint32_t shell_ram_lo = 0x30000;
    static constexpr uint32_t shell_len = 0;
    static constexpr uint32_t shell_rom_lo = 0x1FC18000;
    static constexpr uint32_t special_pc = 0;
    static constexpr void (*special_fn)(CPUState*) = nullptr;
};
}  // namespace
// Defines the qrecomp_bare_ functions that k_bare_backend points to, so it must stand between
// BareImage and that table.
PSX_BIOS_DISPATCHER(qrecomp_bare_, BareImage)
namespace {
const PsxBiosImage k_bare_image = {0x500, 0x500, 0, 0, 0, 0x80000, 0, 0, "", "BARE", 0};
const PsxBiosBackend k_bare_backend = {&k_bare_image, qrecomp_bare_psx_dispatch, qrecomp_bare_psx_dispatch_call,
                                       nullptr, 0, nullptr, 0};
}  // namespace

namespace qrecomp {

// The field order must match parse(). The error comes last because it is free text that runs to
// the end of the line.
std::string GuestState::format() const
{
    std::string s;
    char buf[64];
    for (uint32_t r : gpr) {
        std::snprintf(buf, sizeof buf, "%08X ", r);
        s += buf;
    }
    std::snprintf(buf, sizeof buf, "hi=%08X lo=%08X pc=%08X sr=%08X ", hi, lo, pc, sr);
    s += buf;
    std::snprintf(buf, sizeof buf, "cycles=%" PRIu64 " ram=%016" PRIX64 " ", cycles, ram_hash);
    s += buf;
    std::snprintf(buf, sizeof buf, "vram=%016" PRIX64 " last_fn=%08X slices=%" PRIu64, vram_hash, last_fn_entry,
                  slices);
    s += buf;
    if (!error.empty()) s += " error=" + error;
    return s;
}

bool GuestState::parse(const std::string& line, GuestState* o)
{
    const char* p = line.c_str();
    int n = 0;
    for (uint32_t& r : o->gpr) {
        // %n stores the number of characters consumed and is not counted in the result, so 1 means
        // success. The blank before it skips the separator, which leaves p at the next number.
        if (std::sscanf(p, "%8X %n", &r, &n) != 1) return false;
        p += n;
    }
    if (std::sscanf(p, "hi=%8X lo=%8X pc=%8X sr=%8X cycles=%" SCNu64 " ram=%16" SCNx64 " vram=%16" SCNx64
                    " last_fn=%8X slices=%" SCNu64 "%n",
                    &o->hi, &o->lo, &o->pc, &o->sr, &o->cycles, &o->ram_hash, &o->vram_hash, &o->last_fn_entry,
                    &o->slices, &n) != 9)
        return false;
    p += n;
    o->error = std::strncmp(p, " error=", 7) == 0 ? std::string(p + 7) : std::string();
    return true;
}

std::string load_psx_exe(const std::string& path, GuestProgram* out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) return "cannot open " + path;
    const std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The length test comes first, since the magic and the fields read below lie within the first
    // 0x800 bytes.
    if (d.size() < 0x800 || std::memcmp(d.data(), "PS-X EXE", 8) != 0) return path + ": not a PS-X EXE";
    auto rd = [&](size_t o) { return (uint32_t)d[o] | d[o + 1] << 8 | d[o + 2] << 16 | (uint32_t)d[o + 3] << 24; };
    out->entry = rd(0x10);
    out->text_addr = rd(0x18);
    const uint32_t size = rd(0x1C);
    // The file has at least 0x800 bytes here, so the subtraction cannot wrap, while size + 0x800
    // could in 32 bits.
    if (size > d.size() - 0x800) return path + ": truncated text";
    out->text.assign(d.begin() + 0x800, d.begin() + 0x800 + size);
    return "";
}

void boot_with_program(CPUState* c, const GuestProgram& prog, Mode mode)
{
    {
        qtest::TempDir dir;
        qtest::boot_memory(dir);
    }
    gpu_init();
    gpu_reset_state(1);
    psx_precise_slice_init_from_env();
    reload_program(c, prog);
    // The guard reads these bytes until the next registration and does not
    // own them: one buffer serves every boot of the process.
    if (mode == Mode::Translated) {
        static std::vector<uint8_t> ref;
        // A copy apart from both prog and RAM, so a guest write to its own code shows up as a
        // difference from it.
        ref.assign(prog.text.begin(), prog.text.end());
        dirty_ram_register_text_image(prog.text_addr & 0x1FFFFFFF, ref.data(), (uint32_t)ref.size());
    } else {
        static uint8_t elsewhere[4];
        dirty_ram_register_text_image(memory_get_ram_bytes() - 4, elsewhere, 4);
    }
}

void reload_program(CPUState* c, const GuestProgram& prog)
{
    psx_cycles_reset_for_boot();
    // Comes before the register writes below, which initializing the context afterwards would
    // undo.
    psx_cpu_state_init(c);
    memory_set_sr_ptr(&c->cop0[PSX_COP0_SR]);
    // The mask turns the address into a RAM offset, 0x80010000 into 0x10000. This copy leaves RAM
    // outside the program as it was.
    std::memcpy(memory_get_ram_ptr() + (prog.text_addr & 0x1FFFFF), prog.text.data(), prog.text.size());
    c->gpr[29] = 0x801FFF00u;
    c->gpr[31] = 0;
    c->pc = 0;
    c->cop0[PSX_COP0_SR] = 0;  // interrupts off: the programs run bare, without a BIOS
}

GuestState digest(const CPUState* c)
{
    GuestState s;
    std::memcpy(s.gpr, c->gpr, sizeof s.gpr);
    s.hi = c->hi;
    s.lo = c->lo;
    s.pc = c->pc;
    s.sr = c->cop0[PSX_COP0_SR];
    // Adds the cycles still held in the batch, or the count read next would be too low.
    psx_cyc_batch_flush();
    s.cycles = psx_get_cycle_count();
    s.ram_hash = XXH64(memory_get_ram_ptr(), memory_get_ram_bytes(), 0);
    s.vram_hash = XXH64(gpu_get_vram_ptr(), gpu_get_vram_bytes(), 0);
    return s;
}

void activate_bare_backend() { psx_bios_activate(&k_bare_backend); }

std::string run_only(CPUState* c, const GuestProgram& prog)
{
    g_psx_last_fn_entry = 0;
    c->pc = 0;
    if (interpreter_available()) {
        activate_bare_backend();
        psx_dispatch(c, prog.entry);
        return c->pc == 0 ? std::string() : "did not finish";
    }
    // Without the dirty-RAM dispatch, the dispatcher's game path is this loop.
    for (uint32_t pc = prog.entry; pc != 0; pc = c->pc) {
        // Each round leaves the next address in c->pc: the callee after a call, the return address
        // after a return, and 0 after the program's last return. Nothing limits the number of
        // rounds, so a guest that never returns keeps the loop going.
        c->pc = 0;
        if (!psx_dispatch_game_compiled(c, pc)) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "no translated code at 0x%08X", pc);
            return buf;
        }
    }
    return "";
}

GuestState run_booted(CPUState* c, const GuestProgram& prog)
{
    const std::string error = run_only(c, prog);
    // Taken even after an error, so the state shows where the guest stopped. run_only clears
    // g_psx_last_fn_entry but not g_slice_fired.
    GuestState s = digest(c);
    s.last_fn_entry = g_psx_last_fn_entry;
    s.slices = g_slice_fired;
    s.error = error;
    return s;
}

uint32_t elf_symbol(const std::string& path, const std::string& name)
{
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Reading past the end of the file gives 0, so a missing or short file ends in "not found".
    auto u32 = [&](size_t o) -> uint32_t {
        return o + 4 <= d.size() ? (uint32_t)d[o] | d[o + 1] << 8 | d[o + 2] << 16 | (uint32_t)d[o + 3] << 24 : 0;
    };
    auto u16 = [&](size_t o) -> uint32_t { return o + 2 <= d.size() ? (uint32_t)d[o] | d[o + 1] << 8 : 0; };
    // The literal is split because E is a hex digit and would otherwise become part of the \x
    // escape.
    if (d.size() < 52 || std::memcmp(d.data(), "\x7f" "ELF", 4) != 0) return 0;
    const uint32_t shoff = u32(0x20), shentsize = u16(0x2E), shnum = u16(0x30);
    for (uint32_t i = 0; i < shnum; i++) {
        const size_t sh = shoff + (size_t)i * shentsize;
        if (u32(sh + 4) != 2) continue;  // SHT_SYMTAB
        const uint32_t off = u32(sh + 0x10), size = u32(sh + 0x14), link = u32(sh + 0x18);
        // The link is the section index of the string table: with 40-byte headers, link 5 means
        // the header at shoff + 200, whose file offset is at +0x10.
        const size_t str = u32(shoff + (size_t)link * shentsize + 0x10);
        for (uint32_t k = 0; k + 16 <= size; k += 16) {
            // Whole names are compared, so main does not match main2, and strnlen keeps an
            // unterminated name within the file.
            const size_t n = str + u32(off + k);
            if (n < d.size() && name.compare(0, std::string::npos, (const char*)&d[n],
                                             strnlen((const char*)&d[n], d.size() - n)) == 0)
                return u32(off + k + 4);
        }
    }
    return 0;
}

bool interpreter_available()
{
#if __has_include("cpu/interpreter.h")
    return true;
#else
    return false;
#endif
}

}  // namespace qrecomp
