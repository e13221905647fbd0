// The mod runtime in one process: initialisation on a mods folder, commit
// with its stock-overlay checks, the guarded writes into the executable at
// the game's entry and after savestate loads, the private imports folder,
// texture-pack folders and image fingerprints. Each test runs in its own
// process, so the runtime's one state starts fresh.
#include "mods/donor_media.h"
#include "mods/image_fingerprint.h"
#include "mods/mod_helpers.h"
#include "mods/mod_package_manager.h"
#include "mods/mod_runtime.h"
#include "mods/plugin_registry.h"
#include "runtime/cpu_state.h"
#include "runtime/fntrace.h"

#include "tests/kit/chd_kit.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace QuarrinV4;

// Drives the mod runtime's entry points and compares what they leave behind: bytes in guest RAM,
// printed lines, error texts, fingerprints and files. A typical test puts a manifest into a
// Session's mods folder, runs init and commit, then plays the game reaching an address by calling
// the dispatch hook declared here. That order matters: init reads the manifests, commit arms the
// plan's writes, and a dispatch of the entry or a savestate load uses them up. The runtime's state
// is global to the process, so a plan committed early is still in force in later steps.
extern "C" void mod_runtime_on_dispatch(uint32_t pc);

namespace {

// Lies in KSEG0. 0x00012000 and 0xA0012000 name the same physical address, and the tests dispatch
// all three.
constexpr uint32_t kEntry = 0x80012000;
const char* kGame = "SLUS-00001";

// Ends inside the [[feature]] table, so text appended to it must open a table of its own, as
// main_patch does. The feature is on by default, which lets a test commit without saving a
// selection first.
std::string head(const std::string& id, int format = 7)
{
    return "format_version = " + std::to_string(format) + "\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"" + id +
           "\"\n[[target]]\ngame_id = \"SLUS-00001\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\n"
           "default_enabled = true\n";
}

// The address goes in unquoted, as a TOML integer. The two byte strings are hex, with or without
// spaces: "00 11" and "2233" are both accepted.
std::string main_patch(const std::string& address, const std::string& expected, const std::string& replace)
{
    return "[[patch]]\nfeature = \"main\"\ntarget = \"main_exe\"\naddress = " + address + "\nexpected = \"" +
           expected + "\"\nreplace = \"" + replace + "\"\n";
}

struct Session {
    // Declared before mods, whose initialiser calls tmp.file.
    qtest::TempDir tmp;
    fs::path mods = tmp.file("mods");
    Session() { qtest::boot_memory(tmp); }
    void put(const std::string& id, const std::string& manifest) const
    {
        fs::create_directories(mods / "installed" / id / "1.0.0");
        qtest::write_file((mods / "installed" / id / "1.0.0" / "manifest.toml").string(), manifest);
    }
    // A failed ASSERT leaves this function and not the test that called it. The executable path
    // names a file that does not exist, so initialisation has to succeed without one.
    void init(const std::string& game = kGame) const
    {
        std::string error;
        ASSERT_TRUE(mod_runtime_initialize(mods, game, kEntry, tmp.file("absent.exe"), error)) << error;
    }
    // Folds the result and the error text into one string, so a single comparison checks both.
    // With local false the commit follows the netplay rules on resources.
    std::string commit(const fs::path& disc = {}, bool local = true) const
    {
        std::string error;
        return mod_runtime_commit(disc, error, local) ? "ok" : error;
    }
    // What `mod-manager plan` would print as the fingerprint.
    std::string expected_fingerprint(const std::string& disc_sha = "") const
    {
        // A second manager reads the same folder from disk, so the expected value does not come
        // from the runtime under test. Call it after a commit, which has saved the choices that
        // load_state reads.
        ModPackageManager m(mods);
        EXPECT_TRUE(m.scan() && m.load_state());
        return m.resolve(kGame, "", disc_sha).fingerprint;
    }
};

void poke(uint32_t at, const std::vector<uint8_t>& bytes)
{
    for (uint8_t b : bytes) psx_host_write_byte(at++, b);
}

// The result holds exactly n bytes, zeros included. Expected values that contain a zero byte
// therefore need the std::string constructor with a length: the plain literal "\x00\x11" would
// compare as an empty string.
std::string peek(uint32_t at, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (char)psx_read_byte(at + (uint32_t)i);
    return s;
}

}  // namespace

TEST(ModRuntime, NothingHappensBeforeInitialisationSucceeded)
{
    Session s;
    std::string error;
    // Without initialisation a commit reports success and does nothing, even for a disc path where
    // no file was written.
    EXPECT_TRUE(mod_runtime_commit(s.tmp.file("disc.cue"), error, true));
    EXPECT_TRUE(mod_runtime_fingerprint().empty());
    EXPECT_TRUE(mod_runtime_effective_disc_path().empty());

    // A scan that fails leaves the runtime uninitialised.
    fs::create_directories(s.mods);
    // A plain file where the folder of packages belongs makes the scan fail.
    qtest::write_file((s.mods / "installed").string(), "not a folder");
    EXPECT_FALSE(mod_runtime_initialize(s.mods, kGame, kEntry, "", error));
    EXPECT_NE(error.find("cannot scan packages"), std::string::npos) << error;
    EXPECT_TRUE(mod_runtime_commit({}, error, true));
    // The missing state file shows that the commit above saved nothing, although it returned true.
    EXPECT_FALSE(fs::exists(s.mods / "state.toml"));
    poke(kEntry, {1});
    mod_runtime_on_dispatch(kEntry);
    EXPECT_EQ(peek(kEntry, 1), "\x01");
}

TEST(ModRuntime, AnEmptySelectionCommitsAnEmptyPlanAndSavesTheChoices)
{
    Session s;
    s.init();
    EXPECT_EQ(s.commit(), "ok");
    // The text hashed for a plan without packages or disc is this one line, so an empty plan still
    // has a fingerprint, unlike a runtime that was never initialised.
    EXPECT_EQ(mod_runtime_fingerprint(), fingerprint_text(std::string("source_disc=\n")))
        << "an ok plan without packages, named like any other";
    // rfind with position 0 can match only at the start, which makes this a starts-with test.
    EXPECT_EQ(qtest::read_file((s.mods / "state.toml").string()).rfind("format_version = 2", 0), 0u);
    testing::internal::CaptureStdout();
    mod_runtime_on_dispatch(kEntry);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a plan without writes prints nothing";
}

TEST(ModRuntime, GuardedWritesAtTheEntryWholeOrNotAtAll)
{
    Session s;
    s.put("title", head("title") + main_patch("0x80010000", "00 11", "2233") + main_patch("0x80010010", "44", "55"));
    s.init();
    ASSERT_EQ(s.commit(), "ok");
    const std::string fp = s.expected_fingerprint();
    EXPECT_EQ(mod_runtime_fingerprint(), fp);
    EXPECT_EQ(fp.size(), 64u);

    // The guards compare RAM at the dispatch and not at the commit, so the expected bytes can be
    // placed after it.
    poke(0x80010000, {0x00, 0x11});
    poke(0x80010010, {0x44});
    testing::internal::CaptureStdout();
    mod_runtime_on_dispatch(0x80010000);  // not the entry
    mod_runtime_on_dispatch(0xA0012000);  // the entry through KSEG1
    mod_runtime_on_dispatch(kEntry);
    // Three dispatches give one line: 0xA0012000 applies the plan, and the dispatch of kEntry
    // after it finds nothing armed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "quarrin: applied mod plan " + fp + "\n");
    EXPECT_EQ(peek(0x80010000, 2), "\x22\x33");
    EXPECT_EQ(peek(0x80010010, 1), "\x55");

    // A new commit arms the writes again; the second guard fails, so neither is written.
    ASSERT_EQ(s.commit(), "ok");
    poke(0x80010000, {0x00, 0x11});
    // The first guard still matches and the second expects 0x44. All guards must be checked before
    // the first write, or 22 33 would be left at 0x80010000.
    poke(0x80010010, {0x45});
    testing::internal::CaptureStderr();
    mod_runtime_on_dispatch(kEntry);
    mod_runtime_on_dispatch(kEntry);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarrin: mod plan " + fp + " rejected at 0x80010010 (expected-byte guard failed; booting unmodified)\n")
        << "one line: a rejected plan is not tried again";
    EXPECT_EQ(peek(0x80010000, 2), std::string("\x00\x11", 2));
}

// The dispatchers reach the hook through their per-dispatch callback, which
// calls it only for the address it may act on: the writes must land on the
// same dispatches as when the hook saw every one.
TEST(ModRuntime, TheDispatchCallbackWritesThePlanOnTheHooksDispatches)
{
    Session s;
    s.put("title", head("title") + main_patch("0x80010000", "00 11", "2233"));
    // Needed for the callback's signature; the test checks nothing in it.
    CPUState c;
    psx_cpu_state_init(&c);
    // The rows are one running story: each starts from the runtime state the row before left, so
    // moving or removing a row changes what later rows should expect.
    struct Step {
        const char* name;
        std::function<void()> before;  // then RAM is reset and the dispatches run
        std::vector<uint32_t> dispatches;
        std::string after;
    };
    const std::string stock("\x00\x11", 2), patched = "\x22\x33";
    // The addresses in the third row are near misses. 0x00012004 is one instruction past the
    // entry, and 0x1F012000 shares its low 24 bits with the entry but is another physical address,
    // so comparing low bits alone would write too early.
    const std::vector<Step> steps = {
        {"not initialised", [] {}, {kEntry}, stock},
        {"initialised, not committed", [&] { s.init(); }, {kEntry}, stock},
        {"committed: other addresses", [&] { ASSERT_EQ(s.commit(), "ok"); }, {0x80010000, 0x00012004, 0x1F012000},
         stock},
        {"committed: the entry through KSEG1", [] {}, {0xA0012000}, patched},
        {"applied once", [] {}, {kEntry, 0x00012000}, stock},
        {"a new commit arms them again", [&] { ASSERT_EQ(s.commit(), "ok"); }, {0x00012000}, patched},
        {"applied by a savestate load",
         [&] {
             // The load uses up the armed writes. The loop then puts the stock bytes back, so
             // finding them unchanged after the entry's dispatch proves that the dispatch wrote
             // nothing.
             ASSERT_EQ(s.commit(), "ok");
             testing::internal::CaptureStdout();
             mod_runtime_on_savestate_loaded();
             testing::internal::GetCapturedStdout();
         },
         {kEntry},
         stock},
        {"initialised again", [&] { s.init(); }, {kEntry}, stock},
        {"committed again", [&] { ASSERT_EQ(s.commit(), "ok"); }, {kEntry}, patched},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        // Comes after step.before(), which may itself have written the patch through a savestate
        // load.
        poke(0x80010000, {0x00, 0x11});
        testing::internal::CaptureStdout();
        for (uint32_t pc : step.dispatches) fntrace_record(&c, pc);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(peek(0x80010000, 2), step.after);
    }
}

TEST(ModRuntime, SavestateLoadsApplyTheWritesAgain)
{
    Session s;
    s.put("title", head("title") + main_patch("0x80010000", "00 11", "2233"));
    s.init();
    ASSERT_EQ(s.commit(), "ok");
    const std::string fp = mod_runtime_fingerprint();
    struct Row {
        const char* name;
        std::vector<uint8_t> ram;  // as the loaded state left it, before the entry ran
        std::string out, err, after;
    };
    // After a load the guard works byte by byte and accepts the expected or the replacement value.
    // In 22 11 the first byte is already replaced and the second is still stock, so the plan goes
    // in. In 00 99 the first byte passes and 99 is neither 11 nor 33, so the rejection names
    // 0x80010000 + 1.
    const std::vector<Row> rows = {
        {"saved with the plan applied", {0x22, 0x33}, "quarrin: reapplied mod plan " + fp + " after savestate restore\n",
         "", "\x22\x33"},
        {"saved without mods", {0x00, 0x11}, "quarrin: reapplied mod plan " + fp + " after savestate restore\n", "",
         "\x22\x33"},
        {"half of each", {0x22, 0x11}, "quarrin: reapplied mod plan " + fp + " after savestate restore\n", "",
         "\x22\x33"},
        {"other bytes", {0x00, 0x99}, "",
         "quarrin: mod plan " + fp + " rejected after savestate restore at 0x80010001 (expected-byte guard failed)\n",
         std::string("\x00\x99", 2)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(s.commit(), "ok");  // a new boot: the writes are armed again
        poke(0x80010000, row.ram);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        mod_runtime_on_savestate_loaded();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.out);
        EXPECT_EQ(peek(0x80010000, 2), row.after);
    }
    // Once applied, a load of older RAM gets the writes without a guard.
    poke(0x80010000, {0x00, 0x99});
    mod_runtime_on_dispatch(kEntry);  // rejected: the flag is set
    // 77 is neither a stock nor a replacement byte here. A guarded load would refuse it, as the
    // last row's 99 was refused.
    poke(0x80010000, {0x77, 0x77});
    testing::internal::CaptureStdout();
    mod_runtime_on_savestate_loaded();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "quarrin: reapplied mod plan " + fp + " after savestate restore\n");
    EXPECT_EQ(peek(0x80010000, 2), "\x22\x33");
}

TEST(ModRuntime, StockOverlayRangesAreHashedFromTheImage)
{
    namespace disc = qtest::disc;
    Session s;
    const disc::KitDisc kit = disc::write_kit_disc(s.tmp.path());
    const std::string bin = qtest::read_file(kit.bin1);
    // 100 user bytes at offset 2040: 8 at the end of sector 0, 92 at the start of sector 1.
    const std::string stock = bin.substr(24 + 2040, 8) + bin.substr(2352 + 24, 92);
    qtest::write_file(s.tmp.file("payload.bin"), std::string(100, 'P'));
    // Writes the package and initialises again so that the runtime reads the new manifest. sha256
    // covers the replacement file, expected_sha256 the stock bytes it covers on the disc.
    auto package = [&](const std::string& expected) {
        s.put("ovl", "format_version = 7\nid = \"ovl\"\nversion = \"1.0.0\"\nname = \"ovl\"\n[[target]]\n"
                     "game_id = \"SLUS-00001\"\ndisc_sha256 = \"" +
                         [&] {
                             std::string d;
                             sha256_file(kit.cue, d);
                             return d;
                         }() +
                         "\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = true\n"
                         "[[overlay]]\nfeature = \"main\"\ntarget = \"disc_user\"\noffset = 2040\nfile = \"p.bin\"\n"
                         "sha256 = \"" +
                         fingerprint_text(std::string(100, 'P')) + "\"\nexpected_sha256 = \"" + expected + "\"\n");
        // Follows put, which creates the folder. The second call finds the first call's copy,
        // hence overwrite_existing.
        fs::copy_file(s.tmp.file("payload.bin"), s.mods / "installed/ovl/1.0.0/p.bin", fs::copy_options::overwrite_existing);
        s.init();
    };
    package(fingerprint_text(stock));
    EXPECT_EQ(s.commit(kit.cue), "ok");
    const std::string fp = mod_runtime_fingerprint();
    EXPECT_EQ(fp.size(), 64u);

    // Another disc: the package pins the stock one. The plan committed before stays.
    qtest::write_file(s.tmp.file("other.iso"), std::string(40 * 2048, 'o'));
    EXPECT_EQ(s.commit(s.tmp.file("other.iso")), "package does not target this game/image: ovl");
    EXPECT_EQ(mod_runtime_fingerprint(), fp);

    package(fingerprint_text(stock + "x"));
    EXPECT_EQ(s.commit(kit.cue), "ovl/main: stock overlay range checksum failed");
}

TEST(ModRuntime, NetplayNeedsVerifiedResources)
{
    Session s;
    // The resource declares neither size nor sha256, which a local commit accepts and a netplay
    // commit refuses.
    s.put("res", head("res", 7) + "[[resource]]\nfeature = \"main\"\nid = \"lut\"\nlabel = \"Table\"\n");
    s.init();
    qtest::write_file(s.tmp.file("lut.bin"), "table");
    ModPackageManager m(s.mods);
    ASSERT_TRUE(m.scan());
    ASSERT_TRUE(m.set_feature_resource_path("res", "main", "lut", s.tmp.file("lut.bin")));
    ASSERT_TRUE(m.save_state());
    // Initialises again so that the runtime picks up the binding another manager has just saved.
    s.init();
    EXPECT_EQ(s.commit({}, false), "res/main: netplay requires a verified size and SHA-256 for resource lut");
    EXPECT_EQ(s.commit({}, true), "ok");
}

TEST(ModRuntime, TheImportsFolderIsPrivateToThisUser)
{
    Session s;
    const fs::path data = s.tmp.file("data");
    // Moves the user data folder into the temporary one, which keeps the test out of the real home
    // directory.
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    std::string seen;
    // Hands back a path without creating the file; preparing succeeds all the same, since this
    // test is about the folder.
    ASSERT_TRUE(mod_register_media_preparer("prep", [&](const ModPrepareContext& c, auto& outputs, auto&) {
        seen = c.imports_dir.string();
        outputs["out"] = c.imports_dir / "out.bin";
        return true;
    }));
    s.put("donor", "format_version = 9\nid = \"donor\"\nversion = \"1.0.0\"\nname = \"Donor\"\nprepare = \"prep\"\n"
                   "[[target]]\ngame_id = \"*\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = true\n"
                   "[[resource]]\nfeature = \"main\"\nid = \"out\"\nlabel = \"Out\"\nsize = 3\nsha256 = \"" +
                       std::string(64, 'a') + "\"\n");
    s.init();
    std::string error;
    EXPECT_TRUE(mod_runtime_prepare_resources({}, &error)) << error;
    const fs::path imports = data / "quarrin" / "imports";
    EXPECT_EQ(seen, imports.string());
    struct stat st {};
    ASSERT_EQ(stat(imports.c_str(), &st), 0);
    // The mask drops the file type bits. 0700 leaves access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Group access on a folder that already exists is reported as an error; the runtime does not
    // quietly tighten the mode.
    chmod(imports.c_str(), 0770);
    EXPECT_FALSE(mod_runtime_prepare_resources({}, &error));
    EXPECT_EQ(error, "imports folder is not private: " + imports.string());
    unsetenv("XDG_DATA_HOME");
}

TEST(ModRuntime, TexturePackFoldersForPackagesOfThisGame)
{
    Session s;
    auto hd = [](const std::string& id, const std::string& game) {
        return "format_version = 7\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"" + id + "\"\n[[target]]\ngame_id = \"" +
               game + "\"\n[[feature]]\nid = \"hd\"\nname = \"HD\"\n[[plugin]]\nfeature = \"hd\"\nid = \"psx.hd-textures\"\n"
               "[[resource]]\nfeature = \"hd\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = \"folder\"\n";
    };
    s.put("any", hd("any", "*"));
    s.put("other", hd("other", "SLUS-99999"));
    std::string error;
    // The space and the slash in the game id become underscores, giving SLUS_001_x. A slash kept
    // as it is would split the name into two folders. Initialisation alone creates the folders: no
    // commit follows, and the feature is not on by default.
    ASSERT_TRUE(mod_runtime_initialize(s.mods, "SLUS 001/x", kEntry, "", error)) << error;
    EXPECT_TRUE(fs::is_directory(s.mods / "texture-packs/SLUS_001_x/replacements"));
    EXPECT_TRUE(fs::is_directory(s.mods / "texture-packs/SLUS_001_x/dumps"));
    // An empty game id falls back to the folder name "game".
    ASSERT_TRUE(mod_runtime_initialize(s.mods, "", kEntry, "", error)) << error;
    EXPECT_TRUE(fs::is_directory(s.mods / "texture-packs/game/dumps"));
}

TEST(ModRuntime, ImageFingerprints)
{
    namespace disc = qtest::disc;
    qtest::TempDir dir;
    const disc::KitDisc kit = disc::write_kit_disc(dir.path());
    std::string cue, bin, none;
    ASSERT_TRUE(sha256_file(kit.cue, cue));
    ASSERT_TRUE(sha256_file(kit.bin1, bin));
    EXPECT_EQ(cue, bin) << "a cue sheet is fingerprinted through the image it names";
    // For a cue sheet the first bin alone is hashed, whereas the CHD below covers both tracks, so
    // the two forms of one disc are fingerprinted over different bytes.
    EXPECT_EQ(cue, fingerprint_text(qtest::read_file(kit.bin1)));
    // An empty path means no disc: success with an empty fingerprint, unlike a named file that is
    // absent.
    EXPECT_TRUE(sha256_file({}, none));
    EXPECT_TRUE(none.empty());
    std::string error;
    EXPECT_FALSE(sha256_file(dir.file("absent.bin"), none, &error));
    EXPECT_EQ(error, "cannot fingerprint image: " + dir.file("absent.bin"));

    // Placed here so that the checks above still run on a machine without chdman.
    if (!qtest::chd::have_chdman()) GTEST_SKIP() << "chdman is not installed";
    std::string log;
    ASSERT_TRUE(qtest::chd::chdman_createcd(kit.cue, dir.file("game.chd"), "cdzl", &log)) << log;
    std::string chd;
    ASSERT_TRUE(sha256_file(dir.file("game.chd"), chd, &error)) << error;
    // The decoded raw sectors: the data track, then the audio track as the bin holds it.
    const std::string raw = qtest::read_file(kit.bin1) + qtest::read_file(kit.bin2);
    EXPECT_EQ(chd, fingerprint_text(raw));
}
