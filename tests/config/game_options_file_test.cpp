/*
 * Checks how the TOML option list is read, from accepted entries through to the exact text of
 * refusals. Each sample is written to a fresh temporary directory and loaded through the real file
 * path, so opening, parsing and checking run together. Samples that should load are inspected
 * field by field, while refused ones are reduced to their exception message and compared as a
 * whole. The message tables therefore fix wording and line numbers as well as the refusal itself.
 */
#include "config/game_options_file.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/kit/nested_toml.h"
#include "tests/kit/paths.h"

using QuarrinV4::GameOptions;
using QuarrinV4::load_game_options;

namespace {

// The directory object lives until the return value has been built, so the file still exists while
// it is loaded. A load error leaves as an exception, which the EXPECT_THROW checks depend on.
GameOptions read_text(const std::string& text)
{
    qtest::TempDir dir;
    qtest::write_file(dir.file("game_options.toml"), text);
    return load_game_options(dir.file("game_options.toml"));
}

// The reader's message, with the file's path written as {path}.
std::string error_of(const std::string& text)
{
    qtest::TempDir dir;
    const std::string path = dir.file("game_options.toml");
    qtest::write_file(path, text);
    try {
        load_game_options(path);
    } catch (const std::exception& e) {
        std::string msg = e.what();
        // The path differs on every run, so it is swapped for a fixed mark before comparing. The
        // loop ends because the mark does not contain the path it replaces.
        for (size_t at; (at = msg.find(path)) != std::string::npos;) msg.replace(at, path.size(), "{path}");
        return msg;
    }
    // Reached only when loading did not throw, so tables can list accepted and refused texts side
    // by side.
    return "(accepted)";
}

}  // namespace

TEST(GameOptionsFile, ReadsEntriesInOrder)
{
    // Addresses are hex with or without 0x. Unknown keys such as extra are skipped.
    const GameOptions opts = read_text(R"(
version = 3
[[option]]
name = "difficulty"
addr = "0x8007A000"
size = 1
max = 3
extra = "ignored"
[[option]]
name = "difficulty"
addr = "8007A000"
size = 2
init_store_pc = "80012345"
min = 2
[[option]]
name = "volume"
addr = "0x1F800010"
size = 2
min = -5
max = -5
)");
    ASSERT_EQ(opts.size(), 3u);
    EXPECT_EQ(opts[0].name, "difficulty");
    EXPECT_EQ(opts[0].addr, 0x8007A000u);
    EXPECT_EQ(opts[0].size, 1);
    EXPECT_TRUE(opts[0].has_range);
    // This entry gives only max = 3, which is enough to switch the range on, with min taken as 0.
    EXPECT_EQ(opts[0].min, 0);
    EXPECT_EQ(opts[0].max, 3);
    EXPECT_EQ(opts[0].init_store_pc, 0u);
    // Two entries with the same name and address both stay in the list; the loader does not merge
    // duplicates.
    EXPECT_EQ(opts[1].addr, opts[0].addr);
    EXPECT_EQ(opts[1].init_store_pc, 0x80012345u);
    EXPECT_FALSE(opts[1].has_range);  // min without max is ignored
    // Equal bounds form a valid range of one value, since only a max below min is refused.
    EXPECT_TRUE(opts[2].has_range);
    EXPECT_EQ(opts[2].min, -5);
    EXPECT_EQ(opts[2].max, -5);
}

TEST(GameOptionsFile, AbsentFileOrKeyGivesNothing)
{
    qtest::TempDir dir;
    EXPECT_TRUE(load_game_options(dir.file("none.toml")).empty());
    // An empty path counts as no file and gives an empty list rather than an error.
    EXPECT_TRUE(load_game_options("").empty());
    EXPECT_TRUE(read_text("title = \"x\"\n").empty());
}

TEST(GameOptionsFile, BadEntriesLoseTheWholeFile)
{
    const std::string good = "[[option]]\nname = \"a\"\naddr = \"80010000\"\nsize = 1\n";
    const std::string too_deep =
        "[error] toml::parse: arrays, tables and inline tables nested deeper than 64 levels on line ";
    struct Case {
        std::string toml, message;
    } cases[] = {
        {good + "[[option]]\nname = \"speed\"\naddr = \"80010000\"\nsize = 0\n",
         "game_options [[option]] 'speed' size must be 1 or 2: 0"},
        {"[[option]]\nname = \"speed\"\naddr = \"80010000\"\nsize = 4\n",
         "game_options [[option]] 'speed' size must be 1 or 2: 4"},
        {"[[option]]\nname = \"speed\"\naddr = \"zz\"\nsize = 1\n",
         "config field 'game_options [[option]] 'speed' addr': expected hex string, got 'zz' (stoul: no conversion)"},
        {good + "init_store_pc = \"\"\n",
         "config field 'game_options 'a' init_store_pc': expected hex string, got '' (stoul: no conversion)"},
        {good + "min = 5\nmax = 4\n", "game_options 'a' max (4) < min (5)"},
        // Nested 10,000 deep, these overflowed the stack inside the TOML library.
        {good + "x = " + qtest::nested_toml_array(qtest::kCrashingTomlDepth) + "\n", too_deep + "5 of {path}"},
        {"y = " + qtest::nested_toml_table(qtest::kCrashingTomlDepth) + "\n" + good, too_deep + "1 of {path}"},
    };
    // Where a valid option precedes the bad one, an exception is still expected, so no partial
    // list is returned.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.toml), c.message) << c.toml;

    // The library's own errors: syntax, wrong types, missing keys, an option that is not an array.
    for (const char* text : {"[[option]]\nname = \n", "option = 5\n", "option = [5]\n",
                             "[[option]]\naddr = \"1\"\nsize = 1\n", "[[option]]\nname = \"a\"\nsize = 1\n",
                             "[[option]]\nname = \"a\"\naddr = \"1\"\n", "[[option]]\nname = \"a\"\naddr = 1\nsize = 1\n",
                             "[[option]]\nname = \"a\"\naddr = \"1\"\nsize = 1\nmax = 2.5\n",
                             "[[option]]\nname = '\xc8'\naddr = \"1\"\nsize = 1\n"})
        EXPECT_THROW(read_text(text), std::exception) << text;
}

// The nesting bound counts brackets and braces of the document, not those in
// strings or comments, and lets every depth up to 64 through.
TEST(GameOptionsFile, NestingIsBoundedOutsideStringsAndComments)
{
    // With 100 brackets, well over the bound of 64, a scanner that counted them inside a string or
    // comment would refuse the text.
    const std::string brackets(100, '[');
    const std::string too_deep =
        "[error] toml::parse: arrays, tables and inline tables nested deeper than 64 levels on line ";
    // Arrays and tables share one count: 63 tables inside an array make 64 and pass, 64 inside an
    // array make 65 and fail. The string cases test where a string ends: an escaped quote does not
    // close it, an escaped backslash leaves the next quote free to close it, and five closing
    // quotes are two of content plus the three that end it.
    struct Case {
        std::string toml, message;
    } const cases[] = {
        {"x = " + qtest::nested_toml_array(64) + "\n", "(accepted)"},
        {"x = " + qtest::nested_toml_table(64) + "\n", "(accepted)"},
        {"x = [" + qtest::nested_toml_table(63) + "]\n", "(accepted)"},
        {"x = " + qtest::nested_toml_array(65) + "\n", too_deep + "1 of {path}"},
        {"x = [" + qtest::nested_toml_table(64) + "]\n", too_deep + "1 of {path}"},
        {"s = \"" + brackets + "\"\n", "(accepted)"},
        {"s = \"\\\"" + brackets + "\\\\\"\n", "(accepted)"},
        {"s = '" + brackets + "'\n", "(accepted)"},
        {"s = \"\"\"\n" + brackets + "\n\"\"\"\n", "(accepted)"},
        {"s = \"\"\"" + brackets + "\"\"\"\"\"\n", "(accepted)"},
        {"s = '''\n" + brackets + "''\n'''\n", "(accepted)"},
        {"s = '''" + brackets + "'''''\n", "(accepted)"},
        {"# " + brackets + "\n", "(accepted)"},
        {"\"" + brackets + "\" = 1\n", "(accepted)"},
        // After a string or a comment the counting goes on, with the line numbers.
        {"s = \"\"\"\n" + brackets + "\n\"\"\"\n# " + brackets + "\nx = " + qtest::nested_toml_array(65) + "\n",
         too_deep + "5 of {path}"},
    };
    // The sample text is printed on a mismatch, because the cases have no names of their own.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.toml), c.message) << c.toml;
}
