/*
 * Exercises the keyboard binding module from its file on disk to the values a game would read. An
 * init call finds keybinds.ini from the program's path and fills a table of 24 rows per player,
 * each row with a primary and a second code. The pad word, stick and d-pad calls then look up
 * those codes in a 512-byte array of key states. The tables belong to the module and outlast a
 * test, and some tests edit player 1's without loading a file first, so a new test should load or
 * reset what it relies on.
 */
#include "frontend/keybinds.h"

#include "platform/exe_path.h"
#include "tests/kit/paths.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace fs = std::filesystem;

namespace {

// These are SDL scancodes, which double as indexes into the key state array.
enum { SC_A = 4, SC_S = 22, SC_X = 27, SC_Z = 29, SC_RIGHT = 79, SC_LEFT = 80, SC_DOWN = 81,
       SC_UP = 82, SC_F1 = 58, SC_RETURN = 40 };
// Row numbers follow the order of the lines in a player's section of the file: 0 to 15 are
// buttons, 16 to 23 the eight stick directions.
enum { ROW_UP = 0, ROW_LEFT = 2, ROW_RIGHT = 3, ROW_CROSS = 4, ROW_CIRCLE = 5, ROW_START = 14,
       ROW_LS_LEFT = 18, ROW_RS_UP = 20 };

// Stands in for the key state array: one byte per scancode, 1 while the key is held. Mouse codes
// start at 513, so they have no place in it.
struct Keys {
    uint8_t k[512] = {};
    // Returns the object itself so that calls chain. A temporary built this way lives until the
    // end of the full expression, long enough for the call that is handed its k.
    Keys& down(int sc)
    {
        k[sc] = 1;
        return *this;
    }
};

// Splits at newlines and drops them. A blank line gives an empty entry, but a closing newline adds
// none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        // Without a further newline nl is npos, so the length is huge and substr cuts it to what
        // is left; the next line then ends the loop.
        out.push_back(text.substr(at, nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

// Loads `text` as the file beside a program placed in a fresh folder.
void load(const qtest::TempDir& dir, const std::string& text)
{
    // The program file has to exist: a path that is missing and has no extension is taken for a
    // folder, and the ini would be sought one level deeper.
    qtest::write_file(dir.file("quarrin"), "");
    qtest::write_file(dir.file("keybinds.ini"), text);
    psx_keybinds_init(dir.file("quarrin").c_str());
}

}  // namespace

// The ini goes in the folder of a path that is an existing file or has an extension, and inside a
// path that is a folder or looks like one. A bare name equal to the running program's own resolves
// to that program's folder; with a directory in front, the directory given wins.
TEST(Keybinds, FileBesideTheProgram)
{
    qtest::TempDir dir;
    const std::string d = dir.path();
    fs::create_directories(d + "/games");
    qtest::write_file(d + "/quarrin", "");  // a program without an extension
    const std::string self = Quarrin::platform_executable_path();
    ASSERT_FALSE(self.empty());
    const std::string self_dir = fs::path(self).parent_path().string();
    const std::string self_leaf = fs::path(self).filename().string();
    struct Case {
        std::string program, want;
    } cases[] = {
        {"", "keybinds.ini"},
        {d + "/quarrin", d + "/keybinds.ini"},
        {d + "/games", d + "/games/keybinds.ini"},
        {d + "/games/", d + "/games/keybinds.ini"},
        {d + "/missing/quarrin.exe", d + "/missing/keybinds.ini"},
        {d + "/missing/folder", d + "/missing/folder/keybinds.ini"},
        {"quarrin.exe", "keybinds.ini"},
        {self_leaf, self_dir + "/keybinds.ini"},  // started through PATH
        {"/somewhere/else/" + self_leaf, "/somewhere/else/keybinds.ini"},
    };
    // From a folder that holds none of these names.
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is put back right after the loop.
    // The loop uses EXPECT, which doesn't return on failure, so the restore is still reached.
    fs::current_path(d + "/games");
    for (const Case& c : cases) EXPECT_EQ(psx_keybinds_path(c.program.c_str()), c.want) << c.program;
    fs::current_path(cwd);
    EXPECT_EQ(psx_keybinds_path(nullptr), "keybinds.ini");
}

TEST(Keybinds, FirstRunWritesTheDefaults)
{
    qtest::TempDir dir;
    qtest::write_file(dir.file("quarrin"), "");
    CaptureStdout();
    psx_keybinds_init(dir.file("quarrin").c_str());
    EXPECT_EQ(GetCapturedStdout(), "[Keybinds] Wrote " + dir.file("keybinds.ini") + "\n");
    const auto l = lines_of(qtest::read_file(dir.file("keybinds.ini")));
    // 18 header lines, then 26 for each of five players: the section name, 24 rows and a blank
    // line, 148 in all.
    ASSERT_EQ(l.size(), 18u + 5 * 26);
    EXPECT_EQ(l[0], "# Quarrin Keyboard Keybinds (keyboard -> DualShock).");
    EXPECT_EQ(l[8], "# assert the input:  cross = X, Mouse1");
    EXPECT_EQ(l[15], "# for simultaneous multi-keyboard play (route a port to \"Keyboard\").");
    EXPECT_EQ(l[16], "");
    EXPECT_EQ(l[17], "");
    const std::vector<std::string> player1(l.begin() + 18, l.begin() + 44);
    EXPECT_EQ(player1, (std::vector<std::string>{
                           "[player1]",          "up        = Up",     "down      = Down",
                           "left      = Left",   "right     = Right",  "cross     = X",
                           "circle    = S",      "square    = Z",      "triangle  = A",
                           "l1        = Q",      "r1        = W",      "l2        = E",
                           "r2        = R",      "l3        = T",      "r3        = Y",
                           "start     = Return", "select    = Right Shift", "ls_up     = Up",
                           "ls_down   = Down",   "ls_left   = Left",   "ls_right  = Right",
                           "rs_up     = None",   "rs_down   = None",   "rs_left   = None",
                           "rs_right  = None",   ""}));
    // The fifth section starts after four blocks of 26, at index 122.
    EXPECT_EQ(l[18 + 4 * 26], "[player5]");

    // Read back, the file gives the same tables.
    CaptureStdout();
    // The file now exists, so the same call reads it and reports "Loaded" where the first run
    // reported "Wrote".
    psx_keybinds_init(dir.file("quarrin").c_str());
    EXPECT_EQ(GetCapturedStdout(), "[Keybinds] Loaded " + dir.file("keybinds.ini") + "\n");
    EXPECT_EQ(psx_keybinds_get_button(1, ROW_START), SC_RETURN);
    EXPECT_EQ(psx_keybinds_get_button(5, ROW_LS_LEFT), SC_LEFT);
    EXPECT_EQ(psx_keybinds_get_button_alt(3, ROW_CROSS), 0);
}

TEST(Keybinds, ReadsSectionsSecondBindingsAndAliases)
{
    qtest::TempDir dir;
    CaptureStderr();
    // Player 4's section names 20 rows; the four rs rows are None by default, so the section
    // leaves that player with no binding at all.
    load(dir,
         "  # comment\n"
         "cross = Z\n"  // before any section: ignored
         "[player2]\n"
         "CROSS = X, Mouse1   \n"
         "circle=space , lmb\n"
         "start = F1,\n"
         "up = Bogus\n"
         "[Player3]\n"  // case matters: no player
         "cross = Z\n"
         "[player4]\n"
         "up=None\ndown=None\nleft=None\nright=None\ncross=None\ncircle=None\nsquare=None\n"
         "triangle=None\nl1=None\nl2=None\nr1=None\nr2=None\nl3=None\nr3=None\nstart=None\n"
         "select=None\nls_up=None\nls_down=None\nls_left=None\nls_right=None\n"
         "[player9]\n"
         "cross = Z\n"
         "[player1]\n"
         "rs_up = " + std::string(300, 'x') + "\n");
    const std::string err = GetCapturedStderr();
    // X also shows that "[Player3]" ended player 2's section: had the header merely been skipped,
    // the "cross = Z" under it would have landed here.
    EXPECT_EQ(psx_keybinds_get_button(2, ROW_CROSS), SC_X);
    // Mouse codes are 512 plus the button number, so Mouse1 is 513. Circle holds the same code
    // below: loading keeps a code that two rows share, whereas the setters take it away from the
    // other row.
    EXPECT_EQ(psx_keybinds_get_button_alt(2, ROW_CROSS), 513);
    EXPECT_EQ(psx_keybinds_get_button(2, ROW_CIRCLE), 44);
    EXPECT_EQ(psx_keybinds_get_button_alt(2, ROW_CIRCLE), 513);
    EXPECT_EQ(psx_keybinds_get_button(2, ROW_START), SC_F1);
    EXPECT_EQ(psx_keybinds_get_button_alt(2, ROW_START), 0);
    EXPECT_EQ(psx_keybinds_get_button(2, ROW_UP), 0);  // unknown names bind nothing ...
    EXPECT_NE(err.find("[Keybinds] WARNING: unknown key name 'Bogus' for up of player 2"),
              std::string::npos)
        << err;  // ... and are reported; "None" is not
    EXPECT_EQ(err.find("'None'"), std::string::npos) << err;
    EXPECT_EQ(psx_keybinds_get_button(2, ROW_LEFT), SC_LEFT);   // rows not named keep theirs
    EXPECT_EQ(psx_keybinds_get_button(3, ROW_CROSS), SC_X);     // untouched
    EXPECT_EQ(psx_keybinds_get_button(1, ROW_CROSS), SC_X);
    // "[player9]" closes this section too. Its "cross = Z" would otherwise have counted as a
    // binding and kept the defaults from coming back.
    EXPECT_EQ(psx_keybinds_get_button(4, ROW_CROSS), SC_X);     // all None: defaults again
    EXPECT_EQ(psx_keybinds_get_button(4, ROW_START), SC_RETURN);
    EXPECT_EQ(psx_keybinds_get_button(1, ROW_RS_UP), 0);        // an over-long line binds nothing

    // Both the primary and the second binding press the input.
    EXPECT_EQ(psx_keybinds_pad_word(Keys().down(SC_X).k, 2), 0xFFFF & ~0x4000);
    // Pad words are active low: a held input clears its bit, so Space alone gives 0xDFFF.
    EXPECT_EQ(psx_keybinds_pad_word(Keys().down(44).k, 2), 0xFFFF & ~0x2000);
    // A player out of range, or a null key array, reads as a pad with nothing held.
    EXPECT_EQ(psx_keybinds_pad_word(Keys().down(SC_X).k, 6), 0xFFFF);
    EXPECT_EQ(psx_keybinds_pad_word(nullptr, 1), 0xFFFF);
}

// Names match in any letter case and have aliases. "None" and an unknown name both give 0, so the
// result alone can't tell them apart. Mouse codes stop at 517, which is why Mouse6 finds nothing.
TEST(Keybinds, NameLookup)
{
    struct Case {
        const char* name;
        int code;
    } cases[] = {{"", 0},          {"X", SC_X},        {"x", SC_X},           {"Return", 40},
                 {"enter", 40},    {"Right Shift", 229}, {"RSHIFT", 229},     {"space", 44},
                 {"Escape", 41},   {"esc", 41},        {"Backslash", 49},     {"None", 0},
                 {"Mouse1", 513},  {"MOUSE5", 517},    {"RMB", 515},          {"mouse middle", 514},
                 {"Mouse X2", 517}, {"Mouse6", 0},     {"\u2212", 0}};
    for (const Case& c : cases) EXPECT_EQ(name_to_scancode(c.name), c.code) << c.name;
    EXPECT_EQ(name_to_scancode(nullptr), 0);
}

TEST(Keybinds, PadWordSticksAndDpad)
{
    // The arrow keys sit on both the d-pad rows and the left stick rows by default, so one press
    // shows up in the word and in the stick bytes. The word keeps both directions, 0xFF5F, while
    // an axis has to settle on one.
    const Keys both = Keys().down(SC_LEFT).down(SC_RIGHT);
    EXPECT_EQ(psx_keybinds_pad_word(both.k, 1), 0xFFFF & ~0x0080 & ~0x0020);
    uint8_t lx = 0x80, ly = 0x80, rx = 0x80, ry = 0x80;
    psx_keybinds_sticks(both.k, 1, &lx, &ly, &rx, &ry);
    EXPECT_EQ(lx, 255);  // right wins
    EXPECT_EQ(ly, 0x80);
    lx = 0x80;
    psx_keybinds_sticks(Keys().down(SC_UP).down(SC_LEFT).k, 1, &lx, &ly, &rx, &ry);
    EXPECT_EQ(lx, 0);
    EXPECT_EQ(ly, 0);
    EXPECT_EQ(rx, 0x80);
    EXPECT_EQ(ry, 0x80);
    // The edit is what makes the pad word check below meaningful: had triangle kept A, its bit
    // would be clear there.
    psx_keybinds_set_button(1, ROW_RS_UP, SC_A);  // takes A away from triangle
    psx_keybinds_sticks(Keys().down(SC_A).k, 1, &lx, &ly, &rx, &ry);
    EXPECT_EQ(ry, 0);
    EXPECT_EQ(psx_keybinds_pad_word(Keys().down(SC_A).k, 1), 0xFFFF);  // stick rows press no button

    EXPECT_EQ(psx_keybinds_dpad_active(Keys().down(SC_DOWN).k, 1), 1);
    EXPECT_EQ(psx_keybinds_dpad_active(Keys().down(SC_X).k, 1), 0);
    EXPECT_EQ(psx_keybinds_dpad_active(Keys().down(SC_DOWN).k, 0), 0);
}

// A suppressed code is ignored for one player until a pad word call sees its key up. Asking again
// while it is held doesn't lift the block.
TEST(Keybinds, SuppressedUntilSeenReleased)
{
    const Keys held = Keys().down(SC_X);
    const Keys none;
    psx_keybinds_suppress_control(1, SC_X);
    EXPECT_EQ(psx_keybinds_control_suppressed(1, SC_X), 1);
    EXPECT_EQ(psx_keybinds_pad_word(held.k, 1), 0xFFFF);
    EXPECT_EQ(psx_keybinds_pad_word(held.k, 1), 0xFFFF);  // still held: still ignored
    EXPECT_EQ(psx_keybinds_control_suppressed(1, SC_X), 1);
    uint8_t host[512];
    // Copies the key states but blanks the suppressed codes, so the held X reads 0 here and 1 once
    // the block is lifted.
    psx_keybinds_host_keys(held.k, host);
    EXPECT_EQ(host[SC_X], 0);
    EXPECT_EQ(psx_keybinds_pad_word(none.k, 1), 0xFFFF);  // seen released
    EXPECT_EQ(psx_keybinds_control_suppressed(1, SC_X), 0);
    EXPECT_EQ(psx_keybinds_pad_word(held.k, 1), 0xFFFF & ~0x4000);
    psx_keybinds_host_keys(held.k, host);
    EXPECT_EQ(host[SC_X], 1);

    // Other players and out-of-range arguments.
    psx_keybinds_suppress_control(2, SC_X);
    EXPECT_EQ(psx_keybinds_pad_word(held.k, 1), 0xFFFF & ~0x4000);
    // Lifts the block at once, without the key having to be seen up.
    psx_keybinds_release_control(2, SC_X);
    EXPECT_EQ(psx_keybinds_control_suppressed(2, SC_X), 0);
    psx_keybinds_suppress_control(6, SC_X);
    // 518 is one past the last mouse code, so nothing is recorded.
    psx_keybinds_suppress_control(1, 518);
    EXPECT_EQ(psx_keybinds_control_suppressed(6, SC_X), 0);
    EXPECT_EQ(psx_keybinds_control_suppressed(1, 518), 0);
    // Filled with 7 so that the 0 below can only come from the call, which clears the output when
    // there are no key states.
    memset(host, 7, sizeof host);
    psx_keybinds_host_keys(nullptr, host);
    EXPECT_EQ(host[100], 0);
    psx_keybinds_host_keys(held.k, nullptr);
}

TEST(Keybinds, OneCodeOneBinding)
{
    // Setting a code removes it from any other place it holds in that player's rows, primary or
    // second. Row 6 is square, whose default is Z.
    psx_keybinds_set_button_alt(1, ROW_CIRCLE, SC_Z);  // Z leaves square
    EXPECT_EQ(psx_keybinds_get_button(1, 6), 0);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, ROW_CIRCLE), SC_Z);
    psx_keybinds_set_button(1, ROW_CROSS, SC_Z);  // and leaves circle's second binding
    EXPECT_EQ(psx_keybinds_get_button_alt(1, ROW_CIRCLE), 0);
    EXPECT_EQ(psx_keybinds_get_button(1, ROW_CROSS), SC_Z);
    psx_keybinds_set_button_alt(1, ROW_CROSS, SC_Z);  // its own primary too
    EXPECT_EQ(psx_keybinds_get_button(1, ROW_CROSS), 0);
    psx_keybinds_set_button(1, ROW_UP, 0);  // 0 without the pass
    // Row 16 is ls_up, which shares the Up key with the d-pad row and must keep it.
    EXPECT_EQ(psx_keybinds_get_button(1, 16), SC_UP);
    psx_keybinds_set_button_alt(9, ROW_START, SC_F1);  // a bad player writes player 1's second
    EXPECT_EQ(psx_keybinds_get_button_alt(1, ROW_START), SC_F1);
    EXPECT_EQ(psx_keybinds_get_button_alt(0, ROW_START), SC_F1);
    psx_keybinds_reset_player(1);
    EXPECT_EQ(psx_keybinds_get_button(1, 6), SC_Z);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, ROW_START), 0);
    // Player 1's up row is bound again after the reset, so 0 means the primary getter has no
    // fallback, unlike the second-binding getter, which answered for player 0 with player 1's
    // code.
    EXPECT_EQ(psx_keybinds_get_button(0, 0), 0);
    EXPECT_EQ(psx_keybinds_get_button(1, 24), 0);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 24), 0);
    // The raw table is flat, 24 codes per player: index 4 * 24 + 14 = 110 is player 5's start.
    EXPECT_EQ(psx_keybinds_get()[4 * 24 + ROW_START], SC_RETURN);

    EXPECT_EQ(psx_keybinds_button_count(), 24);
    EXPECT_STREQ(psx_keybinds_button_name(ROW_CROSS), "cross");
    EXPECT_STREQ(psx_keybinds_button_label(ROW_CROSS), "Cross (X)");
    EXPECT_STREQ(psx_keybinds_button_label(23), "R-Stick Right");
    EXPECT_STREQ(psx_keybinds_button_name(24), "?");
    EXPECT_STREQ(psx_keybinds_button_label(-1), "?");
}

TEST(Keybinds, SaveWritesSecondBindings)
{
    qtest::TempDir dir;
    load(dir, "[player1]\ncross = X, Mouse3\n");
    CaptureStdout();
    // Writes to the path that the last init settled on, so a load must come first.
    psx_keybinds_save();
    GetCapturedStdout();
    const std::string text = qtest::read_file(dir.file("keybinds.ini"));
    // The padded name, unlike the "cross = X" loaded, shows that the file was written anew.
    EXPECT_NE(text.find("\ncross     = X, Mouse3\n"), std::string::npos) << text;
}
