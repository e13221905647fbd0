/*
 * Checks how a path picked by the player is turned into the path to mount, the file holding the
 * data track, and a message for the player. The tests build small folders of cue sheets and
 * images, call resolve_disc_path and compare those results together with the flags that tell how
 * they were reached. They cover a bin replaced by the cue sheet that names it, a cue sheet that
 * falls back to an image, and paths that can only be explained. The outcome depends on which files
 * lie side by side, so the order in which files are written and removed matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cdrom/disc_path.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"

namespace {

namespace fs = std::filesystem;
namespace kit = qtest::disc;
using QuarrinV4::resolve_disc_path;

// Only builds the text. The caller decides whether the named bin exists, which is what many of the
// cases turn on.
std::string one_track_cue(const std::string& bin) { return kit::cue_text({{bin, {{1, "MODE2/2352"}}}}); }

TEST(DiscPath, OtherExtensionsComeBackUnchanged)
{
    qtest::TempDir tmp;
    // None of these files is created, so the test also shows that a missing file with such a name
    // is passed on without a message.
    for (const char* name : {"game", "game.exe", "game.chd", "missing.chd"}) {
        const auto r = resolve_disc_path(tmp.file(name));
        EXPECT_EQ(r.mount_path, fs::path(tmp.file(name))) << name;
        EXPECT_EQ(r.data_path, fs::path(tmp.file(name))) << name;
        EXPECT_FALSE(r.uses_cue || r.replaced_by_cue || r.fell_back) << name;
        EXPECT_EQ(r.message, "") << name;
    }
    // A relative path is made absolute.
    const auto rel = resolve_disc_path("some/game.chd");
    EXPECT_TRUE(rel.requested.is_absolute());
    // The base is the working directory of the test process. The file need not exist for this.
    EXPECT_EQ(rel.requested, fs::current_path() / "some/game.chd");
}

TEST(DiscPath, ABinIsReplacedByTheCueThatOwnsIt)
{
    qtest::TempDir tmp;
    const auto k = kit::write_kit_disc(tmp.path());
    const auto r = resolve_disc_path(k.bin1);
    EXPECT_EQ(r.mount_path, fs::path(k.cue));
    EXPECT_EQ(r.data_path, fs::path(k.bin1));
    EXPECT_TRUE(r.uses_cue);
    EXPECT_TRUE(r.replaced_by_cue);
    // The message names files without their folder and counts the tracks of the cue sheet.
    EXPECT_EQ(r.message, "Mounting \"game.cue\" instead of \"game (Track 1).bin\" so the disc's 2 tracks "
                         "(including CD audio) are available.");
    // The audio bin is owned too; the data path is still the data track's file.
    const auto a = resolve_disc_path(k.bin2);
    EXPECT_EQ(a.mount_path, fs::path(k.cue));
    EXPECT_EQ(a.data_path, fs::path(k.bin1));

    // One track: replaced, but nothing to tell the player.
    qtest::write_file(tmp.file("solo.bin"), std::string(2352, '\0'));
    qtest::write_file(tmp.file("solo.cue"), one_track_cue("solo.bin"));
    const auto s = resolve_disc_path(tmp.file("solo.bin"));
    EXPECT_EQ(s.mount_path, fs::path(tmp.file("solo.cue")));
    EXPECT_TRUE(s.replaced_by_cue);
    EXPECT_EQ(s.message, "");
}

TEST(DiscPath, AnotherCueInTheFolderCanOwnTheBin)
{
    qtest::TempDir tmp;
    // Here game.cue has the right stem but names other.bin, while set.cue names game.bin.
    // Ownership follows the FILE line, not the matching name, so set.cue must be chosen.
    qtest::write_file(tmp.file("game.bin"), std::string(2352, '\0'));
    qtest::write_file(tmp.file("other.bin"), std::string(2352, '\0'));
    qtest::write_file(tmp.file("game.cue"), one_track_cue("other.bin"));
    qtest::write_file(tmp.file("set.cue"), one_track_cue("game.bin"));
    const auto r = resolve_disc_path(tmp.file("game.bin"));
    EXPECT_EQ(r.mount_path, fs::path(tmp.file("set.cue")));
    EXPECT_TRUE(r.replaced_by_cue);
    // No cue owns it: unchanged.
    fs::remove(tmp.file("set.cue"));
    const auto n = resolve_disc_path(tmp.file("game.bin"));
    EXPECT_EQ(n.mount_path, fs::path(tmp.file("game.bin")));
    EXPECT_FALSE(n.uses_cue);
}

TEST(DiscPath, UsableCueSheet)
{
    qtest::TempDir tmp;
    qtest::write_file(tmp.file("a.bin"), std::string(2352, '\0'));
    qtest::write_file(tmp.file("d.bin"), std::string(2352, '\0'));
    // The audio file comes first and the data track second, so taking the first FILE as the data
    // path would fail here.
    qtest::write_file(tmp.file("disc.cue"), kit::cue_text({{"a.bin", {{1, "AUDIO"}}}, {"d.bin", {{2, "MODE2/2352"}}}}));
    const auto r = resolve_disc_path(tmp.file("disc.cue"));
    EXPECT_TRUE(r.uses_cue);
    EXPECT_FALSE(r.replaced_by_cue);
    EXPECT_EQ(r.mount_path, fs::path(tmp.file("disc.cue")));
    EXPECT_EQ(r.data_path, fs::path(tmp.file("d.bin")));
    EXPECT_EQ(r.message, "");
}

TEST(DiscPath, UnusableCueFallsBackOrExplains)
{
    qtest::TempDir tmp;
    const auto track = std::vector<kit::CueTrackSpec>{{1, "AUDIO"}};
    // Only a WAVE file, but game.bin shares the cue's stem.
    qtest::write_file(tmp.file("game.cue"), kit::cue_text({{"song.wav", track, "WAVE"}}));
    qtest::write_file(tmp.file("game.bin"), std::string(2352, '\0'));
    auto r = resolve_disc_path(tmp.file("game.cue"));
    EXPECT_TRUE(r.fell_back);
    EXPECT_FALSE(r.uses_cue);
    EXPECT_EQ(r.mount_path, fs::path(tmp.file("game.bin")));
    EXPECT_EQ(r.data_path, fs::path(tmp.file("game.bin")));
    EXPECT_EQ(r.message, "The cue sheet \"game.cue\" does not resolve to a usable BINARY payload; falling back to "
                         "\"game.bin\". CD audio tracks described by the cue will not be available.");

    // A binary FILE that exists is the first choice; a same-stem image in
    // other capitals is found by the folder listing.
    qtest::write_file(tmp.file("mix.cue"),
                      kit::cue_text({{"here.bin", {{1, "MODE2/2352"}}}, {"gone.bin", {{2, "AUDIO"}}}}));
    qtest::write_file(tmp.file("here.bin"), std::string(2352, '\0'));
    EXPECT_EQ(resolve_disc_path(tmp.file("mix.cue")).mount_path, fs::path(tmp.file("here.bin")));
    qtest::write_file(tmp.file("caps.cue"), kit::cue_text({{"x.wav", track, "WAVE"}}));
    qtest::write_file(tmp.file("caps.ISO"), std::string(2048, '\0'));
    EXPECT_EQ(resolve_disc_path(tmp.file("caps.cue")).mount_path, fs::path(tmp.file("caps.ISO")));

    // No image shares a stem with these sheets and none of the named files exists in the folder,
    // so there is nothing to fall back to. Adding an a.bin or a wave.bin to this test would change
    // the outcome.
    struct Case {
        const char* cue;
        const char* text;  // null: no such file
        const char* message;
    } cases[] = {
        {"two.cue", "FILE \"a.bin\" BINARY\nFILE \"b.bin\" BINARY\n",
         "The cue sheet \"two.cue\" references files that are not next to it: \"a.bin\", \"b.bin\"."},
        {"wave.cue", "FILE \"s.wav\" WAVE\n",
         "The cue sheet \"wave.cue\" references a non-BINARY track payload (WAVE/MP3), which has no fixed sector "
         "geometry and cannot be mounted."},
        {"empty.cue", "REM nothing\n", "The cue sheet \"empty.cue\" names no FILE."},
        {"absent.cue", nullptr, "The cue sheet \"absent.cue\" could not be read."},
    };
    for (const auto& c : cases) {
        if (c.text) qtest::write_file(tmp.file(c.cue), c.text);
        r = resolve_disc_path(tmp.file(c.cue));
        EXPECT_EQ(r.message, c.message);
        // The mount path remains the cue sheet that was asked for, so the message is what tells
        // this from success.
        EXPECT_EQ(r.mount_path, fs::path(tmp.file(c.cue)));
        EXPECT_FALSE(r.fell_back || r.uses_cue);
    }
}

// What the drive cannot mount whatever its kind is named: a directory, an
// empty file, or such a file that the cue sheet names. A missing .chd stays
// unchecked, as before.
TEST(DiscPath, DirectoriesAndEmptyFilesAreNamed)
{
    qtest::TempDir tmp;
    fs::create_directory(tmp.file("games"));
    // The .iso ending checks that a directory is recognised by what it is and not by its name.
    fs::create_directory(tmp.file("folder.iso"));
    for (const char* empty : {"empty.iso", "empty.chd", "empty.img"}) qtest::write_file(tmp.file(empty), "");
    // An empty g.bin is reached in two ways below, directly and through g.cue. Both rows expect
    // the cue sheet as mount path and the same message, because the bin is first replaced by its
    // owner.
    qtest::write_file(tmp.file("g.cue"), one_track_cue("g.bin"));
    qtest::write_file(tmp.file("g.bin"), "");
    // Both names are relative to the temporary folder. They differ only in the g.bin row, where
    // the cue sheet takes the place of the bin.
    struct Case {
        const char* path;
        const char* mount;
        const char* message;
    } const cases[] = {
        {"games", "games", "\"games\" is a directory, not a disc image file."},
        {"folder.iso", "folder.iso", "\"folder.iso\" is a directory, not a disc image file."},
        {"empty.iso", "empty.iso", "\"empty.iso\" is an empty file (0 bytes)."},
        {"empty.chd", "empty.chd", "\"empty.chd\" is an empty file (0 bytes)."},
        {"empty.img", "empty.img", "\"empty.img\" is an empty file (0 bytes)."},
        {"g.cue", "g.cue", "The cue sheet \"g.cue\" names \"g.bin\", which is an empty file (0 bytes)."},
        {"g.bin", "g.cue", "The cue sheet \"g.cue\" names \"g.bin\", which is an empty file (0 bytes)."},
        {"missing.chd", "missing.chd", ""},
    };
    for (const Case& c : cases) {
        const auto r = resolve_disc_path(tmp.file(c.path));
        EXPECT_EQ(r.mount_path, fs::path(tmp.file(c.mount))) << c.path;
        EXPECT_EQ(r.message, c.message) << c.path;
    }
}

}  // namespace
