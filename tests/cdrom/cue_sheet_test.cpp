/*
 * Feeds small cue sheets to the parser and checks the files, tracks and positions that come out.
 * The helper writes the text into a temporary folder and parses it from there, because the names
 * in a sheet are looked up relative to the sheet's own folder. Image files are created beforehand
 * where a test judges existence. Track positions are compared in sectors of 1/75 second, so a time
 * mm:ss:ff is (mm * 60 + ss) * 75 + ff. The last tests call the name lookup and the extension
 * check directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cdrom/cue_sheet.h"
#include "tests/kit/paths.h"

namespace {

using QuarrinV4::CueSheet;
using QuarrinV4::parse_cue_sheet;
namespace fs = std::filesystem;

// The sheet has to exist as a real file, since the parser takes a path. Calls that keep the
// default name overwrite the previous sheet in the same folder, so only the newest text is on
// disk.
CueSheet parse_text(const qtest::TempDir& tmp, const std::string& text, const std::string& name = "disc.cue")
{
    qtest::write_file(tmp.file(name), text);
    return parse_cue_sheet(tmp.file(name));
}

TEST(CueSheet, ReadsFilesTracksIndexesAndGaps)
{
    qtest::TempDir tmp;
    qtest::write_file(tmp.file("a.bin"), "x");
    qtest::write_file(tmp.file("b.bin"), "x");
    // The second FILE line has no quotes and a lower-case type, and its track is indented with
    // tabs; none of this may change the outcome. Track 2 has both a PREGAP and an INDEX 00, which
    // must be kept apart.
    const std::string text =
        "REM GENRE Game\n"
        "CATALOG 0000000000000\n"
        "FILE \"a.bin\" BINARY\n"
        "  TRACK 01 MODE2/2352\n"
        "    INDEX 01 00:00:00\n"
        "    POSTGAP 00:02:00\n"
        "FILE b.bin binary\n"
        "\tTRACK 02 AUDIO\n"
        "\t\tFLAGS DCP\n"
        "\t\tPREGAP 00:01:05\n"
        "\t\tINDEX 00 01:00:10\n"
        "\t\tINDEX 01 01:02:10\n"
        "  TRACK 03 AUDIO\n"
        "    INDEX 01 02:00:00\n";
    const CueSheet lf = parse_text(tmp, text);
    ASSERT_TRUE(lf.ok);
    ASSERT_EQ(lf.files.size(), 2u);
    EXPECT_EQ(lf.files[0].name, "a.bin");
    EXPECT_EQ(lf.files[1].name, "b.bin");
    EXPECT_TRUE(lf.files[1].binary);
    EXPECT_TRUE(lf.files[1].exists);
    EXPECT_EQ(lf.files[1].resolved_path, fs::path(tmp.path()) / "b.bin");
    ASSERT_EQ(lf.tracks.size(), 3u);
    const auto& t1 = lf.tracks[0];
    EXPECT_EQ(t1.number, 1);
    EXPECT_FALSE(t1.audio);
    EXPECT_EQ(t1.file_index, 0u);
    // Two seconds at 75 sectors each.
    EXPECT_EQ(t1.postgap, 150);
    const auto& t2 = lf.tracks[1];
    EXPECT_TRUE(t2.audio);
    EXPECT_EQ(t2.file_index, 1u);
    // 00:01:05 is 75 + 5. It comes from the PREGAP line alone; the distance from INDEX 00 to INDEX
    // 01, 4,660 - 4,510 = 150, is not mixed in.
    EXPECT_EQ(t2.pregap, 80);
    EXPECT_TRUE(t2.has_index00);
    EXPECT_EQ(t2.index00, 60u * 75 + 10);
    EXPECT_EQ(t2.index01, 62u * 75 + 10);
    EXPECT_FALSE(lf.tracks[2].has_index00);
    EXPECT_EQ(lf.tracks[2].pregap, 0);
    EXPECT_TRUE(lf.usable());
    EXPECT_FALSE(lf.has_non_binary_file());
    EXPECT_EQ(lf.data_file_index(), 0u);

    // CR LF line ends give the same sheet.
    std::string crlf;
    // The same text is rebuilt with a carriage return before each line feed. One left at the end
    // of a line would end up in the last word, such as the file type or an index time.
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const CueSheet w = parse_text(tmp, crlf, "crlf.cue");
    ASSERT_EQ(w.tracks.size(), 3u);
    EXPECT_EQ(w.files[1].name, "b.bin");
    EXPECT_EQ(w.tracks[1].index01, t2.index01);
    EXPECT_EQ(w.tracks[1].pregap, t2.pregap);
    EXPECT_EQ(w.tracks[0].postgap, 150);
}

// Keywords count only as the first word of a line: a title or a comment that
// contains the letters FILE must neither end the track nor add a file.
TEST(CueSheet, KeywordsInsideOtherLinesAreIgnored)
{
    qtest::TempDir tmp;
    qtest::write_file(tmp.file("game.bin"), "x");
    const CueSheet s = parse_text(tmp,
                                  "REM this FILE was ripped with a tool\n"
                                  "FILE \"game.bin\" BINARY\n"
                                  "  TRACK 01 MODE2/2352\n"
                                  "    TITLE \"Profile\"\n"
                                  "    REM see FILE notes.txt\n"
                                  "    PERFORMER \"Track INDEX 05 00:00:00\"\n"
                                  "    INDEX 01 00:00:00\n"
                                  "  TRACK 02 AUDIO\n"
                                  "    INDEX 00 00:10:00\n"
                                  "    TITLE \"Profile of a FILE\"\n"
                                  "    INDEX 01 00:12:00\n");
    ASSERT_EQ(s.files.size(), 1u);
    // If "Profile" counted as a FILE line, track 2 would end before its INDEX 01 and be lost,
    // leaving one track here.
    ASSERT_EQ(s.tracks.size(), 2u);
    EXPECT_TRUE(s.tracks[1].has_index00);
    // 00:10:00 is 10 * 75. The INDEX 00 seen before the TITLE line must survive it.
    EXPECT_EQ(s.tracks[1].index00, 750u);
    EXPECT_FALSE(s.has_non_binary_file());
    EXPECT_TRUE(s.usable());
}

TEST(CueSheet, LenientLineRules)
{
    qtest::TempDir tmp;
    qtest::write_file(tmp.file("track.bin"), "x");
    // A track is appended when its INDEX 01 is read, not at its TRACK line. That explains the
    // lists below: a track cut off by another FILE or TRACK line, or whose INDEX 01 has a bad
    // time, leaves no entry, while the tracks after it are still read.
    struct Case {
        const char* name;
        const char* text;
        size_t files;
        std::vector<int> tracks;  // numbers appended
    } cases[] = {
        {"unquoted name", "FILE track.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n", 1, {1}},
        {"empty quoted name ends the track", "FILE track.bin BINARY\nTRACK 01 MODE2/2352\nFILE \"\" BINARY\nINDEX 01 00:00:00\n", 1, {}},
        {"track without index 01", "FILE track.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 00 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:05:00\n", 1, {2}},
        {"second index 01 ignored", "FILE track.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nINDEX 01 00:09:00\n", 1, {1}},
        {"index before any file", "TRACK 01 AUDIO\nINDEX 01 00:00:00\nFILE track.bin BINARY\n", 1, {}},
        {"negative position", "FILE track.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:-2:00\n", 1, {}},
        {"missing closing quote", "FILE \"track.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CueSheet s = parse_text(tmp, c.text);
        // The file count is checked apart from the tracks, because a FILE line that is accepted
        // stays in the sheet even when its track is dropped.
        EXPECT_EQ(s.files.size(), c.files);
        std::vector<int> got;
        for (const auto& t : s.tracks) got.push_back(t.number);
        EXPECT_EQ(got, c.tracks);
    }
    const CueSheet first = parse_text(tmp, "FILE track.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nINDEX 01 00:09:00\n");
    // The first INDEX 01 wins; the second one, at 00:09:00, would have given 675.
    EXPECT_EQ(first.tracks[0].index01, 0u);

    // A POSTGAP after the next TRACK line has started belongs to no track.
    const CueSheet late = parse_text(tmp,
                                     "FILE track.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
                                     "TRACK 02 AUDIO\nPOSTGAP 00:02:00\nINDEX 01 00:05:00\n");
    ASSERT_EQ(late.tracks.size(), 2u);
    // Track 1 was already complete when TRACK 02 began, and track 2 is not yet appended when the
    // POSTGAP arrives, so neither may receive the 150 sectors.
    EXPECT_EQ(late.tracks[0].postgap, 0);
    EXPECT_EQ(late.tracks[1].postgap, 0);
}

TEST(CueSheet, JudgesItsFiles)
{
    qtest::TempDir tmp;
    qtest::write_file(tmp.file("data.bin"), "x");
    // A folder with the name of an image: the path is present on disk, yet it must not count as an
    // existing file.
    fs::create_directory(tmp.file("folder.bin"));
    const CueSheet wave = parse_text(tmp, "FILE \"song.wav\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
    EXPECT_TRUE(wave.has_non_binary_file());
    EXPECT_FALSE(wave.usable());
    const CueSheet missing = parse_text(tmp, "FILE \"data.bin\" BINARY\nFILE \"gone.bin\" BINARY\n");
    EXPECT_TRUE(missing.files[0].exists);
    EXPECT_FALSE(missing.files[1].exists);
    EXPECT_FALSE(missing.usable());
    const CueSheet dir = parse_text(tmp, "FILE \"folder.bin\" BINARY\n");
    EXPECT_FALSE(dir.files[0].exists);
    const CueSheet none = parse_text(tmp, "REM nothing\n");
    // ok says that the sheet could be read, not that it is of any use. A sheet without files is ok
    // but not usable, and only the absent sheet below is not ok.
    EXPECT_TRUE(none.ok);
    EXPECT_FALSE(none.usable());
    EXPECT_FALSE(none.has_non_binary_file());
    EXPECT_FALSE(parse_cue_sheet(tmp.file("absent.cue")).ok);

    // The data file is the first non-audio track's file.
    const CueSheet order = parse_text(tmp,
                                      "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
                                      "FILE b.bin BINARY\nTRACK 02 MODE2/2352\nINDEX 01 00:00:00\n");
    // Neither image is written in this test, so the choice rests on the track types and not on
    // which files exist.
    EXPECT_EQ(order.data_file_index(), 1u);
}

TEST(CueSheet, ResolvesNamesAgainstTheSheetFolder)
{
    qtest::TempDir tmp;
    fs::create_directory(tmp.file("sub"));
    qtest::write_file(tmp.file("sub/Track.Bin"), "x");
    const fs::path folder = tmp.path();
    // Backslashes, and other capitals than the folder holds.
    EXPECT_EQ(QuarrinV4::resolve_cue_relative_file(folder, "sub\\track.bin"), folder / "sub/Track.Bin");
    EXPECT_EQ(QuarrinV4::resolve_cue_relative_file(folder, "sub/Track.Bin"), folder / "sub/Track.Bin");
    // An absolute name stands alone.
    EXPECT_EQ(QuarrinV4::resolve_cue_relative_file("/elsewhere", tmp.file("sub/Track.Bin")),
              fs::path(tmp.file("sub/Track.Bin")));
    // Not found: the candidate as written.
    EXPECT_EQ(QuarrinV4::resolve_cue_relative_file(folder, "nope/x.bin"), folder / "nope/x.bin");

    const CueSheet s = parse_text(tmp, "FILE \"sub\\TRACK.BIN\" BINARY\n");
    // Existence is judged on the resolved path, where the folder and capitals have been matched.
    // The name itself keeps the spelling of the sheet, backslash included.
    EXPECT_TRUE(s.files[0].exists);
    EXPECT_EQ(s.files[0].name, "sub\\TRACK.BIN");
}

TEST(CueSheet, ExtensionTest)
{
    EXPECT_TRUE(QuarrinV4::path_has_extension_ci("/a/Game.CUE", ".cue"));
    // Case is ignored on both sides, and only the last extension counts, so the ".tar" before it
    // does not matter.
    EXPECT_TRUE(QuarrinV4::path_has_extension_ci("game.tar.chd", ".CHD"));
    EXPECT_FALSE(QuarrinV4::path_has_extension_ci("game.cue.bak", ".cue"));
    EXPECT_FALSE(QuarrinV4::path_has_extension_ci("game", ".cue"));
    EXPECT_FALSE(QuarrinV4::path_has_extension_ci("game.cues", ".cue"));
    // The dot belongs to a folder; the file itself has no extension.
    EXPECT_FALSE(QuarrinV4::path_has_extension_ci("dir.cue/game", ".cue"));
}

}  // namespace
