// Edits of the stored selections over in-memory catalogues: requirement
// application with its cycle guard, the cascade, constraint refusals (which
// leave everything as it was) and the per-kind errors.
#include "mods/mod_package_manager.h"
#include "mods/selection_rules.h"

#include "tests/kit/paths.h"
#include "tests/mods/catalogue_builder.h"

#include <functional>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace QuarrinV4;
using modtest::PackageBuilder;

namespace {

// "a" needs "b" with b's "mode" = "fast"; "b" needs "a" (a cycle); "c" needs
// "a" and is listed first, so a cascade reaches it only in a later pass;
// "d" has an ordered pair of integers; "e" needs a feature that is not there.
void graph(ModPackageManager& m)
{
    // Only "d" starts enabled by its default here, so its ordered pair applies without a test
    // turning it on first. "a" and "b" start off, and b's "mode" starts at "slow", so any "fast"
    // seen later was put there by a's requirement.
    PackageBuilder("g", "1.0.0")
        .feature("a", false, "Alpha")
        .feature("b", false, "Beta")
        .feature("c")
        .feature("d", true)
        .feature("e")
        .choice("b", "mode", "slow", {"slow", "fast"})
        .integer("d", "lo", "1", 0, 10, "Low")
        .integer("d", "hi", "5", 0, 10, "High")
        .needs("c", "a")
        .needs("a", "b", "mode", "fast")
        .needs("b", "a")
        .ordered("d", {"lo", "hi"})
        .needs("e", "zzz")
        .into(m);
}

bool on(const ModPackageManager& m, const char* feature) { return m.feature_enabled("g", feature); }

// Flattens the selections and shared sources into one text, so a test can compare the complete
// state in a single expectation. The features come from a sorted map, so they appear by name and
// not in catalogue order.
std::string dump(const ModPackageManager& m)
{
    std::string s;
    for (const auto& [id, sel] : m.selections) {
        s += id + " " + (sel.enabled ? "on" : "off") + " v=" + sel.version + ";";
        for (const auto& [k, v] : sel.values) s += k + "=" + v + ";";
        // Inside this loop `fs` is the feature's selection and hides the filesystem alias of the
        // same name.
        for (const auto& [f, fs] : sel.features) {
            // A feature whose state was never decided prints "?", which keeps "only an option is
            // stored" apart from "turned off" ("-").
            s += " " + f + (fs.enabled_set ? (fs.enabled ? "+" : "-") : "?");
            for (const auto& [k, v] : fs.values) s += " " + k + "=" + v;
            for (const auto& [k, v] : fs.resources) s += " " + k + "@" + v;
        }
        s += "\n";
    }
    // Shared sources live outside the selections, so they need lines of their own; without them an
    // edit that changed a binding would go unnoticed.
    for (const auto& [k, v] : m.sources) s += "source " + k + "@" + v.string() + "\n";
    return s;
}

}  // namespace

TEST(SelectionEditing, EnablingPullsRequirementsInAndACycleEnds)
{
    // The folder need not exist: the builder fills the catalogue directly and this test neither
    // loads nor saves.
    ModPackageManager m("/nonexistent");
    graph(m);
    std::string error;
    // Enabling "a" turns "b" on and sets its mode to "fast". "b" in turn needs "a", which is
    // already being applied, so the walk has to stop there instead of going round for ever.
    ASSERT_TRUE(m.set_feature_enabled("g", "a", true, &error)) << error;
    EXPECT_TRUE(on(m, "a"));
    EXPECT_TRUE(on(m, "b"));
    EXPECT_EQ(m.feature_option_value("g", "b", "mode"), "fast");
    // "c", "d" and "e" are missing from the text because an edit stores entries only for the
    // features it touches. The package itself stays "off": in a feature-style package the features
    // carry the state.
    EXPECT_EQ(dump(m), "g off v=; a+ b+ mode=fast\n");

    ASSERT_TRUE(m.set_feature_enabled("g", "c", true, &error)) << error;
    EXPECT_TRUE(on(m, "c"));
}

TEST(SelectionEditing, DisablingCascadesAcrossPasses)
{
    ModPackageManager m("/nonexistent");
    graph(m);
    std::string error;
    ASSERT_TRUE(m.set_feature_enabled("g", "c", true, &error)) << error;  // pulls a, which pulls b
    ASSERT_TRUE(on(m, "a") && on(m, "b") && on(m, "c"));

    // b off: a's constraint fails (pass 1, after c's was checked), then c's (pass 2).
    ASSERT_TRUE(m.set_feature_enabled("g", "b", false, &error)) << error;
    // The cascade changes only the on/off state. The "fast" that a's requirement stored on "b"
    // survives b being turned off.
    EXPECT_EQ(dump(m), "g off v=; a- b- mode=fast c-\n");

    // Moving b's option away from what a needs turns a off instead of refusing.
    ASSERT_TRUE(m.set_feature_enabled("g", "a", true, &error)) << error;
    // Enabling "a" again brought "b" back but not "c", since requirements are followed from a
    // feature to what it needs, not the other way. With mode "slow", a's requirement fails and "a"
    // goes off; then "b" loses "a" and goes off too.
    ASSERT_TRUE(m.set_feature_option("g", "b", "mode", "slow", &error)) << error;
    EXPECT_EQ(dump(m), "g off v=; a- b- mode=slow c-\n") << "and b, which needs a, follows it";
}

TEST(SelectionEditing, RefusalsLeaveEverythingAsItWas)
{
    qtest::TempDir tmp;
    const std::string file = tmp.file("donor.bin");
    qtest::write_file(file, "x");
    ModPackageManager m(tmp.path());
    graph(m);
    PackageBuilder("old", "1.0.0").legacy().boolean("legacy", "fast").resource("legacy", "donor").into(m);
    PackageBuilder("res", "1.0.0").feature("f").resource("f", "disc").resource("f", "dump", "folder").into(m);
    // The selection names 9.9.9 while the catalogue gets only 1.0.0. A named version that is
    // absent does not fall back to an installed one, which is what the "nover" rows rely on.
    m.selections["nover"].version = "9.9.9";
    PackageBuilder("nover", "1.0.0").feature("f").into(m);
    // Raises "lo" to 3, still below hi's default of 5. The later row can then set "hi" to 2, which
    // is inside the range 0 to 10, so that only the order 3 <= 2 can refuse it.
    ASSERT_TRUE(m.set_feature_option("g", "d", "lo", "3"));
    // Gives the dump a source line, so a refused edit that dropped or replaced a shared binding
    // would show up in the comparison.
    m.sources["disc"] = "/kept";

    using Edit = std::function<bool(ModPackageManager&, std::string*)>;
    struct Row {
        const char* name;
        // Takes the manager as a parameter instead of capturing one, because each row runs on its
        // own copy. The error pointer may be null.
        Edit edit;
        std::string message;
    };
    // Several rows sit just beside an accepted value: "1.0" is refused although 1.0.0 is
    // installed, "TRUE" although "true" is valid, and 11 for an option whose maximum is 10.
    const Row rows[] = {
        {"enable a package not installed", [](auto& m, auto* e) { return m.set_enabled("none", true, e); },
         "package is not installed"},
        {"enable a package whose selected version is missing",
         [](auto& m, auto* e) { return m.set_enabled("nover", true, e); }, "package/version is not installed"},
        {"enable a feature-style package", [](auto& m, auto* e) { return m.set_enabled("g", true, e); },
         "feature-style packages must be enabled per feature"},
        {"select a version not installed", [](auto& m, auto* e) { return m.select_version("g", "1.0", e); },
         "package version is not installed"},
        {"select a version of a package not installed",
         [](auto& m, auto* e) { return m.select_version("none", "1.0.0", e); }, "package version is not installed"},
        {"a package option without a selected version",
         [](auto& m, auto* e) { return m.set_option("nover", "x", "1", e); }, "package/version is not installed"},
        {"a package option of a feature-style package",
         [](auto& m, auto* e) { return m.set_option("g", "mode", "fast", e); },
         "feature-style package options must name a feature"},
        {"an unknown package option", [](auto& m, auto* e) { return m.set_option("old", "slow", "true", e); },
         "unknown package option"},
        {"an invalid package option value", [](auto& m, auto* e) { return m.set_option("old", "fast", "TRUE", e); },
         "invalid option value"},
        {"an unknown feature", [](auto& m, auto* e) { return m.set_feature_enabled("g", "zz", true, e); },
         "unknown package feature"},
        {"the legacy feature", [](auto& m, auto* e) { return m.set_feature_enabled("old", "legacy", true, e); },
         "unknown package feature"},
        {"a feature without a selected version",
         [](auto& m, auto* e) { return m.set_feature_enabled("nover", "f", true, e); }, "unknown package feature"},
        {"a requirement that names no feature", [](auto& m, auto* e) { return m.set_feature_enabled("g", "e", true, e); },
         "e: has an invalid feature requirement"},
        {"an ordered pair broken", [](auto& m, auto* e) { return m.set_feature_option("g", "d", "hi", "2", e); },
         "g/d: Low must be less than or equal to High"},
        {"an unknown feature option", [](auto& m, auto* e) { return m.set_feature_option("g", "a", "mode", "fast", e); },
         "unknown feature option"},
        {"a legacy feature option", [](auto& m, auto* e) { return m.set_feature_option("old", "legacy", "fast", "true", e); },
         "unknown feature option"},
        {"an invalid feature option value", [](auto& m, auto* e) { return m.set_feature_option("g", "d", "lo", "11", e); },
         "invalid feature option value"},
        {"an unknown resource", [](auto& m, auto* e) { return m.set_feature_resource_path("res", "f", "x", "/", e); },
         "unknown feature resource"},
        {"a resource of the legacy feature",
         [](auto& m, auto* e) { return m.set_feature_resource_path("old", "legacy", "donor", "/", e); },
         "unknown feature resource"},
        {"an empty resource path", [](auto& m, auto* e) { return m.set_feature_resource_path("res", "f", "disc", "", e); },
         "resource path is empty"},
        {"a resource path that is not UTF-8",
         [file](auto& m, auto* e) {
             // The byte 0xFF cannot occur in UTF-8. The file is really created under that name, so
             // the refusal must come from the encoding and not from a missing file.
             const std::string odd = file + "\xff";
             qtest::write_file(odd, "x");
             return m.set_feature_resource_path("res", "f", "disc", odd, e);
         },
         "resource path is not valid UTF-8"},
        {"a folder for a file", [&tmp](auto& m, auto* e) { return m.set_feature_resource_path("res", "f", "disc", tmp.path(), e); },
         "selected resource path is not a file"},
        {"a missing file", [&tmp](auto& m, auto* e) { return m.set_feature_resource_path("res", "f", "disc", tmp.file("none"), e); },
         "selected resource path is not a file"},
        {"a file for a folder", [file](auto& m, auto* e) { return m.set_feature_resource_path("res", "f", "dump", file, e); },
         "selected resource path is not a directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh copy for each row keeps a failing row from disturbing the rows after it.
        ModPackageManager copy = m;
        const std::string before = dump(copy);
        // A text that no refusal uses, so an edit that returned false without setting its message
        // would be caught.
        std::string error = "untouched";
        EXPECT_FALSE(row.edit(copy, &error));
        EXPECT_EQ(error, row.message);
        EXPECT_EQ(dump(copy), before);
        // The copy is unchanged at this point, so the same edit must be refused again, this time
        // without writing through the null pointer.
        EXPECT_FALSE(row.edit(copy, nullptr)) << "no error text wanted";
    }
}

TEST(SelectionEditing, AConstraintOfADisabledFeatureNeverRefuses)
{
    ModPackageManager m("/nonexistent");
    graph(m);
    std::string error;
    ASSERT_TRUE(m.set_feature_enabled("g", "d", false, &error)) << error;
    // Stores hi = 0 below lo = 1. This is accepted only because "d" is off; its order is not
    // checked until the feature is to be enabled.
    ASSERT_TRUE(m.set_feature_option("g", "d", "hi", "0", &error)) << "d is off: " << error;
    // Turning "d" on brings the stored pair 1 and 0 under the constraint, so the edit is refused
    // and "d" has to be off again afterwards.
    EXPECT_FALSE(m.set_feature_enabled("g", "d", true, &error));
    EXPECT_EQ(error, "g/d: Low must be less than or equal to High");
    EXPECT_FALSE(on(m, "d"));
}

TEST(SelectionEditing, LegacyPackagesVersionsAndResources)
{
    qtest::TempDir tmp;
    const std::string file = tmp.file("donor.bin");
    qtest::write_file(file, "x");
    fs::create_symlink(file, tmp.file("link.bin"));
    ModPackageManager m(tmp.path());
    PackageBuilder("old", "1.2.0").legacy().boolean("legacy", "fast").into(m);
    PackageBuilder("old", "1.10.0").legacy().boolean("legacy", "fast").into(m);
    PackageBuilder("res", "1.0.0").feature("f").resource("f", "disc", "file", "disc").resource("f", "dump", "directory").into(m);
    PackageBuilder("other", "1.0.0").feature("g").resource("g", "cd", "file", "disc").into(m);

    // No version has been selected yet, so the newest one is used. Compared as numbers 10 is above
    // 2, whereas as text "1.10.0" would sort before "1.2.0".
    EXPECT_EQ(m.selected_package("old")->version, "1.10.0") << "by version order, not text order";
    std::string error;
    ASSERT_TRUE(m.set_enabled("old", true, &error)) << error;
    ASSERT_TRUE(m.set_option("old", "fast", "true", &error)) << error;
    // A legacy package's own switch and options can also be read through the feature id "legacy",
    // although the editing calls refuse that id.
    EXPECT_TRUE(m.feature_enabled("old", "legacy"));
    EXPECT_EQ(m.feature_option_value("old", "legacy", "fast"), "true");

    ASSERT_TRUE(m.select_version("old", "1.2.0", &error)) << error;
    EXPECT_EQ(dump(m), "old on v=1.2.0;fast=true;\n") << "nothing else changes";
    EXPECT_EQ(m.selected_package("old")->version, "1.2.0");

    // A link to a file is a file; a resource with a shared source binds the
    // source for every package that shares it, and no selection changes.
    ASSERT_TRUE(m.set_feature_resource_path("res", "f", "disc", tmp.file("link.bin"), &error)) << error;
    // The path is stored as it was given: the link's own name, not the file it points to.
    EXPECT_EQ(m.sources.at("disc"), tmp.file("link.bin"));
    EXPECT_EQ(m.selections.count("res"), 0u);
    EXPECT_EQ(m.feature_resource_path("other", "g", "cd"), tmp.file("link.bin"));

    ASSERT_TRUE(m.set_feature_resource_path("res", "f", "dump", tmp.path(), &error)) << error;
    // "dump" has no shared source, so its path goes into this package's own selection, which is
    // created by the edit.
    EXPECT_EQ(m.selections.at("res").features.at("f").resources.at("dump"), tmp.path());
    EXPECT_FALSE(m.selections.at("res").features.at("f").enabled_set) << "the feature's state is not touched";
    EXPECT_EQ(m.feature_resource_path("res", "f", "dump"), tmp.path());
}
