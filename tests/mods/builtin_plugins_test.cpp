// The built-in plug-ins and the game's plug-ins, activated from committed
// plans with the real front-end setters: what each hands on and the lines
// the setters print.
#include "frontend/frame_pacing.h"
#include "frontend/frontend_state.h"
#include "frontend/host_frame.h"
#include "frontend/launch_settings.h"
#include "frontend/present.h"
#include "mods/guest_api.h"
#include "mods/gpu_hooks.h"
#include "mods/mod_runtime.h"
#include "mods/plugin_registry.h"
#include "runtime/fntrace.h"
#include "runtime/game_mods.h"
#include "runtime/memory.h"

#include "tests/mods/plugin_session.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace QuarrinV4;

namespace {

// One recorded HD texture call. The path is held as a std::string, so the record stays readable
// after the caller's pointer is gone.
struct HdCall {
    std::string path;
    int replacements, dumping;
};
std::vector<HdCall> g_hd;
// Filled by the PGXP wrapper and not cleared anywhere, so the exact comparison below holds only
// while a single activation in this process requests PGXP.
std::vector<std::vector<int>> g_pgxp;
// Count accesses to the one word at 0x8009CFF4, including those a test makes itself, so a test
// zeroes them just before the step it measures.
int g_unlock_reads = 0, g_unlock_writes = 0;

// Commits the packages (id, manifest) and runs activation; what it printed.
std::string activate(qtest::PluginSession& s, const std::vector<std::pair<std::string, std::string>>& packages)
{
    // Starting from an empty folder keeps packages and saved state of an earlier call out of this
    // plan. The error code overload reports a failed removal instead of throwing.
    std::error_code ec;
    std::filesystem::remove_all(s.mods, ec);
    for (const auto& [id, manifest] : packages) s.put(id, manifest);
    s.init();
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions need a function returning
    // void. A failed commit is therefore reported and activation still runs.
    EXPECT_EQ(s.commit(), "ok");
    // Capture begins after the commit, so the result holds only what activation prints.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    mod_runtime_activate_plugins();
    const std::string out = testing::internal::GetCapturedStdout();
    // All of stdout comes first, then all of stderr, whatever order the lines were really printed
    // in.
    return out + testing::internal::GetCapturedStderr();
}

// The last argument is the feature name. The rows pass the same "fast-loading" to choice_option,
// so option and plug-in belong to one feature.
std::string fast_loading(const std::string& options)
{
    return qtest::plugin_package("psx.enhancement.fast-loading", {"psx.fast-loading"}, options, "fast-loading");
}

}  // namespace

extern "C" {
// The names follow the GNU linker's --wrap convention: with that option, calls from other object
// files to the plain name land in __wrap_, and __real_ reaches the genuine function.
int __real_gpu_hd_textures_configure(const char*, int, int, char*, int);
int __wrap_gpu_hd_textures_configure(const char* path, int replacements, int dumping, char* error, int size)
{
    // Recorded before forwarding, so the arguments are kept even when the real function refuses
    // them.
    g_hd.push_back({path, replacements, dumping});
    return __real_gpu_hd_textures_configure(path, replacements, dumping, error, size);
}
uint32_t __real_psx_mod_read_word(uint32_t);
void __real_psx_mod_write_word(uint32_t, uint32_t);
uint32_t __wrap_psx_mod_read_word(uint32_t a)
{
    g_unlock_reads += a == 0x8009CFF4u;
    return __real_psx_mod_read_word(a);
}
void __wrap_psx_mod_write_word(uint32_t a, uint32_t v)
{
    // The comparison adds 1 or 0. The write is then forwarded, so guest memory really changes and
    // later reads see it.
    g_unlock_writes += a == 0x8009CFF4u;
    __real_psx_mod_write_word(a, v);
}
// Unlike the other wrappers this one does not forward: the request ends in the record.
void __wrap_pgxp_mod_request(int enable, int cpu_mode, int culling) { g_pgxp.push_back({enable, cpu_mode, culling}); }
}

TEST(BuiltinPlugins, EveryIdIsRegistered)
{
    const std::vector<std::string> ids = mod_registered_plugin_ids();
    // Checks presence only, so further registered plug-ins do not break the test.
    for (const char* id : {"psx.fast-loading", "psx.cd-speed", "psx.pgxp", "psx.bezel", "psx.8mb-ram",
                           "psx.hd-textures", "tesk.widescreen", "tesk.smooth-motion", "tesk.unlock-all"})
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
}

TEST(BuiltinPlugins, FastLoadingReadsItsOwnPackagesOptions)
{
    qtest::PluginSession s;
    // A multiplier of -1 means the setter refused and left the global alone. Only the exact text
    // "true" uncaps, giving 0; unusable numbers fall back silently to 4. 99999999999 saturates to
    // 4294967295 instead of wrapping to 1215752191, and like 5000 it reaches the setter, which
    // rejects it with a line.
    const struct {
        std::string options;
        int multiplier;
        std::string line;
    } rows[] = {
        {qtest::choice_option("uncapped", "true", "fast-loading"), 0, ""},
        {qtest::choice_option("uncapped", "TRUE", "fast-loading"), 4, ""},
        {qtest::choice_option("uncapped", "1", "fast-loading"), 4, ""},
        {qtest::choice_option("multiplier", "16", "fast-loading"), 16, ""},
        {qtest::choice_option("multiplier", "16x", "fast-loading"), 4, ""},
        {qtest::choice_option("multiplier", "0", "fast-loading"), 4, ""},
        {qtest::choice_option("multiplier", "-3", "fast-loading"), 4, ""},
        {qtest::choice_option("multiplier", "99999999999", "fast-loading"), -1,
         "quarrin: mod rejected load acceleration (multiplier 4294967295, release frames 0)\n"},
        {qtest::choice_option("multiplier", "5000", "fast-loading"), -1,
         "quarrin: mod rejected load acceleration (multiplier 5000, release frames 0)\n"},
    };
    for (const auto& row : rows) {
        // Without this reset a rejected row would show the value of the row before it, and the
        // check for "untouched" would mean nothing.
        g_mod_load_wall_multiplier = g_mod_load_release_frames = -1;
        EXPECT_EQ(activate(s, {{"psx.enhancement.fast-loading", fast_loading(row.options)}}), row.line) << row.options;
        EXPECT_EQ(g_mod_load_wall_multiplier, row.multiplier) << row.options;
        EXPECT_EQ(g_mod_load_release_frames, row.multiplier >= 0 ? 0 : -1);
    }

    // Listed by a package of its own: that package's "multiplier" is not the one read.
    g_mod_load_wall_multiplier = -1;
    activate(s, {{"my.pack", qtest::plugin_package("my.pack", {"psx.fast-loading"},
                                                   qtest::choice_option("multiplier", "16"))}});
    // The plug-in still runs and applies its default. The fresh -1 proves that this activation set
    // the 4.
    EXPECT_EQ(g_mod_load_wall_multiplier, 4);
}

TEST(BuiltinPlugins, DiscSpeedPgxpBezelRamAndHdTextures)
{
    qtest::PluginSession s;
    const auto cd = [](const std::string& options) {
        return std::pair{std::string("psx.enhancement.cd-speed"),
                         qtest::plugin_package("psx.enhancement.cd-speed", {"psx.cd-speed"}, options, "cd-speed")};
    };
    activate(s, {cd(qtest::choice_option("instant", "true", "cd-speed"))});
    EXPECT_EQ(g_mod_disc_speed_divisor, 0);
    EXPECT_EQ(g_mod_disc_instant_rate, 32) << "the default budget";
    activate(s, {cd(qtest::choice_option("multiplier", "8", "cd-speed"))});
    // The chosen multiplier arrives unchanged as the divisor, 8 for "8", while instant mode above
    // uses 0.
    EXPECT_EQ(g_mod_disc_speed_divisor, 8);

    activate(s, {{"psx.enhancement.pgxp",
                  qtest::plugin_package("psx.enhancement.pgxp", {"psx.pgxp"},
                                        qtest::choice_option("cpu_mode", "true", "pgxp") +
                                            qtest::choice_option("culling", "yes", "pgxp"),
                                        "pgxp")}});
    // Enable is 1 because the plug-in is active, cpu_mode "true" gives 1, and culling "yes" gives
    // 0 since it is not "true".
    EXPECT_EQ(g_pgxp, (std::vector<std::vector<int>>{{1, 1, 0}}));

    // A marker value: enabling the bezel with no image must print its line and leave the path as
    // it was.
    g_bezel_path = "before";
    const std::string resource = "[[resource]]\nfeature = \"main\"\nid = \"artwork\"\nlabel = \"Artwork\"\n";
    EXPECT_EQ(activate(s, {{"b", qtest::plugin_package("b", {"psx.bezel"}, resource)}}),
              "quarrin: bezel artwork enabled with no image selected\n");
    EXPECT_EQ(g_bezel_path, "before");
    const std::string image = s.tmp.file("bezel.png");
    // Three letters, not a real image: activation selects the path without decoding the file.
    qtest::write_file(image, "png");
    std::filesystem::create_directories(s.mods);
    // The image choice lives in the saved state, which activate() cannot supply. Its steps are
    // therefore spelled out here, with state.toml written after the folder is wiped and before
    // init.
    const std::string state = "format_version = 2\n[[package]]\nid = \"b\"\n[[feature]]\npackage_id = \"b\"\nid = "
                              "\"main\"\nenabled = true\n[feature.resources]\nartwork = \"" +
                              image + "\"\n";
    std::error_code ec;
    std::filesystem::remove_all(s.mods, ec);
    s.put("b", qtest::plugin_package("b", {"psx.bezel"}, resource));
    qtest::write_file((s.mods / "state.toml").string(), state);
    s.init();
    ASSERT_EQ(s.commit(), "ok");
    testing::internal::CaptureStdout();
    mod_runtime_activate_plugins();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "quarrin: mod selected bezel artwork " + image + "\n");

    activate(s, {{"r", qtest::plugin_package("r", {"psx.8mb-ram"})}});
    // Activation only files the request; the RAM size is checked after memory_init, so activation
    // has to come first.
    memory_init(qtest::write_bios_image(s.tmp).c_str());
    EXPECT_EQ(psx_ram_8mb_active(), 1);
    mod_runtime_activate_plugins();  // every activation first cancels a pending request
    memory_init(qtest::write_bios_image(s.tmp).c_str());
    EXPECT_EQ(psx_ram_8mb_active(), 1) << "the plan still asks for it";

    // HD textures: replacements on without a value, off for anything but "true".
    const std::string pack = "[[resource]]\nfeature = \"main\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = \"folder\"\n";
    // The two switches have opposite defaults: with no options replacements are on and dumping is
    // off.
    const struct {
        std::string options;
        int replacements, dumping;
    } hd[] = {{"", 1, 0},
              {qtest::choice_option("replacements", "yes") + qtest::choice_option("dump", "true"), 0, 1},
              {qtest::choice_option("replacements", "true"), 1, 0}};
    for (const auto& row : hd) {
        g_hd.clear();
        const std::string out = activate(s, {{"hd", qtest::plugin_package("hd", {"psx.hd-textures"}, pack + row.options)}});
        // Fatal on purpose, since the lines below index the first record.
        ASSERT_EQ(g_hd.size(), 1u) << out;
        EXPECT_EQ(g_hd[0].replacements, row.replacements) << row.options;
        EXPECT_EQ(g_hd[0].dumping, row.dumping) << row.options;
        EXPECT_NE(g_hd[0].path.find("texture-packs/SLUS-00001"), std::string::npos) << "the folder start-up provides";
        // The wrapper forwards to the real function, whose refusal is printed for each row, even
        // the one that only dumps.
        EXPECT_EQ(out, "quarrin: HD textures: HD texture replacement is not part of this build\n");
    }
}

TEST(GamePlugins, WidescreenAndSmoothMotion)
{
    qtest::PluginSession s;
    const auto ws = [](const std::string& options) {
        return std::pair{std::string("w"), qtest::plugin_package("w", {"tesk.widescreen"}, options)};
    };
    // "fit" first sets the fixed 16:9 and then the adaptive view, hence two lines. The unsupported
    // "4:3" falls back to 16:9.
    const struct {
        std::string options;
        std::string out;
        bool adaptive;
    } aspects[] = {
        {"", "quarrin: mod selected fixed display aspect 16:9\n", false},
        {qtest::choice_option("aspect", "21:9"), "quarrin: mod selected fixed display aspect 21:9\n", false},
        {qtest::choice_option("aspect", "fit"),
         "quarrin: mod selected fixed display aspect 16:9\nquarrin: mod selected adaptive display aspect (initial "
         "16:9, fit to window, no upper aspect limit)\n",
         true},
        {qtest::choice_option("aspect", "4:3"), "quarrin: mod selected fixed display aspect 16:9\n", false},
    };
    for (const auto& row : aspects) {
        EXPECT_EQ(activate(s, {ws(row.options)}), row.out) << row.options;
        // The row after "fit" expects false, so an activation must also undo the adaptive view
        // left by the previous one.
        EXPECT_EQ(g_ws_adaptive_view, row.adaptive) << row.options;
    }

    const auto sm = [](const std::string& options) {
        return std::pair{std::string("m"), qtest::plugin_package("m", {"tesk.smooth-motion"}, options)};
    };
    EXPECT_EQ(activate(s, {sm(qtest::choice_option("rate", "120") + qtest::choice_option("blend", "linear"))}),
              "quarrin: frame-interpolation source = guest frame flips\nquarrin: frame-interpolation blend = linear "
              "crossfade\nquarrin: mod selected presentation-only temporal blending at 120 presents/s; guest timing "
              "remains stock (no motion vectors)\n");
    EXPECT_EQ(g_frame_interpolation_fps, 120);
    // 30 is rejected by the setter: the 120 stays. Any blend but "linear" is motion-adaptive.
    EXPECT_EQ(activate(s, {sm(qtest::choice_option("rate", " +30fps") + qtest::choice_option("blend", "Linear"))}),
              "quarrin: frame-interpolation source = guest frame flips\nquarrin: frame-interpolation blend = "
              "motion-adaptive clarity\nquarrin: mod rejected invalid interpolated frame rate 30 FPS\n");
    // " +30fps" is read as 30, with the blank, the sign and the trailing letters tolerated,
    // whereas fast loading turns "16x" into its default.
    EXPECT_EQ(g_frame_interpolation_fps, 120);
    // The blend is applied although the rate was refused, so the new blend stands beside the old
    // rate.
    EXPECT_EQ(g_frame_interpolation_blend, 1);
    // With no rate chosen, presentation follows the display refresh instead of a fixed number.
    EXPECT_NE(activate(s, {sm("")}).find("display-refresh presentation-only temporal blending"), std::string::npos);
}

TEST(GamePlugins, UnlockAllOnlyAfterTheGameStartedAndOnlyWhenABitIsClear)
{
    qtest::PluginSession s;
    activate(s, {{"u", qtest::plugin_package("u", {"tesk.unlock-all"})}});
    // The upper half is non-zero so that the later checks also prove the other bits survive.
    psx_mod_write_word(0x8009CFF4, 0x12340000);
    g_unlock_reads = g_unlock_writes = 0;
    mod_runtime_on_vblank();
    EXPECT_EQ(g_unlock_reads + g_unlock_writes, 0) << "the game has not started: no access at all";

    // Sets the started state directly, without running any guest code.
    fntrace_restore_game_started(1);
    mod_runtime_on_vblank();
    // The missing bits are 0x100, 0x400 and 0x800, together 0xD00, added to 0x12340000.
    EXPECT_EQ(psx_mod_read_word(0x8009CFF4), 0x12340D00u);
    // Leaves 0x12340900; the next vblank must put 0x400 back, so the unlock is repeated and not
    // done once.
    psx_mod_write_word(0x8009CFF4, 0x12340D00 & ~0x400u);  // the game clears one
    mod_runtime_on_vblank();
    EXPECT_EQ(psx_mod_read_word(0x8009CFF4), 0x12340D00u);
    // Drops the counts from the vblanks and from the test's own accesses above.
    g_unlock_reads = g_unlock_writes = 0;
    mod_runtime_on_vblank();
    EXPECT_EQ(g_unlock_reads, 1);
    EXPECT_EQ(g_unlock_writes, 0) << "all three set: no write";
}
