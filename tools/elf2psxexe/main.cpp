// elf2psxexe: packs a linked little-endian MIPS ELF into a PS-X EXE, or into
// a raw ROM image.
//
//   elf2psxexe [--no-isa-check] [--stack ADDR] [--region TEXT] in.elf out.exe
//   elf2psxexe [--no-isa-check] --rom BASE SIZE in.elf out.rom
//
// The image spans the loadable segments from the lowest to the highest file
// byte, padded to a multiple of 2,048; trailing zero-fill (bss) is recorded in
// the header's memfill fields. A ROM image is exactly SIZE bytes holding every
// segment at its load address minus BASE, zeros elsewhere; a segment outside
// it is an error. Every executable section is checked for
// instructions outside MIPS I, because the cross compiler's default target is
// a later architecture the console's CPU cannot run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

uint32_t rd32(const std::vector<uint8_t>& b, size_t o)
{
    return (uint32_t)b[o] | (uint32_t)b[o + 1] << 8 | (uint32_t)b[o + 2] << 16 | (uint32_t)b[o + 3] << 24;
}
uint16_t rd16(const std::vector<uint8_t>& b, size_t o) { return (uint16_t)(b[o] | b[o + 1] << 8); }
void wr32(std::vector<uint8_t>& b, size_t o, uint32_t v)
{
    for (int i = 0; i < 4; i++) b[o + i] = (uint8_t)(v >> (8 * i));
}

[[noreturn]] void die(const std::string& msg)
{
    std::fprintf(stderr, "elf2psxexe: %s\n", msg.c_str());
    std::exit(1);
}

// Returns a description of the first non-MIPS-I encoding, or empty when the word is MIPS I.
std::string non_mips1(uint32_t w)
{
    const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, fn = w & 63;
    switch (op) {
    case 0x00: { // SPECIAL
        static const bool ok[64] = {
            1,0,1,1,1,0,1,1, 1,1,0,0,1,1,0,0, 1,1,1,1,0,0,0,0, 1,1,1,1,0,0,0,0,
            1,1,1,1,1,1,1,1, 0,0,1,1,0,0,0,0, 0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0};
        return ok[fn] ? "" : "SPECIAL function " + std::to_string(fn);
    }
    case 0x01: // REGIMM: BLTZ, BGEZ, BLTZAL, BGEZAL
        return (rt == 0 || rt == 1 || rt == 0x10 || rt == 0x11) ? "" : "REGIMM rt " + std::to_string(rt);
    case 0x10: case 0x12: // COP0, COP2
        return "";
    case 0x11: case 0x13:
        return "coprocessor " + std::to_string(op - 0x10);
    case 0x14: case 0x15: case 0x16: case 0x17:
        return "branch-likely";
    case 0x18: case 0x19: case 0x1A: case 0x1B: case 0x1C: case 0x1D: case 0x1E: case 0x1F:
        return "opcode " + std::to_string(op) + " (MIPS II or later)";
    case 0x27: case 0x2C: case 0x2D: case 0x2F:
        return "opcode " + std::to_string(op);
    case 0x30: case 0x31: case 0x33: case 0x34: case 0x35: case 0x36: case 0x37:
    case 0x38: case 0x39: case 0x3B: case 0x3C: case 0x3D: case 0x3E: case 0x3F:
        return "opcode " + std::to_string(op) + " (not LWC2/SWC2)";
    default:
        (void)rs;
        return "";
    }
}

} // namespace

int main(int argc, char** argv)
{
    bool isa_check = true;
    uint32_t stack = 0x801FFF00u;
    std::string region = "Sony Computer Entertainment Inc. for North America area";
    bool rom = false;
    uint32_t rom_base = 0, rom_size = 0;
    std::vector<std::string> pos;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--no-isa-check") isa_check = false;
        else if (a == "--rom" && i + 2 < argc) {
            rom = true;
            rom_base = (uint32_t)std::strtoul(argv[++i], nullptr, 0);
            rom_size = (uint32_t)std::strtoul(argv[++i], nullptr, 0);
        }
        else if (a == "--stack" && i + 1 < argc) stack = (uint32_t)std::strtoul(argv[++i], nullptr, 0);
        else if (a == "--region" && i + 1 < argc) region = argv[++i];
        else pos.push_back(a);
    }
    if (pos.size() != 2)
        die("usage: elf2psxexe [--no-isa-check] [--stack ADDR] [--region TEXT] in.elf out.exe\n"
            "       elf2psxexe [--no-isa-check] --rom BASE SIZE in.elf out.rom");
    if (rom && rom_size == 0) die("--rom needs a non-zero size");

    std::ifstream in(pos[0], std::ios::binary);
    if (!in) die("cannot open " + pos[0]);
    std::vector<uint8_t> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (elf.size() < 52 || std::memcmp(elf.data(), "\x7f" "ELF", 4) != 0) die(pos[0] + ": not an ELF file");
    if (elf[4] != 1 || elf[5] != 1 || rd16(elf, 18) != 8) die(pos[0] + ": not a 32-bit little-endian MIPS ELF");

    const uint32_t entry = rd32(elf, 24), phoff = rd32(elf, 28), shoff = rd32(elf, 32);
    const uint16_t phentsize = rd16(elf, 42), phnum = rd16(elf, 44);
    const uint16_t shentsize = rd16(elf, 46), shnum = rd16(elf, 48), shstrndx = rd16(elf, 50);
    auto need = [&](size_t off, size_t len) {
        if (off > elf.size() || len > elf.size() - off) die(pos[0] + ": truncated ELF");
    };
    need(phoff, (size_t)phentsize * phnum);
    need(shoff, (size_t)shentsize * shnum);

    // Image bounds from the loadable segments.
    uint32_t lo = 0xFFFFFFFFu, file_hi = 0, mem_hi = 0;
    struct Seg { uint32_t off, vaddr, paddr, filesz; };
    std::vector<Seg> segs;
    for (unsigned i = 0; i < phnum; i++) {
        const size_t p = phoff + (size_t)i * phentsize;
        if (rd32(elf, p) != 1 /* PT_LOAD */) continue;
        Seg s{rd32(elf, p + 4), rd32(elf, p + 8), rd32(elf, p + 12), rd32(elf, p + 16)};
        const uint32_t memsz = rd32(elf, p + 20);
        if (memsz == 0) continue;
        need(s.off, s.filesz);
        lo = std::min(lo, s.vaddr);
        if (s.filesz) file_hi = std::max(file_hi, s.vaddr + s.filesz);
        mem_hi = std::max(mem_hi, s.vaddr + memsz);
        segs.push_back(s);
    }
    if (segs.empty()) die(pos[0] + ": no loadable segment");
    if (file_hi < lo) file_hi = lo;
    const uint32_t t_size = ((file_hi - lo) + 0x7FF) & ~0x7FFu;
    std::vector<uint8_t> out(0x800 + (size_t)t_size, 0);
    for (const Seg& s : segs)
        if (s.filesz) std::memcpy(&out[0x800 + (s.vaddr - lo)], &elf[s.off], s.filesz);

    // Section scan: ISA check of executable sections, and the _gp symbol.
    uint32_t gp = 0;
    const size_t strtab_hdr = shoff + (size_t)shstrndx * shentsize;
    for (unsigned i = 0; i < shnum; i++) {
        const size_t sh = shoff + (size_t)i * shentsize;
        const uint32_t type = rd32(elf, sh + 4), flags = rd32(elf, sh + 8), addr = rd32(elf, sh + 12);
        const uint32_t off = rd32(elf, sh + 16), size = rd32(elf, sh + 20), link = rd32(elf, sh + 24);
        if (type == 1 /* PROGBITS */ && (flags & 4 /* EXECINSTR */) && isa_check) {
            need(off, size);
            for (uint32_t k = 0; k + 4 <= size; k += 4) {
                const uint32_t w = rd32(elf, off + k);
                const std::string bad = non_mips1(w);
                if (!bad.empty()) {
                    char buf[160];
                    std::snprintf(buf, sizeof buf, "%s: instruction 0x%08X at 0x%08X is not MIPS I (%s)",
                                  pos[0].c_str(), w, addr + k, bad.c_str());
                    die(buf);
                }
            }
        }
        if (type == 2 /* SYMTAB */) {
            const size_t strsh = shoff + (size_t)link * shentsize;
            need(strsh, shentsize);
            const uint32_t stroff = rd32(elf, strsh + 16), strsize = rd32(elf, strsh + 20);
            need(off, size);
            need(stroff, strsize);
            for (uint32_t k = 0; k + 16 <= size; k += 16) {
                const uint32_t name = rd32(elf, off + k);
                if (name < strsize && std::strcmp((const char*)&elf[stroff + name], "_gp") == 0)
                    gp = rd32(elf, off + k + 4);
            }
        }
    }
    (void)strtab_hdr;

    if (rom) {
        // Segments sit at their load address: code that the ROM copies to RAM
        // before running it is stored at its ROM copy.
        std::vector<uint8_t> img(rom_size, 0);
        for (const Seg& s : segs) {
            if (!s.filesz) continue;
            if (s.paddr < rom_base || (uint64_t)s.paddr - rom_base + s.filesz > rom_size) {
                char buf[160];
                std::snprintf(buf, sizeof buf, "%s: segment at 0x%08X (+0x%X) lies outside the ROM [0x%08X, +0x%X)",
                              pos[0].c_str(), s.paddr, s.filesz, rom_base, rom_size);
                die(buf);
            }
            std::memcpy(&img[s.paddr - rom_base], &elf[s.off], s.filesz);
        }
        std::ofstream o(pos[1], std::ios::binary | std::ios::trunc);
        if (!o.write((const char*)img.data(), (std::streamsize)img.size())) die("cannot write " + pos[1]);
        return 0;
    }

    std::memcpy(&out[0], "PS-X EXE", 8);
    wr32(out, 0x10, entry);
    wr32(out, 0x14, gp);
    wr32(out, 0x18, lo);
    wr32(out, 0x1C, t_size);
    const uint32_t fill_lo = lo + t_size;
    if (mem_hi > fill_lo) {
        wr32(out, 0x28, fill_lo);
        wr32(out, 0x2C, mem_hi - fill_lo);
    }
    wr32(out, 0x30, stack);
    std::memcpy(&out[0x4C], region.data(), std::min<size_t>(region.size(), 0x800 - 0x4C - 1));

    std::ofstream o(pos[1], std::ios::binary | std::ios::trunc);
    if (!o.write((const char*)out.data(), (std::streamsize)out.size())) die("cannot write " + pos[1]);
    return 0;
}
