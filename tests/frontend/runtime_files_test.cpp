/*
 * Tests where the program looks for its files, how it remembers chosen ones, and how it asks for
 * them. The fixture runs a copied tool as a child process, because the folder of the executable
 * matters and the test's own cannot be arranged. The in-process tests call the search, trimming
 * and picker functions directly and steer the pickers through globals and environment variables.
 * The last test pins the starting values of the shared frontend state.
 */
#include "frontend/frontend_state.h"
#include "frontend/runtime_files.h"

#include "tests/kit/paths.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// A copy of the runtime-files tool placed in a folder tree of the test's own,
// so that "beside the executable" and "above it" are folders the test controls.
class RuntimeFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Links in the temporary path are resolved first, because results are compared as text.
        root = fs::weakly_canonical(tmp.path());
        // Puts "top" two levels above the tool, while the working folder lies outside "top", so a
        // hit shows which rule found it.
        exe_dir = root / "top" / "x" / "y";
        cwd = root / "elsewhere";
        fs::create_directories(exe_dir);
        fs::create_directories(cwd);
        exe = exe_dir / "runtime-files";
        fs::copy_file(qtest::tool_path("runtime-files"), exe);
        fs::permissions(exe, fs::perms::owner_all);
    }

    std::string run(const std::vector<std::string>& args)
    {
        const qtest::RunResult r = qtest::run_program(exe.string(), args, {}, cwd.string());
        EXPECT_EQ(r.status, 0) << r.output;
        std::string out = r.output;
        // Takes off one newline and nothing else: trailing spaces in a path are part of what the
        // tests compare, and an empty answer stands for not found.
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    void touch(const fs::path& p, const std::string& text = "")
    {
        fs::create_directories(p.parent_path());
        qtest::write_file(p.string(), text);
    }

    qtest::TempDir tmp;
    fs::path root, exe_dir, cwd, exe;
};

} // namespace

TEST_F(RuntimeFiles, LookupOrder)
{
    EXPECT_EQ(run({"exe-dir"}), exe_dir.string());
    EXPECT_EQ(run({"find", "game.toml"}), "");

    // Two folders above the executable, started from somewhere else.
    touch(root / "top" / "game.toml");
    EXPECT_EQ(run({"find", "game.toml"}), (root / "top" / "game.toml").string());
    // Beside the executable wins over above it.
    touch(exe_dir / "game.toml");
    EXPECT_EQ(run({"find", "game.toml"}), (exe_dir / "game.toml").string());
    // The current directory wins over both, and comes back absolute.
    touch(cwd / "game.toml");
    EXPECT_EQ(run({"find", "game.toml"}), (cwd / "game.toml").string());
    // A missing absolute name is not looked for beside the executable.
    EXPECT_EQ(run({"find", (root / "missing" / "game.toml").string()}), "");
    // A drive-relative name and a name with one leading backslash are relative names.
    touch(exe_dir / "C:game.toml");
    touch(exe_dir / "\\game.toml");
    EXPECT_EQ(run({"find", "C:game.toml"}), (exe_dir / "C:game.toml").string());
    EXPECT_EQ(run({"find", "\\game.toml"}), (exe_dir / "\\game.toml").string());
    // Relative names with folders are found above too.
    touch(root / "top" / "bios" / "openbios.bin");
    EXPECT_EQ(run({"find", "bios/openbios.bin"}), (root / "top" / "bios" / "openbios.bin").string());
}

TEST_F(RuntimeFiles, RememberedSelections)
{
    // Only the first line counts: its line ending goes, its trailing spaces stay, and an empty one
    // means no selection even if a name follows. Relative entries are joined to the executable's
    // folder, not the working one. The images named here do not exist, so reading does not check
    // for them.
    EXPECT_EQ(run({"read", "disc.cfg"}), "");
    touch(exe_dir / "disc.cfg", "games/Disc 1.cue\r\n");
    EXPECT_EQ(run({"read", "disc.cfg"}), (exe_dir / "games/Disc 1.cue").string());
    touch(exe_dir / "disc.cfg", "games/x.cue  \r\nlater\n");
    EXPECT_EQ(run({"read", "disc.cfg"}), (exe_dir / "games/x.cue  ").string());
    touch(exe_dir / "disc.cfg", "\r\ngames/x.cue\n");
    EXPECT_EQ(run({"read", "disc.cfg"}), "");
    touch(exe_dir / "bios.cfg", "/abs/SCPH1001.BIN\n");
    EXPECT_EQ(run({"read", "bios.cfg"}), "/abs/SCPH1001.BIN");

    // Inside the executable's folder: stored relative with '/'.
    run({"write", "disc.cfg", (exe_dir / "games" / "Disc 1.cue").string()});
    EXPECT_EQ(qtest::read_file((exe_dir / "disc.cfg").string()), "games/Disc 1.cue\n");
    EXPECT_EQ(run({"read", "disc.cfg"}), (exe_dir / "games/Disc 1.cue").string());
    // Outside it: absolute, every backslash written as '/'.
    run({"write", "bios.cfg", (root / "dumps" / "my\\SCPH1001.BIN").string()});
    EXPECT_EQ(qtest::read_file((exe_dir / "bios.cfg").string()), (root / "dumps/my/SCPH1001.BIN").string() + "\n");
    // Replaced through a temporary file: nothing else is left in the folder.
    size_t entries = 0;
    // A "games" folder is left out of the count whether or not there is one.
    for (const auto& e : fs::directory_iterator(exe_dir)) entries += e.path().filename() != "games" ? 1 : 0;
    EXPECT_EQ(entries, 3u);  // the tool, disc.cfg, bios.cfg
}

TEST(RuntimeFilesInProcess, FindUpwardHasNoDepthLimitAndStartsAtAFilesFolder)
{
    qtest::TempDir tmp;
    // Eleven folders lie between the marker and the start. The result is the folder that holds the
    // marker, not the marker's own path.
    fs::path deep = fs::path(tmp.path()) / "a/b/c/d/e/f/g/h/i/j/k";
    fs::create_directories(deep);
    qtest::write_file(tmp.file("marker.txt"), "");
    EXPECT_EQ(find_upward(deep, "marker.txt"), fs::path(tmp.path()));
    qtest::write_file((deep / "file.bin").string(), "");
    EXPECT_EQ(find_upward(deep / "file.bin", "marker.txt"), fs::path(tmp.path()));
    // The search runs up to the root and gives an empty path, so this name must not exist in any
    // folder above.
    EXPECT_EQ(find_upward(deep, "no-such-name-anywhere.xyz"), fs::path());
}

TEST(RuntimeFilesInProcess, TrimCopy)
{
    // Inner spaces stay; text made of nothing but white space becomes empty.
    EXPECT_EQ(trim_copy("  a b \t\r\n"), "a b");
    EXPECT_EQ(trim_copy(" \t "), "");
    EXPECT_EQ(trim_copy("x"), "x");
}

TEST(RuntimeFilesInProcess, HeadlessNeverPromptsAndNamesTheOption)
{
    // A value that must survive: a picker that returns false leaves its output alone.
    fs::path out = "/kept";
    g_headless = 1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pick_disc_image(out));
    EXPECT_FALSE(pick_bios_image(out, "SCPH-1001 (512 KB)"));
    launcher_warning("Disc Could Not Be Mounted", "details");
    // The three messages are compared as one text, so the order of the calls above is part of the
    // expectation. The warning, too, goes to stderr instead of a dialog.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, fs::path("/kept"));
    EXPECT_EQ(err,
              "quarrin: headless \xE2\x80\x94 cannot prompt for 'Select Quarrin disc image (.cue / .bin / .img / .iso / "
              ".car / .chd)'.\n  Supply it on the command line:  --disc <path>   (or set it in game.toml).\n"
              "quarrin: headless \xE2\x80\x94 cannot prompt for 'Quarrin \xE2\x80\x94 Step 1 of 2: select PlayStation "
              "BIOS (SCPH-1001 (512 KB))'.\n  Supply it on the command line:  --bios <path>   (or set it in "
              "game.toml).\n"
              "Disc Could Not Be Mounted: details\n");
}

TEST(RuntimeFilesInProcess, DialogRunsTheDesktopPickerWithAnArgumentList)
{
    qtest::TempDir tmp;
    const std::string log = tmp.file("args.txt");
    // A stand-in for the desktop's dialog program: records its arguments one
    // per line and answers with a path (or cancels when asked to).
    qtest::write_file(tmp.file("zenity"),
                      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log +
                          "'; done\n[ -e '" + tmp.file("cancel") + "' ] && exit 1\necho '/games/My Disc.cue'\n");
    fs::permissions(tmp.file("zenity"), fs::perms::owner_all);
    setenv("PATH", tmp.path().c_str(), 1);
    // The display need not exist; the variable just has to be set for the picker to start its
    // program.
    setenv("DISPLAY", ":99", 1);
    g_headless = 0;
    g_hidden_window = 0;
    // Text reaches the program as one argument, never through a shell.
    const std::string pwned = tmp.file("pwned");
    const std::string saved_name = s_picker_game_name;
    // A shell would run the part in $(...) and put its output in the title. The log below must
    // show the text unchanged, inside a single argument.
    s_picker_game_name = "Demo; $(touch " + pwned + ")";

    fs::path out;
    ASSERT_TRUE(pick_disc_image(out));
    EXPECT_EQ(out, fs::path("/games/My Disc.cue"));
    // One line per argument, four in all. Both letter cases are spelled out in the patterns
    // because glob matching is case-sensitive. The script appends, so the log is read before the
    // next pick adds to it.
    EXPECT_EQ(qtest::read_file(log),
              "--file-selection\n"
              "--title=Select Demo; $(touch " + pwned + ") disc image (.cue / .bin / .img / .iso / .car / .chd)\n"
              "--file-filter=PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd) | *.[cC][uU][eE] *.[bB][iI][nN] "
              "*.[iI][mM][gG] *.[iI][sS][oO] *.[cC][aA][rR] *.[cC][hH][dD]\n"
              "--file-filter=All Files (*.*) | *\n");

    qtest::write_file(tmp.file("cancel"), "");
    out = "/kept";
    EXPECT_FALSE(pick_disc_image(out));
    EXPECT_EQ(out, fs::path("/kept"));

    // Without a display nothing is started.
    fs::remove(tmp.file("cancel"));
    fs::remove(log);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_FALSE(pick_disc_image(out));
    EXPECT_FALSE(fs::exists(log));
    EXPECT_FALSE(fs::exists(pwned));
    // Put back because the start-value test expects the original name.
    s_picker_game_name = saved_name;
}

TEST(FrontendState, StartValues)
{
    EXPECT_EQ(s_picker_game_name, "Quarrin");
    EXPECT_EQ(s_bundled_bios_rel, "bios/openbios.bin");
    for (int32_t v : g_mod_controller_mode_override) EXPECT_EQ(v, -1);
    EXPECT_TRUE(g_disc_serials.empty());
    EXPECT_FLOAT_EQ(g_disc_serials.max_load_factor(), 1.0f);
    EXPECT_FALSE(g_netplay_disc_expect.require_cue);

    // Sixteen button rows carry a pad bit. The eight stick rows carry none, but the left stick's
    // name the matching d-pad bit: ls_up has 0x0010, the mask of "up". The right stick has no such
    // link.
    struct Row {
        uint16_t mask;
        const char* name;
        uint16_t dpad;
    } const want[kPsxButtonMapRows] = {
        {0x0010, "up", 0},      {0x0040, "down", 0},     {0x0080, "left", 0},      {0x0020, "right", 0},
        {0x4000, "cross", 0},   {0x2000, "circle", 0},   {0x8000, "square", 0},    {0x1000, "triangle", 0},
        {0x0400, "l1", 0},      {0x0800, "r1", 0},       {0x0100, "l2", 0},        {0x0200, "r2", 0},
        {0x0002, "l3", 0},      {0x0004, "r3", 0},       {0x0008, "start", 0},     {0x0001, "select", 0},
        {0, "ls_up", 0x0010},   {0, "ls_down", 0x0040},  {0, "ls_left", 0x0080},   {0, "ls_right", 0x0020},
        {0, "rs_up", 0},        {0, "rs_down", 0},       {0, "rs_left", 0},        {0, "rs_right", 0},
    };
    uint32_t all = 0;
    for (int i = 0; i < kPsxButtonMapRows; ++i) {
        EXPECT_EQ(controller_map[i].mask, want[i].mask) << i;
        EXPECT_STREQ(controller_map[i].name, want[i].name);
        EXPECT_EQ(controller_map[i].dpad_mask, want[i].dpad);
        EXPECT_TRUE(controller_map[i].sources.empty());
        // Sixteen one-bit masks can add up to 0xFFFF only if no two of them are equal.
        all |= controller_map[i].mask;
    }
    EXPECT_EQ(all, 0xFFFFu);  // every pad bit has exactly one row
}
