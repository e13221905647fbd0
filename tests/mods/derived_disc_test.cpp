// Derived discs: the cue sheet's data file, argument quoting, and a whole
// build through commit with Debian's xdelta3 (a delta made by xdelta3 -e from
// the kit disc with a changed file): built, cached, mounted as a sheet that
// keeps the audio track, reused, rebuilt when the cache has another size;
// fake decoders that fail or write past the size.
#include "mods/derived_disc.h"
#include "mods/image_fingerprint.h"
#include "mods/mod_helpers.h"
#include "mods/mod_runtime.h"

#include "cdrom/iso_reader.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace QuarrinV4;

// The folder holds no .bin files, so raw_image_path has to work from the sheet's text: it resolves
// the name against the sheet's folder without asking whether the target exists.
TEST(DerivedDisc, TheCueSheetsDataFile)
{
    qtest::TempDir dir;
    struct Row {
        const char* name;
        std::string sheet;
        std::string result;  // relative to the folder, or the error
    };
    // In the second row the keyword is lower case behind a blank and a tab, and the first FILE
    // line wins over other.bin. In the third, sub/../next.bin must come back collapsed, since
    // fs::path compares element by element.
    const std::vector<Row> rows = {
        {"bare name", "FILE game.bin BINARY\n  TRACK 01 MODE2/2352\n", "game.bin"},
        {"quoted name with blanks", "REM x\n\t file \"my game (Track 1).bin\" BINARY\nFILE other.bin BINARY\n",
         "my game (Track 1).bin"},
        {"a line without its closing quote is skipped", "FILE \"broken\nFILE sub/../next.bin BINARY\n", "next.bin"},
        {"only tracks", "  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n", "disc CUE has no source file: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qtest::write_file(dir.file("d.CUE"), row.sheet);  // the extension in any case
        std::string error;
        const fs::path p = raw_image_path(dir.file("d.CUE"), &error);
        // rfind at position 0 is a starts-with test; it tells an expected error from an expected
        // file name. The sheet's path completes the message.
        if (row.result.rfind("disc CUE", 0) == 0) {
            EXPECT_TRUE(p.empty());
            EXPECT_EQ(error, row.result + dir.file("d.CUE"));
        } else {
            EXPECT_EQ(p, fs::path(dir.file(row.result)));
        }
    }
    EXPECT_EQ(raw_image_path(dir.file("game.chd")), fs::path(dir.file("game.chd"))) << "not a sheet: the image itself";
    std::string error;
    EXPECT_TRUE(raw_image_path(dir.file("absent.cue"), &error).empty());
    EXPECT_EQ(error, "cannot open disc CUE: " + dir.file("absent.cue"));
}

TEST(DerivedDisc, WindowsArgumentQuoting)
{
    const std::vector<std::pair<std::wstring, std::wstring>> rows = {
        {L"plain", L"plain"},
        {L"", L""},
        {L"C:\\a b\\", L"\"C:\\a b\\\\\""},
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"a\\\"b", L"\"a\\\\\\\"b\""},
        {L"tab\there", L"\"tab\there\""},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(quote_windows_argument(in), out);
}

namespace {

// Members are initialised in declaration order, and mods and kit both use tmp, so tmp has to stay
// first.
struct DerivedSetup {
    qtest::TempDir tmp;
    fs::path mods = tmp.file("mods");
    qtest::disc::KitDisc kit = qtest::disc::write_kit_disc(tmp.path());
    std::string changed;  // the derived data file
    DerivedSetup()
    {
        // The change below swaps seven bytes for seven, so the derived file keeps the source's
        // size and later sectors stay where they were.
        changed = qtest::read_file(kit.bin1);
        // The title of DATA/FILE.BIN's first sector: user data starts 24 bytes into a Mode 2 sector.
        changed.replace((size_t)kit.file_bin_lba * 2352 + 24, 7, "PATCHED");
        qtest::write_file(tmp.file("new.bin"), changed);
        const fs::path pkg = mods / "installed/dd/1.0.0";
        fs::create_directories(pkg);
        const qtest::RunResult r = qtest::run_program(
            "/usr/bin/xdelta3", {"-e", "-f", "-s", kit.bin1, tmp.file("new.bin"), (pkg / "disc.vcdiff").string()});
        // A constructor cannot use ASSERT, so a failed encode is recorded here and the setup runs
        // on.
        EXPECT_EQ(r.status, 0) << r.output;
        const std::string delta = qtest::read_file((pkg / "disc.vcdiff").string());
        // The hashes and the size are computed from the files just written, so a commit with a
        // working decoder passes the manifest's checks.
        qtest::write_file((pkg / "manifest.toml").string(),
                          "format_version = 7\nid = \"dd\"\nversion = \"1.0.0\"\nname = \"Derived\"\n[[target]]\n"
                          "game_id = \"SLUS-00001\"\n[[derived_disc]]\npatch = \"disc.vcdiff\"\npatch_sha256 = \"" +
                              fingerprint_text(delta) + "\"\noutput_size = " + std::to_string(changed.size()) +
                              "\noutput_sha256 = \"" + fingerprint_text(changed) + "\"\n");
        qtest::write_file((mods / "state.toml").string(), "format_version = 2\n[[package]]\nid = \"dd\"\nenabled = true\n");
    }
    // Returns "ok" or the error text, so one comparison in a test also shows the message. The
    // printed text is captured around the commit alone; if initialization fails, *out is left as
    // it was.
    std::string commit(std::string* out = nullptr) const
    {
        std::string error;
        if (!mod_runtime_initialize(mods, "SLUS-00001", 0x80010000, "", error)) return error;
        testing::internal::CaptureStdout();
        const bool ok = mod_runtime_commit(kit.cue, error, true);
        const std::string printed = testing::internal::GetCapturedStdout();
        if (out) *out = printed;
        return ok ? "ok" : error;
    }
    std::vector<std::string> temporaries() const
    {
        std::vector<std::string> t;
        std::error_code ec;
        // With an error_code the iterator does not throw on a missing cache folder but equals the
        // end, which gives an empty list.
        for (const auto& e : fs::directory_iterator(mods / "cache", ec))
            if (e.path().string().find(".tmp.") != std::string::npos) t.push_back(e.path().string());
        return t;
    }
};

}  // namespace

TEST(DerivedDisc, BuiltCachedMountedAndReused)
{
    // This must come before DerivedSetup, whose constructor already runs xdelta3.
    if (!fs::exists("/usr/bin/xdelta3")) GTEST_SKIP() << "xdelta3 is not installed";
    DerivedSetup s;
    std::string out;
    ASSERT_EQ(s.commit(&out), "ok");
    // The fingerprint names both cache files: the .bin with the data and the .cue that is mounted.
    const std::string fp = mod_runtime_fingerprint();
    const fs::path bin = s.mods / "cache" / (fp + ".bin");
    EXPECT_EQ(out, "quarrin: building derived disc for dd...\nquarrin: cached derived disc " + bin.string() + "\n");
    ASSERT_EQ(mod_runtime_effective_disc_path(), s.mods / "cache" / (fp + ".cue"));
    EXPECT_EQ(qtest::read_file(bin.string()), s.changed);

    // The mounted sheet keeps the audio track of the stock disc.
    PS1::ISOReader reader;
    ASSERT_TRUE(reader.Open(mod_runtime_effective_disc_path().string())) << reader.LastError();
    EXPECT_EQ(reader.TrackCount(), 2);
    EXPECT_TRUE(reader.TrackIsAudio(2));
    uint8_t user[2048];
    // ReadSector delivers user data, so the title that sits 24 bytes into the raw sector is at
    // offset 0 here.
    ASSERT_TRUE(reader.ReadSector(s.kit.file_bin_lba, user));
    EXPECT_EQ(std::string((const char*)user, 7), "PATCHED");

    // A second session builds nothing; a cache of the right size is trusted unhashed.
    std::string damaged = s.changed;
    // One flipped bit keeps the size but would fail the checksum. That the damaged file survives
    // the commit shows that the size alone decides on reuse.
    damaged[100] ^= 1;
    qtest::write_file(bin.string(), damaged);
    ASSERT_EQ(s.commit(&out), "ok");
    EXPECT_EQ(out, "");
    EXPECT_EQ(qtest::read_file(bin.string()), damaged);
    // One of another size is rebuilt.
    qtest::write_file(bin.string(), "short");
    ASSERT_EQ(s.commit(&out), "ok");
    EXPECT_NE(out.find("building derived disc"), std::string::npos);
    EXPECT_EQ(qtest::read_file(bin.string()), s.changed);
}

TEST(DerivedDisc, FakeDecodersThatFailOrWritePastTheSize)
{
    DerivedSetup s;
    struct Row {
        const char* name;
        std::string script;
        std::string error;
    };
    // $7 is the output path, so the scripts depend on the order of the decoder's arguments. exec
    // makes the writer the started process itself, with no shell in between. cat does not stop by
    // itself, and head writes exactly the declared size, so that row gets past the size check and
    // fails on the checksum.
    const std::vector<Row> rows = {
        {"exits 1", "#!/bin/sh\nexit 1\n", "trusted xdelta3 decoder failed with exit code 1"},
        {"writes forever", "#!/bin/sh\nexec cat /dev/zero > \"$7\"\n", "dd: derived disc has the wrong output size"},
        {"writes the wrong bytes", "#!/bin/sh\nexec head -c " + std::to_string(s.changed.size()) + " /dev/zero > \"$7\"\n",
         "dd: derived disc checksum failed"},
        {"cannot be started", "", "cannot start trusted xdelta3 decoder (error 13)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string decoder = s.tmp.file("decoder.sh");
        qtest::write_file(decoder, row.script);
        // Without the execute bit the start fails with EACCES, the 13 in the expected message.
        chmod(decoder.c_str(), row.script.empty() ? 0644 : 0755);
        setenv("QUARRIN_XDELTA3", decoder.c_str(), 1);
        std::string out;
        // The rows share one mods folder. A wrong file of the right size left in the cache would
        // be reused by the next row, which would then succeed.
        EXPECT_EQ(s.commit(&out), row.error);
        EXPECT_TRUE(s.temporaries().empty()) << "no temporary is left";
        EXPECT_TRUE(mod_runtime_effective_disc_path().empty());
    }
    setenv("QUARRIN_XDELTA3", "", 1);  // empty: the default decoder
    fs::path missing;
    // The second result is a path beside the mods folder: for <tmp>/mods it is <tmp>/xdelta3.
    EXPECT_EQ(xdelta3_decoder(s.mods, &missing), fs::path("/usr/bin/xdelta3"));
    EXPECT_EQ(missing, fs::path(s.tmp.path()) / "xdelta3");
    unsetenv("QUARRIN_XDELTA3");
}
