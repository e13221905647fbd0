// The save-state menu and rewind browser loops in-process: SDL events pushed
// into the queue, a virtual gamepad, and a test clock whose sleep advances
// time and runs a script of timed steps, so the 160, 90 and 700 ms rules are
// exact. The guard on a clock of its own.
#include "frontend/pause_loops.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/sio/pad_slots.h"
#include "frontend/host_frame.h"
#include "frontend/host_keymap.h"
#include "frontend/launch_settings.h"
#include "frontend/pad_input.h"
#include "runtime/fatal.h"
#include "savestate/host_osd.h"
#include "savestate/osd_images.h"
#include "savestate/rewind.h"
#include "savestate/savestate.h"
#include "tests/frontend/pad_kit.h"
#include "tests/kit/paths.h"
#include "tests/kit/rewind_kit.h"

using namespace qpad;

// Every call the rewind loop makes, recorded on its way to the browser.
struct NavCall {
    int left, right, accept, cancel;
    uint32_t now;
};
static std::vector<NavCall> g_nav_calls;
extern "C" void __real_psx_rewind_nav_held(int, int, int, int, uint32_t);
extern "C" void __wrap_psx_rewind_nav_held(int left, int right, int accept, int cancel, uint32_t now)
{
    g_nav_calls.push_back({left, right, accept, cancel, now});
    __real_psx_rewind_nav_held(left, right, accept, cancel, now);
}

namespace {

constexpr uint32_t kStart = 1000;  // the test clock when a loop is entered

uint32_t g_now = kStart;
uint32_t g_iterations = 0;
struct Step {
    uint32_t at;  // ms after kStart
    std::function<void()> act;
};
std::vector<Step> g_script;
std::vector<std::pair<uint32_t, int>> g_slot_changes;  // (time, slot) whenever the menu's slot moved
int g_last_slot = -1;

uint32_t test_now() { return g_now; }
void test_sleep(uint32_t ms)
{
    if (savestate_menu_slot != g_last_slot) g_slot_changes.push_back({g_now, g_last_slot = savestate_menu_slot});
    g_now += ms;
    ++g_iterations;
    for (Step& s : g_script)
        if (s.act && kStart + s.at <= g_now) {
            auto act = std::move(s.act);
            s.act = nullptr;
            act();
        }
    if (g_iterations > 2000) {  // a loop that would never end: stop it and say so
        ADD_FAILURE() << "the loop did not end";
        savestate_menu_open = false;
        psx_rewind_cancel();
    }
}

void push_key(SDL_Keycode sym, SDL_Scancode sc, bool down = true, uint16_t mod = 0, bool repeat = false)
{
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = sym;
    e.key.keysym.scancode = sc;
    e.key.keysym.mod = mod;
    e.key.repeat = repeat ? 1 : 0;
    ASSERT_EQ(SDL_PushEvent(&e), 1);
}
void press(SDL_Keycode sym, SDL_Scancode sc, uint16_t mod = 0)
{
    push_key(sym, sc, true, mod);
    push_key(sym, sc, false, mod);
}

std::string notice(uint32_t* ms = nullptr) { return host_osd_last_notice(ms); }

// A loop that ends inside SDL's poll cycle leaves the cycle's end mark in the
// queue (the next poll only takes it): cases that count iterations start empty.
void empty_queue() { SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT); }

std::string status()
{
    char s[256];
    savestate_status_json(s, sizeof s);
    return s;
}

class PauseLoops : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        host_keymap_load(nullptr);
        for (PlayerInput& p : g_players) p = PlayerInput{};
        std::memset(keyboard_state(), 0, 512);
        pause_loops_set_clock(test_now, test_sleep);
        configure();
        g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    }
    void TearDown() override
    {
        pause_loops_set_clock(nullptr, nullptr);
        psx_savestate_menu_set_state(0, 0);
        close_controller();
        SDL_Quit();
    }
    void configure()
    {
        savestate_reset_for_test();
        testing::internal::CaptureStdout();
        savestate_configure(dir.path().c_str(), 0x1234ABCDu, 0x80010000u, "openbios", 0);
        testing::internal::GetCapturedStdout();
    }
    // Opens the menu as the host frame does and runs its loop with the script.
    void run_menu(int slot, std::vector<Step> script, int32_t open_key = 0)
    {
        savestate_menu_slot = slot;
        savestate_menu_open = true;
        savestate_menu_open_key = open_key;
        savestate_menu_ignore_toggle_release = true;
        psx_savestate_menu_set_state(1, slot);
        start(std::move(script));
        savestate_menu_host_pause_loop();
    }
    // Player 1 on a device (1 keyboard, 2 gamepad), opened as start-up does.
    static void player_one(int device)
    {
        g_players[0].device = device;
        testing::internal::CaptureStdout();
        refresh_player_devices();
        testing::internal::GetCapturedStdout();
    }
    static void start(std::vector<Step> script)
    {
        g_now = kStart;
        g_iterations = 0;
        g_script = std::move(script);
        g_slot_changes.clear();
        g_last_slot = savestate_menu_slot;
    }
    qtest::TempDir dir;
};

}  // namespace

TEST_F(PauseLoops, KeysSelectSlotsAndArrowsWrap)
{
    const struct {
        SDL_Keycode key;
        SDL_Scancode sc;
        int from, want;
    } rows[] = {
        {'1', SDL_SCANCODE_1, 5, 0},          {'5', SDL_SCANCODE_5, 0, 4},       {'9', SDL_SCANCODE_9, 0, 8},
        {'0', SDL_SCANCODE_0, 0, 9},          {'-', SDL_SCANCODE_MINUS, 0, 10},  {'=', SDL_SCANCODE_EQUALS, 0, 11},
        {SDLK_LEFT, SDL_SCANCODE_LEFT, 0, 11}, {SDLK_UP, SDL_SCANCODE_UP, 3, 2}, {SDLK_RIGHT, SDL_SCANCODE_RIGHT, 11, 0},
        {SDLK_DOWN, SDL_SCANCODE_DOWN, 6, 7},  {'q', SDL_SCANCODE_Q, 6, 6},      // other keys do nothing
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key);
        press(r.key, r.sc);
        run_menu(r.from, {{16, [] { press(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE); }}});
        EXPECT_FALSE(savestate_menu_open);
        EXPECT_EQ(savestate_menu_slot, r.want);
        uint32_t ms = 0;
        EXPECT_EQ(notice(&ms), "Save states closed");
        EXPECT_EQ(ms, 800u);
    }
    // Backspace closes too; leaving arms the guard from the clock.
    push_key(SDLK_BACKSPACE, SDL_SCANCODE_BACKSPACE);
    run_menu(0, {});
    EXPECT_FALSE(savestate_menu_open);
    EXPECT_EQ(g_savestate_input_guard_min_until, g_now + 90);
    EXPECT_EQ(g_savestate_input_guard_max_until, g_now + 700);
}

TEST_F(PauseLoops, TheOpeningKeyClosesOnlyAfterItsRelease)
{
    // Opened by F7 from the host frame; held down, it repeats and may even
    // arrive again without a release.
    push_key(SDLK_F7, SDL_SCANCODE_F7);
    drain_host_events();
    ASSERT_TRUE(savestate_menu_open);
    ASSERT_EQ(savestate_menu_open_key, SDLK_F7);
    bool open_after_repeats = false, open_after_release = false;
    start({{8, [] { push_key(SDLK_F7, SDL_SCANCODE_F7, true, 0, true); }},
           {16, [] { push_key(SDLK_F7, SDL_SCANCODE_F7); }},
           {40, [&] { open_after_repeats = savestate_menu_open; push_key(SDLK_F7, SDL_SCANCODE_F7, false); }},
           {64, [&] { open_after_release = savestate_menu_open; push_key(SDLK_F7, SDL_SCANCODE_F7); }}});
    savestate_menu_host_pause_loop();
    EXPECT_TRUE(open_after_repeats);
    EXPECT_TRUE(open_after_release);
    EXPECT_FALSE(savestate_menu_open);
    EXPECT_EQ(notice(), "Save states closed");
    EXPECT_GE(g_now, kStart + 64);

    // A quick tap with a key typed right after it, all within one host
    // frame: the menu gets the release and the key; the next press closes.
    savestate_menu_slot = 0;
    empty_queue();
    press(SDLK_F7, SDL_SCANCODE_F7);
    press('3', SDL_SCANCODE_3);
    drain_host_events();
    ASSERT_TRUE(savestate_menu_open);
    start({{8, [] { push_key(SDLK_F7, SDL_SCANCODE_F7); }}});
    savestate_menu_host_pause_loop();
    EXPECT_FALSE(savestate_menu_open);
    EXPECT_EQ(savestate_menu_slot, 2);
    EXPECT_LE(g_now, kStart + 24);
}

TEST_F(PauseLoops, EnterLoadsShiftEnterSavesAndAnAcceptedRequestEndsTheLoop)
{
    const struct {
        SDL_Keycode key;
        SDL_Scancode sc;
        uint16_t mod;
        const char* op;
    } rows[] = {
        {SDLK_RETURN, SDL_SCANCODE_RETURN, 0, "load"},        {SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LSHIFT, "save"},
        {SDLK_SPACE, SDL_SCANCODE_SPACE, KMOD_RSHIFT, "save"}, {SDLK_KP_ENTER, SDL_SCANCODE_KP_ENTER, 0, "load"},
        {SDLK_l, SDL_SCANCODE_L, 0, "load"},                   {SDLK_s, SDL_SCANCODE_S, 0, "save"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(SDL_GetKeyName(r.key)) + (r.mod ? " with Shift" : ""));
        configure();
        ASSERT_TRUE(savestate_write_slot(4, "x", 1));
        host_osd_push("", 0);
        empty_queue();
        press(r.key, r.sc, r.mod);
        run_menu(4, {});
        EXPECT_FALSE(savestate_menu_open) << "the request closes the menu";
        EXPECT_EQ(psx_savestate_menu_needs_present(), 0);
        EXPECT_EQ(savestate_pending(), 1);
        EXPECT_NE(status().find(std::string("\"last_op\":\"") + r.op + "\",\"last_slot\":4"), std::string::npos)
            << status();
        EXPECT_EQ(notice(), "") << "no notice for an accepted request";
        EXPECT_LE(g_iterations, 1u);
    }
}

TEST_F(PauseLoops, LoadingAnEmptySlotSaysSoAndKeepsTheMenuOpen)
{
    bool still_open = false;
    std::string said;
    uint32_t said_ms = 0;
    run_menu(0, {{0, [] { press('3', SDL_SCANCODE_3); }},
                 {16, [] { press(SDLK_RETURN, SDL_SCANCODE_RETURN); }},
                 {48, [&] {
                      still_open = savestate_menu_open;
                      said = notice(&said_ms);
                      press(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
                  }}});
    EXPECT_TRUE(still_open);
    EXPECT_EQ(said, "Slot 3 is empty");
    EXPECT_EQ(said_ms, 1200u);
    EXPECT_EQ(savestate_pending(), 0);
    EXPECT_EQ(savestate_menu_slot, 2);

    // A refused request (not configured) leaves the menu open too.
    savestate_reset_for_test();
    still_open = false;
    testing::internal::CaptureStderr();
    run_menu(0, {{0, [] { press(SDLK_s, SDL_SCANCODE_S); }},
                 {24, [&] {
                      still_open = savestate_menu_open;
                      press(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
                  }}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "savestate: not configured\n");
    EXPECT_TRUE(still_open);
}

TEST_F(PauseLoops, WindowCloseInsideTheLoopShutsDownWithStatusZero)
{
    EXPECT_EXIT(
        {
            std::atexit([] { std::fprintf(stderr, "origin=%s\n", psx_crash_trace_exit_origin()); });
            SDL_Event quit{};
            quit.type = SDL_QUIT;
            SDL_PushEvent(&quit);
            run_menu(0, {});
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "origin=sdl_window_close");
}

TEST_F(PauseLoops, GamepadLoadsSavesClosesAndSteps)
{
    VirtualPad pad;
    pad.attach(0x2001);
    player_one(2);
    ASSERT_NE(g_players[0].gamepad, nullptr);
    ASSERT_TRUE(savestate_write_slot(1, "x", 1));

    // South loads, West saves (press edges), East closes.
    const struct {
        int button;
        const char* op;
    } rows[] = {{SDL_CONTROLLER_BUTTON_A, "load"}, {SDL_CONTROLLER_BUTTON_X, "save"}, {SDL_CONTROLLER_BUTTON_B, ""}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.button);
        configure();
        run_menu(1, {{16, [&] { pad.button(r.button, true); }}});
        pad.button(r.button, false);
        EXPECT_FALSE(savestate_menu_open);
        if (*r.op) {
            EXPECT_NE(status().find(std::string("\"last_op\":\"") + r.op + "\",\"last_slot\":1"), std::string::npos);
        } else {
            EXPECT_EQ(savestate_pending(), 0);
            EXPECT_EQ(notice(), "Save states closed");
        }
    }

    // A button already down as the menu opens does nothing until pressed again.
    configure();
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    bool open_while_held = false;
    run_menu(1, {{40, [&] { open_while_held = savestate_menu_open; pad.button(SDL_CONTROLLER_BUTTON_A, false); }},
                 {56, [&] { pad.button(SDL_CONTROLLER_BUTTON_A, true); }}});
    pad.button(SDL_CONTROLLER_BUTTON_A, false);
    EXPECT_TRUE(open_while_held);
    EXPECT_NE(status().find("\"last_op\":\"load\""), std::string::npos);

    // The stick held right steps at once and then every 160 ms; flicks step at once.
    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 30000);
    run_menu(0, {{500, [&] { pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 0); }},
                 {520, [&] { pad.axis(SDL_CONTROLLER_AXIS_LEFTX, -30000); }},
                 {528, [&] { pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 30000); }},
                 {536, [&] { pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 0); pad.button(SDL_CONTROLLER_BUTTON_B, true); }}});
    pad.button(SDL_CONTROLLER_BUTTON_B, false);
    const std::vector<std::pair<uint32_t, int>> want = {
        {kStart, 1}, {kStart + 160, 2}, {kStart + 320, 3}, {kStart + 480, 4}, {kStart + 520, 3}, {kStart + 528, 4}};
    EXPECT_EQ(g_slot_changes, want);
    EXPECT_FALSE(savestate_menu_open);

    // The pad's menu binding (Back + right shoulder) that opened the menu
    // closes it on a press after its release.
    pad.button(SDL_CONTROLLER_BUTTON_BACK, true);
    pad.button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
    run_menu(0, {{40, [&] {
                      pad.button(SDL_CONTROLLER_BUTTON_BACK, false);
                      pad.button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, false);
                  }},
                 {80, [&] {
                      pad.button(SDL_CONTROLLER_BUTTON_BACK, true);
                      pad.button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
                  }}});
    EXPECT_FALSE(savestate_menu_open);
    EXPECT_GE(g_now, kStart + 80) << "not while the binding that opened it is still held";
}

TEST_F(PauseLoops, TheGuardHoldsGameInputBackWhileAGuardedKeyIsHeldAtMost700Ms)
{
    player_one(1);  // on the keyboard: X is Cross
    const auto at = [](uint32_t ms) {
        g_now = kStart + ms;
        return savestate_input_guard_active();
    };

    // Nothing held: only the first 90 ms.
    g_now = kStart;
    savestate_input_guard_arm();
    EXPECT_EQ(at(0), 1);
    EXPECT_EQ(at(89), 1);
    EXPECT_EQ(at(90), 0);
    EXPECT_EQ(g_savestate_input_guard_max_until, 0u) << "disarmed";
    EXPECT_EQ(at(91), 0);

    // A key held 100 ms after closing: blocked until released...
    for (SDL_Scancode sc : {SDL_SCANCODE_RETURN, SDL_SCANCODE_KP_ENTER, SDL_SCANCODE_SPACE, SDL_SCANCODE_L,
                            SDL_SCANCODE_X /* bound to player 1's Cross */}) {
        SCOPED_TRACE(SDL_GetScancodeName(sc));
        g_now = kStart;
        savestate_input_guard_arm();
        keyboard_state()[sc] = 1;
        EXPECT_EQ(at(100), 1);
        EXPECT_EQ(at(400), 1);
        keyboard_state()[sc] = 0;
        EXPECT_EQ(at(401), 0);
    }
    // ...or at most 700 ms, and the game's pad sees nothing of it meanwhile.
    g_now = kStart;
    savestate_input_guard_arm();
    keyboard_state()[SDL_SCANCODE_X] = 1;
    g_now = kStart + 100;
    sample_pad_into_sio();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFFu);
    EXPECT_EQ(at(699), 1);
    g_now = kStart + 700;
    sample_pad_into_sio();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFFu & ~PAD_CROSS);
    keyboard_state()[SDL_SCANCODE_X] = 0;

    // A button of any connected gamepad counts, opened for the look and closed again.
    VirtualPad pad;
    pad.attach(0x2002);
    const SDL_JoystickID id = SDL_JoystickInstanceID(pad.joy);
    pad.button(SDL_CONTROLLER_BUTTON_Y, true);
    g_now = kStart;
    savestate_input_guard_arm();
    EXPECT_EQ(at(200), 1);
    EXPECT_EQ(SDL_GameControllerFromInstanceID(id), nullptr) << "the guard closed what it opened";
    pad.button(SDL_CONTROLLER_BUTTON_Y, false);
    EXPECT_EQ(at(201), 0);

    // A load request from the menu arms it as well.
    ASSERT_TRUE(savestate_write_slot(0, "x", 1));
    savestate_menu_slot = 0;
    g_now = 5000;
    savestate_menu_submit(0);
    EXPECT_EQ(g_savestate_input_guard_min_until, 5090u);
    EXPECT_EQ(g_savestate_input_guard_max_until, 5700u);
}

TEST_F(PauseLoops, TheRewindLoopHandsKeysAndPadToTheBrowser)
{
    VirtualPad pad;
    pad.attach(0x2003);
    player_one(2);
    qtest::open_bare_rewind_overlay();
    if (HasFatalFailure()) return;

    // Each step holds one input for 16 ms.
    uint8_t* keys = keyboard_state();
    const auto hold = [keys](SDL_Scancode sc) { return [keys, sc] { std::memset(keys, 0, 512); keys[sc] = 1; }; };
    const auto button = [&pad, keys](int b) {
        return [&pad, keys, b] {
            std::memset(keys, 0, 512);
            for (int i = 0; i < SDL_CONTROLLER_BUTTON_MAX; ++i) pad.button(i, i == b);
        };
    };
    g_nav_calls.clear();
    // A step at t is seen by the iteration at t (the first one at 8 ms).
    start({{0, hold(SDL_SCANCODE_LEFT)},
           {16, hold(SDL_SCANCODE_RIGHT)},
           {32, hold(SDL_SCANCODE_RETURN)},  // no snapshot to load: the browser stays open
           {48, hold(SDL_SCANCODE_SPACE)},
           {64, hold(SDL_SCANCODE_BACKSPACE)}});
    rewind_host_pause_loop();
    std::vector<NavCall> seen = g_nav_calls;
    std::memset(keys, 0, 512);
    const auto first_with = [&](std::function<bool(const NavCall&)> f) {
        for (const NavCall& c : seen)
            if (f(c)) return (int)(c.now - kStart);
        return -1;
    };
    EXPECT_EQ(first_with([](const NavCall& c) { return c.left && !c.right && !c.accept && !c.cancel; }), 8);
    EXPECT_EQ(first_with([](const NavCall& c) { return c.right && !c.left; }), 16);
    EXPECT_EQ(first_with([](const NavCall& c) { return c.accept && !c.cancel; }), 32);
    EXPECT_EQ(seen[(48 / 8)].accept, 1) << "Space confirms too";
    // Backspace cancels and the browser closes: the loop ends with it.
    EXPECT_EQ(first_with([](const NavCall& c) { return c.cancel; }), 64);
    EXPECT_EQ(seen.back().now, kStart + 64);
    EXPECT_EQ(psx_rewind_is_open(), 0);

    // The pad's part, with the browser open again.
    ASSERT_EQ(psx_rewind_toggle(), 1);
    g_nav_calls.clear();
    start({{0, button(SDL_CONTROLLER_BUTTON_DPAD_LEFT)},
           {16, button(SDL_CONTROLLER_BUTTON_A)},
           {32, button(SDL_CONTROLLER_BUTTON_B)}});
    rewind_host_pause_loop();
    seen = g_nav_calls;
    for (int i = 0; i < SDL_CONTROLLER_BUTTON_MAX; ++i) pad.button(i, false);
    EXPECT_EQ(first_with([](const NavCall& c) { return c.left && !c.accept; }), 8);
    EXPECT_EQ(first_with([](const NavCall& c) { return c.accept && !c.left; }), 16);
    EXPECT_EQ(first_with([](const NavCall& c) { return c.cancel; }), 32);
    EXPECT_EQ(psx_rewind_is_open(), 0);

    // The rewind key closes it from the events.
    ASSERT_EQ(psx_rewind_toggle(), 1);
    start({{8, [] { push_key(SDLK_F8, SDL_SCANCODE_F8); }}});
    rewind_host_pause_loop();
    EXPECT_EQ(psx_rewind_is_open(), 0);
    EXPECT_LE(g_now, kStart + 24);
    psx_rewind_reset_for_test();
}
