// The program on the demo disc with a mods folder beside it: no folder at
// all, a write on the title string guarded by the stock bytes (applied with
// the fingerprint mod-manager prints, or rejected once), ignored manifests
// and dormant selections, a plan that cannot launch, netplay starts with and
// without content negotiation, and a derived disc mounted in place of the
// stock one. Pictures at one guest frame show what
// the game drew: the stock pictures agree with each other, a title write
// changes the title's character cells and nothing else.
#include "mods/mod_helpers.h"

#include "tests/kit/child_process.h"
#include "tests/kit/demo_mods.h"
#include "tests/kit/paths.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The picture of the display at this guest frame, in every run.
constexpr int kShotVblank = 300;

struct ModdedDemo {
    explicit ModdedDemo(const std::string& more_toml = "") : in(more_toml) {}
    qtest::DemoInstall in;
    std::string mods = in.dir.file("mods");
    void put(const std::string& id, const std::string& manifest) const
    {
        fs::create_directories(mods + "/installed/" + id + "/1.0.0");
        qtest::write_file(mods + "/installed/" + id + "/1.0.0/manifest.toml", manifest);
    }
    // Runs headless until `text` is printed (or the run ends), then ends it.
    std::string run(const std::string& text, int* status, const std::vector<std::string>& more_args = {}) const
    {
        qtest::Child child;
        std::vector<std::string> argv = {in.exe, "--headless"};
        argv.insert(argv.end(), more_args.begin(), more_args.end());
        if (!child.start(argv, {"DISPLAY=", "SDL_AUDIODRIVER=dummy"}, in.dir.path(),
                         in.dir.file("out.log"))) {
            ADD_FAILURE() << "the program did not start";
            return "";
        }
        child.wait_for(text, 40s);
        *status = child.terminate(30s);
        return child.output();
    }
    // Starts a headless run that ends with the display's picture at kShotVblank.
    bool start_shot(qtest::Child& child) const
    {
        return child.start({in.exe, "--headless"},
                           {"DISPLAY=", "SDL_AUDIODRIVER=dummy",
                            "QUARRIN_TEST_SHOT=" + std::to_string(kShotVblank) + ":" + in.dir.file("shot")},
                           in.dir.path(), in.dir.file("out.log"));
    }
    // Waits for the picture of a run start_shot began; its output. Three
    // sanitizer builds of the program side by side need most of the limit.
    std::string finish_shot(qtest::Child& child, int* status) const
    {
        const bool done = child.wait_for("quarrin: test screenshot at vblank", 180s);
        *status = child.terminate(done ? 30s : 5s, done ? 0 : 15);
        EXPECT_TRUE(done) << child.output();
        return child.output();
    }
    std::string shot_png() const { return in.dir.file("shot.display.png"); }
    std::string fingerprint() const { return qtest::demo_plan_fingerprint(mods); }
};

}  // namespace

TEST(ModSession, WithoutAModsFolderTheRunGoesOnAndSavesTheChoices)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    // Two stock runs side by side: their pictures are the baseline of every comparison.
    ModdedDemo a, b;
    qtest::Child run_a, run_b;
    ASSERT_TRUE(a.start_shot(run_a) && b.start_shot(run_b));
    for (ModdedDemo* demo : {&a, &b}) {
        int status = -1;
        const std::string out = demo->finish_shot(demo == &a ? run_a : run_b, &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(out.find("quarrin: mod"), std::string::npos) << out;
        EXPECT_EQ(out.find("mod plan"), std::string::npos) << out;
        EXPECT_EQ(qtest::read_file(demo->mods + "/state.toml").rfind("format_version = 2\n", 0), 0u);
    }
    EXPECT_TRUE(qtest::picture_differences(a.shot_png(), b.shot_png()).empty());
}

TEST(ModSession, TheTitleWriteIsAppliedBehindItsGuard)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    ModdedDemo stock, demo, wrong;
    demo.put("title", qtest::demo_title_package("title", "QUARRIN", "PATCHED"));
    demo.put("broken", "format_version = 7\nid = \"broken\"\n");
    qtest::write_file(demo.mods + "/state.toml", "format_version = 2\n[[package]]\nid = \"gone\"\nenabled = true\n");
    // A guard that does not match the executable.
    wrong.put("title", qtest::demo_title_package("title", "QUARRIX", "PATCHED"));
    const std::string fp = demo.fingerprint();
    ASSERT_EQ(fp.size(), 64u);
    qtest::Child run_stock, run_demo, run_wrong;
    ASSERT_TRUE(stock.start_shot(run_stock) && demo.start_shot(run_demo) && wrong.start_shot(run_wrong));
    int status = -1;
    stock.finish_shot(run_stock, &status);
    EXPECT_EQ(status, 0);

    std::string out = demo.finish_shot(run_demo, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("quarrin: mod manifest ignored: " + demo.mods + "/installed/broken/1.0.0/manifest.toml: "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("quarrin: mod selection kept but inactive: gone is not in this build's mod catalog\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("quarrin: applied mod plan " + fp + "\n"), std::string::npos) << out;
    qtest::expect_demo_title_cells_differ(stock.shot_png(), demo.shot_png());

    // The wrong guard: one rejection, the game runs unmodified.
    out = wrong.finish_shot(run_wrong, &status);
    EXPECT_EQ(status, 0) << out;
    const std::string line = "quarrin: mod plan " + wrong.fingerprint() + " rejected at 0x";
    ASSERT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << "once";
    EXPECT_EQ(out.find("applied mod plan"), std::string::npos);
    EXPECT_TRUE(qtest::picture_differences(stock.shot_png(), wrong.shot_png()).empty());
}

TEST(ModSession, APlanThatCannotBeResolvedEndsTheLaunch)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    ModdedDemo demo;
    demo.put("a", qtest::demo_title_package("a", "QUARRIN", "PATCHED"));
    demo.put("b", qtest::demo_title_package("b", "QUARRIN", "PATCHES"));
    int status = -1;
    const std::string out = demo.run("cannot launch", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("quarrin: cannot launch with selected mods: b/main collides at main_exe:0x"), std::string::npos)
        << out;
}

TEST(ModSession, NetplayStartsClearOrCommitTheMods)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    // Two packages that collide: a plan that cannot be committed.
    ModdedDemo off, on("[netplay]\ncontent_negotiation = true\n");
    for (ModdedDemo* demo : {&off, &on}) {
        demo->put("a", qtest::demo_title_package("a", "QUARRIN", "PATCHED"));
        demo->put("b", qtest::demo_title_package("b", "QUARRIN", "PATCHES"));
    }
    // Without content negotiation the session runs without mods; the choices stay unsaved.
    int status = -1;
    std::string out = off.run("quarrin: netplay start failed", &status, {"--netplay"});
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("quarrin: mods cleared for netplay (vanilla session)\n"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(off.mods + "/state.toml"));
    // With it, this machine's own choices are committed, and their plan fails the launch.
    out = on.run("quarrin: cannot apply netplay mods: ", &status, {"--netplay"});
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("quarrin: cannot apply netplay mods: b/main collides at main_exe:0x"), std::string::npos) << out;
    EXPECT_EQ(out.find("netplay start failed"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(on.mods + "/state.toml"));
}

TEST(ModSession, ADerivedDiscIsMountedInPlaceOfTheStockDisc)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    if (!fs::exists("/usr/bin/xdelta3")) GTEST_SKIP() << "xdelta3 is not installed";
    ModdedDemo stock, demo;
    // The title patched in the data track: the executable the BIOS loads from the disc.
    const std::string cue = qtest::built("demo/quarrin-demo.cue");
    const std::string bin1 = qtest::built("demo/quarrin-demo (Track 1).bin");
    std::string changed = qtest::read_file(bin1);
    const size_t at = changed.find("QUARRIN DEMO");
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, 7, "PATCHED");
    const std::string pkg = demo.mods + "/installed/dd/1.0.0";
    fs::create_directories(pkg);
    qtest::write_file(demo.in.dir.file("new.bin"), changed);
    const qtest::RunResult delta =
        qtest::run_program("/usr/bin/xdelta3", {"-e", "-f", "-s", bin1, demo.in.dir.file("new.bin"), pkg + "/disc.vcdiff"});
    ASSERT_EQ(delta.status, 0) << delta.output;
    qtest::write_file(pkg + "/manifest.toml",
                      "format_version = 7\nid = \"dd\"\nversion = \"1.0.0\"\nname = \"Derived\"\n[[target]]\n"
                      "game_id = \"QRIN-00001\"\n[[derived_disc]]\npatch = \"disc.vcdiff\"\npatch_sha256 = \"" +
                          QuarrinV4::fingerprint_text(qtest::read_file(pkg + "/disc.vcdiff")) +
                          "\"\noutput_size = " + std::to_string(changed.size()) + "\noutput_sha256 = \"" +
                          QuarrinV4::fingerprint_text(changed) + "\"\n");
    qtest::write_file(demo.mods + "/state.toml", "format_version = 2\n[[package]]\nid = \"dd\"\nenabled = true\n");

    qtest::Child run_stock, run_demo;
    ASSERT_TRUE(stock.start_shot(run_stock) && demo.start_shot(run_demo));
    int status = -1;
    stock.finish_shot(run_stock, &status);
    EXPECT_EQ(status, 0);
    std::string out = demo.finish_shot(run_demo, &status);
    EXPECT_EQ(status, 0) << out;
    const std::string fp = demo.fingerprint();
    const std::string cached = demo.mods + "/cache/" + fp;
    EXPECT_NE(out.find("quarrin: building derived disc for dd...\nquarrin: cached derived disc " + cached + ".bin\n"),
              std::string::npos)
        << out;
    const std::string mount = "quarrin: stock disc remains " + cue + "; mounting private mod cache " + cached + ".cue\n";
    EXPECT_NE(out.find(mount), std::string::npos) << out;
    qtest::expect_demo_title_cells_differ(stock.shot_png(), demo.shot_png());

    // The mounted sheet keeps the stock disc's audio track.
    const qtest::RunResult info = qtest::run_program(qtest::tool_path("discinfo"), {cached + ".cue"});
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("tracks: 2\n"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("  track 02 audio "), std::string::npos) << info.output;

    // The next run mounts the cache and builds nothing.
    out = demo.run("tty: demo: frame 30\n", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(mount), std::string::npos) << out;
    EXPECT_EQ(out.find("building derived disc"), std::string::npos) << out;
}
