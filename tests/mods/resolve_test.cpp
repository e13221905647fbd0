// Resolution over in-memory catalogues, one table per phase: which packages
// take part, their checks, dependency order, what each contributes (the four
// encodings, order keys, conditions, overlays, plug-ins, built-in resolvers)
// and the merging of claims with its collisions. A failed plan must carry
// nothing but its diagnostics, implicit features and errors.
#include "mods/mod_helpers.h"
#include "mods/mod_package_manager.h"
#include "mods/plugin_registry.h"
#include "mods/selection_rules.h"

#include "tests/kit/paths.h"
#include "tests/mods/catalogue_builder.h"

#include <functional>

#include <gtest/gtest.h>

using namespace QuarrinV4;
using modtest::PackageBuilder;

namespace {

using Write = ModResolution::Write;
using Bytes = std::vector<uint8_t>;

// Each line ends in a newline and an empty list gives an empty string, so one comparison checks
// the number, the order and the text of all messages.
std::string joined(const std::vector<std::string>& lines)
{
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

// Package ids in plan order, separated by commas, as in "c,a,b".
std::string order_of(const ModResolution& plan)
{
    std::string s;
    for (const ModPackage* p : plan.packages) s += (s.empty() ? "" : ",") + p->id;
    return s;
}

// Diagnostics and implicit features are deliberately not checked here, because a failed plan may
// still carry them. The fingerprint must be empty, so that a failed plan cannot be mistaken for
// one that can be used.
void expect_only_reports(const ModResolution& plan)
{
    EXPECT_FALSE(plan.ok);
    EXPECT_FALSE(plan.errors.empty());
    EXPECT_TRUE(plan.fingerprint.empty());
    EXPECT_TRUE(plan.packages.empty() && plan.writes.empty() && plan.overlays.empty() && plan.derived_discs.empty() &&
                plan.plugins.empty() && plan.resources.empty() && plan.selections.empty());
}

// Both flags are needed: enabled_set says that the user made a choice, enabled says which. Setting
// enabled_set alone switches a feature off, as the gathering test does. Missing entries are
// created by the map lookups.
void enable(ModPackageManager& m, const std::string& package, const std::string& feature)
{
    ModFeatureSelection& f = m.selections[package].features[feature];
    f.enabled = true;
    f.enabled_set = true;
}

// A package with one feature "f", on by default, for every game.
PackageBuilder on_package(const std::string& id, const std::string& version = "1.0.0")
{
    // The builder is handed back unfinished so that callers can go on chaining; they put the
    // package into a manager with into().
    PackageBuilder b(id, version);
    b.feature("f", true).target();
    return b;
}

// The feature is fixed to "f", the one on_package() creates, so a patch for another feature has to
// overwrite it afterwards. With an empty `replace` the caller must supply fields or a replace_from
// option.
ModPatch full_patch(ModPatchTarget target, uint64_t location, Bytes expected, Bytes replace, int64_t order = 0)
{
    ModPatch x;
    x.feature = "f";
    x.target = target;
    x.location = location;
    x.expected = std::move(expected);
    x.replace = std::move(replace);
    x.order = order;
    return x;
}

// A field with fixed bytes: option stays unset, and the bytes go to `offset` counted from the
// start of the patch.
ModPatchField literal(uint64_t offset, Bytes b)
{
    ModPatchField f;
    f.offset = offset;
    f.replace = std::move(b);
    return f;
}

// A field whose bytes are computed during resolution from the option's value plus the addend. For
// the LUI/ORI encoding one such field produces up to two pieces, at `offset` and at `offset` + 4.
ModPatchField dynamic(uint64_t offset, const std::string& option, ModValueEncoding enc, int64_t addend = 0)
{
    ModPatchField f;
    f.offset = offset;
    f.option = option;
    f.encoding = enc;
    f.addend = addend;
    return f;
}

// `expected` guards the whole range, while `replace` stays empty because the fields say which
// bytes change.
ModPatch sparse_patch(uint64_t location, Bytes expected, std::vector<ModPatchField> fields)
{
    ModPatch x = full_patch(ModPatchTarget::MainExe, location, std::move(expected), {});
    x.fields = std::move(fields);
    return x;
}

// The form is location in decimal, guard, ">", full replacement, then offset=bytes for each field
// and the package id. A sparse write at 0x100 reads "256:0000000000000000> 0=02 6=0102 p".
std::string write_text(const Write& w)
{
    std::string s = std::to_string(w.location) + ":" + hex_bytes(w.expected) + ">" + hex_bytes(w.replace);
    for (const Write::Field& f : w.fields) s += " " + std::to_string(f.offset) + "=" + hex_bytes(f.bytes);
    return s + " " + w.package_id;
}

// Writes are listed in plan order and not sorted here, so comparing this text also checks the
// order in which they would be applied.
std::string writes_of(const ModResolution& plan)
{
    std::string s;
    for (const Write& w : plan.writes) s += write_text(w) + "\n";
    return s;
}

// Takes a copy, so the table's original claim stays with package a; the feature id is kept.
Write from_b(Write w)
{
    w.package_id = "b";
    return w;
}

// As little-endian words these are 0x3c048001 and 0x3484abcd. The immediates sit in bytes 0-1 and
// 4-5, the opcode and register bits in bytes 2-3 and 6-7, which an encoded value must leave alone.
const Bytes kLuiOri = {0x01, 0x80, 0x04, 0x3c, 0xcd, 0xab, 0x84, 0x34};  // lui a0,0x8001 / ori a0,a0,0xabcd

}  // namespace

TEST(Resolve, TargetsMatchOnGameIdAndEachPinnedHash)
{
    struct Row {
        const char* name;
        ModTarget target;
        const char* game;
        const char* exe;
        const char* disc;
        bool matches;
    };
    // An empty hash in the target means that it is not pinned. A pinned one must be equal, so it
    // also fails against an image whose hash is empty.
    const std::vector<Row> rows = {
        {"wildcard, no hashes", {"*", "", ""}, "SLUS_123.45", "e", "d", true},
        {"the game id", {"SLUS_123.45", "", ""}, "SLUS_123.45", "", "", true},
        {"another game id", {"SLUS_999.99", "", ""}, "SLUS_123.45", "", "", false},
        {"game ids compare exactly", {"slus_123.45", "", ""}, "SLUS_123.45", "", "", false},
        {"pinned exe", {"*", "e1", ""}, "G", "e1", "", true},
        {"other exe", {"*", "e1", ""}, "G", "e2", "", false},
        {"pinned disc against an empty one (portable fingerprint)", {"*", "", "d1"}, "G", "", "", false},
        {"pinned disc", {"*", "", "d1"}, "G", "", "d1", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The catalogue is filled by the builders in memory; the path given here names no real
        // folder and supplies no packages.
        ModPackageManager m("/nonexistent");
        // on_package() is not used because it adds a target of its own, which would let the
        // non-matching rows pass. The assignment leaves the row's target as the only one.
        PackageBuilder("p", "1.0.0").feature("f", true).with([&](ModPackage& p) { p.targets = {row.target}; }).into(m);
        const ModResolution plan = m.resolve(row.game, row.exe, row.disc);
        if (row.matches) {
            EXPECT_TRUE(plan.ok) << joined(plan.errors);
            EXPECT_EQ(order_of(plan), "p");
        } else {
            // A package that is on but does not fit the image fails the plan; it is not quietly
            // left out.
            EXPECT_EQ(joined(plan.errors), "package does not target this game/image: p\n");
            expect_only_reports(plan);
        }
    }
    // A second target may match where the first does not.
    ModPackageManager m("/nonexistent");
    // The non-matching target is put in front of the one from on_package(), so the search has to
    // go on after a miss.
    on_package("p").with([](ModPackage& p) { p.targets.insert(p.targets.begin(), {"OTHER", "", ""}); }).into(m);
    EXPECT_TRUE(m.resolve("G", "", "").ok);
}

TEST(Resolve, GatheringSkipsPackagesThatDoNotTakePart)
{
    ModPackageManager m("/nonexistent");
    // Selected version not installed although another is.
    on_package("gone", "1.0.0").into(m);
    // A selection naming a version that is not installed is an error. It does not fall back to the
    // installed 1.0.0.
    m.selections["gone"].version = "2.0.0";
    // No selection and nothing on by default; all features switched off (its
    // target names another game and it conflicts with everything: silent).
    PackageBuilder("idle", "1.0.0").feature("f").target().into(m);
    // If this package took part it would bring three problems: a foreign target, a conflict with
    // gone and a missing dependency zz. None may be reported once its feature is off.
    PackageBuilder("off", "1.0.0").feature("f", true).target("OTHER").conflicts("gone").depends("zz", "*").into(m);
    // enabled keeps its initial value of false, so this records a choice to switch off a feature
    // that is on by default.
    m.selections["off"].features["f"].enabled_set = true;
    // A selection for a package the catalogue lacks is dormant.
    m.selections["absent"].enabled = true;
    on_package("live").into(m);

    const ModResolution plan = m.resolve("G", "", "");
    EXPECT_EQ(joined(plan.errors), "selected package/version is not installed: gone\n");
    expect_only_reports(plan);

    // Without the selection the installed 1.0.0 is used and its default feature puts it into the
    // plan. off now has its conflict partner present and still says nothing.
    m.selections.erase("gone");
    const ModResolution good = m.resolve("G", "", "");
    ASSERT_TRUE(good.ok) << joined(good.errors);
    EXPECT_EQ(order_of(good), "gone,live");
}

TEST(Resolve, AnUnmetRequirementOfTheEffectiveSelectionsFailsThePlan)
{
    ModPackageManager m("/nonexistent");
    // b is installed as 1.4.0, outside ^2.0.0, so its feature g cannot be switched on to meet the
    // requirement.
    on_package("a").requires_other("f", "b", "g", "^2.0.0").into(m);
    PackageBuilder("b", "1.4.0").feature("g").target().into(m);
    PackageBuilder("c", "1.0.0").feature("x").target().into(m);
    // This requirement can be met: c/x is off by default and gets switched on as an implicit
    // feature. That gives the failed plan one to keep, next to the error about b.
    on_package("d").requires_other("f", "c", "x").into(m);
    const ModResolution plan = m.resolve("G", "", "");
    EXPECT_EQ(joined(plan.errors), "a/f requires b/g, but b 1.4.0 does not satisfy ^2.0.0\n");
    ASSERT_EQ(plan.diagnostics.size(), 1u);
    EXPECT_EQ(plan.diagnostics[0].code, "requirement:b/g");
    ASSERT_EQ(plan.implicit_features.size(), 1u) << "kept for display";
    EXPECT_EQ(plan.implicit_features[0].package_id, "c");
    expect_only_reports(plan);
}

TEST(Resolve, PackageChecksReportEveryProblem)
{
    // setup fills an empty manager, and `errors` is the complete report in order, so an additional
    // or repeated message fails the row.
    struct Row {
        const char* name;
        std::function<void(ModPackageManager&)> setup;
        std::string errors;
    };
    const std::vector<Row> rows = {
        {"dependency not active (installed, switched off)",
         [](ModPackageManager& m) {
             // b is installed, but its one feature is off by default, so it is not an active
             // package and cannot satisfy the dependency.
             on_package("a").depends("b", "*").into(m);
             PackageBuilder("b", "1.0.0").feature("f").target().into(m);
         },
         "a requires enabled package b\n"},
        {"dependency at the wrong version",
         [](ModPackageManager& m) {
             on_package("a").depends("b", "^2.0.0").into(m);
             on_package("b", "1.9.0").into(m);
         },
         "a requires b ^2.0.0\n"},
        {"conflicts both ways, in id order",
         [](ModPackageManager& m) {
             // b is added first, yet a's conflict is reported first, so the order comes from the
             // ids and not from insertion. A conflict with the uninstalled nobody is ignored.
             on_package("b").conflicts("a").into(m);
             on_package("a").conflicts("b").conflicts("nobody").into(m);
         },
         "a conflicts with b\nb conflicts with a\n"},
        {"constraint",
         [](ModPackageManager& m) {
             // With lo stored as 5 and hi at its default 2, each value lies within 0 to 9 but the
             // pair breaks lo <= hi. The message uses the labels Low and High, not the option ids.
             on_package("a").integer("f", "lo", "1", 0, 9, "Low").integer("f", "hi", "2", 0, 9, "High").ordered("f", {"lo", "hi"}).into(m);
             m.selections["a"].features["f"].values["lo"] = "5";
         },
         "a/f: Low must be less than or equal to High\n"},
        {"invalid stored values of features that are on (not of one that is off)",
         [](ModPackageManager& m) {
             // Feature g is not on by default, so the value "bad" stored for its option d is not
             // examined.
             on_package("a").choice("f", "c", "x", {"x", "y"}).integer("f", "n", "1", 0, 9).feature("g").choice("g", "d", "x", {"x"}).into(m);
             // "z" is not one of the choices. "07" would be in range as a number but is not the
             // canonical spelling "7", and is refused for that.
             m.selections["a"].features["f"].values = {{"c", "z"}, {"n", "07"}};
             m.selections["a"].features["g"].values["d"] = "bad";
             PackageBuilder("old", "1.0.0").legacy().integer("legacy", "n", "1", 0, 9).target().into(m);
             m.selections["old"].enabled = true;
             // A legacy package keeps its values on the selection itself, not under a feature, and
             // its errors name the feature "legacy". The value 10 is just above the limit of 9.
             m.selections["old"].values["n"] = "10";
         },
         "a/f: invalid value for c\na/f: invalid value for n\nold/legacy: invalid value for n\n"},
        {"built-in resolver not in this build",
         [](ModPackageManager& m) { on_package("a").with([](ModPackage& p) { p.resolver = "builtin:nothing"; }).into(m); },
         "a: built-in resolver is unavailable: nothing\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModPackageManager m("/nonexistent");
        row.setup(m);
        const ModResolution plan = m.resolve("G", "", "");
        EXPECT_EQ(joined(plan.errors), row.errors);
        expect_only_reports(plan);
    }
}

TEST(Resolve, DependencyOrderIsAPostOrderWalkInIdOrder)
{
    struct Row {
        std::vector<std::pair<std::string, std::vector<std::string>>> packages;  // id -> dependencies
        std::string order;
    };
    // In the first row the walk starts at a, emits its dependency c, then a, and comes to b last:
    // c,a,b. In the second, a lists c before b but they are visited by id: b,c,a. A repeated
    // dependency, or one reached by two paths as d is in the last row, is emitted once.
    const std::vector<Row> rows = {
        {{{"a", {"c"}}, {"b", {}}, {"c", {}}}, "c,a,b"},
        {{{"a", {"c", "b"}}, {"b", {}}, {"c", {}}}, "b,c,a"},
        {{{"a", {"b", "b"}}, {"b", {}}}, "b,a"},
        {{{"d", {}}, {"c", {"d"}}, {"b", {"c"}}, {"a", {"b", "d"}}}, "d,c,b,a"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.order);
        ModPackageManager m("/nonexistent");
        for (const auto& [id, deps] : row.packages) {
            PackageBuilder b = on_package(id);
            // The version "*" accepts the installed one, so order is the only thing these rows can
            // fail on.
            for (const std::string& d : deps) b.depends(d, "*");
            b.into(m);
        }
        const ModResolution plan = m.resolve("G", "", "");
        ASSERT_TRUE(plan.ok) << joined(plan.errors);
        EXPECT_EQ(order_of(plan), row.order);
    }

    ModPackageManager m("/nonexistent");
    on_package("x").depends("y", "*").into(m);
    on_package("y").depends("x", "*").into(m);
    on_package("z").into(m);
    const ModResolution plan = m.resolve("G", "", "");
    // The walk starts at x, goes to y and meets x again, and the cycle is reported once under that
    // name. z is sound, but the plan fails as a whole.
    EXPECT_EQ(joined(plan.errors), "dependency cycle includes x\n");
    expect_only_reports(plan);
}

TEST(Resolve, OptionValuesAreEncodedIntoSparseFields)
{
    struct Row {
        const char* name;
        Bytes expected;
        ModPatchField field;
        std::string value;
        std::string writes;  // empty: no write
        std::string error;
    };
    const Bytes zero8(8, 0);
    // Row by row: 300 - 44 = 256 is stored as 00 01; 305419896 is 0x12345678, stored as 78 56 34
    // 12; 1179700 is 0x00120034, giving 12 00 for LUI and 34 00 for ORI. ORI does not sign-extend,
    // so the upper half needs no correction. 0x80010034 has the guard's own upper half 0x8001, so
    // only the lower piece remains.
    const std::vector<Row> rows = {
        {"u16le 300 with addend -44", zero8, dynamic(2, "n", ModValueEncoding::U16le, -44), "300", "0:0000000000000000> 2=0001 p\n", ""},
        {"u8", zero8, dynamic(1, "n", ModValueEncoding::U8), "255", "0:0000000000000000> 1=ff p\n", ""},
        {"u32le", zero8, dynamic(4, "n", ModValueEncoding::U32le), "305419896", "0:0000000000000000> 4=78563412 p\n", ""},
        {"LUI/ORI halves leave opcode and register bits", kLuiOri, dynamic(0, "n", ModValueEncoding::MipsLuiOriU32),
         "1179700", "0:0180043ccdab8434> 0=1200 4=3400 p\n", ""},
        {"a piece equal to the guard is dropped", kLuiOri, dynamic(0, "n", ModValueEncoding::MipsLuiOriU32),
         std::to_string(0x80010034), "0:0180043ccdab8434> 4=3400 p\n", ""},
        {"every piece equal to the guard: no write", zero8, dynamic(3, "n", ModValueEncoding::U16le), "0", "", ""},
        {"u8 past its range", zero8, dynamic(0, "n", ModValueEncoding::U8), "256", "",
         "p/f: could not encode sparse field option n\n"},
        {"negative after the addend", zero8, dynamic(0, "n", ModValueEncoding::U8, -2), "1", "",
         "p/f: could not encode sparse field option n\n"},
        {"addend overflowing 64 bits", zero8, dynamic(0, "n", ModValueEncoding::U32le, INT64_MAX), "1", "",
         "p/f: could not encode sparse field option n\n"},
        {"an option the feature lacks (empty text)", zero8, dynamic(0, "zz", ModValueEncoding::U8), "1", "",
         "p/f: could not encode sparse field option zz\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModPackageManager m("/nonexistent");
        // The option accepts the full 64-bit range, so values such as 256 pass the option check
        // and the error has to come from the encoding step.
        on_package("p")
            .integer("f", "n", "0", INT64_MIN, INT64_MAX)
            .with([&](ModPackage& p) { p.patches.push_back(sparse_patch(0, row.expected, {row.field})); })
            .into(m);
        m.selections["p"].features["f"].values["n"] = row.value;
        const ModResolution plan = m.resolve("G", "", "");
        EXPECT_EQ(joined(plan.errors), row.error);
        // In the failing rows this also shows that a failed plan carries no writes, since their
        // expected text is empty.
        EXPECT_EQ(writes_of(plan), row.writes);
    }

    // Literal and dynamic fields together, sorted by offset; a failing field
    // drops the whole write and the fields after it are not looked at.
    ModPackageManager m("/nonexistent");
    on_package("p")
        .integer("f", "n", "2", 0, 9)
        .with([](ModPackage& p) {
            // The literal field at offset 6 is listed before the dynamic one at offset 0; the
            // expected text below has them in ascending order.
            p.patches.push_back(sparse_patch(0x100, Bytes(8, 0), {literal(6, {1, 2}), dynamic(0, "n", ModValueEncoding::U8)}));
            // 2 + 300 = 302 does not fit in a byte, so this patch fails at n. The unknown option
            // zz in its second field would fail too, but the expected report names n alone.
            p.patches.push_back(sparse_patch(0x200, Bytes(8, 0),
                                             {dynamic(0, "n", ModValueEncoding::U8, 300), dynamic(1, "zz", ModValueEncoding::U8)}));
        })
        .into(m);
    const ModResolution plan = m.resolve("G", "", "");
    EXPECT_EQ(joined(plan.errors), "p/f: could not encode sparse field option n\n");
    // The catalogue entry is edited in place and the same manager resolves again, now with just
    // the first patch. Resolution must therefore read the package afresh and keep nothing from the
    // failed plan.
    m.packages["p"]["1.0.0"].patches.pop_back();
    EXPECT_EQ(writes_of(m.resolve("G", "", "")), "256:0000000000000000> 0=02 6=0102 p\n");
}

TEST(Resolve, ReplaceFromWritesAndOmitWhenDefault)
{
    struct Row {
        const char* name;
        ModValueEncoding encoding;
        uint64_t offset;
        bool omit_when_default;
        const char* value;  // null: the default, "5"
        std::string writes;
    };
    // The replacement starts as a copy of the guard and the encoded value is laid over it: 300 is
    // 0x012c, so bytes 2 and 3 become 2c 01 and the other six stay. With omit_when_default the
    // value is compared with the option's default and not with the guard, which is why value 1
    // still gives a write that changes nothing.
    const std::vector<Row> rows = {
        {"u16le at offset 2", ModValueEncoding::U16le, 2, false, "300", "0:0180043ccdab8434>01802c01cdab8434 p\n"},
        {"LUI/ORI always at 0", ModValueEncoding::MipsLuiOriU32, 0, false, "1179700", "0:0180043ccdab8434>1200043c34008434 p\n"},
        {"omitted at the default", ModValueEncoding::U8, 0, true, nullptr, ""},
        {"default kept without omit_when_default", ModValueEncoding::U8, 0, false, nullptr, "0:0180043ccdab8434>0580043ccdab8434 p\n"},
        {"equal to the guard, omit_when_default: kept", ModValueEncoding::U8, 0, true, "1", "0:0180043ccdab8434>0180043ccdab8434 p\n"},
        {"equal to the guard otherwise: dropped", ModValueEncoding::U8, 0, false, "1", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModPackageManager m("/nonexistent");
        on_package("p")
            .integer("f", "n", "5", 0, INT64_MAX)
            .with([&](ModPackage& p) {
                // `replace` is passed empty because its bytes are built from the option n during
                // resolution.
                ModPatch x = full_patch(ModPatchTarget::MainExe, 0, kLuiOri, {});
                x.replace_from_option = "n";
                x.replace_from_encoding = row.encoding;
                x.replace_from_offset = row.offset;
                x.omit_when_default = row.omit_when_default;
                p.patches.push_back(x);
            })
            .into(m);
        // Without a stored value the option resolves to its default of 5, the case the
        // omit_when_default rows need.
        if (row.value) m.selections["p"].features["f"].values["n"] = row.value;
        const ModResolution plan = m.resolve("G", "", "");
        EXPECT_TRUE(plan.errors.empty()) << joined(plan.errors);
        EXPECT_EQ(writes_of(plan), row.writes);
    }

    ModPackageManager m("/nonexistent");
    on_package("p")
        .integer("f", "n", "5", 0, 999)
        .with([&](ModPackage& p) {
            ModPatch x = full_patch(ModPatchTarget::MainExe, 0, kLuiOri, {});
            x.replace_from_option = "n";
            // 56 is valid for the option, but 56 + 200 = 256 is one more than a byte can hold, so
            // the encoding fails and not the option check.
            x.replace_from_addend = 200;
            p.patches.push_back(x);
        })
        .into(m);
    m.selections["p"].features["f"].values["n"] = "56";
    EXPECT_EQ(joined(m.resolve("G", "", "").errors), "p/f: could not encode replace_from option n\n");
}

TEST(Resolve, PatchesAreChosenByConditionsAndPredicatesAndOrderedByTheirKeys)
{
    ModPackageManager m("/nonexistent");
    on_package("p")
        .choice("f", "mode", "a", {"a", "b"})
        .integer("f", "n", "7", 0, 99)
        .feature("g")
        .with([](ModPackage& p) {
            // The order keys do not follow the listing: 5, 1, 1, -1. Lower keys go first, and the
            // two patches with key 1 keep their listed order, so 0x20 comes before 0x30.
            p.patches.push_back(full_patch(ModPatchTarget::MainExe, 0x10, {0}, {5}, 5));
            p.patches.push_back(full_patch(ModPatchTarget::MainExe, 0x20, {0}, {1}, 1));
            p.patches.push_back(full_patch(ModPatchTarget::MainExe, 0x30, {0}, {2}, 1));
            p.patches.push_back(full_patch(ModPatchTarget::MainExe, 0x40, {0}, {3}, -1));
            // The order key is 0, so once mode is b this write belongs between key -1 at 0x40 and
            // key 1 at 0x20.
            ModPatch cond = full_patch(ModPatchTarget::MainExe, 0x50, {0}, {4});
            cond.conditions = {{"mode", "b"}};
            p.patches.push_back(cond);
            // Feature g is not on, so address 0x60 (96) must not appear in either result.
            ModPatch off = full_patch(ModPatchTarget::MainExe, 0x60, {0}, {6});
            off.feature = "g";
            p.patches.push_back(off);
            ModPatch unchanged = full_patch(ModPatchTarget::MainExe, 0x70, {9}, {9}, 9);  // kept although it changes nothing
            p.patches.push_back(unchanged);
        })
        .into(m);
    // The locations are printed in decimal: 64, 32, 48, 16 and 112 are 0x40, 0x20, 0x30, 0x10 and
    // 0x70, with the keys -1, 1, 1, 5 and 9.
    EXPECT_EQ(writes_of(m.resolve("G", "", "")),
              "64:00>03 p\n32:00>01 p\n48:00>02 p\n16:00>05 p\n112:09>09 p\n");
    m.selections["p"].features["f"].values["mode"] = "b";
    EXPECT_EQ(writes_of(m.resolve("G", "", "")),
              "64:00>03 p\n80:00>04 p\n32:00>01 p\n48:00>02 p\n16:00>05 p\n112:09>09 p\n");

    // Integer predicates: every operator, and a value that is not canonical fails all of them.
    const std::vector<std::pair<ModIntegerPredicateOp, const char*>> ops = {
        {ModIntegerPredicateOp::Eq, "eq"}, {ModIntegerPredicateOp::Ne, "ne"}, {ModIntegerPredicateOp::Lt, "lt"},
        {ModIntegerPredicateOp::Le, "le"}, {ModIntegerPredicateOp::Gt, "gt"}, {ModIntegerPredicateOp::Ge, "ge"}};
    ModPackageManager q("/nonexistent");
    on_package("p")
        .integer("f", "n", "7", 0, 99)
        .with([&](ModPackage& p) {
            // Each operator's patch writes to the address equal to its index in `ops`, so the
            // addresses in the result name the operators that held: 0, 3 and 5 are eq, le and ge.
            uint64_t at = 0;
            for (const auto& [op, name] : ops) {
                ModPatch x = full_patch(ModPatchTarget::MainExe, at++, {0}, {1});
                x.has_when_integer = true;
                x.when_integer_option = "n";
                x.when_integer_op = op;
                x.when_integer_value = 7;
                p.patches.push_back(x);
            }
        })
        .into(q);
    EXPECT_EQ(writes_of(q.resolve("G", "", "")), "0:00>01 p\n3:00>01 p\n5:00>01 p\n") << "7 eq, le, ge 7";
    q.selections["p"].features["f"].values["n"] = "8";
    EXPECT_EQ(writes_of(q.resolve("G", "", "")), "1:00>01 p\n4:00>01 p\n5:00>01 p\n") << "8 ne, gt, ge 7";
    q.selections["p"].features["f"].values["n"] = "007";
    const ModResolution plan = q.resolve("G", "", "");
    EXPECT_EQ(joined(plan.errors), "p/f: invalid value for n\n") << "the value itself is refused as well";
    // As an integer option "007" is refused before the predicates can be judged by the result.
    // Turning the option into a choice that lists "007" makes the stored value valid, so the
    // predicate's own reading of it is tested alone. Even ne must not hold.
    q.packages["p"]["1.0.0"].options[0].type = ModOptionType::Choice;
    q.packages["p"]["1.0.0"].options[0].choices = {{"007", ""}, {"7", ""}};
    const ModResolution choice = q.resolve("G", "", "");
    EXPECT_TRUE(choice.ok) << joined(choice.errors);
    EXPECT_EQ(writes_of(choice), "") << "007 is not canonical, so no operator holds";
}

TEST(Resolve, OverlaysAreReadAndHashedAgain)
{
    qtest::TempDir dir;
    const std::string payload = "overlay bytes";
    qtest::write_file(dir.file("o.bin"), payload);
    ModPackageManager m("/nonexistent");
    on_package("p")
        .feature("g")
        .with([&](ModPackage& p) {
            ModOverlay y;
            y.feature = "f";
            y.target = ModPatchTarget::DiscUser;
            y.offset = 0x9300;
            y.file = dir.file("o.bin");
            y.size = payload.size();
            // Size and hash are those recorded for the payload as it is now. Resolution reads the
            // file again and compares, which the changed file further down relies on.
            y.sha256 = fingerprint_text(payload);
            y.order = 2;
            p.overlays.push_back(y);
            // Listed after the overlay with key 2 but carrying key 1, so it has to come first in
            // the plan.
            ModOverlay first = y;
            first.offset = 0x100;
            first.order = 1;
            p.overlays.push_back(first);
            // Applies only while p/g is on. That feature is off at first, so this overlay is left
            // out of the first plan.
            ModOverlay gated = y;
            gated.offset = 0x200;
            gated.has_when_feature = true;
            gated.when_feature_package = "p";
            gated.when_feature_feature = "g";
            p.overlays.push_back(gated);
            // The opposite condition: it applies while the named feature is off. The package
            // absent is not in the catalogue at all.
            ModOverlay unless = gated;
            unless.offset = 0x300;
            unless.when_feature_enabled = false;
            unless.when_feature_package = "absent";
            p.overlays.push_back(unless);
        })
        .into(m);
    ModResolution plan = m.resolve("G", "", "");
    ASSERT_TRUE(plan.ok) << joined(plan.errors);
    ASSERT_EQ(plan.overlays.size(), 3u);
    EXPECT_EQ(plan.overlays[0].offset, 0x100u);
    EXPECT_EQ(plan.overlays[1].offset, 0x9300u);
    EXPECT_EQ(plan.overlays[2].offset, 0x300u) << "an inactive package's feature counts as off";
    EXPECT_EQ(std::string(plan.overlays[0].payload.begin(), plan.overlays[0].payload.end()), payload);

    enable(m, "p", "g");
    // Switching on p/g admits the gated overlay as the fourth; the one conditioned on absent is
    // not affected.
    EXPECT_EQ(m.resolve("G", "", "").overlays.size(), 4u);

    qtest::write_file(dir.file("o.bin"), "overlay bytez");  // same size, other content
    plan = m.resolve("G", "", "");
    // g is still on, so four overlays use this file and each reports the change. Checking the size
    // alone would miss it, as both texts have 13 bytes.
    EXPECT_EQ(joined(plan.errors), "p/f: overlay payload changed after installation\n"
                                       "p/f: overlay payload changed after installation\n"
                                       "p/f: overlay payload changed after installation\n"
                                       "p/f: overlay payload changed after installation\n");
    expect_only_reports(plan);
    std::filesystem::remove(dir.file("o.bin"));
    EXPECT_EQ(m.resolve("G", "", "").errors.at(0), "p/f: cannot open " + dir.file("o.bin"));
}

TEST(Resolve, PluginsAndBuiltInResolvers)
{
    // Plug-ins and resolvers live in registries shared by the whole process, so they are emptied
    // before and after, to keep one test's entries from reaching another.
    mod_clear_plugins_for_tests();
    mod_clear_builtin_resolvers_for_tests();
    ASSERT_TRUE(mod_register_activation_plugin("have", [] {}));
    ASSERT_TRUE(mod_register_activation_plugin("second", [] {}));
    ModPackageManager m("/nonexistent");
    on_package("p")
        .with([](ModPackage& p) {
            // The fourth value is the order key: second is listed first with key 2, and have with
            // key 1 must come out in front of it.
            p.plugins.push_back({"f", "second", {}, 2});
            p.plugins.push_back({"f", "have", {}, 1});
        })
        .into(m);
    ModResolution plan = m.resolve("G", "", "");
    ASSERT_TRUE(plan.ok) << joined(plan.errors);
    ASSERT_EQ(plan.plugins.size(), 2u);
    EXPECT_EQ(plan.plugins[0].id, "have");
    // The id is well formed but was never registered. The plan fails; the plug-in is not dropped
    // with the rest kept.
    m.packages["p"]["1.0.0"].plugins.push_back({"f", "missing", {}, 0});
    EXPECT_EQ(joined(m.resolve("G", "", "").errors), "p/f: trusted plugin is unavailable: missing\n");

    struct Row {
        const char* name;
        ModBuiltinResolverFn fn;
        std::string errors;
        std::string writes;
    };
    // The location 0x80010000 is 2147549184 in the expected text. The malformed writes below are
    // made from this one by spoiling one property at a time.
    const Write good{ModPatchTarget::MainExe, 0x80010000, {1, 2}, {3, 4}, {}, "r", "f"};
    const std::vector<Row> rows = {
        {"writes", [&](auto&, auto&, auto&, auto& w, auto&) { w.push_back(good); return true; }, "",
         "2147549184:0102>0304 r\n"},
        {"fails silently", [](auto&, auto&, auto&, auto&, auto&) { return false; }, "r: built-in resolver failed\n", ""},
        {"fails with its own text",
         [](auto&, auto&, auto&, auto&, auto& e) { e.push_back("r: no such level"); return false; }, "r: no such level\n", ""},
        {"throws a standard exception",
         [](auto&, auto&, auto&, auto&, auto&) -> bool { throw std::runtime_error("boom"); },
         "r: built-in resolver failed: boom\n", ""},
        {"throws something else", [](auto&, auto&, auto&, auto&, auto&) -> bool { throw 42; },
         "r: built-in resolver failed\n", ""},
        {"emits malformed writes",
         [&](auto&, auto&, auto&, auto& w, auto&) {
             // The six bad shapes are an empty guard, a replacement shorter than the guard, both a
             // replacement and fields, fields in falling offset order, a field covering bytes 1 to
             // 2 of a two-byte guard, and a field without bytes. Each gives one error, and the
             // correct write added last does not save the plan.
             Write empty_guard = good;
             empty_guard.expected.clear();
             Write short_replace = good;
             short_replace.replace = {1};
             Write both = good;
             both.fields = {{0, {9}}};
             Write unordered = good;
             unordered.replace.clear();
             unordered.fields = {{1, {9}}, {0, {8}}};
             Write outside = unordered;
             outside.fields = {{1, {9, 9}}};
             Write empty_field = unordered;
             empty_field.fields = {{0, {}}};
             w.insert(w.end(), {empty_guard, short_replace, both, unordered, outside, empty_field, good});
             return true;
         },
         "r/f: resolver emitted invalid write\nr/f: resolver emitted invalid write\n"
                                   "r/f: resolver emitted invalid write\nr/f: resolver emitted invalid write\n"
                                   "r/f: resolver emitted invalid write\nr/f: resolver emitted invalid write\n",
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        mod_clear_builtin_resolvers_for_tests();
        ASSERT_TRUE(mod_register_builtin_resolver("lvl", row.fn));
        ModPackageManager q("/nonexistent");
        // Its patches stand aside for the resolver.
        on_package("r")
            .with([](ModPackage& p) {
                p.resolver = "builtin:lvl";
                // This patch would print as "0:00>01 r". It is missing from every expected result,
                // including the row that succeeds.
                p.patches.push_back(full_patch(ModPatchTarget::MainExe, 0, {0}, {1}));
            })
            .into(q);
        const ModResolution r = q.resolve("G", "", "");
        EXPECT_EQ(joined(r.errors), row.errors);
        EXPECT_EQ(writes_of(r), row.writes);
    }
    // The context shows every active package and the effective selections.
    mod_clear_builtin_resolvers_for_tests();
    // The resolver below writes to this local by reference, so it must be unregistered before the
    // test ends, as the last lines do.
    std::string seen;
    ASSERT_TRUE(mod_register_builtin_resolver("lvl", [&](const ModPackage& p, const ModSelection&,
                                                          const ModBuiltinResolverContext& c, auto&, auto&) {
        for (const auto& [id, pkg] : c.active_packages) seen += id + "@" + pkg->version + " ";
        seen += std::to_string(c.selections.count(p.id));
        return true;
    }));
    ModPackageManager q("/nonexistent");
    on_package("r").with([](ModPackage& p) { p.resolver = "builtin:lvl"; }).into(q);
    on_package("s", "2.0.0").into(q);
    // r was already on by default. This stores an explicit selection, and the resolver then finds
    // one entry under its own id.
    enable(q, "r", "f");
    EXPECT_TRUE(q.resolve("G", "", "").ok);
    EXPECT_EQ(seen, "r@1.0.0 s@2.0.0 1");
    mod_clear_plugins_for_tests();
    mod_clear_builtin_resolvers_for_tests();
}

TEST(Resolve, ResourcesOfFeaturesThatAreOn)
{
    qtest::TempDir dir;
    qtest::write_file(dir.file("donor.bin"), "abc");
    ModPackageManager m("/nonexistent");
    on_package("p")
        .feature("g")
        .with([&](ModPackage& p) {
            ModResource plain;
            plain.feature = "f";
            plain.id = "tex";
            plain.format = "folder";
            // Giving a size and a hash makes this a file whose content is loaded and checked,
            // where plain is passed on as a path.
            ModResource media = plain;
            media.id = "rom";
            media.format = "file";
            media.size = 3;
            media.sha256 = fingerprint_text(std::string("abc"));
            ModResource required = plain;
            required.id = "need";
            required.required = true;
            // Required, never given a path, and belonging to the feature that is off, so it must
            // be neither reported nor included in the plan.
            ModResource off = required;
            off.feature = "g";
            p.resources = {plain, media, required, off};
        })
        .into(m);
    m.selections["p"].features["f"].resources = {{"tex", "/textures"}, {"rom", dir.file("donor.bin")}};
    ModResolution plan = m.resolve("G", "", "");
    EXPECT_EQ(joined(plan.errors), "p/f: required resource not selected: need\n")
        << "the required resource of the feature that is off is not reported";

    m.selections["p"].features["f"].resources["need"] = "/needed";
    plan = m.resolve("G", "", "");
    ASSERT_TRUE(plan.ok) << joined(plan.errors);
    // The three resources of f, in the order in which the package lists them.
    ASSERT_EQ(plan.resources.size(), 3u);
    EXPECT_EQ(plan.resources[0].path, "/textures");
    EXPECT_FALSE(plan.resources[0].media);
    ASSERT_TRUE(plan.resources[1].media);
    EXPECT_EQ(plan.resources[1].media->size(), 3u);
    // With media the fingerprint does not depend on where the file lies.
    std::filesystem::copy_file(dir.file("donor.bin"), dir.file("elsewhere.bin"));
    m.selections["p"].features["f"].resources["rom"] = dir.file("elsewhere.bin");
    EXPECT_EQ(m.resolve("G", "", "").fingerprint, plan.fingerprint);
    // tex has no loaded content, so its path is what identifies it, and another path must change
    // the fingerprint.
    m.selections["p"].features["f"].resources["tex"] = "/other";
    EXPECT_NE(m.resolve("G", "", "").fingerprint, plan.fingerprint);

    // The new content also has three bytes, so the size still fits and the hash alone reveals the
    // change.
    qtest::write_file(dir.file("elsewhere.bin"), "abd");
    EXPECT_EQ(joined(m.resolve("G", "", "").errors), "p/f: rom: donor SHA-256 does not match\n");

    // Packages with a preparer contribute no resources when asked (and miss none).
    m.packages["p"]["1.0.0"].prepare = "prep";
    // The required resource is now missing and rom still points to the file with the wrong hash.
    // The plan succeeds all the same, because with the last argument true this package's resources
    // are passed over entirely.
    m.selections["p"].features["f"].resources.erase("need");
    plan = m.resolve("G", "", "", true);
    EXPECT_TRUE(plan.ok) << joined(plan.errors);
    EXPECT_TRUE(plan.resources.empty());
}

TEST(Resolve, DerivedDiscsOfLegacyPackagesAndTheirLimit)
{
    ModPackageManager m("/nonexistent");
    auto legacy_with_disc = [&](const std::string& id) {
        PackageBuilder(id, "1.0.0")
            .legacy()
            .target()
            .choice("legacy", "lang", "en", {"en", "fr"})
            .with([&](ModPackage& p) {
                // The same object is added twice: first without conditions and with size 1000,
                // then with lang = fr and size 2000. The size tells which entry was chosen.
                ModDerivedDisc d;
                d.patch = "/pkg/" + id + ".xdelta";
                d.patch_sha256 = std::string(64, 'a');
                d.output_size = 1000;
                d.output_sha256 = std::string(64, 'b');
                p.derived_discs.push_back(d);
                d.conditions = {{"lang", "fr"}};
                d.output_size = 2000;
                p.derived_discs.push_back(d);
            })
            .into(m);
        m.selections[id].enabled = true;
    };
    legacy_with_disc("c");
    ModResolution plan = m.resolve("G", "", "");
    ASSERT_TRUE(plan.ok) << joined(plan.errors);
    // lang is at its default en, so the conditional disc does not apply and one provider remains.
    ASSERT_EQ(plan.derived_discs.size(), 1u);
    EXPECT_EQ(plan.derived_discs[0].output_size, 1000u);
    EXPECT_EQ(plan.derived_discs[0].package_id, "c");

    legacy_with_disc("a");
    legacy_with_disc("b");
    // The dependency puts c in front of a in the plan, and the message lists the providers in that
    // order: c, a, b and not a, b, c.
    m.packages["a"]["1.0.0"].dependencies.push_back({"c", "*"});
    plan = m.resolve("G", "", "");
    EXPECT_EQ(joined(plan.errors), "more than one derived-disc provider is active: c, a, b\n");
    expect_only_reports(plan);
}

TEST(Resolve, WritesMergeFirstComeAndCollisionsNameBothClaims)
{
    struct Row {
        const char* name;
        std::vector<Write> second;  // package "b" (after "a", which writes `first`)
        std::string errors;
        std::string code;  // of the one diagnostic, when there is one
        size_t writes;     // in the plan when it is ok
    };
    // Neighbouring bytes differ and follow the address: 0x9300 holds 0x10 and 0x9302 holds 0x12. A
    // guard that starts at another address agrees only if it is lined up correctly.
    const Bytes guard8 = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    // The first claim replaces two bytes of the executable. The second guards eight disc bytes but
    // owns only the one at 0x9300, which leaves room for other claims on the same guard.
    const std::vector<Write> first = {
        {ModPatchTarget::MainExe, 0x80010000, {0x00, 0x01}, {0xa0, 0xa1}, {}, "a", "f"},
        {ModPatchTarget::DiscRaw, 0x9300, guard8, {}, {{0, {0xee}}}, "a", "f"},
    };
    // Reported ranges exclude their end. In the second row the bytes at 0x80010000 are b0 against
    // a0, while the next byte is a1 in both, so the range is one byte long. In the guard row b
    // expects 0x99 at 0x9300 where a expects 0x10, although b changes only 0x92ff. An identical
    // full write is stored once (2 writes); sparse writes that merely agree on a byte are both
    // kept (3).
    const std::vector<Row> rows = {
        {"the same full write from another package", {from_b(first[0])}, "", "", 2},
        {"different first byte",
         {{ModPatchTarget::MainExe, 0x80010000, {0x00, 0x01}, {0xb0, 0xa1}, {}, "b", "f"}},
         "b/f collides at main_exe:0x80010000-0x80010001 with a/f\n", "main_exe:0x80010000-0x80010001", 0},
        {"another target never meets",
         {{ModPatchTarget::DiscUser, 0x80010000, {0x00, 0x01}, {0xb0, 0xb1}, {}, "b", "f"}}, "", "", 3},
        {"guards disagree where owned bytes do not overlap",
         {{ModPatchTarget::DiscRaw, 0x92ff, {0x0f, 0x99}, {}, {{0, {0x00}}}, "b", "f"}},
         "b/f has an incompatible guard at disc_raw:0x9300-0x9301 with a/f\n", "disc_raw:0x9300-0x9301", 0},
        {"sparse writes on one guard touching different bytes",
         {{ModPatchTarget::DiscRaw, 0x9300, guard8, {}, {{3, {0x01}}, {5, {0x02}}}, "b", "f"}}, "", "", 3},
        {"sparse writes putting the same value on one byte",
         {{ModPatchTarget::DiscRaw, 0x9300, guard8, {}, {{0, {0xee}}, {1, {0x01}}}, "b", "f"}}, "", "", 3},
        {"sparse writes putting different values on one byte",
         {{ModPatchTarget::DiscRaw, 0x9302, {0x12, 0x13}, {0x12, 0x13}, {}, "b", "f"},
          {ModPatchTarget::DiscRaw, 0x9300, guard8, {}, {{0, {0xef}}}, "b", "g"}},
         "b/g collides at disc_raw:0x9300-0x9301 with a/f\n", "disc_raw:0x9300-0x9301", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModPackageManager m("/nonexistent");
        // Each package's writes come from a resolver so that any shape can be claimed.
        mod_clear_builtin_resolvers_for_tests();
        ASSERT_TRUE(mod_register_builtin_resolver("w", [&](const ModPackage& p, auto&, auto&, auto& writes, auto&) {
            // One resolver serves both packages and chooses the claims by package id. It captures
            // `row` and `first` by reference, so it is registered anew for each row and removed
            // after the loop.
            const std::vector<Write>& mine = p.id == "a" ? first : row.second;
            writes.insert(writes.end(), mine.begin(), mine.end());
            return true;
        }));
        on_package("a").with([](ModPackage& p) { p.resolver = "builtin:w"; }).into(m);
        // b has the second feature g so that the last row can tell the colliding claim, b/g, from
        // the harmless one of b/f before it.
        on_package("b").feature("g", true).with([](ModPackage& p) { p.resolver = "builtin:w"; }).into(m);
        const ModResolution plan = m.resolve("G", "", "");
        EXPECT_EQ(joined(plan.errors), row.errors);
        if (row.errors.empty()) {
            EXPECT_EQ(plan.writes.size(), row.writes);
            // a comes before b in id order, so its claim is the one kept when both make the same
            // write.
            EXPECT_EQ(plan.writes[0].package_id, "a");
        } else {
            ASSERT_EQ(plan.diagnostics.size(), 1u);
            const ModResolution::Diagnostic& d = plan.diagnostics[0];
            EXPECT_EQ(d.message, plan.errors[0]);
            EXPECT_EQ(d.code, row.code);
            // The message starts with the claiming package and feature, three characters such as
            // "b/f", so the four id fields of the diagnostic are checked against the text itself.
            EXPECT_EQ(d.package_id + "/" + d.feature_id + " " + d.other_package_id + "/" + d.other_feature_id,
                      plan.errors[0].substr(0, 3) + " a/f");
            expect_only_reports(plan);
        }
    }
    mod_clear_builtin_resolvers_for_tests();
}

TEST(Resolve, OverlaysAndPluginsMergeFirstCome)
{
    qtest::TempDir dir;
    struct Row {
        const char* name;
        std::string second_payload;
        uint64_t second_offset;
        std::string errors;
        size_t overlays;
    };
    // Package a writes 0xa0 0xa1 at disc_user 0x10 and places "XYZ" at 0x20.
    const std::vector<Row> rows = {
        {"over a write with its bytes", std::string("\xa0\xa1", 2), 0x10, "", 2},
        {"over a write with another byte", std::string("\xa0\xa2", 2), 0x10,
         "b/f collides at disc_user:0x11-0x12 with a/f\n", 0},
        {"the same overlay again", "XYZ", 0x20, "", 1},
        {"overlapping with the same bytes", "YZ", 0x21, "", 2},
        {"overlapping with other bytes", "YQ", 0x21, "b/f collides at disc_user:0x22-0x23 with a/f\n", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The files are written again for every row, since b's payload changes and resolution
        // reads it from disk.
        qtest::write_file(dir.file("a.bin"), "XYZ");
        qtest::write_file(dir.file("b.bin"), row.second_payload);
        auto overlay = [&](const std::string& file, uint64_t offset, const std::string& bytes) {
            ModOverlay y;
            y.feature = "f";
            y.target = ModPatchTarget::DiscUser;
            y.offset = offset;
            y.file = dir.file(file);
            // Size and hash are taken from the bytes passed in, which must be what the file holds;
            // otherwise the changed-payload error would hide the collision.
            y.size = bytes.size();
            y.sha256 = fingerprint_text(bytes);
            return y;
        };
        ModPackageManager m("/nonexistent");
        on_package("a")
            .with([&](ModPackage& p) {
                // The guard here is 00 00, but b's overlay is compared with the replacement a0 a1,
                // the bytes that a leaves behind.
                p.patches.push_back(full_patch(ModPatchTarget::DiscUser, 0x10, {0, 0}, {0xa0, 0xa1}));
                p.overlays.push_back(overlay("a.bin", 0x20, "XYZ"));
            })
            .into(m);
        on_package("b")
            .with([&](ModPackage& p) { p.overlays.push_back(overlay("b.bin", row.second_offset, row.second_payload)); })
            .into(m);
        const ModResolution plan = m.resolve("G", "", "");
        EXPECT_EQ(joined(plan.errors), row.errors);
        EXPECT_EQ(plan.overlays.size(), row.overlays);
        if (!row.errors.empty()) {
            ASSERT_EQ(plan.diagnostics.size(), 1u);
            EXPECT_EQ(plan.diagnostics[0].other_package_id, "a");
        }
    }

    // Plug-ins: once per id; the same feature listing it twice is one claim,
    // two features of one package are two.
    mod_clear_plugins_for_tests();
    ASSERT_TRUE(mod_register_activation_plugin("fps", [] {}));
    ModPackageManager m("/nonexistent");
    on_package("p").feature("g", true).with([](ModPackage& p) { p.plugins = {{"f", "fps", {}, 0}, {"f", "fps", {}, 0}}; }).into(m);
    ModResolution plan = m.resolve("G", "", "");
    ASSERT_TRUE(plan.ok) << joined(plan.errors);
    EXPECT_EQ(plan.plugins.size(), 1u);
    // The plug-in is now claimed by p/f and p/g. Both belong to one package, yet the claim counts
    // per feature, so this is a collision.
    m.packages["p"]["1.0.0"].plugins.push_back({"g", "fps", {}, 0});
    plan = m.resolve("G", "", "");
    EXPECT_EQ(joined(plan.errors), "p/g collides at plugin:fps with p/f\n");
    ASSERT_EQ(plan.diagnostics.size(), 1u);
    EXPECT_EQ(plan.diagnostics[0].code, "plugin:fps");
    expect_only_reports(plan);
    mod_clear_plugins_for_tests();
}
