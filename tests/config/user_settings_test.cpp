/*
 * Drives load_user_settings and save_user_settings through real files in temporary folders. Reader
 * tests write a text and inspect the record; writer tests fill a record and compare the saved
 * text; the round trip joins both. The reader is lenient where the game.toml reader throws: a
 * value it cannot use leaves that key unset or is moved to a permitted one, and the other keys
 * still count. Syntax errors are reported through parse_error, but a section that is not a table
 * throws. On the writing side the `_set` flags decide which keys appear.
 */
#include "config/user_settings.h"

#include <cmath>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <toml.hpp>

#include "tests/kit/nested_toml.h"
#include "tests/kit/paths.h"

namespace fs = std::filesystem;
using QuarrinV4::load_user_settings;
using QuarrinV4::save_user_settings;
using QuarrinV4::UserSettings;

namespace {

// The folder object has to live until the load has finished, so the result is returned from within
// its scope.
UserSettings read_text(const std::string& text)
{
    qtest::TempDir dir;
    qtest::write_file(dir.file("settings.toml"), text);
    return load_user_settings(dir.file("settings.toml"));
}

// A failed save is reported by EXPECT_TRUE, but the function carries on to read the file, so the
// comparison in the caller may fail as well.
std::string written(const UserSettings& u)
{
    qtest::TempDir dir;
    EXPECT_TRUE(save_user_settings(dir.file("settings.toml"), u));
    return qtest::read_file(dir.file("settings.toml"));
}

// Expected opening of a saved file, including the blank line after the two comment lines. The
// writer tests put it in front of their expected text, and `video_line` uses its length to find
// the first section.
const std::string kHead =
    "# quarrin user settings - written by the launcher. Safe to hand-edit.\n"
    "# Overrides the bundled game.toml; the command line overrides this file.\n\n";

}  // namespace

TEST(UserSettingsReader, MissingFileAndSyntaxError)
{
    qtest::TempDir dir;
    // Having no settings yet is normal, so a missing file gives the default record. An empty file
    // name is treated the same way.
    EXPECT_EQ(load_user_settings(dir.file("absent.toml")), UserSettings{});
    EXPECT_EQ(load_user_settings(""), UserSettings{});

    // The renderer line is valid and stands before the broken one. It must be dropped all the
    // same, which the comparison with `expected` proves.
    const UserSettings bad = read_text("[video]\nrenderer = \"software\"\nsupersampling = = 2\n");
    EXPECT_TRUE(bad.parse_error);
    UserSettings expected;
    expected.parse_error = true;
    EXPECT_EQ(bad, expected);  // nothing of the file is used
    // Bad UTF-8 in a literal string is a syntax error too (the TOML library
    // read past its buffer reporting it).
    for (const char* text : {"[netplay]\nplayer_name = '\xc8'\n", "[netplay]\nplayer_name = '''\xf4\x90\x80\x80'''\n"})
        EXPECT_EQ(read_text(text), expected) << text;
    // So is text nested 10,000 deep, which overflowed the stack inside the TOML library.
    EXPECT_EQ(read_text("[video]\nrenderer = \"software\"\na = " + qtest::nested_toml_array(qtest::kCrashingTomlDepth)),
              expected);
    // The same depth built from tables instead of arrays, since nesting can come from either.
    EXPECT_EQ(read_text("[video]\nb = " + qtest::nested_toml_table(qtest::kCrashingTomlDepth)), expected);
    // The counterpart to the cases above: well-formed characters of two, three and four bytes must
    // come through a literal string unchanged.
    EXPECT_EQ(read_text("[netplay]\nplayer_name = 'J\xc3\xa9r\xc3\xb4me \xe2\x80\x94 \xf0\x9f\x8e\xae'\n").player_name,
              "J\xc3\xa9r\xc3\xb4me \xe2\x80\x94 \xf0\x9f\x8e\xae");
}

// Callers have two kinds of failure to deal with: the parse_error flag for broken syntax and this
// exception for a section of the wrong type.
TEST(UserSettingsReader, SectionThatIsNotATableThrows)
{
    EXPECT_THROW(read_text("video = \"big\"\n"), toml::type_error);
    EXPECT_NO_THROW(read_text("[audio]\ncontroller = 3\n")) << "a key inside a table is not a section";
    // The same key as in the line before, but at the top level, where the name does denote a
    // section.
    EXPECT_THROW(read_text("controller = 3\n"), toml::type_error);
    EXPECT_THROW(read_text("gorvane_timing = [1]\n"), toml::type_error);
}

TEST(UserSettingsReader, ValuesRangesAndClamps)
{
    // Bad values mostly leave the flag false, but a few keys are corrected and count as set:
    // fullscreen 7 becomes 0, disc 0 becomes 1 and strength 2.5 becomes 1.0. The number 4294967298
    // is 2^32 + 2; cut to 32 bits it would look like a valid 2, so the range has to be checked
    // before narrowing.
    struct Case {
        // Rewind depth moves to the nearest step, and a tie goes down: 75 lies midway between 50
        // and 100 and gives 50, while 176 is 24 from 200 and 26 from 150 and gives 200. Intervals
        // work alike, so 6, midway between 4 and 8, gives 4.
        std::string toml;
        // Each check sees the whole record, so one case can show that a bad key leaves its
        // neighbours alone: antialiasing and renderer have the wrong type there, yet supersampling
        // is still read. An integer is accepted for fov_scale but not for scanline_strength.
        std::function<bool(const UserSettings&)> check;
    } cases[] = {
        {"[video]\nsupersampling = 0", [](auto& u) { return !u.supersampling_set; }},
        {"[video]\nsupersampling = 33", [](auto& u) { return !u.supersampling_set; }},
        {"[video]\nsupersampling = -1", [](auto& u) { return !u.supersampling_set; }},
        {"[video]\nsupersampling = 4294967298", [](auto& u) { return !u.supersampling_set; }},
        {"[video]\nsupersampling = 32", [](auto& u) { return u.supersampling_set && u.supersampling == 32; }},
        {"[video]\ninternal_resolution = 1", [](auto& u) { return !u.internal_resolution_set; }},
        {"[video]\ninternal_resolution = \"4k\"",
         [](auto& u) { return u.internal_resolution_set && u.internal_resolution == 2160; }},
        {"[video]\ninternal_resolution = \"Display\"", [](auto& u) { return u.internal_resolution == -1; }},
        {"[video]\ninternal_resolution = 8640", [](auto& u) { return u.internal_resolution == 8640; }},
        {"[video]\ninternal_resolution = \"1080 p\"", [](auto& u) { return !u.internal_resolution_set; }},
        {"[video]\nscanline_strength = 2.5", [](auto& u) { return u.scanline_strength_set && u.scanline_strength == 1.0; }},
        {"[video]\nscanline_strength = -0.3", [](auto& u) { return u.scanline_strength == 0.0; }},
        {"[video]\nscanline_strength = 1", [](auto& u) { return !u.scanline_strength_set; }},
        {"[video]\nfov_scale = 2", [](auto& u) { return u.fov_scale_set && u.fov_scale == 2.0; }},
        {"[video]\nfov_scale = 9.5", [](auto& u) { return u.fov_scale_set && u.fov_scale == 9.5; }},
        {"[video]\nfullscreen = true", [](auto& u) { return !u.fullscreen_set; }},
        {"[video]\nfullscreen = 7", [](auto& u) { return u.fullscreen_set && u.fullscreen == 0; }},
        {"[video]\nfullscreen = -1", [](auto& u) { return u.fullscreen_set && u.fullscreen == 0; }},
        {"[video]\nfullscreen = 2", [](auto& u) { return u.fullscreen == 2; }},
        {"[video]\nantialiasing = 1\nrenderer = 1\nsupersampling = 2",
         [](auto& u) { return !u.antialiasing_set && !u.renderer_set && u.supersampling == 2; }},
        {"[video]\nrenderer = \"OpenGL\"", [](auto& u) { return !u.renderer_set; }},
        {"[video]\nrenderer = \"vulkan\"", [](auto& u) { return u.renderer == 2; }},
        {"[video]\nframe_interpolation_fps = 60", [](auto& u) { return !u.frame_interpolation_fps_set; }},
        {"[video]\nframe_interpolation_fps = 0", [](auto& u) { return u.frame_interpolation_fps_set; }},
        {"[video]\nframe_interpolation_fps = 120", [](auto& u) { return u.frame_interpolation_fps == 120; }},
        {"[video]\nrewind_depth = 75", [](auto& u) { return u.rewind_depth_set && u.rewind_depth == 50; }},
        {"[video]\nrewind_depth = 125", [](auto& u) { return u.rewind_depth == 100; }},
        {"[video]\nrewind_depth = 176", [](auto& u) { return u.rewind_depth == 200; }},
        {"[video]\nrewind_depth = 1000", [](auto& u) { return u.rewind_depth == 200; }},
        {"[video]\nrewind_depth = -5000", [](auto& u) { return u.rewind_depth == 50; }},
        {"[video]\nrewind_interval = 2", [](auto& u) { return u.rewind_interval == 1; }},
        {"[video]\nrewind_interval = 6", [](auto& u) { return u.rewind_interval == 4; }},
        {"[video]\nrewind_interval = 10", [](auto& u) { return u.rewind_interval == 8; }},
        {"[video]\nvsync = \"On\"", [](auto& u) { return !u.vsync_set; }},
        {"[video]\nvsync = \"immediate\"", [](auto& u) { return u.vsync_set && u.vsync == 0; }},
        {"[video]\nvsync = \"adaptive\"", [](auto& u) { return u.vsync == -1; }},
        {"[video]\naspect_ratio = \"21:9\"", [](auto& u) { return u.aspect_ratio_set && u.aspect_num == 21; }},
        {"[video]\naspect_ratio = \"5:4\"", [](auto& u) { return !u.aspect_ratio_set && u.aspect_num == 4; }},
        {"[audio]\nfrequency = 22050", [](auto& u) { return !u.frequency_set; }},
        {"[audio]\nfrequency = 48000", [](auto& u) { return u.frequency == 48000; }},
        {"[hotkeys]\nrewind_pad = 2098151\nfast_forward_pad = 2098152\nsave_state_menu_pad = -1",
         [](auto& u) { return u.rewind_pad == 2098151 && !u.fast_forward_pad_set && !u.save_state_menu_pad_set; }},
        {"[disc]\nselected = 0\npath = \"\"",
         [](auto& u) { return u.disc_selected_set && u.disc_selected == 1 && !u.disc_path_set; }},
        {"[disc]\nselected = 3", [](auto& u) { return u.disc_selected == 3; }},
        {"[bios]\npath = \"bios/x.bin\"", [](auto& u) { return u.bios_path == fs::path("bios/x.bin"); }},
        {"[netplay]\nplayer_name = \"\"", [](auto& u) { return !u.player_name_set; }},
        {"[localization]\nlanguage = \"fr\"", [](auto& u) { return u.language_set && u.language == "fr"; }},
        {"[gorvane_timing]\nmode = \"EASY\"", [](auto& u) { return u.gorvane_timing_mode == "easy"; }},
        {"[gorvane_timing]\nmode = \"hard\"", [](auto& u) { return !u.gorvane_timing_mode_set; }},
        {"[gorvane_timing]\nextra_early = 61\nextra_late = 60",
         [](auto& u) { return !u.gorvane_extra_early_set && u.gorvane_extra_late == 60; }},
        {"[memcard]\nenable2 = false\ncard1 = \"a.mcd\"",
         [](auto& u) { return u.memcard_enable2_set && !u.memcard_enable2 && u.memcard_card1 == "a.mcd"; }},
    };
    // Every case loads its own file, so no value carries over into the next one.
    for (const Case& c : cases) EXPECT_TRUE(c.check(read_text(c.toml))) << c.toml;
}

TEST(UserSettingsReader, PerPlayerControllerValues)
{
    // Players are numbered from 1 in the file and from 0 in the arrays, so p5_mode ends up at
    // index 4.
    const UserSettings u = read_text(R"([controller]
p1_device = ""
p2_device = "03000000de280000ff11000001000000"
p2_analog = false
p2_mode = "analog"
p3_mode = "banana"
p4_analog = false
p5_mode = "HYBRID"
p1_deadzone = 100
p5_deadzone = 40000
deadzone = 5000
multitap = false
)");
    // An empty device name is ignored, which leaves player 1 with the default keyboard; player 3
    // has no key and shows the default "none".
    EXPECT_FALSE(u.pad_device_set[0]);
    EXPECT_EQ(u.pad_device[0], "keyboard");
    EXPECT_EQ(u.pad_device[2], "none");
    EXPECT_EQ(u.pad_device[1], "03000000de280000ff11000001000000");
    EXPECT_FALSE(u.pad_mode_set[0]);
    // Index 0 is a placeholder, as player 1 has no mode key. p2_mode beats p2_analog, "banana" and
    // "HYBRID" both become analog, and p4_analog = false gives 2. The unknown name still raises
    // the flag here.
    const int32_t modes[] = {1, 1, 1, 2, 1};
    for (int i = 1; i < 5; i++) {
        EXPECT_TRUE(u.pad_mode_set[i]) << i;
        EXPECT_EQ(u.pad_mode[i], modes[i]) << i;
    }
    // Player 1 keeps its own 100. The others take the shared 5000, including player 5, whose 40000
    // is above the limit of 32767 and is discarded.
    const int32_t dz[] = {100, 5000, 5000, 5000, 5000};
    for (int i = 0; i < 5; i++) {
        // The flag is raised for an inherited deadzone as well, so it does not tell a player's own
        // key from the shared one.
        EXPECT_TRUE(u.pad_deadzone_set[i]) << i;
        EXPECT_EQ(u.pad_deadzone[i], dz[i]) << i;
    }
    EXPECT_EQ(u.deadzone, 5000);
    EXPECT_TRUE(u.multitap_set);
    EXPECT_FALSE(u.multitap);
}

TEST(UserSettingsWriter, DefaultRecordGivesTheHeadOnly)
{
    // The [video] and [audio] headers are written even with nothing below them. Other sections
    // appear only when they have a value to hold.
    EXPECT_EQ(written(UserSettings{}), kHead + "[video]\n\n[audio]\n");
}

// Compares the complete file text, so the order of the keys, the alignment of the equals signs and
// the blank lines between sections are all fixed by this test.
TEST(UserSettingsWriter, Layout)
{
    UserSettings u;
    u.renderer_set = true, u.renderer = 0;
    u.supersampling_set = true, u.supersampling = 4;
    u.internal_resolution_set = true, u.internal_resolution = 720;
    // Setting only the flag makes the writer put out the record's default, here 1280. Several
    // fields below are used this way, so changing a default in UserSettings changes the expected
    // text.
    u.window_width_set = true;
    u.antialiasing_set = true, u.antialiasing = false;
    u.texture_filtering_set = true, u.texture_filtering = 1;
    u.fmv_filter_set = true, u.fmv_filter = 2;
    u.geometry_correction_set = true;
    u.perspective_texturing_set = true, u.perspective_texturing = true;
    u.crt_filter_set = true, u.crt_filter = 2;
    u.scanlines_set = true;
    u.scanline_strength_set = true, u.scanline_strength = 0.25;
    u.fov_scale_set = true, u.fov_scale = 2.0;
    u.auto_skip_fmv_set = true;
    u.turbo_loads_set = true, u.turbo_loads = true;  // never written
    u.fast_boot_set = true;
    u.bios_hle_set = true;
    u.fullscreen_set = true, u.fullscreen = 2;
    u.low_latency_input_set = true;
    u.vsync_set = true, u.vsync = -1;
    u.frame_interpolation_set = true;
    u.frame_interpolation_fps_set = true, u.frame_interpolation_fps = 120;
    u.aspect_ratio_set = true, u.aspect_num = 16, u.aspect_den = 9;
    u.adaptive_view_set = true;
    u.rewind_set = true;
    u.rewind_depth_set = true, u.rewind_depth = 100;
    u.rewind_interval_set = true, u.rewind_interval = 8;
    u.frequency_set = true, u.spu_hq_set = true;
    // The default binding, 1528, is what must appear in the file.
    u.fast_forward_pad_set = true;
    u.skip_launcher_set = true;
    u.lobby_url_set = true, u.lobby_url = "ws://host:8765";
    u.player_name_set = true;  // empty: left out
    // Only the disc number is set, so the [disc] section is expected without a path line.
    u.disc_selected_set = true, u.disc_selected = 2;
    u.memcard_enable1_set = true;
    u.pad_device_set[0] = true;
    u.pad_mode_set[1] = true, u.pad_mode[1] = 2;
    // Only player 1 gets a deadzone line of its own. The shared value on the next line is written
    // under a separate key after the players.
    u.pad_deadzone_set[0] = true, u.pad_deadzone[0] = 100;
    u.deadzone_set = true, u.deadzone = 5000;
    u.multitap_analog_set = true, u.multitap_analog = false;
    u.language_set = true, u.language = "ja";
    u.gorvane_extra_late_set = true, u.gorvane_extra_late = 12;
    // Codes come back as names: renderer 0 as "software", vsync -1 as "adaptive", pad mode 2 as
    // "digital". There is no [bios] section, because nothing in it was set.
    EXPECT_EQ(written(u), kHead +
                              "[video]\n"
                              "renderer          = \"software\"\n"
                              "supersampling     = 4\n"
                              "internal_resolution = \"720p\"\n"
                              "window_width      = 1280\n"
                              "antialiasing      = false\n"
                              "texture_filtering = \"bilinear\"\n"
                              "fmv_filter        = \"sharp\"\n"
                              "geometry_correction   = false\n"
                              "perspective_texturing = true\n"
                              "crt_filter        = \"composite\"\n"
                              "scanlines         = false\n"
                              "scanline_strength = 0.25\n"
                              "fov_scale         = 2.0\n"
                              "auto_skip_fmv     = false\n"
                              "fast_boot         = false\n"
                              "bios_hle          = false\n"
                              "fullscreen        = 2\n"
                              "low_latency_input = true\n"
                              "vsync             = \"adaptive\"\n"
                              "frame_interpolation = false\n"
                              "frame_interpolation_fps = 120\n"
                              "aspect_ratio      = \"16:9\"\n"
                              "adaptive_view     = false\n"
                              "rewind            = false\n"
                              "rewind_depth      = 100\n"
                              "rewind_interval   = 8\n"
                              "\n[audio]\n"
                              "frequency = 44100\n"
                              "spu_hq = false\n"
                              "\n[hotkeys]\n"
                              "fast_forward_pad = 1528\n"
                              "\n[launcher]\n"
                              "skip_launcher = false\n"
                              "\n[netplay]\n"
                              "lobby_url = \"ws://host:8765\"\n"
                              "\n[disc]\n"
                              "selected = 2\n"
                              "\n[memcard]\n"
                              "enable1 = true\n"
                              "\n[controller]\n"
                              "p1_device = \"keyboard\"\n"
                              "p1_deadzone = 100\n"
                              "p2_mode   = \"digital\"\n"
                              "multitap_analog = false\n"
                              "deadzone  = 5000\n"
                              "\n[localization]\n"
                              "language = \"ja\"\n"
                              "\n[gorvane_timing]\n"
                              "extra_late = 12\n");
}

TEST(UserSettingsWriter, CodedValuesAndNumbers)
{
    // Cuts out what stands between the [video] header and the blank line before [audio], so a test
    // can compare a single key without repeating the whole file.
    auto video_line = [](const UserSettings& u) {
        const std::string t = written(u);
        const size_t start = kHead.size() + 8;  // after "[video]\n"
        // With no keys, the search finds the line end before [audio] exactly at `start`, and the
        // result is empty. With one key, the match is the second of two line ends, so the first
        // remains and is removed below.
        std::string video = t.substr(start, t.find("\n[audio]") - start);
        if (!video.empty()) video.pop_back();  // the line end before the blank line
        return video;
    };
    UserSettings u;
    u.internal_resolution_set = true;
    // Heights with a name are written as that name and others as a number. 0 and 8641 produce no
    // line although the flag is set, so the writer does not put out heights that lie outside the
    // permitted ones.
    const struct {
        int32_t ir;
        const char* line;
    } irs[] = {{1, "internal_resolution = \"native\""}, {-1, "internal_resolution = \"display\""},
               {2160, "internal_resolution = \"4k\""},   {1000, "internal_resolution = 1000"},
               {0, ""},                                   {8641, ""}};
    for (const auto& c : irs) {
        u.internal_resolution = c.ir;
        EXPECT_EQ(video_line(u), c.line) << c.ir;
    }
    // A fresh record, since internal_resolution would otherwise add a second line and break the
    // comparison.
    u = UserSettings{};
    u.vsync_set = true;
    // A code without a name falls back to "on" and the key is still written.
    u.vsync = 5;
    EXPECT_EQ(video_line(u), "vsync             = \"on\"");
    u = UserSettings{};
    u.fov_scale_set = true;
    // Numbers keep their digits without being padded. A whole number gets ".0" because 1 would be
    // an integer in TOML, which the reader refuses for scanline_strength. Forms with an exponent
    // are floats already and need no addition.
    const struct {
        double v;
        const char* line;
    } nums[] = {{0.5, "fov_scale         = 0.5"},       {1.33333, "fov_scale         = 1.33333"},
                {1.3333333, "fov_scale         = 1.3333333"}, {1.0, "fov_scale         = 1.0"},
                {1e-7, "fov_scale         = 1e-07"},     {-3.0, "fov_scale         = -3.0"},
                {1e300, "fov_scale         = 1e+300"}};
    for (const auto& c : nums) {
        u.fov_scale = c.v;
        EXPECT_EQ(video_line(u), c.line);
    }
}

TEST(UserSettingsWriter, PathsAreWrittenRelativeToTheSettingsFolder)
{
    qtest::TempDir dir;
    // The canonical form of the folder makes the bios path below share its beginning with the
    // settings folder even when the temporary path runs through a link.
    const fs::path folder = fs::weakly_canonical(dir.path());
    UserSettings u;
    // Lies below the settings folder, so only bios/console.bin is stored and the folder can be
    // moved as a whole.
    u.bios_path_set = true, u.bios_path = folder / "bios" / "console.bin";
    // Lies elsewhere, so the absolute path is kept.
    u.disc_path_set = true, u.disc_path = "/elsewhere/game.cue";
    // Backslashes become forward slashes, which also avoids escaping them in the TOML string.
    u.memcard_dir_set = true, u.memcard_dir = "cards\\slot";
    ASSERT_TRUE(save_user_settings(folder / "settings.toml", u));
    const std::string t = qtest::read_file((folder / "settings.toml").string());
    EXPECT_NE(t.find("\n[bios]\npath = \"bios/console.bin\"\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\n[disc]\npath = \"/elsewhere/game.cue\"\n"), std::string::npos) << t;
    EXPECT_NE(t.find("dir     = \"cards/slot\"\n"), std::string::npos) << t;
}

TEST(UserSettingsWriter, TextIsEscapedAndReadsBack)
{
    UserSettings u;
    // Mixes quotes, backslashes, line ends, control characters and multi-byte text. TOML does not
    // allow raw control characters such as 0x01 or 0x7F in a basic string, so they have to be
    // written as escapes.
    const std::string tricky = "a \"quoted\" back\\slash\ttab\nline\r\x01\x1f\x7f é — ✓";
    u.pad_device_set[2] = true, u.pad_device[2] = tricky;
    // Without escaping, the first quote would end the string and the rest would open a [video]
    // section of its own. The check that renderer_set is false covers exactly that.
    u.lobby_url_set = true, u.lobby_url = "\"]\n[video]\nrenderer = \"vulkan";
    // A backslash followed by u0041, six characters in all. If the backslash were not doubled on
    // writing, it would read back as the single letter A.
    u.language_set = true, u.language = "\\u0041";
    qtest::TempDir dir;
    ASSERT_TRUE(save_user_settings(dir.file("settings.toml"), u));
    const UserSettings back = load_user_settings(dir.file("settings.toml"));
    EXPECT_FALSE(back.parse_error);
    EXPECT_FALSE(back.renderer_set);
    EXPECT_EQ(back.pad_device[2], tricky);
    EXPECT_EQ(back.lobby_url, u.lobby_url);
    EXPECT_EQ(back.language, "\\u0041");
}

TEST(UserSettingsWriter, TextThatIsNotUtf8IsRefusedAndTheFileKept)
{
    qtest::TempDir dir;
    qtest::write_file(dir.file("settings.toml"), "[video]\nrenderer = \"software\"\n");
    UserSettings u;
    // The bytes 0xFF and 0xFE cannot occur in UTF-8, so this path has no valid form in a TOML
    // file.
    u.bios_path_set = true, u.bios_path = "/games/\xff\xfe.bin";
    EXPECT_FALSE(save_user_settings(dir.file("settings.toml"), u));
    // The earlier content has to survive byte for byte, so the refusal must come before the target
    // is touched.
    EXPECT_EQ(qtest::read_file(dir.file("settings.toml")), "[video]\nrenderer = \"software\"\n");
}

TEST(UserSettingsWriter, FailuresLeaveTheTargetAlone)
{
    qtest::TempDir dir;
    // A target that is a folder, and a parent that is a file.
    fs::create_directory(dir.file("settings.toml"));
    // The folder occupies the target's name, so the save must return false and leave the folder in
    // place.
    EXPECT_FALSE(save_user_settings(dir.file("settings.toml"), UserSettings{}));
    EXPECT_TRUE(fs::is_directory(dir.file("settings.toml")));
    qtest::write_file(dir.file("plain"), "x");
    // "plain" is a file and cannot hold a settings file beneath it; creating the missing parents
    // fails, and its content must stay as it was.
    EXPECT_FALSE(save_user_settings(dir.file("plain") + "/settings.toml", UserSettings{}));
    EXPECT_EQ(qtest::read_file(dir.file("plain")), "x");
    // Missing folders are created.
    EXPECT_TRUE(save_user_settings(dir.file("a/b/settings.toml"), UserSettings{}));
    EXPECT_TRUE(fs::is_regular_file(dir.file("a/b/settings.toml")));
}

TEST(UserSettingsRoundTrip, ReadWriteReadKeepsEverySetValue)
{
    // Sets keys in each section with values the reader accepts. Some are stored in another form
    // than they are written here: p1_analog = false becomes mode 2, "hybrid" becomes analog and
    // "Permissive" is lowered. For that reason the test compares records and not file texts.
    const std::string file = R"([video]
renderer = "vulkan"
supersampling = 3
internal_resolution = 1000
window_width = 1920
antialiasing = false
texture_filtering = "bilinear"
fmv_filter = "bicubic"
geometry_correction = true
perspective_texturing = true
crt_filter = "trinitron"
scanlines = true
scanline_strength = 1.0
fov_scale = 1.2345678901
auto_skip_fmv = true
fast_boot = true
bios_hle = true
fullscreen = 1
low_latency_input = false
vsync = "off"
frame_interpolation = true
frame_interpolation_fps = 144
aspect_ratio = "21:9"
adaptive_view = true
rewind = true
rewind_depth = 150
rewind_interval = 12
[audio]
frequency = 32040
spu_hq = true
[hotkeys]
rewind_pad = 1
save_state_menu_pad = 100
fast_forward_pad = 2000
fast_forward_toggle_pad = 26
[launcher]
skip_launcher = true
[netplay]
player_name = "Zoë \"Z\""
lobby_url = "ws://lobby.example:8765"
[bios]
path = "bios/scph1001.bin"
[disc]
path = "discs/game (disc 1).cue"
selected = 2
[memcard]
dir = "cards"
card1 = "cards/one.mcd"
card2 = "cards/two.mcd"
enable1 = false
enable2 = true
[controller]
p1_device = "keyboard"
p2_device = "gamepad"
p3_device = "none"
p1_analog = false
p2_mode = "digital"
p4_mode = "hybrid"
p1_deadzone = 100
p3_deadzone = 32767
deadzone = 5000
multitap = false
multitap_analog = false
[localization]
language = "pt-BR"
[gorvane_timing]
mode = "Permissive"
extra_early = 3
extra_late = 60
)";
    const UserSettings first = read_text(file);
    ASSERT_FALSE(first.parse_error);
    // Two records that had both lost their values would compare equal, so a few keys are checked
    // first to show that the text was really read.
    ASSERT_TRUE(first.fov_scale_set && first.gorvane_timing_mode_set && first.pad_mode_set[3]);
    qtest::TempDir dir;
    ASSERT_TRUE(save_user_settings(dir.file("settings.toml"), first));
    const UserSettings second = load_user_settings(dir.file("settings.toml"));
    // fov_scale has eleven significant digits and survives only if the writer does not round it.
    // On failure the saved file is printed, which shows which key went missing.
    EXPECT_EQ(second, first) << qtest::read_file(dir.file("settings.toml"));

    // Presets and the remaining coded values.
    const UserSettings presets = read_text(
        "[video]\ninternal_resolution = \"native\"\nrenderer = \"software\"\nvsync = \"adaptive\"\n"
        "crt_filter = \"raw\"\nfmv_filter = \"nearest\"\ntexture_filtering = \"nearest\"\nscanline_strength = 0.0\n"
        "[controller]\ndeadzone = 0\n");
    // These are values that a careless writer could lose: 1 must go out as "native", since the
    // reader refuses the number, and 0.0 needs its decimal point. Codes and numbers equal to zero
    // still have to be written because their flags are set.
    ASSERT_TRUE(save_user_settings(dir.file("presets.toml"), presets));
    EXPECT_EQ(load_user_settings(dir.file("presets.toml")), presets);
}
