// mod-manager's edits of the player's choices and its status report on a
// small mods tree: accepted edits saved, refusals writing nothing, and a
// kill at any moment of an edit leaving the old state file or the new one.
#include "tests/kit/paths.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Ends inside the [[target]] table, so callers can append only whole tables. The version is fixed
// at 1.0.0, which Tree::put also uses as the folder name.
std::string head(const std::string& id, int format = 7)
{
    return "format_version = " + std::to_string(format) + "\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"" +
           id + "\"\n[[target]]\ngame_id = \"SLUS-00001\"\n";
}

// tint: extra needs main; main has an integer and a file resource.
// pack: top (on by default) needs tint/extra. wants: w needs tint/main at ^2.
// old: a legacy package.
struct Tree {
    // Members are initialised in the order of their declaration: mods needs tmp and state needs
    // mods, so these lines must not be rearranged.
    qtest::TempDir tmp;
    std::string mods = tmp.file("mods");
    std::string state = mods + "/state.toml";
    std::string tool = qtest::tool_path("mod-manager");
    Tree()
    {
        // The range 0 to 9 of level and the missing default of both features matter below: 10 is
        // refused, and main and extra come on only when chosen or required.
        put("tint", head("tint") +
                        "[[feature]]\nid = \"main\"\nname = \"Main\"\n[[feature]]\nid = \"extra\"\nname = \"Extra\"\n"
                        "[[option]]\nfeature = \"main\"\nid = \"level\"\nlabel = \"Level\"\ntype = \"integer\"\n"
                        "default = 1\nmin = 0\nmax = 9\n"
                        "[[resource]]\nfeature = \"main\"\nid = \"lut\"\nlabel = \"Table\"\n"
                        "[[constraint]]\nfeature = \"extra\"\nkind = \"requires_feature\"\nrequires_feature = \"main\"\n");
        put("pack", head("pack") + "[[feature]]\nid = \"top\"\nname = \"Top\"\ndefault_enabled = true\n"
                                   "[[requirement]]\nfeature = \"top\"\npackage = \"tint\"\nrequires_feature = \"extra\"\n"
                                   "version = \"^1.0.0\"\n");
        // Only tint 1.0.0 exists, so ^2.0.0 can never be met here; this is what produces the
        // diagnostic in the status report.
        put("wants", head("wants") + "[[feature]]\nid = \"w\"\nname = \"W\"\ndefault_enabled = true\n"
                                     "[[requirement]]\nfeature = \"w\"\npackage = \"tint\"\nrequires_feature = \"main\"\n"
                                     "version = \"^2.0.0\"\n");
        // Format 3 without a [[feature]] table. Its option names no feature, so the tool's option
        // command takes one argument fewer for this package.
        put("old", head("old", 3) + "[[option]]\nid = \"music\"\nlabel = \"Music\"\ntype = \"boolean\"\ndefault = true\n");
    }
    void put(const std::string& id, const std::string& manifest)
    {
        fs::create_directories(mods + "/installed/" + id + "/1.0.0");
        qtest::write_file(mods + "/installed/" + id + "/1.0.0/manifest.toml", manifest);
    }
    qtest::RunResult run(std::vector<std::string> args)
    {
        // The mods root goes in front of the command word. The arguments are taken by value, so
        // the caller's list is not changed.
        args.insert(args.begin(), {"--mods", mods});
        return qtest::run_program(tool, args);
    }
    // The placeholder lets a test compare the state before and after an edit even when no file has
    // been written.
    std::string state_text() { return fs::exists(state) ? qtest::read_file(state) : "(none)"; }
};

}  // namespace

TEST(ModManagerChoices, EditsAreSavedAndStatusShowsWhatTakesEffect)
{
    Tree t;
    // A kept choice for a package that is not there.
    fs::create_directories(t.mods);
    // The format_version here is that of the state file and is separate from the manifests' own.
    // The record must outlive all the edits below, although its package is not installed.
    qtest::write_file(t.state, "format_version = 2\n[[package]]\nid = \"gone\"\nversion = \"1.0.0\"\n");
    // An unmet requirement is reported but is no error: the status command still ends with 0 and
    // still lists wants/w as on.
    const std::string diagnostic = "diagnostic: wants/w requires tint/main, but tint 1.0.0 does not satisfy ^2.0.0\n";
    qtest::RunResult r = t.run({"status"});
    EXPECT_EQ(r.status, 0) << r.output;
    // pack/top switches tint/extra on, and extra pulls main in.
    EXPECT_EQ(r.output, "old 1.0.0\n  legacy off\npack 1.0.0\n  top on\n"
                        "tint 1.0.0\n  main on (implicit)\n  extra on (implicit: required by pack/top)\n"
                        "wants 1.0.0\n  w on\n" + diagnostic + "dormant: gone\n");

    const std::string lut = t.tmp.file("lut.bin");
    qtest::write_file(lut, "table");
    // Each edit runs in a process of its own, so the choices are carried from one to the next by
    // the state file alone. Disabling pack/top first removes the outside demand for tint/extra, so
    // what follows shows tint's own choices.
    for (const std::vector<std::string>& edit : std::vector<std::vector<std::string>>{
             {"disable", "pack", "top"},
             {"enable", "tint", "extra"},  // pulls main
             {"option", "tint", "main", "level", "5"},
             {"resource", "tint", "main", "lut", lut},
             {"enable", "old"},
             {"option", "old", "music", "false"},
             {"select", "old", "1.0.0"},
             {"disable", "wants", "w"},
         }) {
        r = t.run(edit);
        EXPECT_EQ(r.status, 0) << edit[0] << " " << edit[1] << ": " << r.output;
        // A successful edit is silent, so any text here would be an unexpected message.
        EXPECT_EQ(r.output, "");
    }
    r = t.run({"status"});
    // main and extra have lost their "(implicit)" remarks because both are now chosen outright.
    // The diagnostic is gone because wants/w is off.
    EXPECT_EQ(r.output, "old 1.0.0\n  legacy on\npack 1.0.0\n  top off\ntint 1.0.0\n  main on\n  extra on\n"
                        "wants 1.0.0\n  w off\ndormant: gone\n");
    // The whole file is compared, so order and spacing count: packages by id first, then features
    // by package and id. Only gone and old carry a version, since the others were never given one
    // by select. The legacy package keeps its switch and values in its own record, the others in
    // feature records.
    EXPECT_EQ(t.state_text(),
              "format_version = 2\n"
              "\n[[package]]\nid = \"gone\"\nversion = \"1.0.0\"\n"
              "\n[[package]]\nid = \"old\"\nversion = \"1.0.0\"\nenabled = true\n[package.values]\n\"music\" = \"false\"\n"
              "\n[[package]]\nid = \"pack\"\n"
              "\n[[package]]\nid = \"tint\"\n"
              "\n[[package]]\nid = \"wants\"\n"
              "\n[[feature]]\npackage_id = \"pack\"\nid = \"top\"\nenabled = false\n"
              "\n[[feature]]\npackage_id = \"tint\"\nid = \"extra\"\nenabled = true\n"
              "\n[[feature]]\npackage_id = \"tint\"\nid = \"main\"\nenabled = true\n[feature.values]\n\"level\" = \"5\"\n"
              "[feature.resources]\n\"lut\" = \"" + lut + "\"\n"
              "\n[[feature]]\npackage_id = \"wants\"\nid = \"w\"\nenabled = false\n");

    // A relative resource path is kept as the absolute one it named.
    r = qtest::run_program(t.tool, {"--mods", t.mods, "resource", "tint", "main", "lut", "lut.bin"}, {}, t.tmp.path());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(t.state_text().find("\"lut\" = \"" + lut + "\"\n"), std::string::npos) << t.state_text();

    // Disabling main cascades to extra.
    r = t.run({"disable", "tint", "main"});
    EXPECT_EQ(r.status, 0) << r.output;
    r = t.run({"status"});
    // extra requires main, so it cannot stay on alone, although it had been enabled by its own
    // command.
    EXPECT_NE(r.output.find("tint 1.0.0\n  main off\n  extra off\n"), std::string::npos) << r.output;
}

TEST(ModManagerChoices, RefusalsWriteNothing)
{
    Tree t;
    // Starts from an accepted edit, so that the refusals are checked against a real state file and
    // not against an absent one.
    ASSERT_EQ(t.run({"enable", "tint", "main"}).status, 0);
    const std::string before = t.state_text();
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    // The rows pair the mistakes of the two package styles. tint wants a feature with enable and
    // option, while old has no feature that can be named: "legacy" is shown by status but refused
    // as an argument. Level 10 is one above its maximum of 9, and the last two rows separate a
    // path without a file from an empty path.
    const Row rows[] = {
        {{"enable", "tint"}, "feature-style packages must be enabled per feature"},
        {{"enable", "none"}, "package is not installed"},
        {{"enable", "tint", "nothing"}, "unknown package feature"},
        {{"disable", "old", "legacy"}, "unknown package feature"},
        {{"select", "tint", "2.0.0"}, "package version is not installed"},
        {{"option", "tint", "main", "level", "10"}, "invalid feature option value"},
        {{"option", "tint", "level", "1"}, "feature-style package options must name a feature"},
        {{"option", "old", "music", "yes"}, "invalid option value"},
        {{"resource", "tint", "main", "lut", t.tmp.file("missing.bin")}, "selected resource path is not a file"},
        {{"resource", "tint", "main", "lut", ""}, "resource path is empty"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0] + " " + row.args[1]);
        const qtest::RunResult r = t.run(row.args);
        // Status 1 means that the command was understood and refused; the calls after the loop
        // expect 2 for a command with too few arguments.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "mod-manager: " + row.message + "\n");
        EXPECT_EQ(t.state_text(), before);
    }
    EXPECT_EQ(t.run({"enable"}).status, 2);
    EXPECT_EQ(t.run({"option", "tint"}).status, 2);

    // A state file that cannot be read refuses every command, and stays as it is.
    qtest::write_file(t.state, "format_version = 3\n");
    // Even status, which only reads, must refuse: treating an unreadable state as empty would show
    // choices that are not the player's. The two edits are valid on their own, so only the state
    // file can be the reason for the refusal.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"status"}, {"enable", "tint", "main"}, {"select", "tint", "1.0.0"}}) {
        const qtest::RunResult r = t.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "mod-manager: " + t.state + ": unsupported state format_version\n");
    }
    EXPECT_EQ(t.state_text(), "format_version = 3\n");
}

TEST(ModManagerChoices, AKilledEditLeavesTheOldFileOrTheNewOne)
{
    Tree t;
    ASSERT_EQ(t.run({"enable", "tint", "main"}).status, 0);
    // Both allowed contents are taken from completed runs of the tool, so the loop can compare
    // whole files byte by byte.
    const std::string on = t.state_text();
    ASSERT_EQ(t.run({"disable", "tint", "main"}).status, 0);
    const std::string off = t.state_text();
    // If the two were equal, the loop below could not tell an old file from a new one.
    ASSERT_NE(on, off);

    // The seed fixes the sequence of delays, but where a kill lands still depends on how fast the
    // tool runs.
    std::mt19937 rng(45);
    int killed = 0;
    for (int round = 0; round < 30; ++round) {
        // The words alternate, and round 0 enables while the file still says disabled, so an edit
        // that completes has something to change.
        const char* word = round % 2 ? "disable" : "enable";
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execl(t.tool.c_str(), t.tool.c_str(), "--mods", t.mods.c_str(), word, "tint", "main", (char*)nullptr);
            // Reached only if execl fails. _exit ends the child without running the test program's
            // exit handlers or flushing its copied output buffers a second time.
            _exit(127);
        }
        // Waits between 0 and 11999 microseconds, to spread the kills over the start, the work and
        // the end of the tool.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 12000));
        // The child may already have ended. Its process id stays reserved until waitpid collects
        // it, so the signal cannot reach another process.
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Counts only children that a signal ended; one that finished before the kill adds
        // nothing.
        killed += WIFSIGNALED(status);
        const std::string now = t.state_text();
        // A cut-off, empty or absent file fails here, the last because state_text() then gives
        // "(none)".
        ASSERT_TRUE(now == on || now == off) << "round " << round << ":\n" << now;
    }
    // If every run had finished before its kill, the rounds would have shown nothing about
    // interruption.
    EXPECT_GT(killed, 0);
    // A completed run afterwards leaves no temporary behind.
    ASSERT_EQ(t.run({"enable", "tint", "main"}).status, 0);
    EXPECT_EQ(t.state_text(), on);
    for (const auto& e : fs::directory_iterator(t.mods))
        EXPECT_EQ(e.path().filename().string().find("state.toml.tmp"), std::string::npos) << e.path();
}
