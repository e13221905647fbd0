// Installing packages from ZIP archives through `mod-manager install`: every
// refusal leaves the mods folder as it was (but for an empty staging root), a
// good archive installs exactly its files whoever zipped it, and a killed
// installation never leaves a partial version behind.
#include "mods/mod_helpers.h"
#include "mods/mod_package_manager.h"

#include "cdrom/crc32.h"
#include "tests/kit/paths.h"
#include "tests/kit/tree_digest.h"
#include "tests/kit/zip_kit.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using qtest::ZipKit;
using qtest::ZipKitEntry;

// POSIX leaves this declaration to the program; posix_spawn below passes it on so that the tool
// gets the test's environment.
extern char** environ;

namespace {

// Has to stay above kGoodTree: that table calls manifest() during static initialisation, which
// reads this string, and the constants of one file are initialised from top to bottom.
const std::string kPayload = "overlay bytes for the disc\n";

// Both arguments go into the TOML text unescaped, so a caller writes TOML escapes itself: a
// version given as 1.0.0-x\\..\\.. in the text is parsed as 1.0.0-x\..\.. with single backslashes.
// The overlay's file is likewise parsed as data\payload.bin, with the backslash the archive uses,
// and its sha256 is computed from kPayload, so the two cannot drift apart.
std::string manifest(const std::string& version = "1.0.0", const std::string& feature_name = "Main")
{
    return "format_version = 9\nid = \"good.mod\"\nversion = \"" + version +
           "\"\nname = \"Good\"\n\n[[target]]\ngame_id = \"SLUS-00001\"\ndisc_sha256 = \"" + std::string(64, 'a') +
           "\"\n\n[[feature]]\nid = \"main\"\nname = \"" +
           feature_name +
           "\"\n\n[[overlay]]\nfeature = \"main\"\ntarget = \"disc_raw\"\noffset = 0\nfile = \"data\\\\payload.bin\"\n"
           "sha256 = \"" +
           QuarrinV4::fingerprint_text(kPayload) + "\"\n";
}

// 5,690 bytes of repetitive text, so that the deflated entry is really smaller than its content.
const std::string kReadme = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "line " + std::to_string(i) + " of the read-me text\n";
    return s;
}();

// Backslash names, a folder entry, an empty stored file, deflated and stored files.
ZipKit good_kit(const std::string& manifest_text = manifest())
{
    ZipKit k;
    k.add(ZipKitEntry::file("manifest.toml", manifest_text, true))
        .add(ZipKitEntry::folder("data\\sub\\"))
        .add(ZipKitEntry::file("data\\payload.bin", kPayload))
        .add(ZipKitEntry::file("empty.txt", ""))
        .add(ZipKitEntry::folder("docs/"))
        .add(ZipKitEntry::file("docs/readme.txt", kReadme, true));
    return k;
}

// What a good installation holds: relative path -> content ("/" for a folder).
const std::map<std::string, std::string> kGoodTree = {
    {"manifest.toml", manifest()}, {"data", "/"},          {"data/sub", "/"},         {"data/payload.bin", kPayload},
    {"empty.txt", ""},             {"docs", "/"},          {"docs/readme.txt", kReadme},
};

// Flattens a folder into a map, so that one comparison finds missing files, extra files and
// changed contents alike.
std::map<std::string, std::string> read_tree(const fs::path& dir)
{
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        tree[rel] = e.is_directory() ? "/" : qtest::read_file(e.path().string());
    }
    return tree;
}

// The digest with an empty staging root dropped: the installer keeps it.
std::map<std::string, std::string> without_empty_staging(std::map<std::string, std::string> digest, const fs::path& mods)
{
    // Only an empty staging root is dropped; anything left inside stays in the digest and makes
    // the comparison fail. The folder is tested first because fs::is_empty throws on a missing
    // path.
    if (fs::is_directory(mods / ".staging") && fs::is_empty(mods / ".staging")) digest.erase(".staging");
    return digest;
}

// The installer names its staging folder after the CRC-32 of the whole archive, in decimal. That
// makes the path predictable from the bytes alone, and it is why a leftover folder stands in the
// way of installing the same archive again.
std::string staging_of(const std::string& archive_bytes, const std::string& mods)
{
    return mods + "/.staging/install-" + std::to_string(crc32_compute(archive_bytes.data(), archive_bytes.size()));
}

// Runs the real tool as its own process, with the mods folder given before the subcommand. In
// these tests status 0 means done and 1 means refused.
qtest::RunResult mod_manager(const std::string& mods, const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"--mods", mods};
    all.insert(all.end(), args.begin(), args.end());
    return qtest::run_program(qtest::tool_path("mod-manager"), all);
}

// A mods folder that already holds something: another installed package and a state file.
void populate(const std::string& mods)
{
    // Without this content the digests taken before and after a refusal would cover an empty
    // folder and could not show damage to other packages or to the state file.
    fs::create_directories(mods + "/installed/other.mod/2.0.0/data");
    qtest::write_file(mods + "/installed/other.mod/2.0.0/manifest.toml",
                      "format_version = 9\nid = \"other.mod\"\nversion = \"2.0.0\"\nname = \"Other\"\n[[target]]\n"
                      "game_id = \"SLUS-00001\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\n");
    qtest::write_file(mods + "/installed/other.mod/2.0.0/data/x.bin", "x");
    qtest::write_file(mods + "/state.toml", "format_version = 2\n");
}

// One row of the table. The archive is a function rather than a string so that its bytes are built
// when the case runs; building them all during static initialisation would cost every start of the
// test program, the 64 MiB bomb included.
struct InstallCase {
    const char* name;
    std::function<std::string()> archive;  // the archive's bytes
    // The expected output: "installed ..." for success, else the refusal's
    // message; "{staging}" stands for this archive's staging folder.
    std::string message;
    // InstalledBefore installs the same archive once beforehand, and StagingLeftBehind plants the
    // folder a broken-off installation would leave. The default lets the other rows omit the
    // field.
    enum { Plain, InstalledBefore, StagingLeftBehind } setup = Plain;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// InstallCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

// Makes an archive builder that applies one change to a fresh good kit. As the rest of the archive
// stays good, a refusal can be put down to that change, and no change leaks into another case.
std::function<std::string()> kit(std::function<void(ZipKit&)> change)
{
    return [change] {
        ZipKit k = good_kit();
        change(k);
        return k.bytes();
    };
}

// The name is captured by value because the returned function runs long after the argument is
// gone.
std::function<std::string()> named(const std::string& name)
{
    return kit([name](ZipKit& k) { k.add(ZipKitEntry::file(name, "x")); });
}

// The name must be spelled as in the kit, so the payload is "data\\payload.bin" with its
// backslash. The reference points into k.entries, so use it before adding another entry. An
// unknown name fails the test and yields the first entry, only so that something can be returned.
ZipKitEntry& entry(ZipKit& k, const std::string& name)
{
    for (ZipKitEntry& e : k.entries)
        if (e.name == name) return e;
    ADD_FAILURE() << "no entry " << name;
    return k.entries[0];
}

// Fields set on the kit or on an entry change what the archive announces, not the data behind it.
// The end record takes 22 bytes without its comment, so 21 bytes can never be an archive. The
// comment's length is a 16-bit field: 65,535 bytes must still be accepted, while 65,536 bytes
// appended to the archive put the record out of reach of the search. Messages are compared in
// full, and paths appear in them with forward slashes even where the archive used backslashes.
const InstallCase kCases[] = {
    {"Good", kit([](ZipKit&) {}), "installed good.mod 1.0.0"},
    {"CommentOf100Bytes", kit([](ZipKit& k) { k.comment = std::string(100, 'c'); }), "installed good.mod 1.0.0"},
    {"LongestComment", kit([](ZipKit& k) { k.comment = std::string(65535, 'c'); }), "installed good.mod 1.0.0"},
    {"EndRecordBeyondTheLongestComment", [] { return good_kit().bytes() + std::string(65536, 'c'); },
     "ZIP end record is missing"},
    {"TooShort", [] { return std::string(21, '\0'); }, "not a ZIP archive"},
    {"NoEndRecord", [] { const std::string b = good_kit().bytes(); return b.substr(0, b.size() - 22) + std::string(22, 'z'); },
     "ZIP end record is missing"},
    {"Entries4097", kit([](ZipKit& k) { k.entry_count = 4097; }), "ZIP central directory is invalid"},
    {"DirectoryPastTheEnd", kit([](ZipKit& k) { k.directory_size = 0x10000; }), "ZIP central directory is invalid"},
    {"NoEntries", [] { return ZipKit().bytes(); }, "archive root does not contain manifest.toml"},
    {"DirectoryOffsetAtALocalHeader", kit([](ZipKit& k) { k.directory_offset = 0; }), "ZIP entry record is invalid"},
    {"Encrypted", kit([](ZipKit& k) { entry(k, "docs/readme.txt").flags = 1; }),
     "encrypted ZIP entries are not supported"},
    {"Method12", kit([](ZipKit& k) { entry(k, "docs/readme.txt").method = 12; }),
     "ZIP compression method is not supported"},
    {"NameCutOff", kit([](ZipKit& k) { k.entries.back().name_length = 0xFFFF; }), "ZIP entry name is truncated"},
    {"DotDot", named("../x"), "unsafe ZIP path: ../x"},
    {"Absolute", named("/x"), "unsafe ZIP path: /x"},
    {"DriveLetter", named("C:x"), "unsafe ZIP path: C:x"},
    {"BackslashesClimbing", named("a\\..\\..\\x"), "unsafe ZIP path: a/../../x"},
    {"ControlByte", named("a\x01x"), "unsafe ZIP path: a\x01x"},
    {"LineFeed", named("docs/a\nb"), "unsafe ZIP path: docs/a\nb"},
    {"FolderClimbing", kit([](ZipKit& k) { k.add(ZipKitEntry::folder("../up/")); }), "unsafe ZIP path: ../up/"},
    {"Size0xFFFFFFFF", kit([](ZipKit& k) { entry(k, "docs/readme.txt").uncompressed_size = 0xFFFFFFFF; }),
     "expanded archive exceeds the size limit"},
    {"SizesSummingPastTheLimit", kit([](ZipKit& k) {
         // 0x08000000 + 0x08000001 is one byte more than 256 MiB. The real contents of both files
         // are tiny, so the refusal has to come from adding up the announced sizes.
         entry(k, "empty.txt").uncompressed_size = 0x08000000;
         entry(k, "docs/readme.txt").uncompressed_size = 0x08000001;
     }),
     "expanded archive exceeds the size limit"},
    {"NestedManifest", kit([](ZipKit& k) {
         // Moves the manifest to pkg/manifest.toml; the installer does not look for it inside a
         // wrapping folder.
         for (ZipKitEntry& e : k.entries) e.name = "pkg/" + e.name;
     }),
     "archive root does not contain manifest.toml"},
    {"ManifestAsAFolder", [] { return ZipKit().add(ZipKitEntry::folder("manifest.toml/")).bytes(); },
     "archive root does not contain manifest.toml"},
    {"LocalHeaderMissing", kit([](ZipKit& k) { entry(k, "docs/readme.txt").local_header_offset = 1; }),
     "ZIP local entry is invalid"},
    {"PayloadPastTheEnd", kit([](ZipKit& k) { entry(k, "docs/readme.txt").compressed_size = 0x00FFFFFF; }),
     "ZIP entry payload is invalid"},
    {"StoredSizeMismatch", kit([](ZipKit& k) { entry(k, "data\\payload.bin").uncompressed_size = (uint32_t)kPayload.size() + 1; }),
     "stored ZIP entry has inconsistent size"},
    {"BrokenDeflateStream", kit([](ZipKit& k) { entry(k, "docs/readme.txt").payload = std::string("\x07\x00", 2); }),
     "cannot inflate ZIP entry: docs/readme.txt"},
    {"DeflateStreamShorterThanItsSize",
     kit([](ZipKit& k) { entry(k, "docs/readme.txt").uncompressed_size = (uint32_t)kReadme.size() + 1; }),
     "cannot inflate ZIP entry: docs/readme.txt"},
    {"BombLargerThanItsSize", kit([](ZipKit& k) {
         // 64 MiB of zeros in a 64 KiB stream, announced as 1 KiB.
         ZipKitEntry bomb = ZipKitEntry::file("data/bomb.bin", std::string(64u << 20, '\0'), true);
         // Lowered only after file() has deflated the zeros, so the stream still carries all 64
         // MiB and inflating has to stop at the announced size.
         bomb.uncompressed_size = 1024;
         k.add(std::move(bomb));
     }),
     "cannot inflate ZIP entry: data/bomb.bin"},
    {"FlippedCrc", kit([](ZipKit& k) { entry(k, "data\\payload.bin").crc32 = ~crc32_compute(kPayload.data(), kPayload.size()); }),
     "ZIP entry checksum failed: data/payload.bin"},
    {"FileWhereAFolderIs", kit([](ZipKit& k) { k.add(ZipKitEntry::file("docs", "x")); }),
     "cannot extract archive entry: docs"},
    {"FolderWhereAFileIs", kit([](ZipKit& k) { k.add(ZipKitEntry::folder("empty.txt/")); }),
     "cannot create archive directory: Not a directory"},
    {"FileUnderAFile", kit([](ZipKit& k) { k.add(ZipKitEntry::file("empty.txt/x", "x")); }),
     "cannot create archive parent directory: Not a directory"},
    {"BadManifest", [] { return good_kit(manifest("1.0.0", "")).bytes(); },
     "{staging}/manifest.toml: feature name is empty"},
    {"VersionClimbingOut", [] { return good_kit(manifest("1.0.0-x/../../../../elsewhere")).bytes(); },
     "unsafe package version: 1.0.0-x/../../../../elsewhere"},
    {"VersionWithABackslash", [] { return good_kit(manifest("1.0.0-x\\\\..\\\\..")).bytes(); },
     "unsafe package version: 1.0.0-x\\..\\.."},
    {"SameArchiveTwice", [] { return good_kit().bytes(); }, "package version is already installed",
     InstallCase::InstalledBefore},
    {"StagingLeftBehind", [] { return good_kit().bytes(); }, "install staging path already exists; remove {staging}",
     InstallCase::StagingLeftBehind},
};

// The parameterised cases run under the name Cases/ArchiveInstall, so the plain tests below can
// use ArchiveInstall as their suite name without having this fixture.
class ArchiveInstall : public ::testing::TestWithParam<InstallCase> {};

}  // namespace

TEST_P(ArchiveInstall, ThroughTheTool)
{
    const InstallCase& c = GetParam();
    qtest::TempDir tmp;
    const std::string mods = tmp.file("mods"), archive = tmp.file("package.zip");
    populate(mods);
    // Kept for the whole test, because the staging folder's name is computed from exactly these
    // bytes.
    const std::string bytes = c.archive();
    qtest::write_file(archive, bytes);
    if (c.setup == InstallCase::InstalledBefore) {
        ASSERT_EQ(mod_manager(mods, {"install", archive}).status, 0);
    }
    if (c.setup == InstallCase::StagingLeftBehind) {
        fs::create_directories(staging_of(bytes, mods) + "/data");
        qtest::write_file(staging_of(bytes, mods) + "/data/part", "half");
    }
    // Taken after the setup, so what the setup planted counts as the state to preserve: the
    // half-written file of StagingLeftBehind must survive the refusal too.
    const auto before = without_empty_staging(qtest::tree_digest(mods), mods);

    std::string expected = c.message;
    // The placeholder is nine characters long. It can be filled in only here, once the temporary
    // folder and the archive's bytes are known.
    if (size_t at = expected.find("{staging}"); at != std::string::npos)
        expected.replace(at, 9, staging_of(bytes, mods));
    const qtest::RunResult r = mod_manager(mods, {"install", archive});
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that separates the good archives from the refusals.
    if (expected.rfind("installed ", 0) == 0) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, expected + "\n");
        // Compared as a whole tree, so a file too many fails just like a missing one.
        EXPECT_EQ(read_tree(mods + "/installed/good.mod/1.0.0"), kGoodTree);
        EXPECT_TRUE(fs::is_empty(mods + "/.staging"));
        return;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "mod-manager: " + expected + "\n");
    EXPECT_EQ(without_empty_staging(qtest::tree_digest(mods), mods), before);
    // Lies outside the mods folder, where the digest does not look. It is the target of
    // VersionClimbingOut: from installed/good.mod/1.0.0-x the four ".." lead to good.mod,
    // installed, mods and then the temporary folder itself.
    EXPECT_FALSE(fs::exists(tmp.file("elsewhere")));
}

// The row's name becomes part of the test's name, so GoogleTest needs it to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ArchiveInstall, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ArchiveInstall, ACataloguedVersionNamesTheInstalledFolder)
{
    qtest::TempDir tmp;
    const std::string archive = tmp.file("good.zip");
    good_kit().write(archive);
    QuarrinV4::ModPackageManager m(tmp.file("mods"));
    std::string id, version, error;
    ASSERT_TRUE(m.install_archive(archive, &id, &version, &error)) << error;
    EXPECT_EQ(id, "good.mod");
    EXPECT_EQ(version, "1.0.0");
    const fs::path dir = m.installed_root() / "good.mod" / "1.0.0";
    // No scan has run on this manager, so the entry shows that install_archive adds the package to
    // the catalogue itself; at() throws if it did not.
    const QuarrinV4::ModPackage& pkg = m.packages.at("good.mod").at("1.0.0");
    EXPECT_EQ(pkg.directory, dir);
    EXPECT_EQ(pkg.origin, QuarrinV4::ModPackageOrigin::Installed);
    ASSERT_EQ(pkg.overlays.size(), 1u);
    // The manifest is checked while it is still in the staging folder, so this makes sure that the
    // catalogued path points into the final folder and not at the staging path that is gone. The
    // manifest's backslash has become a separator as well.
    EXPECT_EQ(pkg.overlays[0].file, dir / "data/payload.bin");
    EXPECT_TRUE(fs::exists(pkg.overlays[0].file));

    // A fresh scan sees the same package.
    QuarrinV4::ModPackageManager again(tmp.file("mods"));
    ASSERT_TRUE(again.scan(&error)) << error;
    EXPECT_EQ(again.packages.at("good.mod").at("1.0.0").overlays[0].file, pkg.overlays[0].file);
    EXPECT_TRUE(again.notes.empty());
}

TEST(ArchiveInstall, OnlyDeveloperFeaturesWhileTheyAreUnavailable)
{
    qtest::TempDir tmp;
    const std::string archive = tmp.file("dev.zip");
    std::string text = manifest();
    // The text found is the end of the feature table, so the new line still belongs to
    // [[feature]]; after the overlay's header it would become a key of the overlay.
    text.insert(text.find("\n\n[[overlay]]"), "\nchannel = \"developer\"");
    good_kit(text).write(archive);
    QuarrinV4::ModPackageManager m(tmp.file("mods"));
    m.set_developer_features_for_tests(false);
    std::string error;
    // The id and version outputs may be null when the caller wants only the error.
    EXPECT_FALSE(m.install_archive(archive, nullptr, nullptr, &error));
    EXPECT_EQ(error, "this package contains only developer-channel features, which are not available in this build");
    EXPECT_TRUE(m.packages.empty());
    // The refusal comes before anything is published: the installed root was never created, and
    // only the empty staging root remains.
    EXPECT_FALSE(fs::exists(m.installed_root()));
    EXPECT_TRUE(fs::is_empty(tmp.file("mods/.staging")));
}

TEST(ArchiveInstall, AnArchiveZippedByInfoZip)
{
    if (access("/usr/bin/zip", X_OK) != 0) GTEST_SKIP() << "zip is not installed";
    qtest::TempDir tmp;
    const std::string src = tmp.file("src");
    // Rebuilds the good tree on disk, so that the same expected map serves for an archive made by
    // another program.
    for (const auto& [rel, content] : kGoodTree) {
        if (content == "/") fs::create_directories(src + "/" + rel);
        else {
            fs::create_directories(fs::path(src + "/" + rel).parent_path());
            qtest::write_file(src + "/" + rel, content);
        }
    }
    // Level 0 stores the files, while 6 and 9 deflate them, so both ways of holding data are
    // covered.
    for (const char* level : {"-0", "-6", "-9"}) {
        const std::string archive = tmp.file(std::string("pkg") + level + ".zip");
        // A mods folder for each level; in a shared one the second installation would be refused
        // because the version is already there.
        const std::string mods = tmp.file(std::string("mods") + level);
        // Zipping "." from inside src puts manifest.toml at the archive's root, where the
        // installer expects it.
        const qtest::RunResult z = qtest::run_program("/usr/bin/zip", {"-q", "-r", "-X", level, archive, "."}, {}, src);
        ASSERT_EQ(z.status, 0) << z.output;
        const qtest::RunResult r = mod_manager(mods, {"install", archive});
        EXPECT_EQ(r.status, 0) << level;
        EXPECT_EQ(r.output, "installed good.mod 1.0.0\n") << level;
        EXPECT_EQ(read_tree(mods + "/installed/good.mod/1.0.0"), kGoodTree) << level;
        const qtest::RunResult l = mod_manager(mods, {"list"});
        EXPECT_EQ(l.output, "good.mod 1.0.0 installed\n") << level;
    }
}

// `zip -y` stores a link as an entry whose data is the link's target; the
// installer never makes links, so the entry becomes a plain file holding that
// text and nothing outside the version folder can be reached through it.
TEST(ArchiveInstall, ALinkStoredByZipBecomesAPlainFile)
{
    if (access("/usr/bin/zip", X_OK) != 0) GTEST_SKIP() << "zip is not installed";
    qtest::TempDir tmp;
    const std::string src = tmp.file("src"), archive = tmp.file("links.zip"), mods = tmp.file("mods");
    fs::create_directories(src + "/data");
    qtest::write_file(src + "/manifest.toml", manifest());
    qtest::write_file(src + "/data/payload.bin", kPayload);
    // Were it extracted as a link into the version folder, the four ".." would lead through
    // good.mod, installed and mods to "outside" in the temporary folder, which the last check
    // looks for.
    fs::create_symlink("../../../../outside", src + "/escape");
    fs::create_symlink("/etc/hostname", src + "/data/absolute");
    const qtest::RunResult z = qtest::run_program("/usr/bin/zip", {"-q", "-r", "-y", archive, "."}, {}, src);
    ASSERT_EQ(z.status, 0) << z.output;

    const qtest::RunResult r = mod_manager(mods, {"install", archive});
    EXPECT_EQ(r.output, "installed good.mod 1.0.0\n");
    const std::string dir = mods + "/installed/good.mod/1.0.0";
    for (const auto& [name, target] : {std::pair{"/escape", "../../../../outside"}, {"/data/absolute", "/etc/hostname"}}) {
        // symlink_status does not follow links. A plain is_regular_file on the path would look at
        // the target and could take a link for a file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir + name))) << name;
        EXPECT_EQ(qtest::read_file(dir + name), target) << name;
    }
    EXPECT_FALSE(fs::exists(tmp.file("outside")));
}

// The installation of a 200 MiB archive is killed at random moments, twenty
// rounds in four tests of five (so that each stays short): "installed" holds
// the whole version or none of it, and a staging folder left behind blocks
// the next attempt with the message that names it. Every other round aims
// at the extraction: it waits for the staging folder before a short random wait.
class ArchiveInstallKilled : public ::testing::TestWithParam<int> {};

TEST_P(ArchiveInstallKilled, LeavesNoPartialVersion)
{
    qtest::TempDir tmp;
    const std::string archive = tmp.file("big.zip"), mods = tmp.file("mods");
    // The parameters 0 to 3 give the seeds 20 to 23, so each instance draws other waiting times
    // but the same ones on every run.
    std::mt19937 rng(20 + GetParam());
    const std::string block = qtest::random_data(16u << 20, 20);
    std::string text;
    while (text.size() < (8u << 20)) text += "frame " + std::to_string(rng() % 100000) + " of the capture log\n";
    std::string bytes;
    {
        ZipKit k = good_kit();
        // Stored 16 MiB blocks (each under its own name) and one deflated log.
        for (int i = 0; i < 13; ++i) k.add(ZipKitEntry::file("data/big" + std::to_string(i) + ".bin", block));
        k.add(ZipKitEntry::file("data/log.txt", text, true));
        bytes = k.bytes();
    }
    // Thirteen blocks of 16 MiB make 208 MiB even before the log; a much smaller archive could be
    // installed before the kill arrives.
    ASSERT_GT(bytes.size(), 200u << 20);
    qtest::write_file(archive, bytes);
    // Must come before the bytes are dropped, since the folder's name is their CRC-32.
    const std::string staging = staging_of(bytes, mods);
    // Swapping with a temporary really frees the 200 MiB; clear() would be allowed to keep the
    // buffer through all rounds.
    std::string().swap(bytes);
    const std::string tool = qtest::tool_path("mod-manager");
    const std::string version_dir = mods + "/installed/good.mod/1.0.0";

    // A full installation gives the complete digest and the time to aim at.
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(mod_manager(mods, {"install", archive}).status, 0);
    // Measured on this machine just now, so the waits below scale with its speed instead of
    // relying on fixed times.
    const auto full = std::chrono::steady_clock::now() - started;
    std::printf("one installation: %.0f ms\n", std::chrono::duration<double, std::milli>(full).count());
    const auto complete = qtest::tree_digest(version_dir, false);
    // Seven entries of the good tree, thirteen blocks and the log make 21. An incomplete reference
    // digest would make the later comparisons worthless.
    ASSERT_EQ(complete.size(), kGoodTree.size() + 14);
    // Every round starts without a mods folder, as the end of the loop clears it again.
    fs::remove_all(mods);

    int leftovers = 0, published = 0;
    for (int round = 0; round < 5; ++round) {
        // Spawned directly because mod_manager returns only when the tool has ended, and this test
        // needs the process id while it still runs.
        const char* argv[] = {tool.c_str(), "--mods", mods.c_str(), "install", archive.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Nobody reads the output of a process that is about to be killed, so both streams go to
        // /dev/null.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, tool.c_str(), &actions, nullptr, (char**)argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        if (round % 2 == 1) {
            // The limit of ten full installations keeps the test from hanging if the tool fails
            // before it creates the folder. The loop also ends when the version appears, since the
            // staging folder may come and go between two looks.
            const auto deadline = std::chrono::steady_clock::now() + 10 * full;
            while (!fs::exists(staging) && !fs::exists(version_dir) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // From the start: 0 to 120% of a whole installation. From the staging
        // folder's appearance: 0 to 100 ms, well inside the extraction of
        // 200 MiB however fast the machine is.
        if (round % 2 == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 100)(rng)));
        else
            std::this_thread::sleep_for(full * (std::uniform_int_distribution<int>(0, 120)(rng) / 100.0));
        // SIGKILL cannot be caught, so the tool gets no chance to clean up. If it has already
        // finished, the call does no harm: the process id stays taken until waitpid collects it.
        kill(pid, SIGKILL);
        int status;
        // Waiting comes before the checks, so that nothing is still writing while the folders are
        // examined.
        waitpid(pid, &status, 0);

        if (fs::exists(version_dir)) {
            // Once the version folder can be seen at all, it must hold everything; this is where a
            // file-by-file copy into place would fail.
            EXPECT_EQ(qtest::tree_digest(version_dir, false), complete) << "round " << round;
            ++published;
        } else if (fs::exists(mods + "/installed/good.mod")) {
            // The package's folder may already exist when the kill comes before publishing, but it
            // must not hold any part of a version.
            EXPECT_TRUE(fs::is_empty(mods + "/installed/good.mod")) << "round " << round;
        }
        if (fs::exists(staging)) {
            ++leftovers;
            // Tries the same archive again over the leftover: it must be refused with the path to
            // remove, neither resumed nor overwritten.
            const qtest::RunResult again = mod_manager(mods, {"install", archive});
            EXPECT_EQ(again.status, 1);
            EXPECT_EQ(again.output, "mod-manager: install staging path already exists; remove " + staging + "\n");
        }
        fs::remove_all(mods);
    }
    std::printf("%d rounds left a staging folder, %d found the version published\n", leftovers, published);
    // If no round left a staging folder, the kills never hit the extraction and the checks above
    // proved little. The number of published versions is only printed, because it depends on
    // timing.
    EXPECT_GT(leftovers, 0);
}

// Range leaves out its end, so there are four instances of five rounds each.
INSTANTIATE_TEST_SUITE_P(TwentyRounds, ArchiveInstallKilled, ::testing::Range(0, 4));

// `mod-manager uninstall`: refusals leave the tree and the state file as they
// were (the features switched off in memory are not saved); a removal of the
// selected version saves its features off.
TEST(ArchiveUninstall, RefusalsWriteNothingAndARemovalSavesTheFeaturesOff)
{
    qtest::TempDir tmp;
    const std::string mods = tmp.file("mods"), archive = tmp.file("good.zip");
    good_kit().write(archive);
    ASSERT_EQ(mod_manager(mods, {"install", archive}).status, 0);
    // Bundled packages lie in a folder of their own beside the installed ones. This one serves the
    // refusal to remove what ships with the game and is the only package listed at the end.
    fs::create_directories(mods + "/bundled/other.mod/2.0.0");
    qtest::write_file(mods + "/bundled/other.mod/2.0.0/manifest.toml",
                      "format_version = 9\nid = \"other.mod\"\nversion = \"2.0.0\"\nname = \"Other\"\n[[target]]\n"
                      "game_id = \"SLUS-00001\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = true\n");
    // A package whose feature is on by default and requires good.mod in a version that ^1.0.0
    // accepts, so removing 1.0.0 would break it.
    const std::string needs = mods + "/installed/needs.mod/1.0.0";
    fs::create_directories(needs);
    qtest::write_file(needs + "/manifest.toml",
                      "format_version = 9\nid = \"needs.mod\"\nversion = \"1.0.0\"\nname = \"Needs\"\n[[target]]\n"
                      "game_id = \"SLUS-00001\"\n[[feature]]\nid = \"n\"\nname = \"N\"\ndefault_enabled = true\n"
                      "[[requirement]]\nfeature = \"n\"\npackage = \"good.mod\"\nrequires_feature = \"main\"\n"
                      "version = \"^1.0.0\"\n");
    // The good package's feature is not on by default, so it is enabled here; this writes the
    // state file that the refusals must leave alone and the removal must change.
    ASSERT_EQ(mod_manager(mods, {"enable", "good.mod", "main"}).output, "");
    const std::string state = qtest::read_file(mods + "/state.toml");
    // Covers the state file as well, so a refusal that saved the switched-off features would
    // change the digest.
    const auto before = qtest::tree_digest(mods);

    const struct {
        std::vector<std::string> args;
        std::string message;
    } refusals[] = {
        {{"uninstall", "good.mod", "9.9.9"}, "package version is not installed"},
        {{"uninstall", "other.mod", "2.0.0"}, "cannot remove a bundled package; it ships with the game"},
        {{"uninstall", "good.mod", "1.0.0"}, "cannot remove a version required by needs.mod/n"},
    };
    for (const auto& c : refusals) {
        const qtest::RunResult r = mod_manager(mods, c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.output, "mod-manager: " + c.message + "\n");
        EXPECT_EQ(qtest::tree_digest(mods), before) << c.message;
    }

    // With the dependent package deleted by hand, the very command refused a moment ago has to
    // succeed.
    fs::remove_all(mods + "/installed/needs.mod");
    const qtest::RunResult r = mod_manager(mods, {"uninstall", "good.mod", "1.0.0"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(fs::exists(mods + "/installed/good.mod/1.0.0"));
    EXPECT_EQ(mod_manager(mods, {"list"}).output, "other.mod 2.0.0 bundled\n");
    const std::string saved = qtest::read_file(mods + "/state.toml");
    EXPECT_NE(saved, state);
    // The feature keeps its entry, now switched off, although its package is gone; simply dropping
    // it from the state would not pass.
    EXPECT_NE(saved.find("package_id = \"good.mod\"\nid = \"main\"\nenabled = false\n"), std::string::npos) << saved;
    // Removing it a second time is refused like any version that was never installed.
    EXPECT_EQ(mod_manager(mods, {"uninstall", "good.mod", "1.0.0"}).output,
              "mod-manager: package version is not installed\n");
}
