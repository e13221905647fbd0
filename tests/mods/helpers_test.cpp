// The package code's shared rules, one table each.
#include "mods/mod_helpers.h"

#include "tests/kit/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace QuarrinV4;

// The length limit is inclusive: 96 characters pass and 97 fail. Dots are refused only at either
// end, so "a..b" passes, and a hyphen, underscore or digit may come first.
TEST(ModIdRule, LengthCharactersAndDots)
{
    const struct {
        std::string id;
        bool valid;
    } cases[] = {
        {std::string(96, 'a'), true}, {std::string(97, 'a'), false}, {"", false},
        {"a.b", true}, {".ab", false}, {"ab.", false}, {"a..b", true},
        {"-", true}, {"_", true}, {"0lead", true}, {"-lead", true},
        {"Upper", false}, {"a b", false}, {"a/b", false}, {"sample.mod_2-x", true},
    };
    // The id is printed in quotes so that a failure on the empty id or on one with a blank can
    // still be read.
    for (const auto& c : cases) EXPECT_EQ(valid_mod_id(c.id), c.valid) << '"' << c.id << '"';
}

TEST(ModChannel, WordsAreExactAndOutOfRangeIsStable)
{
    // Starts on Developer so that the successful lookup has to change it. The loop of bad words
    // then relies on Experimental still being there, because a refused word must not write to the
    // output.
    ModChannel ch = ModChannel::Developer;
    EXPECT_TRUE(mod_channel_from_name("experimental", ch));
    EXPECT_EQ(ch, ModChannel::Experimental);
    for (const char* bad : {"Stable", "stable ", "", "DEVELOPER"}) {
        EXPECT_FALSE(mod_channel_from_name(bad, ch)) << bad;
        EXPECT_EQ(ch, ModChannel::Experimental) << "left unchanged";
    }
    EXPECT_STREQ(mod_channel_name(ModChannel::Developer), "developer");
    // 7 is cast in from outside the named channels. The lookup has to answer with a usable word
    // for it, so callers may print a channel without checking its range first.
    EXPECT_STREQ(mod_channel_name((ModChannel)7), "stable");
}

TEST(ParseSemver, ThreeNumbersAndAnyPrereleaseAfterTheFirstHyphen)
{
    const struct {
        const char* text;
        bool valid;
        // The defaults let a refused row give only its text and verdict, since its numbers are not
        // compared.
        int64_t major = 0, minor = 0, patch = 0;
        const char* prerelease = "";
    } cases[] = {
        {"1.2.3", true, 1, 2, 3, ""},
        {"1.2.3-rc.1", true, 1, 2, 3, "rc.1"},
        {"1.2.3-", true, 1, 2, 3, ""},
        {"1.2.3-a-b", true, 1, 2, 3, "a-b"},
        {"01.002.3", true, 1, 2, 3, ""},
        {"9223372036854775807.0.0", true, INT64_MAX, 0, 0, ""},
        {"v1.2.3", false}, {"1.2", false}, {"1.2.3.4", false}, {"1.2.3.", false}, {"1..3", false},
        {"1.2.3+build", false}, {"99999999999999999999.0.0", false}, {"1.-2.3", false}, {" 1.2.3", false}, {"", false},
    };
    for (const auto& c : cases) {
        const ParsedVersion v = parse_semver(c.text);
        EXPECT_EQ(v.valid, c.valid) << c.text;
        // A wrong verdict has already been reported by the check above. The fields are compared
        // only when both sides say valid, which keeps one mistake from producing four more
        // failures.
        if (!c.valid || !v.valid) continue;
        EXPECT_EQ(v.major, c.major) << c.text;
        EXPECT_EQ(v.minor, c.minor) << c.text;
        EXPECT_EQ(v.patch, c.patch) << c.text;
        EXPECT_EQ(v.prerelease, c.prerelease) << c.text;
    }
}

TEST(CompareSemver, NumbersThenPrereleaseTextThenBytes)
{
    // The rows that do not parse fall back to comparing the raw texts: "abc" is above "1.0.0"
    // because 'a' is a higher byte than '1', and "1.0" is below it as a shorter prefix.
    const struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"1.10.0", "1.9.0", 1},
        {"1.0.0-rc1", "1.0.0", -1},
        {"1.0.0-beta", "1.0.0-alpha", 1},
        {"1.0.0-alpha.10", "1.0.0-alpha.9", -1},  // whole texts, not numeric identifiers
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},     // a prefix is lower
        {"01.0.0", "1.0.0", 0},
        {"1.0.0-", "1.0.0", 0},  // an empty prerelease is no prerelease
        {"abc", "1.0.0", 1},     // unparsable: byte-wise
        {"1.0", "1.0.0", -1},
        {"2.0.0", "2.0.0", 0},
    };
    for (const auto& c : cases) {
        const int r = compare_semver(c.a, c.b);
        // Reduces the result to -1, 0 or 1. Only the sign is part of the contract, so an
        // implementation may return any magnitude.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
        // The swapped call must give the opposite sign, so each row tests both orders. A
        // comparison that broke this could not be used for sorting.
        const int back = compare_semver(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
    }
}

TEST(ValidWebUrl, ExactLowerCasePrefix)
{
    // The scheme alone passes, because only the prefix is checked. A caller that needs a host has
    // to test for it separately.
    EXPECT_TRUE(valid_web_url("https://"));
    EXPECT_TRUE(valid_web_url("http://example.org/x"));
    for (const char* bad : {"HTTPS://example.org", "ftp://example.org", "https:/x", "", " https://x"})
        EXPECT_FALSE(valid_web_url(bad)) << bad;
}

TEST(ParseHexBytes, PairsAfterDroppingBlanksAndUnderscores)
{
    const struct {
        const char* text;
        bool ok;
        // For a refused text, an empty list means the output is not compared; a filled one pins
        // what was written before the failure.
        std::vector<uint8_t> bytes = {};
    } cases[] = {
        {"DE ad_bE ef", true, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"0a\t0B\n\r\v\f", true, {0x0A, 0x0B}},
        {"", true, {}},
        {"  ", true, {}},
        {"abc", false, {}},
        {"zz", false, {}},
        {"00zz", false, {0x00}},  // the bytes converted before the bad pair
    };
    for (const auto& c : cases) {
        // The seed byte shows whether old content is dropped. For "" the result must be empty, so
        // a parser that merely appended would leave 0x55 behind and fail.
        std::vector<uint8_t> out = {0x55};
        EXPECT_EQ(parse_hex_bytes(c.text, out), c.ok) << c.text;
        // "abc" and "zz" are judged on the verdict alone. "00zz" is also held to {0x00}: the first
        // pair is converted, the second stops the parse, and the caller is left with a partial
        // result.
        if (c.ok || !c.bytes.empty()) {
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }
}

TEST(ParseCanonicalInt64, OnlyTheTextTheValuePrintsAs)
{
    const struct {
        const char* text;
        bool ok;
        int64_t value = 0;
    } cases[] = {
        {"0", true, 0}, {"42", true, 42}, {"-7", true, -7},
        {"9223372036854775807", true, INT64_MAX}, {"-9223372036854775808", true, INT64_MIN},
        {"+7", false}, {"007", false}, {"-0", false}, {" 7", false}, {"7 ", false}, {"", false},
        {"9223372036854775808", false}, {"1e3", false}, {"0x10", false},
    };
    for (const auto& c : cases) {
        // 12345 is not the value of any row, so a parser that returned true without storing its
        // result would be caught.
        int64_t v = 12345;
        EXPECT_EQ(parse_canonical_int64(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    int64_t v;
    // The explicit length of 2 keeps the NUL in the string. Built from a plain C string it would
    // end after the 7 and look like an ordinary number.
    EXPECT_FALSE(parse_canonical_int64(std::string("7\0", 2), v)) << "a NUL inside is not the whole text";
}

TEST(SafeArchiveName, BothSeparatorsDriveLettersAndClimbingOut)
{
    const struct {
        std::string name;
        bool safe;
        // Left null where only the verdict matters, as in the 512-character row, which is there
        // for the length limit.
        const char* normalised = nullptr;
    } cases[] = {
        {"data/file.bin", true, "data/file.bin"},
        {"data\\file.bin", true, "data/file.bin"},
        {"a/../b", true, "b"},
        {"a\\..\\b", true, "b"},
        {"./a//b", true, "a/b"},
        {"a/./b", true, "a/b"},
        {"../a", false}, {"..\\a", false}, {"a/../../b", false}, {"a/..", false}, {"a/b/..", false},
        {"/a", false}, {"\\a", false}, {"C:file", false}, {"z:\\x", false}, {"c:", false},
        {"a/", false}, {"a\\", false}, {"a/.", false}, {".", false}, {"", false},
        {std::string(512, 'x'), true, nullptr}, {std::string(513, 'x'), false},
    };
    // Climbing is judged along the path: "a/../b" goes down, back up and ends at "b", but
    // "a/../../b" steps above the root at its second "..". Names that end in a separator, "." or
    // ".." are refused even when they stay inside.
    for (const auto& c : cases) {
        EXPECT_EQ(safe_archive_name(c.name), c.safe) << c.name.substr(0, 20);
        if (c.safe && c.normalised) {
            // The "?" stands in when no name comes back. It equals none of the expected names, so
            // a missing result shows up as a plain mismatch.
            EXPECT_EQ(normalize_archive_name(c.name).value_or("?"), c.normalised) << c.name;
        }
    }
    EXPECT_TRUE(safe_archive_name("c")) << "a lone letter is not a drive";
    EXPECT_TRUE(safe_archive_name("1:x")) << "a digit before the colon is not a drive";
}

TEST(ReadFile, SparseFilesAtTheCapAndOneBytePastIt)
{
    qtest::TempDir dir;
    // ftruncate sets the length without writing data, so files of several gigabytes cost almost no
    // disk space where holes are supported. The checks are EXPECT because ASSERT needs a function
    // returning void, and this lambda returns the path.
    auto sparse = [&](const std::string& name, off_t size) {
        const std::string path = dir.file(name);
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        return path;
    };
    std::vector<uint8_t> out;
    std::string error = "untouched";
    // A file of exactly the cap is accepted and read whole. Success must not touch the error text,
    // hence the "untouched" marker.
    EXPECT_TRUE(read_file(sparse("cap.bin", (off_t)kModMaxFileSize), out, &error));
    EXPECT_EQ(out.size(), kModMaxFileSize);
    EXPECT_EQ(error, "untouched");
    // Drops the full-size buffer before the refusals, so that the later check for an empty vector
    // really shows that they put nothing in it.
    out.clear();
    out.shrink_to_fit();

    EXPECT_FALSE(read_file(sparse("over.bin", (off_t)kModMaxFileSize + 1), out, &error));
    EXPECT_EQ(error, "archive is too large");
    // 4 GiB + 1 would be 1 byte if the size went through 32 bits.
    EXPECT_FALSE(read_file(sparse("wrap.bin", (off_t)0x100000001ll), out, &error));
    EXPECT_EQ(error, "archive is too large");
    EXPECT_TRUE(out.empty()) << "nothing allocated for a refused size";

    // A zero-length file is a success with no bytes, so callers cannot take an empty vector as a
    // sign of failure.
    EXPECT_TRUE(read_file(sparse("empty.bin", 0), out, &error));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(read_file(dir.file("missing.bin"), out, &error));
    EXPECT_EQ(error, "cannot open " + dir.file("missing.bin"));
    EXPECT_FALSE(read_file(dir.file("missing.bin"), out)) << "no error text wanted";
}

TEST(FingerprintText, LowercaseSha256)
{
    // Empty input is hashed like any other and gives the standard SHA-256 digest of no bytes, not
    // an empty text.
    EXPECT_EQ(fingerprint_text(std::string()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(fingerprint_text(std::string("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(is_lowercase_sha256(fingerprint_text(std::string("abc"))));
    // This is the digest of "abc" again with only the case changed, so nothing but the letter case
    // can cause the refusal. The next line is one digit short of 64.
    EXPECT_FALSE(is_lowercase_sha256("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
    EXPECT_FALSE(is_lowercase_sha256(std::string(63, 'a')));
}

TEST(ValidOptionValue, ByOptionType)
{
    ModOption integer;
    integer.type = ModOptionType::Integer;
    integer.min = 0;
    integer.max = 10;
    integer.step = 5;
    for (const char* ok : {"0", "5", "10"}) EXPECT_TRUE(valid_option_value(integer, ok)) << ok;
    // With a range of 0 to 10 in steps of 5, "3" is off the step, "15" and "-5" are on it but
    // outside the range, and "05" and "+5" are not the text their value prints as.
    for (const char* bad : {"3", "15", "-5", "05", "+5", "five"}) EXPECT_FALSE(valid_option_value(integer, bad)) << bad;
    integer.min = INT64_MIN;
    integer.max = INT64_MAX;
    integer.step = 1;
    // The distance from the minimum is 2^64 - 1 here, which does not fit in int64_t. A step check
    // that subtracts in signed arithmetic would overflow.
    EXPECT_TRUE(valid_option_value(integer, "9223372036854775807")) << "the whole range, without overflow";

    // No type is set, so this also relies on a fresh ModOption being a boolean.
    ModOption boolean;
    EXPECT_TRUE(valid_option_value(boolean, "true"));
    EXPECT_TRUE(valid_option_value(boolean, "false"));
    EXPECT_FALSE(valid_option_value(boolean, "True"));
    EXPECT_FALSE(valid_option_value(boolean, "1"));

    ModOption choice;
    choice.type = ModOptionType::Choice;
    choice.choices = {{"fast", "Fast"}, {"slow", "Slow"}};
    EXPECT_TRUE(valid_option_value(choice, "slow"));
    EXPECT_FALSE(valid_option_value(choice, "Slow")) << "values, not labels";
}

TEST(ConstraintSatisfied, AdjacentPairsNamedByLabel)
{
    ModPackage pkg;
    pkg.options.resize(2);
    pkg.options[0].feature = "main";
    pkg.options[0].id = "a";
    pkg.options[0].label = "Alpha";
    pkg.options[1].feature = "other";
    pkg.options[1].id = "b";
    pkg.options[1].label = "Beta";
    ModConstraint c;
    c.feature = "main";
    c.options = {"a", "b", "c"};
    // The first pair, 1 and 3, is in order; the second, 3 and 2, is not, so the message must name
    // b and c. There is no option record for c at all, so it too appears by id.
    std::map<std::string, std::string> values = {{"a", "1"}, {"b", "3"}, {"c", "2"}};
    auto lookup = [&](const std::string& id) { return values[id]; };
    std::string why = "old";
    EXPECT_FALSE(constraint_satisfied(pkg, c, lookup, &why));
    // b belongs to another feature, so the ids stand in for labels.
    EXPECT_EQ(why, "b must be less than or equal to c");

    // Now 4 before 3 breaks the first pair, and a has a label within the constraint's own feature.
    // Turned round to nonincreasing, 4, 3, 3 holds, because equal neighbours satisfy either
    // direction.
    values = {{"a", "4"}, {"b", "3"}, {"c", "3"}};
    EXPECT_FALSE(constraint_satisfied(pkg, c, lookup, &why));
    EXPECT_EQ(why, "Alpha must be less than or equal to b");
    c.direction = ModOrderDirection::Nonincreasing;
    EXPECT_TRUE(constraint_satisfied(pkg, c, lookup, &why));
    values["b"] = "5";
    EXPECT_FALSE(constraint_satisfied(pkg, c, lookup, &why));
    EXPECT_EQ(why, "Alpha must be greater than or equal to b");

    // "03" is not canonical, so it does not count as an integer although its value would fit. b
    // goes back to "3" so that the first pair holds and the check gets as far as c.
    values["c"] = "03";
    values["b"] = "3";
    EXPECT_FALSE(constraint_satisfied(pkg, c, lookup, &why));
    EXPECT_EQ(why, "constraint references a non-integer value");
    c.options = {"a"};
    EXPECT_TRUE(constraint_satisfied(pkg, c, lookup)) << "fewer than two options always hold";
}

// Pins what a record holds before anything fills it in. Code that builds one by hand depends on
// these values: an overlay aimed elsewhere than the raw disc, for example, must set its target.
TEST(ModRecords, Defaults)
{
    const ModPackage pkg;
    EXPECT_EQ(pkg.resolver, "declarative");
    EXPECT_EQ(pkg.save_compatibility, "shared");
    EXPECT_EQ(pkg.channel, ModChannel::Stable);
    EXPECT_EQ(pkg.origin, ModPackageOrigin::Installed);
    EXPECT_FALSE(pkg.overrides_bundled);
    EXPECT_EQ(pkg.format_version, 0);
    EXPECT_TRUE(pkg.features.empty() && pkg.targets.empty() && pkg.patches.empty());
    EXPECT_EQ(ModOption().step, 1);
    EXPECT_EQ(ModOverlay().target, ModPatchTarget::DiscRaw);
    EXPECT_TRUE(ModOverlay().when_feature_enabled);
}
