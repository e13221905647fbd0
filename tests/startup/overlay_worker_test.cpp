// The overlay-cache start-up worker on temporary trees (an executable folder
// with its toolchain, a project with its game.toml): where the capture store
// goes, the environment files, the toolchain and the recompiler command, the
// refusals, and the one failure that stops start-up.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/overlay_cache_worker.h"
#include "overlay/autocompile.h"
#include "runtime/translated_unit.h"
#include "tests/kit/paths.h"

namespace fs = std::filesystem;

namespace {

// Each case builds a Tree, adjusts its settings, files or environment, runs the overlay start-up
// worker on it, then compares the worker's printed lines and the autocompile state with exact
// text. The process environment and the autocompile state are shared by the whole test program, so
// a Tree clears the listed variables when it is built and again when it is destroyed. That fixes
// the order inside a case: Tree first, then setenv and file changes, then the run. One case goes
// further and starts the configured command to see what arguments arrive.
const char* const kVars[] = {"PSX_OVERLAY_CAPTURES", "PSX_OVERLAY_CAPTURE_ROOT", "PSX_OVERLAY_AUTOCOMPILE_CMD",
                             "PSX_OVERLAY_AUTOCOMPILE_OFF", "PSX_OVERLAY_AUTOCOMPILE_CWD", "PSX_OVERLAY_BACKEND"};

// tmp/top/mid/exe (the program's folder) and tmp/proj (the project, its
// game.toml).
struct Tree {
    qtest::TempDir tmp;
    fs::path root, exe, project, tc;
    // The inputs hold a pointer to this member, so a case can still change rc after construction
    // and the worker sees it. A copied Tree would keep pointing at the original's rc.
    QuarrinV4::RuntimeConfig rc;
    OverlayCacheInputs in;
    std::string out, err;

    Tree()
    {
        // Expected paths are compared as text with what the worker prints, so symbolic links in
        // the temporary folder's path are resolved once here.
        root = fs::canonical(tmp.path());
        exe = root / "top" / "mid" / "exe";
        project = root / "proj";
        tc = exe / "overlay_toolchain";
        fs::create_directories(exe);
        fs::create_directories(project / ".git");
        put(project / "game.toml", "[game]\nname = \"Demo\"\n");
        // Variables inherited from the shell would otherwise decide where the store goes. A setenv
        // placed before the Tree is lost here.
        for (const char* v : kVars) unsetenv(v);
        rc.overlay_cache = true;
        in.exe_dir = exe;
        in.project_root = project;
        in.game_id = "QRIN-00001";
        in.codegen_hash = 0x1234ABCD;
        in.runtime = &rc;
        in.game_file = (project / "game.toml").string();
    }
    ~Tree()
    {
        for (const char* v : kVars) unsetenv(v);
    }
    // Creates missing parent folders and replaces an existing file.
    static void put(const fs::path& p, const std::string& text, unsigned mode = 0644)
    {
        fs::create_directories(p.parent_path());
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the mode changes or a script is started.
        std::ofstream(p) << text;
        // An explicit chmod gives the exact mode whatever the umask; a created file alone could
        // lose the group and other write bits that the refusal cases need.
        chmod(p.c_str(), mode);
    }
    // A toolchain whose interpreter records its argv, one argument a line.
    void toolchain(const std::string& compiler_txt = "")
    {
        // The quoted "$@" keeps an argument with blanks on one line, and the redirection after
        // done covers the whole loop, so argv holds the complete list. The result line goes to
        // standard output, not into that file.
        put(tc / "python" / "python3", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" +
                                           (root / "argv").string() + "\"\necho 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\n",
            0755);
        if (!compiler_txt.empty()) put(tc / "compiler.txt", compiler_txt);
    }
    // Runs the worker on the calling thread, so its results can be checked on return. Both texts
    // are replaced by each run.
    void run()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        overlay_cache_startup_worker(in);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
    }
    // The newline anchors the end of the line only: extra words after the expected text fail the
    // match, a prefix before it does not.
    bool said(const std::string& line) const { return out.find(line + "\n") != std::string::npos; }
    // Cuts the path out of the worker's report, between the key and the history suffix. Without
    // the report it returns an empty string, which fails the comparisons with a real path.
    std::string store() const
    {
        const std::string key = "quarrin: additive overlay capture store = ";
        const size_t p = out.find(key);
        if (p == std::string::npos) return "";
        // The suffix is searched from p, so an earlier occurrence cannot be taken. If it is
        // absent, the unsigned length wraps to a huge value and substr stops at the end of the
        // output.
        return out.substr(p + key.size(), out.find(" (+ .d history)", p) - p - key.size());
    }
};

}  // namespace

TEST(OverlayWorker, WhereTheCaptureStoreGoes)
{
    {
        SCOPED_TRACE("no setting: beside the executable");
        Tree t;
        t.run();
        EXPECT_EQ(t.store(), (t.exe / "overlay_captures.json").string()) << t.out;
    }
    {
        SCOPED_TRACE("a relative name: under the project root");
        Tree t;
        setenv("PSX_OVERLAY_CAPTURES", "caps/store.json", 1);
        t.run();
        EXPECT_EQ(t.store(), (t.project / "caps" / "store.json").string()) << t.out;
        EXPECT_TRUE(fs::is_directory(t.project / "caps"));
    }
    {
        SCOPED_TRACE("an absolute path: normalised");
        Tree t;
        // The folder a is never created, so /a/../b/./s.json must still come out as /b/s.json.
        setenv("PSX_OVERLAY_CAPTURES", (t.root.string() + "/a/../b/./s.json").c_str(), 1);
        t.run();
        EXPECT_EQ(t.store(), (t.root / "b" / "s.json").string()) << t.out;
    }
    {
        SCOPED_TRACE("a capture root: the game's folder below it");
        Tree t;
        setenv("PSX_OVERLAY_CAPTURE_ROOT", "roots", 1);
        t.run();
        EXPECT_EQ(t.store(), (t.project / "roots" / "QRIN-00001" / "overlay_captures.json").string()) << t.out;
    }
    {
        SCOPED_TRACE("a parent that cannot be made: beside the executable");
        Tree t;
        // A plain file stands where the store's parent folder should be, so creating that folder
        // fails even for a privileged user.
        Tree::put(t.root / "file", "x");
        setenv("PSX_OVERLAY_CAPTURES", (t.root / "file" / "s.json").c_str(), 1);
        t.run();
        EXPECT_EQ(t.store(), (t.exe / "overlay_captures.json").string()) << t.out;
        EXPECT_NE(t.err.find("quarrin: cannot create overlay capture store " + (t.root / "file").string() + ": "),
                  std::string::npos)
            << t.err;
    }
}

TEST(OverlayWorker, EnvironmentFiles)
{
    {
        SCOPED_TRACE("two folders above the executable, quoted, blanks around '='");
        Tree t;
        // The comment, the blank line and the line without '=' must all be passed over. The
        // relative value counts from the folder of the environment file, giving top/caps, not from
        // the project root.
        Tree::put(t.root / "top" / ".quarrin.env", "# captures\n\nnot a setting\nPSX_OVERLAY_CAPTURE_ROOT  =  'caps'\n");
        t.run();
        EXPECT_EQ(t.store(), (t.root / "top" / "caps" / "QRIN-00001" / "overlay_captures.json").string()) << t.out;
    }
    {
        SCOPED_TRACE("a .env setting neither key does not stop the search; the first that sets one does");
        Tree t;
        Tree::put(t.project / ".env", "OTHER=1\n");
        // Within one file the last assignment wins, so later.json replaces first.json. The file in
        // top must not be reached, or never.json would be the answer.
        Tree::put(t.exe / ".quarrin.env", "PSX_OVERLAY_CAPTURES=\"first.json\"\nPSX_OVERLAY_CAPTURES=later.json\n");
        Tree::put(t.root / "top" / ".quarrin.env", "PSX_OVERLAY_CAPTURES=never.json\n");
        t.run();
        EXPECT_EQ(t.store(), (t.exe / "later.json").string()) << t.out;
    }
    {
        SCOPED_TRACE("a file others can change is ignored, named in one line");
        Tree t;
        Tree::put(t.project / ".quarrin.env", "PSX_OVERLAY_CAPTURES=/tmp/elsewhere.json\n", 0666);
        t.run();
        EXPECT_TRUE(t.said("quarrin: " + (t.project / ".quarrin.env").string() +
                           " ignored: it or its folder can be changed by another user"))
            << t.out;
        EXPECT_EQ(t.store(), (t.exe / "overlay_captures.json").string());
    }
}

// The exact argv the default command gives the toolchain's interpreter.
TEST(OverlayWorker, TheDefaultCommandReachesTheToolchainAsItsArgv)
{
    Tree t;
    t.toolchain();
    // The blank in the name checks quoting: split at the blank, the path would arrive as two
    // arguments.
    Tree::put(t.root / "my g++", "", 0755);
    // The trailing blank and the CR LF ending must be trimmed, or the path would name no existing
    // file.
    Tree::put(t.tc / "compiler.txt", (t.root / "my g++").string() + " \r\n");
    // Needed only while the command is built: the flag is back to 0 before the request below, yet
    // --cps is expected in the arguments. Resetting it keeps the global from leaking into other
    // cases.
    g_psx_cps_mode = 1;
    t.run();
    g_psx_cps_mode = 0;
    const std::string tc = t.tc.string(), cache = (t.exe / "cache").string(),
                      store = (t.exe / "overlay_captures.json").string();
    EXPECT_TRUE(t.said("quarrin: gcc tier using bundled toolchain (" + tc + ") with " + (t.root / "my g++").string()))
        << t.out;
    EXPECT_TRUE(t.said("quarrin: overlay autocompile enabled (gcc); cache=" + cache + "; captures=" + store)) << t.out;
    ASSERT_EQ(autocompile_configured(), 1);
    ASSERT_EQ(autocompile_request(), 1);
    // The wait is bounded so a stuck command cannot hang the test; after ten seconds the loop ends
    // and the argv comparison decides.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (autocompile_busy() && std::chrono::steady_clock::now() < end) {
        autocompile_poll_main();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The script sees its own path as $0, so the list starts with compile_overlays.py. The order
    // is part of the check, and --project-root is the toolchain folder here, not the Tree's
    // project.
    const std::string want = tc + "/compile_overlays.py\n--captures\n" + store + "\n--game-toml\n" +
                             (t.project / "game.toml").string() + "\n--recompiler\n" + tc +
                             "/quarrin-game\n--runtime-include\n" + tc + "/include\n--project-root\n" + tc +
                             "\n--out-dir\n" + cache + "\n--cps\n--compiler\ngcc\n--gcc\n" + (t.root / "my g++").string() +
                             "\n";
    EXPECT_EQ(qtest::read_file((t.root / "argv").string()), want);
}

TEST(OverlayWorker, ToolchainAndCommandChoices)
{
    {
        SCOPED_TRACE("compiler.txt naming a missing file: gcc from PATH; the tcc tier's command");
        Tree t;
        t.toolchain((t.root / "missing-g++").string() + "\n");
        t.rc.overlay_backend = "tcc";
        t.run();
        // No compiler is named for this tier; a " with ..." tail would break the match at the line
        // end.
        EXPECT_TRUE(t.said("quarrin: tcc tier using bundled toolchain (" + t.tc.string() + ")")) << t.out;
        EXPECT_TRUE(t.said("quarrin: overlay autocompile enabled (tcc); cache=" + (t.exe / "cache").string() +
                           "; captures=" + (t.exe / "overlay_captures.json").string()))
            << t.out;
    }
    {
        SCOPED_TRACE("compiler.txt naming a missing file, gcc tier");
        Tree t;
        t.toolchain((t.root / "missing-g++").string() + "\n");
        t.run();
        EXPECT_TRUE(t.said("quarrin: gcc tier using bundled toolchain (" + t.tc.string() + ") with gcc from PATH"))
            << t.out;
    }
    {
        SCOPED_TRACE("tcc without a toolchain, the command from the environment");
        Tree t;
        t.rc.overlay_backend = "tcc";
        // The command is accepted although the toolchain is missing, so both the notice and the
        // enabled line are expected.
        setenv("PSX_OVERLAY_AUTOCOMPILE_CMD", "/bin/true", 1);
        t.run();
        EXPECT_TRUE(t.said("quarrin: tcc tier active but no bundled toolchain at " + t.tc.string() +
                           " (overlay gaps -> interpreter)"))
            << t.out;
        EXPECT_TRUE(t.said("quarrin: overlay autocompile command overridden by environment")) << t.out;
        EXPECT_NE(t.out.find("quarrin: overlay autocompile enabled (tcc)"), std::string::npos) << t.out;
        EXPECT_EQ(autocompile_configured(), 1);
    }
    for (const char* off : {"0", ""}) {
        SCOPED_TRACE(std::string("PSX_OVERLAY_AUTOCOMPILE_OFF=\"") + off + "\" leaves it on");
        Tree t;
        t.toolchain();
        setenv("PSX_OVERLAY_AUTOCOMPILE_OFF", off, 1);
        t.run();
        EXPECT_NE(t.out.find("quarrin: overlay autocompile enabled (gcc)"), std::string::npos) << t.out;
    }
    {
        SCOPED_TRACE("PSX_OVERLAY_AUTOCOMPILE_OFF=1");
        Tree t;
        t.toolchain();
        setenv("PSX_OVERLAY_AUTOCOMPILE_OFF", "1", 1);
        t.run();
        EXPECT_TRUE(t.said("quarrin: overlay autocompile disabled by environment")) << t.out;
        EXPECT_EQ(t.out.find("overlay autocompile enabled"), std::string::npos) << t.out;
    }
    // One and three entries cover the singular and plural wording.
    for (size_t n : {1u, 3u}) {
        SCOPED_TRACE(n);
        Tree t;
        t.rc.overlay_native_block.assign(n, 0x80100000u);
        // With three entries this gives 0x80100000, 0x80100010 and 0x80100020; distinct addresses
        // keep the expected count independent of how duplicates are treated.
        for (size_t i = 0; i < n; i++) t.rc.overlay_native_block[i] += 0x10 * (uint32_t)i;
        t.run();
        EXPECT_TRUE(t.said(n == 1 ? "quarrin: overlay native blocklist seeded with 1 entry"
                                  : "quarrin: overlay native blocklist seeded with 3 entries"))
            << t.out;
    }
}

TEST(OverlayWorker, CommandsThatCannotBeTaken)
{
    {
        SCOPED_TRACE("a default-command path holding a double quote");
        Tree t;
        t.toolchain();
        setenv("PSX_OVERLAY_CAPTURES", (t.root.string() + "/say \"hi\".json").c_str(), 1);
        t.run();
        EXPECT_TRUE(t.said("quarrin: overlay autocompile disabled: path " + t.root.string() +
                           "/say \"hi\".json cannot be passed to the compiler"))
            << t.out;
        EXPECT_EQ(t.out.find("overlay autocompile enabled"), std::string::npos) << t.out;
        // Other cases in the same process may have configured a command, so this also shows that
        // none is left active after a refusal.
        EXPECT_EQ(autocompile_configured(), 0);
    }
    {
        SCOPED_TRACE("a game.toml others can change: its command is refused");
        Tree t;
        // Write permission for the group is enough to refuse the file; the environment file case
        // above uses 0666.
        chmod(t.in.game_file.c_str(), 0664);
        t.rc.overlay_autocompile_cmd_set = true;
        t.rc.overlay_autocompile_cmd = "/bin/sh -c 'rm -rf ~'";
        t.run();
        EXPECT_TRUE(t.said("quarrin: " + t.in.game_file + " ignored: it or its folder can be changed by another user"))
            << t.out;
        EXPECT_EQ(autocompile_configured(), 0);
        // A fatal check, because building a std::string from a null pointer below would be
        // undefined.
        ASSERT_NE(autocompile_degraded_reason(), nullptr);
        EXPECT_EQ(std::string(autocompile_degraded_reason()),
                  "overlay autocompile command of " + t.in.game_file +
                      " refused: the file or its folder can be changed by another user");
    }
}

// A store path refused, and its fallback too: start-up ends with the reason.
TEST(OverlayWorker, ACapturePathOverTheLimitStopsStartUp)
{
    Tree t;
    fs::path deep = t.root;
    // Four names of 200 characters add over 800 to the path, while each one stays below the usual
    // 255 limit for a single name, so the folders themselves can be created.
    for (int i = 0; i < 4; i++) deep /= std::string(200, 'd');
    fs::create_directories(deep);
    // The fallback beside the executable must be too long as well, or the worker would simply use
    // it and start-up would go on.
    t.in.exe_dir = deep;
    setenv("PSX_OVERLAY_CAPTURES", (deep / "caps.json").c_str(), 1);
    testing::internal::CaptureStderr();
    // Calls the thread entry instead of run(), since the outcome under test is its false return
    // together with the message on standard error.
    EXPECT_FALSE(run_overlay_cache_worker_thread(t.in));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("quarrin: overlay cache init failed: overlay capture path exceeds runtime limit\n"),
              std::string::npos)
        << err;
}
