// The package catalogue and the legacy migration on temporary mods roots.
// Tests run as root, so file-system failures come from link loops, a full
// descriptor table or injected file operations, never from permissions.
#include "mods/mod_package_manager.h"

#include "tests/kit/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace QuarrinV4;

namespace {

// A manifest for `id` at `version`; `features` replaces the single stable feature.
std::string manifest(const std::string& id, const std::string& version, const std::string& features = "")
{
    // The features text comes last, so it may carry further tables of its own. A top-level key
    // cannot be added that way, because TOML would count it to the table before it; a manifest
    // that needs one has to be written out in full.
    return "format_version = 6\nid = \"" + id + "\"\nversion = \"" + version + "\"\nname = \"" + id +
           "\"\n[[target]]\ngame_id = \"SLUS-00001\"\n" +
           (features.empty() ? "[[feature]]\nid = \"main\"\nname = \"Main\"\n" : features);
}

fs::path put(const fs::path& folder, const std::string& text)
{
    fs::create_directories(folder);
    qtest::write_file((folder / "manifest.toml").string(), text);
    // Returns the manifest's path and not the folder's, because the notes of a scan begin with
    // that path.
    return folder / "manifest.toml";
}

fs::path put_version(const fs::path& package_root, const std::string& id, const std::string& version)
{
    // Folder names and manifest agree here, which is the layout a scan accepts. Tests of a
    // mismatch call put() with a folder of their own.
    return put(package_root / id / version, manifest(id, version));
}

const ModPackage* find(const ModPackageManager& m, const std::string& id, const std::string& version)
{
    // Looks up without operator[], which would insert an empty package and spoil later size
    // checks. The pointer refers into m.packages, so fetch it again after each scan.
    auto it = m.packages.find(id);
    if (it == m.packages.end()) return nullptr;
    auto v = it->second.find(version);
    return v == it->second.end() ? nullptr : &v->second;
}

std::string all_notes(const ModPackageManager& m)
{
    std::string s;
    for (const std::string& n : m.notes) s += n + "\n";
    return s;
}

}  // namespace

TEST(ModCatalogue, InstalledVersionsOverBundledOnesAndNotesForUnusableManifests)
{
    qtest::TempDir tmp;
    ModPackageManager m(tmp.path());
    EXPECT_EQ(m.installed_root(), fs::path(tmp.path()) / "installed");
    EXPECT_EQ(m.bundled_root(), fs::path(tmp.path()) / "bundled");
    std::string error;
    // Nothing has been put under either root yet, so this scan covers a first start without any
    // packages.
    ASSERT_TRUE(m.scan(&error)) << "an empty mods root is no error: " << error;
    EXPECT_TRUE(m.packages.empty());

    put_version(m.bundled_root(), "a", "1.0.0");
    // The only bundled package without an installed version, so it has to keep its bundled origin.
    put_version(m.bundled_root(), "c", "1.0.0");
    put_version(m.installed_root(), "a", "1.0.0");
    // Several other versions, so that some are listed after the one that
    // replaces the bundled version.
    for (int minor = 1; minor <= 8; ++minor) put_version(m.installed_root(), "a", "1." + std::to_string(minor) + ".0");
    put_version(m.installed_root(), "b", "2.0.0");
    // The folder says 1.0 and the manifest 1.0.0: the two must agree as text, not just mean the
    // same version.
    const fs::path mismatch = put(m.installed_root() / "d" / "1.0", manifest("d", "1.0.0"));
    // Here the version agrees and only the id differs from the folder.
    const fs::path wrong_id = put(m.installed_root() / "e" / "1.0.0", manifest("other", "1.0.0"));
    // Unlike d and e, this manifest is refused by the reader itself, so its note carries the
    // reader's message instead of the path mismatch.
    const fs::path broken = put(m.installed_root() / "f" / "1.0.0", "format_version = 1\n");
    fs::create_directories(m.installed_root() / "g" / "1.0.0");  // no manifest: skipped silently
    // Plain files at the package level and, on the next line, at the version level must be passed
    // over without a note.
    qtest::write_file((m.installed_root() / "stray.txt").string(), "not a package folder");
    qtest::write_file((m.installed_root() / "b" / "notes.txt").string(), "not a version folder");

    ASSERT_TRUE(m.scan(&error)) << error;
    ASSERT_NE(find(m, "a", "1.0.0"), nullptr);
    // The same id and version exist under both roots. The installed one wins, and origin, flag and
    // directory must all describe that copy.
    EXPECT_EQ(find(m, "a", "1.0.0")->origin, ModPackageOrigin::Installed);
    EXPECT_TRUE(find(m, "a", "1.0.0")->overrides_bundled);
    EXPECT_EQ(find(m, "a", "1.0.0")->directory, m.installed_root() / "a" / "1.0.0");
    // The flag depends on the id alone: 1.1.0 to 1.8.0 have no bundled counterpart of the same
    // version, yet they override because some version of a is bundled.
    for (int minor = 1; minor <= 8; ++minor)
        EXPECT_TRUE(find(m, "a", "1." + std::to_string(minor) + ".0")->overrides_bundled) << "another version of a bundled id";
    EXPECT_FALSE(find(m, "b", "2.0.0")->overrides_bundled);
    EXPECT_EQ(find(m, "b", "2.0.0")->origin, ModPackageOrigin::Installed);
    EXPECT_EQ(find(m, "c", "1.0.0")->origin, ModPackageOrigin::Bundled);
    EXPECT_FALSE(find(m, "c", "1.0.0")->overrides_bundled);
    // The three are a, b and c. The refused d, e and f must not leave an empty entry behind, nor
    // must g, which has no manifest.
    EXPECT_EQ(m.packages.size(), 3u);
    // Nine are 1.0.0 and the eight versions 1.1.0 to 1.8.0; the bundled 1.0.0 was replaced, not
    // counted twice.
    EXPECT_EQ(m.packages["a"].size(), 9u);

    ASSERT_EQ(m.notes.size(), 3u) << all_notes(m);
    // Directory listings have no fixed order. The paths first differ in the package folder, so
    // sorting puts d, e and f at indices 0, 1 and 2.
    std::sort(m.notes.begin(), m.notes.end());
    // rfind with position 0 gives 0 only if the note starts with the text, so this is a prefix
    // test.
    EXPECT_EQ(m.notes[0].rfind(mismatch.string() + ": package path does not match manifest id/version", 0), 0u);
    EXPECT_EQ(m.notes[1], wrong_id.string() + ": package path does not match manifest id/version");
    EXPECT_EQ(m.notes[2].rfind(broken.string() + ": [error]", 0), 0u) << "the reader's own error";

    // Without a legacy root a scan changes nothing on disk: the next gives the same.
    const auto packages = m.packages;
    // This copy is taken after the sort, so the notes of the next scan must be sorted too before
    // the two are compared. Equality also shows that a scan replaces the notes: appending would
    // give six.
    const auto notes = m.notes;
    ASSERT_TRUE(m.scan());
    std::sort(m.notes.begin(), m.notes.end());
    EXPECT_EQ(m.notes, notes);
    EXPECT_EQ(m.packages.size(), packages.size());
    EXPECT_EQ(m.packages["a"].size(), 9u);

    // set_root empties the catalogue and the choices but keeps the notes.
    m.selections["a"].version = "1.0.0";
    m.sources["donor"] = "/tmp/x";
    m.set_root(tmp.file("elsewhere"));
    EXPECT_TRUE(m.packages.empty() && m.selections.empty() && m.sources.empty());
    // The notes are still those of the last scan, since no scan has run on the new root.
    EXPECT_EQ(m.notes.size(), 3u);
    EXPECT_EQ(m.root(), fs::path(tmp.file("elsewhere")));
}

TEST(ModCatalogue, AListingErrorFailsTheScan)
{
    qtest::TempDir tmp;
    ModPackageManager m(tmp.path());
    // A manifest.toml that is a link to itself: its existence cannot be told.
    fs::create_directories(m.bundled_root() / "loop" / "1.0.0");
    // A relative link target is resolved from the link's own folder, so this one leads back to
    // itself. Asking whether it exists then fails with ELOOP instead of answering no.
    fs::create_symlink("manifest.toml", m.bundled_root() / "loop" / "1.0.0" / "manifest.toml");
    // A valid package under the other root: it would show up in the catalogue if the scan went on
    // after the failure.
    put_version(m.installed_root(), "a", "1.0.0");
    std::string error;
    EXPECT_FALSE(m.scan(&error));
    // The system's text is built from the error code, so the check does not depend on the wording
    // of the C library.
    EXPECT_EQ(error, "cannot scan packages: " + std::error_code(ELOOP, std::generic_category()).message());
    EXPECT_TRUE(m.packages.empty()) << "a failure under bundled leaves installed unscanned";
    EXPECT_FALSE(m.scan()) << "no error text wanted";
}

TEST(ModCatalogue, APackageFolderThatCannotBeListedFailsTheScan)
{
    // A package folder whose full path is longer than the system takes: the
    // installed root (just under the limit) lists it, but it cannot be opened.
    qtest::TempDir tmp;
    // Each round adds a slash and 200 characters, so a short temporary path grows to between 3800
    // and 4000 characters. With "/installed" behind it, that stays under Linux's path limit of
    // 4096.
    fs::path root = tmp.path();
    while (root.string().size() < 3800) root /= std::string(200, 'r');
    ModPackageManager m(root);
    fs::create_directories(m.installed_root());
    const std::string name(250, 'p');
    // The package folder is made and removed relative to this descriptor, because its full path is
    // too long to pass to mkdir. The name itself, at 250 characters, is within the usual limit of
    // 255 for one path component.
    const int installed = ::open(m.installed_root().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(installed, 0);
    ASSERT_EQ(::mkdirat(installed, name.c_str(), 0755), 0);

    std::string error;
    EXPECT_FALSE(m.scan(&error));
    EXPECT_EQ(error, "cannot scan packages: " + std::error_code(ENAMETOOLONG, std::generic_category()).message());

    ::unlinkat(installed, name.c_str(), AT_REMOVEDIR);
    ::close(installed);
    // With the long-named folder gone the same root scans well, so that folder was the cause of
    // the failure and the depth of the root was not.
    ASSERT_TRUE(m.scan(&error)) << error;
}

TEST(ModCatalogue, WithoutDeveloperFeaturesTheirContentIsStripped)
{
    qtest::TempDir tmp;
    ModPackageManager m(tmp.path());
    EXPECT_TRUE(m.developer_features()) << "on in every build";
    // A package with nothing but a developer feature: once stripped it has no feature left and
    // must vanish as a whole.
    put(m.installed_root() / "dev" / "1.0.0",
        manifest("dev", "1.0.0", "[[feature]]\nid = \"probe\"\nname = \"Probe\"\nchannel = \"developer\"\n"));
    // Written out in full because conflicts is a top-level key and must stand before the first
    // table. Options, patches and plug-ins each come once for debug and once for main, so every
    // list has one entry to lose and one to keep; the single resource belongs to debug.
    put(m.installed_root() / "mixed" / "1.0.0",
        "format_version = 6\nid = \"mixed\"\nversion = \"1.0.0\"\nname = \"Mixed\"\nconflicts = [\"x\"]\n"
        "[[target]]\ngame_id = \"SLUS-00001\"\n"
        "[[feature]]\nid = \"debug\"\nname = \"Debug\"\nchannel = \"developer\"\n"
        "[[feature]]\nid = \"main\"\nname = \"Main\"\n"
        "[[option]]\nfeature = \"debug\"\nid = \"a\"\nlabel = \"A\"\ntype = \"boolean\"\n"
        "[[option]]\nfeature = \"main\"\nid = \"b\"\nlabel = \"B\"\ntype = \"boolean\"\n"
        "[[patch]]\nfeature = \"debug\"\ntarget = \"main_exe\"\naddress = 0x80010000\nexpected = \"00\"\nreplace = \"01\"\n"
        "[[patch]]\nfeature = \"main\"\ntarget = \"main_exe\"\naddress = 0x80010004\nexpected = \"00\"\nreplace = \"02\"\n"
        "[[plugin]]\nfeature = \"debug\"\nid = \"probe\"\n"
        "[[plugin]]\nfeature = \"main\"\nid = \"tint\"\n"
        "[[resource]]\nfeature = \"debug\"\nid = \"dump\"\nlabel = \"Dump\"\nformat = \"folder\"\n");

    ASSERT_TRUE(m.scan());
    ASSERT_NE(find(m, "mixed", "1.0.0"), nullptr);
    EXPECT_EQ(find(m, "mixed", "1.0.0")->features.size(), 2u) << "kept while developer features are on";

    // The switch alone leaves the catalogue as it is; the content is stripped by the scan that
    // follows.
    m.set_developer_features_for_tests(false);
    std::string error;
    ASSERT_TRUE(m.scan(&error)) << error;
    // Dropping a developer-only package is no failure, so it gives no note either.
    EXPECT_EQ(find(m, "dev", "1.0.0"), nullptr);
    EXPECT_TRUE(m.notes.empty()) << all_notes(m);
    const ModPackage* mixed = find(m, "mixed", "1.0.0");
    ASSERT_NE(mixed, nullptr);
    ASSERT_EQ(mixed->features.size(), 1u);
    EXPECT_EQ(mixed->features[0].id, "main");
    ASSERT_EQ(mixed->options.size(), 1u);
    EXPECT_EQ(mixed->options[0].id, "b");
    ASSERT_EQ(mixed->patches.size(), 1u);
    // The two patches differ in their replacement byte, 01 for debug and 02 for main, which tells
    // which of them was kept.
    EXPECT_EQ(mixed->patches[0].replace, std::vector<uint8_t>{0x02});
    ASSERT_EQ(mixed->plugins.size(), 1u);
    EXPECT_EQ(mixed->plugins[0].id, "tint");
    EXPECT_TRUE(mixed->resources.empty());
    // Targets and conflicts belong to the package and not to a feature, so stripping must leave
    // them alone.
    EXPECT_EQ(mixed->targets.size(), 1u);
    EXPECT_EQ(mixed->conflicts, std::vector<std::string>{"x"});

    // Stripping changes its argument, so it works on a copy and not on the catalogue's const
    // record.
    ModPackage only_stable = *mixed;
    // The result tells whether any feature is left: true for this package with main, false below
    // for a record without features.
    EXPECT_TRUE(strip_developer_features(only_stable));
    EXPECT_EQ(only_stable.options.size(), 1u) << "nothing more to strip";
    ModPackage none;
    EXPECT_FALSE(strip_developer_features(none));
}

namespace {

// Injected file operations: a move that never works in one step (as across
// file systems) and a copy that fails from the second file on.
int g_files_copied = 0;
void rename_across_devices(const fs::path& from, const fs::path& to, std::error_code& ec)
{
    // Only a source under /packages/ is refused. A rename within the installed root still works,
    // as it would in reality when only the legacy root lies on another file system.
    if (from.string().find("/packages/") != std::string::npos) ec = std::make_error_code(std::errc::cross_device_link);
    else fs::rename(from, to, ec);
}
void copy_first_file_only(const fs::path& from, const fs::path& to, std::error_code& ec)
{
    // The counter goes up before the test, so it counts attempts: one copy that succeeds and one
    // that is refused leave it at 2.
    if (++g_files_copied > 1) ec = std::make_error_code(std::errc::no_space_on_device);
    else fs::copy_file(from, to, ec);
}
// std::filesystem::copy_file is overloaded; this wrapper has the one signature that the
// migration's file operations take.
void copy_file(const fs::path& from, const fs::path& to, std::error_code& ec) { fs::copy_file(from, to, ec); }

// The legacy version a/1.0.0 with a manifest and two payload files.
fs::path put_legacy_version(const fs::path& root)
{
    const fs::path v = root / "packages" / "a" / "1.0.0";
    put(v, manifest("a", "1.0.0"));
    fs::create_directories(v / "data");
    qtest::write_file((v / "data" / "one.bin").string(), "one");
    qtest::write_file((v / "data" / "two.bin").string(), "two");
    // The link is relative, so it still leads to the payload after the version folder has moved.
    fs::create_symlink("data/one.bin", v / "link.bin");
    return v;
}

std::vector<std::string> tree(const fs::path& dir)
{
    std::vector<std::string> names;
    // The iterator does not follow links to folders, and links are marked with "@". A link that
    // was copied as a regular file would therefore change the listing.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        names.push_back(e.path().lexically_relative(dir).string() + (e.is_symlink() ? "@" : ""));
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(ModLegacyMigration, MovesOrDropsEachLegacyVersion)
{
    qtest::TempDir tmp;
    ModPackageManager m(tmp.path());
    // Three legacy versions, one for each outcome: moved exists nowhere else, bundled also exists
    // under the bundled root, and installed also exists under the installed root.
    put_version(fs::path(tmp.path()) / "packages", "moved", "1.0.0");
    put_version(fs::path(tmp.path()) / "packages", "bundled", "1.0.0");
    put_version(m.bundled_root(), "bundled", "1.0.0");
    // The extra TOML comment makes the legacy manifest differ from the installed one, so the last
    // check of this test can tell which copy survived.
    put(fs::path(tmp.path()) / "packages" / "installed" / "1.0.0", manifest("installed", "1.0.0") + "# legacy\n");
    const fs::path kept = put_version(m.installed_root(), "installed", "1.0.0");

    std::string error;
    ASSERT_TRUE(m.scan(&error)) << error;
    EXPECT_TRUE(m.notes.empty()) << all_notes(m);
    EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "packages")) << "the legacy root goes once empty of failures";
    EXPECT_TRUE(fs::exists(m.installed_root() / "moved" / "1.0.0" / "manifest.toml"));
    EXPECT_EQ(find(m, "moved", "1.0.0")->origin, ModPackageOrigin::Installed);
    // The whole package folder must be absent, not just the version inside it.
    EXPECT_FALSE(fs::exists(m.installed_root() / "bundled")) << "a bundled copy exists: nothing copied";
    EXPECT_EQ(find(m, "bundled", "1.0.0")->origin, ModPackageOrigin::Bundled);
    EXPECT_EQ(qtest::read_file(kept.string()), manifest("installed", "1.0.0")) << "the installed copy stands";
}

TEST(ModLegacyMigration, ALegacyRootThatIsAFileStaysWithANote)
{
    qtest::TempDir tmp;
    ModPackageManager m(tmp.path());
    qtest::write_file(tmp.file("packages"), "not a folder");
    put_version(m.installed_root(), "a", "1.0.0");
    // Trouble with the migration is reported as a note only; the scan itself still succeeds.
    ASSERT_TRUE(m.scan());
    ASSERT_EQ(m.notes.size(), 1u);
    // The count is 0 because a plain file holds no versions, yet the note is due since the legacy
    // root could not be cleared.
    EXPECT_EQ(m.notes[0], tmp.file("packages") + ": could not migrate 0 package version(s) to " +
                              m.installed_root().string() + "; the old catalog was left in place");
    EXPECT_TRUE(fs::is_regular_file(tmp.file("packages")));
    EXPECT_NE(find(m, "a", "1.0.0"), nullptr) << "the scan goes on";
}

TEST(ModLegacyMigration, ACopyThatFailsHalfWayLeavesTheLegacyVersionWhole)
{
    qtest::TempDir tmp;
    ModPackageManager m(tmp.path());
    const fs::path legacy = put_legacy_version(tmp.path());
    // A listing taken before the first scan; it is compared with the legacy folder after each
    // failure and with the installed folder after success.
    const std::vector<std::string> before = tree(legacy);
    // Refusing the move forces the migration to copy, and the copy then fails at its second file.
    m.set_migration_file_ops_for_tests({rename_across_devices, copy_first_file_only});

    // The second round starts from what the first failure left behind, so it shows that a failed
    // attempt can be repeated with the same result.
    for (int round = 0; round < 2; ++round) {
        // The counter is global and must restart each round, or the first copy of the second round
        // would already be refused.
        g_files_copied = 0;
        std::string error;
        ASSERT_TRUE(m.scan(&error)) << error;
        // The version has three regular files, manifest.toml, one.bin and two.bin. Two attempts
        // mean that the migration stopped at the first failure.
        EXPECT_EQ(g_files_copied, 2) << "the copy was under way when it failed";
        EXPECT_EQ(tree(legacy), before) << "round " << round << ": the legacy version is complete";
        EXPECT_FALSE(fs::exists(m.installed_root() / "a" / "1.0.0")) << "no partial copy where a scan would take it";
        // is_empty throws if the folder does not exist, so this line also needs the package folder
        // itself to be there. Hidden entries count as content, so a staging folder would be seen.
        EXPECT_TRUE(fs::is_empty(m.installed_root() / "a")) << "the staging copy is gone";
        ASSERT_EQ(m.notes.size(), 1u);
        EXPECT_EQ(m.notes[0], tmp.file("packages") + ": could not migrate 1 package version(s) to " +
                                  m.installed_root().string() + "; the old catalog was left in place");
        // A version that could not be migrated is not loaded from the legacy root either.
        EXPECT_TRUE(m.packages.empty());
    }

    // Once the copy can complete, the version is published whole and the legacy root goes.
    m.set_migration_file_ops_for_tests({rename_across_devices, copy_file});
    ASSERT_TRUE(m.scan());
    EXPECT_TRUE(m.notes.empty()) << all_notes(m);
    // Relative names make the two places comparable, and "link.bin@" in the list requires the link
    // to arrive as a link.
    EXPECT_EQ(tree(m.installed_root() / "a" / "1.0.0"), before);
    EXPECT_EQ(fs::read_symlink(m.installed_root() / "a" / "1.0.0" / "link.bin"), "data/one.bin");
    EXPECT_FALSE(fs::exists(tmp.file("packages")));
    EXPECT_NE(find(m, "a", "1.0.0"), nullptr);
    // Listing the package folder and not just the version shows that no staging folder remains
    // beside it.
    EXPECT_EQ(tree(m.installed_root() / "a"), (std::vector<std::string>{"1.0.0", "1.0.0/data", "1.0.0/data/one.bin",
                                                                         "1.0.0/data/two.bin", "1.0.0/link.bin@",
                                                                         "1.0.0/manifest.toml"}));
}

TEST(ModLegacyMigration, AStagingCopyLeftByAnInterruptedRunIsReplaced)
{
    qtest::TempDir tmp;
    ModPackageManager m(tmp.path());
    const fs::path legacy = put_legacy_version(tmp.path());
    // What a crash in the middle of a copy leaves: a hidden partial copy.
    put(m.installed_root() / "a" / ".migrate-1.0.0", manifest("a", "1.0.0"));
    // The refused move makes the migration copy, which is the path that meets the old staging
    // folder.
    m.set_migration_file_ops_for_tests({rename_across_devices, copy_file});
    ASSERT_TRUE(m.scan());
    EXPECT_TRUE(m.notes.empty()) << all_notes(m);
    // The six entries are the version folder, its data folder, the two payload files, the link and
    // the manifest; a staging folder left behind would add to them.
    EXPECT_EQ(tree(m.installed_root() / "a").size(), 6u);
    // The partial copy held only a manifest, so this file shows that the copy was made anew and
    // not simply published as it was found.
    EXPECT_TRUE(fs::exists(m.installed_root() / "a" / "1.0.0" / "data" / "two.bin"));
    EXPECT_FALSE(fs::exists(m.installed_root() / "a" / ".migrate-1.0.0"));
}
