/*
 * Checks the decisions made around each host frame, from load acceleration, fast forward, window
 * aspect and audio fade-out to hotkeys, gamepads and the vblank callback. The first groups call
 * functions directly on local state. The event tests push SDL events, drain the queue, and read
 * the outcome from process-wide globals and the last on-screen notice. The final tests run whole
 * frames headless. Because those globals and some cached settings outlive a test, the order of
 * setup and cleanup matters.
 */
#include "frontend/host_frame.h"

#include "devices/sio/pad_slots.h"
#include "frontend/frame_pacing.h"
#include "frontend/frontend_services.h"
#include "frontend/frontend_state.h"
#include "frontend/host_keymap.h"
#include "frontend/pad_input.h"
#include "frontend/present.h"
#include "frontend/window.h"
#include "gpu/gpu.h"
#include "savestate/host_osd.h"
#include "savestate/rewind.h"

#include <SDL.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

std::string last_notice(uint32_t* ms = nullptr) { return host_osd_last_notice(ms); }

// Queues one key press and drains it at once, so its effects are visible on return. No key-up is
// ever sent; a held key differs from a new press only by the repeat flag.
void key(SDL_Keycode sym, SDL_Scancode sc, uint16_t mod = 0, bool repeat = false)
{
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = sym;
    e.key.keysym.scancode = sc;
    e.key.keysym.mod = mod;
    e.key.repeat = repeat ? 1 : 0;
    SDL_PushEvent(&e);
    drain_host_events();
}

}  // namespace

// The first three loading frames are not accelerated, the fourth and fifth are. After loading
// stops, six more frames stay accelerated and the seventh is not, which gives the eight ones in
// the list.
TEST(LoadAcceleration, StartsOnTheFourthLoadingFrameAndReleasesAfterSix)
{
    LoadAccelState s;
    std::vector<int> got;
    for (int i = 0; i < 5; ++i) got.push_back(load_accel_step(s, true, 6));
    for (int i = 0; i < 8; ++i) got.push_back(load_accel_step(s, false, 6));
    EXPECT_EQ(got, (std::vector<int>{0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}));
    // Loading again during the release tail is accelerated at once.
    LoadAccelState t;
    // Four loading frames start acceleration and one idle frame uses up part of the tail. The next
    // loading frame needs no new run of four, and it refills the tail to 6.
    for (int i = 0; i < 4; ++i) load_accel_step(t, true, 6);
    load_accel_step(t, false, 6);
    EXPECT_TRUE(load_accel_step(t, true, 6));
    EXPECT_EQ(t.release_run, 6);
    // The run saturates and stays accelerated.
    LoadAccelState u{1048576, 0};
    EXPECT_TRUE(load_accel_step(u, true, 0));
    // The count stays at its cap, 2^20, so a very long load cannot overflow it.
    EXPECT_EQ(u.load_run, 1048576);
}

// Only "max", "MAX" and "0" give -1, and whole numbers from 2 to 16 count as they are. Anything
// else, such as "Max", "17" or "8x", falls back to 4.
TEST(FastForward, SpeedSettingAndDecimation)
{
    struct Case {
        const char* text;
        int mult;
    } cases[] = {{nullptr, 4}, {"max", -1}, {"MAX", -1}, {"Max", 4}, {"0", -1}, {"1", 4}, {"2", 2},
                 {"16", 16}, {"17", 4}, {"8x", 4}, {"", 4}};
    for (const Case& c : cases) EXPECT_EQ(fast_forward_multiplier_from(c.text), c.mult) << (c.text ? c.text : "(unset)");

    // Runs eight frames from a fresh skip counter and writes P for a presented frame and a dot for
    // a skipped one.
    auto presented = [](int mult) {
        uint32_t skip = 0;
        std::string s;
        for (int i = 1; i <= 8; ++i) s += fast_forward_present_step(skip, mult) ? 'P' : '.';
        return s;
    };
    EXPECT_EQ(presented(4), ".P.P.P.P");   // frames 2, 4, 6 ... of the held period
    EXPECT_EQ(presented(2), ".P.P.P.P");
    EXPECT_EQ(presented(5), "...P...P");   // every fourth from 5x on
    EXPECT_EQ(presented(-1), "...P...P");  // and at max
}

// The first call fixes the speed for the process, so this holds only if nothing asked for it
// earlier.
TEST(FastForward, SpeedFromTheEnvironmentIsReadOnce)
{
    setenv("PSX_FAST_FORWARD_SPEED", "8", 1);
    EXPECT_EQ(manual_fast_forward_multiplier(), 8);
    setenv("PSX_FAST_FORWARD_SPEED", "2", 1);
    EXPECT_EQ(manual_fast_forward_multiplier(), 8);
}

// The window's shape is held between 4:3 and the given limit, then reduced. 500x600 is narrower
// than 4:3 and becomes 4:3; 2560x1080 is wider than 16:9 and becomes 16:9; 1000x700 lies between
// and gives 10:7. A single extra column, 641x480, still counts as 4:3.
TEST(AdaptiveView, WindowAspect)
{
    struct Case {
        int w, h, num, den;
    } cases[] = {{640, 480, 4, 3}, {641, 480, 4, 3}, {500, 600, 4, 3}, {2560, 1080, 16, 9},
                 {1000, 700, 10, 7}, {1920, 1080, 16, 9}, {800, 480, 5, 3}};
    for (const Case& c : cases) {
        int num = 0, den = 0;
        adaptive_view_aspect_for(c.w, c.h, 16, 9, &num, &den);
        EXPECT_EQ(num, c.num) << c.w << "x" << c.h;
        EXPECT_EQ(den, c.den) << c.w << "x" << c.h;
    }
    // A limit with a zero term turns the upper bound off: 2560 and 1080 share the factor 40,
    // leaving 64:27.
    int num = 0, den = 0;
    adaptive_view_aspect_for(2560, 1080, 0, 9, &num, &den);  // no limit: the window's own
    EXPECT_EQ(num, 64);
    EXPECT_EQ(den, 27);
}

// The gain falls in a straight line from the starting value over the chunk, and both samples of a
// stereo frame get the same gain.
TEST(MovieSkip, FadeOutChunk)
{
    std::vector<int16_t> chunk(1764 * 2);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = (int16_t)(i % 2 ? -30000 : 30000);
    fade_out_chunk(chunk.data(), 1764, 0.5);
    EXPECT_EQ(chunk[0], 15000);
    EXPECT_EQ(chunk[1], -15000);
    // Frame 882: gain 0.5 x (1 - 882 / 1764) = 0.25; truncation toward zero.
    EXPECT_EQ(chunk[2 * 882], 7500);
    EXPECT_EQ(chunk[2 * 882 + 1], -7500);
    // The last frame is not quite silent: 30000 x 0.5 / 1764 is about 8.5, truncated to 8, and to
    // -8 on the other channel.
    EXPECT_EQ(chunk[2 * 1763], (int16_t)(30000 * (0.5 * (1.0 - 1763.0 / 1764))));
    EXPECT_EQ(chunk[2 * 1763 + 1], (int16_t)(-30000 * (0.5 * (1.0 - 1763.0 / 1764))));
}

// Feeds real SDL events without a display or window. The keymap is loaded from no file, so the
// default bindings apply whatever the user has configured.
class HostEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        host_keymap_load(nullptr);
        // Starting SDL can queue events of its own, such as controllers already plugged in; they
        // must not reach the first drain.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    void TearDown() override
    {
        // The controller handle belongs to SDL, so it is closed before SDL shuts down.
        close_controller();
        SDL_Quit();
    }
};

TEST_F(HostEvents, HotkeysActOnPressesNotRepeats)
{
    uint32_t ms = 0;
    key(SDLK_F9, SDL_SCANCODE_F9);
    EXPECT_EQ(g_manual_turbo_latched, 1);
    EXPECT_EQ(last_notice(&ms), "Fast forward: 4x (locked)");
    EXPECT_EQ(ms, 900u);
    // A held key must not flip the latch back.
    key(SDLK_F9, SDL_SCANCODE_F9, 0, true);
    EXPECT_EQ(g_manual_turbo_latched, 1);
    key(SDLK_F9, SDL_SCANCODE_F9);
    EXPECT_EQ(g_manual_turbo_latched, 0);
    EXPECT_EQ(last_notice(), "Fast forward: off");

    key(SDLK_F7, SDL_SCANCODE_F7);
    EXPECT_TRUE(savestate_menu_open);
    EXPECT_EQ(savestate_menu_open_key, SDLK_F7);
    EXPECT_TRUE(savestate_menu_ignore_toggle_release);
    key(SDLK_F7, SDL_SCANCODE_F7);
    EXPECT_FALSE(savestate_menu_open);
    EXPECT_EQ(last_notice(&ms), "Save states closed");
    EXPECT_EQ(ms, 800u);

    // Left Ctrl here and right Ctrl further down both satisfy a binding that asks for Ctrl.
    key(SDLK_m, SDL_SCANCODE_M, KMOD_LCTRL);
    EXPECT_EQ(last_notice(&ms), "Capture mark needs a debug-tools build");
    EXPECT_EQ(ms, 2000u);
    key(SDLK_F6, SDL_SCANCODE_F6);
    EXPECT_EQ(g_video_scanlines, 1);
    EXPECT_EQ(last_notice(&ms), "Scanlines on");
    EXPECT_EQ(ms, 1200u);
    key(SDLK_F6, SDL_SCANCODE_F6);
    EXPECT_EQ(last_notice(), "Scanlines off");

    CaptureStdout();
    key(SDLK_c, SDL_SCANCODE_C, KMOD_RCTRL, true);  // also on repeats
    EXPECT_EQ(GetCapturedStdout(), "[DEBUG] Forzando reinserción de CD...\n");
    EXPECT_EQ(last_notice(&ms), "CD reinsert");
    EXPECT_EQ(ms, 1500u);

    // Fullscreen: not on a repeat; without a window the change fails.
    host_osd_push("", 0);
    // The empty notice pushed just before replaces "CD reinsert", so finding it unchanged proves
    // that the repeat did nothing.
    key(SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LALT, true);
    EXPECT_EQ(last_notice(), "");
    key(SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LALT);
    EXPECT_EQ(last_notice(&ms), "Fullscreen change failed");
    EXPECT_EQ(ms, 1500u);
}

// Covers the three outcomes of F8: refused with a notice while rewind is off, opened once it is
// enabled and configured, and closed by the next press. Rewind state is process-wide, hence the
// reset at both ends.
TEST_F(HostEvents, F8OpensAndClosesTheRewindOverlay)
{
    unsetenv("PSX_REWIND");
    psx_rewind_reset_for_test();
    key(SDLK_F8, SDL_SCANCODE_F8);
    EXPECT_EQ(last_notice(), "Rewind is off — enable it in Settings");
    EXPECT_EQ(psx_rewind_is_open(), 0);

    psx_rewind_set_enabled(1);
    // Captured only to keep the test log quiet; the text is not checked.
    testing::internal::CaptureStderr();
    ASSERT_EQ(psx_rewind_configure(0x1234ABCDu, 0x80010000u), 1);
    testing::internal::GetCapturedStderr();
    key(SDLK_F8, SDL_SCANCODE_F8);
    EXPECT_EQ(psx_rewind_is_open(), 1);
    EXPECT_EQ(last_notice(), "Rewind (no snaps yet)");
    key(SDLK_F8, SDL_SCANCODE_F8, 0, true);
    EXPECT_EQ(psx_rewind_is_open(), 1) << "not on a repeat";
    key(SDLK_F8, SDL_SCANCODE_F8);
    EXPECT_EQ(psx_rewind_is_open(), 0);
    psx_rewind_reset_for_test();
}

TEST_F(HostEvents, FullscreenToggleWithAWindow)
{
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    sdl_window = SDL_CreateWindow("test", 0, 0, 640, 480, 0);
    ASSERT_NE(sdl_window, nullptr);
    g_fullscreen = 0;  // configured as 0: the toggle uses borderless (1)
    key(SDLK_f, SDL_SCANCODE_F, KMOD_LCTRL);
    EXPECT_EQ(last_notice(), "Fullscreen");
    EXPECT_EQ(s_window_fullscreen.mode, 1);
    key(SDLK_f, SDL_SCANCODE_F, KMOD_LCTRL);
    EXPECT_EQ(last_notice(), "Windowed");
    EXPECT_EQ(s_window_fullscreen.mode, 0);
    // The global pointer is cleared along with the window, so later code does not use a destroyed
    // window.
    SDL_DestroyWindow(sdl_window);
    sdl_window = nullptr;
}

TEST_F(HostEvents, GamepadHotPlug)
{
    g_players[0].device = 2;
    CaptureStdout();
    // SDL's virtual joystick raises the same added and removed events as hardware, so no real pad
    // is needed.
    const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                                SDL_CONTROLLER_BUTTON_MAX, 0);
    ASSERT_GE(index, 0);
    drain_host_events();  // the added event opens it for player 1
    EXPECT_EQ(GetCapturedStdout(), "quarrin runtime: opened controller for slot: Virtual Controller\n");
    ASSERT_NE(g_players[0].gamepad, nullptr);
    // Detaching only queues the removal; the slot is emptied when the events are drained.
    SDL_JoystickDetachVirtual(index);
    drain_host_events();
    EXPECT_EQ(g_players[0].gamepad, nullptr);
    EXPECT_EQ(g_players[0].instance_id, -1);
}

// Pad bits are active low, so 0xFFFF means nothing is pressed. The result starts with nines to
// show that all three fields are written. The frame counter still advances, while the count of
// presents does not.
TEST(HostFrame, HeadlessFrameReleasesThePadsAndPresentsNothing)
{
    g_headless = 1;
    sio_set_pad_state_slot(0, 0x1234);
    sio_set_pad_state_slot(1, 0x4321);
    const uint64_t frames = s_frame_count, presents = s_pres_ring_total;
    HostFrameResult r{9, 9, 9};
    sdl_vblank_present_body(&r);
    EXPECT_EQ(r.netplay_frame, 0u);
    EXPECT_EQ(r.skip_pacing, 1u);
    EXPECT_EQ(r.admit_pad_word, -1);
    EXPECT_EQ(s_frame_count, frames + 1);
    EXPECT_EQ(s_pres_ring_total, presents);
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFF);
    EXPECT_EQ(sio_get_pad_buttons_slot(1), 0xFFFF);
    g_headless = 0;
}

// Goes through the GPU's callback rather than calling the frame body directly. The callback is
// removed afterwards, as it would otherwise outlive the test.
TEST(HostFrame, TheVblankTickRunsOneHostFrame)
{
    g_headless = 1;
    gpu_set_vblank_callback(sdl_vblank_present);
    const uint64_t frames = s_frame_count;
    gpu_vblank_tick();
    gpu_vblank_tick();
    EXPECT_EQ(s_frame_count, frames + 2);
    gpu_set_vblank_callback(nullptr);
    g_headless = 0;
}
