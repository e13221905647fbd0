// The front-end services that mods and the savestate code call, the netplay
// launch record and its failure texts, the renderer factor, and the memory
// card that cannot be saved at shutdown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "devices/sio/memcard.h"
#include "frontend/exit_status.h"
#include "frontend/frame_pacing.h"
#include "frontend/frontend_services.h"
#include "frontend/frontend_state.h"
#include "frontend/host_setup.h"
#include "frontend/launch_settings.h"
#include "frontend/netplay_launch.h"
#include "frontend/present.h"
#include "frontend/renderer_setup.h"
#include "tests/kit/paths.h"

namespace fs = std::filesystem;

// The setters return 1 when they take a value and 0 when they refuse it. A refused value must
// leave the stored one alone, which is why the aspect is read again after the bad pairs.
TEST(Services, AspectRateAndSpeedSettersCheckTheirValues)
{
    EXPECT_EQ(psx_mod_set_fixed_display_aspect(16, 9), 1);
    EXPECT_EQ(g_video_aspect_num, 16);
    // 5:4 is refused although both terms are usable, so the ratio itself has a range. The first
    // element has to spell out std::pair, because the list's type cannot be deduced from the bare
    // braces after it.
    for (auto [n, d] : {std::pair{5u, 4u}, {0u, 1u}, {100u, 1u}}) EXPECT_EQ(psx_mod_set_fixed_display_aspect(n, d), 0);
    EXPECT_EQ(g_video_aspect_num, 16);
    // Zero for both terms is a valid request, but zero for only one is not.
    EXPECT_EQ(psx_mod_set_adaptive_display_aspect(0, 0), 1);
    EXPECT_EQ(psx_mod_set_adaptive_display_aspect(0, 9), 0);

    // A rate of 60 turns vsync on and sets a period of about 16.67 ms; 120 is also accepted but
    // turns vsync off.
    EXPECT_EQ(psx_mod_set_native_vblank_rate(60), 1);
    EXPECT_EQ(g_video_vsync, 1);
    EXPECT_NEAR(g_frame_period_ms, 1000.0 / 60, 1e-9);
    EXPECT_EQ(psx_mod_set_native_vblank_rate(120), 1);
    EXPECT_EQ(g_video_vsync, 0);
    EXPECT_EQ(psx_mod_set_native_vblank_rate(30), 0);

    EXPECT_EQ(psx_mod_set_disc_speed(0, 0), 0);
    // With a divisor given, the second argument is not stored: 99 leaves the instant rate at -1.
    // With divisor 0 the second argument is the instant rate, and 0 for both is refused.
    EXPECT_EQ(psx_mod_set_disc_speed(4, 99), 1);
    EXPECT_EQ(g_mod_disc_speed_divisor, 4);
    EXPECT_EQ(g_mod_disc_instant_rate, -1);
    EXPECT_EQ(psx_mod_set_disc_speed(0, 256), 1);
    EXPECT_EQ(g_mod_disc_instant_rate, 256);
    EXPECT_EQ(psx_mod_set_load_acceleration(1025, 0), 0);
    EXPECT_EQ(psx_mod_set_controller_mode_override(5, 1), 0);
    EXPECT_EQ(psx_mod_set_controller_mode_override(1, 2), 1);
    EXPECT_EQ(g_mod_controller_mode_override[1], 2);
    EXPECT_EQ(psx_mod_set_frame_interpolation_blend(3), 0);
    EXPECT_EQ(psx_mod_set_bezel_artwork(""), 0);
}

TEST(Services, ScanlineStrengthOutsideItsRangeKeepsTheStoredOne)
{
    psx_video_set_scanlines(1, 0.25f);
    psx_video_set_scanlines(1, 1.5f);
    // NaN compares false with every bound, so a check that only rejects values below or above the
    // range would let it through.
    psx_video_set_scanlines(1, std::nanf(""));
    float s = 0;
    EXPECT_EQ(psx_video_get_scanlines(&s), 1);
    EXPECT_FLOAT_EQ(s, 0.25f);
}

TEST(Services, NetplayRecordDefaultsEnvironmentAndFailureTexts)
{
    PsxNetplayConfig c;
    psx_netplay_config_defaults(&c);
    EXPECT_EQ(c.enabled, 0);
    EXPECT_EQ(c.slots, 2);
    EXPECT_EQ(c.input_player, -1);
    EXPECT_EQ(c.input_delay, 2);
    EXPECT_EQ(c.prediction, 4);
    EXPECT_EQ(c.session_id, 1u);
    EXPECT_STREQ(c.bind, "0.0.0.0:7777");
    // The last argument overwrites a value inherited from the caller's environment, which could
    // otherwise change the result.
    setenv("PSX_NET_MODE", "rb", 1);
    setenv("PSX_NET_TRANSPORT", "Ice", 1);
    psx_netplay_apply_env(&c);
    EXPECT_EQ(c.mode, 1);
    EXPECT_EQ(c.transport, 0);
    // The record still holds mode 1 from the call before, and this value must not move it.
    setenv("PSX_NET_MODE", "r", 1);
    psx_netplay_apply_env(&c);
    EXPECT_EQ(c.mode, 1);

    char out[192];
    // An empty host before the colon is printed as 0.0.0.0. The advice depends on the system error
    // number, and both a Linux number (98) and a Winsock one (10049) are recognized.
    netplay_start_failure_text(-3, 1, ":9000", "", 1, 98, "", out, sizeof out);
    EXPECT_STREQ(out, "Netplay could not open UDP port 9000 on 0.0.0.0 (system error 98). Another program or the "
                      "operating system holds that port. Choose another port and start again.");
    netplay_start_failure_text(-3, 1, "10.0.0.9:9000", "", 1, 10049, "", out, sizeof out);
    EXPECT_STREQ(out, "Netplay could not listen on 10.0.0.9 (system error 10049). That address is not one of this "
                      "computer's addresses. Check the listen address and start again.");
    // Without a colon there is neither host nor port to print, so both places stay empty. The
    // detail text, when there is one, follows the error number.
    netplay_start_failure_text(-3, 1, "host9000", "", 1, 10054, "reset", out, sizeof out);
    EXPECT_STREQ(out, "Netplay could not open UDP port  on  (system error 10054: reset).");
    netplay_start_failure_text(7, 1, "", "", 0, 0, "", out, sizeof out);
    EXPECT_STREQ(out, "Netplay could not start (code 7).");
}

TEST(Services, InternalResolutionFactorAndDeviceTexts)
{
    // 1080 / 240 is 4.5 and gives 5, which the last argument then caps at 4 in the next call. The
    // result never drops below 1 here, and a third argument of 2160 gives 2160 / 240 = 9 even with
    // no display measured.
    EXPECT_EQ(internal_resolution_factor(1080, 240, 0, 32), 5);
    EXPECT_EQ(internal_resolution_factor(1080, 240, 0, 4), 4);
    EXPECT_EQ(internal_resolution_factor(1, 240, 0, 32), 1);
    EXPECT_EQ(internal_resolution_factor(-1, 240, 0, 32), 1);  // no display measured yet
    EXPECT_EQ(internal_resolution_factor(-1, 240, 2160, 32), 9);

    std::string name;
    EXPECT_EQ(player_device_mode("  KeyBoard ", &name), 1);
    EXPECT_EQ(player_device_mode("", &name), 0);
    EXPECT_EQ(player_device_mode("none", &name), 0);
    EXPECT_EQ(player_device_mode("Controller", &name), 2);
    // The plain word Controller selects a controller without naming one. A specific device name is
    // trimmed but keeps its letter case.
    EXPECT_TRUE(name.empty());
    EXPECT_EQ(player_device_mode(" My Pad 8BitDo ", &name), 2);
    EXPECT_EQ(name, "My Pad 8BitDo");
}

TEST(Services, SupersamplingAboveTheBackEndsMaximumIsClamped)
{
    StartupState st;
    g_video_scale = 8;
    g_headless = 1;
    testing::internal::CaptureStdout();
    // Both setup steps share st and the globals, and one capture spans them, so the message may
    // come from either. The requested scale itself must drop to 4, not just the scale in use.
    setup_renderer_backend(st);
    setup_picture_options(st);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("quarrin: supersampling 8x clamped to 4x (software maximum)\n"), std::string::npos) << out;
    EXPECT_EQ(g_video_requested_scale, 4);
}

// A card changed in memory whose folder disappeared before the shutdown flush.
TEST(ServicesDeathTest, UnsavedMemoryCardIsReportedAndTheExitFails)
{
    // The threadsafe style runs the test binary again for the child process instead of continuing
    // from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The folder must exist while the slots are set up and vanish only after the write, so that
    // the card has unsaved data when the flush fails. The child then asks for status 0, and the
    // installed handler must replace it with the card status. Slot 0 is reported as card 1.
    EXPECT_EXIT(
        {
            g_headless = 1;
            qtest::TempDir dir;
            const std::string cards = dir.file("cards");
            fs::create_directories(cards);
            memcard_init_slots(cards.c_str(), nullptr);
            uint8_t frame[128] = {1};
            memcard_write_sector(0, 5, frame);
            fs::remove_all(cards);
            exit_status_install_final_handler();
            EXPECT_EQ(memcard_flush_and_report(), 1);
            std::exit(0);  // the orderly exit's own status
        },
        testing::ExitedWithCode(PSX_EXIT_CARD_NOT_SAVED),
        "quarrin: ERROR: memory card 1 could not be written to .*/cards/card1.mcd; the saves made on it since it was "
        "last written are lost");
}
