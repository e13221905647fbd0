// The plan text whose SHA-256 names a mod plan: one exact line per kind of
// entry, the package and option lines, the escapes that keep a value from
// forging a line, and the byte names of messages. Every expected text is also
// hashed by Python's hashlib, so the fingerprint is checked against an
// independent SHA-256.
#include "mods/mod_helpers.h"
#include "mods/mod_plan.h"

#include "tests/kit/paths.h"
#include "tests/mods/catalogue_builder.h"

#include <functional>

#include <gtest/gtest.h>

using namespace QuarrinV4;
using modtest::PackageBuilder;

namespace {

using Write = ModResolution::Write;

std::string python_sha256(const std::string& text)
{
    qtest::TempDir dir;
    qtest::write_file(dir.file("text"), text);
    const qtest::RunResult r = qtest::run_program(
        "/usr/bin/python3",
        {"-c", "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())", dir.file("text")});
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output.substr(0, r.output.find('\n'));
}

const std::string kSha(64, 'a');
const std::string kOther(64, 'b');

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) { return b; }

ModResolution::Resource resource(const std::string& path)
{
    return {"p", "f", "r", path, "file", "", nullptr};
}

struct TextCase {
    const char* name;
    std::function<void(ModResolution&)> fill;
    std::string expected;  // the lines after "source_disc=\n"
};

}  // namespace

TEST(PlanText, OneLineForEachKindOfEntryAndItsSha256)
{
    const std::vector<TextCase> cases = {
        {"full main_exe write",
         [](ModResolution& p) {
             p.writes.push_back({ModPatchTarget::MainExe, 0x80012340, bytes({0x00, 0x10}), bytes({0x01, 0x00}), {},
                                 "sample.mod", "fast"});
         },
         "main_exe@80012340:0010>0100:sample.mod:fast\n"},
        {"sparse main_exe write",
         [](ModResolution& p) {
             p.writes.push_back({ModPatchTarget::MainExe, 0x80012340,
                                 bytes({0x3c, 0x04, 0x80, 0x01, 0x34, 0x84, 0xab, 0xcd}),
                                 {},
                                 {{0, bytes({0x12, 0x34})}, {4, bytes({0x56, 0x78})}},
                                 "sample.mod",
                                 "speed"});
         },
         "sparse_main_exe@80012340:guard=3c0480013484abcd:owned=0=1234,4=5678,:sample.mod:speed\n"},
        {"disc_raw write",
         [](ModResolution& p) {
             p.writes.push_back({ModPatchTarget::DiscRaw, 0x9300, bytes({0x0a}), bytes({0xf0}), {}, "p", "f"});
         },
         "disc_raw@9300:0a>f0:p:f\n"},
        {"sparse disc_user write at 0",
         [](ModResolution& p) {
             p.writes.push_back({ModPatchTarget::DiscUser, 0, bytes({0, 0}), {}, {{1, bytes({0xff})}}, "p", "f"});
         },
         "sparse_disc_user@0:guard=0000:owned=1=ff,:p:f\n"},
        {"disc_user overlay without expected_sha256",
         [](ModResolution& p) { p.overlays.push_back({ModPatchTarget::DiscUser, 0x9300, {1, 2}, kSha, "", "p", "f"}); },
         "disc_user_overlay@9300:" + kSha + "::p:f\n"},
        {"disc_raw overlay with expected_sha256",
         [](ModResolution& p) { p.overlays.push_back({ModPatchTarget::DiscRaw, 0x10, {1}, kSha, kOther, "p", "f"}); },
         "disc_raw_overlay@10:" + kSha + ":" + kOther + ":p:f\n"},
        {"derived disc (the patch path is not part of it)",
         [](ModResolution& p) { p.derived_discs.push_back({"vcdiff", "/pkg/d.xdelta", kSha, 1234, kOther, "p"}); },
         "derived_disc:vcdiff:" + kSha + ":1234:" + kOther + ":p\n"},
        {"plug-in", [](ModResolution& p) { p.plugins.push_back({"sample.fps", "p", "f"}); },
         "plugin:sample.fps:p:f\n"},
        {"resource without media", [](ModResolution& p) { p.resources.push_back(resource("/data/rom.bin")); },
         "resource:p:f:r=/data/rom.bin\n"},
        {"resource with media (where the file lies does not count)",
         [](ModResolution& p) {
             ModResolution::Resource r = resource("/anywhere/rom.z64");
             r.format = "n64-rom";
             r.sha256 = kSha;
             r.media = std::make_shared<const std::vector<uint8_t>>(3, 0);
             p.resources.push_back(r);
         },
         "resource:p:f:r=n64-rom:3:" + kSha + "\n"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        ModResolution plan;
        c.fill(plan);
        const std::string text = mod_plan_text(plan, "");
        EXPECT_EQ(text, "source_disc=\n" + c.expected);
        EXPECT_EQ(fingerprint_text(text), python_sha256("source_disc=\n" + c.expected));
    }
}

TEST(PlanText, TheEmptyPlanIsTheSourceDiscLineAlone)
{
    ModResolution plan;
    EXPECT_FALSE(plan.ok);
    EXPECT_TRUE(plan.fingerprint.empty());
    EXPECT_EQ(mod_plan_text(plan, ""), "source_disc=\n");
    EXPECT_EQ(fingerprint_text(mod_plan_text(plan, "")), python_sha256("source_disc=\n"));
    EXPECT_EQ(mod_plan_text(plan, kSha), "source_disc=" + kSha + "\n");
}

// Every feature is listed, on or off, each followed by its options with the
// stored value or the default; a legacy package's state and values are the
// package entry's own.
TEST(PlanText, PackagesListEveryFeatureAndOptionEnabledOrNot)
{
    const ModPackage sample = PackageBuilder("sample.mod", "1.2.0")
                                  .feature("fast", true)
                                  .feature("speed")
                                  .choice("fast", "mode", "x", {"x", "y"})
                                  .integer("speed", "level", "3", 0, 9)
                                  .integer("speed", "limit", "1", 0, 9)
                                  .get();
    const ModPackage old = PackageBuilder("old", "0.1.0").legacy().boolean("legacy", "o").get();
    ModResolution plan;
    plan.packages = {&sample, &old};
    plan.selections["sample.mod"].features["speed"].values["level"] = "9";  // stored while the feature is off
    plan.selections["old"].enabled = true;
    plan.selections["old"].values["o"] = "true";
    plan.plugins.push_back({"x", "sample.mod", "fast"});
    const std::string expected =
        "source_disc=d\n"
        "sample.mod@1.2.0\n"
        "feature:fast=enabled\n"
        "feature:fast:mode=x\n"
        "feature:speed=disabled\n"
        "feature:speed:level=9\n"
        "feature:speed:limit=1\n"
        "old@0.1.0\n"
        "feature:legacy=enabled\n"
        "feature:legacy:o=true\n"
        "plugin:x:sample.mod:fast\n";
    EXPECT_EQ(mod_plan_text(plan, "d"), expected);
    EXPECT_EQ(fingerprint_text(mod_plan_text(plan, "d")), python_sha256(expected));

    // A decided-off default feature and a changed value of a disabled feature both show.
    plan.selections["sample.mod"].features["fast"].enabled_set = true;
    plan.selections["sample.mod"].features["speed"].values["level"] = "8";
    const std::string changed = mod_plan_text(plan, "d");
    EXPECT_NE(changed.find("feature:fast=disabled\n"), std::string::npos);
    EXPECT_NE(changed.find("feature:speed:level=8\n"), std::string::npos);
}

// Option values, resource paths and versions may hold any byte (a Linux file
// name can hold a line feed). Written as they are, one plan's value could
// spell another plan's lines and both would share one fingerprint.
TEST(PlanText, LineBreaksAndBackslashesInFreeTextAreEscaped)
{
    struct Row {
        const char* name;
        std::string path;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"line feed", "/a\nresource:p:f:s=/b", "resource:p:f:r=/a\\nresource:p:f:s=/b\n"},
        {"carriage return", "/a\rb", "resource:p:f:r=/a\\rb\n"},
        {"backslash", "C:\\mods\\n.bin", "resource:p:f:r=C:\\\\mods\\\\n.bin\n"},
        {"plain", "/mods/a b:c.bin", "resource:p:f:r=/mods/a b:c.bin\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModResolution plan;
        plan.resources.push_back(resource(row.path));
        EXPECT_EQ(mod_plan_text(plan, ""), "source_disc=\n" + row.line);
    }

    // The forged pair: one resource whose path holds a second resource line,
    // against two resources.
    ModResolution forged, two;
    forged.resources.push_back(resource("/a\nresource:p:f:s=/b"));
    two.resources.push_back(resource("/a"));
    two.resources.push_back(resource("/b"));
    two.resources.back().id = "s";
    EXPECT_NE(fingerprint_text(mod_plan_text(forged, "")), fingerprint_text(mod_plan_text(two, "")));

    // Option values and versions likewise.
    const ModPackage pkg = PackageBuilder("p", "1.0.0-a\nfeature:f=enabled").feature("f").choice("f", "o", "x", {"x"}).get();
    ModResolution plan;
    plan.packages = {&pkg};
    plan.selections["p"].features["f"].values["o"] = "x\nfeature:f=enabled\\";
    EXPECT_EQ(mod_plan_text(plan, ""),
              "source_disc=\n"
              "p@1.0.0-a\\nfeature:f=enabled\n"
              "feature:f=disabled\n"
              "feature:f:o=x\\nfeature:f=enabled\\\\\n");
}

TEST(PlanText, ByteResourcesNameOneByte)
{
    EXPECT_EQ(byte_resource(ModPatchTarget::DiscUser, 0), "disc_user:0x0-0x1");
    EXPECT_EQ(byte_resource(ModPatchTarget::MainExe, 0x80010000), "main_exe:0x80010000-0x80010001");
    EXPECT_EQ(byte_resource(ModPatchTarget::DiscRaw, 0x92ff), "disc_raw:0x92ff-0x9300");
    EXPECT_EQ(byte_resource(ModPatchTarget::DiscRaw, UINT64_MAX), "disc_raw:0xffffffffffffffff-0x10000000000000000");
}
