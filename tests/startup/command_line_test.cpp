// The command line: values, joined file values, ignored options, the
// positional BIOS and its warning, netplay options, and the audit mode.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "frontend/command_line.h"
#include "frontend/frontend_state.h"
#include "frontend/launch_settings.h"
#include "frontend/netplay_launch.h"
#include "tests/kit/paths.h"

namespace fs = std::filesystem;

namespace {

// Runs argument lists through parse_command_line() and checks the options, the netplay settings
// and the g_ flags it leaves behind. parse() prepares what the parser needs and returns it all in
// one Parsed, which must stay alive while its options are read, since they point into its strings.
// Messages are checked by capturing stderr around a call. The last test starts the installed
// program itself, because it is about the exit status and what is printed before start-up.
struct Parsed {
    std::vector<std::string> args;  // the argument vector the options point into
    LaunchOptions o;
    PsxNetplayConfig net{};
    std::vector<std::string> owned;
};

// Returning the result keeps the pointers in o valid, since moving a vector leaves its elements
// where they are. A copied Parsed would still point into the strings of the one it came from.
Parsed parse(std::vector<std::string> args)
{
    Parsed p;
    p.args = std::move(args);
    p.args.insert(p.args.begin(), "quarrin");
    std::vector<char*> argv;
    // Collected only after the program name is inserted, because the insertion moves the strings
    // and would leave earlier pointers dangling.
    for (auto& a : p.args) argv.push_back(a.data());
    // These are globals that outlive a parse, so without the reset a flag from one test would show
    // up in the next.
    g_headless = g_headless_opengl = g_hidden_window = 0;
    psx_netplay_config_defaults(&p.net);
    // Reserving up front keeps the strings in place as the parser adds to the list. If the list
    // grew, short strings would move and pointers to their text would break.
    p.owned.reserve(argv.size());
    parse_command_line((int)argv.size(), argv.data(), p.owned, p.o, p.net);
    return p;
}

}  // namespace

TEST(CommandLine, ValuesFlagsAndRepeatedOptions)
{
    Parsed p = parse({"--game", "a.toml", "--disc", "d.cue", "--memcard-dir", "cards", "--renderer", "software",
                      "--window-title", "T", "--game", "b.toml", "--hidden-window", "--headless-opengl"});
    EXPECT_STREQ(p.o.game_file, "b.toml");  // a later occurrence replaces the earlier one
    EXPECT_STREQ(p.o.disc_arg, "d.cue");
    EXPECT_STREQ(p.o.memcard_dir, "cards");
    EXPECT_EQ(p.o.renderer, 0);
    EXPECT_STREQ(p.o.window_title, "T");
    // With no BIOS argument the default path is filled in, and bios_explicit is what tells it from
    // a chosen one.
    EXPECT_STREQ(p.o.bios_arg, "bios/OpenBIOS.BIN");
    EXPECT_FALSE(p.o.bios_explicit);
    EXPECT_EQ(g_hidden_window, 1);
    // Headless mode is on although --headless itself was not given.
    EXPECT_EQ(g_headless, 1);
    EXPECT_EQ(g_headless_opengl, 1);
    EXPECT_EQ(p.net.enabled, 0);
}

TEST(CommandLine, MissingValuesAndUnknownOptionsAreIgnored)
{
    Parsed p = parse({"--renderer", "opengl", "--renderer", "metal", "-x", "--frobnicate", "--debug-port", "9",
                      "--launcher", "--no-launcher", "--game"});
    EXPECT_EQ(p.o.renderer, 1);  // an unknown word is consumed and keeps the request
    EXPECT_EQ(p.o.game_file, nullptr);
    // Had "metal" or "9" been left unconsumed, it would have been taken as the positional BIOS and
    // set this flag.
    EXPECT_FALSE(p.o.bios_explicit);
    EXPECT_EQ(g_headless, 0);
    Parsed last = parse({"--renderer"});
    // -1 means no renderer was requested; software is 0 and opengl is 1.
    EXPECT_EQ(last.o.renderer, -1);
}

TEST(CommandLine, TheDebugServerRunsOnlyWhenAskedFor)
{
    Parsed none = parse({"--debug-port", "9", "--debug-control", "--debug-out", "d"});
    EXPECT_FALSE(none.o.debug_server);  // a launcher's port alone starts nothing
    EXPECT_EQ(none.o.debug_port, 9);
    EXPECT_TRUE(none.o.debug_control);
    EXPECT_STREQ(none.o.debug_out, "d");
    Parsed on = parse({"--debug-server", "--headless"});
    EXPECT_TRUE(on.o.debug_server);
    EXPECT_EQ(on.o.debug_port, 0);
    EXPECT_EQ(on.o.debug_out, nullptr);
    EXPECT_FALSE(on.o.debug_control);
    EXPECT_EQ(g_headless, 1);
}

TEST(CommandLine, SplitBiosPathIsJoinedWhenTheJoinedFileExists)
{
    qtest::TempDir dir;
    const std::string base = dir.path() + "/My BIOS";
    fs::create_directories(base);
    qtest::write_file(base + "/scph 1001.bin", std::string(16, 'x'));
    // The path is cut at its two spaces, as a shell would do without quotes. Joining the three
    // pieces with single spaces gives the file's name again.
    const std::string piece1 = dir.path() + "/My", piece2 = "BIOS/scph", piece3 = "1001.bin";

    testing::internal::CaptureStderr();
    Parsed joined = parse({"--bios", piece1, piece2, piece3, "--headless"});
    // Empty output shows that the later pieces were not reported as stray positional arguments.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(std::string(joined.o.bios_arg), base + "/scph 1001.bin");
    EXPECT_TRUE(joined.o.bios_explicit && joined.o.bios_on_command_line);
    // The joining stops before --headless, which still works as an option.
    EXPECT_EQ(g_headless, 1);

    // No joined name exists: the first piece alone, the rest positional after a BIOS selection.
    testing::internal::CaptureStderr();
    // Neither "Other" nor "Other BIOS.bin" exists in the directory, so nothing is joined.
    Parsed split = parse({"--bios", dir.path() + "/Other", "BIOS.bin"});
    EXPECT_EQ(std::string(split.o.bios_arg), dir.path() + "/Other");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarrin: ignoring unexpected positional argument after BIOS selection: BIOS.bin\n");
}

TEST(CommandLine, FirstPositionalIsTheBiosAndTheSecondIsReported)
{
    testing::internal::CaptureStderr();
    Parsed p = parse({"one.bin", "two.bin"});
    EXPECT_STREQ(p.o.bios_arg, "one.bin");
    EXPECT_TRUE(p.o.bios_explicit && p.o.bios_on_command_line);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarrin: ignoring unexpected positional argument after BIOS selection: two.bin\n");
}

TEST(CommandLine, NetplayOptionsEnableNetplay)
{
    // A single netplay option is enough to enable netplay; there is no separate switch.
    Parsed slot = parse({"--net-slot", "1"});
    EXPECT_EQ(slot.net.enabled, 1);
    EXPECT_EQ(slot.net.slot, 1);
    const std::string long_peer(80, 'p');
    // The session id is above 2147483647, the largest signed 32-bit value, so it only survives if
    // it is read as unsigned.
    Parsed p = parse({"--net-input-player", "3", "--net-delay", "5", "--net-session-id", "4000000000", "--net-bind",
                      "127.0.0.1:9000", "--net-peer", long_peer});
    EXPECT_EQ(p.net.input_player, 3);
    EXPECT_EQ(p.net.input_delay, 5);
    EXPECT_EQ(p.net.session_id, 4000000000u);
    EXPECT_STREQ(p.net.bind, "127.0.0.1:9000");
    // A peer name that is too long is cut to its first 63 characters, not refused.
    EXPECT_EQ(std::string(p.net.peer), long_peer.substr(0, 63));
    EXPECT_EQ(p.net.enabled, 1);
}

TEST(CommandLine, AuditModeExitsWithItsResultBeforeAnythingElse)
{
    qtest::TempDir dir;
    // A copy in an empty directory keeps manifests from elsewhere out of the count.
    const std::string exe = qtest::install_program(qtest::program_path(), dir.path());
    // No manifests: counts with 0 manifests and FAIL.
    qtest::RunResult none = qtest::run_program(exe, {"--headless", "--audit-mod-plugins"});
    EXPECT_EQ(none.status, 1);
    // The 9 is the number of ids registered in the program itself, so it has to be updated when
    // one is added or removed.
    EXPECT_NE(none.output.find("mod plugin audit: 0 manifest(s), 0 declared id(s), 9 registered id(s)\n"),
              std::string::npos)
        << none.output;
    EXPECT_NE(none.output.find("mod plugin audit: FAIL\n"), std::string::npos);
    EXPECT_EQ(none.output.find("no BIOS selected"), std::string::npos) << "start-up must not run";

    // The list of roots ends at the next option beginning with "--"; a
    // manifest's path is no root, and only manifests read count.
    qtest::RunResult one = qtest::run_program(exe, {"--audit-mod-plugins", "mods/a/manifest.toml", "--headless"});
    // The path is reported as an error and adds nothing to the count, so the audit still fails
    // with status 1.
    EXPECT_NE(one.output.find("mod plugin audit: 0 manifest(s)"), std::string::npos) << one.output;
    EXPECT_NE(one.output.find(" manifest error: mods/a/manifest.toml:"), std::string::npos) << one.output;
    EXPECT_EQ(one.status, 1);
}
