/*
 * Checks how a game.toml file is read into a GameConfig: defaults, values taken from the
 * executable's header, accepted limits and the exact text of refusals. The fixture builds a
 * temporary project with a small executable in its root and the game file in cfg; a test hands it
 * TOML text, which is written to that file and loaded through load_game_config. Texts are built by
 * appending lines to base strings, so the table a key lands in depends on the base before it.
 * Refusals go through error_of, which turns the exception into a message free of the temporary
 * path.
 */
#include "config/game_config.h"

#include "tests/kit/nested_toml.h"
#include "tests/kit/paths.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace QuarrinV4;

namespace {

// Gives eight uppercase digits with no prefix, the form the site lists use: 0x80010000 + 4 becomes
// 80010004.
std::string hex8(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

// A PS-X EXE with the given header words and a zero payload of `text_size` bytes.
std::string make_exe(uint32_t pc, uint32_t load, uint32_t text_size, uint32_t stack)
{
    std::string b(2048 + text_size, '\0');
    std::memcpy(b.data(), "PS-X EXE", 8);
    // Stores a word with its low byte first, whatever the host's byte order: 0x80010100 at 0x10
    // becomes the bytes 00 01 01 80.
    auto put = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[off + i] = (char)(v >> (8 * i));
    };
    put(0x10, pc);
    put(0x18, load);
    put(0x1C, text_size);
    // A stack word of 0 counts as not given and leads to the default 0x801FFFF0, while 0x801FF000
    // is taken as it is.
    put(0x30, stack);
    return b;
}

// A project folder (marked by .git) with the game file one folder below it, so
// that project-relative resolution is visible.
class GameToml : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::weakly_canonical(tmp.path());
        fs::create_directories(root / ".git");
        fs::create_directories(root / "cfg");
        // The file sits in cfg while the .git folder and the executable sit in root. If paths were
        // resolved against the file's own folder, main.exe would become cfg/main.exe and the path
        // checks would fail.
        file = root / "cfg" / "game.toml";
        // The entry word lies 0x100 past the load address, so a test can tell whether entry_pc
        // came from the header or fell back to load_address. The size 0x1800 is not a whole number
        // of pages, which exercises the rounding.
        qtest::write_file((root / "main.exe").string(), make_exe(0x80010100, 0x80010000, 0x1800, 0));
    }

    GameConfig load(const std::string& text)
    {
        qtest::write_file(file.string(), text);
        return load_game_config(file);
    }

    // The reader's message for a file, with the file's path written as {path}.
    std::string error_of(const std::string& text)
    {
        // Only std::runtime_error is turned into text. An exception of another kind leaves this
        // method and fails the test instead of passing as a refusal.
        try {
            load(text);
        } catch (const std::runtime_error& e) {
            std::string msg = e.what();
            const std::string p = file.string();
            // Replaces each occurrence of the path. The loop ends because {path} does not itself
            // contain the path; messages that name no path pass through unchanged.
            for (size_t at; (at = msg.find(p)) != std::string::npos;) msg.replace(at, p.size(), "{path}");
            return msg;
        }
        return "(accepted)";
    }

    qtest::TempDir tmp;
    fs::path root;
    fs::path file;
};

// Leaves the layout keys out, so load address, entry, size and stack have to come from the
// executable's header. It ends inside [game]: text appended to it adds more [game] keys until
// another header opens.
const std::string kGame = "[game]\nname = \"Test\"\nexe = \"main.exe\"\n";
// These layout keys win over the header of main.exe: entry_pc is 0x80010000 here, not 0x80010100.
// The string must stay below kGame, since globals in one file are initialised in the order of
// their definitions.
const std::string kGameLaidOut = kGame +
                                 "load_address = \"80010000\"\nentry_pc = \"80010000\"\ntext_size = \"2000\"\n"
                                 "stack_base = \"801FFF00\"\n";
const std::string kRec = "[recompiler]\nseeds = \"seeds.txt\"\n";
// Smallest full base for cases about other tables. It ends inside [recompiler], so an appended key
// without a table header of its own becomes a [recompiler] key.
const std::string kMinimal = kGameLaidOut + kRec;

} // namespace

TEST_F(GameToml, MinimalFileTakesTheLayoutFromTheHeaderAndTheDefaults)
{
    const GameConfig c = load(kGame + kRec);
    EXPECT_EQ(c.config_path, file);
    EXPECT_EQ(c.project_root, root);
    EXPECT_EQ(c.exe_path, root / "main.exe");
    EXPECT_EQ(c.load_address, 0x80010000u);
    EXPECT_EQ(c.entry_pc, 0x80010100u);
    EXPECT_EQ(c.text_size, 0x2000u);  // 0x1800 rounded up to a page
    EXPECT_EQ(c.stack_base, 0x801FFFF0u);
    EXPECT_EQ(c.players, 1);
    EXPECT_EQ(c.seeds, root / "seeds.txt");
    EXPECT_EQ(c.out_dir, root / "generated");
    EXPECT_TRUE(c.strict);
    EXPECT_EQ(c.discovery, "whole-image");
    EXPECT_EQ(c.out_stem, "main");
    EXPECT_TRUE(c.bios_thunks.empty());
    EXPECT_FALSE(c.has_disc_crc);
    // Tables that are absent keep their defaults.
    EXPECT_TRUE(c.native_wide);
    EXPECT_TRUE(c.offer);
    EXPECT_FALSE(c.full_2d);
    // The defaults of these lists apply only when the key is absent. A file that gives an empty
    // list gets an empty list, which the widescreen test below checks.
    EXPECT_EQ(c.cull_screen_w_imms, (std::vector<uint32_t>{0x140, 0x141}));
    EXPECT_EQ(c.cull_screen_h_imms, (std::vector<uint32_t>{0xE0, 0xF1}));
    EXPECT_EQ(c.cull_clip_edge_width, 0u);
    EXPECT_EQ(c.cull_guard_pixels, 0);
    EXPECT_EQ(c.bg2d_layer_base, 0x800971F8u);
    EXPECT_EQ(c.bg2d_ring_base, 0x800A21B8u);
    EXPECT_EQ(c.bg2d_map_size_addr, 0x800CD338u);
    EXPECT_EQ(c.bg2d_layer_stride_addr, 0x8008EC10u);
    EXPECT_EQ(c.bg2d_ring_cols, 64u);
    EXPECT_EQ(c.bg2d_layer_count, 3u);
    EXPECT_EQ(c.bg2d_layer_struct_stride, 84u);
    EXPECT_EQ(c.bg2d_packet_cap, 1000u);
    EXPECT_TRUE(c.draw_distance_clamp_sites.empty());
}

TEST_F(GameToml, HeaderWordsAndRounding)
{
    // 0x2000 is already a whole number of 0x1000 pages and must not grow to 0x3000. The stack word
    // is set this time, so it replaces the default.
    qtest::write_file((root / "main.exe").string(), make_exe(0x80010000, 0x80010000, 0x2000, 0x801FF000));
    GameConfig c = load(kGame + kRec);
    EXPECT_EQ(c.text_size, 0x2000u);
    EXPECT_EQ(c.stack_base, 0x801FF000u);

    // One byte past 0x1800 still gives 0x2000: 0x1801 + 0xFFF is 0x2800, and clearing the low
    // twelve bits leaves 0x2000.
    qtest::write_file((root / "main.exe").string(), make_exe(0x80010000, 0x80010000, 0x1801, 0));
    EXPECT_EQ(load(kGame + kRec).text_size, 0x2000u);

    // Keys win over the header.
    c = load(kGame + "load_address = \"0x80020000\"\nstack_base = \"801FFF00\"\n" + kRec);
    // Moving the load address by a key does not move the entry: entry_pc has no key here, so it is
    // still the header's 0x80010000 and not the new 0x80020000. The value is accepted with a 0x
    // prefix as well as without.
    EXPECT_EQ(c.load_address, 0x80020000u);
    EXPECT_EQ(c.entry_pc, 0x80010000u);
    EXPECT_EQ(c.stack_base, 0x801FFF00u);
}

TEST_F(GameToml, UnreadableExecutable)
{
    // The file exists but has no PS-X EXE marker, so no word can be taken from it. The loader then
    // asks for load_address first, and for text_size once that is given; entry_pc falls back to
    // load_address and stack_base to its default, so neither is demanded.
    qtest::write_file((root / "main.exe").string(), "not an executable");
    EXPECT_EQ(error_of(kGame + kRec),
              "game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header");
    EXPECT_EQ(error_of(kGame + "load_address = \"80010000\"\n" + kRec),
              "game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header");
    const GameConfig c = load(kGame + "load_address = \"80030000\"\ntext_size = \"1000\"\n" + kRec);
    EXPECT_EQ(c.entry_pc, 0x80030000u);
    EXPECT_EQ(c.stack_base, 0x801FFFF0u);
}

TEST_F(GameToml, IdentityKeys)
{
    // With no [game] table, [program] is read in its place, and rom serves for exe. bin/GAME.EXE
    // does not exist, so load address and size are given as keys; without them the load would stop
    // at the missing layout.
    GameConfig c = load(
        "[program]\nname = \"P\"\nrom = \"bin/GAME.EXE\"\nload_address = \"80010000\"\ntext_size = \"1000\"\n"
        "id = \"SLUS_000.01\"\nregion = \"NTSC-U\"\nplayers = 2\n"
        "disc = \"d/one.cue\"\ndisc_crc = \"DEADBEEF\"\ndisc_sha1 = \"ABCDEF01\"\n" + kRec);
    EXPECT_EQ(c.name, "P");
    EXPECT_EQ(c.exe_path, root / "bin/GAME.EXE");
    EXPECT_EQ(c.out_stem, "GAME");
    EXPECT_EQ(c.id, "SLUS_000.01");
    EXPECT_EQ(c.players, 2);
    EXPECT_EQ(c.discs, (std::vector<fs::path>{root / "d/one.cue"}));
    EXPECT_TRUE(c.has_disc_crc);
    EXPECT_EQ(c.disc_crc, 0xDEADBEEFu);
    EXPECT_EQ(c.disc_sha1, "abcdef01");

    // [game] wins over [program]; exe over rom; discs over disc; absolute paths stay.
    c = load(kMinimal + "rom = \"other.bin\"\n" + "[program]\nname = \"Ignored\"\n");
    EXPECT_EQ(c.name, "Test");
    EXPECT_EQ(c.exe_path, root / "main.exe");
    c = load(kGameLaidOut + "discs = [\"a.cue\", \"/abs/b.cue\"]\ndisc = \"c.cue\"\n"
             "disc_serials = [\"SLUS-1\", \"\"]\n" + kRec +
             "out_stem = \"stem\"\nout_dir = \"/abs/out\"\nstrict = false\ndiscovery = \"reachable\"\n"
             "bios_config = \"bios/p.toml\"\n");
    EXPECT_EQ(c.discs, (std::vector<fs::path>{root / "a.cue", "/abs/b.cue"}));
    EXPECT_EQ(c.disc_serials, (std::vector<std::string>{"SLUS-1", ""}));
    EXPECT_EQ(c.out_stem, "stem");
    EXPECT_EQ(c.out_dir, fs::path("/abs/out"));
    EXPECT_FALSE(c.strict);
    EXPECT_EQ(c.discovery, "reachable");
    EXPECT_EQ(c.bios_config, root / "bios/p.toml");
}

TEST_F(GameToml, RecompilerListsAndPatches)
{
    // The keys up to the first [[recompiler.patch]] belong to [recompiler], because kMinimal ends
    // inside that table. They cannot be moved below a patch header, where they would become keys
    // of that patch.
    const GameConfig c = load(kMinimal +
                              "hot_funcs = [\"80011000\"]\nload_charge_batch = true\n"
                              "mod_instruction_sites = [\"807FFFFC\", \"00010000\"]\n"
                              "mod_function_entry_funcs = [\"80012000\", \"80012000\"]\n"
                              "[[recompiler.patch]]\nid = \"a\"\naddress = \"80012340\"\nexpected = \"0\"\n"
                              "replacement = \"24020001\"\nnote = \"why\"\n"
                              "[[recompiler.patch]]\nid = \"b\"\naddress = \"80012344\"\nexpected = \"1\"\n"
                              "replacement = \"2\"\n"
                              "[data_shards]\nfuncs = [\"80013000\"]\n[video]\noffer_vulkan = true\n");
    EXPECT_EQ(c.load_charge_batch_funcs, (std::vector<uint32_t>{0x80011000}));
    // 0x807FFFFC is the last word that is accepted, since 0x80800000 is refused below. The address
    // is stored as written: 0x00010000 does not gain the 0x80000000 segment bits.
    EXPECT_EQ(c.mod_instruction_sites, (std::vector<uint32_t>{0x807FFFFC, 0x00010000}));
    // The same address twice is accepted here and both entries are kept, unlike patches, where two
    // addresses that name the same word are refused.
    EXPECT_EQ(c.mod_function_entry_funcs, (std::vector<uint32_t>{0x80012000, 0x80012000}));
    ASSERT_EQ(c.patches.size(), 2u);
    EXPECT_EQ(c.patches[0].note, "why");
    EXPECT_EQ(c.patches[0].replacement, 0x24020001u);
    EXPECT_EQ(c.patches[1].note, "");
    EXPECT_EQ(c.data_shard_funcs, (std::vector<uint32_t>{0x80013000}));
    EXPECT_TRUE(c.offer_vulkan);
}

TEST_F(GameToml, NetplayAndLoadAccelAccepted)
{
    std::string sites;
    // Sixteen sites is the most the loader takes; the refusal table tries seventeen. The comma
    // goes before each entry but the first, and the step of 4 keeps the addresses aligned and
    // distinct, as the site checks require.
    for (int i = 0; i < 16; ++i) sites += (i ? ", " : "") + ("\"" + hex8(0x80011000u + i * 4) + "\"");
    GameConfig c = load(kMinimal +
                        "[netplay]\nlocal_viewport = \"Vertical_Split\"\nlocal_viewport_aspect = \"21:9\"\n"
                        "local_viewport_renderer = \"PROJECTION\"\nlocal_viewport_width_sites = [" + sites + "]\n"
                        "required_leadout_lba = 0\nrequired_disc_fp = \"AbC\"\nrequired_disc_fps = [\"X\"]\n"
                        "local_viewport_state_addr = \"800A0000\"\nlocal_viewport_state_values = [\"1\", \"2\"]\n"
                        "[load_accel.vsync_query]\nevent_horizon_sites = [\"80010000\"]\nevent_horizon_any = true\n");
    // Viewport and renderer names are matched without regard to case and stored in lower case. The
    // discovery key is stricter: the refusal table shows that Reachable with a capital is turned
    // down.
    EXPECT_EQ(c.local_viewport, "vertical_split");
    EXPECT_EQ(c.local_viewport_aspect, "21:9");
    EXPECT_EQ(c.local_viewport_renderer, "projection");
    EXPECT_EQ(c.local_viewport_width_sites.size(), 16u);
    // Zero is a valid value here, so a separate flag records that the key was present.
    EXPECT_TRUE(c.has_required_leadout_lba);
    EXPECT_EQ(c.required_leadout_lba, 0u);
    EXPECT_EQ(c.required_disc_fp, "abc");
    EXPECT_EQ(c.required_disc_fps, (std::vector<std::string>{"x"}));
    EXPECT_EQ(c.local_viewport_state_values, (std::vector<uint32_t>{1, 2}));
    // Without all five addresses nothing of the vsync-query table is read.
    EXPECT_TRUE(c.event_horizon_sites.empty());
    EXPECT_FALSE(c.event_horizon_any);

    // With all five addresses the table is read. Giving four of them is an error, and giving none
    // skips the table, as above.
    c = load(kMinimal + "[netplay]\nlocal_viewport = \"\"\n[load_accel.vsync_query]\nfunc = \"80010000\"\n"
             "counter_addr = \"1\"\ngpustat_ptr_addr = \"2\"\ntimer1_ptr_addr = \"3\"\ntimer1_cache_addr = \"4\"\n"
             "event_horizon_extra_sites = [\"80020000\"]\n");
    EXPECT_EQ(c.local_viewport, "");
    EXPECT_EQ(c.vsync_query_func, 0x80010000u);
    EXPECT_EQ(c.vsync_query_timer1_cache_addr, 4u);
    EXPECT_EQ(c.event_horizon_extra_sites, (std::vector<uint32_t>{0x80020000}));
}

TEST_F(GameToml, WidescreenTablesAccepted)
{
    std::string masked;
    for (int i = 0; i < 256; ++i)
        masked += "[[widescreen.cull.masked_reject]]\naddress = \"" + hex8(0x80010000u + i * 4) +
                  "\"\nexpected = \"14400003\"\nreject_mask = \"1\"\n";
    // Several numbers sit at the top of their ranges: 400 for the edge scale, 1024 for the clip
    // edge width, 256 for the guard and 4294967295 for packet_cap, while the masked_reject tables
    // fill their limit of 256. The hex pair 10 and 11 is the narrowest HUD packet range allowed,
    // since equal ends are refused.
    const GameConfig c = load(
        kMinimal +
        "[widescreen]\nsprite_tag_funcs = [\"80010000\"]\nsprite_anchor_addr = \"80020000\"\n"
        "auto_ui_anchor = \"in_place\"\nnw_textured_edge_scale = 400\nnative_wide = false\n"
        "nw_left_hud_packet_lo = \"10\"\nnw_left_hud_packet_hi = \"11\"\n"
        "[[widescreen.signed_x_bound]]\naddress = \"80010000\"\nexpected = \"3C01FFC0\"\n"
        "[[widescreen.signed_x_bound]]\naddress = \"80010004\"\nexpected = \"24020140\"\n"
        "[widescreen.cull]\nscreen_w_imms = []\nclip_edge_width = 1024\nbias_sites = [\"1\", \"1\"]\n"
        "guard_pixels = 256\n"
        "[[widescreen.cull.keep]]\naddress = \"80010000\"\nexpected = \"0043082A\"\nresult = 1\n"
        "[[widescreen.cull.keep]]\naddress = \"80010004\"\nexpected = \"0043082B\"\nresult = 0\n"
        "[[widescreen.cull.keep]]\naddress = \"80010008\"\nexpected = \"28410140\"\nresult = 0\n"
        "[[widescreen.cull.keep]]\naddress = \"8001000C\"\nexpected = \"2C410140\"\nresult = 0\n"
        "[[widescreen.cull.scale]]\naddress = \"80010000\"\nexpected = \"0043082A\"\noperand = \"rt\"\n"
        "half_extent = 160\n"
        "[[widescreen.cull.angle]]\naddress = \"80010000\"\nexpected = \"240203FF\"\n"
        "[[widescreen.cull.angle]]\naddress = \"80010004\"\nexpected = \"20020001\"\n" +
        masked +
        "[widescreen.bg2d]\nring_cols = 128\npacket_cap = 4294967295\ninit_func = \"80030000\"\n"
        "[widescreen.backdrop]\nx_sites = [\"2\"]\n[widescreen.dome]\ncall_sites = [\"3\"]\n");
    EXPECT_TRUE(c.auto_ui_in_place);
    EXPECT_FALSE(c.native_wide);
    EXPECT_EQ(c.nw_textured_edge_scale, 400);
    ASSERT_EQ(c.signed_x_bound_sites.size(), 2u);
    EXPECT_TRUE(c.cull_screen_w_imms.empty());
    EXPECT_EQ(c.cull_clip_edge_width, 1024u);
    EXPECT_EQ(c.cull_bias_sites, (std::vector<uint32_t>{1, 1}));
    // The four words are SLT, SLTU, SLTI and SLTIU in that order, the whole set that keep accepts.
    // The refusal table shows that a neighbouring word, ADD with function code 0x20, is turned
    // down.
    EXPECT_EQ(c.cull_keep_sites.size(), 4u);
    ASSERT_EQ(c.cull_scale_sites.size(), 1u);
    EXPECT_EQ(c.cull_scale_sites[0].operand, 1u);
    // The immediates are the two ends of the range 1 to 1023: 240203FF is an ADDIU of 0x3FF,
    // 20020001 an ADDI of 1.
    EXPECT_EQ(c.cull_angle_sites.size(), 2u);
    EXPECT_EQ(c.masked_reject_sites.size(), 256u);
    EXPECT_EQ(c.bg2d_ring_cols, 128u);
    EXPECT_EQ(c.bg2d_packet_cap, 0xFFFFFFFFu);
    EXPECT_EQ(c.bg2d_init_func, 0x80030000u);
    EXPECT_EQ(c.backdrop_x_sites, (std::vector<uint32_t>{2}));
    EXPECT_EQ(c.dome_call_sites, (std::vector<uint32_t>{3}));
}

namespace {

// Shared by the inheritance test and the refusal table. It is valid except that it has no site,
// and it ends inside its table, so keys and sites can be appended. The three masks share no bits
// and the count addresses are even, as the checks require.
const std::string kCone =
    "[widescreen.cull.aspect_cone]\nforward_addr = \"800A0000\"\nobject_type_offset = 8\nobject_reg = 16\n"
    "x_reg = 4\nz_reg = 5\ny_reg = 6\nqueue_count_addrs = [\"800B0000\", \"800B0002\", \"800B0004\"]\n"
    "queue_capacities = [10, 20, 30]\nqueue_type_masks = [\"1\", \"2\", \"4\"]\n";

} // namespace

TEST_F(GameToml, AspectConeDefaultsAndInheritance)
{
    const GameConfig c = load(kMinimal + kCone +
                              "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80010000\"\nexpected = \"28820200\"\n"
                              "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80010004\"\nexpected = \"0082102A\"\n"
                              "cosine_threshold = 7\nx_reg = 9\nqueue_guard = false\n");
    ASSERT_EQ(c.aspect_cone_sites.size(), 2u);
    // SLTI carries its limit in the instruction, so 28820200 gives 0x200, or 512, with no
    // cosine_threshold key. The second site is an SLT, which compares two registers and has no
    // immediate, so it must bring the key.
    EXPECT_EQ(c.aspect_cone_sites[0].cosine_threshold, 512);
    EXPECT_EQ(c.aspect_cone_sites[0].object_reg, 16);
    EXPECT_EQ(c.aspect_cone_sites[0].x_reg, 4);
    EXPECT_TRUE(c.aspect_cone_sites[0].queue_guard);
    // The site's own x_reg wins over the table's 4; y_reg is not given in the site and keeps the
    // table's 6.
    EXPECT_EQ(c.aspect_cone_sites[1].x_reg, 9);
    EXPECT_EQ(c.aspect_cone_sites[1].y_reg, 6);
    EXPECT_FALSE(c.aspect_cone_sites[1].queue_guard);
    EXPECT_EQ(c.aspect_cone.queue_capacities[2], 30);
    EXPECT_EQ(c.aspect_cone.queue_type_masks[2], 4u);

    // An explicit empty list is accepted and yields no sites, whereas leaving sites out altogether
    // is refused.
    EXPECT_TRUE(load(kMinimal + kCone + "sites = []\n").aspect_cone_sites.empty());
}

TEST_F(GameToml, DrawDistanceClampAccepted)
{
    const GameConfig c = load(kMinimal +
                              "[[draw_distance.clamp]]\naddress = \"80010000\"\nexpected = \"2882012C\"\nreg = 4\n"
                              "max = -2147483648\n"
                              "[[draw_distance.clamp]]\naddress = \"80010004\"\nexpected = \"00041080\"\nreg = 4\n"
                              "max = 1\n"
                              "[[draw_distance.clamp]]\naddress = \"80010008\"\nexpected = \"00822021\"\nreg = 2\n"
                              "max = 1\n");
    // Each word reads the named register in a different instruction: SLTI reads register 4 as rs,
    // SLL reads it as rt, and 00822021, an ADDU, reads register 2 as rt while writing register 4.
    ASSERT_EQ(c.draw_distance_clamp_sites.size(), 3u);
    // The lowest signed 32-bit value is accepted; one step past the highest, 2147483648, is
    // refused below.
    EXPECT_EQ(c.draw_distance_clamp_sites[0].max, INT32_MIN);
    EXPECT_EQ(c.draw_distance_clamp_sites[2].reg, 2u);
}

// One file per case: the text after the minimal [game] and [recompiler] tables,
// and the exact message (the file's path written as {path}).
TEST_F(GameToml, RefusedWithTheirMessages)
{
    // The text is appended to kMinimal unless it starts with a marker: #replace: makes the rest
    // the whole file, and #rec: adds the rest as keys of the [recompiler] table that kMinimal
    // leaves open.
    struct Case {
        std::string text;
        std::string message;
    };
    std::string masked257;
    for (int i = 0; i < 257; ++i)
        masked257 += "[[widescreen.cull.masked_reject]]\naddress = \"" + hex8(0x80010000u + i * 4) +
                     "\"\nexpected = \"14400003\"\nreject_mask = \"1\"\n";
    std::string sites17;
    for (int i = 0; i < 17; ++i) sites17 += (i ? ", " : "") + ("\"" + hex8(0x80011000u + i * 4) + "\"");
    // Sets both keys that width sites depend on. Without them the loader would report the missing
    // viewport or renderer, and the case would not reach the check it is for.
    const std::string np = "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"projection\"\n";
    // Stops after the equals sign so each case adds its own word. The refused ones fail for
    // different reasons: 8C020000 is a load, 24220140 reads register 1 instead of $zero, 24000140
    // writes $zero, and 34020000 has an immediate of 0.
    const std::string sxb = "[[widescreen.signed_x_bound]]\naddress = \"80010000\"\nexpected = ";
    // The accepted word 14400003 is a BNE of register 2 against $zero. 14000003 compares $zero
    // with itself and 14420003 compares register 2 with itself, so neither tests a register
    // against zero.
    const std::string mr = "[[widescreen.cull.masked_reject]]\n";
    // Carries the address, so using it twice in one text gives the duplicate case. Duplicates are
    // found by physical address: 0x80010000, 0xA0010000 and 0x00010000 all reduce to 0x00010000,
    // the form the messages print.
    const std::string keep = "[[widescreen.cull.keep]]\naddress = \"80010000\"\n";
    const std::string scale = "[[widescreen.cull.scale]]\naddress = \"80010000\"\n";
    // Holds no address, because the cases vary it. 24020400 has an immediate of 1024, one past the
    // limit, 2402FFFF is -1 once sign-extended, and 24220001 adds to register 1 rather than $zero.
    const std::string angle = "[[widescreen.cull.angle]]\n";
    const std::string site = "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80010000\"\n";
    // The refused words show what reading the register means: 2882012C only writes register 2,
    // 3C040001 is a LUI that writes register 4 and reads nothing, and 8C840000 reads register 4
    // but is a load, not an ALU instruction.
    const std::string dd = "[[draw_distance.clamp]]\n";
    // Builds a cone table with one fragment changed. The fragment must occur in kCone: find would
    // otherwise return npos, and replace would throw std::out_of_range before any case runs.
    auto cone_with = [](const std::string& from, const std::string& to) {
        std::string t = kCone;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // The cone_with texts have no site, yet they expect messages about single fields, so the
    // table's own values must be checked before the rule that at least one site is needed. For
    // queue_reserve, [11, 20, 10] with a reserve of 10 fails on the third queue alone.
    const std::string cone_msg = "{path}: [widescreen.cull.aspect_cone] ";
    const std::string kTooDeep =
        "TOML syntax error in {path}: [error] toml::parse: arrays, tables and inline tables nested deeper than 64 levels";

    // Limits are tried just past their edges: 99 and 401 for an edge scale of 100 to 400, 1025 for
    // a clip width of up to 1024, 257 for a guard of up to 256. Masks 1, 2 and 3 overlap because 3
    // shares a bit with each of the others.
    const Case cases[] = {
        // Frame, identity and [recompiler].
        {"#replace:[recompiler]\nseeds = \"s\"\n", "{path}: missing [game] (or [program]) block"},
        {"#replace:[game]\nname = \"T\"\n" + kRec, "{path}: [game] missing 'exe' or 'rom' field"},
        {"#replace:" + kGameLaidOut, "{path}: missing [recompiler] block"},
        {"#replace:" + kGameLaidOut + "[recompiler]\nstrict = true\n", "{path}: [recompiler] missing 'seeds' field"},
        {"#replace:" + kGameLaidOut + kRec + "discovery = \"Reachable\"\n",
         "{path}: [recompiler].discovery must be 'whole-image' or 'reachable'"},
        {"#replace:" + kGame + "load_address = \"zz\"\n" + kRec,
         "config field 'game.load_address': expected hex string, got 'zz' (stoul: no conversion)"},
        {"#replace:[game", "TOML syntax error in {path}: "},
        // Bad UTF-8 inside literal strings made the TOML library read past its buffer.
        {"[localization]\nlanguage = '\xC8'\n", "TOML syntax error in {path}: "},
        {"[localization]\nlanguage = '''ok\xE0\x80\x80'''\n", "TOML syntax error in {path}: "},
        // Arrays and inline tables nested 10,000 deep overflowed the stack inside the TOML library.
        {"a = " + qtest::nested_toml_array(qtest::kCrashingTomlDepth) + "\n", kTooDeep},
        {"[b]\nc = " + qtest::nested_toml_table(qtest::kCrashingTomlDepth) + "\n", kTooDeep},
        {"[[recompiler.patch]]\nid = \"\"\naddress = \"0\"\nexpected = \"0\"\nreplacement = \"0\"\n",
         "recompiler.patch.id must not be empty"},
        {"[[recompiler.patch]]\nid = \"p\"\naddress = \"80012342\"\nexpected = \"0\"\nreplacement = \"0\"\n",
         "{path}: recompiler patch 'p' address 0x80012342 is not instruction-aligned"},
        {"[[recompiler.patch]]\nid = \"p\"\naddress = \"80012340\"\nexpected = \"0\"\nreplacement = \"0\"\n"
         "[[recompiler.patch]]\nid = \"p\"\naddress = \"80012344\"\nexpected = \"0\"\nreplacement = \"0\"\n",
         "{path}: duplicate [[recompiler.patch]] id 'p'"},
        {"[[recompiler.patch]]\nid = \"p\"\naddress = \"80012340\"\nexpected = \"0\"\nreplacement = \"0\"\n"
         "[[recompiler.patch]]\nid = \"q\"\naddress = \"00012340\"\nexpected = \"0\"\nreplacement = \"0\"\n",
         "{path}: duplicate [[recompiler.patch]] physical address 0x00012340 (KUSEG/KSEG aliases are one site)"},
        {"#rec:mod_instruction_sites = [\"80800000\"]\n", "mod instruction site must be aligned main RAM"},
        {"#rec:mod_instruction_sites = [\"80010002\"]\n", "mod instruction site must be aligned main RAM"},
        {"#rec:mod_instruction_sites = [\"C0000000\"]\n", "mod instruction site must be aligned main RAM"},
        // [netplay]
        {"[netplay]\nlocal_viewport = \"horizontal\"\n",
         "[netplay] local_viewport must be \"vertical_split\", got 'horizontal'"},
        {"[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_aspect = \"4:3\"\n",
         "[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", \"fixed\", or \"adaptive\", got '4:3'"},
        {"[netplay]\nlocal_viewport_aspect = \"Fixed\"\n", "[netplay] local_viewport_aspect requires local_viewport"},
        {"[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"\"\n",
         "[netplay] local_viewport_renderer must be \"native_wide\" or \"projection\", got ''"},
        {"[netplay]\nlocal_viewport_renderer = \"projection\"\nlocal_viewport_width_sites = [\"80010000\"]\n",
         "[netplay] local_viewport_renderer requires local_viewport"},
        {"[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_width_sites = [\"80010000\"]\n",
         "[netplay] local_viewport_width_sites requires projection renderer"},
        {np + "local_viewport_width_sites = [" + sites17 + "]\n",
         "[netplay] local_viewport_width_sites supports at most 16 sites"},
        {np + "local_viewport_width_sites = [\"80012346\"]\n",
         "[netplay] local_viewport_width_sites requires aligned main RAM addresses"},
        {np + "local_viewport_width_sites = [\"80800000\"]\n",
         "[netplay] local_viewport_width_sites requires aligned main RAM addresses"},
        {np + "local_viewport_width_sites = [\"80012344\", \"00012344\"]\n",
         "[netplay] duplicate local_viewport_width_sites address"},
        {"[netplay]\nlocal_viewport_state_addr = \"1\"\n",
         "[netplay] local_viewport_state_addr and local_viewport_state_values must be set together"},
        {"[netplay]\nlocal_viewport_state_addr = \"1\"\nlocal_viewport_state_values = [\"1\"]\n",
         "[netplay] local_viewport_state_addr requires local_viewport"},
        {np + "local_viewport_state_addr = \"1\"\nlocal_viewport_state_values = []\n",
         "[netplay] local_viewport_state_values must not be empty"},
        {"[load_accel.vsync_query]\nfunc = \"1\"\ncounter_addr = \"2\"\ngpustat_ptr_addr = \"3\"\n"
         "timer1_ptr_addr = \"4\"\n",
         "{path}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and "
         "timer1_cache_addr must be set together"},
        // [widescreen] main keys and signed bounds.
        {"[widescreen]\nsprite_tag_funcs = [\"80010000\"]\n",
         "{path}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
        {"[widescreen]\nauto_ui_anchor = \"In_Place\"\n",
         "{path}: [widescreen] auto_ui_anchor must be \"edges\" or \"in_place\", got \"In_Place\""},
        {"[widescreen]\ngameplay_state_values = [\"1\"]\n",
         "{path}: [widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
        {"[widescreen]\ngameplay_state_addr = \"1\"\ngameplay_state_values = []\n",
         "{path}: [widescreen] gameplay_state_values must not be empty"},
        {"[widescreen]\nnw_left_hud_packet_lo = \"1\"\n",
         "{path}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together"},
        {"[widescreen]\nnw_left_hud_packet_lo = \"10\"\nnw_left_hud_packet_hi = \"10\"\n",
         "{path}: [widescreen] nw_left_hud_packet range is empty or reversed"},
        {"[widescreen]\nnw_textured_edge_scale = 99\n",
         "{path}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
        {"[widescreen]\nnw_textured_edge_scale = 401\n",
         "{path}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
        {"[widescreen]\nnw_textured_edge_scale = -100\n",
         "{path}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
        {sxb + "\"8C020000\"\n", "{path}: [[widescreen.signed_x_bound]] expected must be LUI or ADDIU/ORI"},
        {sxb + "\"24220140\"\n", "{path}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must use rs=$zero"},
        {sxb + "\"24000140\"\n", "{path}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must not write $zero"},
        {sxb + "\"34020000\"\n",
         "{path}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must have a non-zero signed screen edge"},
        {sxb + "\"3C01FFC0\"\n" + "[[widescreen.signed_x_bound]]\naddress = \"A0010000\"\nexpected = \"3C01FFC0\"\n",
         "{path}: duplicate [[widescreen.signed_x_bound]] address 0x00010000"},
        // [widescreen.bg2d]
        {"[widescreen.bg2d]\nring_cols = 48\n", "widescreen.bg2d.ring_cols must be a power of two"},
        {"[widescreen.bg2d]\nring_cols = 0\n", "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
        {"[widescreen.bg2d]\nring_cols = 4294967296\n",
         "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
        {"[widescreen.bg2d]\nlayer_count = -1\n", "widescreen.bg2d.layer_count must be a positive 32-bit integer"},
        // [widescreen.cull]
        {"[widescreen.cull]\nclip_edge_width = 0\n", "{path}: [widescreen.cull] clip_edge_width must be 1..1024"},
        {"[widescreen.cull]\nclip_edge_width = 1025\n", "{path}: [widescreen.cull] clip_edge_width must be 1..1024"},
        {mr + "address = \"80010000\"\nexpected = \"14000003\"\nreject_mask = \"1\"\n",
         "masked_reject needs aligned BNE reg,zero and nonzero reject_mask"},
        {mr + "address = \"80010000\"\nexpected = \"14420003\"\nreject_mask = \"1\"\n",
         "masked_reject needs aligned BNE reg,zero and nonzero reject_mask"},
        {mr + "address = \"80010002\"\nexpected = \"14400003\"\nreject_mask = \"1\"\n",
         "masked_reject needs aligned BNE reg,zero and nonzero reject_mask"},
        {mr + "address = \"80010000\"\nexpected = \"14400003\"\nreject_mask = \"0\"\n",
         "masked_reject needs aligned BNE reg,zero and nonzero reject_mask"},
        {mr + "address = \"80010000\"\nexpected = \"14400003\"\nreject_mask = \"1\"\n" + mr +
             "address = \"00010000\"\nexpected = \"14400003\"\nreject_mask = \"2\"\n",
         "duplicate masked_reject address"},
        {masked257, "masked_reject supports at most 256 sites"},
        {keep + "expected = \"00430820\"\nresult = 0\n",
         "{path}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU"},
        {keep + "expected = \"0043082A\"\nresult = 2\n", "{path}: [[widescreen.cull.keep]] result must be 0 or 1"},
        {keep + "expected = \"0043082A\"\nresult = 0\n" + keep + "expected = \"0043082A\"\nresult = 1\n",
         "{path}: duplicate [[widescreen.cull.keep]] address 0x00010000"},
        {scale + "expected = \"0043082A\"\noperand = \"RS\"\nhalf_extent = 1\n",
         "{path}: [[widescreen.cull.scale]] operand must be rs or rt"},
        {scale + "expected = \"0043082A\"\noperand = \"rs\"\nhalf_extent = 0\n",
         "{path}: [[widescreen.cull.scale]] half_extent must be 1..1024"},
        {scale + "expected = \"28410140\"\noperand = \"rs\"\nhalf_extent = 1\n",
         "{path}: [[widescreen.cull.scale]] expected must be SLT/SLTU"},
        {scale + "expected = \"0043082A\"\noperand = \"rs\"\nhalf_extent = 1\n" + scale +
             "expected = \"0043082A\"\noperand = \"rt\"\nhalf_extent = 2\n",
         "{path}: duplicate [[widescreen.cull.scale]] address 0x00010000"},
        {angle + "address = \"80010000\"\nexpected = \"24020400\"\n",
         "{path}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
        {angle + "address = \"80010000\"\nexpected = \"2402FFFF\"\n",
         "{path}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
        {angle + "address = \"80010000\"\nexpected = \"24220001\"\n",
         "{path}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
        {angle + "address = \"80010001\"\nexpected = \"24020001\"\n",
         "{path}: cull-angle address 0x80010001 is not instruction-aligned"},
        {angle + "address = \"80010000\"\nexpected = \"24020001\"\n" + angle +
             "address = \"00010000\"\nexpected = \"24020002\"\n",
         "{path}: duplicate cull-angle address 0x00010000"},
        {"[widescreen.cull]\nguard_pixels = 257\n", "{path}: [widescreen.cull] guard_pixels must be in [0, 256]"},
        {"[widescreen.cull]\nactivation_guard_pixels = -1\n",
         "{path}: [widescreen.cull] activation_guard_pixels must be in [0, 256]"},
        // [widescreen.cull.aspect_cone]
        {cone_with("object_type_offset = 8", "object_type_offset = 65536"),
         cone_msg + "object_type_offset must be in [0, 65535]"},
        {cone_with("z_reg = 5", "z_reg = 32"), cone_msg + "register indices must be in [0, 31]"},
        {cone_with("y_reg = 6", "y_reg = 6\nhysteresis_pixels = 257"),
         cone_msg + "hysteresis_pixels and queue_reserve must be in [0, 256]"},
        {cone_with("800A0000", "800A0001"), cone_msg + "forward_addr must be halfword-aligned"},
        {cone_with("[10, 20, 30]", "[10, 20]"), cone_msg + "queue_capacities must contain exactly three values"},
        {cone_with("[10, 20, 30]", "[10, -1, 30]"), cone_msg + "queue_capacities values must be non-negative"},
        {cone_with("[10, 20, 30]", "[10, 0, 30]"), cone_msg + "queue_capacities values must be in [1, 32767]"},
        {cone_with("800B0002", "800B0003"), cone_msg + "queue_count_addrs values must be halfword-aligned"},
        {cone_with("[10, 20, 30]", "[11, 20, 10]\nqueue_reserve = 10"),
         cone_msg + "queue_reserve must be smaller than every queue capacity"},
        {cone_with("[\"1\", \"2\", \"4\"]", "[\"1\", \"2\", \"3\"]"), cone_msg + "queue_type_masks must not overlap"},
        {cone_with("[\"1\", \"2\", \"4\"]", "[\"1\", \"1\", \"4\"]"), cone_msg + "queue_type_masks must not overlap"},
        {kCone, cone_msg + "requires at least one [[...sites]] entry"},
        {kCone + site + "expected = \"28820400\"\n",
         "{path}: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required for "
         "SLT)"},
        {kCone + site + "expected = \"2882FFFF\"\n",
         "{path}: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required for "
         "SLT)"},
        {kCone + site + "expected = \"0082102A\"\n",
         "{path}: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required for "
         "SLT)"},
        {kCone + site + "expected = \"0082106A\"\ncosine_threshold = 5\n",
         "{path}: [[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT"},
        {kCone + site + "expected = \"2C820200\"\n",
         "{path}: [[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT"},
        {kCone + site + "expected = \"28820200\"\nx_reg = 32\n",
         "{path}: [[widescreen.cull.aspect_cone.sites]] x_reg must be in [0, 31]"},
        {kCone + "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80010002\"\nexpected = \"28820200\"\n",
         "{path}: aspect-cone address 0x80010002 is not instruction-aligned"},
        {kCone + site + "expected = \"28820200\"\n" + site + "expected = \"28820100\"\n",
         "{path}: duplicate aspect-cone address 0x00010000"},
        // [[draw_distance.clamp]]
        {dd + "address = \"800A0002\"\nexpected = \"2882012C\"\nreg = 4\nmax = 1\n",
         "{path}: draw-distance clamp address 0x800A0002 is not instruction-aligned"},
        {dd + "address = \"800A0000\"\nexpected = \"2882012C\"\nreg = 4\nmax = 1\n" + dd +
             "address = \"000A0000\"\nexpected = \"2882012C\"\nreg = 4\nmax = 1\n",
         "{path}: duplicate draw-distance clamp address 0x000A0000"},
        {dd + "address = \"800A0000\"\nexpected = \"00041080\"\nreg = 0\nmax = 1\n",
         "{path}: draw-distance clamp at 0x800A0000: reg must be 1..31"},
        {dd + "address = \"800A0000\"\nexpected = \"2882012C\"\nreg = 4\nmax = 2147483648\n",
         "{path}: draw-distance clamp at 0x800A0000: max is not a signed 32-bit value"},
        {dd + "address = \"800A0000\"\nexpected = \"2882012C\"\nreg = 2\nmax = 1\n",
         "{path}: draw-distance clamp at 0x800A0000: expected 0x2882012C must be an ALU instruction that reads reg 2"},
        {dd + "address = \"800A0000\"\nexpected = \"3C040001\"\nreg = 4\nmax = 1\n",
         "{path}: draw-distance clamp at 0x800A0000: expected 0x3C040001 must be an ALU instruction that reads reg 4"},
        {dd + "address = \"800A0000\"\nexpected = \"8C840000\"\nreg = 4\nmax = 1\n",
         "{path}: draw-distance clamp at 0x800A0000: expected 0x8C840000 must be an ALU instruction that reads reg 4"},
    };
    for (const Case& c : cases) {
        // The marker is cut off, 9 characters for #replace: and 5 for #rec:. Left in place, its #
        // would start a TOML comment and hide the text behind it on that line.
        std::string text;
        if (c.text.rfind("#replace:", 0) == 0)
            text = c.text.substr(9);
        else if (c.text.rfind("#rec:", 0) == 0)
            text = kMinimal + c.text.substr(5);
        else
            text = kMinimal + c.text;
        const std::string got = error_of(text);
        // Syntax errors go on with text from the TOML library, so only their start is compared:
        // rfind with position 0 can match at the start or not at all. The other messages are
        // compared in full.
        if (c.message.rfind("TOML syntax error", 0) == 0)
            EXPECT_EQ(got.rfind(c.message, 0), 0u) << got;
        else
            EXPECT_EQ(got, c.message) << text;
    }
}

TEST_F(GameToml, MissingFileAndLibraryErrors)
{
    // Shows that the base loads on its own, so a refusal in the table above comes from the text
    // added to it.
    EXPECT_EQ(error_of(kMinimal), "(accepted)");
    try {
        load_game_config(root / "absent.toml");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "game config not found: " + (root / "absent.toml").string());
    }
    // A required key without a message of its own, and a wrong type, are the library's errors.
    EXPECT_ANY_THROW(load("[game]\nexe = \"main.exe\"\n" + kRec));
    EXPECT_ANY_THROW(load(kMinimal + "[widescreen]\nfull_2d = 1\n"));
    EXPECT_ANY_THROW(load(kMinimal + "[widescreen]\nbackdrop = 5\n"));
}

TEST_F(GameToml, RunTimeTablesAreCheckedAfterTheGameTablesAndBeforeDrawDistance)
{
    // The port is above 65535. Paired with another bad table, the error that is reported tells
    // which of the two was checked first.
    const std::string bad_runtime = "[runtime]\ndebug_port = 70000\n";
    const std::string bad_clamp = "[[draw_distance.clamp]]\naddress = \"1\"\nexpected = \"0\"\nreg = 1\nmax = 0\n";
    const std::string bad_widescreen = "[widescreen]\nnw_textured_edge_scale = 1\n";
    EXPECT_EQ(error_of(kMinimal + bad_runtime + bad_clamp), "[runtime] debug_port out of range (0..65535): 70000");
    // [runtime] comes first in the text, yet the [widescreen] error wins, so the order of the
    // checks does not follow the order in the file.
    EXPECT_EQ(error_of(kMinimal + bad_runtime + bad_widescreen),
              "{path}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]");
    EXPECT_EQ(load(kMinimal + "[runtime]\ndebug_port = 4370\n").runtime.debug_port, 4370);
}
