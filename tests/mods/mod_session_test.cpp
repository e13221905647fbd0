// The program on the demo disc with a mods folder beside it: no folder at
// all, a write on the title string guarded by the stock bytes (applied with
// the fingerprint mod-manager prints, or rejected once), ignored manifests
// and dormant selections, and a plan that cannot launch.
#include "mods/selection_rules.h"

#include "tests/kit/child_process.h"
#include "tests/kit/paths.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The guest address of the first "QUARRIN" in the demo's text (a PS-X EXE:
// the text is loaded at the header's address from file offset 0x800).
uint32_t title_address()
{
    const std::string exe = qtest::read_file(qtest::guest_path("demo.exe"));
    const size_t at = exe.find("QUARRIN DEMO");
    EXPECT_NE(at, std::string::npos);
    const uint32_t t_addr = (uint8_t)exe[0x18] | (uint8_t)exe[0x19] << 8 | (uint8_t)exe[0x1a] << 16 |
                            (uint32_t)(uint8_t)exe[0x1b] << 24;
    return t_addr + (uint32_t)(at - 0x800);
}

std::string hex(const std::string& text)
{
    return QuarrinV4::hex_bytes(std::vector<uint8_t>(text.begin(), text.end()));
}

std::string title_package(const std::string& id, const std::string& expected, const std::string& replace)
{
    char address[16];
    std::snprintf(address, sizeof address, "0x%08X", title_address());
    return "format_version = 7\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"" + id +
           "\"\n[[target]]\ngame_id = \"QRIN-00001\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\n"
           "default_enabled = true\n[[patch]]\nfeature = \"main\"\ntarget = \"main_exe\"\naddress = " +
           address + "\nexpected = \"" + hex(expected) + "\"\nreplace = \"" + hex(replace) + "\"\n";
}

struct ModdedDemo {
    qtest::DemoInstall in;
    std::string mods = in.dir.file("mods");
    void put(const std::string& id, const std::string& manifest) const
    {
        fs::create_directories(mods + "/installed/" + id + "/1.0.0");
        qtest::write_file(mods + "/installed/" + id + "/1.0.0/manifest.toml", manifest);
    }
    // Runs headless until `text` is printed (or the run ends), then ends it.
    std::string run(const std::string& text, int* status) const
    {
        qtest::Child child;
        if (!child.start({in.exe, "--headless"}, {"DISPLAY=", "SDL_AUDIODRIVER=dummy"}, in.dir.path(),
                         in.dir.file("out.log"))) {
            ADD_FAILURE() << "the program did not start";
            return "";
        }
        child.wait_for(text, 40s);
        *status = child.terminate(30s);
        return child.output();
    }
    std::string fingerprint() const
    {
        const qtest::RunResult r =
            qtest::run_program(qtest::tool_path("mod-manager"),
                               {"--mods", mods, "plan", "--game", "QRIN-00001", "--exe", qtest::guest_path("demo.exe"),
                                "--disc", qtest::built("demo/quarrin-demo.cue")});
        EXPECT_EQ(r.status, 0) << r.output;
        const size_t at = r.output.rfind("fingerprint ");
        return at == std::string::npos ? "" : r.output.substr(at + 12, 64);
    }
};

}  // namespace

TEST(ModSession, WithoutAModsFolderTheRunGoesOnAndSavesTheChoices)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    ModdedDemo demo;
    int status = -1;
    const std::string out = demo.run("tty: demo: frame 30\n", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("quarrin: mod"), std::string::npos) << out;
    EXPECT_EQ(out.find("mod plan"), std::string::npos) << out;
    EXPECT_EQ(qtest::read_file(demo.mods + "/state.toml").rfind("format_version = 2\n", 0), 0u);
}

TEST(ModSession, TheTitleWriteIsAppliedBehindItsGuard)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    ModdedDemo demo;
    demo.put("title", title_package("title", "QUARRIN", "PATCHED"));
    demo.put("broken", "format_version = 7\nid = \"broken\"\n");
    fs::create_directories(demo.mods);
    qtest::write_file(demo.mods + "/state.toml", "format_version = 2\n[[package]]\nid = \"gone\"\nenabled = true\n");
    const std::string fp = demo.fingerprint();
    ASSERT_EQ(fp.size(), 64u);
    int status = -1;
    std::string out = demo.run("quarrin: applied mod plan ", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("quarrin: mod manifest ignored: " + demo.mods + "/installed/broken/1.0.0/manifest.toml: "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("quarrin: mod selection kept but inactive: gone is not in this build's mod catalog\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("quarrin: applied mod plan " + fp + "\n"), std::string::npos) << out;

    // A guard that does not match the executable: one rejection, the game runs unmodified.
    demo.put("title", title_package("title", "QUARRIX", "PATCHED"));
    out = demo.run("tty: demo: frame 30\n", &status);
    EXPECT_EQ(status, 0) << out;
    const std::string line = "quarrin: mod plan " + demo.fingerprint() + " rejected at 0x";
    ASSERT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << "once";
    EXPECT_EQ(out.find("applied mod plan"), std::string::npos);
}

TEST(ModSession, APlanThatCannotBeResolvedEndsTheLaunch)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    ModdedDemo demo;
    demo.put("a", title_package("a", "QUARRIN", "PATCHED"));
    demo.put("b", title_package("b", "QUARRIN", "PATCHES"));
    int status = -1;
    const std::string out = demo.run("cannot launch", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("quarrin: cannot launch with selected mods: b/main collides at main_exe:0x"), std::string::npos)
        << out;
}
