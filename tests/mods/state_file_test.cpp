// state.toml: the writer's exact text, texts that need quoting coming back
// byte for byte, every reader refusal, and saves that fail part way leaving
// the previous file whole. Tests run as root, so failures come from folders
// standing where files are expected, plain files where folders are, and a
// file-size limit.
#include "mods/mod_helpers.h"
#include "mods/mod_package_manager.h"
#include "mods/selection_rules.h"

#include "tests/kit/paths.h"
#include "tests/mods/catalogue_builder.h"

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace QuarrinV4;
using modtest::PackageBuilder;

namespace {

// With `enabled_set` false the feature counts as undecided, and its default is used in place of
// `enabled` when the package is catalogued.
ModFeatureSelection chosen(bool enabled, bool enabled_set, std::map<std::string, std::string> values = {},
                           std::map<std::string, std::string> resources = {})
{
    ModFeatureSelection f;
    f.enabled = enabled;
    f.enabled_set = enabled_set;
    f.values = std::move(values);
    f.resources = std::move(resources);
    return f;
}

// Compares `enabled` even when both sides are undecided, so callers must bring that field to the
// expected value first.
bool same(const ModFeatureSelection& a, const ModFeatureSelection& b)
{
    return a.enabled == b.enabled && a.enabled_set == b.enabled_set && a.values == b.values && a.resources == b.resources;
}

::testing::AssertionResult same_selections(const std::map<std::string, ModSelection>& a,
                                           const std::map<std::string, ModSelection>& b)
{
    // Equal sizes are required before the walk below, which tests only `i` against its end; with
    // fewer entries in `b`, `j` would run past the last one.
    if (a.size() != b.size()) return ::testing::AssertionFailure() << a.size() << " selections against " << b.size();
    // Both maps are sorted by key, so equal maps line up position by position and the first
    // differing key is a real difference.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        const ModSelection &x = i->second, &y = j->second;
        // The feature counts are compared here for the same reason as the sizes above: the inner
        // loop tests only `f` against its end.
        if (i->first != j->first || x.enabled != y.enabled || x.version != y.version || x.values != y.values ||
            x.features.size() != y.features.size())
            return ::testing::AssertionFailure() << "selection " << i->first << " differs";
        for (auto f = x.features.begin(), g = y.features.begin(); f != x.features.end(); ++f, ++g)
            if (f->first != g->first || !same(f->second, g->second))
                return ::testing::AssertionFailure() << "feature " << i->first << "/" << f->first << " differs";
    }
    return ::testing::AssertionSuccess();
}

// A catalogue with a legacy package and a feature-style one.
void catalogue(ModPackageManager& m)
{
    // The dot in "speed.level" matters: as a bare TOML key it would mean a table "speed" holding
    // "level", so the writer has to quote it.
    PackageBuilder("old", "1.0.0").legacy().integer("legacy", "speed.level", "1", 0, 9).into(m);
    PackageBuilder("quiet", "1.0.0").legacy().into(m);
    PackageBuilder("feat", "2.0.0").feature("a", true).feature("b").into(m);
}

}  // namespace

TEST(StateFile, WriterGoldens)
{
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture and must do all their work
        // through the manager they are given.
        void (*fill)(ModPackageManager&);
        const char* text;
    };
    // The texts fix the order as well as the content: sources first, then all packages by id, then
    // all features. A feature-style package such as "feat" gets neither an `enabled` line nor
    // values, because its features carry the state.
    const Case cases[] = {
        {"nothing chosen", [](ModPackageManager&) {}, "format_version = 2\n"},
        {"every block",
         [](ModPackageManager& m) {
             m.sources["disc"] = "/media/disc.bin";
             m.selections["old"].enabled = true;
             m.selections["old"].values["speed.level"] = "2";
             // Naming the key is enough: `operator[]` inserts a default selection, which is
             // written as a legacy package with enabled = false.
             m.selections["quiet"];
             // `a` undecided: written with its default (on); `b` decided.
             m.selections["feat"].features["a"] = chosen(false, false);
             m.selections["feat"].features["b"] =
                 chosen(true, true, {{"x.y", "1"}}, {{"file", "/p/a \"q\".bin"}});
             // Not catalogued: only its id and version, and its features as stored.
             m.selections["gone"].version = "3.0.0";
             m.selections["gone"].enabled = true;
             m.selections["gone"].values["k"] = "v";
             m.selections["gone"].features["m"] = chosen(false, false);
         },
         "format_version = 2\n"
         "\n[sources]\n\"disc\" = \"/media/disc.bin\"\n"
         "\n[[package]]\nid = \"feat\"\n"
         "\n[[package]]\nid = \"gone\"\nversion = \"3.0.0\"\n"
         "\n[[package]]\nid = \"old\"\nenabled = true\n[package.values]\n\"speed.level\" = \"2\"\n"
         "\n[[package]]\nid = \"quiet\"\nenabled = false\n"
         "\n[[feature]]\npackage_id = \"feat\"\nid = \"a\"\nenabled = true\n"
         "\n[[feature]]\npackage_id = \"feat\"\nid = \"b\"\nenabled = true\n"
         "[feature.values]\n\"x.y\" = \"1\"\n[feature.resources]\n\"file\" = \"/p/a \\\"q\\\".bin\"\n"
         "\n[[feature]]\npackage_id = \"gone\"\nid = \"m\"\nenabled = false\n"},
        {"a named version that is not catalogued writes no package values",
         [](ModPackageManager& m) {
             // "old" is catalogued, but not at this version, so the writer finds no package to
             // tell it the kind. It then writes only the id and version, and the enabled state and
             // the value set below do not reach the file.
             m.selections["old"].version = "9.9.9";
             m.selections["old"].enabled = true;
             m.selections["old"].values["speed.level"] = "2";
         },
         "format_version = 2\n\n[[package]]\nid = \"old\"\nversion = \"9.9.9\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qtest::TempDir tmp;
        ModPackageManager m(tmp.file("mods"));  // created by the save
        catalogue(m);
        c.fill(m);
        // Copied before the load further down, which empties and refills the same manager.
        const auto written = m.selections;
        const auto sources = m.sources;
        std::string error;
        ASSERT_TRUE(m.save_state(&error)) << error;
        EXPECT_EQ(qtest::read_file(m.state_path().string()), c.text);
        // The temporary's name carries the process id. After a successful save it must be gone,
        // having been renamed to state.toml.
        EXPECT_FALSE(fs::exists(tmp.file("mods/state.toml.tmp." + std::to_string(getpid()))));

        ASSERT_TRUE(m.load_state(&error)) << error;
        EXPECT_EQ(m.sources, sources);
        // What comes back is what was written, every feature now decided.
        auto expected = written;
        for (auto& [id, s] : expected) {
            // Null for "gone" and for "old" at 9.9.9; otherwise the catalogued package that the
            // writer worked from.
            const ModPackage* pkg = find_selected(m.packages, id, s);
            // The writer stores enabled and values only for a catalogued legacy package, so for
            // the others they come back as off and empty.
            if (!pkg || !is_legacy_package(*pkg)) {
                s.values.clear();
                s.enabled = false;
            }
            for (auto& [fid, f] : s.features) {
                // An undecided feature is written with its default: feat/a holds false here but
                // comes back true. "gone/m" has no package to ask and keeps its stored false.
                // Every feature the cases put under a catalogued package must exist there, or the
                // lookup result could not be dereferenced.
                if (!f.enabled_set && pkg) f.enabled = find_feature(*pkg, fid)->default_enabled;
                f.enabled_set = true;
            }
        }
        EXPECT_TRUE(same_selections(m.selections, expected));
    }
}

TEST(StateFile, QuotedTextsReadBackByteForByte)
{
    EXPECT_EQ(quote_toml(""), "\"\"");
    EXPECT_EQ(quote_toml("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(quote_toml("\n\r\t\x01\x1f\x7f\xc3\xa9"), "\"\\n\\r\t\\u0001\\u001F\\u007F\xc3\xa9\"");
    // The length is given because a string built from the bare literal would end at the NUL and be
    // empty.
    EXPECT_EQ(quote_toml(std::string("\0", 1)), "\"\\u0000\"");

    // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
    // and the "d" would become part of it.
    const std::string nasty = "q\"b\\s\tt\x7f" "d\nl\rc\x01\x1b\x1f e\xc3\xa9 ";
    qtest::TempDir tmp;
    ModPackageManager m(tmp.path());
    catalogue(m);
    m.sources["disc"] = "/media/" + nasty;
    m.selections["old"].values["speed.level"] = nasty;
    // Marked as decided, so the load gives back exactly this entry and the final comparison needs
    // no adjusting.
    m.selections["feat"].features["b"] = chosen(true, true, {{"x", nasty}}, {{"file", "/p/" + nasty}});
    // This version is not catalogued, so "feat" is written with only its id and version. It has no
    // package values or enabled state that could be lost that way.
    m.selections["feat"].version = nasty;
    const auto written = m.selections;
    std::string error;
    ASSERT_TRUE(m.save_state(&error)) << error;
    const std::string text = qtest::read_file(m.state_path().string());
    // Read as unsigned, so the bytes of UTF-8 letters count as above 0x20. The only raw control
    // characters allowed in the file are its line ends and the tab.
    for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 ? c != 0x7f : c == '\n' || c == '\t') << (int)c;

    ASSERT_TRUE(m.load_state(&error)) << error << "\n" << text;
    EXPECT_EQ(m.sources.at("disc"), "/media/" + nasty);
    EXPECT_TRUE(same_selections(m.selections, written));
}

TEST(StateFile, ReaderRefusals)
{
    struct Row {
        const char* name;
        std::string text;
        const char* message;  // after "<path>: "
        bool exact;           // else a part of the TOML library's own message
    };
    const std::string head = "format_version = 2\n";
    // A complete, valid feature entry. A [feature.values] or [feature.resources] table appended to
    // it belongs to this last entry, so the fault lies only in what a row adds.
    const std::string feature = head + "[[feature]]\npackage_id = \"p\"\nid = \"f\"\nenabled = true\n";
    const Row rows[] = {
        {"no format_version", "[[package]]\nid = \"p\"\n", "key \"format_version\" not found", false},
        {"format_version 3", "format_version = 3\n", "unsupported state format_version", true},
        {"format_version 0", "format_version = 0\n", "unsupported state format_version", true},
        {"format_version as text", "format_version = \"2\"\n", "bad_cast to integer", false},
        {"not UTF-8", head + "[[package]]\nid = \"p\"\nversion = \"\xff\"\n", "invalid UTF-8 sequence on line 4", false},
        {"a syntax error", head + "[[package]\n", "toml::parse_key", false},
        {"sources not a table", head + "sources = 1\n", "bad_cast to table", false},
        {"a source id that is not an id", head + "[sources]\n\"Disc\" = \"/x\"\n", "invalid shared source binding", true},
        {"a source path that is not text", head + "[sources]\ndisc = 1\n", "invalid shared source binding", true},
        {"package not an array", head + "package = 1\n", "bad_cast to array", false},
        {"a package that is not a table", head + "package = [1]\n", "bad_cast to table", false},
        {"a package without id", head + "[[package]]\nversion = \"1.0.0\"\n", "key \"id\" not found", false},
        {"a package id that is not an id", head + "[[package]]\nid = \".p\"\n", "invalid state package id", true},
        {"a fractional package value", head + "[[package]]\nid = \"p\"\n[package.values]\nx = 1.5\n",
         "state option values must be scalar", true},
        {"a package value that is an array", head + "[[package]]\nid = \"p\"\n[package.values]\nx = [1]\n",
         "state option values must be scalar", true},
        {"package values not a table", head + "[[package]]\nid = \"p\"\nvalues = 1\n", "bad_cast to table", false},
        {"feature not an array", head + "feature = 1\n", "bad_cast to array", false},
        {"a feature package id that is not an id",
         head + "[[feature]]\npackage_id = \"P\"\nid = \"f\"\nenabled = true\n", "invalid state feature identity", true},
        {"a feature id that is not an id",
         head + "[[feature]]\npackage_id = \"p\"\nid = \"f.\"\nenabled = true\n", "invalid state feature identity", true},
        {"a feature without package_id", head + "[[feature]]\nid = \"f\"\nenabled = true\n", "key \"package_id\" not found", false},
        {"a feature without enabled", head + "[[feature]]\npackage_id = \"p\"\nid = \"f\"\n", "key \"enabled\" not found", false},
        {"a feature enabled as text",
         head + "[[feature]]\npackage_id = \"p\"\nid = \"f\"\nenabled = \"true\"\n", "bad_cast to boolean", false},
        {"a fractional feature value", feature + "[feature.values]\nx = 1.5\n",
         "state feature option values must be scalar", true},
        {"a feature resource id that is not an id", feature + "[feature.resources]\n\"R\" = \"/x\"\n",
         "invalid state feature resource id", true},
        {"a feature resource path that is not text", feature + "[feature.resources]\nr = 1\n",
         "state feature resource paths must be strings", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qtest::TempDir tmp;
        ModPackageManager m(tmp.path());
        // Entries that are in no file. They must be gone after the refused load, even when the
        // fault is already in the first line.
        m.selections["stale"];
        m.sources["stale"] = "/x";
        qtest::write_file(m.state_path().string(), row.text);
        std::string error;
        EXPECT_FALSE(m.load_state(&error));
        const std::string prefix = m.state_path().string() + ": ";
        if (row.exact) {
            EXPECT_EQ(error, prefix + row.message);
        } else {
            // Searching backwards from position 0 can match only at the start, so this checks that
            // the message begins with the path.
            EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
            EXPECT_NE(error.find(row.message), std::string::npos) << error;
        }
        EXPECT_EQ(m.selections.count("stale") + m.sources.count("stale"), 0u) << "emptied first";
    }

    // Its existence cannot be told: a link to itself.
    qtest::TempDir tmp;
    ModPackageManager m(tmp.path());
    // The target is relative and so is looked up in the link's own folder, where it names the link
    // again. Following it ends in ELOOP, which must be reported and not taken for an absent file.
    fs::create_symlink("state.toml", m.state_path());
    std::string error;
    EXPECT_FALSE(m.load_state(&error));
    EXPECT_EQ(error, m.state_path().string() + ": " + std::error_code(ELOOP, std::generic_category()).message());
}

TEST(StateFile, ReaderAcceptsAndKeepsWhatCameBeforeAFault)
{
    qtest::TempDir tmp;
    ModPackageManager m(tmp.path());
    std::string error;
    EXPECT_TRUE(m.load_state(&error)) << "no file: nothing chosen";
    EXPECT_TRUE(m.selections.empty());

    // Format 1 reads packages and sources and ignores features; a package's
    // enabled or version of another type reads as its default; unknown keys are ignored.
    qtest::write_file(m.state_path().string(),
                      "format_version = 1\nfuture = 1\n[sources]\ndisc = \"/d.bin\"\n"
                      "[[package]]\nid = \"p\"\nenabled = \"yes\"\nversion = 2\nextra = 1\n"
                      "[package.values]\nn = -7\nb = true\ns = \"text\"\n"
                      "[[package]]\nid = \"p\"\nenabled = true\nversion = \"1.0.0\"\n"
                      "[[feature]]\npackage_id = \"q\"\nid = \"f\"\nenabled = true\n");
    ASSERT_TRUE(m.load_state(&error)) << error;
    EXPECT_EQ(m.sources.at("disc"), "/d.bin");
    // Only "p" is there: the feature entry would have created a selection for "q" if format 1 read
    // features.
    ASSERT_EQ(m.selections.size(), 1u);
    EXPECT_TRUE(m.selections.at("p").enabled) << "a later entry for the same id replaces the earlier one";
    EXPECT_EQ(m.selections.at("p").version, "1.0.0");
    // The replacement is complete, not a merge: the three values of the first "p" entry do not
    // carry over to the second.
    EXPECT_TRUE(m.selections.at("p").values.empty());

    qtest::write_file(m.state_path().string(),
                      "format_version = 2\n[[package]]\nid = \"p\"\nenabled = \"yes\"\nversion = 2\n"
                      "[package.values]\nn = -7\nb = true\ns = \"text\"\n"
                      "[[feature]]\npackage_id = \"q\"\nid = \"f\"\nenabled = false\n"
                      "[feature.values]\nlevel = 3\n[feature.resources]\nr = \"/r.bin\"\n"
                      "[[feature]]\npackage_id = \"q\"\nid = \"f\"\nenabled = true\n"
                      "[[feature]]\npackage_id = \"q\"\nid = \"g\"\nenabled = true\n"
                      "[feature.values]\nx = 1.5\n");
    EXPECT_FALSE(m.load_state(&error));
    EXPECT_EQ(error, m.state_path().string() + ": state feature option values must be scalar");
    // The load failed at the last feature, yet everything read before it is still in the manager.
    // A caller cannot take a false result to mean that nothing is selected.
    const ModSelection& p = m.selections.at("p");
    EXPECT_FALSE(p.enabled);
    EXPECT_EQ(p.version, "");
    // Integers and booleans are turned into text, as option values are held as strings: -7 becomes
    // "-7" and true becomes "true".
    EXPECT_EQ(p.values, (std::map<std::string, std::string>{{"b", "true"}, {"n", "-7"}, {"s", "text"}}));
    // A feature without a package entry creates a default selection for it;
    // a later entry for the same feature replaces the earlier one.
    const ModSelection& q = m.selections.at("q");
    EXPECT_FALSE(q.enabled);
    EXPECT_EQ(q.version, "");
    ASSERT_EQ(q.features.size(), 1u) << "the faulty feature is not stored";
    // The first entry's "level" value and "r" resource are gone as well, because the second entry
    // replaced the feature completely.
    EXPECT_TRUE(same(q.features.at("f"), chosen(true, true)));
}

TEST(StateFile, FailedSavesLeaveThePreviousFileWhole)
{
    qtest::TempDir tmp;
    ModPackageManager m(tmp.path());
    m.selections["p"].version = "1.0.0";
    std::string error;
    ASSERT_TRUE(m.save_state(&error)) << error;
    const std::string before = qtest::read_file(m.state_path().string());
    // Changed in memory only, so a later save that got through by mistake would alter the file and
    // fail the comparison with `before`.
    m.selections["p"].version = "2.0.0";
    const std::string tmp_path = m.state_path().string() + ".tmp." + std::to_string(getpid());

    // The temporary cannot be opened: a folder stands in its place.
    fs::create_directory(tmp_path);
    EXPECT_FALSE(m.save_state(&error));
    EXPECT_EQ(error, "cannot write " + tmp_path);
    // Clears the way again, so that the next stage fails while writing and not at opening.
    fs::remove(tmp_path);

    // Writing stops part way: the file-size limit is below the new text.
    {
        struct rlimit old;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit low = old;
        // Eight bytes are fewer than even the first line, "format_version = 2", so no complete
        // text fits. Only the soft limit is lowered; the hard limit stays, which allows the old
        // value to be restored.
        low.rlim_cur = 8;
        // By default this signal ends the process when a write passes the limit. Ignored, it lets
        // the write return an error that the save can report.
        signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
        const bool saved = m.save_state(&error);
        // Restored before any expectation runs: the limit holds for the whole process and would
        // also cut off a report written to a file.
        setrlimit(RLIMIT_FSIZE, &old);
        EXPECT_FALSE(saved);
        EXPECT_EQ(error, "cannot finish " + tmp_path);
        EXPECT_FALSE(fs::exists(tmp_path)) << "the unfinished temporary is removed";
    }
    EXPECT_EQ(qtest::read_file(m.state_path().string()), before);

    // The rename is refused: state.toml has become a folder with something in it.
    fs::rename(m.state_path(), tmp.file("kept"));
    // Creates state.toml as a folder with "x" inside. The temporary can still be written next to
    // it, so the save gets as far as the rename, which cannot put a file over a folder.
    fs::create_directories(m.state_path() / "x");
    EXPECT_FALSE(m.save_state(&error));
    EXPECT_EQ(error, "cannot publish state: " + std::error_code(EISDIR, std::generic_category()).message());
    EXPECT_TRUE(fs::exists(m.state_path() / "x"));

    // The mods root cannot be created: a plain file is in its way.
    ModPackageManager blocked(tmp.file("kept") + "/mods");
    EXPECT_FALSE(blocked.save_state(&error));
    EXPECT_EQ(error, "cannot create mods directory: " + std::error_code(ENOTDIR, std::generic_category()).message());
    EXPECT_EQ(qtest::read_file(tmp.file("kept")), before);
    EXPECT_FALSE(blocked.save_state()) << "no error text wanted";
}

TEST(StateFile, TheNextLoadRemovesATemporaryAKilledSaveLeft)
{
    qtest::TempDir tmp;
    ModPackageManager m(tmp.path());
    // The name carries the id of a process that has already ended, as a save killed before its
    // rename would leave it.
    const std::string left = m.state_path().string() + ".tmp." + std::to_string(qtest::ended_process_pid());
    qtest::write_file(left, "format_version = 2\n[[pack");
    std::string error;
    // There is no state.toml here, so the load succeeds with nothing chosen; the text cut off in
    // the temporary must not be read as state.
    ASSERT_TRUE(m.load_state(&error)) << error;
    EXPECT_FALSE(fs::exists(left));
}
