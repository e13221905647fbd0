// Plug-ins in real runs of the demo: the test build of the program carries
// the test plug-in "test.tint", which recolours the demo's bottom text line
// through a function-entry hook on gpu_text; the shipped program's built-in
// fast loading selected by a package.
#include "tests/kit/child_process.h"
#include "tests/kit/paths.h"
#include "tests/kit/png.h"

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

#ifdef QUARRIN_PLUGINS_PROGRAM
const char* const k_plugins_program = QUARRIN_PLUGINS_PROGRAM;
#else
const char* const k_plugins_program = "";
#endif

// GTEST_SKIP returns from the function it is expanded in, so this has to be a macro used directly
// in a test body; as a helper function it would leave only the helper and the test would run on.
// The do/while wrapper makes it a single statement that takes a semicolon.
#define REQUIRE_DEMO_AND_PLUGINS_PROGRAM()                                                     \
    do {                                                                                       \
        if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built"; \
        if (!*k_plugins_program || !fs::exists(k_plugins_program))                             \
            GTEST_SKIP() << "the test build of the program was not built";                     \
    } while (0)

// The feature is on by default, so the plug-in enters the plan without any stored selection.
// `more` is appended after the [[plugin]] table and must therefore open with a table header of its
// own; bare keys would become keys of the plug-in entry.
std::string package(const std::string& id, const std::string& plugin, const std::string& more = "")
{
    return "format_version = 7\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"" + id +
           "\"\n[[target]]\ngame_id = \"QRIN-00001\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\n"
           "default_enabled = true\n[[plugin]]\nfeature = \"main\"\nid = \"" +
           plugin + "\"\n" + more;
}

// The default is the sole choice and is the text that tint_activate reads through the option
// "colour", parses as hexadecimal and prints, which is what the tint test looks for in the output.
const std::string k_colour_option =
    "[[option]]\nfeature = \"main\"\nid = \"colour\"\nlabel = \"Colour\"\ntype = \"choice\"\ndefault = \"F04040\"\n"
    "[[option.choice]]\nvalue = \"F04040\"\nlabel = \"Red\"\n";

// One installation of the demo with a mods folder of its own, so two instances in a test cannot
// see each other's packages. `in` must stay declared before `mods`, whose initializer reads
// in.dir.
struct Demo {
    qtest::DemoInstall in;
    std::string mods = in.dir.file("mods");
    explicit Demo(const std::string& program = "") : in("", program) {}
    // The folder name 1.0.0 repeats the version that package() writes into the manifest; change
    // both together.
    void put(const std::string& id, const std::string& manifest) const
    {
        fs::create_directories(mods + "/installed/" + id + "/1.0.0");
        qtest::write_file(mods + "/installed/" + id + "/1.0.0/manifest.toml", manifest);
    }
    // Headless until `text` is printed (or the run ends).
    std::string run(const std::string& text, int* status, const std::vector<std::string>& env = {}) const
    {
        // The child is ended with 0 as the last argument when the awaited text was seen and names
        // a screenshot, and with 15 in the other cases, including the tty line of the fast-loading
        // test. The output is returned even after a timeout, so that a failing expectation can
        // print it.
        qtest::Child child;
        std::vector<std::string> all = {"DISPLAY=", "SDL_AUDIODRIVER=dummy"};
        all.insert(all.end(), env.begin(), env.end());
        // On this path *status keeps its earlier value, so the failure added here is what reports
        // the problem, not the caller's status check.
        if (!child.start({in.exe, "--headless"}, all, in.dir.path(), in.dir.file("out.log"))) {
            ADD_FAILURE() << "the program did not start";
            return "";
        }
        // A sanitizer build on a loaded machine needs minutes to reach the picture.
        const bool seen = child.wait_for(text, 180s);
        *status = child.terminate(30s, seen && text.find("screenshot") != std::string::npos ? 0 : 15);
        return child.output();
    }
};

}  // namespace

TEST(PluginProgram, TheAuditListsTheTestPluginUntilAManifestDeclaresIt)
{
    REQUIRE_DEMO_AND_PLUGINS_PROGRAM();
    qtest::TempDir tmp;
    fs::create_directories(tmp.file("mods/installed"));
    qtest::RunResult r = qtest::run_program(k_plugins_program, {"--audit-mod-plugins", tmp.file("mods")});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(" UNDECLARED (can never run): test.tint\n"), std::string::npos) << r.output;
    // The test plug-in registers three handlers under one id and counts once: 10 ids here against
    // 9 in the shipped program below. A new built-in plug-in id changes both numbers.
    EXPECT_NE(r.output.find("10 registered id(s)"), std::string::npos) << r.output;

    fs::create_directories(tmp.file("mods/installed/tint/1.0.0"));
    qtest::write_file(tmp.file("mods/installed/tint/1.0.0/manifest.toml"), package("tint", "test.tint"));
    r = qtest::run_program(k_plugins_program, {"--audit-mod-plugins", tmp.file("mods")});
    EXPECT_EQ(r.output.find("test.tint"), std::string::npos) << r.output;

    r = qtest::run_program(qtest::program_path(), {"--audit-mod-plugins", tmp.file("mods")});
    EXPECT_NE(r.output.find("9 registered id(s)"), std::string::npos) << "the shipped program carries no test plug-in";
}

TEST(PluginProgram, TheTintPluginRecoloursOnlyTheBottomLine)
{
    REQUIRE_DEMO_AND_PLUGINS_PROGRAM();
    const std::string shot = "QUARRIN_TEST_SHOT=240:";
    // Both runs use the same binary, so the installed package is the one intended difference
    // between the two pictures.
    Demo stock(k_plugins_program);
    int status = -1;
    std::string out = stock.run("quarrin: test screenshot at vblank", &status, {shot + stock.in.dir.file("stock")});
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("test.tint"), std::string::npos) << "registered, but no plan lists it";

    Demo modded(k_plugins_program);
    modded.put("tint", package("tint", "test.tint", k_colour_option));
    out = modded.run("quarrin: test screenshot at vblank", &status, {shot + modded.in.dir.file("tint")});
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("quarrin: test.tint activated with colour F04040\n"), std::string::npos) << out;

    const qtest::Rgba8Image a = qtest::read_png(stock.in.dir.file("stock.display.png"));
    const qtest::Rgba8Image b = qtest::read_png(modded.in.dir.file("tint.display.png"));
    // Two empty images would have equal sizes and no differing pixels, so the width is checked
    // before the comparison.
    ASSERT_GT(a.width, 0);
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    // The bottom line's glyphs are drawn from y 224 for 7 rows (its shadow,
    // one row lower, keeps its own colour).
    int changed_inside = 0, changed_outside = 0, reddish = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const uint8_t* p = a.at(x, y);
            const uint8_t* q = b.at(x, y);
            // Three channels are compared; a difference in the fourth alone does not count as a
            // change.
            if (p[0] == q[0] && p[1] == q[1] && p[2] == q[2]) continue;
            // The hook acts on calls with y equal to 240 - 16 = 224, and the range accepted here
            // is the eight rows 224 to 231.
            if (y >= 224 && y < 232) {
                ++changed_inside;
                // Glyph texels modulated by F04040 (stock 90F090 saturates to white).
                reddish += q[0] > 0xC0 && q[1] < 0x80 && q[2] < 0x80;
            } else {
                ++changed_outside;
            }
        }
    // Without this lower bound a hook that never fired would pass the next check as 0 == 0.
    EXPECT_GT(changed_inside, 100);
    EXPECT_EQ(reddish, changed_inside) << "every changed pixel has the plug-in's colour";
    EXPECT_EQ(changed_outside, 0);
}

TEST(PluginProgram, APackageSelectsTheBuiltInFastLoading)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    // No program path is given, so this test needs the demo but not the test build, and does not
    // use the macro above.
    Demo demo;
    demo.put("fast", package("fast", "psx.fast-loading"));
    int status = -1;
    // The awaited text is a line the demo itself prints, so fast loading must also leave the guest
    // running as far as that line.
    const std::string out = demo.run("tty: demo: frame 30\n", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("quarrin: mod selected 4x load acceleration (0 release frames)\n"), std::string::npos) << out;
}
