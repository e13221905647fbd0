// Mods in netplay sessions, in one process: the lobby record read from a
// record of the full size only, the feature lists of its entries, the
// vanilla, direct and lobby sessions, the host's fingerprint checked by the
// commit, the player's choices surviving every failure and coming back when
// the session ends. Each test runs in its own process, so the runtime's one
// state starts fresh.
#include "mods/lobby_record.h"
#include "mods/mod_package_manager.h"
#include "mods/mod_runtime.h"

#include "tests/kit/guest_memory.h"
#include "tests/kit/paths.h"

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace QuarrinV4;

// Runs netplay commits against the process-wide runtime and checks what each outcome leaves in the
// session fingerprint, the runtime's fingerprint and state.toml. Separate package managers play
// the people: one saves the player's choices to disk before init reads them, another works out in
// memory the fingerprint a host would announce. record() packs the host's side into bytes, which
// are handed to the runtime before lobby_commit; their content decides between a lobby, a vanilla
// and a direct session. A local commit afterwards writes state.toml, which reveals whether the
// host's choices leaked into the player's.
extern "C" void mod_runtime_on_dispatch(uint32_t pc);

namespace {

constexpr uint32_t kEntry = 0x80012000;
const char* kGame = "SLUS-00001";

// Stops after the target table, without a feature. The legacy package uses the text as it is; the
// others append their feature tables.
std::string head(const std::string& id, const std::string& version, int format = 7)
{
    return "format_version = " + std::to_string(format) + "\nid = \"" + id + "\"\nversion = \"" + version +
           "\"\nname = \"" + id + "\"\n[[target]]\ngame_id = \"SLUS-00001\"\n";
}

// tint (1.0.0 and 2.0.0): main, with an integer "level" and a write into the
// executable, and extra, which needs main. old: a legacy package. solo: one
// feature, on by default. res: a resource bound to a plain file.
struct Lobby {
    qtest::TempDir tmp;
    fs::path mods = tmp.file("mods");
    Lobby()
    {
        qtest::boot_memory(tmp);
        // Both versions have the same content, so the player can sit on 2.0.0 while the host asks
        // for 1.0.0. The host's level 7 lies inside 0 to 9 and differs from the default 1.
        for (const char* v : {"1.0.0", "2.0.0"})
            put("tint", v,
                head("tint", v) +
                    "[[feature]]\nid = \"main\"\nname = \"Main\"\n[[feature]]\nid = \"extra\"\nname = \"Extra\"\n"
                    "[[option]]\nfeature = \"main\"\nid = \"level\"\nlabel = \"Level\"\ntype = \"integer\"\n"
                    "default = 1\nmin = 0\nmax = 9\n"
                    "[[constraint]]\nfeature = \"extra\"\nkind = \"requires_feature\"\nrequires_feature = \"main\"\n"
                    "[[patch]]\nfeature = \"main\"\ntarget = \"main_exe\"\naddress = 0x80010000\nexpected = \"00\"\n"
                    "replace = \"01\"\n");
        // Without features it is switched as a whole, through set_enabled.
        put("old", "1.0.0", head("old", "1.0.0", 3));
        put("solo", "1.0.0", head("solo", "1.0.0") + "[[feature]]\nid = \"s\"\nname = \"S\"\ndefault_enabled = true\n");
    }
    void put(const std::string& id, const std::string& version, const std::string& manifest) const
    {
        fs::create_directories(mods / "installed" / id / version);
        qtest::write_file((mods / "installed" / id / version / "manifest.toml").string(), manifest);
    }
    // The player's own choices, saved: tint 2.0.0 with nothing on, old off, solo on.
    void own_choices() const
    {
        // Works on the disk and not on the runtime, so it has to run before init.
        ModPackageManager m(mods);
        ASSERT_TRUE(m.scan());
        ASSERT_TRUE(m.select_version("tint", "2.0.0"));
        ASSERT_TRUE(m.save_state());
    }
    void init() const
    {
        std::string error;
        ASSERT_TRUE(mod_runtime_initialize(mods, kGame, kEntry, tmp.file("absent.exe"), error)) << error;
    }
    // The fingerprint a host with these choices announces: tint 1.0.0 with
    // main at level 7 and extra, old on, solo off.
    std::string host_fingerprint() const
    {
        // Neither loads nor saves state: the choices start from the defaults and end with this
        // manager, so the player's file stays as it was. solo must be switched off by hand because
        // its feature is on by default.
        ModPackageManager m(mods);
        EXPECT_TRUE(m.scan());
        EXPECT_TRUE(m.select_version("tint", "1.0.0") && m.set_feature_enabled("tint", "main", true) &&
                    m.set_feature_option("tint", "main", "level", "7") &&
                    m.set_feature_enabled("tint", "extra", true) && m.set_enabled("old", true) &&
                    m.set_feature_enabled("solo", "s", false));
        return m.resolve(kGame, "", "").fingerprint;
    }
    std::string state_file() const { return qtest::read_file((mods / "state.toml").string()); }
};

struct Entry {
    std::string id, version, features;
};

// A record laid out as the netplay library hands it over.
std::vector<uint8_t> record(uint32_t negotiated, const std::string& fp, int32_t count,
                            const std::vector<Entry>& entries)
{
    // The zero fill ends short texts with a NUL and makes entries that are counted but not given
    // read as empty.
    std::vector<uint8_t> r(kLobbyMatchRecordSize, 0);
    std::memcpy(r.data(), &negotiated, 4);
    std::memcpy(r.data() + 100, fp.data(), std::min<size_t>(fp.size(), 72));
    // Written as passed, not taken from entries.size(), so a test can claim 400 or -5 entries.
    std::memcpy(r.data() + 172, &count, 4);
    for (size_t i = 0; i < entries.size() && i < 12; ++i) {
        // An entry takes 96 + 96 + 392 = 584 bytes. They start at 176, right after the count at
        // 172, so the twelfth ends at 176 + 12 * 584 = 7184; the loop's limit of 12 keeps the
        // writes inside that.
        uint8_t* e = r.data() + 176 + i * 584;
        // A text as long as its field fills it without a NUL, and a longer one is cut.
        std::memcpy(e, entries[i].id.data(), std::min<size_t>(entries[i].id.size(), 96));
        std::memcpy(e + 96, entries[i].version.data(), std::min<size_t>(entries[i].version.size(), 96));
        std::memcpy(e + 192, entries[i].features.data(), std::min<size_t>(entries[i].features.size(), 392));
    }
    return r;
}

// In a feature list, commas separate features, = starts a feature's options, ~ splits an option
// from its value and + separates options. "main=level~7,extra" turns on main with level 7, and
// extra without options. The entry with an empty id must be skipped and not end the list, since
// old comes after it. solo is not listed, which means off.
std::vector<Entry> host_entries(const std::string& tint_features = "main=level~7,extra")
{
    return {{"tint", "1.0.0", tint_features}, {"", "9.9.9", "ignored"}, {"old", "", ""}};
}

// The disc path is empty, matching the empty disc hash in host_fingerprint, so the two
// fingerprints can agree.
std::string lobby_commit()
{
    std::string error;
    return mod_runtime_commit_for_netplay({}, error) ? "ok" : error;
}

}  // namespace

TEST(NetplayMods, FeatureListsWantTheirFeatures)
{
    // An empty list wants every feature. Otherwise the name before = must match as a whole: "ab,b"
    // does not want a, and "a=b" wants a but not b. An empty name matches nothing, not even the
    // gap after the comma in "a,".
    struct Row {
        const char* list;
        const char* feature;
        bool wants;
    } rows[] = {
        {"", "any", true},           {"a", "a", true},         {"a=x~1+y~2", "a", true},
        {"ab,b", "a", false},        {"a,b=", "b", true},      {",a", "a", true},
        {"a,", "", false},           {"=x~1", "x", false},     {"a=b", "b", false},
    };
    for (const Row& r : rows) EXPECT_EQ(feat_csv_wants(r.list, r.feature), r.wants) << r.list << " " << r.feature;
    // An empty token in the middle is kept, while a trailing comma adds none.
    EXPECT_EQ(feature_list_tokens("a,,b,"), (std::vector<std::string>{"a", "", "b"}));
}

TEST(NetplayMods, TheLobbyRecordIsReadInsideItsSizeAndFields)
{
    LobbyMatchRecord out;
    // Claims three entries and gives one; the other two come out with empty ids.
    std::vector<uint8_t> r = record(1, "f", 3, {{"a", "1", "x"}});
    // The placeholder record of this build (128 bytes) and one byte short of the full size are no record.
    EXPECT_FALSE(read_lobby_match_record(r.data(), 128, out));
    EXPECT_FALSE(read_lobby_match_record(r.data(), kLobbyMatchRecordSize - 1, out));
    EXPECT_FALSE(read_lobby_match_record(nullptr, kLobbyMatchRecordSize, out));
    ASSERT_TRUE(read_lobby_match_record(r.data(), r.size(), out));
    EXPECT_EQ(out.negotiated, 1u);
    EXPECT_EQ(out.plan_fp, "f");
    ASSERT_EQ(out.entries.size(), 3u);
    EXPECT_EQ(out.entries[0].package_id + "/" + out.entries[0].version + "/" + out.entries[0].features, "a/1/x");
    EXPECT_EQ(out.entries[1].package_id, "");

    // Texts without their NUL end at their field; counts past the room or below 0 are held to it.
    std::vector<uint8_t> full = record(1, std::string(72, 'f'), 400, {});
    // Leaves no NUL anywhere in an entry, so a reader that ran past a field would return more than
    // 96 or 392 characters.
    for (size_t i = 0; i < 12; ++i) std::memset(full.data() + 176 + i * 584, 'p', 584);
    ASSERT_TRUE(read_lobby_match_record(full.data(), full.size(), out));
    EXPECT_EQ(out.plan_fp, std::string(72, 'f'));
    ASSERT_EQ(out.entries.size(), 12u);
    EXPECT_EQ(out.entries[11].package_id, std::string(96, 'p'));
    EXPECT_EQ(out.entries[11].version, std::string(96, 'p'));
    EXPECT_EQ(out.entries[11].features, std::string(392, 'p'));
    std::vector<uint8_t> negative = record(1, "f", -5, {{"a", "1", ""}});
    ASSERT_TRUE(read_lobby_match_record(negative.data(), negative.size(), out));
    EXPECT_EQ(out.entry_count, 0);
    // The read before left twelve entries in out, so an empty list shows that a new read replaces
    // them.
    EXPECT_TRUE(out.entries.empty());
}

TEST(NetplayMods, AVanillaSessionRunsWithoutModsAndKeepsTheChoices)
{
    Lobby l;
    ModPackageManager m(l.mods);
    ASSERT_TRUE(m.scan() && m.set_feature_enabled("tint", "main", true) && m.save_state());
    l.init();
    // Starts non-empty so that the empty text checked after the clear shows that success leaves no
    // old message behind.
    std::string error = "stale";
    ASSERT_TRUE(mod_runtime_commit({}, error, true)) << error;
    ASSERT_FALSE(mod_runtime_fingerprint().empty());
    const std::string saved = l.state_file();

    testing::internal::CaptureStdout();
    EXPECT_TRUE(mod_runtime_clear_for_netplay(error));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "quarrin: mods cleared for netplay (vanilla session)\n");
    EXPECT_EQ(error, "");
    EXPECT_EQ(mod_runtime_fingerprint(), "");
    EXPECT_EQ(l.state_file(), saved);
    // This is the byte the patch's guard expects, so a write still armed would pass the guard and
    // show up as 1.
    psx_host_write_byte(0x80010000, 0);
    mod_runtime_on_dispatch(kEntry);
    EXPECT_EQ(psx_read_byte(0x80010000), 0u) << "the plan's write is gone";

    // Ending a session that made no netplay commit does nothing.
    testing::internal::CaptureStdout();
    // Clearing the mods does not count as a netplay commit, so there is nothing to end and nothing
    // is printed.
    mod_runtime_end_netplay();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(NetplayMods, ADirectSessionAgreesOnThePortableFingerprintAndEndsWithTheOwnChoices)
{
    Lobby l;
    l.own_choices();
    l.init();
    // A null record stands for no lobby.
    mod_runtime_set_lobby_record_for_tests(nullptr, 0);
    const std::string saved = l.state_file();
    // Without a lobby record the lobby session is the direct one.
    ASSERT_EQ(lobby_commit(), "ok");
    ModPackageManager m(l.mods);
    ASSERT_TRUE(m.scan() && m.load_state());
    // The expected value comes from the saved choices with an empty disc hash.
    EXPECT_EQ(mod_runtime_session_plan_fp(), m.resolve(kGame, "", "").fingerprint);
    EXPECT_EQ(mod_runtime_session_plan_fp().size(), 64u);
    EXPECT_EQ(mod_runtime_session_plan_fp(), mod_runtime_plan_fingerprint_portable());
    EXPECT_EQ(l.state_file(), saved) << "netplay commits never save the choices";

    testing::internal::CaptureStdout();
    mod_runtime_end_netplay();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "quarrin: mods cleared for netplay (vanilla session)\n");
    EXPECT_EQ(mod_runtime_session_plan_fp(), "");
    EXPECT_EQ(mod_runtime_fingerprint(), "") << "no plan until the next commit";
    std::string error;
    // A local commit saves the choices, so an unchanged file proves that the session left them
    // alone.
    ASSERT_TRUE(mod_runtime_commit({}, error, true)) << error;
    EXPECT_EQ(l.state_file(), saved);
}

TEST(NetplayMods, ADirectSessionNeedsVerifiedResources)
{
    Lobby l;
    l.put("res", "1.0.0",
          head("res", "1.0.0") + "[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = true\n"
                                 "[[resource]]\nfeature = \"main\"\nid = \"lut\"\nlabel = \"Table\"\n");
    // The file exists and is bound below, so the commit can fail only because the manifest
    // declares no size and hash to verify it against.
    qtest::write_file(l.tmp.file("lut.bin"), "table");
    ModPackageManager m(l.mods);
    ASSERT_TRUE(m.scan() && m.set_feature_resource_path("res", "main", "lut", l.tmp.file("lut.bin")) &&
                m.save_state());
    l.init();
    // A planted value: finding it after the failed commit shows that a failure does not touch the
    // session fingerprint.
    mod_runtime_set_session_plan_fp("earlier");
    std::string error;
    EXPECT_FALSE(mod_runtime_commit_for_direct_netplay({}, error));
    EXPECT_EQ(error, "res/main: netplay requires a verified size and SHA-256 for resource lut");
    EXPECT_EQ(mod_runtime_session_plan_fp(), "earlier");
    EXPECT_EQ(mod_runtime_plan_fingerprint_portable(), "") << "a plan on an unverified file cannot be compared";
}

TEST(NetplayMods, ALobbySessionTakesTheHostsChoices)
{
    Lobby l;
    l.own_choices();
    l.init();
    const std::string saved = l.state_file();
    const std::string fp = l.host_fingerprint();
    // The count of 3 includes the blank entry. With 2, the entry for old would be left out and the
    // plan would no longer match the host's.
    std::vector<uint8_t> r = record(1, fp, 3, host_entries());
    mod_runtime_set_lobby_record_for_tests(r.data(), r.size());
    ASSERT_EQ(lobby_commit(), "ok");
    EXPECT_EQ(mod_runtime_session_plan_fp(), fp);
    EXPECT_EQ(mod_runtime_fingerprint(), fp) << "the disc fingerprints empty here, as it does on the host";
    EXPECT_EQ(l.state_file(), saved);
    // The player's own choices leave main off, so the byte turning from 0 to 1 can come only from
    // the host's.
    psx_host_write_byte(0x80010000, 0);
    mod_runtime_on_dispatch(kEntry);
    EXPECT_EQ(psx_read_byte(0x80010000), 1u);

    // The session returns to the lobby: the player's own choices come back.
    mod_runtime_end_netplay();
    std::string error;
    ASSERT_TRUE(mod_runtime_commit({}, error, true)) << error;
    ModPackageManager own(l.mods);
    ASSERT_TRUE(own.scan() && own.load_state());
    EXPECT_EQ(mod_runtime_fingerprint(), own.resolve(kGame, "", "").fingerprint);
    EXPECT_EQ(l.state_file(), saved);
}

TEST(NetplayMods, LobbyFailuresKeepThePlayersChoices)
{
    Lobby l;
    l.own_choices();
    l.init();
    const std::string fp = l.host_fingerprint();
    const std::string saved = l.state_file();
    // The rows fail at successive stages: the missing fingerprint, the version, the package, the
    // feature name, the option syntax, the option itself, and last the comparison of fingerprints.
    // "main=level~" is well formed but its empty value is no integer, whereas "main=level~7+" has
    // an empty option after the +. In the last row every choice is valid, and the message shows
    // the first 16 digits of both fingerprints.
    struct Row {
        std::string fp;
        std::vector<Entry> entries;
        std::string error;
    } rows[] = {
        {"", host_entries(), "Netplay mod plan is missing its fingerprint."},
        {fp, {{"tint", "3.0.0", ""}}, "package version is not installed"},
        {fp, {{"ghost", "", ""}}, "ghost is not installed"},
        {fp, host_entries("main,nope=a~1"), "tint: unknown netplay feature nope"},
        {fp, host_entries("main=level"), "tint/main: malformed option in netplay mod plan"},
        {fp, host_entries("main=~7"), "tint/main: malformed option in netplay mod plan"},
        {fp, host_entries("main=level~7+"), "tint/main: malformed option in netplay mod plan"},
        {fp, host_entries("main=level~"), "invalid feature option value"},
        {fp, host_entries("main=depth~2"), "unknown feature option"},
        {std::string(64, 'a'), host_entries(),
         "this machine resolves the session's mods differently from the host (host aaaaaaaaaaaaaaaa, here " +
             fp.substr(0, 16) + ")"},
    };
    for (Row& row : rows) {
        std::vector<uint8_t> r = record(1, row.fp, (int32_t)row.entries.size(), row.entries);
        mod_runtime_set_lobby_record_for_tests(r.data(), r.size());
        // Planted again for every row, because the session fingerprint outlives the row before.
        mod_runtime_set_session_plan_fp("earlier");
        EXPECT_EQ(lobby_commit(), row.error);
        EXPECT_EQ(mod_runtime_session_plan_fp(), "earlier") << row.error;
        // The choices are the player's: a local commit saves them unchanged.
        std::string local;
        ASSERT_TRUE(mod_runtime_commit({}, local, true)) << local;
        EXPECT_EQ(l.state_file(), saved) << row.error;
    }
}

TEST(NetplayMods, ALobbyRecordWithoutEntriesIsAVanillaSession)
{
    Lobby l;
    l.own_choices();
    l.init();
    // An empty fingerprint is accepted here because there are no entries; with entries it is the
    // first failure in the table above.
    std::vector<uint8_t> r = record(1, "", 0, {});
    mod_runtime_set_lobby_record_for_tests(r.data(), r.size());
    mod_runtime_set_session_plan_fp("earlier");
    testing::internal::CaptureStdout();
    EXPECT_EQ(lobby_commit(), "ok");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "quarrin: mods cleared for netplay (vanilla session)\n");
    // A vanilla session is a success, so it wipes the earlier value that a failed commit would
    // have kept.
    EXPECT_EQ(mod_runtime_session_plan_fp(), "");
    EXPECT_EQ(mod_runtime_fingerprint(), "");

    // A record the lobby did not negotiate is no lobby session: the direct one runs.
    r = record(0, "x", 3, host_entries());
    mod_runtime_set_lobby_record_for_tests(r.data(), r.size());
    ASSERT_EQ(lobby_commit(), "ok");
    EXPECT_EQ(mod_runtime_session_plan_fp(), mod_runtime_plan_fingerprint_portable());
    EXPECT_EQ(mod_runtime_session_plan_fp().size(), 64u);
}
