/*
 * Checks the function that sets one true or false key in the [controller] table of a game file by
 * editing its text, and that reports success as a bool. A helper writes the starting text to a
 * temporary file, runs the edit and returns what the file then holds, so a case is a before and
 * after pair. The refusal cases expect false and an unchanged file.
 */
#include "config/controller_flag_update.h"

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/kit/nested_toml.h"
#include "tests/kit/paths.h"

namespace fs = std::filesystem;
using QuarrinV4::upsert_game_toml_controller_bool;

namespace {

// The file after setting `key` to `value` in a file holding `before`.
std::string updated(const std::string& before, const char* key, bool value, bool expect_ok = true)
{
    // Each call has its own temporary folder, so no case sees the file of another. The text is
    // returned for both outcomes, so that a refusal can be compared with its input.
    qtest::TempDir dir;
    qtest::write_file(dir.file("game.toml"), before);
    EXPECT_EQ(upsert_game_toml_controller_bool(dir.file("game.toml"), key, value), expect_ok) << before;
    return qtest::read_file(dir.file("game.toml"));
}

}  // namespace

TEST(ControllerFlagUpdate, EditsTheTextInPlace)
{
    // The key must match whole and the header exactly: lock does not match lock_mode, and
    // [Controller] or [controller.sub] is not the table. A new key goes after the last line of the
    // table that is not blank; a missing table is appended after a blank line. Editing inside the
    // table rewrites CR LF as LF, while appending the table leaves the earlier bytes as they were.
    struct Case {
        const char* name;
        std::string before, key;
        bool value;
        std::string after;
    } cases[] = {
        {"no table, no final line feed", "[game]\nname = \"x\"", "lock_mode", true,
         "[game]\nname = \"x\"\n\n[controller]\nlock_mode = true\n"},
        {"empty file", "", "lock_mode", false, "\n[controller]\nlock_mode = false\n"},
        {"no table keeps CR LF bytes", "[game]\r\nname = \"x\"\r\n", "lock_mode", true,
         "[game]\r\nname = \"x\"\r\n\n[controller]\nlock_mode = true\n"},
        {"indented line with comment is replaced whole", "[controller]\n  multitap_analog=false # keep?\nlock_mode = true\n",
         "multitap_analog", true, "[controller]\nmultitap_analog = true\nlock_mode = true\n"},
        {"commented-out line is not replaced", "[controller]\n# lock_mode = true\n", "lock_mode", false,
         "[controller]\n# lock_mode = true\nlock_mode = false\n"},
        {"prefix of another key", "[controller]\nlock_mode = true\n", "lock", true,
         "[controller]\nlock_mode = true\nlock = true\n"},
        {"inserted before the blank lines", "[controller]\nlock_mode = true\n\n\n[video]\nvsync = \"on\"\n",
         "lock_device", true, "[controller]\nlock_mode = true\nlock_device = true\n\n\n[video]\nvsync = \"on\"\n"},
        {"all-blank table", "[controller]\n\n[video]\n", "lock_mode", true,
         "[controller]\nlock_mode = true\n\n[video]\n"},
        {"header with trailing comment", "[controller] # pads\nlock_mode = false", "lock_mode", true,
         "[controller] # pads\nlock_mode = true"},
        {"CR LF file comes back with LF", "[controller]\r\nlock_mode = false\r\n", "lock_mode", true,
         "[controller]\nlock_mode = true\n"},
        {"other headers do not match", "[controller.sub]\ny = 2\n[Controller]\nx = 1\n[[controller_list]]\n",
         "lock_mode", true,
         "[controller.sub]\ny = 2\n[Controller]\nx = 1\n[[controller_list]]\n\n[controller]\nlock_mode = true\n"},
        {"a second table is never looked at", "[controller]\n[video]\n[controller.x]\nlock_mode = false\n",
         "lock_mode", true, "[controller]\nlock_mode = true\n[video]\n[controller.x]\nlock_mode = false\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(updated(c.before, c.key.c_str(), c.value), c.after) << c.name;
}

TEST(ControllerFlagUpdate, MissingFileIsCreated)
{
    qtest::TempDir dir;
    ASSERT_TRUE(upsert_game_toml_controller_bool(dir.file("game.toml"), "multitap_analog", true));
    // A missing file gives the same text as an empty one, with the blank line before the header.
    EXPECT_EQ(qtest::read_file(dir.file("game.toml")), "\n[controller]\nmultitap_analog = true\n");
}

TEST(ControllerFlagUpdate, RefusesAndLeavesTheFileUnchanged)
{
    const std::string good = "[controller]\nlock_mode = false\n";
    // Pasted into the text as it stands, the third key would end its own line and open a [runtime]
    // table.
    for (const char* key : {"", "lock mode", "a = true\n[runtime]\nb", "\"quoted\"", "k.sub"})
        EXPECT_EQ(updated(good, key, true, false), good) << key;
    EXPECT_EQ(updated(good, nullptr, true, false), good);

    // Files the line edit must not touch: not TOML, or TOML it would break.
    for (const std::string& before : {
             // With an inline table, a dotted key or [ controller ], an appended [controller]
             // header would define the table twice. In the last text the matching line lies inside
             // a multi-line string.
             std::string("[controller\nlock_mode = \n"),
             std::string("[game]\nname = \"\xff\"\n"),
             std::string("[game]\nname = '\xc8'\n"),
             std::string("[game]\nname = '''\xed\xa0\x80'''\n"),
             "[controller]\nlock_mode = false\na = " + qtest::nested_toml_array(qtest::kCrashingTomlDepth) + "\n",
             "[controller]\nlock_mode = false\nb = " + qtest::nested_toml_table(qtest::kCrashingTomlDepth) + "\n",
             std::string("controller = { lock_mode = false }\n"),
             std::string("controller.lock_mode = false\n"),
             std::string("[ controller ]\nx = 1\n"),
             std::string("[controller]\nlock_mode = 1\n\"lock_mode\" = 2\n"),
             std::string("[controller]\nnote = \"\"\"\nlock_mode = x\n\"\"\"\n"),
         })
        EXPECT_EQ(updated(before, "lock_mode", true, false), before) << before;
}

TEST(ControllerFlagUpdate, UnreadableFileIsNotReplaced)
{
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    qtest::TempDir dir;
    const std::string path = dir.file("game.toml");
    qtest::write_file(path, "[game]\nname = \"keep me\"\n");
    // Mode 0200 allows writing but not reading, so treating the failed read as an empty file would
    // overwrite the user's text.
    ASSERT_EQ(chmod(path.c_str(), 0200), 0);
    EXPECT_FALSE(upsert_game_toml_controller_bool(path, "lock_mode", true));
    // Read permission has to come back before the file can be compared.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(qtest::read_file(path), "[game]\nname = \"keep me\"\n");
}

TEST(ControllerFlagUpdate, FolderInPlaceOfTheFile)
{
    qtest::TempDir dir;
    fs::create_directory(dir.file("game.toml"));
    EXPECT_FALSE(upsert_game_toml_controller_bool(dir.file("game.toml"), "lock_mode", true));
    EXPECT_TRUE(fs::is_directory(dir.file("game.toml")));
}
