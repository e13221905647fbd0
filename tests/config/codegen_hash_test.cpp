/*
 * Checks the hash that overlay_codegen_config_hash derives from a game configuration. Each text is
 * written to a file, loaded and hashed, and where Python is installed the same file also goes
 * through the reference script, whose output must agree. The tests then compare hashes with each
 * other: reordered lists, repeated entries and address aliases must give the same value, while
 * changed contents must not. One test builds the expected value by hand with ConfigHash, which
 * needs neither the reader nor the script.
 */
#include "config/codegen_hash.h"
#include "config/game_config.h"

#include "tests/kit/paths.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace QuarrinV4;

namespace {

// The reference comparison depends on this interpreter. If it is absent, hash_of still returns the
// C++ value and the other checks run.
const char* const kPython = "/usr/bin/python3";

// The text ends inside [recompiler], so keys appended directly to it belong to that table until
// the next header.
const std::string kBase =
    "[game]\nname = \"T\"\nexe = \"main.exe\"\nload_address = \"80010000\"\ntext_size = \"1000\"\n"
    "[recompiler]\nseeds = \"s\"\n";

// A configuration that touches every step of the hash; {A} and {B} are swapped
// between the two orders the tests compare.
std::string rich(bool reordered, const std::string& extra_rec = "", const std::string& extra_cull = "")
{
    // Joins two table entries in either order. Both orders hold the same entries, so their hashes
    // can be required to match.
    auto pick = [&](const std::string& a, const std::string& b) { return reordered ? b + a : a + b; };
    // The position of the extra text matters. extra_rec goes in before the first patch header and
    // so lands in [recompiler], and extra_cull lands in [widescreen.cull] before its nested tables
    // begin. The reordered form also lists 80012000 twice in mod_function_entry_funcs, which tests
    // that repeats are dropped there.
    return kBase +
           "hot_funcs = [\"80011000\"]\nload_charge_batch = true\n"
           "mod_function_entry_funcs = " +
           std::string(reordered ? "[\"80012000\", \"80011000\", \"80012000\"]" : "[\"80011000\", \"80012000\"]") +
           "\nmod_instruction_sites = [\"80013000\"]\n" + extra_rec +
           pick("[[recompiler.patch]]\nid = \"a\"\naddress = \"80012340\"\nexpected = \"1\"\nreplacement = \"2\"\n",
                "[[recompiler.patch]]\nid = \"b\"\naddress = \"80012344\"\nexpected = \"3\"\nreplacement = \"4\"\n") +
           "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"projection\"\n"
           "local_viewport_width_sites = [\"80014000\"]\n"
           "[widescreen]\nsprite_tag_funcs = " +
           std::string(reordered ? "[\"80015004\", \"80015000\"]" : "[\"80015000\", \"80015004\"]") +
           "\nsprite_anchor_addr = \"80016000\"\n" +
           pick("[[widescreen.signed_x_bound]]\naddress = \"80017000\"\nexpected = \"3C01FFC0\"\n",
                "[[widescreen.signed_x_bound]]\naddress = \"80017004\"\nexpected = \"24020140\"\n") +
           "[widescreen.cull]\nbias_sites = [\"1\", \"2\"]\nbias_lower_sites = [\"3\"]\nrange_sites = [\"4\"]\n"
           "a1_sites = [\"5\"]\nbgez_sites = [\"6\"]\nclip_edge_x_load_sites = [\"7\"]\nguard_pixels = 12\n"
           "activation_guard_pixels = 3\nauto_backdrop = true\nscreen_w_imms = [\"140\", \"100\"]\n" +
           extra_cull +
           pick("[[widescreen.cull.masked_reject]]\naddress = \"80018000\"\nexpected = \"14400003\"\n"
                "reject_mask = \"1\"\n",
                "[[widescreen.cull.masked_reject]]\naddress = \"80018004\"\nexpected = \"14400003\"\n"
                "reject_mask = \"2\"\n") +
           pick("[[widescreen.cull.keep]]\naddress = \"80019000\"\nexpected = \"0043082A\"\nresult = 1\n",
                "[[widescreen.cull.keep]]\naddress = \"80019004\"\nexpected = \"28410140\"\nresult = 0\n") +
           pick("[[widescreen.cull.scale]]\naddress = \"8001A000\"\nexpected = \"0043082A\"\noperand = \"rt\"\n"
                "half_extent = 160\n",
                "[[widescreen.cull.scale]]\naddress = \"8001A004\"\nexpected = \"0043082B\"\noperand = \"rs\"\n"
                "half_extent = 120\n") +
           pick("[[widescreen.cull.angle]]\naddress = \"8001B000\"\nexpected = \"240203FF\"\n",
                "[[widescreen.cull.angle]]\naddress = \"8001B004\"\nexpected = \"20020001\"\n") +
           "[widescreen.cull.aspect_cone]\nforward_addr = \"800A0000\"\nobject_type_offset = 8\nobject_reg = 16\n"
           "x_reg = 4\nz_reg = 5\ny_reg = 6\nhysteresis_pixels = 2\nqueue_reserve = 1\n"
           "queue_count_addrs = [\"800B0000\", \"800B0002\", \"800B0004\"]\nqueue_capacities = [10, 20, 30]\n"
           "queue_type_masks = [\"1\", \"2\", \"4\"]\n" +
           pick("[[widescreen.cull.aspect_cone.sites]]\naddress = \"8001C000\"\nexpected = \"28820200\"\n",
                "[[widescreen.cull.aspect_cone.sites]]\naddress = \"8001C004\"\nexpected = \"0082102A\"\n"
                "cosine_threshold = 9\nx_reg = 7\nqueue_guard = false\n") +
           "[widescreen.bg2d]\ninit_func = \"8001D000\"\n"
           "[widescreen.backdrop]\nx_sites = [\"8001E000\"]\nunsquash_funcs = [\"8001E004\"]\n";
}

// Loads and hashes configuration texts, comparing each with the reference script on the way. The
// count of such comparisons lets a test tell a full check from one made without Python.
class CodegenHash : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(fs::path(tmp.path()) / ".git"); }

    // Returns the C++ hash even if the reference disagrees, since EXPECT only records the failure.
    // Every test that calls this is therefore also a check against the script.
    uint32_t hash_of(const std::string& text)
    {
        // A new file name for each call keeps the earlier configurations in place, so one test can
        // hash several.
        const std::string file = tmp.file("game" + std::to_string(n_++) + ".toml");
        qtest::write_file(file, text);
        const uint32_t h = overlay_codegen_config_hash(load_game_config(file));
        if (fs::exists(kPython)) {
            const qtest::RunResult r =
                qtest::run_program(kPython, {qtest::source_dir() + "/tools/recompiler/qrecomp/codegen_hash.py", file});
            char want[16];
            // The script prints 0x, eight uppercase hex digits and a newline, 11 characters in
            // all, and the comparison includes the newline.
            std::snprintf(want, sizeof want, "0x%08X\n", h);
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(r.output, want) << "reference disagrees for:\n" << text;
            ++reference_checks;
        }
        return h;
    }

    qtest::TempDir tmp;
    int reference_checks = 0;

private:
    int n_ = 0;
};

} // namespace

TEST_F(CodegenHash, EmptyConfigurationFeedsOnlyTheAlwaysSteps)
{
    // Built here from the byte rules, step by step, without the reader.
    ConfigHash h;
    // Empty lists are still fed under their labels. Leaving one out here would give a different
    // sequence from the one the configuration hash uses.
    for (const char* l : {"sprite_tag_funcs", "mod_function_entry_funcs", "cull_bias", "cull_range", "cull_a1",
                          "cull_screen_x", "cull_slti", "cull_slti_lower", "cull_bltz", "cull_negsub", "cull_vxrange",
                          "cull_depth", "cull_plane_nx", "cull_xclip_load", "cull_nclip_keep", "cull_nclip_exact",
                          "cull_branch_keep"})
        h.words(l, {});
    // These two lists are not empty even though the configuration sets nothing: the built-in
    // values 321 and 320 here, and 224 and 241 in the next, are part of every default hash.
    h.words("cull_w_imms", {0x141, 0x140});
    h.words("cull_h_imms", {0xE0, 0xF1});
    h.words("backdrop_x", {});
    h.words("backdrop_unsquash", {});
    h.label("flags");
    // The flags are bare words after one label, with no count, unlike the tables below, which feed
    // a count of 0 when they have no entries.
    for (int i = 0; i < 5; ++i) h.word(0);
    for (const char* l : {"signed_x_bounds", "cull_keep", "cull_angle", "aspect_cone"}) {
        h.label(l);
        h.count(0);
    }
    // Settings that are unset still feed a zero word each, so the number of words has to match
    // exactly.
    for (int i = 0; i < 17; ++i) h.word(0);
    h.label("instruction_patches");
    h.count(0);
    h.label("load_charge_batch");
    h.flag(false);
    // A count of zero follows the flag although batching is off, so it belongs to the steps that
    // are fed regardless.
    h.count(0);
    EXPECT_EQ(hash_of(kBase), h.value());
}

TEST_F(CodegenHash, MatchesTheReferenceAndIgnoresOrderAndRepeats)
{
    // Serves as the baseline: the reordered text must match it, and the texts with one more key
    // must differ.
    const uint32_t a = hash_of(rich(false));
    EXPECT_EQ(hash_of(rich(true)), a);
    // Guards against a hash that ignores the added tables, which would satisfy the order check
    // above without proving anything.
    EXPECT_NE(a, hash_of(kBase));
    // Every site table takes part.
    EXPECT_NE(hash_of(rich(false, "", "nclip_exact_sites = [\"9\"]\n")), a);
    // A single boolean is enough to change the hash.
    EXPECT_NE(hash_of(rich(false, "", "auto_screen_x = true\n")), a);
    // Comes last so that the order checks have already run. Skipping makes the missing reference
    // comparison visible in the test report.
    if (reference_checks == 0) GTEST_SKIP() << kPython << " is absent: checked for order only";
}

TEST_F(CodegenHash, SegmentAliasesHashAlike)
{
    // Places one address in a patch and one in a masked reject, so that both tables are shown to
    // treat aliases alike.
    auto with = [&](const char* patch_addr, const char* reject_addr) {
        return hash_of(kBase + "[[recompiler.patch]]\nid = \"a\"\naddress = \"" + patch_addr +
                       "\"\nexpected = \"1\"\nreplacement = \"2\"\n[[widescreen.cull.masked_reject]]\naddress = \"" +
                       reject_addr + "\"\nexpected = \"14400003\"\nreject_mask = \"1\"\n");
    };
    // 80012340, 00012340 and A0012340 are the KSEG0, KUSEG and KSEG1 views of physical address
    // 0x12340. They differ only in the top three bits, so all must hash alike, while 80012344 is
    // the next instruction word and must not.
    const uint32_t kseg0 = with("80012340", "80018000");
    EXPECT_EQ(with("00012340", "00018000"), kseg0);
    EXPECT_EQ(with("A0012340", "A0018000"), kseg0);
    EXPECT_NE(with("80012344", "80018000"), kseg0);
}

TEST_F(CodegenHash, TheExceptionsToOrderIndependence)
{
    // Repeats in load_charge_batch_funcs count.
    EXPECT_NE(hash_of(rich(false, "load_charge_batch_funcs = [\"1\", \"1\"]\n")),
              hash_of(rich(false, "load_charge_batch_funcs = [\"1\"]\n")));
    // The clip-edge word takes the first screen_w_imms value when clip_edge_width is unset ...
    const std::string clip = "clip_edge_x_load_sites = [\"7\"]\n";
    // The site strings are hex, so the first value 140 is 320 in decimal. Swapping the list puts
    // 0x100, or 256, first and changes the clip-edge word. The plain integer clip_edge_width = 320
    // below names the same width as the unswapped list and restores the hash.
    const uint32_t first_140 = hash_of(kBase + "[widescreen.cull]\n" + clip + "screen_w_imms = [\"140\", \"100\"]\n");
    EXPECT_NE(hash_of(kBase + "[widescreen.cull]\n" + clip + "screen_w_imms = [\"100\", \"140\"]\n"), first_140);
    // ... so naming that same width explicitly changes nothing,
    EXPECT_EQ(hash_of(kBase + "[widescreen.cull]\n" + clip + "screen_w_imms = [\"140\", \"100\"]\n"
                      "clip_edge_width = 320\n"),
              first_140);
    // and without clip-edge sites neither the order nor the width is hashed.
    const uint32_t no_sites = hash_of(kBase + "[widescreen.cull]\nscreen_w_imms = [\"140\", \"100\"]\n");
    // Two changes are made at once, a swapped list and a width of 5. With no clip-edge sites to
    // use them, neither may alter the hash.
    EXPECT_EQ(hash_of(kBase + "[widescreen.cull]\nscreen_w_imms = [\"100\", \"140\"]\nclip_edge_width = 5\n"),
              no_sites);
}
