// The program's plug-in audit mode and the mod-manager tool on one tree: two
// packages that declare plug-ins and one whose manifest is broken.
#include "tests/kit/paths.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Runs two command-line programs on throwaway mod trees and checks their exit status and text. The
// helpers here build TOML that Tree writes to installed/<id>/<version>/manifest.toml, and each
// test makes its own Tree, so folders it adds or deletes do not affect the other. The main
// program's audit compares the plug-in ids that manifests declare with those registered in the
// program, while mod-manager checks one package or lists a whole tree. The built-in id list feeds
// both the good tree and the expected report, so a change to the built-in set must also update the
// literal counts.
std::string manifest(const std::string& id, const std::string& plugins)
{
    return "format_version = 5\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"" + id +
           "\"\n[[target]]\ngame_id = \"SLUS-00001\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\n" + plugins;
}

// Opens a new TOML table, so results can be joined one after another, but only behind the manifest
// header, whose "main" feature they refer to.
std::string plugin(const std::string& id) { return "[[plugin]]\nfeature = \"main\"\nid = \"" + id + "\"\n"; }

// The plug-ins built into the program, in id order.
const char* const k_builtin_ids[] = {"psx.8mb-ram",     "psx.bezel",          "psx.cd-speed",
                                     "psx.fast-loading", "psx.hd-textures",    "psx.pgxp",
                                     "tesk.smooth-motion", "tesk.unlock-all", "tesk.widescreen"};

// The good root is built to pass the audit and the mods root to fail it. Both declare "tint" in
// two packages, which shows that the audit counts distinct ids.
struct Tree {
    qtest::TempDir tmp;
    std::string good;    // two good manifests under installed/
    std::string mods;    // the same plus a broken one and a bundled copy
    std::string broken;  // the broken manifest
    Tree()
    {
        good = tmp.file("good");
        mods = tmp.file("mods");
        for (const std::string& root : {good, mods}) {
            fs::create_directories(root + "/installed/tint/1.0.0");
            fs::create_directories(root + "/installed/extras/1.0.0");
            qtest::write_file(root + "/installed/tint/1.0.0/manifest.toml", manifest("tint", plugin("tint")));
            qtest::write_file(root + "/installed/extras/1.0.0/manifest.toml",
                              manifest("extras", plugin("tint") + plugin("subtitles") + plugin("rumble")));
        }
        // The good tree also declares every built-in plug-in.
        std::string builtins;
        for (const char* id : k_builtin_ids) builtins += plugin(id);
        fs::create_directories(good + "/installed/builtins/1.0.0");
        qtest::write_file(good + "/installed/builtins/1.0.0/manifest.toml", manifest("builtins", builtins));
        fs::create_directories(mods + "/installed/bad/1.0.0");
        broken = mods + "/installed/bad/1.0.0/manifest.toml";
        // Well-formed TOML with an unsupported value: "ram" is not among the three patch targets
        // named in the expected message.
        qtest::write_file(broken, manifest("bad", "") + "[[patch]]\nfeature = \"main\"\ntarget = \"ram\"\n");
        fs::create_directories(mods + "/bundled/tint/1.0.0");
        // copy_file does not create parent folders, hence the call before it. The copy has the
        // same id and version as the installed package, giving the list command a pair to resolve.
        fs::copy_file(mods + "/installed/tint/1.0.0/manifest.toml", mods + "/bundled/tint/1.0.0/manifest.toml");
    }
};

}  // namespace

TEST(PluginAuditMode, CountsErrorsAndTheVerdict)
{
    Tree t;
    const std::string missing = t.tmp.file("missing");
    qtest::RunResult r = qtest::run_program(qtest::program_path(), {"--audit-mod-plugins", t.mods + "/installed", missing});
    EXPECT_EQ(r.status, 1) << r.output;
    // Only tint and extras count as manifests: the broken one is reported as an error instead, and
    // the bundled copy lies outside the folder passed in. Their four declarations give three ids,
    // as tint occurs twice.
    EXPECT_NE(r.output.find("mod plugin audit: 2 manifest(s), 3 declared id(s), 9 registered id(s)\n"), std::string::npos)
        << r.output;
    // Joined into one string, so the nine lines must appear next to each other and in id order.
    std::string undeclared;
    for (const char* id : k_builtin_ids) undeclared += std::string(" UNDECLARED (can never run): ") + id + "\n";
    EXPECT_NE(r.output.find(undeclared), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(" manifest error: " + t.broken + ": patch target must be main_exe, disc_raw, or disc_user\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(" manifest error: " + missing + ": not a directory\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("mod plugin audit: FAIL\n"), std::string::npos) << r.output;

    r = qtest::run_program(qtest::program_path(), {"--audit-mod-plugins", t.good});
    EXPECT_EQ(r.status, 0) << r.output;
    // Three ids from tint and extras plus the nine built-in ones make 12. The first three are not
    // registered, yet the verdict is PASS, so a declared id without a registered plug-in does not
    // fail the audit.
    EXPECT_NE(r.output.find("mod plugin audit: 3 manifest(s), 12 declared id(s), 9 registered id(s)\nmod plugin audit: PASS\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("manifest error"), std::string::npos) << r.output;
}

TEST(ModManagerTool, CheckAndList)
{
    Tree t;
    const std::string tool = qtest::tool_path("mod-manager");
    qtest::RunResult r = qtest::run_program(tool, {"check", t.mods + "/installed/extras/1.0.0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "ok extras 1.0.0\n");
    r = qtest::run_program(tool, {"check", t.mods + "/installed/bad/1.0.0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "mod-manager: " + t.broken + ": patch target must be main_exe, disc_raw, or disc_user\n");

    // A version folder whose name is not the manifest's version is catalogued nowhere, with a note.
    fs::create_directories(t.mods + "/bundled/extras/1.0");
    fs::copy_file(t.mods + "/installed/extras/1.0.0/manifest.toml", t.mods + "/bundled/extras/1.0/manifest.toml");
    r = qtest::run_program(tool, {"--mods", t.mods, "list"});
    // Broken or misplaced packages produce notes but do not change the exit status of a listing.
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string notes_start = "note: ";
    const size_t first_note = r.output.find(notes_start);
    ASSERT_NE(first_note, std::string::npos) << r.output;
    // The text before the first note is compared whole, so neither the broken package nor the
    // misplaced copy of extras may have a row, and extras must come before tint.
    EXPECT_EQ(r.output.substr(0, first_note), "extras 1.0.0 installed\ntint 1.0.0 installed over bundled\n");
    const std::string notes = r.output.substr(first_note);
    EXPECT_NE(notes.find("note: " + t.broken + ": patch target must be main_exe, disc_raw, or disc_user\n"),
              std::string::npos)
        << notes;
    EXPECT_NE(notes.find("note: " + t.mods + "/bundled/extras/1.0/manifest.toml: package path does not match manifest id/version\n"),
              std::string::npos)
        << notes;

    // This also deletes the broken package, so its note disappears. The bundled tint now stands
    // alone, and extras has no row because its remaining copy sits in the mismatched folder.
    fs::remove_all(t.mods + "/installed");
    r = qtest::run_program(tool, {"--mods", t.mods, "list"});
    EXPECT_EQ(r.output, "tint 1.0.0 bundled\nnote: " + t.mods +
                            "/bundled/extras/1.0/manifest.toml: package path does not match manifest id/version\n");

    r = qtest::run_program(tool, {"list"});
    // Wrong usage gives 2, distinct from the 1 that a failed check returns.
    EXPECT_EQ(r.status, 2) << "list needs --mods";
    EXPECT_NE(r.output.find("usage: mod-manager"), std::string::npos);
}
