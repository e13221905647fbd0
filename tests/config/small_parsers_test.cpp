/*
 * Checks small conversion functions one by one, mostly with tables of inputs and expected results:
 * hex numbers, output names, pad modes, MIPS instruction words and host paths. The folder search
 * and the relative-path tests work on real temporary directories because their results depend on
 * what exists on disk. The tests share no state of their own, but one changes the process's
 * current directory and has to put it back.
 */
#include "config/host_path.h"
#include "config/small_parsers.h"

#include "tests/kit/paths.h"

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace QuarrinV4;

namespace {

// Catches runtime_error alone. The exceptions std::stoul throws derive from logic_error, so one
// that escaped parse_hex untranslated would fail the test instead of being taken for the labelled
// message.
std::string hex_error_text(const std::string& text, const std::string& label = "game.load_address")
{
    try {
        parse_hex(text, label);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace

TEST(ParseHex, AcceptsTheStrtoulForms)
{
    // Leading blanks, a sign and trailing text are tolerated. "0x" gives 0 because the zero is a
    // valid number and the x is left over. A minus sign wraps in 32 bits, so -0x10 becomes
    // 0xFFFFFFF0. Length does not matter, only value: the 17-character entry is 0x80010000 with
    // leading zeros.
    struct Case {
        const char* text;
        uint32_t want;
    } cases[] = {
        {"80010000", 0x80010000u}, {"0x80010000", 0x80010000u}, {"0X80010000", 0x80010000u},
        {" 80010000 trailing", 0x80010000u}, {"\t0x1fz", 0x1Fu}, {"+10", 0x10u},
        {"-1", 0xFFFFFFFFu}, {"-0x10", 0xFFFFFFF0u}, {"FFFFFFFF", 0xFFFFFFFFu},
        {"00000000080010000", 0x80010000u}, {"0x", 0u}, {"0xg", 0u},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_hex(c.text, "x"), c.want) << c.text;
}

TEST(ParseHex, RefusesWithLabelAndReason)
{
    EXPECT_EQ(hex_error_text(""),
              "config field 'game.load_address': expected hex string, got '' (stoul: no conversion)");
    EXPECT_EQ(hex_error_text("zz", "widescreen.site"),
              "config field 'widescreen.site': expected hex string, got 'zz' (stoul: no conversion)");
    // A sign must touch its digits; with the blank between them there is no number to convert.
    EXPECT_EQ(hex_error_text("- 5"), "config field 'game.load_address': expected hex string, got '- 5' (stoul: no conversion)");
    // This is FFFFFFFF plus one. The limit is 32 bits even on hosts where unsigned long is wider
    // and stoul itself would accept it.
    EXPECT_EQ(hex_error_text("100000000"),
              "config field 'game.load_address': expected hex string, got '100000000' (stoul: out of range)");
    EXPECT_EQ(hex_error_text("-100000000"),
              "config field 'game.load_address': expected hex string, got '-100000000' (stoul: out of range)");
}

TEST(DeriveOutStem, RemovesOneExecutableExtension)
{
    // The ending .45 is part of the name and not an executable extension, so it stays.
    EXPECT_EQ(derive_out_stem("SLUS_123.45"), "SLUS_123.45");
    EXPECT_EQ(derive_out_stem("main.exe"), "main");
    EXPECT_EQ(derive_out_stem("MAIN.EXE"), "MAIN");
    EXPECT_EQ(derive_out_stem("game.Bin"), "game");
    // One extension is taken off per call, so the inner .bin survives.
    EXPECT_EQ(derive_out_stem("game.bin.exe"), "game.bin");
    // The result can be empty. A caller that builds file names from it has to expect that.
    EXPECT_EQ(derive_out_stem(".exe"), "");
    EXPECT_EQ(derive_out_stem("exe"), "exe");
    EXPECT_EQ(derive_out_stem("game.iso"), "game.iso");
}

TEST(FindProjectRoot, NearestMarkerWithinEightDirectories)
{
    qtest::TempDir tmp;
    const fs::path root = tmp.path();
    fs::create_directories(root / "repo/.git");
    fs::path deep = root / "repo";
    // Builds repo/d1/d2/.../d8, which puts the last directory eight levels below the marker.
    for (int i = 1; i <= 8; ++i) deep /= "d" + std::to_string(i);
    fs::create_directories(deep);

    // File seven directories below the marker: its directory plus seven ancestors reach it.
    fs::path seven = root / "repo/d1/d2/d3/d4/d5/d6/d7";
    EXPECT_EQ(find_project_root(seven / "game.toml"), root / "repo");
    // Eight below: the eighth directory searched is d1, so the file's own directory comes back.
    EXPECT_EQ(find_project_root(deep / "game.toml"), deep);

    // The nearest marker of any kind wins; CMakeLists.txt as a plain file counts.
    qtest::write_file((root / "repo/d1/d2/CMakeLists.txt").string(), "");
    // From d8 the search reaches d2 as its seventh directory, within the limit, while .git is
    // still too far up.
    EXPECT_EQ(find_project_root(deep / "game.toml"), root / "repo/d1/d2");
}

TEST(FindProjectRoot, RelativePathIsTakenFromTheCurrentDirectory)
{
    qtest::TempDir tmp;
    fs::create_directories(fs::path(tmp.path()) / "p/sub");
    qtest::write_file(tmp.file("p/.gitignore"), "");
    // The current directory belongs to the whole process, so it is saved here and restored before
    // the check; otherwise later tests would start in the temporary folder.
    const fs::path old = fs::current_path();
    fs::current_path(tmp.path());
    const fs::path got = find_project_root("p/sub/game.toml");
    fs::current_path(old);
    // Both sides are made canonical because a temporary folder may be reached through a symbolic
    // link and then have two spellings.
    EXPECT_EQ(fs::weakly_canonical(got), fs::weakly_canonical(fs::path(tmp.path()) / "p"));
}

TEST(PadMode, NamesInAnyCase)
{
    EXPECT_EQ(pad_mode_from_string("DIGITAL", 1), 2);
    EXPECT_EQ(pad_mode_from_string("Analog", 2), 1);
    // "dualshock" is no pad mode, so the second argument comes back as the fallback.
    EXPECT_EQ(pad_mode_from_string("dualshock", 2), 2);
    EXPECT_EQ(pad_mode_from_string("", 1), 1);
    try {
        pad_mode_from_string("Hybrid", 1);
        ADD_FAILURE() << "hybrid accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod "
                               "policy, not a game.toml value. Use \"analog\" or \"digital\" here.");
    }
    // The user-settings variant turns hybrid into analog and does not throw. The fallback of 2
    // shows that the 1 is a deliberate mapping.
    EXPECT_EQ(pad_mode_from_settings_string("HYBRID", 2), 1);
    EXPECT_EQ(pad_mode_from_settings_string("digital", 1), 2);
    EXPECT_EQ(pad_mode_from_settings_string("other", 2), 2);
    EXPECT_STREQ(pad_mode_to_string(2), "digital");
    EXPECT_STREQ(pad_mode_to_string(1), "analog");
    EXPECT_STREQ(pad_mode_to_string(0), "analog");
}

TEST(DrawDistanceClampReads, SourceRegistersOfAluForms)
{
    // `reg` is the register asked about. In 0x24A50001 the rs field, bits 25 to 21, holds 5, so
    // register 5 is read. Numbers 0 and 32 must give false whatever the word contains.
    struct Case {
        uint32_t insn;
        unsigned reg;
        bool want;
    } cases[] = {
        {0x24A50001, 5, true},   // addiu a1, a1, 1
        {0x24A50001, 0, false},  // register 0 never counts
        {0x24A50001, 32, false},
        {0x3C050000, 5, false},  // lui: no source
        {0x00052080, 5, true},   // sll a0, a1, 2 reads rt
        {0x00A52080, 5, true},   // sll with rs field set still reads only rt
        {0x00A42080, 5, false},  // rs of a shift-immediate is not read
        {0x00A42004, 5, true},   // sllv a0, a0, a1 reads rs
        {0x00A42004, 4, true},   //   and rt
        {0x00A4102A, 4, true},   // slt v0, a1, a0
        {0x00A41018, 5, false},  // mult: not an ALU form here
        {0x8CA40000, 5, false},  // lw
        {0x38A40001, 5, true},   // xori (opcode 0x0E)
        {0x3CA40001, 5, false},  // opcode 0x0F is lui
        {0x1CA00001, 5, false},  // bgtz
    };
    for (const auto& c : cases) EXPECT_EQ(draw_distance_clamp_reads(c.insn, c.reg), c.want) << std::hex << c.insn;
}

TEST(HostPath, AbsoluteByHostRules)
{
    // A drive letter needs a separator after its colon: "C:name.cue" depends on the drive's
    // current folder. A single leading backslash is not enough, but a single forward slash is. Two
    // separators need a server name after them.
    struct Case {
        const char* text;
        bool want;
    } cases[] = {
        {"C:\\games\\x.cue", true}, {"c:/games", true}, {"C:name.cue", false}, {"C:", false},
        {"\\\\server\\share", true}, {"//server/share", true}, {"\\\\\\x", false}, {"\\\\", false},
        {"\\games", false}, {"/usr/games", true}, {"games/x.cue", false}, {"", false}, {"1:/x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(host_path_is_absolute(c.text), c.want) << c.text;
}

TEST(HostPath, ResolveAgainstBase)
{
    // A drive path overrides the base on any host, even where std::filesystem would treat "C:" as
    // an ordinary folder name.
    EXPECT_EQ(host_resolve("/base", "C:/x.bin"), fs::path("C:/x.bin"));
    EXPECT_EQ(host_resolve("/base", "/abs/x.bin"), fs::path("/abs/x.bin"));
    EXPECT_EQ(host_resolve("/base", "sub/x.bin"), fs::path("/base/sub/x.bin"));
    // A relative base is itself completed from the current directory, so the result is absolute.
    EXPECT_EQ(host_resolve("rel", "x.bin"), fs::current_path() / "rel/x.bin");
}

TEST(HostPath, RelativeToFolder)
{
    qtest::TempDir tmp;
    const fs::path dir = fs::weakly_canonical(tmp.path());
    fs::create_directories(dir / "games");
    EXPECT_EQ(relative_to_folder(dir / "games/x/bios.bin", dir / "games"), fs::path("x/bios.bin"));
    EXPECT_EQ(relative_to_folder(dir / "games", dir / "games"), fs::path("."));
    // A path outside the folder comes back whole and is not expressed with "..".
    EXPECT_EQ(relative_to_folder(dir / "other/bios.bin", dir / "games"), dir / "other/bios.bin");
    EXPECT_EQ(relative_to_folder("x/bios.bin", dir), fs::path("x/bios.bin"));
    EXPECT_EQ(relative_to_folder("", dir), fs::path(""));
    EXPECT_EQ(relative_to_folder(dir / "a", ""), dir / "a");
    // Through a symbolic link the canonical forms still match.
    fs::create_directory_symlink(dir / "games", dir / "link");
    EXPECT_EQ(relative_to_folder(dir / "link/y.cue", dir / "games"), fs::path("y.cue"));
}
