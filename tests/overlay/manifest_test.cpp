// The range manifest reader: one snippet per rule, each accepted or refused,
// the accepted ones checked record by record.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "overlay/overlay_loader.h"
#include "tests/kit/paths.h"

namespace {

// The ranges are copied out of the reader's fixed arrays, so a test can compare them after the
// array has been freed.
struct Range {
    uint32_t start, length;
};
struct Fn {
    uint32_t entry, crc;
    std::vector<Range> ranges;
};
// These defaults are what a test sees where the reader wrote nothing. segment starts at 0, so the
// default 0x80000000 that a later test expects can only come from the reader.
struct Read {
    bool ok = false;
    std::vector<Fn> fns;
    uint64_t pair = 0;
    int has_pair = 0, provenance = 0;
    uint32_t segment = 0;
};

// The reader takes a path, so the text goes through a real file in a temporary folder. On refusal
// only ok has meaning, and fns stays empty, so callers assert ok before they index it.
Read read(const std::string& text)
{
    qtest::TempDir dir;
    const std::string path = dir.file("m.ranges");
    qtest::write_file(path, text);
    Read r;
    // Starts at -1 so that the check after a refusal proves the reader itself wrote 0.
    int count = -1;
    OverlayManifestFunction* fns = parse_manifest(path.c_str(), &count, &r.pair, &r.has_pair, &r.provenance, &r.segment);
    r.ok = fns != nullptr;
    if (!fns) {
        EXPECT_EQ(count, 0);
        return r;
    }
    for (int k = 0; k < count; k++) {
        Fn f{fns[k].entry, fns[k].crc, {}};
        // valid says only that the record was parsed. The snippet with a range of length 6 in its
        // first record is accepted and passes here, though man_structurally_valid refuses such a
        // length.
        EXPECT_EQ(fns[k].valid, 1);
        for (int q = 0; q < fns[k].range_count; q++) f.ranges.push_back({fns[k].range_start[q], fns[k].range_length[q]});
        r.fns.push_back(f);
    }
    // The caller owns the array and releases it with free. Everything needed has been copied into
    // r by now.
    std::free(fns);
    return r;
}

std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int k = 0; k < n; k++) out += s;
    return out;
}

// Makes n ranges of 4 bytes that touch but don't overlap: from 0x80010000, sixteen of them end at
// 0x80010040. The number of ranges is then the only thing a snippet can be refused for.
std::string ranges_from(uint32_t start, int n)
{
    std::string out;
    char line[32];
    for (int k = 0; k < n; k++) {
        std::snprintf(line, sizeof line, "R %08X 4\n", start + 4 * k);
        out += line;
    }
    return out;
}

// The smallest complete manifest: one function with one range that begins at its entry. Snippets
// add one line or record to it, so the addition decides the outcome.
const std::string kGood = "F 80010000 1\nR 80010000 8\n";

}  // namespace

TEST(Manifest, EveryRuleOneSnippet)
{
    struct Case {
        const char* what;
        // A bad record placed before kGood isn't the last one, so its refusal has to come from the
        // checks made line by line and not from the structural check of the last record. That is
        // why the 0x800001 case puts its record first: 0x7FFFF8 + 9 passes the end of the window
        // by one byte, while 0x7FFFF8 + 8 = 0x800000 just fits.
        std::string text;
        bool ok;
    };
    // Two length limits show in the table: 128 characters before the first CR, and 159 in the
    // whole line without its LF. "#\r" and 157 blanks make 159 and pass, one blank more fails. "F
    // 80010000 1\r" is 13 characters, so 146 blanks bring that record to 159 as well. The snippet
    // with a NUL byte gives its length of 3 explicitly, because a string built from the bare
    // literal would end at the NUL.
    const Case cases[] = {
        {"empty file", "", false},
        {"one function", kGood, true},
        {"the default segment named", "S 80000000\n" + kGood, true},
        {"S after F, even naming the default", kGood + "S 80000000\n", false},
        {"a second S", "S 80000000\nS 80000000\n" + kGood, false},
        {"S of no segment", "S 10000000\n" + kGood, false},
        {"an entry outside the segment", "S A0000000\n" + kGood, false},
        {"a seventeenth digit in P", "P 10123456789ABCDEF\n" + kGood, false},
        {"a second P", "P 1\nP 1\n" + kGood, false},
        {"P without digits", "P\n" + kGood, false},
        {"a 0x prefix", "F 80010000 0x1\nR 80010000 8\n", false},
        {"a ninth digit", "F 180010000 1\nR 80010000 8\n", false},
        {"a ninth digit in a range", "F 80010000 1\nR 80010000 000000008\n", false},
        {"a missing field", "F 80010000\nR 80010000 8\n", false},
        {"text after the last field", "F 80010000 1 x\nR 80010000 8\n", false},
        {"a range of length 0", "F 80010000 1\nR 80010000 0\n", false},
        {"sixteen ranges", "F 80010000 1\n" + ranges_from(0x80010000, 16), true},
        {"a seventeenth range", "F 80010000 1\n" + ranges_from(0x80010000, 17), false},
        {"the last F without R", kGood + "F 80020000 1\n", false},
        {"an earlier F without R", "F 80020000 1\n" + kGood, false},
        {"an entry outside its ranges", "F 80010010 1\nR 80010000 8\n", false},
        {"a duplicate entry", kGood + kGood, false},
        {"an end at 0x800000", "F 807FFFF8 1\nR 807FFFF8 8\n" + kGood, true},
        {"an end at 0x800001", "F 807FFFF8 1\nR 807FFFF8 9\n" + kGood, false},
        {"a range start past 0x7FFFFF", "F 80010000 1\nR 80010000 8\nR 80800000 4\n" + kGood, false},
        {"only the last record is checked whole", "F 80020000 1\nR 80020000 6\n" + kGood, true},
        {"the last record fails the structural check", "F 80010000 1\nR 80010000 6\n", false},
        {"a range in kuseg form", "S 00000000\nF 00010000 1\nR 00010000 8\n", false},
        {"CR LF", "F 80010000 1\r\nR 80010000 8\r\n", true},
        {"blanks of every kind", " \tF\t80010000 1 \v\nR 80010000 8\f\r\n", true},
        {"a letter followed by text is no record", "Fx 1 2\nRange\n" + kGood, true},
        {"a lower-case letter is no record", "f 1 2\n" + kGood, true},
        {"a range before the first F belongs to nothing", "R 80000000 4\n" + kGood, true},
        {"a malformed range before the first F", "R 80000000\n" + kGood, false},
        {"a NUL byte", kGood + std::string("#\0\n", 3), false},
        {"a byte of 0x80", kGood + "# \x80\n", false},
        {"128 characters before the first CR", "#" + std::string(126, 'x') + "x\r\n" + kGood, true},
        {"129 characters before the first CR", "#" + std::string(128, 'x') + "\r\n" + kGood, false},
        {"128 characters without CR", "#" + std::string(127, 'x') + "\n" + kGood, true},
        {"129 characters without CR", "#" + std::string(128, 'x') + "\n" + kGood, false},
        {"159 characters with an early CR", "#\r" + std::string(157, ' ') + "\n" + kGood, true},
        {"160 characters with an early CR", "#\r" + std::string(158, ' ') + "\n" + kGood, false},
        {"a record with 159 characters", "F 80010000 1\r" + std::string(146, ' ') + "\nR 80010000 8\n", true},
        {"the last line without its LF", "F 80010000 1\nR 80010000 8", true},
    };
    // EXPECT and not ASSERT, so one broken rule doesn't hide the results of the rows after it.
    for (const Case& c : cases) EXPECT_EQ(read(c.text).ok, c.ok) << c.what;
}

TEST(Manifest, AcceptedFilesRecordByRecord)
{
    // Entries are written in the segment that S names, here 0xA0000000, while ranges keep their
    // 0x80000000 form. The text also mixes upper and lower case digits, LF and CR LF, and short
    // and zero-padded numbers, none of which may change a value.
    const Read a = read(
        "# quarrin overlay provenance hosted-v1\n"
        "# a comment\n"
        "S A0000000\n"
        "P 00c0ffee12345678\n"
        "F A0010000 DEADbeef\n"
        "R 80010000 10\n"
        "R 80020000 4\n"
        "\n"
        "F a0030008 0\r\n"
        "R 80030000 00000010\r\n");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.segment, 0xA0000000u);
    EXPECT_EQ(a.has_pair, 1);
    EXPECT_EQ(a.pair, 0x00C0FFEE12345678ull);
    EXPECT_EQ(a.provenance, OVERLAY_PROVENANCE_HOSTED);
    // Asserted because the lines below index the vector.
    ASSERT_EQ(a.fns.size(), 2u);
    EXPECT_EQ(a.fns[0].entry, 0xA0010000u);
    EXPECT_EQ(a.fns[0].crc, 0xDEADBEEFu);
    ASSERT_EQ(a.fns[0].ranges.size(), 2u);
    EXPECT_EQ(a.fns[0].ranges[0].start, 0x80010000u);
    EXPECT_EQ(a.fns[0].ranges[0].length, 0x10u);
    EXPECT_EQ(a.fns[0].ranges[1].start, 0x80020000u);
    EXPECT_EQ(a.fns[0].ranges[1].length, 4u);
    // The entry keeps its segment bits. It belongs to the range at 0x80030000 because both are
    // compared without them: 0x30008 lies 8 bytes into the 0x10 bytes from 0x30000.
    EXPECT_EQ(a.fns[1].entry, 0xA0030008u);
    EXPECT_EQ(a.fns[1].crc, 0u);
    ASSERT_EQ(a.fns[1].ranges.size(), 1u);
    EXPECT_EQ(a.fns[1].ranges[0].start, 0x80030000u);
    EXPECT_EQ(a.fns[1].ranges[0].length, 0x10u);

    // Without S, P and provenance: the defaults, and zero for what is absent.
    const Read b = read("S 00000000\nF 00010000 7\nR 80010000 8\n");
    ASSERT_TRUE(b.ok);
    // 0 is a real segment here, named by the S line, and not a sign that none was given.
    EXPECT_EQ(b.segment, 0u);
    // has_pair is what tells that there was no P line; a pair of 0 alone doesn't say so.
    EXPECT_EQ(b.has_pair, 0);
    EXPECT_EQ(b.pair, 0u);
    EXPECT_EQ(b.provenance, OVERLAY_PROVENANCE_NONE);
    ASSERT_EQ(b.fns.size(), 1u);
    EXPECT_EQ(b.fns[0].entry, 0x00010000u);
    EXPECT_EQ(b.fns[0].crc, 7u);

    const Read c = read(kGood);
    EXPECT_EQ(c.segment, 0x80000000u);
}

// A faulty provenance line doesn't refuse the file. The reader reports it as
// OVERLAY_PROVENANCE_BAD and still returns the functions.
TEST(Manifest, ProvenanceLines)
{
    struct Case {
        const char* line;
        int kind;
    };
    // After the exact opening, the rest must match to the byte once the line end is gone, so one
    // trailing blank gives BAD. Two such lines give BAD even when they are identical, or when only
    // the second is well formed. A line whose opening differs by one blank is an ordinary comment
    // and gives NONE.
    const Case cases[] = {
        {"# quarrin overlay provenance hosted-v1\n", OVERLAY_PROVENANCE_HOSTED},
        {"# quarrin overlay provenance orphan-v1\r\n", OVERLAY_PROVENANCE_ORPHAN},
        {"# quarrin overlay provenance hosted-v2\n", OVERLAY_PROVENANCE_BAD},
        {"# quarrin overlay provenance hosted-v1 \n", OVERLAY_PROVENANCE_BAD},
        {"# quarrin overlay provenance hosted-v1\n# quarrin overlay provenance hosted-v1\n", OVERLAY_PROVENANCE_BAD},
        {"# quarrin overlay provenance x\n# quarrin overlay provenance orphan-v1\n", OVERLAY_PROVENANCE_BAD},
        {"#quarrin overlay provenance hosted-v1\n", OVERLAY_PROVENANCE_NONE},
        {" # quarrin overlay provenance hosted-v1\n", OVERLAY_PROVENANCE_NONE},
    };
    for (const Case& c : cases) {
        const Read r = read(c.line + kGood);
        ASSERT_TRUE(r.ok) << c.line;
        EXPECT_EQ(r.provenance, c.kind) << c.line;
    }
}

TEST(Manifest, ManyFunctionsAndMissingFiles)
{
    // Past the first allocation of 1024 records.
    std::string text;
    char line[64];
    // Each function has its own 4 bytes, so no entry repeats, and its crc is its index, which
    // shows a lost or shifted record.
    for (int k = 0; k < 3000; k++) {
        std::snprintf(line, sizeof line, "F %08X %X\nR %08X 4\n", 0x80100000u + 4 * k, k, 0x80100000u + 4 * k);
        text += line;
    }
    const Read r = read(text);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.fns.size(), 3000u);
    EXPECT_EQ(r.fns[2999].entry, 0x80100000u + 4 * 2999);
    EXPECT_EQ(r.fns[2999].crc, 2999u);
    // Index 1024 is the first record past the first allocation; its entry is 0x80101000.
    EXPECT_EQ(r.fns[1024].ranges[0].start, 0x80100000u + 4 * 1024);

    // Not 0 at the start, so that the check below sees the reader clear it.
    int count = 5;
    uint32_t seg = 0;
    EXPECT_EQ(parse_manifest("/nonexistent/x.ranges", &count, nullptr, nullptr, nullptr, &seg), nullptr);
    EXPECT_EQ(count, 0);
    qtest::TempDir dir;
    // On Linux a folder can be opened for reading and fails only when it is read, which is a
    // different failure from the missing path above.
    EXPECT_EQ(parse_manifest(dir.path().c_str(), &count, nullptr, nullptr, nullptr, &seg), nullptr) << "a folder";
    // A line far longer than any buffer is consumed, and the file refused.
    EXPECT_FALSE(read("#" + repeat("x", 100000) + "\n" + kGood).ok);
}

TEST(Manifest, StructuralCheck)
{
    // Starts from an all-zero record, since range_count is both the index and the total. Nothing
    // checks the list against the size of the arrays, so it must fit in them.
    auto fn = [](uint32_t entry, std::vector<Range> ranges) {
        OverlayManifestFunction f{};
        f.entry = entry;
        f.valid = 1;
        for (const Range& r : ranges) {
            f.range_start[f.range_count] = r.start;
            f.range_length[f.range_count] = r.length;
            f.range_count++;
        }
        return f;
    };
    struct Case {
        const char* what;
        OverlayManifestFunction f;
        int ok;
    };
    OverlayManifestFunction not_valid = fn(0x80010000, {{0x80010000, 8}});
    not_valid.valid = 0;
    // Only the count is raised; one range is filled in. The check has to refuse on the count,
    // before it looks at the ranges.
    OverlayManifestFunction seventeen = fn(0x80010000, {{0x80010000, 4}});
    seventeen.range_count = 17;
    // Entry and range are compared without their segment bits, so 0x00010004 lies in the range at
    // 0x80010000, yet an entry in 0xC0010000 form is refused. The window ends at 0x800000:
    // 0x7FFFFC + 4 fits and 0x7FFFFC + 8 doesn't. An entry at 0x80010008 is the first byte after 8
    // bytes from 0x80010000, so no instruction of the range is left for it.
    const Case cases[] = {
        {"kseg0", fn(0x80010000, {{0x80010000, 8}}), 1},
        {"kuseg entry", fn(0x00010004, {{0x80010000, 8}}), 1},
        {"kseg1 entry", fn(0xA0010000, {{0x80010000, 8}}), 1},
        {"kseg2 entry", fn(0xC0010000, {{0x80010000, 8}}), 0},
        {"not parsed", not_valid, 0},
        {"no range", fn(0x80010000, {}), 0},
        {"seventeen ranges", seventeen, 0},
        {"entry past 8 MiB", fn(0x80800000, {{0x807FFFF0, 0x10}}), 0},
        {"misaligned entry", fn(0x80010002, {{0x80010000, 8}}), 0},
        {"range in kuseg form", fn(0x80010000, {{0x00010000, 8}}), 0},
        {"misaligned range", fn(0x80010002, {{0x80010002, 8}}), 0},
        {"length not a multiple of 4", fn(0x80010000, {{0x80010000, 6}}), 0},
        {"length below 4", fn(0x80010000, {{0x80010000, 0}}), 0},
        {"end past the window", fn(0x807FFFFC, {{0x807FFFFC, 8}}), 0},
        {"end at the window", fn(0x807FFFFC, {{0x807FFFFC, 4}}), 1},
        {"overlapping ranges", fn(0x80010000, {{0x80010000, 8}, {0x80010004, 4}}), 0},
        {"touching ranges", fn(0x80010000, {{0x80010000, 8}, {0x80010008, 4}}), 1},
        {"entry in the second range", fn(0x80020000, {{0x80010000, 8}, {0x80020000, 4}}), 1},
        {"entry without a whole instruction after it", fn(0x80010008, {{0x80010000, 8}}), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(man_structurally_valid(&c.f), c.ok) << c.what;
    // A null record is answered with 0, not read.
    EXPECT_EQ(man_structurally_valid(nullptr), 0);
}
