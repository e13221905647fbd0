// The guest-program kit: a C program built with the cross compiler and packed
// by elf2psxexe carries a well-formed PS-X EXE header.
#include <cstdint>
#include <cstring>

#include "tests/kit/paths.h"

namespace {

uint32_t word_at(const std::string& b, size_t off)
{
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

TEST(PsxExePack, HeaderFieldsOfAGuestProgram)
{
    const std::string exe = qtest::read_file(qtest::guest_path("probe_sum.exe"));
    ASSERT_GE(exe.size(), 0x800u + 0x800u);
    EXPECT_EQ(exe.substr(0, 8), "PS-X EXE");
    const uint32_t pc0 = word_at(exe, 0x10), gp0 = word_at(exe, 0x14);
    const uint32_t t_addr = word_at(exe, 0x18), t_size = word_at(exe, 0x1C);
    EXPECT_EQ(t_addr, 0x80010000u);
    EXPECT_EQ(pc0, 0x80010000u) << "crt0 is linked first";
    EXPECT_EQ(t_size % 0x800, 0u);
    EXPECT_EQ(exe.size(), 0x800u + t_size);
    EXPECT_NE(gp0, 0u);
    EXPECT_EQ(word_at(exe, 0x30), 0x801FFF00u);
    EXPECT_EQ(std::string(exe.data() + 0x4C), "Sony Computer Entertainment Inc. for North America area");
    // The first instruction is crt0's stack adjustment: addiu sp, sp, -8.
    EXPECT_EQ(word_at(exe, 0x800), 0x27BDFFF8u);
}

TEST(PsxExePack, RejectsInstructionsOutsideMipsI)
{
    // A minimal ELF is easier to make with the real toolchain: the packer must
    // refuse a MIPS32 "mul" (SPECIAL2) in an executable section.
    qtest::TempDir dir;
    qtest::write_file(dir.file("bad.s"), ".set noreorder\n.text\n.globl _start\n_start:\nmul $2,$3,$4\njr $31\nnop\n");
    auto cc = qtest::run_program("/usr/bin/mipsel-linux-gnu-gcc",
                                 {"-march=mips32", "-mno-abicalls", "-fno-pic", "-c", dir.file("bad.s"), "-o", dir.file("bad.o")});
    if (cc.status != 0) GTEST_SKIP() << "no cross assembler: " << cc.output;
    auto ld = qtest::run_program("/usr/bin/mipsel-linux-gnu-ld",
                                 {"-EL", "-T", qtest::source_dir() + "/guest/psx.ld", "-o", dir.file("bad.elf"), dir.file("bad.o")});
    ASSERT_EQ(ld.status, 0) << ld.output;
    auto pack = qtest::run_program(qtest::tool_path("elf2psxexe"), {dir.file("bad.elf"), dir.file("bad.exe")});
    EXPECT_EQ(pack.status, 1);
    EXPECT_NE(pack.output.find("is not MIPS I"), std::string::npos) << pack.output;
}

}  // namespace
