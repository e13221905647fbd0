// The program started as a child process in a scratch installation: the
// ordered start-up to guest entry, the exit trace, and the exits of the
// disc, BIOS, settings and configuration steps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "cdrom/crc32.h"
#include "tests/kit/chd_kit.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/gl_window.h"
#include "tests/kit/nested_toml.h"
#include "tests/startup/launch_kit.h"

namespace fs = std::filesystem;
using qlaunch::in_order;
using qlaunch::Install;

// Follows a start with no game file and no disc, where the BIOS is the only guest code. Status 2
// is the exit for a guest that returned by itself, and many tests below use it as the sign that
// start-up got all the way through.
TEST(Launch, StartsInOrderToGuestEntryAndReportsAGuestThatReturned)
{
    QLAUNCH_REQUIRE_ROM();
    Install in;
    const qtest::RunResult r = in.run({});
    EXPECT_EQ(r.status, 2) << r.output;
    // The list checks order as well as presence: a line that is printed too early fails just like
    // one that is absent.
    EXPECT_TRUE(in_order(r.output, {"quarrin runtime: loading BIOS from " + in.path("bios/openbios.bin"),
                                    "quarrin: renderer backend requested: software (headless)",
                                    "quarrin: headless frontend enabled",
                                    "quarrin: bios_backend=", "image=QFIX-BIOS",
                                    "quarrin runtime: executing from PC=0xBFC00000",
                                    "quarrin: thread scheduler = ",
                                    "quarrin runtime: execution completed, PC=0x", "quarrin: run summary: "}))
        << r.output;
    EXPECT_NE(r.output.find("quarrin: the guest's top-level dispatch returned (PC=0x"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("exit guest_returned"), std::string::npos);
    // The trace is looked for in the installation folder, which is also the working directory of
    // the child.
    const std::string trace = qtest::read_file(in.path("psx_cps_exit_trace.json"));
    EXPECT_EQ(trace.rfind("{\n  \"final_pc\": \"0x", 0), 0u) << trace;
    EXPECT_NE(trace.find("\"stack\": [\n"), std::string::npos);
    // The memory cards live in the writable-state folder, the executable's by default.
    EXPECT_TRUE(fs::exists(in.path("card1.mcd")));
}

TEST(Launch, BiosOfAnotherCrcIsRefusedWithTheAcceptedImages)
{
    QLAUNCH_REQUIRE_ROM();
    Install in;
    in.disc();
    // Turning openbios off removes the bundled image as a way out, so a refused file has to end
    // start-up. The test after this one leaves the setting alone and sees the fallback.
    in.game("discs = [\"game.cue\"]\n", "[runtime]\nopenbios = false\n");
    const std::string zeros(524288, '\0');
    in.write("zero.bin", zeros);
    char crc[16];
    // The expected checksum is computed from the same zero bytes with the program's own CRC
    // function, so no constant has to be kept in step. Eight digits and the terminator fit well
    // within the 16 characters.
    std::snprintf(crc, sizeof crc, "%08X", crc32_compute(zeros.data(), zeros.size()));
    const qtest::RunResult r = in.run({"--bios", "zero.bin"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(std::string("BIOS Mismatch: That BIOS (524288 bytes, CRC32 ") + crc +
                            ") is not an image this build was compiled from.\n\nThis build accepts: QFIX-DUMP (512 "
                            "KB)\n\nThe compiled-in code would execute against mismatched data and crash.\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("quarrin: no BIOS selected; exiting.\n"), std::string::npos);
    // The refusal has to come before loading: no loading line may appear, not even for the
    // rejected file.
    EXPECT_EQ(r.output.find("loading BIOS"), std::string::npos);

    // An empty file is reported like any other wrong image. The CRC32 of no bytes is 0, which
    // gives the eight zeros in the message.
    in.write("empty.bin", "");
    const qtest::RunResult e = in.run({"--bios", "empty.bin"});
    EXPECT_NE(e.output.find("That BIOS (0 bytes, CRC32 00000000)"), std::string::npos) << e.output;
    EXPECT_EQ(e.status, 1);
}

TEST(Launch, RefusedBiosFallsBackToTheBundledImageWhenTheGameAllowsIt)
{
    QLAUNCH_REQUIRE_ROM();
    Install in;
    in.write("zero.bin", std::string(524288, '\0'));
    // There is no game file here, so nothing forbids the bundled image. The mismatch is still
    // reported, and the run then goes on to the usual status 2.
    const qtest::RunResult r = in.run({"--bios", "zero.bin"});
    EXPECT_NE(r.output.find("BIOS Mismatch: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("quarrin runtime: loading BIOS from " + in.path("bios/openbios.bin")), std::string::npos)
        << r.output;
    EXPECT_EQ(r.status, 2);

    // The player's own copy of an accepted image boots from where it lies.
    fs::copy_file(qlaunch::fixture_rom(), in.path("mine.bin"));
    // This file has the same content as the bundled image, so only the path in the loading line
    // tells which of the two was used.
    const qtest::RunResult own = in.run({"--bios", in.path("mine.bin")});
    EXPECT_NE(own.output.find("quarrin runtime: loading BIOS from " + in.path("mine.bin")), std::string::npos)
        << own.output;
}

TEST(Launch, BiosIsFoundInAQuarrinV4FolderAboveTheExecutable)
{
    QLAUNCH_REQUIRE_ROM();
    qtest::TempDir root;
    // The ROM lies in root/quarrin-v4, the program in root/a/b, and the child runs in root/a. The
    // bare name mybios.bin exists neither in the working directory nor beside the executable, so
    // the match has to come from the folder higher up.
    fs::create_directories(root.path() + "/quarrin-v4");
    fs::create_directories(root.path() + "/a/b/bios");
    fs::copy_file(qlaunch::fixture_rom(), root.path() + "/quarrin-v4/mybios.bin");
    // The bundled image is present on purpose: if the search failed, start-up could continue with
    // it, and the path in the loading line would give that away.
    fs::copy_file(qlaunch::fixture_rom(), root.path() + "/a/b/bios/openbios.bin");
    const std::string exe = qtest::install_program(qtest::fixture_program_path(), root.path() + "/a/b");
    // Install::run is not used because it would make the executable's own folder the working
    // directory, and this test needs the two to differ.
    const qtest::RunResult r =
        qtest::run_program(exe, {"--headless", "--bios", "mybios.bin"}, {"DISPLAY="}, root.path() + "/a");
    EXPECT_NE(r.output.find("quarrin runtime: loading BIOS from " + root.path() + "/quarrin-v4/mybios.bin\n"),
              std::string::npos)
        << r.output;
}

TEST(Launch, MissingBundledImageEndsStartUp)
{
    QLAUNCH_REQUIRE_ROM();
    // The program is installed without bios/openbios.bin. No --bios is given either, so the
    // bundled image is the one candidate and its absence is fatal.
    Install in(false);
    const qtest::RunResult r = in.run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("Bundled BIOS Missing: This build ships its own BIOS (QFIX-BIOS), but the bundled image "
                            "is missing or does not match.\n\nExpected next to the executable:\nbios/openbios.bin\n\n"
                            "Reinstall or rebuild.\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("quarrin: no BIOS selected; exiting.\n"), std::string::npos);
}

TEST(Launch, EmptyRegistryIsASetupHost)
{
    // This runs the regular program instead of the fixture one, and needs no ROM because it is
    // expected to stop before a BIOS is used.
    Install in(false, qtest::program_path());
    const qtest::RunResult r = in.run({});
    // Whether this build has a BIOS back end shows only in its output, so the test runs the
    // program first and then decides whether it applies.
    if (r.output.find("Setup host") == std::string::npos) GTEST_SKIP() << "this build has its own BIOS back end";
    EXPECT_NE(r.output.find("Setup host \xE2\x80\x94 finish Generate & rebuild: This executable is the first-run setup "
                            "host (no game/BIOS code linked)."),
              std::string::npos);
    EXPECT_NE(r.output.find("quarrin: no BIOS selected; exiting.\n"), std::string::npos);
    EXPECT_EQ(r.status, 1);
}

TEST(Launch, GameWithoutADiscEndsStartUp)
{
    QLAUNCH_REQUIRE_ROM();
    Install in;
    // The game file is complete except for its discs key, so the configuration loads and the run
    // stops at the disc step.
    in.game();
    const qtest::RunResult r = in.run({});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("quarrin: loaded game config " + in.path("game.toml") + " (Kit Game, SLUS-12345)\n"),
              std::string::npos)
        << r.output;
    // A headless run cannot open a file dialog, so the title of that dialog is printed together
    // with the option that answers it.
    EXPECT_NE(r.output.find("quarrin: headless \xE2\x80\x94 cannot prompt for 'Select Kit Game disc image (.cue / .bin "
                            "/ .img / .iso / .car / .chd)'.\n  Supply it on the command line:  --disc <path>"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("quarrin: no disc image selected; exiting.\n"), std::string::npos);

    // An invalid --disc does not fall back to anything else.
    const qtest::RunResult bad = in.run({"--disc", "nothing.cue"});
    EXPECT_NE(bad.output.find("Disc Image Not Found: "), std::string::npos) << bad.output;
    EXPECT_NE(bad.output.find("\n\nSelected path:\n"), std::string::npos);
    EXPECT_NE(bad.output.find("quarrin: no disc image selected; exiting.\n"), std::string::npos);
}

TEST(Launch, GameDiscIsIdentifiedMountedAndItsTextGuarded)
{
    QLAUNCH_REQUIRE_ROM();
    Install in;
    in.disc();
    // The game file names main.exe, but no such file is written to the folder. The text guard
    // therefore has to take the boot file from the disc, as its line confirms.
    in.game("discs = [\"game.cue\"]\n", "[runtime]\ndisc_speed = \"instant\"\n");
    // The floor is reported without the top address bits: 0x80030000 becomes 0x30000, and the load
    // address 0x80010000 becomes 0x10000.
    const qtest::RunResult r = in.run({}, {"PSX_OVERLAY_REGION_FLOOR=0x80030000"});
    EXPECT_EQ(r.status, 2) << r.output;
    // The guard's end, 0x80010800, comes from the size of the disc's boot file and not from
    // text_size in the game file, which would give 0x80011000.
    EXPECT_TRUE(in_order(r.output, {"quarrin: overlay_region_floor = 0x30000 (game text end), text_image_lo = 0x10000",
                                    "quarrin: loaded game config", "quarrin runtime: loading BIOS",
                                    "quarrin: disc region NTSC-U (serial SLUS-12345)",
                                    "quarrin: text image guard armed (0x80010000..0x80010800, disc SLUS_123.45)",
                                    "quarrin: disc speed divisor=0 (applied post-BIOS, instant budget",
                                    "quarrin runtime: executing from"}))
        << r.output;
    // Below 0x10000 the variable is ignored.
    const qtest::RunResult low = in.run({}, {"PSX_OVERLAY_REGION_FLOOR=0x8000"});
    // With 0x8000 ignored, the floor falls back to the end of the game text: load address 0x10000
    // plus the text_size of 0x1000 gives 0x11000.
    EXPECT_NE(low.output.find("overlay_region_floor = 0x11000 (game text end)"), std::string::npos) << low.output;
}

TEST(Launch, BrokenSettingsFileIsSetAsideAndStartUpContinues)
{
    QLAUNCH_REQUIRE_ROM();
    Install in;
    in.write("settings.toml", "[video\nrenderer = \n");
    // An older .bad file is put in the way to show that the newly broken file replaces it; the
    // content check below tells them apart.
    in.write("settings.toml.bad", "an older broken file");
    const qtest::RunResult r = in.run({});
    EXPECT_NE(r.output.find("Settings file ignored: settings.toml has a TOML syntax error, so ALL settings in it were "
                            "ignored this run (renderer, BIOS/disc paths, everything).\n\nThe broken file was "
                            "preserved as:\n" +
                            in.path("settings.toml.bad") + "\n\nFix the syntax error"),
              std::string::npos)
        << r.output;
    // The broken file is moved, not copied, so the next start finds no settings.toml and does not
    // fail on it again.
    EXPECT_FALSE(fs::exists(in.path("settings.toml")));
    EXPECT_EQ(qtest::read_file(in.path("settings.toml.bad")), "[video\nrenderer = \n");
    EXPECT_NE(r.output.find("quarrin runtime: executing from"), std::string::npos);
    EXPECT_EQ(r.status, 2);
}

TEST(Launch, ConfigurationReaderErrorIsOneLineAndStatusOne)
{
    QLAUNCH_REQUIRE_ROM();
    Install in;
    in.write("game.toml", "[game]\nname = \"T\"\n");  // no exe
    const qtest::RunResult r = in.run({});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("quarrin: cannot use the game file " + in.path("game.toml") + ": "), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("missing 'exe' or 'rom' field\n"), std::string::npos) << r.output;
    // "terminate called" is what the GNU C++ runtime prints for an uncaught exception. Its absence
    // shows that the reader's error was caught and turned into the message.
    EXPECT_EQ(r.output.find("terminate called"), std::string::npos);

    // A TOML error of many lines arrives as one line too.
    in.write("game.toml", "[game]\nname = \n");
    const qtest::RunResult toml = in.run({});
    EXPECT_EQ(toml.status, 1);
    const size_t at = toml.output.find("quarrin: cannot use the game file");
    ASSERT_NE(at, std::string::npos) << toml.output;
    // Takes the text from the start of the message up to the next line break. The parser's
    // quotation of the bad line, "name =", must lie inside this piece, which it would not if the
    // error were still spread over several lines.
    const std::string line = toml.output.substr(at, toml.output.find('\n', at) - at);
    EXPECT_NE(line.find("name ="), std::string::npos) << toml.output;
}

// Text nested 10,000 deep once overflowed the stack inside the TOML library
// (a core dump, no message). Each reader now refuses it as a syntax error and
// the start-up handles it as it handles any other unreadable file of its kind.
TEST(Launch, DeeplyNestedTomlIsRefusedByEveryReader)
{
    QLAUNCH_REQUIRE_ROM();
    const std::string deep = qtest::nested_toml_array(qtest::kCrashingTomlDepth);
    const std::string refused = "[error] toml::parse: arrays, tables and inline tables nested deeper than 64 levels";
    Install in;
    in.write("nested.toml", "a = " + deep + "\n");
    const qtest::RunResult game = in.run({"--game", "nested.toml"});
    EXPECT_EQ(game.status, 1) << game.output;
    // The path appears three times: from the caller that gives up, from the reader that wraps the
    // error, and from the parser that gives the position.
    const std::string line = "quarrin: cannot use the game file " + in.path("nested.toml") + ": TOML syntax error in " +
                             in.path("nested.toml") + ": " + refused + " on line 1 of " + in.path("nested.toml") + "\n";
    EXPECT_NE(game.output.find(line), std::string::npos) << game.output;
    // The first "cannot use" must also be the last "quarrin: " in the output, so no later step has
    // printed anything.
    EXPECT_EQ(game.output.find("quarrin: cannot use"), game.output.rfind("quarrin: "));  // the last line

    // settings.toml: set aside, the run goes on.
    in.write("settings.toml", "[video]\nb = " + qtest::nested_toml_table(qtest::kCrashingTomlDepth) + "\n");
    const qtest::RunResult settings = in.run({});
    EXPECT_NE(settings.output.find("Settings file ignored: settings.toml has a TOML syntax error"), std::string::npos)
        << settings.output;
    EXPECT_TRUE(fs::exists(in.path("settings.toml.bad")));
    EXPECT_EQ(settings.status, 2) << settings.output;

    // game_options.toml beside the game file: ignored with its line, the run goes on.
    in.disc();
    in.game("discs = [\"game.cue\"]\n");
    in.write("game_options.toml", "[[option]]\nname = " + deep + "\n");
    const qtest::RunResult options = in.run({});
    EXPECT_NE(options.output.find("quarrin: game_options.toml ignored: " + refused + " on line 2 of " +
                                  in.path("game_options.toml") + "\n"),
              std::string::npos)
        << options.output;
    EXPECT_NE(options.output.find("quarrin runtime: executing from"), std::string::npos) << options.output;
    EXPECT_EQ(options.status, 2) << options.output;
}

// A run killed while it saved left "<name>.tmp.<pid>" beside a file it
// writes; the next run removes those of ended processes, and nothing else.
TEST(Launch, StaleTemporariesOfAKilledRunAreRemovedAtStart)
{
    QLAUNCH_REQUIRE_ROM();
    Install in;
    // The number belongs to a process that has already ended, so a file name with it counts as
    // left behind.
    const std::string ended = std::to_string(qtest::ended_process_pid());
    const std::vector<std::string> stale = {"card1.mcd.tmp." + ended, "card2.mcd.tmp." + ended,
                                            "disc.cfg.tmp." + ended, "bios.cfg.tmp." + ended};
    // Each of these misses the pattern in one way: a base name the program does not write, the
    // number of this still running test, a number with a leading zero, and no number at all.
    const std::vector<std::string> kept = {"notes.txt.tmp." + ended, "card1.mcd.tmp." + std::to_string(getpid()),
                                           "card1.mcd.tmp.0" + ended, "card1.mcd.tmp"};
    for (const std::string& f : stale) in.write(f, "torn");
    for (const std::string& f : kept) in.write(f, "keep");
    const qtest::RunResult r = in.run({});
    EXPECT_EQ(r.status, 2) << r.output;
    for (const std::string& f : stale) {
        EXPECT_FALSE(fs::exists(in.path(f))) << f;
        // Each removal must be announced with the full path and the process number, so a file that
        // vanished without a line would also fail.
        EXPECT_NE(r.output.find("quarrin: removed " + in.path(f) + ", a temporary that process " + ended +
                                " left unfinished when it ended\n"),
                  std::string::npos)
            << r.output;
    }
    // The content is compared, not just the existence, so a file that was replaced or emptied
    // would be noticed.
    for (const std::string& f : kept) EXPECT_EQ(qtest::read_file(in.path(f)), "keep") << f;
}

// The messages about a disc image that cannot be used name the cause: an
// empty file, a directory, a CHD cut short (and where).
TEST(Launch, UnusableDiscImagesNameTheirCause)
{
    QLAUNCH_REQUIRE_ROM();
    Install in;
    // The empty image gets two messages. The first is a warning and does not stop a headless run;
    // the failure to mount that follows is what ends it with status 1.
    in.write("empty.iso", "");
    const qtest::RunResult empty = in.run({"--disc", "empty.iso"});
    EXPECT_EQ(empty.status, 1) << empty.output;
    EXPECT_NE(empty.output.find("Disc Image Warning: The disc image file \"empty.iso\" is empty (0 bytes), so it holds "
                                "no disc.\n\nThis may be the wrong game or a corrupt image."),
              std::string::npos)
        << empty.output;
    EXPECT_NE(empty.output.find("Disc Could Not Be Mounted: The disc image was found and verified, but the CD-ROM drive "
                                "could not mount it, so the game would boot with an empty drive.\n\nSelected:\n" +
                                in.path("empty.iso") +
                                "\n\n\"empty.iso\" is an empty file (0 bytes).\n\nIf this is a .cue, check"),
              std::string::npos)
        << empty.output;

    // A directory exists under the given path, so a plain existence test would accept it. The
    // message has to say what it is instead of claiming that nothing is there.
    fs::create_directory(in.path("folder"));
    const qtest::RunResult folder = in.run({"--disc", "folder"});
    EXPECT_NE(folder.output.find("Disc Image Not Found: \"folder\" is a directory, not a disc image file.\n\nSelected "
                                 "path:\n" + in.path("folder") + "\n"),
              std::string::npos)
        << folder.output;

    qtest::chd::Build b;
    // The metadata announces 300 frames, the same number as the sectors encoded below, so the
    // image is consistent until it is cut.
    b.metadata = {qtest::chd::cht2(1, "MODE2_RAW", 300)};
    std::vector<qtest::disc::UserSector> user(300);
    b.frames = qtest::chd::frames_of({{qtest::disc::encode_mode2_form1(user, 0), false}});
    const std::string chd = qtest::chd::build_chd(b);
    // Dropping the last 8 bytes cuts into the hunk map, as the expected message says, while the
    // start of the file stays intact. The reader therefore recognises a CHD and can name the part
    // that is short.
    in.write("cut.chd", chd.substr(0, chd.size() - 8));
    const qtest::RunResult cut = in.run({"--disc", "cut.chd"});
    EXPECT_NE(cut.output.find("Disc Image Not Found: Could not open or decode the CHD disc image. The CHD image \"" +
                              in.path("cut.chd") + "\" is truncated inside its hunk map.\n\nSelected path:\n"),
              std::string::npos)
        << cut.output;
}

TEST(Launch, MemcardDirOption)
{
    QLAUNCH_REQUIRE_ROM();
    Install in;
    // Neither saves nor saves/cards exists yet. Both levels have to be created, and the relative
    // path is resolved against the working directory.
    const qtest::RunResult ok = in.run({"--memcard-dir", "saves/cards"});
    EXPECT_NE(ok.output.find("quarrin: CLI writable-state directory = " + in.path("saves/cards") + "\n"),
              std::string::npos)
        << ok.output;
    EXPECT_TRUE(fs::exists(in.path("saves/cards/card1.mcd")));
    // A plain file stands where the path needs a folder, so the directory cannot be created. This
    // ends the run with status 1 instead of putting the cards somewhere else.
    in.write("file", "x");
    const qtest::RunResult bad = in.run({"--memcard-dir", "file/cards"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.output.find("quarrin: cannot create --memcard-dir " + in.path("file/cards") + ": "),
              std::string::npos)
        << bad.output;
}

TEST(Launch, StartUpSwitchesPrintTheirLines)
{
    QLAUNCH_REQUIRE_ROM();
    Install in;
    struct Case {
        std::vector<std::string> env;
        std::string line;
    };
    // Each entry runs in a child of its own, so a variable from one case cannot reach the next.
    // The first variable serves as the label when a case fails.
    const Case cases[] = {
        {{"PSX_INTERNAL_RESOLUTION=1080P"}, "quarrin: internal resolution 1080p (reference 240 lines): 4x requested\n"},
        {{"PSX_INTERNAL_RESOLUTION=480"}, "quarrin: internal resolution 480 lines (reference 240 lines): 2x requested\n"},
        {{"PSX_INTERNAL_RESOLUTION=9000"},
         "quarrin: PSX_INTERNAL_RESOLUTION=9000 not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or "
         "lines)\n"},
        {{"PSX_INTERNAL_RESOLUTION=display"},
         "quarrin: internal resolution Match display (reference 240 lines): measured when the game window opens\n"},
        {{"PSX_DEVTRACE=1"}, "quarrin: device-event trace ARMED\n"},
        {{"PSX_PARITY_TRACE=1", "PSX_PARITY_WATCH=1,,2,3,4,5,6,7,8"},
         "quarrin: parity trace ARMED tcb=0xA000E35C trigger=0x800CD3F8 (6 watch)\n"},
        {{"PSX_GTE_FOV_SCALE=2.5x"}, "quarrin: PSX_GTE_FOV_SCALE=\"2.5x\" ignored (must be a number > 0 and <= 8)\n"},
        {{"PSX_EXIT_HALT=1"}, "top-level dispatch returned PC=0 (abnormal boot exit \xE2\x80\x94 inspect live)"},
    };
    for (const Case& c : cases) {
        const qtest::RunResult r = in.run({}, c.env);
        EXPECT_NE(r.output.find(c.line), std::string::npos) << c.env[0] << "\n" << r.output;
    }
    const qtest::RunResult halt = in.run({}, {"PSX_EXIT_HALT=1"});
    EXPECT_EQ(halt.status, 1);
    // Arming the device trace must not arm the parity trace as well; the two switches are
    // independent.
    const qtest::RunResult devonly = in.run({}, {"PSX_DEVTRACE=1"});
    EXPECT_EQ(devonly.output.find("parity trace ARMED"), std::string::npos);
    // A value of 0 counts as off. The run ends with the ordinary status 2, so the mere presence of
    // the variable does not cause the halt.
    const qtest::RunResult off = in.run({}, {"PSX_EXIT_HALT=0"});
    EXPECT_EQ(off.status, 2);
}

TEST(Launch, NetplayIsRefusedOrFailsToStartWithStatusOne)
{
    QLAUNCH_REQUIRE_ROM();
    Install in;
    // Netplay needs the fingerprint of a mounted disc, and none is given here. The refusal comes
    // from that check, before any attempt to start a session.
    const qtest::RunResult nodisc = in.run({"--netplay"});
    EXPECT_EQ(nodisc.status, 1);
    EXPECT_NE(nodisc.output.find("quarrin: netplay refused \xE2\x80\x94 no verified disc TOC fingerprint (mount the "
                                 "supported .cue dump)\n"),
              std::string::npos)
        << nodisc.output;
    const std::string cue = in.disc();
    // Giving a slot is enough to ask for netplay, without --netplay. The disc gets the run past
    // the fingerprint check, so it fails at the start of the session, and the message shows the
    // default bind address and an empty peer.
    const qtest::RunResult start = in.run({"--disc", cue, "--net-slot", "1"});
    EXPECT_EQ(start.status, 1);
    EXPECT_NE(start.output.find("quarrin: netplay start failed (-1) \xE2\x80\x94 This build has no netplay: it was "
                                "built without the netplay library. (slot=1 bind=0.0.0.0:7777 peer=)\n"),
              std::string::npos)
        << start.output;
}

TEST(Launch, HiddenWindowAndHiddenOpenGlVariants)
{
    QLAUNCH_REQUIRE_ROM();
    Install in;
    // The hidden context runs the OpenGL back end; the fixture BIOS then
    // leaves its boot code at once, as in the hidden-window run below.
    std::vector<std::string> env(std::begin(qtest::kGlSoftwareEnv), std::end(qtest::kGlSoftwareEnv));
    // Install::run still adds --headless in front, so both switches are passed and the hidden
    // OpenGL one has to win over the software renderer.
    const qtest::RunResult gl = in.run({"--headless-opengl"}, env);
    // Whether a context can be created depends on the machine, so both outcomes are checked.
    // Without one the program must stop with status 1; a silent change to the software renderer
    // would make an OpenGL test pass without testing OpenGL.
    if (qtest::gl_context_available()) {
        EXPECT_EQ(gl.status, 2) << gl.output;
        EXPECT_TRUE(in_order(gl.output, {"quarrin: renderer backend requested: opengl (hidden context)",
                                         "quarrin: renderer = opengl (opengl)\n", "quarrin: OpenGL context created (",
                                         "quarrin: GL GPU pipeline ready (internal scale 1x, mask-bit stencil, "
                                         "texture window, GPU copy/upload)\n",
                                         "quarrin: hidden OpenGL headless enabled (backend=opengl hidden=1 audio=0 "
                                         "controllers=0)\n",
                                         "quarrin runtime: executing from PC=0xBFC00000"}))
            << gl.output;
    } else {
        EXPECT_EQ(gl.status, 1) << gl.output;
        EXPECT_NE(gl.output.find("quarrin: hidden OpenGL validation unavailable; refusing fallback\n"),
                  std::string::npos)
            << gl.output;
    }
    // A hidden window: the windowed set-up on the offscreen driver, without message boxes.
    in.headless = false;
    const qtest::RunResult hidden = in.run({"--hidden-window", "--window-title", "Hidden"});
    EXPECT_EQ(hidden.status, 2) << hidden.output;
    EXPECT_NE(hidden.output.find("quarrin: present cadence: "), std::string::npos) << hidden.output;
    EXPECT_NE(hidden.output.find("quarrin runtime: executing from PC=0xBFC00000"), std::string::npos);
}
