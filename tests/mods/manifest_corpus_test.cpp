// The manifest corpus: tests/mods/manifests/<case>/ holds a manifest.toml,
// the payload files it needs, and "expected", which is either the reader's
// error line ("manifest.toml: <message>", "{dir}" standing for the case
// folder) or, for a manifest that reads, the record as printed below.
// "manifest.toml: <toml>" stands for an error of the TOML reader, whose
// wording is not ours to pin: only the prefix is compared.
#include "mods/mod_package_manager.h"

#include "tests/kit/paths.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace QuarrinV4;

namespace {

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty: it would match at each position and the
// loop would never end.
std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

std::string hex(const std::vector<uint8_t>& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        // The high half goes first and both digits are written even for small values, so 0x0A
        // becomes "0a" and byte boundaries stay readable.
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::string conditions(const ModConditions& c)
{
    std::string s = "{";
    // A length above 1 means that something already follows the brace, so the comma goes only
    // between entries: "{a=1,b=2}", and "{}" when there are none.
    for (const auto& [k, v] : c) s += (s.size() > 1 ? "," : "") + k + "=" + v;
    return s + "}";
}

const char* yes(bool b) { return b ? "true" : "false"; }

const char* target_word(ModPatchTarget t)
{
    // Whatever is neither MainExe nor DiscRaw prints as disc_user, so a new target needs its own
    // word here or the corpus could not tell the two apart.
    return t == ModPatchTarget::MainExe ? "main_exe" : t == ModPatchTarget::DiscRaw ? "disc_raw" : "disc_user";
}

const char* encoding_word(ModValueEncoding e)
{
    // Indexed by the enumerator's number with no range check. The words must stay in the enum's
    // order, and a new encoding needs its word at the matching place.
    static const char* words[] = {"u8", "u16le", "u32le", "mips_lui_ori_u32"};
    return words[(uint32_t)e];
}

// Every field of the record, one entry per line, in the record's order.
std::string print(const ModPackage& p)
{
    // The result is compared byte for byte with the "expected" files. Changing a label, a space or
    // the order of entries here means updating those files for the cases that read successfully.
    std::ostringstream o;
    o << "format_version " << p.format_version << "\nid " << p.id << "\nversion " << p.version << "\nname " << p.name
      << "\nauthor " << p.author << "\n";
    for (const ModAuthorLink& l : p.author_links) o << "author_link " << l.name << " " << l.url << "\n";
    o << "description " << p.description << "\nlicense " << p.license << "\nsource " << p.source_name << " | "
      << p.source_url << "\nresolver " << p.resolver << "\nprepare " << p.prepare << "\nsave_compatibility "
      << p.save_compatibility << "\nchannel " << mod_channel_name(p.channel) << "\norigin "
      << (p.origin == ModPackageOrigin::Installed ? "installed" : "bundled") << " overrides_bundled "
      << yes(p.overrides_bundled) << "\ndirectory " << p.directory.string() << "\n";
    // Lists print one line per element, so an empty list leaves no trace in the text and an
    // element that should not be there shows up as an extra line.
    for (const ModTarget& t : p.targets)
        o << "target " << t.game_id << " exe=" << t.exe_sha256 << " disc=" << t.disc_sha256 << "\n";
    for (const ModRequirement& d : p.dependencies) o << "dependency " << d.id << " " << d.version << "\n";
    for (const std::string& c : p.conflicts) o << "conflict " << c << "\n";
    for (const ModFeature& f : p.features)
        o << "feature " << f.id << " name=" << f.name << " author=" << f.author << " description=" << f.description
          << " group=" << f.group << " channel=" << mod_channel_name(f.channel) << " default_enabled="
          << yes(f.default_enabled) << " hidden=" << yes(f.hidden) << " legacy=" << yes(f.legacy) << "\n";
    for (const ModOption& x : p.options) {
        // Same rule as for the encodings: the position in the table is the enumerator's number.
        static const char* types[] = {"boolean", "choice", "integer"};
        o << "option " << x.feature << "/" << x.id << " label=" << x.label << " description=" << x.description
          << " group=" << x.group << " type=" << types[(uint32_t)x.type] << " default=" << x.default_value
          << " min=" << x.min << " max=" << x.max << " step=" << x.step << " choices=";
        // Each choice ends with a semicolon, the last one included, as in "fast:Fast;slow:Slow;".
        // An option without choices prints nothing after "choices=".
        for (const ModChoice& c : x.choices) o << c.value << ":" << c.label << ";";
        o << " disabled_by=" << x.disabled_by << "\n";
    }
    for (const ModConstraint& c : p.constraints) {
        o << "constraint " << c.feature << " "
          << (c.kind == ModConstraintKind::OrderedInteger ? "ordered_integer" : "requires_feature") << " "
          << (c.direction == ModOrderDirection::Nondecreasing ? "nondecreasing" : "nonincreasing") << " options=";
        for (const std::string& id : c.options) o << id << ";";
        // Both kinds of constraint go through the same entry, so a value left in the fields of the
        // other kind is visible in the comparison.
        o << " requires=" << c.requires_feature << "/" << c.requires_option << "=" << c.requires_value << "\n";
    }
    for (const ModFeatureRequirement& r : p.requirements)
        o << "requirement " << r.feature << " -> " << r.package << " " << r.version << " " << r.requires_feature << " "
          << conditions(r.conditions) << "\n";
    for (const ModPatch& x : p.patches) {
        o << "patch " << x.feature << " " << target_word(x.target) << " location=" << x.location
          << " expected=" << hex(x.expected) << " replace=" << hex(x.replace) << " replace_from=" << x.replace_from_option
          << ":" << encoding_word(x.replace_from_encoding) << ":" << x.replace_from_offset << ":" << x.replace_from_addend
          << " omit_when_default=" << yes(x.omit_when_default) << " when=" << x.when_option << "=" << x.when_value
          << " conditions=" << conditions(x.conditions) << " when_integer=";
        // The flag decides whether the condition exists. Without it the entry stays blank after
        // "when_integer=", which keeps "no condition" distinct from a comparison with 0.
        if (x.has_when_integer) {
            static const char* ops[] = {"eq", "ne", "lt", "le", "gt", "ge"};
            o << x.when_integer_option << ":" << ops[(uint32_t)x.when_integer_op] << ":" << x.when_integer_value;
        }
        o << " fields=";
        // A field at offset 4 with the replacement byte 0x0A, option "n", encoding u8 and addend 1
        // prints as "4:0a:n:u8:1;".
        for (const ModPatchField& f : x.fields)
            o << f.offset << ":" << hex(f.replace) << ":" << f.option << ":" << encoding_word(f.encoding) << ":" << f.addend
              << ";";
        o << " order=" << x.order << "\n";
    }
    for (const ModOverlay& x : p.overlays) {
        o << "overlay " << x.feature << " " << target_word(x.target) << " offset=" << x.offset << " file="
          << x.file.string() << " sha256=" << x.sha256 << " expected_sha256=" << x.expected_sha256 << " size=" << x.size
          << " conditions=" << conditions(x.conditions) << " when_feature=";
        // Printed as package/feature=true or false, and only when the flag is set. The wanted
        // state is true by default, so printing it regardless would suggest a condition that is
        // not there.
        if (x.has_when_feature)
            o << x.when_feature_package << "/" << x.when_feature_feature << "=" << yes(x.when_feature_enabled);
        o << " order=" << x.order << "\n";
    }
    for (const ModPlugin& x : p.plugins)
        o << "plugin " << x.feature << " " << x.id << " conditions=" << conditions(x.conditions) << " order=" << x.order
          << "\n";
    for (const ModResource& r : p.resources)
        o << "resource " << r.feature << "/" << r.id << " label=" << r.label << " description=" << r.description
          << " patterns=" << r.file_patterns << " file_description=" << r.file_description << " format=" << r.format
          << " required=" << yes(r.required) << " size=" << r.size << " sha256=" << r.sha256
          << " shared_source=" << r.shared_source << " input_only=" << yes(r.input_only) << " hidden=" << yes(r.hidden)
          << "\n";
    for (const ModDerivedDisc& d : p.derived_discs)
        o << "derived_disc " << d.kind << " patch=" << d.patch.string() << " patch_sha256=" << d.patch_sha256
          << " output_size=" << d.output_size << " output_sha256=" << d.output_sha256 << " when=" << d.when_option
          << "=" << d.when_value << " conditions=" << conditions(d.conditions) << "\n";
    return o.str();
}

std::vector<fs::path> corpus_cases()
{
    std::vector<fs::path> cases;
    // Only folders count as cases; loose files beside them are skipped.
    for (const auto& e : fs::directory_iterator(qtest::source_dir() + "/tests/mods/manifests"))
        if (e.is_directory()) cases.push_back(e.path());
    // Directory iteration has no defined order. Sorting makes failures appear in the same sequence
    // on each run and machine.
    std::sort(cases.begin(), cases.end());
    return cases;
}

}  // namespace

TEST(ManifestCorpus, EveryCaseReadsAsExpected)
{
    const std::vector<fs::path> cases = corpus_cases();
    // With an empty or half-copied corpus the loop below would pass without testing much, so at
    // least 101 cases must be found before it starts.
    ASSERT_GT(cases.size(), 100u);
    for (const fs::path& dir : cases) {
        const std::string name = dir.filename().string();
        const std::string expected = qtest::read_file((dir / "expected").string());
        ModPackage pkg;
        std::string error;
        const bool ok = ModPackageManager::read_manifest(dir / "manifest.toml", pkg, &error);
        const std::string prefix = "manifest.toml: ";
        // rfind from position 0 can match only at the start, which makes it a "starts with" test.
        // A printed record begins with "format_version", so the two kinds of expected text cannot
        // be confused.
        if (expected.rfind(prefix, 0) != 0) {
            // ASSERT ends the whole test at the first case that should read but does not, since
            // its record would not be worth comparing. The other mismatches in the loop are
            // reported and the run goes on.
            ASSERT_TRUE(ok) << name << ": " << error;
            // The record carries the absolute case folder in its directory entry. Turning it back
            // into "{dir}" keeps the expected files independent of where the sources are checked
            // out.
            EXPECT_EQ(replace_all(print(pkg), dir.string(), "{dir}"), expected) << name;
            continue;
        }
        EXPECT_FALSE(ok) << name;
        // The reader starts its errors with the full path of the manifest, while the expected file
        // has only the bare name. The short prefix is therefore cut off and the long one put in
        // its place.
        const std::string want = (dir / "manifest.toml").string() + ": ";
        std::string message = replace_all(expected.substr(prefix.size()), "{dir}", dir.string());
        // Drops the single newline that ends the expected file, as the reader's error has none.
        // The empty check comes first because back() on an empty string is undefined.
        if (!message.empty() && message.back() == '\n') message.pop_back();
        if (message == "<toml>") {
            EXPECT_EQ(error.rfind(want + "[error]", 0), 0u) << name << ": " << error;
        } else {
            EXPECT_EQ(error, want + message) << name;
        }
    }
}

TEST(ManifestReader, ResetsTheRecordAndLeavesCatalogueFieldsAlone)
{
    qtest::TempDir dir;
    qtest::write_file(dir.file("manifest.toml"),
                      "format_version = 1\nid = \"a\"\nversion = \"1.0.0\"\nname = \"A\"\n[[target]]\ngame_id = \"G\"\n");
    ModPackage pkg;
    // These three are set to values that a fresh record would not have, and conflicts gets an
    // entry that the manifest lacks. The read must undo all of them, so a caller that wants a
    // package marked as bundled has to set that after reading.
    pkg.origin = ModPackageOrigin::Bundled;
    pkg.overrides_bundled = true;
    pkg.conflicts = {"stale"};
    ASSERT_TRUE(ModPackageManager::read_manifest(dir.file("manifest.toml"), pkg));
    EXPECT_EQ(pkg.origin, ModPackageOrigin::Installed);
    EXPECT_FALSE(pkg.overrides_bundled);
    EXPECT_TRUE(pkg.conflicts.empty());
    // The directory is the folder that holds the manifest, not the path of the manifest itself.
    EXPECT_EQ(pkg.directory, fs::path(dir.path()));

    // A failure without an error text, and a file that is not there.
    EXPECT_FALSE(ModPackageManager::read_manifest(dir.file("none.toml"), pkg));
    std::string error;
    EXPECT_FALSE(ModPackageManager::read_manifest(dir.file("none.toml"), pkg, &error));
    // Only the leading path is compared; the reason after the colon is left open.
    EXPECT_EQ(error.rfind(dir.file("none.toml") + ": ", 0), 0u) << error;
}

TEST(ManifestReader, AnOverlayPayloadPastTheSizeCapIsRefusedUnread)
{
    qtest::TempDir dir;
    // The file has to exist first, because resize_file changes the length of an existing file and
    // does not create one.
    qtest::write_file(dir.file("big.bin"), "");
    // 0x10000001 bytes is 256 MiB plus one.
    fs::resize_file(dir.file("big.bin"), 0x10000001);  // sparse: nothing written
    // The sha256 is just 64 letters b and does not describe the payload. Getting the size message
    // instead of a complaint about the hash shows that the length is checked first.
    qtest::write_file(dir.file("manifest.toml"),
                      "format_version = 1\nid = \"a\"\nversion = \"1.0.0\"\nname = \"A\"\n"
                      "[[target]]\ngame_id = \"G\"\ndisc_sha256 = \"" + std::string(64, 'a') + "\"\n"
                      "[[feature]]\nid = \"f\"\nname = \"F\"\n"
                      "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 0\nfile = \"big.bin\"\n"
                      "sha256 = \"" + std::string(64, 'b') + "\"\n");
    ModPackage pkg;
    std::string error;
    EXPECT_FALSE(ModPackageManager::read_manifest(dir.file("manifest.toml"), pkg, &error));
    // The text after the colon is the one read_file gives for an oversized file, but the path in
    // front is the manifest's, not that of big.bin.
    EXPECT_EQ(error, dir.file("manifest.toml") + ": archive is too large");
}
