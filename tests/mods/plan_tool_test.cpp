// mod-manager plan on packages installed from archives: the implicit
// features, the plan text and its fingerprint; the same packages installed
// in another order give the same plan; an option of a disabled feature
// changes it; a collision prints its error and its code with status 1.
#include "mods/mod_helpers.h"

#include "tests/kit/paths.h"
#include "tests/kit/zip_kit.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

std::string head(const std::string& id)
{
    return "format_version = 7\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"" + id +
           "\"\n[[target]]\ngame_id = \"SLUS-00001\"\n";
}

// With no stored selection, default_enabled decides the state: alpha's main comes out enabled and
// its slow disabled without any command being run.
std::string feature(const std::string& id, bool on)
{
    return "[[feature]]\nid = \"" + id + "\"\nname = \"" + id + "\"\ndefault_enabled = " + (on ? "true" : "false") + "\n";
}

// The write belongs to a feature called main, so the package must declare one. The address is
// pasted in unquoted as a TOML integer, while the bytes are quoted hex text that may hold spaces:
// "00 11" shows up in the plan as 0011.
std::string patch(const std::string& address, const std::string& expected, const std::string& replace)
{
    return "[[patch]]\nfeature = \"main\"\ntarget = \"main_exe\"\naddress = " + address + "\nexpected = \"" + expected +
           "\"\nreplace = \"" + replace + "\"\n";
}

// alpha: main (on, a write), slow (off, an integer option), extra (off).
// beta depends on alpha and writes elsewhere. gamma requires alpha/extra.
const std::vector<std::pair<std::string, std::string>> kPackages = {
    {"alpha", head("alpha") + feature("main", true) + feature("slow", false) + feature("extra", false) +
                  "[[option]]\nfeature = \"slow\"\nid = \"level\"\nlabel = \"Level\"\ntype = \"integer\"\n"
                  "default = 1\nmin = 0\nmax = 9\n" +
                  patch("0x80010000", "00 11", "2233")},
    {"beta", head("beta") + "[[dependency]]\nid = \"alpha\"\n" + feature("main", true) +
                 patch("0x80020000", "00", "01")},
    {"gamma", head("gamma") + feature("g", true) +
                  "[[requirement]]\nfeature = \"g\"\npackage = \"alpha\"\nrequires_feature = \"extra\"\n"},
};

// Has the length of a SHA-256 in hex; no disc image is needed, since the value is passed on the
// command line and comes back in the source_disc line.
const std::string kDisc(64, 'd');

// Each object has its own temporary directory, so two of them in one test hold separate sets of
// installed packages. tmp must stay declared before root, whose initializer uses it.
struct Mods {
    qtest::TempDir tmp;
    std::string root = tmp.file("mods");
    // Takes the arguments by value because the --mods pair is put in front of the subcommand. The
    // status is returned unchecked, so callers can also expect failures.
    qtest::RunResult run(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"--mods", root});
        return qtest::run_program(qtest::tool_path("mod-manager"), args);
    }
    // Packs the manifest as the single entry of a zip, written beside the mods folder and not
    // inside it, then installs it through the tool. A failed ASSERT here leaves this helper, not
    // the calling test.
    void install(const std::string& id, const std::string& manifest) const
    {
        const std::string archive = tmp.file(id + ".zip");
        qtest::ZipKit().add(qtest::ZipKitEntry::file("manifest.toml", manifest, true)).write(archive);
        const qtest::RunResult r = run({"install", archive});
        ASSERT_EQ(r.status, 0) << r.output;
    }
    qtest::RunResult plan() const { return run({"plan", "--game", "SLUS-00001", "--disc-sha256", kDisc}); }
};

}  // namespace

TEST(ModManagerPlan, PrintsThePlanTextAndItsFingerprint)
{
    Mods forward, backward;
    for (const auto& [id, manifest] : kPackages) forward.install(id, manifest);
    for (auto it = kPackages.rbegin(); it != kPackages.rend(); ++it) backward.install(it->first, it->second);

    // extra is off by default but enabled here, because gamma/g requires it. slow stays disabled
    // and still lists its option at the default 1. The writes follow after all the packages.
    const std::string text = "source_disc=" + kDisc +
                             "\n"
                             "alpha@1.0.0\n"
                             "feature:main=enabled\n"
                             "feature:slow=disabled\n"
                             "feature:slow:level=1\n"
                             "feature:extra=enabled\n"
                             "beta@1.0.0\n"
                             "feature:main=enabled\n"
                             "gamma@1.0.0\n"
                             "feature:g=enabled\n"
                             "main_exe@80010000:0011>2233:alpha:main\n"
                             "main_exe@80020000:00>01:beta:main\n";
    const qtest::RunResult r = forward.plan();
    ASSERT_EQ(r.status, 0) << r.output;
    // The whole output is compared. The activation notice is printed ahead of the plan text and is
    // not hashed: the fingerprint covers exactly the text from source_disc to the last write.
    EXPECT_EQ(r.output, "mod feature alpha/extra activated implicitly (required by gamma/g)\n" + text +
                            "fingerprint " + QuarrinV4::fingerprint_text(text) + "\n");
    EXPECT_EQ(forward.plan().output, r.output) << "a second run";
    EXPECT_EQ(backward.plan().output, r.output) << "installed in the other order";

    // An option of a feature that is off still counts.
    ASSERT_EQ(forward.run({"option", "alpha", "slow", "level", "5"}).status, 0);
    const qtest::RunResult changed = forward.plan();
    ASSERT_EQ(changed.status, 0) << changed.output;
    EXPECT_NE(changed.output.find("feature:slow:level=5\n"), std::string::npos);
    // Compares from the word fingerprint onwards; the outputs as a whole differ anyway by the
    // level line, which would prove nothing about the hash.
    EXPECT_NE(changed.output.substr(changed.output.find("fingerprint")), r.output.substr(r.output.find("fingerprint")));
    // Without the disc hash the first line is bare, and so the fingerprint is another.
    const qtest::RunResult portable = forward.run({"plan", "--game", "SLUS-00001"});
    EXPECT_NE(portable.output.find("\nsource_disc=\nalpha@1.0.0\n"), std::string::npos) << portable.output;
}

TEST(ModManagerPlan, ErrorsAndDiagnosticCodesWithStatusOne)
{
    Mods mods;
    for (const auto& [id, manifest] : kPackages) mods.install(id, manifest);
    // alpha turns 0011 into 2233 at the same address and delta into 2234. The first byte, 22,
    // agrees, so the collision is reported at the second one alone, 0x80010001.
    mods.install("delta", head("delta") + feature("main", true) + patch("0x80010000", "0011", "2234"));
    const qtest::RunResult r = mods.plan();
    EXPECT_EQ(r.status, 1);
    // An exact match, so it also shows that a failed plan prints neither plan text nor a
    // fingerprint.
    EXPECT_EQ(r.output,
              "mod feature alpha/extra activated implicitly (required by gamma/g)\n"
              "mod-manager: delta/main collides at main_exe:0x80010001-0x80010002 with alpha/main\n"
              "diagnostic: main_exe:0x80010001-0x80010002\n");

    const qtest::RunResult other = mods.run({"plan", "--game", "SLUS-99999"});
    EXPECT_EQ(other.status, 1);
    EXPECT_TRUE(qtest::in_order(other.output, {"mod-manager: package does not target this game/image: alpha\n",
                                               "mod-manager: package does not target this game/image: delta\n"}))
        << other.output;
    // Status 2 marks a command line that cannot be used, as opposed to 1 for a plan that was
    // attempted and refused. A --game without its value counts as the former.
    EXPECT_EQ(mods.run({"plan"}).status, 2) << "the game id is needed";
    EXPECT_EQ(mods.run({"plan", "--game"}).status, 2);
}
