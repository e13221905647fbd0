/*
 * Feeds small TOML texts to load_bios_config and checks the profile that comes back or the exact
 * message of the error thrown. The fixture lays out a miniature project in a temporary directory,
 * with the profile one level below its root, and every text is written to that same file before
 * loading. Accepted texts are compared field by field, including the defaults for keys left out.
 * Refused ones are compared as whole strings, with the varying path replaced by a placeholder.
 */
#include "config/bios_profile.h"

#include "tests/kit/nested_toml.h"
#include "tests/kit/paths.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace QuarrinV4;

namespace {

// Builds the directory tree that the loader resolves paths against. load returns the profile, and
// error_of wraps it to turn a refusal into comparable text.
class BiosProfileFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Expected paths are built from root, so it is resolved here. A symbolic link in the
        // temporary directory's path would otherwise make equal locations compare as different.
        root = fs::weakly_canonical(tmp.path());
        // An empty CMakeLists.txt is enough here, as only its presence in the directory expected
        // as project_root matters.
        qtest::write_file((root / "CMakeLists.txt").string(), "");
        fs::create_directories(root / "profiles");
        file = root / "profiles" / "scph1001.toml";
    }

    BiosProfile load(const std::string& text)
    {
        qtest::write_file(file.string(), text);
        return load_bios_config(file);
    }

    // Returns the error message with the file path replaced by {path}, or a fixed text if the
    // profile loads. Only std::runtime_error is turned into text, so an exception of another kind
    // leaves the function and fails the test.
    std::string error_of(const std::string& text)
    {
        try {
            load(text);
        } catch (const std::runtime_error& e) {
            std::string msg = e.what();
            const std::string p = file.string();
            // A message can name the file more than once, as the nesting error does, so the search
            // repeats until no path is left. It ends because the placeholder does not contain the
            // path.
            for (size_t at; (at = msg.find(p)) != std::string::npos;) msg.replace(at, p.size(), "{path}");
            return msg;
        }
        return "(accepted)";
    }

    qtest::TempDir tmp;
    fs::path root, file;
};

// The smallest accepted profile is this text followed by kRec. Addresses and sizes are strings
// holding hex digits without a prefix, so a text_size of 80000 means 0x80000, or 512 KiB.
const std::string kProgram =
    "[program]\nname = \"SCPH-1001\"\nrom = \"bios/SCPH-1001.bin\"\nload_address = \"BFC00000\"\n"
    "text_size = \"80000\"\n";
const std::string kRec = "[recompiler]\nseeds = \"bios/seeds.txt\"\n";

} // namespace

TEST_F(BiosProfileFile, MinimalProfile)
{
    const BiosProfile p = load(kProgram + kRec);
    EXPECT_EQ(p.config_path, file);
    EXPECT_EQ(p.project_root, root);
    EXPECT_EQ(p.name, "SCPH-1001");
    EXPECT_EQ(p.rom_path, root / "bios/SCPH-1001.bin");
    EXPECT_EQ(p.load_address, 0xBFC00000u);
    // With no entry_pc in the text, the load address is used.
    EXPECT_EQ(p.entry_pc, 0xBFC00000u);
    EXPECT_EQ(p.text_size, 0x80000u);
    EXPECT_EQ(p.seeds, root / "bios/seeds.txt");
    EXPECT_EQ(p.out_dir, root / "generated");
    // Strict is on unless the profile turns it off, as the next test does.
    EXPECT_TRUE(p.strict);
    // Taken from the ROM's file name without its extension, not from the name field. The two
    // happen to agree here, and the OPENBIOS profile in the next test tells them apart.
    EXPECT_EQ(p.out_stem, "SCPH-1001");
    EXPECT_FALSE(p.redistributable);
    EXPECT_EQ(p.shell_entry_phys, 0u);
}

TEST_F(BiosProfileFile, TablesAndFallbacks)
{
    // The ROM is found by model in the bios folder.
    fs::create_directories(root / "bios");
    // The file differs from the configured bios/SCPH-1001.bin in letter case, so on a
    // case-sensitive file system the path as written does not exist. The loader must still settle
    // on this file.
    qtest::write_file((root / "bios" / "scph-1001.BIN").string(), "x");
    const BiosProfile p = load(
        "[game]\nname = \"G\"\nexe = \"bios/SCPH-1001.bin\"\nload_address = \"BFC00000\"\nentry_pc = \"BFC00100\"\n"
        "text_size = \"80000\"\nid = \"scph1001\"\n"
        "[program]\nname = \"P\"\nexe = \"bios/SCPH-1001.bin\"\nload_address = \"BFC00000\"\ntext_size = \"80000\"\n"
        "[image]\nsha256 = \"ab\"\nredistributable = true\n" +
        kRec +
        "strict = false\n"
        "[[recompiler.bios_vectors]]\nram_addr = \"A0\"\nindex_reg = 9\ntable_rom_addr = \"BFC10000\"\n"
        "table_count = 192\n"
        "[[recompiler.bios_aliases]]\nram_addr = \"80001000\"\ntarget_key = \"BFC02000\"\n"
        "[recompiler.address_model]\n"
        "[[recompiler.address_model.copy]]\nname = \"kernel\"\nrom_lo = \"BFC10000\"\nrom_hi = \"BFC18000\"\n"
        "ram_lo = \"500\"\nruntime_base = \"500\"\ndispatch_key = \"ram\"\nkernel_bless = true\n"
        "[[recompiler.install_slots]]\nram_addr = \"80000080\"\n"
        "[[recompiler.install_slots]]\nram_addr = \"80000090\"\nlen = \"8\"\nresume = \"none\"\n"
        "[recompiler.runtime_exports]\nshell_entry_phys = \"30000\"\ndeliver_event_ret = \"1234\"\n");
    EXPECT_EQ(p.name, "P");  // [program] wins over [game]
    // The entry_pc of BFC00100 stands in [game] only. Getting the load address shows that
    // [program] replaces that table as a whole and is not filled up from it.
    EXPECT_EQ(p.entry_pc, 0xBFC00000u);
    EXPECT_EQ(p.rom_path, root / "bios" / "scph-1001.BIN");
    EXPECT_EQ(p.sha256, "ab");
    EXPECT_TRUE(p.redistributable);
    EXPECT_FALSE(p.strict);
    ASSERT_EQ(p.vectors.size(), 1u);
    EXPECT_EQ(p.vectors[0].index_reg, 9u);
    EXPECT_EQ(p.vectors[0].table_count, 192u);
    // A table_ram_addr that is left out reads as 0.
    EXPECT_EQ(p.vectors[0].table_ram_addr, 0u);
    ASSERT_EQ(p.aliases.size(), 1u);
    EXPECT_EQ(p.aliases[0].target_key, 0xBFC02000u);
    ASSERT_EQ(p.copies.size(), 1u);
    EXPECT_TRUE(p.copies[0].dispatch_from_ram);
    EXPECT_TRUE(p.copies[0].kernel_bless);
    ASSERT_EQ(p.install_slots.size(), 2u);
    // The first slot gives only its address and so shows the defaults, a length of 16 and a resume
    // of Jalr. The second sets both.
    EXPECT_EQ(p.install_slots[0].len, 16u);
    EXPECT_EQ(p.install_slots[0].resume, BiosSlotResume::Jalr);
    EXPECT_EQ(p.install_slots[1].len, 8u);
    EXPECT_EQ(p.install_slots[1].resume, BiosSlotResume::None);
    EXPECT_EQ(p.shell_entry_phys, 0x30000u);
    EXPECT_EQ(p.deliver_event_ret, 0x1234u);

    // [game] alone is read; an entry point given is kept.
    const BiosProfile g = load("[game]\nname = \"G\"\nrom = \"x/OPENBIOS.BIN\"\nload_address = \"BFC00000\"\n"
                               "entry_pc = \"BFC00100\"\ntext_size = \"80000\"\n" + kRec);
    EXPECT_EQ(g.name, "G");
    EXPECT_EQ(g.entry_pc, 0xBFC00100u);
    // No file exists at x/OPENBIOS.BIN, so the stem comes from the configured path and loading
    // does not need the ROM to be present.
    EXPECT_EQ(g.out_stem, "OPENBIOS");
}

TEST_F(BiosProfileFile, RefusedWithTheirMessages)
{
    // Complete except for dispatch_key, which each user appends: "RAM" is refused because the
    // match is case-sensitive, and "rom" is accepted.
    const std::string copy = "[[recompiler.address_model.copy]]\nname = \"k\"\nrom_lo = \"0\"\nrom_hi = \"1\"\n"
                             "ram_lo = \"0\"\nruntime_base = \"0\"\n";
    auto too_deep = [](const std::string& before) {
        const long line = 1 + std::count(before.begin(), before.end(), '\n');
        return "TOML syntax error in {path}: [error] toml::parse: arrays, tables and inline tables nested deeper than "
               "64 levels on line " + std::to_string(line) + " of {path}";
    };
    // Each text breaks one rule and keeps the rest valid, so the message can only come from that
    // rule. The messages are compared in full, which means that rewording one in the loader needs
    // the same change here.
    struct Case {
        std::string text, message;
    } const cases[] = {
        {kProgram + kRec + "[runtime]\nidle_skip = true\n",
         "{path}: a BIOS profile has no [runtime] block \xE2\x80\x94 it describes an image, not a preference. Runtime "
         "options belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is expressed by "
         "[recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, deliver_event_ret enables the "
         "kernel-call HLE tier.)"},
        {kRec, "{path}: missing [program] (or [game]) block"},
        {"[program]\nname = \"P\"\n" + kRec, "{path}: [program] missing 'rom' or 'exe' field"},
        {kProgram, "{path}: missing [recompiler] block"},
        {kProgram + "[recompiler]\nstrict = true\n", "{path}: [recompiler] missing 'seeds' field"},
        {kProgram + kRec + "[recompiler.address_model]\nnormalize_mask = \"FFFFFFFF\"\n",
         "{path}: address_model.normalize_mask must be 0x1FFFFFFF"},
        {kProgram + kRec + copy + "dispatch_key = \"RAM\"\n",
         "{path}: address_model.copy 'k': dispatch_key must be \"ram\" or \"rom\", got 'RAM'"},
        {kProgram + kRec + "[[recompiler.install_slots]]\nram_addr = \"80000080\"\nresume = \"jump\"\n",
         "{path}: install_slots 0x80000080: resume must be \"jalr\", \"fallthrough\" or \"none\", got 'jump'"},
        {"[program]\nname = \"P\"\nrom = \"r.bin\"\nload_address = \"q\"\ntext_size = \"1\"\n" + kRec,
         "config field 'program.load_address': expected hex string, got 'q' (stoul: no conversion)"},
        // Nested 10,000 deep, these overflowed the stack inside the TOML library.
        {kProgram + "a = " + qtest::nested_toml_array(qtest::kCrashingTomlDepth) + "\n" + kRec, too_deep(kProgram)},
        {kProgram + kRec + "b = " + qtest::nested_toml_table(qtest::kCrashingTomlDepth) + "\n", too_deep(kProgram + kRec)},
    };
    // The text is printed on failure because the message alone may not show which case it was.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
    // Accepted: the mask that is the only model there is, and a model without one.
    EXPECT_EQ(error_of(kProgram + kRec + "[recompiler.address_model]\nnormalize_mask = \"0x1FFFFFFF\"\n" + copy +
                       "dispatch_key = \"rom\"\n"),
              "(accepted)");
    EXPECT_EQ(error_of(kProgram + kRec + "[recompiler.address_model]\n"), "(accepted)");
    try {
        load_bios_config(root / "none.toml");
        // Reached only if the missing file was accepted. Without it the test would pass when
        // nothing is thrown.
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "config file not found: " + (root / "none.toml").string());
    }
    // Cutting at load_address also drops text_size behind it, while the [recompiler] block stays
    // valid. The wording is not checked, only that loading throws.
    EXPECT_ANY_THROW(load(kProgram.substr(0, kProgram.find("load_address")) + kRec));  // the library's error
}
