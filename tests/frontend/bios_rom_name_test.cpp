/*
 * Checks how a BIOS model token is taken from a file name, which names match it, and which file a
 * configured path resolves to. The resolve test adds files in rising order of precedence, so each
 * new file must displace the previous answer.
 */
#include "frontend/bios_rom_name.h"

#include "tests/kit/paths.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace QuarrinV4;

TEST(BiosRomName, ModelTokenAndMatch)
{
    EXPECT_EQ(bios_model_token("SCPH-1001.bin"), "1001");
    // Without a hyphen the whole stem, upper-cased, is the token.
    EXPECT_EQ(bios_model_token("scph1001.bin"), "SCPH1001");
    EXPECT_EQ(bios_model_token("bios/my-scph-7502.rom"), "7502");
    EXPECT_EQ(bios_model_token("odd-.bin"), "");
    EXPECT_TRUE(bios_name_matches("x/PSX-1001.ROM", "1001"));
    EXPECT_TRUE(bios_name_matches("scph-1001.Bin", "1001"));
    EXPECT_FALSE(bios_name_matches("scph-1001.img", "1001"));
    // The empty token of a name ending in a hyphen must match nothing, not even that same name.
    EXPECT_FALSE(bios_name_matches("odd-.bin", ""));
    EXPECT_FALSE(bios_name_matches("scph-10010.bin", "1001"));
}

TEST(BiosRomName, ResolveByModel)
{
    qtest::TempDir tmp;
    const fs::path dir = tmp.path();
    const fs::path wanted = dir / "bios" / "SCPH-1001.bin";
    fs::create_directories(dir / "bios" / "bios");
    EXPECT_EQ(resolve_bios_rom(""), fs::path());
    EXPECT_EQ(resolve_bios_rom(wanted), wanted);  // nothing matches: unchanged

    qtest::write_file((dir / "bios" / "bios" / "SCPH-1001.bin").string(), "x");
    EXPECT_EQ(resolve_bios_rom(wanted), dir / "bios" / "bios" / "SCPH-1001.bin");
    qtest::write_file((dir / "bios" / "PSX-1001.rom").string(), "x");
    EXPECT_EQ(resolve_bios_rom(wanted), dir / "bios" / "PSX-1001.rom");  // the folder itself first
    // A folder with a matching name is not an image; the exact file wins when it exists.
    fs::create_directories(dir / "bios" / "other-1001.bin");
    qtest::write_file(wanted.string(), "x");
    EXPECT_EQ(resolve_bios_rom(wanted), wanted);
}
