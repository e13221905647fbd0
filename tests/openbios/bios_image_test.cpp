// Our BIOS as the bundled image: the ROM file beside the program, the
// translated back end in the registry with the ROM's digests, the kernel and
// the shell where the descriptor and the dispatcher expect them, and the
// error screens of a boot that cannot go on.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "cdrom/crc32.h"
#include "cdrom/sha256.h"
#include "frontend/bios_select.h"
#include "runtime/dirty_ram.h"
#include "runtime/memory.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"
#include "tests/openbios/boot_support.h"


namespace {

std::string rom_bytes() { return qtest::read_file(qboot::kBiosBin); }

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

TEST(OpenBiosImage, TheBundledImageIsTheRomBesideTheProgram)
{
    const std::string rom = rom_bytes();
    EXPECT_EQ(rom.size(), 524288u);
    // build/bios/openbios.bin next to build/quarrin.
    const std::filesystem::path beside = std::filesystem::path(qtest::program_path()).parent_path() / "bios/openbios.bin";
    EXPECT_TRUE(std::filesystem::equivalent(beside, qboot::kBiosBin)) << beside;

    const PsxBiosBackend* b = psx_bios_bundled();
    ASSERT_EQ(b, &OpenBIOS_psx_bios_backend);
    EXPECT_EQ(psx_bios_find("OPENBIOS"), b);
    EXPECT_EQ(psx_bios_find("openbios"), nullptr);
    const PsxBiosImage& img = *b->image;
    EXPECT_STREQ(img.image_id, "OPENBIOS");
    EXPECT_EQ(img.bundled, 1u);
    EXPECT_EQ(img.size, 0x80000u);
    EXPECT_EQ(img.deliver_event_ret, 0u);  // no kernel-call tier on this image
    EXPECT_EQ(img.crc32, crc32_compute(rom.data(), rom.size()));
    uint32_t sum = 0;
    for (size_t i = 0; i < rom.size(); i += 4) sum += le32((const uint8_t*)rom.data() + i);
    EXPECT_EQ(img.image_wordsum, sum);
    uint8_t digest[32];
    psx_sha256_compute(rom.data(), rom.size(), digest);
    char hex[65];
    for (int i = 0; i < 32; i++) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_STREQ(img.sha256, hex);
    EXPECT_EQ(b->dispatch != nullptr && b->dispatch_call != nullptr, true);
    EXPECT_GT(b->kernel_body_count, 100u);
}

TEST(OpenBiosImage, TheDescriptorNamesTheKernelAndShellOfTheRom)
{
    qboot::ElfSection kernel, shell;
    ASSERT_TRUE(qboot::elf_section(qboot::kBiosElf, ".kernel", &kernel));
    ASSERT_TRUE(qboot::elf_section(qboot::kBiosElf, ".shell", &shell));
    const PsxBiosImage& img = *OpenBIOS_psx_bios_backend.image;
    EXPECT_EQ(img.kbless_ram_lo, 0x500u);
    EXPECT_EQ(kernel.addr, 0x80000500u);
    EXPECT_EQ(img.kbless_ram_hi, 0x500u + kernel.size);
    EXPECT_EQ(img.kbless_rom_off, kernel.load - 0xBFC00000u);
    EXPECT_EQ(img.shell_entry_phys, 0x30000u);
    EXPECT_EQ(shell.addr, 0x80030000u);
    // Every kernel body lies in the kernel's code.
    for (uint32_t i = 0; i < OpenBIOS_psx_bios_backend.kernel_body_count; i++) {
        const PsxBiosKernelBody& k = OpenBIOS_psx_bios_backend.kernel_bodies[i];
        ASSERT_TRUE(k.body_start >= img.kbless_ram_lo && k.body_end <= img.kbless_ram_hi && k.body_start <= k.entry &&
                    k.entry < k.body_end)
            << "body " << i;
    }
}

TEST(OpenBiosImage, TheFileBesideTheProgramIsIdentifiedAsTheBundledImage)
{
    uint32_t crc = 0;
    uint64_t len = 0;
    EXPECT_EQ(bios_backend_for_file(qboot::kBiosBin, &crc, &len), &OpenBIOS_psx_bios_backend);
    EXPECT_EQ(len, 524288u);
    EXPECT_EQ(crc, OpenBIOS_psx_bios_backend.image->crc32);
    qtest::TempDir dir;
    std::string rom = rom_bytes();
    rom[0x1234] ^= 1;
    qtest::write_file(dir.file("other.bin"), rom);
    EXPECT_EQ(bios_backend_for_file(dir.file("other.bin")), nullptr);
}

// After a few frames of boot the kernel and the shell are in RAM byte for
// byte as in the ROM, and the vectors are the forms the dispatcher and the
// exception entry decode.
TEST(OpenBiosBoot, KernelAndShellLandWhereTheDescriptorSays)
{
    qboot::ElfSection shell;
    ASSERT_TRUE(qboot::elf_section(qboot::kBiosElf, ".shell", &shell));
    qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, qboot::demo_options());
    boot.run(10);
    const PsxBiosImage& img = *OpenBIOS_psx_bios_backend.image;
    const uint8_t* ram = memory_get_ram_ptr();
    const uint8_t* rom = memory_get_bios_ptr();
    EXPECT_EQ(std::memcmp(ram + img.kbless_ram_lo, rom + img.kbless_rom_off, img.kbless_ram_hi - img.kbless_ram_lo), 0);
    EXPECT_EQ(std::memcmp(ram + img.shell_entry_phys, rom + (shell.load - 0xBFC00000u), shell.size), 0);
    for (uint32_t i = 0; i < OpenBIOS_psx_bios_backend.kernel_body_count; i++)
        ASSERT_TRUE(psx_kernel_bless_dispatchable(OpenBIOS_psx_bios_backend.kernel_bodies[i].entry)) << i;

    // A0/B0/C0: lui t0 / addiu t0,t0 / jr t0 / nop into the kernel.
    for (uint32_t v : {0xA0u, 0xB0u, 0xC0u}) {
        const uint8_t* w = ram + v;
        EXPECT_EQ(le32(w) & 0xFFFF0000u, 0x3C080000u) << std::hex << v;
        EXPECT_EQ(le32(w + 4) & 0xFFFF0000u, 0x25080000u) << std::hex << v;
        EXPECT_EQ(le32(w + 8), 0x01000008u);
        EXPECT_EQ(le32(w + 12), 0u);
        const uint32_t target = (le32(w) << 16) + (uint32_t)(int32_t)(int16_t)le32(w + 4);
        EXPECT_GE(target & 0x1FFFFFFFu, img.kbless_ram_lo);
        EXPECT_LT(target & 0x1FFFFFFFu, img.kbless_ram_hi);
    }
    // The exception vector: lui k0 / addiu k0,k0 / jr k0 / nop.
    EXPECT_EQ(le32(ram + 0x80) & 0xFFFF0000u, 0x3C1A0000u);
    EXPECT_EQ(le32(ram + 0x84) & 0xFFFF0000u, 0x275A0000u);
    EXPECT_EQ(le32(ram + 0x88), 0x03400008u);
    // The table of tables points into the kernel heap.
    EXPECT_EQ(le32(ram + 0x124), 16u * 0x1Cu);
    EXPECT_EQ(le32(ram + 0x114), 4u * 0xC0u);
    EXPECT_EQ(le32(ram + 0x120) & 0xFFFFE000u, 0x8000E000u);
}

// Boots a disc (or none) and compares the screen some frames later.
void expect_error_screen(const std::string& disc, const std::string& golden)
{
    qtest::ConsoleBootOptions o;
    o.bios_path = qboot::kBiosBin;
    o.disc_path = disc;
    qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, o);
    boot.run(150);
    EXPECT_TRUE(qboot::matches_golden(qtest::ConsoleBoot::picture(), golden));
}

TEST(OpenBiosBoot, NoDiscShowsTheErrorScreen) { expect_error_screen("", "no_disc"); }

TEST(OpenBiosBoot, DiscWithoutItsBootFileShowsTheErrorScreen)
{
    qtest::TempDir dir;
    qtest::disc::IsoBuilder iso;
    iso.add_file("SYSTEM.CNF", qtest::disc::system_cnf("QRIN_404.04"));
    iso.set_min_sectors(300);
    qtest::write_file(dir.file("d.bin"), qtest::disc::encode_mode2_form1(iso.build(), 0));
    qtest::write_file(dir.file("d.cue"), qtest::disc::cue_text({{"d.bin", {qtest::disc::CueTrackSpec{1, "MODE2/2352"}}}}));
    expect_error_screen(dir.file("d.cue"), "no_boot_file");
}

// An executable whose image would land on the kernel is refused before any
// of it is read into RAM.
TEST(OpenBiosBoot, ExecutableOverTheKernelIsRefused)
{
    qtest::TempDir dir;
    std::string exe(0x800 + 0x800, '\0');
    std::memcpy(&exe[0], "PS-X EXE", 8);
    auto put = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++) exe[off + i] = (char)(v >> (8 * i));
    };
    put(0x10, 0x80000600u);  // pc0
    put(0x18, 0x80000500u);  // t_addr: the kernel
    put(0x1C, 0x800u);       // t_size
    for (size_t i = 0x800; i < exe.size(); i++) exe[i] = (char)0xEE;
    qtest::disc::IsoBuilder iso;
    iso.add_file("SYSTEM.CNF", qtest::disc::system_cnf("QRIN_666.66"));
    iso.add_file("QRIN_666.66", exe);
    iso.set_min_sectors(300);
    qtest::write_file(dir.file("d.bin"), qtest::disc::encode_mode2_form1(iso.build(), 0));
    qtest::write_file(dir.file("d.cue"), qtest::disc::cue_text({{"d.bin", {qtest::disc::CueTrackSpec{1, "MODE2/2352"}}}}));
    const PsxBiosImage& img = *OpenBIOS_psx_bios_backend.image;
    expect_error_screen(dir.file("d.cue"), "bad_executable");
    EXPECT_EQ(std::memcmp(memory_get_ram_ptr() + img.kbless_ram_lo, memory_get_bios_ptr() + img.kbless_rom_off,
                          img.kbless_ram_hi - img.kbless_ram_lo),
              0);
}

}  // namespace
