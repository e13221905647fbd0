// The configuration hand-off: the settings file's rules, the clamps and the
// environment, and the game file's tables that start-up derives values from.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/game_config.h"
#include "config/user_settings.h"
#include "frontend/config_handoff.h"
#include "frontend/frame_pacing.h"
#include "frontend/frontend_services.h"
#include "frontend/frontend_state.h"
#include "frontend/host_frame.h"
#include "frontend/launch_settings.h"
#include "frontend/pad_input.h"
#include "frontend/present.h"

using QuarrinV4::GameConfig;
using QuarrinV4::UserSettings;

TEST(Handoff, PadHotkeyCodesOutsideTheirRangesTakeTheDefault)
{
    // The pairs sit on the edges of the accepted codes: 26 is kept and 27 is not, 1001 is kept and
    // 1000 is not. Zero is accepted as a value of its own, while a negative code takes the
    // default.
    const struct {
        int code, want;
    } cases[] = {{50, 2040}, {0, 0}, {1001, 1001}, {1000, 2040}, {26, 26}, {27, 2040}, {111, 111}, {-3, 2040}};
    for (const auto& c : cases) EXPECT_EQ(sanitize_pad_hotkey(c.code, 2040), c.want) << c.code;
    UserSettings s;
    // The set flags mark values as given by the player. They are raised here so that the hand-off
    // has three codes to judge.
    s.save_state_menu_pad_set = s.rewind_pad_set = s.fast_forward_toggle_pad_set = true;
    s.save_state_menu_pad = 50;
    s.rewind_pad = 0;
    s.fast_forward_toggle_pad = 99;
    StartupState st;
    handoff_user_settings(s, st);
    // 50 falls back to 2040, while the 0 for rewind is kept as it is. 99 is out of range as well,
    // but the default for the fast-forward toggle is 0, so the fallback depends on the hotkey.
    EXPECT_EQ(g_hotkey_pad_save_state_menu, 2040);
    EXPECT_EQ(g_hotkey_pad_rewind, 0);
    EXPECT_EQ(g_hotkey_pad_fast_forward_toggle, 0);
}

TEST(Handoff, FieldOfViewScaleFromTheSettingsAndTheEnvironment)
{
    double v = 0;
    // A space after the number is tolerated, but a letter is not: the text must be used up apart
    // from blanks.
    EXPECT_TRUE(parse_fov_scale("2.5 ", &v));
    EXPECT_DOUBLE_EQ(v, 2.5);
    EXPECT_FALSE(parse_fov_scale("2.5x", &v));
    EXPECT_FALSE(parse_fov_scale("0", &v));
    EXPECT_FALSE(parse_fov_scale("8.5", &v));
    // "nan" can be read as a number, yet it compares false with any bound. A range check has to be
    // phrased so that such a value is refused rather than let through.
    EXPECT_FALSE(parse_fov_scale("nan", &v));
    UserSettings s;
    s.fov_scale_set = true;
    // A refused scale costs one line on standard error and leaves the neutral 1.0 in force;
    // start-up is not stopped.
    s.fov_scale = 0;
    StartupState st;
    testing::internal::CaptureStderr();
    handoff_user_settings(s, st);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarrin: settings.toml [video] fov_scale 0 ignored (must be > 0 and <= 8)\n");
    EXPECT_DOUBLE_EQ(g_fov_scale, 1.0);
}

TEST(Handoff, ResolutionTargetWinsOverSupersamplingAndRendererRules)
{
    UserSettings s;
    s.supersampling_set = s.internal_resolution_set = s.renderer_set = true;
    s.supersampling = 3;
    // Both the factor 3 and the target -1 come out of the hand-off unchanged, so this step does
    // not drop one in favour of the other.
    s.internal_resolution = -1;
    // Renderer 2 is Vulkan and 1 is OpenGL, as the message and the result show. A fresh
    // StartupState does not offer Vulkan, so the request is lowered to 1.
    s.renderer = 2;
    StartupState st;
    testing::internal::CaptureStdout();
    handoff_user_settings(s, st);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "quarrin: settings requested Vulkan, but this game does not offer Vulkan in the launcher; using OpenGL.\n");
    EXPECT_EQ(g_video_scale, 3);
    EXPECT_EQ(g_video_internal_res, -1);
    EXPECT_EQ(g_video_renderer, 1);
}

TEST(Handoff, ModOwnedClampsThenTheEnvironment)
{
    // The globals are filled directly, in place of an earlier hand-off, because the clamps work on
    // what they already hold.
    g_video_aspect_num = 16;
    g_video_aspect_den = 9;
    g_frame_interpolation = 1;
    g_auto_skip_fmv = 1;
    // The last argument lets setenv replace an existing value, which the change from 60 to 120
    // further down relies on.
    setenv("PSX_FRAME_INTERPOLATION_FPS", "60", 1);
    setenv("PSX_FRAME_INTERPOLATION", "1", 1);
    StartupState st;
    testing::internal::CaptureStdout();
    handoff_locks_clamps_env(UserSettings{}, st);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("quarrin: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n"), std::string::npos);
    EXPECT_NE(out.find("quarrin: Frame interpolation is mod-owned for this title; ignoring the legacy Settings value\n"),
              std::string::npos);
    EXPECT_NE(out.find("quarrin: widescreen is mod-owned on PSX; clamping display aspect 16:9 -> 4:3\n"),
              std::string::npos);
    // Cross-multiplying accepts any form of 4:3. With 4 and 3 both sides are 12, while an
    // unclamped 16:9 would give 48 and 36.
    EXPECT_EQ(g_video_aspect_num * 3, g_video_aspect_den * 4);
    EXPECT_EQ(g_auto_skip_fmv, 0);
    EXPECT_EQ(g_frame_interpolation, 1);      // the environment comes after the clamps
    EXPECT_EQ(g_frame_interpolation_fps, 0);  // 60 is ignored
    setenv("PSX_FRAME_INTERPOLATION_FPS", "120", 1);
    handoff_locks_clamps_env(UserSettings{}, st);
    EXPECT_EQ(g_frame_interpolation_fps, 120);
}

TEST(Handoff, OfflinePadCountFollowsTheMultitapChoice)
{
    StartupState st;
    st.pad_count = 4;
    UserSettings s;
    s.multitap_set = true;
    s.multitap = false;
    handoff_user_settings(s, st);
    // The pad count is checked after both steps, in start-up order. The game offers four pads, but
    // the player's refusal of the multitap brings the count down to two.
    handoff_locks_clamps_env(s, st);
    EXPECT_EQ(g_offline_pad_count, 2);
    StartupState on;
    // With no multitap choice in the settings, the four pads of the start-up state stand.
    on.pad_count = 4;
    handoff_locks_clamps_env(UserSettings{}, on);
    EXPECT_EQ(g_offline_pad_count, 4);
}

TEST(Handoff, GameFileDiscMapsDeadZonesAndPadLock)
{
    GameConfig cfg;
    // There are two discs but one serial, so just the first disc gets an entry. Its key is the
    // file name without folder or extension, in capitals: "/games/Disc1.cue" becomes "DISC1". The
    // configured path keeps its own spelling.
    cfg.discs = {"/games/Disc1.cue", "/games/disc2.cue"};
    cfg.disc_serials = {"SLUS-00001"};
    cfg.runtime.pad_modes_set = true;
    cfg.runtime.p1_mode = 2;
    cfg.runtime.p2_mode = 1;
    cfg.runtime.lock_mode = true;
    StartupState st;
    testing::internal::CaptureStdout();
    handoff_game_config(cfg, st);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(g_disc_serials.size(), 1u);
    EXPECT_EQ(g_disc_serials.at("DISC1"), "SLUS-00001");
    EXPECT_EQ(st.configured_disc, "/games/Disc1.cue");
    EXPECT_EQ(st.global_deadzone, -1);
    for (const StartupPlayer& p : st.players) EXPECT_EQ(p.deadzone, 3277);
    // The settings pick digital for player 2; the game's lock puts its own modes back.
    UserSettings s;
    s.pad_mode_set[1] = true;
    s.pad_mode[1] = 2;
    handoff_user_settings(s, st);
    // This check proves that the player's choice did arrive. Without it, the 1 found after the
    // lock could also mean that the settings were never applied.
    EXPECT_EQ(st.players[1].pad_type, 2);
    handoff_locks_clamps_env(s, st);
    EXPECT_EQ(st.players[0].pad_type, 2);
    EXPECT_EQ(st.players[1].pad_type, 1);
    // The game file gives modes for two players. The fifth slot ends with 2, the first player's
    // mode, not the second player's 1.
    EXPECT_EQ(st.players[4].pad_type, 2);
}

TEST(Handoff, DeprecatedKeysAndIdleSkipLines)
{
    GameConfig cfg;
    // Only the flags that the keys were present are raised. That is enough for the notice,
    // whatever values the keys had.
    cfg.runtime.turbo_loads_set = cfg.runtime.offer_turbo_loads_set = true;
    cfg.runtime.idle_skip = true;
    StartupState st;
    // The game file turns idle skip on and the environment turns it off; the environment has the
    // last word.
    setenv("PSX_IDLE_SKIP", "0", 1);
    testing::internal::CaptureStdout();
    handoff_game_config(cfg, st);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("quarrin: game.toml [runtime] turbo_loads / offer_turbo_loads is DEPRECATED and ignored;"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("quarrin: idle_skip disabled (environment override)\n"), std::string::npos) << out;
}
