// Effective selections over in-memory catalogues: requirements of one
// package switching features of another on, their diagnostics, the queries,
// version requirements, and every refusal of removing a version.
#include "mods/mod_package_manager.h"
#include "mods/selection_rules.h"

#include "tests/kit/paths.h"
#include "tests/mods/catalogue_builder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace QuarrinV4;
using modtest::PackageBuilder;

namespace {

using Implicit = ModResolution::ImplicitFeature;
using Diagnostic = ModResolution::Diagnostic;

// One line per feature that was switched on, such as "b/y by a/x" for y of b needed by x of a. The
// list's order is kept, so comparing the text checks the order too.
std::string text(const std::vector<Implicit>& list)
{
    std::string s;
    for (const Implicit& i : list)
        s += i.package_id + "/" + i.feature_id + " by " + i.required_by_package_id + "/" + i.required_by_feature_id + "\n";
    return s;
}

// A failed ASSERT leaves only this helper. The test that called it runs on, with the failure
// recorded.
void enable(ModPackageManager& m, const std::string& package, const std::string& feature)
{
    std::string error;
    ASSERT_TRUE(m.set_feature_enabled(package, feature, true, &error)) << error;
}

}  // namespace

TEST(EffectiveSelections, ARequirementInRangeSwitchesTheFeatureOn)
{
    // The catalogue is filled in memory by the builder, so the folder need not exist.
    ModPackageManager m("/nonexistent");
    // The range ^1.0.0 accepts the 1.4.2 registered next and refuses the 2.0.0 that replaces it
    // further down.
    PackageBuilder("a", "1.0.0").feature("x").requires_other("x", "b", "y", "^1.0.0").into(m);
    PackageBuilder("b", "1.4.2").feature("y").into(m);
    enable(m, "a", "x");

    std::vector<Implicit> implicit;
    std::vector<Diagnostic> diagnostics;
    std::vector<std::string> messages;
    const auto effective = m.effective_selections(&implicit, &diagnostics, &messages);
    EXPECT_EQ(text(implicit), "b/y by a/x\n");
    EXPECT_TRUE(diagnostics.empty());
    EXPECT_TRUE(messages.empty());
    const ModFeatureSelection& y = effective.at("b").features.at("y");
    // Both flags must be set: y is off by default, and enabled_set marks the value as a decision
    // that overrides the default.
    EXPECT_TRUE(y.enabled && y.enabled_set);
    // The result is a separate set of selections. Storing it would turn a requirement into a
    // choice of the user, which would last after a/x was switched off.
    EXPECT_EQ(m.selections.count("b"), 0u) << "the stored selections stay";
    EXPECT_FALSE(m.feature_enabled("b", "y"));
    EXPECT_TRUE(m.feature_implicitly_enabled("b", "y"));
    EXPECT_FALSE(m.feature_implicitly_enabled("a", "x")) << "on as stored";

    // Out of range: no implicit feature, one diagnostic with every field.
    m.packages.erase("b");
    // A package entry holds several versions side by side, so b was erased first; otherwise 1.4.2
    // would still be there to meet the requirement.
    PackageBuilder("b", "2.0.0").feature("y").into(m);
    // This list still holds the line from the first call. The other two came back empty and need
    // no clearing.
    implicit.clear();
    const auto unmet = m.effective_selections(&implicit, &diagnostics, &messages);
    EXPECT_TRUE(implicit.empty());
    ASSERT_EQ(diagnostics.size(), 1u);
    const Diagnostic& d = diagnostics[0];
    EXPECT_EQ(d.message, "a/x requires b/y, but b 2.0.0 does not satisfy ^1.0.0");
    // The code names the required feature, not the one that requires it.
    EXPECT_EQ(d.code, "requirement:b/y");
    EXPECT_EQ(d.package_id + " " + d.feature_id + " " + d.other_package_id + " " + d.other_feature_id, "a x b y");
    EXPECT_EQ(messages, std::vector<std::string>{d.message});
    EXPECT_EQ(unmet.count("b"), 0u);
    EXPECT_FALSE(m.feature_implicitly_enabled("b", "y"));
    // The one entry is a's own stored selection; the unmet requirement adds none for b.
    EXPECT_EQ(m.effective_selections().size(), 1u) << "no out lists wanted";
}

TEST(EffectiveSelections, ChainsResolveAcrossPassesAndEachProblemIsReportedOnce)
{
    ModPackageManager m("/nonexistent");
    // z (listed last) needs b/y; b/y needs c/w, which needs a/q: a pass after
    // z's, and a's own requirement is tried only in the pass after that.
    PackageBuilder("a", "1.0.0").feature("q").requires_other("q", "missing", "m").into(m);
    // With the next line this forms the middle of the chain: y of b switches on w of c, which in
    // turn needs q of a.
    PackageBuilder("b", "1.0.0").feature("y").requires_other("y", "c", "w").into(m);
    PackageBuilder("c", "1.0.0").feature("w").requires_other("w", "a", "q").into(m);
    // The only feature here that is on from the start. Its requirements are tried in the order
    // written, and the first four messages expected below follow that order.
    PackageBuilder("z", "1.0.0")
        .feature("top", true)
        .requires_other("top", "b", "y")
        .requires_other("top", "c", "nothing")
        .requires_other("top", "old", "legacy")
        .requires_other("top", "gone", "f")
        .requires_other("top", "looped", "p")
        .requires_other("top", "c", "w", "*", {{"mode", "other"}})
        .choice("top", "mode", "plain", {"plain", "other"})
        .into(m);
    // A legacy package without features, so any feature asked of it is reported as not there.
    PackageBuilder("old", "1.0.0").legacy().into(m);
    PackageBuilder("gone", "1.0.0").feature("f").into(m);
    // Version 1.0.0 is in the catalogue and has the feature, but the selection names 2.0.0. The
    // requirement fails instead of falling back to the version at hand.
    m.selections["gone"].version = "2.0.0";
    // Enabling p would apply its requirement on a feature the package lacks.
    PackageBuilder("looped", "1.0.0").feature("p").needs("p", "nowhere").into(m);

    std::vector<Implicit> implicit;
    std::vector<std::string> messages;
    std::vector<Diagnostic> diagnostics;
    const auto effective = m.effective_selections(&implicit, &diagnostics, &messages);
    // Packages are visited in id order. In the first pass only z is on, and it switches on b/y. In
    // the second, b switches on c/w, and c, coming after b, switches on a/q within that same pass.
    EXPECT_EQ(text(implicit), "b/y by z/top\nc/w by b/y\na/q by c/w\n");
    // Several passes run, yet z's four problems are listed once each. The message for a comes last
    // because a/q is off until the second pass has gone by a.
    const std::vector<std::string> expected = {
        "z/top requires c/nothing, but c has no feature nothing",
        "z/top requires old/legacy, but old has no feature legacy",
        "z/top requires gone/f, but the selected version of gone is not installed",
        "z/top requires looped/p, but p: has an invalid feature requirement",
        "a/q requires missing/m, but package missing is not in this build's mod catalog",
    };
    EXPECT_EQ(messages, expected) << "the condition mode = other does not match and gives nothing";
    // Checked with ASSERT so that index 4 exists. Diagnostics and messages run in parallel, so
    // entry 4 is the one for a/q.
    ASSERT_EQ(diagnostics.size(), expected.size());
    EXPECT_EQ(diagnostics[4].code, "requirement:missing/m");
    EXPECT_FALSE(effective.count("looped")) << "a failed application changes nothing";
    // An unmet requirement is reported but does not switch off the feature that has it.
    EXPECT_TRUE(effective.at("a").features.at("q").enabled);
}

TEST(EffectiveSelections, VersionRequirementsAndHexText)
{
    struct Row {
        const char* version;
        const char* requirement;
        bool satisfied;
    };
    // Parts compare as numbers, so 1.10.0 is above 1.9.0, and a pre-release such as 1.0.0-rc1 is
    // below its release. A caret asks for the same first number and at least the given version:
    // ^1.0.0 accepts 1.2.0, while ^1.3.0 is too high for it and ^2.0.0 has another first number. A
    // bare version must match exactly, so "1.2" does not accept 1.2.0.
    const Row rows[] = {
        {"1.2.0", "", true},        {"1.2.0", "*", true},         {"1.2.0", ">=1.2.0", true},
        {"1.2.0", "<=1.2.0", true}, {"1.2.0", "^1.0.0", true},    {"1.2.0", "1.2.0", true},
        {"1.2.0", ">1.2.0", false}, {"1.2.0", "<1.2.0", false},   {"1.2.0", "^2.0.0", false},
        {"1.2.0", "1.2", false},    {"0.9.0", "^0.1.0", true},    {"1.10.0", ">1.9.0", true},
        {"1.0.0-rc1", "<1.0.0", true}, {"1.2.0", "^1.3.0", false}, {"1.2.0", "^x", false},
        {"1.2.0", ">= 1.0.0", true},   // the rest is not trimmed: " 1.0.0" compares byte-wise below "1.2.0"
        {"1.2.0", "**", false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(version_satisfies(r.version, r.requirement), r.satisfied) << r.version << " " << r.requirement;
    // Two lower-case digits for each byte, with the leading zero kept, so 0x00 gives "00".
    EXPECT_EQ(hex_bytes({0x00, 0xAB, 0x10}), "00ab10");
    EXPECT_EQ(hex_bytes({}), "");
}

TEST(EffectiveSelections, QueriesDormantSelectionsAndSharedSources)
{
    ModPackageManager m("/nonexistent");
    PackageBuilder("a", "1.0.0").feature("f", true).boolean("f", "o", "true").resource("f", "disc", "file", "iso").into(m);
    // The "cd" resource shares the source "iso" with a's "disc" and c's "cd", while "own" names no
    // shared source.
    PackageBuilder("b", "1.0.0").feature("g").resource("g", "cd", "file", "iso").resource("g", "own").into(m);
    PackageBuilder("c", "1.0.0").feature("h").resource("h", "cd", "file", "iso").into(m);
    m.selections["zz"].features["f"].enabled = true;
    // Indexing alone creates an empty selection, and that is enough to count as dormant when no
    // such package is in the catalogue.
    m.selections["gone"];
    m.selections["c"].features["h"].resources["cd"] = "/c.bin";
    m.selections["b"].features["g"].resources["cd"] = "/b.bin";
    m.selections["b"].features["g"].resources["own"] = "/own.bin";

    // Sorted by id, although "zz" was stored before "gone".
    EXPECT_EQ(m.dormant_selections(), (std::vector<std::string>{"gone", "zz"}));
    EXPECT_TRUE(m.feature_enabled("a", "f")) << "its default";
    EXPECT_FALSE(m.feature_enabled("a", "nothing"));
    EXPECT_FALSE(m.feature_enabled("zz", "f"));
    // The result points into the catalogue itself, so it is valid only as long as that package
    // version stays there.
    EXPECT_EQ(m.selected_feature("a", "f"), &m.packages["a"]["1.0.0"].features[0]);
    EXPECT_EQ(m.selected_feature("a", "x"), nullptr);
    EXPECT_EQ(m.feature_option_value("a", "f", "o"), "true");
    EXPECT_EQ(m.feature_option_value("a", "f", "none"), "");
    // The stored selection for zz does not help: without a package there is no option to read.
    EXPECT_EQ(m.feature_option_value("zz", "f", "o"), "");

    // A plan's selections stand in for the stored ones.
    ModResolution plan;
    // Only the value is filled in; the version and the flags of the plan's selection keep their
    // defaults.
    plan.selections["a"].features["f"].values["o"] = "false";
    EXPECT_EQ(m.feature_option_value(plan, "a", "f", "o"), "false");
    EXPECT_EQ(m.feature_option_value(ModResolution(), "a", "f", "o"), "true");

    // No binding: the first package in id order with a path for such a resource.
    EXPECT_EQ(m.feature_resource_path("a", "f", "disc"), "/b.bin");
    // c has a path of its own, /c.bin, yet gets b's, because a shared source has one answer for
    // all who use it and b comes before c.
    EXPECT_EQ(m.feature_resource_path("c", "h", "cd"), "/b.bin");
    EXPECT_EQ(m.feature_resource_path("b", "g", "own"), "/own.bin");
    EXPECT_EQ(m.feature_resource_path("b", "g", "nothing"), "");
    // An explicit binding of the source outranks the paths stored in selections.
    m.sources["iso"] = "/bound.bin";
    EXPECT_EQ(m.feature_resource_path("c", "h", "cd"), "/bound.bin");
    EXPECT_EQ(m.feature_resource_path("zz", "f", "disc"), "");
}

TEST(EffectiveSelections, RemovingAVersionIsRefusedWhileItIsNeeded)
{
    qtest::TempDir tmp;
    ModPackageManager m(tmp.path());
    // Makes a real version folder with a file and a subfolder in it, so that removing it takes a
    // recursive delete, and returns the path for the builder to record.
    auto installed = [&](const std::string& id, const std::string& v) {
        const fs::path dir = m.installed_root() / id / v;
        fs::create_directories(dir / "data");
        qtest::write_file((dir / "manifest.toml").string(), "x");
        return dir;
    };
    PackageBuilder("lib", "1.0.0").feature("core", true).directory(installed("lib", "1.0.0")).into(m);
    PackageBuilder("lib", "2.0.0").feature("core").directory(installed("lib", "2.0.0")).into(m);
    PackageBuilder("lib", "0.5.0").feature("core").directory(installed("lib", "0.5.0")).into(m);
    // app is active, so its range >=0.9.0 protects lib 1.0.0 and 2.0.0 but not 0.5.0.
    PackageBuilder("app", "1.0.0").feature("main", true).depends("lib", ">=0.9.0").into(m);
    // This dependency accepts every version of lib, but the package's only feature is off, so it
    // protects nothing. If it counted, removing 0.5.0 below would be refused.
    PackageBuilder("off", "1.0.0").feature("main").depends("lib", "*").into(m);
    PackageBuilder("pulled", "1.0.0").feature("p").directory(installed("pulled", "1.0.0")).into(m);
    PackageBuilder("puller", "1.0.0").feature("x", true).requires_other("x", "pulled", "p").into(m);
    // Its folder lies inside the installed root like the others, so the refusal comes from the
    // bundled mark alone.
    PackageBuilder("ship", "1.0.0").feature("s").bundled().directory(installed("ship", "1.0.0")).into(m);
    PackageBuilder("stray", "1.0.0").feature("s").directory(tmp.file("elsewhere")).into(m);
    // The text of this path begins with the installed root, yet it resolves to the root's parent.
    // Comparing the beginning of the text would let the delete reach everything below that parent.
    PackageBuilder("climb", "1.0.0").feature("s").directory(m.installed_root() / "climb" / ".." / "..").into(m);
    // Created so that a wrong delete would have something to remove; its survival is checked after
    // the loop.
    fs::create_directories(tmp.file("elsewhere"));
    m.selections["lib"].version = "2.0.0";  // an inactive one: core is off by default
    const std::string lib1 = (m.installed_root() / "lib" / "1.0.0").string();

    struct Row {
        const char* package;
        const char* version;
        std::string message;
    };
    // lib 1.0.0 is refused although 2.0.0 is the selected version: being within app's range is
    // enough. lib 0.1.0 is below the range, so the check goes on to the catalogue and finds no
    // such version.
    const Row refusals[] = {
        {"pulled", "1.0.0", "cannot remove a version required by puller/x"},
        {"lib", "1.0.0", "cannot remove a version required by app"},
        {"lib", "3.0.0", "cannot remove a version required by app"},  // checked before the catalogue
        {"lib", "0.1.0", "package version is not installed"},
        {"none", "1.0.0", "package version is not installed"},
        {"ship", "1.0.0", "cannot remove a bundled package; it ships with the game"},
        {"stray", "1.0.0", "cannot remove package version: " + tmp.file("elsewhere") +
                               " is not inside the installed packages folder " + m.installed_root().string()},
        {"climb", "1.0.0", "cannot remove package version: " + (m.installed_root() / "climb" / ".." / "..").string() +
                               " is not inside the installed packages folder " + m.installed_root().string()},
    };
    for (const Row& r : refusals) {
        SCOPED_TRACE(std::string(r.package) + " " + r.version);
        std::string error;
        EXPECT_FALSE(m.remove_version(r.package, r.version, &error));
        EXPECT_EQ(error, r.message);
    }
    EXPECT_TRUE(fs::exists(tmp.file("elsewhere")));
    EXPECT_TRUE(fs::exists(m.installed_root()));

    // The selected version with a feature on is active.
    m.selections["lib"].features["core"].enabled = true;
    // 2.0.0 is in app's range as well, so the message expected below shows that the check for an
    // active version comes before the one for dependencies.
    m.selections["lib"].features["core"].enabled_set = true;
    std::string error;
    EXPECT_FALSE(m.remove_version("lib", "2.0.0", &error));
    EXPECT_EQ(error, "cannot remove an active package version");

    // Below the dependency's range and not selected: removed, folder and record.
    ASSERT_TRUE(m.remove_version("lib", "0.5.0", &error)) << error;
    EXPECT_FALSE(fs::exists(m.installed_root() / "lib" / "0.5.0"));
    EXPECT_EQ(m.packages["lib"].count("0.5.0"), 0u);
    // The sibling version keeps its folder; only the folder of the removed version goes.
    EXPECT_TRUE(fs::exists(lib1));

    // Once nothing needs it, the last version goes with its package; the
    // selection that named it stays, dormant.
    m.selections["puller"].features["x"].enabled_set = true;  // x off
    // Naming a version does not make it active. With p off, the selection does not stand in the
    // way of removal.
    m.selections["pulled"].version = "1.0.0";
    ASSERT_TRUE(m.remove_version("pulled", "1.0.0", &error)) << error;
    // The id goes along with its last version, so no package without versions is left in the
    // catalogue.
    EXPECT_EQ(m.packages.count("pulled"), 0u);
    EXPECT_EQ(m.dormant_selections(), std::vector<std::string>{"pulled"});
}

namespace {

// Marks a file immutable (not even root may unlink it) for the guard's life.
class Immutable {
public:
    // A read-only descriptor is enough, since the flag is changed through ioctl and not by writing
    // to the file.
    explicit Immutable(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY))
    {
        int flags = 0;
        // Reads the present flags and adds one bit, so the file's other flags survive. The chain
        // stops at the first failure, and set_ becomes true only when the last call succeeds; on
        // Linux that takes a special privilege as well as a file system with such flags.
        set_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
               (flags |= FS_IMMUTABLE_FL, ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
    }
    // Takes the mark off again before closing. A file left immutable could not be deleted with the
    // temporary folder.
    ~Immutable()
    {
        int flags = 0;
        if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    bool set() const { return set_; }

private:
    int fd_;
    // Stays false if the mark could not be set, and then the destructor leaves the flags alone.
    bool set_ = false;
};

}  // namespace

TEST(EffectiveSelections, AFolderThatCannotBeDeletedKeepsTheCatalogue)
{
    qtest::TempDir tmp;
    ModPackageManager m(tmp.path());
    const fs::path dir = m.installed_root() / "p" / "1.0.0";
    fs::create_directories(dir);
    qtest::write_file((dir / "manifest.toml").string(), "x");
    PackageBuilder("p", "1.0.0").feature("f").directory(dir).into(m);
    std::string error;
    {
        // The inner block sets how long the mark lasts: at its end the file can be deleted again,
        // and the second attempt below must work.
        Immutable pinned((dir / "manifest.toml").string());
        if (!pinned.set()) GTEST_SKIP() << "this file system has no immutable files";
        EXPECT_FALSE(m.remove_version("p", "1.0.0", &error));
        // Linux refuses to unlink an immutable file with EPERM, and the message carries the
        // system's own text for that code.
        EXPECT_EQ(error, "cannot remove package version: " + std::error_code(EPERM, std::generic_category()).message());
        // The record stays as long as the folder does; without it the package could not be removed
        // by a later call.
        EXPECT_EQ(m.packages.at("p").count("1.0.0"), 1u);
    }
    ASSERT_TRUE(m.remove_version("p", "1.0.0", &error)) << error;
    EXPECT_FALSE(fs::exists(dir));
}
