/*
 * Checks how input.ini becomes controller bindings. The text is parsed into a general map,
 * optional maps per device GUID, and a dead zone, all held in globals that the tests read after
 * each load. Source lists are also parsed directly and compared as pairs of kind and index. The
 * same load takes care of keybinds.ini next to the program file, so the tests place both in a
 * temporary folder.
 */
#include "frontend/input_config.h"

#include "frontend/frontend_state.h"
#include "frontend/pad_input.h"
#include "tests/kit/paths.h"

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Values of a source's kind field: a button, or the positive or negative half of an axis. They
// must follow the parser's own numbering.
enum { BUTTON = 1, AXIS_POS = 2, AXIS_NEG = 3 };
// Positions in the mapping table used by these tests; reordering the table's rows would break
// them.
enum { ROW_UP = 0, ROW_CROSS = 4, ROW_CIRCLE = 5, ROW_L2 = 10, ROW_START = 14, ROW_LS_UP = 16 };

using Sources = std::vector<std::pair<int, int>>;

// Turns sources into plain pairs that can be compared as a whole, keeping order and duplicates.
Sources sources(const std::vector<ControllerSource>& v)
{
    Sources out;
    for (const ControllerSource& s : v) out.push_back({s.kind, s.index});
    return out;
}

Sources parse(const std::string& text) { return sources(parse_source_list(text)); }

// input.ini with `text` in a fresh folder, loaded (keybinds.ini lands beside it).
void load(const qtest::TempDir& dir, const std::string& text)
{
    qtest::write_file(dir.file("input.ini"), text);
    qtest::write_file(dir.file("quarrin"), "");
    // Swallows the loader's message about writing keybinds.ini.
    CaptureStdout();
    load_input_config_file(dir.file("input.ini"), dir.file("quarrin").c_str());
    GetCapturedStdout();
}

}  // namespace

// Names ignore case and surrounding spaces, and indexes follow SDL's controller button and axis
// numbers. A trigger without a sign means its positive half, while a bare stick axis such as
// "lefty" gives nothing because its direction is unknown. An unknown name is skipped without
// losing the rest: "bogus,a" still yields button 0.
TEST(InputConfig, SourceNames)
{
    struct Case {
        const char* text;
        Sources want;
    } cases[] = {
        {"a", {{BUTTON, 0}}},
        {"B", {{BUTTON, 1}}},
        {" x , y ", {{BUTTON, 2}, {BUTTON, 3}}},
        {"back,view,select", {{BUTTON, 4}, {BUTTON, 4}, {BUTTON, 4}}},  // duplicates kept
        {"guide", {{BUTTON, 5}}},
        {"start, menu", {{BUTTON, 6}, {BUTTON, 6}}},
        {"leftstick,rightstick", {{BUTTON, 7}, {BUTTON, 8}}},
        {"lb,rb,l1,r1", {{BUTTON, 9}, {BUTTON, 10}, {BUTTON, 9}, {BUTTON, 10}}},
        {"dpup,dpaddown,dpleft,dpadright", {{BUTTON, 11}, {BUTTON, 12}, {BUTTON, 13}, {BUTTON, 14}}},
        {"lefttrigger", {{AXIS_POS, 4}}},
        {"lefttrigger+", {{AXIS_POS, 4}}},
        {"lefttrigger-", {{AXIS_NEG, 4}}},
        {"rt,r2-", {{AXIS_POS, 5}, {AXIS_NEG, 5}}},
        {"leftx-,leftx+,lefty-,righty+", {{AXIS_NEG, 0}, {AXIS_POS, 0}, {AXIS_NEG, 1}, {AXIS_POS, 3}}},
        {"lefty", {}},  // a stick axis needs its direction
        {"lsright,lsleft-,rsup,rsdown", {{AXIS_POS, 0}, {AXIS_NEG, 0}, {AXIS_NEG, 3}, {AXIS_POS, 3}}},
        {"a+", {{BUTTON, 0}}},  // a sign on a button is ignored
        {"misc1", {{BUTTON, 15}}},      // SDL's own button names
        {"lefty\u2212", {}},            // only ASCII signs
        {"none, disabled, ,", {}},
        {"", {}},
        {"bogus,a", {{BUTTON, 0}}},
        {"+", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
}

// A device section starts as a copy of the general map as it stands at that point. Cross was set
// earlier, so the device inherits it; L2 is changed later, so the device keeps the default
// positive trigger while the general map gets the negative one.
TEST(InputConfig, FileSectionsAndDeviceMaps)
{
    qtest::TempDir dir;
    load(dir,
         "[mapping]\n"
         "cross = a, rightshoulder   ; also R1\n"
         "circle =\n"
         "[Mapping.03000000DEADBEEF]\n"
         "start = back # the select button starts\n"
         "[mapping]\n"
         "l2 = lefttrigger-\n"  // after the device section: not in that map
         "[mapping.]\n"         // no GUID: ignored
         "start = x\n"
         "[controller]\n"
         "deadzone = 40000\n"
         "device = 3\n");
    EXPECT_EQ(sources(controller_map[ROW_CROSS].sources), (Sources{{BUTTON, 0}, {BUTTON, 10}}));
    // An empty value removes the default binding rather than leaving it in place.
    EXPECT_TRUE(controller_map[ROW_CIRCLE].sources.empty());
    EXPECT_EQ(sources(controller_map[ROW_L2].sources), (Sources{{AXIS_NEG, 4}}));
    // Still the default button 6: neither the device's "back" nor the "x" under the section
    // without a GUID reaches the general map.
    EXPECT_EQ(sources(controller_map[ROW_START].sources), (Sources{{BUTTON, 6}}));
    ASSERT_EQ(controller_maps_by_guid.size(), 1u);
    // The GUID is stored in lower case, though the file spells it in capitals.
    const PsxButtonMapTable& dev = controller_maps_by_guid.at("03000000deadbeef");
    EXPECT_EQ(sources(dev[ROW_START].sources), (Sources{{BUTTON, 4}}));
    EXPECT_EQ(sources(dev[ROW_CROSS].sources), (Sources{{BUTTON, 0}, {BUTTON, 10}}));  // inherited
    EXPECT_EQ(sources(dev[ROW_L2].sources), (Sources{{AXIS_POS, 4}}));                 // not the later line
    // 40000 is cut to 32767, the largest value an axis can report.
    EXPECT_EQ(controller_deadzone, 32767);

    PlayerInput p;
    // Addresses are compared to show that the stored table itself is returned. A player without a
    // GUID gets the general map.
    EXPECT_EQ(&controller_map_for(p), &controller_map);
    std::snprintf(p.guid, sizeof p.guid, "03000000deadbeef");
    EXPECT_EQ(&controller_map_for(p), &dev);
    // The lookup does not fold case, so callers must pass the GUID in lower case; capitals fall
    // back to the general map.
    std::snprintf(p.guid, sizeof p.guid, "03000000DEADBEEF");  // the exact text
    EXPECT_EQ(&controller_map_for(p), &controller_map);
}

// A negative or non-numeric dead zone becomes 0, and text after the digits is ignored. Disabling
// the controller empties the general map and the device maps alike, and a later "Yes" leaves them
// filled.
TEST(InputConfig, DeadzoneAndEnabledValues)
{
    struct Case {
        const char* lines;
        int deadzone;
        bool enabled;
    } cases[] = {
        {"deadzone = -5\n", 0, true},
        {"deadzone = many\n", 0, true},
        {"deadzone = 1234xyz\n", 1234, true},
        {"enabled = OFF\n", 3277, false},
        {"enabled = no\nenabled = maybe\n", 3277, false},  // unknown words keep the state
        {"enabled = false\nenabled = Yes\n", 3277, true},
    };
    for (const Case& c : cases) {
        qtest::TempDir dir;
        // Cases without a deadzone line expect 3277, so the value left by the previous case is
        // replaced first.
        controller_deadzone = 3277;
        // The device section comes first, so its map already exists when the controller section is
        // read; disabling has to reach it too.
        load(dir, std::string("[mapping.abc]\n[controller]\n") + c.lines);
        EXPECT_EQ(controller_deadzone, c.deadzone) << c.lines;
        EXPECT_EQ(!controller_map[ROW_UP].sources.empty(), c.enabled) << c.lines;
        EXPECT_EQ(!controller_maps_by_guid.at("abc")[ROW_LS_UP].sources.empty(), c.enabled) << c.lines;
    }
}

// With no input.ini, the default text is written and also takes effect at once: left stick up is
// the negative half of axis 1. Only the keybinds file is announced on stdout.
TEST(InputConfig, MissingFileGetsTheDefaultTextAndKeybinds)
{
    qtest::TempDir dir;
    qtest::write_file(dir.file("quarrin"), "");
    CaptureStdout();
    load_input_config_file(dir.file("input.ini"), dir.file("quarrin").c_str());
    EXPECT_EQ(GetCapturedStdout(), "[Keybinds] Wrote " + dir.file("keybinds.ini") + "\n");
    EXPECT_EQ(qtest::read_file(dir.file("input.ini")), kDefaultInputIni);
    EXPECT_EQ(sources(controller_map[ROW_LS_UP].sources), (Sources{{AXIS_NEG, 1}}));
}

// The comment of the default file describes what the parser takes: every
// source name it lists is one the parser knows, and its text is plain ASCII.
TEST(InputConfig, DefaultCommentMatchesTheParser)
{
    const std::string text = kDefaultInputIni;
    // Reading the bytes as unsigned matters: as signed chars, non-ASCII bytes would be negative
    // and pass the comparison.
    for (unsigned char c : text) EXPECT_LT(c, 0x80) << "non-ASCII character in the default file";
    std::vector<std::string> comment;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        const std::string line = text.substr(at, nl - at);
        if (!line.empty() && line[0] == ';') comment.push_back(line);
        at = nl + 1;
    }
    ASSERT_FALSE(comment.empty());
    // Finds the comment lines that introduce a list of names, with the part after the colon as the
    // second group.
    const std::regex names("(Buttons|Axes[^:]*): *(.*)");
    int checked = 0;
    for (size_t i = 0; i < comment.size(); ++i) {
        std::smatch m;
        if (!std::regex_search(comment[i], m, names)) continue;
        // A list may run on to the next comment line, so that line is joined on without its
        // semicolon.
        std::string list = m[2].str() + (i + 1 < comment.size() ? comment[i + 1].substr(1) : "");
        const std::regex name("[a-z]+[+-]?");
        for (auto it = std::sregex_iterator(list.begin(), list.end(), name); it != std::sregex_iterator(); ++it) {
            const std::string n = it->str();
            // The pattern also picks up the prose around the names, so those words are skipped.
            // That includes "a", which is a button name as well as an article.
            if (n == "stick" || n == "clicks" || n == "and" || n == "press" || n == "when" || n == "pulled" ||
                n == "rows" || n == "drive" || n == "the" || n == "left" || n == "right" || n == "on" ||
                n == "a" || n == "digital" || n == "pad" || n == "d" || n == "rs" || n == "ls")
                continue;
            // An unknown name would parse to an empty list, so a size of one means the parser
            // knows it.
            EXPECT_EQ(parse_source_list(n).size(), 1u) << n << " in: " << list;
            ++checked;
        }
    }
    // Guards against an empty pass: if the comment were reworded so that the pattern found
    // nothing, the loop would check no names at all.
    EXPECT_GE(checked, 20);
    EXPECT_NE(text.find("List sources with commas"), std::string::npos);
    EXPECT_EQ(text.find("PSX slots are digital"), std::string::npos);
    // The stated syntax round-trips through the parser.
    qtest::TempDir dir;
    load(dir, text);
    EXPECT_EQ(sources(controller_map[ROW_CROSS].sources), (Sources{{BUTTON, 0}}));
    EXPECT_EQ(controller_deadzone, 3277);
}

// A write of input.ini or keybinds.ini cut short by a kill leaves
// "<name>.tmp.<pid>"; loading them removes it once that process has ended.
TEST(InputConfig, TemporariesOfAKilledWriteAreRemovedWhenTheFilesAreLoaded)
{
    // The file name carries the pid of a process that has already ended, the condition for a
    // leftover to be removed.
    qtest::TempDir dir;
    const std::string pid = std::to_string(qtest::ended_process_pid());
    for (const char* name : {"input.ini", "keybinds.ini"}) qtest::write_file(dir.file(std::string(name) + ".tmp." + pid), "torn");
    // One load clears the leftovers of both files, since reading input.ini also brings in
    // keybinds.ini.
    load(dir, "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("input.ini.tmp." + pid)));
    EXPECT_FALSE(std::filesystem::exists(dir.file("keybinds.ini.tmp." + pid)));
}
