/*
 * Turns short TOML texts into RuntimeConfig records through parse_runtime_block and checks either
 * the record or the exception that comes out. The helpers `read` and `error_of` carry the tests:
 * the first returns the record, the second turns a failure into its message so that it can be
 * compared as text. Accepted inputs sit on the edges of the ranges, and the rejected ones lie just
 * past them. The `_set` flags are checked beside the values, because they tell a key that was
 * given from a default that happens to be equal. Rejection messages are compared in full, so
 * rewording one in the reader means changing it here too.
 */
#include "config/runtime_config.h"

#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <toml.hpp>

namespace fs = std::filesystem;
using QuarrinV4::RuntimeConfig;

namespace {

// Exceptions from the TOML parser and from parse_runtime_block both pass straight through, which
// the rejection tests depend on. The project folder defaults to "/proj", so a relative memcard_dir
// of "cards" is expected back as "/proj/cards".
RuntimeConfig read(const std::string& text, const fs::path& project = "/proj")
{
    std::istringstream in(text);
    // The second argument is only the name the library uses for the source in its own messages; no
    // file of that name is opened.
    const toml::value doc = toml::parse(in, "game.toml");
    return QuarrinV4::parse_runtime_block(doc, project);
}

// The reader's message, or "(accepted)".
std::string error_of(const std::string& text)
{
    // The record is thrown away because only the failure matters here. Catching std::exception
    // covers the reader's own errors and the library's alike, and an input that is wrongly
    // accepted shows up as a readable text mismatch.
    try {
        read(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(accepted)";
}

// Builds a [runtime] header followed by `count` array entries. The index serves as arm_lba, so the
// entries differ from one another and the duplicate check stays quiet: routes(17) can then fail
// for its count alone.
std::string routes(int count)
{
    std::string s = "[runtime]\n";
    for (int i = 0; i < count; i++) s += "[[runtime.warm_cd_routes]]\narm_lba = " + std::to_string(i) + "\nlbas = [1]\n";
    return s;
}

// Gives a TOML array of 0 up to count - 1. The separator is put before each element except the
// first, so 3 gives "[0, 1, 2]" and 0 gives "[]".
std::string lba_list(int count)
{
    std::string s = "[";
    for (int i = 0; i < count; i++) s += (i ? ", " : "") + std::to_string(i);
    return s + "]";
}

}  // namespace

// Pins the values a game gets when its file says nothing. Changing a default in the reader alters
// the behaviour of such games, and this test is where that becomes visible.
TEST(RuntimeBlock, EmptyDocumentGivesTheDefaults)
{
    const RuntimeConfig rc = read("");
    EXPECT_EQ(rc.language, "en");
    EXPECT_TRUE(rc.openbios && rc.bios_hle && rc.hle_scheduler);
    // Defaults must not raise the flags. multitap_port, for instance, is 1 further down while
    // multitap_port_set is false here, so other code can still tell that the file left the choice
    // open.
    EXPECT_FALSE(rc.debug_port_set || rc.window_title_set || rc.controller_set || rc.memcard_dir_set ||
                 rc.disc_speed_set || rc.instant_max_per_frame_set || rc.turbo_loads_set ||
                 rc.offer_turbo_loads_set || rc.overlay_autocompile_cmd_set || rc.overlay_region_floor_set ||
                 rc.gorvane_timing_set || rc.pad_modes_set || rc.deadzone_set || rc.multitap_port_set ||
                 rc.multitap_analog_set || rc.anti_deadzone_set || rc.p1_device_set);
    EXPECT_TRUE(rc.warm_cd_routes.empty());
    EXPECT_EQ(rc.gorvane_timing_mode, "stock");
    // [video], [audio], [controller]
    EXPECT_EQ(rc.supersampling, 1);
    EXPECT_EQ(rc.depth24_trailing_margin, 8);
    EXPECT_EQ(rc.resolution_reference_lines, 240);
    // This 0 differs from the 1 that "native" produces and from the -1 of "display", so an absent
    // key remains distinguishable without a flag.
    EXPECT_EQ(rc.internal_resolution, 0);
    // Lies outside the accepted range of 640..7680, so a width given in the file cannot be
    // mistaken for the default.
    EXPECT_EQ(rc.window_width, 0);
    EXPECT_EQ(rc.renderer, 1);
    EXPECT_EQ(rc.texture_filtering, 0);
    EXPECT_EQ(rc.fmv_filter, 0);
    EXPECT_EQ(rc.vsync, 1);
    EXPECT_EQ(rc.aspect_num, 4);
    EXPECT_EQ(rc.aspect_den, 3);
    // The default is also the lowest value the range 4..3600 admits.
    EXPECT_EQ(rc.fmv_skip_no_xa_hold, 4);
    EXPECT_DOUBLE_EQ(rc.scanline_strength, 0.5);
    EXPECT_EQ(rc.buffer_ms, 180);
    // Pad modes are coded 1 for analog and 2 for digital, so both players start out analog.
    EXPECT_EQ(rc.p1_mode, 1);
    EXPECT_EQ(rc.p2_mode, 1);
    EXPECT_EQ(rc.multitap_port, 1);
    EXPECT_TRUE(rc.multitap_analog);
}

TEST(RuntimeBlock, LanguagesAndTheirPrecedence)
{
    // Inside [localization], `default` beats `language` when both are present.
    EXPECT_EQ(read("[localization]\nlanguage = \"fr\"\ndefault = \"de\"\n").language, "de");
    // A language under [runtime] overrides the one from [localization], whose section stands first
    // in this text.
    EXPECT_EQ(read("[localization]\ndefault = \"de\"\n[runtime]\nlanguage = \"ja\"\n").language, "ja");

    // Four entries go in and two come out. An entry with an empty code or with no code is dropped
    // without an error, and one without a label uses its code as the label, so "fr" is labelled
    // "fr".
    const RuntimeConfig rc = read(R"([localization]
languages = [ { code = "en", label = "English" }, { code = "" , label = "Nothing" },
              { label = "No code" }, { code = "fr" } ]
)");
    // ASSERT rather than EXPECT, because the lines below index the vector and would read past its
    // end if entries were missing.
    ASSERT_EQ(rc.languages.size(), 2u);
    EXPECT_EQ(rc.languages[0].code, "en");
    EXPECT_EQ(rc.languages[0].label, "English");
    EXPECT_EQ(rc.languages[1].code, "fr");
    EXPECT_EQ(rc.languages[1].label, "fr");
    // A value that is not an array counts as no list at all. An array holding something other than
    // tables is different: that throws, as the wrong-type test shows.
    EXPECT_TRUE(read("[localization]\nlanguages = \"en\"\n").languages.empty());
}

TEST(RuntimeBlock, RuntimeValuesAccepted)
{
    // Several values sit on their upper limits: 65535 for the port, 4096 for instant_max_per_frame
    // and 60 for extra_early. The rejection table holds 65536 as the neighbour that must fail.
    const RuntimeConfig rc = read(R"([runtime]
debug_port = 65535
controller = "DualShock"
instant_max_per_frame = 4096
window_title = ""
disc_speed = "4x"
memcard_dir = "cards"
overlay_capture_persist_dir = "captures/run1"
overlay_region_floor = 0x80010000
overlay_native_block = ["0x80012345", "80020000"]
overlay_autocompile_cmd = ""
overlay_autocompile_cmd_tcc = "tcc -c"
turbo_loads = false
openbios = false
[gorvane_timing]
mode = "EASY"
extra_early = 60
)");
    EXPECT_TRUE(rc.debug_port_set);
    EXPECT_EQ(rc.debug_port, 65535);
    // The name is lowered before it is compared and stored. That is also why the rejection message
    // for "Analog" quotes 'analog'.
    EXPECT_EQ(rc.controller, "dualshock");
    EXPECT_EQ(rc.instant_max_per_frame, 4096);
    // An empty window title counts as given, unlike the empty overlay_autocompile_cmd below, whose
    // flag stays false. The two keys must not be handled by one common rule for empty text.
    EXPECT_TRUE(rc.window_title_set);
    EXPECT_EQ(rc.disc_speed, "4x");
    // A relative folder is joined to the project folder, whereas overlay_capture_persist_dir on
    // the next line stays exactly as written.
    EXPECT_EQ(rc.memcard_dir, fs::path("/proj/cards"));
    EXPECT_EQ(rc.overlay_capture_persist_dir, "captures/run1");
    EXPECT_TRUE(rc.overlay_region_floor_set);
    // The value exceeds the largest signed 32-bit number, so the reader has to take it from the
    // wider TOML integer. Without its KSEG0 prefix it is 0x10000, the lowest physical address
    // allowed.
    EXPECT_EQ(rc.overlay_region_floor, 0x80010000u);
    // Block addresses are strings read as hexadecimal, with or without the 0x prefix.
    EXPECT_EQ(rc.overlay_native_block, (std::vector<uint32_t>{0x80012345u, 0x80020000u}));
    EXPECT_FALSE(rc.overlay_autocompile_cmd_set);
    EXPECT_TRUE(rc.overlay_autocompile_cmd_tcc_set);
    // The file says false, yet the flag is true: it records that the key was present and not what
    // it was set to.
    EXPECT_TRUE(rc.turbo_loads_set);
    EXPECT_FALSE(rc.openbios);
    EXPECT_TRUE(rc.gorvane_timing_set);
    EXPECT_EQ(rc.gorvane_timing_mode, "easy");
    EXPECT_EQ(rc.gorvane_extra_early, 60);

    EXPECT_EQ(read("[runtime]\nmemcard_dir = \"/cards\"\n").memcard_dir, fs::path("/cards"));
    // In a string the digits are hexadecimal even without a prefix; decimal reading would give
    // 80,010,000 instead.
    EXPECT_EQ(read("[runtime]\noverlay_region_floor = \"80010000\"\n").overlay_region_floor, 0x80010000u);
    // A KSEG1 address passes because the range is judged on its physical part, 0x10000. The prefix
    // stays in the stored value.
    EXPECT_EQ(read("[runtime]\noverlay_region_floor = 0xA0010000\n").overlay_region_floor, 0xA0010000u);
    // These come back unchanged, without normalising. "1:x" passes because a digit is not a drive
    // letter, while "C:captures" is refused in the rejection table.
    for (const char* dir : {"1:x", "", "./a//b"})
        EXPECT_EQ(read(std::string("[runtime]\noverlay_capture_persist_dir = \"") + dir + "\"\n")
                      .overlay_capture_persist_dir,
                  dir);
}

TEST(RuntimeBlock, WarmCdRoutes)
{
    // Capturing has to begin before the read, since the deprecation warning is printed while the
    // routes are being parsed.
    testing::internal::CaptureStderr();
    const RuntimeConfig rc = read(R"([runtime.warm_cd_route]
arm_lba = 10
lbas = [20, 30]
instant_max_per_frame = 8
[[runtime.warm_cd_routes]]
arm_lba = 10
lbas = [21]
[[runtime.warm_cd_routes]]
arm_lba = 2147483647
lbas = [0, 2147483647]
)");
    // Comparing the whole captured text shows that the warning appears once and that nothing else
    // is printed. The call also ends the capture.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarrin: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n");
    ASSERT_EQ(rc.warm_cd_routes.size(), 3u);
    // The old single-table route comes first in the vector, ahead of the array entries.
    EXPECT_EQ(rc.warm_cd_routes[0].lbas, (std::vector<int32_t>{20, 30}));
    EXPECT_EQ(rc.warm_cd_routes[0].instant_max_per_frame, 8);
    // Arm 10 occurs twice, which is allowed because a duplicate needs the same first LBA as well:
    // the pairs here are 10/20 and 10/21.
    EXPECT_EQ(rc.warm_cd_routes[1].arm_lba, 10);
    // The entry gives no instant_max_per_frame, so it gets 32 and does not inherit the 8 of the
    // route before it.
    EXPECT_EQ(rc.warm_cd_routes[1].instant_max_per_frame, 32);
    // The largest value that fits in int32_t is still accepted; 2147483648 is refused for an LBA
    // in the table below.
    EXPECT_EQ(rc.warm_cd_routes[2].arm_lba, 0x7FFFFFFF);
    // The array's limit of 16 does not count the single-table form.
    EXPECT_EQ(read("[runtime.warm_cd_route]\narm_lba = 99\nlbas = [1]\n" + routes(16).substr(10))
                  .warm_cd_routes.size(),
              17u);
}

TEST(RuntimeBlock, RejectedValuesGiveTheirMessages)
{
    // Each use of this header in a document opens another entry of the array, which is how the
    // duplicate case builds entries 0 and 1.
    const std::string R = "[[runtime.warm_cd_routes]]\n";
    // The cases append the offending value. Those that fit in 32 bits are printed as eight hex
    // digits, so 0xFFFF ends in 0x0000FFFF, while -5 and 4294967296 appear in decimal.
    const std::string floor = "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 "
                              "prefix allowed): ";
    // Shared by numbers, words and a boolean alike, since this message does not quote the value it
    // refused.
    const std::string ir = "[video] internal_resolution must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or "
                           "a number of lines";
    // Some cases fix the order of checks and not just their limits. A path that starts with a
    // slash and also holds a NUL reports the NUL, so that test comes before the project-relative
    // one. Entry numbers count within the array alone: a clash with the single-table route is
    // reported for entry 0.
    struct Case {
        // For the capture folder, backslashes separate folders too. 'a\..' leads back to the
        // project folder itself and is refused, and "a/../../b" climbs one level above it.
        std::string toml, message;
    } cases[] = {
        {"[runtime]\ndebug_port = 65536", "[runtime] debug_port out of range (0..65535): 65536"},
        {"[runtime]\ndebug_port = -1", "[runtime] debug_port out of range (0..65535): -1"},
        {"[runtime]\ncontroller = \"\"", "[runtime] controller must be 'digital' or 'dualshock', got ''"},
        {"[runtime]\ncontroller = \"Analog\"", "[runtime] controller must be 'digital' or 'dualshock', got 'analog'"},
        {"[runtime]\ninstant_max_per_frame = 0", "[runtime] instant_max_per_frame out of range (1..4096): 0"},
        {"[runtime]\nwarm_cd_routes = []", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
        {"[runtime]\nwarm_cd_routes = 3", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
        {routes(17), "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
        {"[runtime]\nwarm_cd_routes = [1]", "[[runtime.warm_cd_routes]] entries must be tables"},
        {R + "arm_lba = 1", "[[runtime.warm_cd_routes]] entry 0 arm_lba and lbas are required"},
        {"[runtime.warm_cd_route]\nlbas = [1]", "[runtime.warm_cd_route] arm_lba and lbas are required"},
        {R + "arm_lba = -1\nlbas = [1]", "[[runtime.warm_cd_routes]] entry 0 arm_lba out of range: -1"},
        {R + "arm_lba = 1\nlbas = []", "[[runtime.warm_cd_routes]] entry 0 lbas must contain 1..64 entries"},
        {R + "arm_lba = 1\nlbas = " + lba_list(65), "[[runtime.warm_cd_routes]] entry 0 lbas must contain 1..64 entries"},
        {R + "arm_lba = 1\nlbas = [5, 2147483648]", "[[runtime.warm_cd_routes]] entry 0 LBA out of range: 2147483648"},
        {R + "arm_lba = 1\nlbas = [5]\ninstant_max_per_frame = 4097",
         "[[runtime.warm_cd_routes]] entry 0 instant_max_per_frame out of range (1..4096): 4097"},
        {R + "arm_lba = 7\nlbas = [5, 6]\n" + R + "arm_lba = 7\nlbas = [5, 9]",
         "[[runtime.warm_cd_routes]] entry 1 duplicates route arm 7 / first LBA 5"},
        {"[runtime.warm_cd_route]\narm_lba = 7\nlbas = [5]\n" + R + "arm_lba = 7\nlbas = [5]",
         "[[runtime.warm_cd_routes]] entry 0 duplicates route arm 7 / first LBA 5"},
        {"[runtime]\noverlay_capture_persist_dir = \"/tmp/x\"",
         "runtime.overlay_capture_persist_dir must be project-relative"},
        {"[runtime]\noverlay_capture_persist_dir = '\\x'",
         "runtime.overlay_capture_persist_dir must be project-relative"},
        {"[runtime]\noverlay_capture_persist_dir = \"C:captures\"",
         "runtime.overlay_capture_persist_dir must be project-relative"},
        {"[runtime]\noverlay_capture_persist_dir = \"a/../../b\"",
         "runtime.overlay_capture_persist_dir must stay inside the project"},
        {"[runtime]\noverlay_capture_persist_dir = 'a\\..'",
         "runtime.overlay_capture_persist_dir must stay inside the project"},
        {"[runtime]\noverlay_capture_persist_dir = \"/a\\u0000b\"",
         "runtime.overlay_capture_persist_dir must not contain a NUL byte"},
        {"[runtime]\noverlay_region_floor = 0xFFFF", floor + "0x0000FFFF"},
        {"[runtime]\noverlay_region_floor = 0x800000", floor + "0x00800000"},
        {"[runtime]\noverlay_region_floor = -5", floor + "-5"},
        {"[runtime]\noverlay_region_floor = 4294967296", floor + "4294967296"},
        {"[runtime]\noverlay_region_floor = \"zz\"",
         "config field 'runtime.overlay_region_floor': expected hex string, got 'zz' (stoul: no conversion)"},
        {"[runtime]\noverlay_native_block = [\"80010000\", \"\"]",
         "config field 'runtime.overlay_native_block': expected hex string, got '' (stoul: no conversion)"},
        {"[gorvane_timing]\nextra_late = 61", "[gorvane_timing] extra_late out of range (0..60): 61"},
        {"[gorvane_timing]\nextra_early = -1", "[gorvane_timing] extra_early out of range (0..60): -1"},
        // [video]
        {"[video]\nsupersampling = 0", "[video] supersampling out of range (1..32): 0"},
        {"[video]\nsupersampling = 33", "[video] supersampling out of range (1..32): 33"},
        {"[video]\ndepth24_trailing_margin = 65", "[video] depth24_trailing_margin out of range (0..64): 65"},
        {"[video]\ninternal_resolution = 1", ir},
        {"[video]\ninternal_resolution = 8641", ir},
        {"[video]\ninternal_resolution = \"8641\"", ir},
        {"[video]\ninternal_resolution = \"1080 p\"", ir},
        {"[video]\ninternal_resolution = true", ir},
        {"[video]\nresolution_reference_lines = 119", "[video] resolution_reference_lines out of range (120..1024): 119"},
        {"[video]\nwindow_width = 639", "[video] window_width out of range (640..7680): 639"},
        {"[video]\nwindow_width = 7681", "[video] window_width out of range (640..7680): 7681"},
        {"[video]\ntexture_filtering = \"Bilinear\"",
         "[video] texture_filtering must be \"nearest\" or \"bilinear\": Bilinear"},
        {"[video]\nfmv_filter = \"lanczos\"",
         "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": lanczos"},
        {"[video]\nrenderer = \"OpenGL\"", "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": OpenGL"},
        {"[video]\nrenderer = \" opengl\"", "[video] renderer must be \"software\", \"opengl\" or \"vulkan\":  opengl"},
        {"[video]\ncrt_filter = \"pvm\"", "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": pvm"},
        {"[video]\nfmv_skip_no_xa_hold = 3", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
        {"[video]\nfmv_skip_no_xa_hold = 3601", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
        {"[video]\nvsync = \"On\"", "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\": On"},
        {"[video]\nvsync = \"true\"", "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\": true"},
        {"[video]\nframe_interpolation_fps = 60", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
        {"[video]\nframe_interpolation_fps = -1", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
        {"[video]\naspect_ratio = \"5:4\"",
         "[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", "
         "\"16:9\"): 5:4"},
        // [audio], [controller]
        {"[audio]\nbuffer_ms = 29", "[audio] buffer_ms out of range (30..500): 29"},
        {"[audio]\nbuffer_ms = 501", "[audio] buffer_ms out of range (30..500): 501"},
        {"[controller]\np1_mode = \"Hybrid\"",
         "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a game.toml "
         "value. Use \"analog\" or \"digital\" here."},
        {"[controller]\ndeadzone = 32768", "[controller] deadzone out of range (0..32767): 32768"},
        {"[controller]\nmultitap_port = 0", "[controller] multitap_port must be 1 or 2, got 0"},
        {"[controller]\nmultitap_port = 3", "[controller] multitap_port must be 1 or 2, got 3"},
        {"[controller]\nanti_deadzone = -1", "[controller] anti_deadzone out of range (0..32767): -1"},
        // The first bad value in reading order is the one reported.
        {"[video]\nrenderer = \"gl\"\n[runtime]\ndebug_port = 70000",
         "[runtime] debug_port out of range (0..65535): 70000"},
    };
    // EXPECT lets the remaining cases run after a mismatch, and the streamed text identifies the
    // document that caused it. In the last case [video] stands first in the text, yet the
    // [runtime] message is expected, so sections are read in a fixed order and not as they appear.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.toml), c.message) << c.toml;
}

TEST(RuntimeBlock, WrongTypesAreTheLibrarysErrors)
{
    // TOML keeps integers and floats apart and the reader does not convert here: 1 fails for
    // scanline_strength just as 2.0 fails for supersampling. Some keys check the type themselves
    // and so belong in the table above, such as `warm_cd_routes = 3`; the single-table form with 5
    // ends up here.
    for (const char* text : {"[video]\nscanline_strength = 1", "[video]\npgxp_tolerance = 1",
                             "[video]\nsupersampling = 2.0", "[runtime]\nopenbios = 1",
                             "[runtime]\noverlay_region_floor = 1.5", "[runtime.warm_cd_route]\narm_lba=1\nlbas=[\"1\"]",
                             "[runtime]\nwarm_cd_route = 5", "[localization]\nlanguages = [1]"}) {
        EXPECT_THROW(read(text), toml::type_error) << text;
    }
    // Written out by hand because the message matters as well as the type.
    try {
        read("video = 5\n");
        FAIL() << "a section that is not a table was accepted";
    } catch (const toml::type_error& e) {
        // Only a part of the message is compared, which leaves the rest of the library's wording
        // free.
        EXPECT_NE(std::string(e.what()).find("toml::value::contains(key): "), std::string::npos) << e.what();
    }
}

TEST(RuntimeBlock, VideoValues)
{
    // A record with nearly all [video] keys at once, many of them on a limit or at the last name
    // of their list.
    const RuntimeConfig rc = read(R"([video]
supersampling = 32
internal_resolution = "Display"
window_width = 7680
texture_filtering = "bilinear"
fmv_filter = "bicubic"
renderer = "software"
crt_filter = "trinitron"
scanline_strength = 1.5
pgxp_tolerance = 2.5
fmv_skip_total_table = 0x100000005
fmv_skip_movie_id = -1
fmv_skip_no_xa_hold = 3600
vsync = "adaptive"
frame_interpolation_fps = 90
aspect_ratio = "16:9"
)");
    EXPECT_EQ(rc.supersampling, 32);
    // "Display" matches in any case, unlike renderer names, where "OpenGL" is refused.
    EXPECT_EQ(rc.internal_resolution, -1);
    EXPECT_EQ(rc.window_width, 7680);
    EXPECT_EQ(rc.texture_filtering, 1);
    // Names are coded by their place in the message's list, counted from 0: nearest, bilinear,
    // sharp, bicubic.
    EXPECT_EQ(rc.fmv_filter, 3);
    EXPECT_EQ(rc.renderer, 0);
    EXPECT_EQ(rc.crt_filter, 3);
    // Strength is the value that gets clamped instead of refused: 1.5 becomes 1.0, and -0.2
    // further down becomes 0.0.
    EXPECT_DOUBLE_EQ(rc.scanline_strength, 1.0);
    EXPECT_DOUBLE_EQ(rc.pgxp_tolerance, 2.5);
    // The input is 2^32 + 5 and only the low 32 bits are kept, which leaves 5.
    EXPECT_EQ(rc.fmv_skip_total_table, 5);
    EXPECT_EQ(rc.fmv_skip_movie_id, -1);
    EXPECT_EQ(rc.fmv_skip_no_xa_hold, 3600);
    EXPECT_EQ(rc.vsync, -1);
    EXPECT_EQ(rc.frame_interpolation_fps, 90);
    EXPECT_EQ(rc.aspect_num, 16);
    EXPECT_EQ(rc.aspect_den, 9);

    EXPECT_DOUBLE_EQ(read("[video]\nscanline_strength = -0.2\n").scanline_strength, 0.0);
    // NaN comes through the clamp unchanged. It needs isnan because NaN does not compare equal
    // even to itself.
    EXPECT_TRUE(std::isnan(read("[video]\nscanline_strength = nan\n").scanline_strength));
    // The word gives 1, although the number 1 is refused as a line count.
    EXPECT_EQ(read("[video]\ninternal_resolution = \"native\"\n").internal_resolution, 1);
    EXPECT_EQ(read("[video]\ninternal_resolution = 8640\n").internal_resolution, 8640);
    // Zero is the one accepted value below 90 and stands for the display's rate.
    EXPECT_EQ(read("[video]\nframe_interpolation_fps = 0\n").frame_interpolation_fps, 0);
    EXPECT_EQ(read("[video]\nfmv_skip_no_xa_hold = 4\n").fmv_skip_no_xa_hold, 4);
    // Two pairs of words share a code, so the number alone cannot tell "off" from "immediate".
    const struct {
        const char* word;
        int vsync;
    } vs[] = {{"on", 1}, {"vsync", 1}, {"off", 0}, {"immediate", 0}, {"adaptive", -1}};
    for (const auto& v : vs) EXPECT_EQ(read(std::string("[video]\nvsync = \"") + v.word + "\"\n").vsync, v.vsync);
}

TEST(RuntimeBlock, ControllerPadModes)
{
    // p1_mode wins over p1_analog when a file has both; the older-style false would have given 2.
    RuntimeConfig rc = read("[controller]\np1_analog = false\np1_mode = \"analog\"\n");
    EXPECT_EQ(rc.p1_mode, 1);
    EXPECT_TRUE(rc.pad_modes_set);
    // A default reaches both players when neither has a key of its own.
    rc = read("[controller]\ndefault_analog = false\n");
    EXPECT_EQ(rc.p1_mode, 2);
    EXPECT_EQ(rc.p2_mode, 2);
    // An unknown name does not throw and does not fall back to default_mode: player 2 ends at 1
    // while the default is 2.
    rc = read("[controller]\ndefault_mode = \"DIGITAL\"\np2_mode = \"banana\"\n");
    EXPECT_EQ(rc.p1_mode, 2);
    EXPECT_EQ(rc.p2_mode, 1);
    // No mode key is present, so pad_modes_set must stay false even though other [controller] keys
    // are read.
    rc = read("[controller]\np1_device = \"\"\np2_device = \"keyboard\"\nmultitap_port = 2\nmultitap_analog = false\n"
              "deadzone = 32767\nanti_deadzone = 0\n");
    EXPECT_FALSE(rc.pad_modes_set);
    // An empty device name counts as not given.
    EXPECT_FALSE(rc.p1_device_set);
    EXPECT_TRUE(rc.p2_device_set);
    EXPECT_EQ(rc.p2_device, "keyboard");
    EXPECT_TRUE(rc.multitap_port_set);
    EXPECT_EQ(rc.multitap_port, 2);
    EXPECT_TRUE(rc.multitap_analog_set);
    EXPECT_FALSE(rc.multitap_analog);
    EXPECT_EQ(rc.deadzone, 32767);
    // Zero is a real setting for the anti-deadzone, so the flag is what shows it was asked for.
    EXPECT_TRUE(rc.anti_deadzone_set);
}
