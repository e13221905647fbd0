// The state-info tool: the header and sections of an image and the verdict of
// the check and validation, without loading anything.
#include <gtest/gtest.h>

#include "tests/kit/paths.h"
#include "tests/savestate/state_kit.h"

using namespace qstate;

namespace {

// Runs the built tool in a process of its own, so an image must be written to disk before the
// call; the exit status and the text come back together.
qtest::RunResult info(const std::vector<std::string>& args) { return qtest::run_program(qtest::tool_path("state-info"), args); }

}  // namespace

TEST(StateInfo, ListsAnImageAndGivesTheVerdict)
{
    Machine m;
    const Bytes img = save(m.cpu);
    const std::string path = m.dir.file("s.pst");
    qtest::write_file(path, std::string(img.begin(), img.end()));

    qtest::RunResult r = info({path});
    EXPECT_EQ(r.status, 0) << r.output;
    // The bios and entry are kBios and kEntry, the defaults of save. With 17 sections the last
    // index is 16, and index and id part ways on the way there: section 3 has id 4, section 16 has
    // id 18.
    EXPECT_NE(r.output.find("header: magic 50535842 version 9 bios 1234ABCD entry 80010000 codegen_hash E41C5A9D "
                            "abi_tag 0002001E codegen_ver 18 sections 17 layout 00000000\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("section 0: id 1 (cpu) zlib "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("section 3: id 4 (interrupts) raw 12 bytes at "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(" (2097152 inflated) at "), std::string::npos);
    EXPECT_NE(r.output.find("section 16: id 18 (game_started) raw 4 bytes"), std::string::npos);
    // The verdict has to be the very last thing printed, not just somewhere in the text.
    EXPECT_EQ(r.output.substr(r.output.size() - 3), "ok\n");

    // Checked against other values: the check's reasons.
    r = info({path, "--bios", "1", "--entry", "80020000"});
    EXPECT_EQ(r.status, 1);
    // The option values are read as hexadecimal without a prefix: "1" comes back as 00000001. Both
    // mismatches stand in one line, so the first one does not end the comparison.
    EXPECT_NE(r.output.find("boot_state: reject — bios=1234ABCD(want 00000001),entry=80010000(want 80020000)\n"),
              std::string::npos)
        << r.output;

    // A damaged section: which one, where, and the rule.
    std::vector<Section> s = sections_of(img);
    for (Section& x : s)
        if (x.id == 5) put32(x.data, 36, 5);  // counter 0's fraction at its divisor
    // assemble writes each section raw, so offsets in this image are not those of the saved one.
    // The expected offset is therefore read back from the damaged image itself.
    const Bytes bad = assemble(img, s);
    qtest::write_file(path, std::string(bad.begin(), bad.end()));
    r = info({path});
    EXPECT_EQ(r.status, 1);
    const std::vector<Section> bad_sections = sections_of(bad);
    const Section* five = find(bad_sections, 5);
    EXPECT_NE(r.output.find("section 4: id 5 at offset " + std::to_string(five->offset) + ": root counter section refused\n"),
              std::string::npos)
        << r.output;

    // Cut short: the framing's verdict.
    qtest::write_file(path, std::string(img.begin(), img.begin() + 5000));
    r = info({path});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("payload past the end of the image"), std::string::npos) << r.output;

    // Status 2 is for a wrong command line, here no path or a value that is not hexadecimal; a
    // file that is not there gives 1, like a refused image.
    EXPECT_EQ(info({}).status, 2);
    EXPECT_EQ(info({path, "--bios", "xyz"}).status, 2);
    EXPECT_EQ(info({m.dir.file("none.pst")}).status, 1);
}
