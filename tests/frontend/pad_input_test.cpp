// Host gamepads (SDL virtual joysticks) and the keyboard into the serial
// port's pad slots.
#include "frontend/pad_input.h"

#include "devices/sio/pad_slots.h"
#include "frontend/frame_pacing.h"
#include "frontend/frontend_state.h"
#include "frontend/host_frame.h"
#include "frontend/input_config.h"
#include "frontend/keybinds.h"
#include "tests/frontend/pad_kit.h"
#include "tests/kit/paths.h"

#include <SDL.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

using namespace qpad;

// Every test starts with SDL's controller support running, default maps, blank player records and
// all keys up. The usual order is to attach virtual pads, let players() open the devices, change
// inputs, call sample_pad_into_sio(), then read the slots back with word() and sticks(). The
// offline pad count isn't reset here, so tests that read slots past the first set it themselves.
class PadInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        // Default maps and keys: no input.ini, keybinds.ini written in the scratch folder.
        qtest::write_file(dir.file("quarrin"), "");
        // Captured only to keep the message about the new keybinds.ini out of the test output.
        CaptureStdout();
        load_input_config_file(dir.file("missing/input.ini"), dir.file("quarrin").c_str());
        GetCapturedStdout();
        for (int i = 0; i < 5; ++i) g_players[i] = PlayerInput{};
        // Tests press keys by writing to this buffer, indexed by scancode, so it has to be cleared
        // between them.
        std::memset(keyboard_state(), 0, 512);
    }
    void TearDown() override
    {
        // Controllers are closed while SDL is still up, since their handles are no use after
        // SDL_Quit.
        close_controller();
        SDL_Quit();
    }
    // Player records as start-up fills them, then the devices opened.
    void players(std::initializer_list<int> devices)
    {
        int slot = 0;
        // In these tests 1 is the keyboard and 2 a gamepad. Slots that aren't listed keep the
        // device they had, so a second call has to name a slot to change it.
        for (int d : devices) g_players[slot++].device = d;
        CaptureStdout();
        refresh_player_devices();
        opened = GetCapturedStdout();
    }
    // Active low: 0xFFFF is nothing held, and each held button clears its bit.
    static uint16_t word(int slot) { return (uint16_t)sio_get_pad_buttons_slot(slot); }
    // Order is left X, left Y, right X, right Y. The bytes are widened to int so that a failed
    // comparison prints numbers, not characters.
    static std::vector<int> sticks(int slot)
    {
        uint8_t s[4];
        sio_get_pad_sticks(slot, s);
        return {s[0], s[1], s[2], s[3]};
    }
    std::string opened;
    qtest::TempDir dir;
};

const std::vector<int> kCentre = {0x80, 0x80, 0x80, 0x80};

}  // namespace

TEST_F(PadInput, HeldButtonReachesTheSerialPort)
{
    VirtualPad pad;
    pad.attach(0x1001);
    players({2});
    EXPECT_EQ(opened, "quarrin runtime: opened controller for slot: Test Pad\n");
    ASSERT_NE(g_players[0].gamepad, nullptr);
    EXPECT_EQ(g_players[0].guid, pad.guid());
    // Opening the device already marks the slot as connected and analog, before any sample is
    // taken.
    EXPECT_EQ(sio_get_pad_connected(0), 1);
    EXPECT_EQ(sio_get_pad_analog(0), 1);

    sample_pad_into_sio();
    EXPECT_EQ(word(0), 0xFFFF);
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    pad.button(SDL_CONTROLLER_BUTTON_START, true);
    sample_pad_into_sio();
    EXPECT_EQ(word(0), 0xFFFF & ~PAD_CROSS & ~PAD_START);
    pad.button(SDL_CONTROLLER_BUTTON_A, false);
    pad.button(SDL_CONTROLLER_BUTTON_START, false);
    pad.button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
    sample_pad_into_sio();
    EXPECT_EQ(word(0), 0xFFFF & ~PAD_LEFT);
    // A pad's d-pad leaves the sticks alone, unlike the arrow keys, which drive both by default.
    EXPECT_EQ(sticks(0), kCentre);
}

TEST_F(PadInput, TwoPadsTwoPlayers)
{
    VirtualPad first, second;
    first.attach(0x1001);
    second.attach(0x1002);
    // With no guid asked for, pads are handed out in the order they were attached.
    players({2, 2});
    g_offline_pad_count = 2;
    ASSERT_NE(g_players[1].gamepad, nullptr);
    EXPECT_EQ(g_players[0].guid, first.guid());
    EXPECT_EQ(g_players[1].guid, second.guid());
    second.button(SDL_CONTROLLER_BUTTON_B, true);
    first.button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
    sample_pad_into_sio();
    EXPECT_EQ(word(0), 0xFFFF & ~PAD_R1);
    EXPECT_EQ(word(1), 0xFFFF & ~PAD_CIRCLE);

    // With one offline pad only slot 0 is written; slot 1 keeps what it had.
    g_offline_pad_count = 1;
    second.button(SDL_CONTROLLER_BUTTON_B, false);
    sample_pad_into_sio();
    EXPECT_EQ(word(1), 0xFFFF & ~PAD_CIRCLE);
}

TEST_F(PadInput, WantedGuidWinsElseTheFirstFreePad)
{
    VirtualPad first, second;
    first.attach(0x1001);
    second.attach(0x1002);
    ASSERT_NE(first.guid(), second.guid());
    // The wanted guids go in before players(), which reads them while opening. Player 1 asks for
    // the pad that would otherwise go to player 2, and player 2 for one that isn't attached.
    std::snprintf(g_players[0].guid, sizeof g_players[0].guid, "%s", second.guid().c_str());
    std::snprintf(g_players[1].guid, sizeof g_players[1].guid, "%s", "ffffffffffffffffffffffffffffffff");
    players({2, 2});
    EXPECT_EQ(g_players[0].guid, second.guid());
    // The record now holds the guid of the pad really opened, replacing the one that matched
    // nothing.
    EXPECT_EQ(g_players[1].guid, first.guid());  // nothing matched: the first free one

    // Unplugging player 1's pad and plugging it back: the same slot gets it again.
    close_controller();
    players({2, 2});
    EXPECT_EQ(g_players[0].guid, second.guid());
}

// Outside the radial dead zone, travel is rescaled over what remains of the range. For 16384 that
// gives 14563, and (14563 >> 8) + 128 = 184, or 0xB8. The anti-dead-zone raises the starting
// point: 4000 lies 723 past the edge, so the result is about 16384 + 401 = 16785, and 65 + 128 =
// 193, or 0xC1. Inside the dead zone the anti value has no effect.
TEST_F(PadInput, StickBytesWithTheDeadZone)
{
    struct Case {
        int16_t x, y;
        int dz, anti;
        int bx, by;
    } cases[] = {
        {16384, 0, 3277, 0, 0xB8, 0x80},   // t = 13107 / 29490, vx = 14563
        {2000, 2000, 3277, 0, 0x80, 0x80},  // inside the radial dead zone
        {2000, 2000, 3277, 20000, 0x80, 0x80},
        {32767, 0, 3277, 0, 0xFF, 0x80},
        {-32768, 0, 3277, 0, 0x00, 0x80},
        {0, -32768, 0, 0, 0x80, 0x00},
        {16384, 16384, 32767, 0, 0x80, 0x80},  // a dead zone of the whole range
        {4000, 0, 3277, 16384, 0xC1, 0x80},    // just outside: near the anti-dead-zone
        {0, 0, -5, 0, 0x80, 0x80},
    };
    for (const Case& c : cases) {
        // Starting at 0 rather than centre shows that the call writes both bytes even when the
        // stick is at rest.
        uint8_t bx = 0, by = 0;
        psx_stick_to_dualshock(c.x, c.y, c.dz, c.anti, &bx, &by);
        EXPECT_EQ(bx, c.bx) << c.x << "," << c.y << " dz " << c.dz << " anti " << c.anti;
        EXPECT_EQ(by, c.by) << c.x << "," << c.y << " dz " << c.dz << " anti " << c.anti;
    }

    VirtualPad pad;
    pad.attach(0x1001);
    players({2});
    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 16384);
    pad.axis(SDL_CONTROLLER_AXIS_RIGHTY, -32768);
    sample_pad_into_sio();
    // 0xB8 matches the first case in the table, so sampling applies the same dead zone by default.
    EXPECT_EQ(sticks(0), (std::vector<int>{0xB8, 0x80, 0x80, 0x00}));
    EXPECT_EQ(word(0), 0xFFFF);  // an analog pad's stick presses no d-pad bit
}

TEST_F(PadInput, DigitalPadTurnsTheLeftStickIntoTheDpad)
{
    VirtualPad pad;
    pad.attach(0x1001);
    // Mode 2 is digital. It is set before the devices are opened, so the slot already reports no
    // analog just after.
    g_players[0].pad_mode = 2;
    players({2});
    EXPECT_EQ(sio_get_pad_analog(0), 0);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTY, 20000);
    sample_pad_into_sio();
    EXPECT_EQ(word(0), 0xFFFF & ~PAD_DOWN);
    EXPECT_EQ(sticks(0), kCentre);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTY, 3000);  // within the dead zone
    sample_pad_into_sio();
    EXPECT_EQ(word(0), 0xFFFF);
}

TEST_F(PadInput, StickRowOnAButtonMakesTheStickDigital)
{
    VirtualPad pad;
    pad.attach(0x1001);
    players({2});
    const std::string guid = g_players[0].guid;
    // Copies the default map first, so that the pad's own entry differs in the ls_up row alone.
    controller_maps_by_guid[guid] = controller_map;
    apply_sources_to_map(controller_maps_by_guid[guid], "ls_up", "y");
    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 20000);
    sample_pad_into_sio();
    // Full deflection, where an analog stick at 20000 would read about 200: one button on a stick
    // row makes the whole stick all or nothing.
    EXPECT_EQ(sticks(0)[0], 255);
    EXPECT_EQ(sticks(0)[1], 0x80);
    pad.button(SDL_CONTROLLER_BUTTON_Y, true);
    sample_pad_into_sio();
    EXPECT_EQ(sticks(0)[1], 0);
}

// Three ranges of code. Small ones are a button number plus 1. From 100 on, each axis has two
// codes, negative then positive, so axis 2 has 104 and 105. Above 1000 the rest is a mask of
// buttons that must all be held: 2040 - 1000 = 1040 = (1 << 10) + (1 << 4), right shoulder and
// Back.
TEST_F(PadInput, PadHotkeyCodes)
{
    VirtualPad pad;
    pad.attach(0x1001);
    EXPECT_EQ(hotkey_pad_binding_down(2040), 0);  // no gamepad on slot 0 yet
    players({2});
    EXPECT_EQ(hotkey_pad_binding_down(2040), 0);
    pad.button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
    EXPECT_EQ(hotkey_pad_binding_down(2040), 0);  // Back is part of it
    pad.button(SDL_CONTROLLER_BUTTON_BACK, true);
    EXPECT_EQ(hotkey_pad_binding_down(2040), 1);
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    EXPECT_EQ(hotkey_pad_binding_down(2040), 1);  // other buttons may be held too
    EXPECT_EQ(hotkey_pad_binding_down(1528), 0);  // Back + left shoulder
    EXPECT_EQ(hotkey_pad_binding_down(11), 1);    // Back + button 10 (right shoulder)
    EXPECT_EQ(hotkey_pad_binding_down(10), 0);
    pad.axis(SDL_CONTROLLER_AXIS_RIGHTX, 20000);
    EXPECT_EQ(hotkey_pad_binding_down(105), 1);  // axis 2 pushed up past +16000
    EXPECT_EQ(hotkey_pad_binding_down(104), 0);
    pad.axis(SDL_CONTROLLER_AXIS_RIGHTX, -20000);
    EXPECT_EQ(hotkey_pad_binding_down(104), 1);
    // All of these give 0 with Back still held: 99 is just below the axis codes, 112 just past the
    // sixth axis, and 1000 has an empty mask, which must not count as met.
    for (int code : {0, 27, 99, 112, 1000, 1000 + (1 << 26)}) EXPECT_EQ(hotkey_pad_binding_down(code), 0) << code;
    pad.button(SDL_CONTROLLER_BUTTON_BACK, false);
    EXPECT_EQ(hotkey_pad_binding_down(11), 0);
    EXPECT_EQ(hotkey_pad_binding_down(1000 + (1 << 10)), 1);  // no Back needed above 1000
}

TEST_F(PadInput, KeyboardPlayersAndKeysOnAGamepadPlayer)
{
    uint8_t* keys = keyboard_state();
    players({1, 1});
    g_offline_pad_count = 2;
    keys[SDL_SCANCODE_LEFT] = keys[SDL_SCANCODE_RIGHT] = 1;
    sample_pad_into_sio();
    EXPECT_EQ(word(0), 0xFFFF & ~PAD_LEFT & ~PAD_RIGHT);
    EXPECT_EQ(sticks(0)[0], 255);  // right wins
    EXPECT_EQ(word(1), 0xFFFF & ~PAD_LEFT & ~PAD_RIGHT);  // every slot defaults to the same map
    keys[SDL_SCANCODE_LEFT] = keys[SDL_SCANCODE_RIGHT] = 0;

    // A gamepad player also answers its keys; the keys' stick rows win while held.
    VirtualPad pad;
    pad.attach(0x1001);
    // Slot 1 is listed as 0 to take it off the keyboard.
    players({2, 0});
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, -30000);
    keys[SDL_SCANCODE_UP] = 1;
    sample_pad_into_sio();
    EXPECT_EQ(word(0), 0xFFFF & ~PAD_CROSS & ~PAD_UP);
    EXPECT_EQ(sticks(0)[1], 0);     // Up held: left Y 0
    // The shift rounds down, so -29694 gives -116, not -115.
    EXPECT_EQ(sticks(0)[0], 12);    // the pad's X stays: (-29694 >> 8) + 128
    keys[SDL_SCANCODE_UP] = 0;
}

TEST_F(PadInput, MultitapSlotWithoutAnalogPermissionIsDigital)
{
    VirtualPad a, b, c;
    a.attach(0x1001);
    b.attach(0x1002);
    c.attach(0x1003);
    // The tap is set up before the devices are opened. Slot 1 then sits behind it without leave to
    // be analog, while slot 0 is connected directly.
    sio_set_multitap_port(1);
    sio_set_multitap(1);
    sio_set_multitap_analog(0);
    players({2, 2, 2});
    g_offline_pad_count = 3;
    b.axis(SDL_CONTROLLER_AXIS_LEFTX, 30000);
    a.axis(SDL_CONTROLLER_AXIS_LEFTX, 30000);
    sample_pad_into_sio();
    EXPECT_EQ(sticks(1), kCentre);
    EXPECT_EQ(sio_get_pad_analog(1), 0);
    EXPECT_EQ(word(1), 0xFFFF & ~PAD_RIGHT);  // digital: the stick presses the d-pad
    EXPECT_EQ(sticks(0)[0], 243);  // the direct slot stays analog: (29694 >> 8) + 128
}

TEST_F(PadInput, PolicyWithAnInvalidAnswerKeepsTheMode)
{
    // Static because the policy is a plain function pointer: a lambda that captured locals would
    // not convert to one.
    static int calls = 0;
    static PSXModControllerPolicyQuery last;
    g_mod_controller_policy[0] = {[](const PSXModControllerPolicyQuery* q) -> uint32_t {
                                      ++calls;
                                      // The query is copied so that its fields can be checked
                                      // after the call has ended.
                                      last = *q;
                                      return 0;
                                  },
                                  1, 1};
    players({1});
    CaptureStderr();
    sample_pad_into_sio();
    sample_pad_into_sio();
    // The complaint comes with every sample, unlike a refused rumble, which is reported once.
    EXPECT_EQ(GetCapturedStderr(), "quarrin: mod controller policy returned invalid mode 0 (player 1)\n"
                                   "quarrin: mod controller policy returned invalid mode 0 (player 1)\n");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(last.struct_size, 48u);
    EXPECT_EQ(last.player, 1u);
    EXPECT_EQ(last.requested_mode, 1u);
    EXPECT_EQ(last.buttons, 0xFFFFu);
    // The policy table is global and SetUp doesn't clear it, so the function would go on being
    // called in later tests.
    g_mod_controller_policy[0] = ModControllerPolicy{};
}

TEST_F(PadInput, OverrideWordDrivesTheLeftStick)
{
    players({1});
    // Writes the slot directly, with no sampling step. Left and right both pass through in the
    // word, while the stick takes right, and up gives 0.
    apply_input_override_to_sio(0xFFFF & ~PAD_LEFT & ~PAD_RIGHT & ~PAD_UP);
    EXPECT_EQ(word(0), 0xFFFF & ~PAD_LEFT & ~PAD_RIGHT & ~PAD_UP);
    EXPECT_EQ(sticks(0), (std::vector<int>{255, 0, 0x80, 0x80}));
    // Takes effect at the next call without reopening anything: Down is held, yet a digital pad's
    // sticks stay centred.
    g_players[0].pad_mode = 2;
    apply_input_override_to_sio(0xFFFF & ~PAD_DOWN);
    EXPECT_EQ(sticks(0), kCentre);
}

TEST_F(PadInput, RumbleFollowsTheMotorsAndStopsOnce)
{
    VirtualPad pad;
    pad.attach(0x1001);
    players({2});
    g_headless = 0;
    g_frame_period_ms = 0;  // no pacing: the frame runs at once
    // The slots are handed out read-only. The test casts that away to set the motor values itself.
    PadSlotState* slots = const_cast<PadSlotState*>(sio_pad_slots());
    slots->rumble_small[0] = 1;
    slots->rumble_large[0] = 255;
    sdl_vblank_present();
    EXPECT_EQ(pad.rumble.calls, 1);
    // Multiplying by 257 spreads a byte over the full 16-bit range: 0 stays 0 and 255 becomes
    // 65535.
    EXPECT_EQ(pad.rumble.low, 65535);   // 255 x 257
    EXPECT_EQ(pad.rumble.high, 65535);  // any small-motor value: full strength
    // Renewed every frame while on (SDL passes only changed strengths on).
    slots->rumble_small[0] = 0;
    slots->rumble_large[0] = 128;
    sdl_vblank_present();
    EXPECT_EQ(pad.rumble.calls, 2);
    EXPECT_EQ(pad.rumble.low, 128 * 257);
    EXPECT_EQ(pad.rumble.high, 0);
    slots->rumble_large[0] = 0;
    sdl_vblank_present();
    EXPECT_EQ(pad.rumble.calls, 3);  // one stop
    EXPECT_EQ(pad.rumble.low, 0);
    // The motors are still off, and the stop has already been sent, so this frame makes no rumble
    // call.
    sdl_vblank_present();
    EXPECT_EQ(pad.rumble.calls, 3);
}

TEST_F(PadInput, RefusedRumbleIsReportedOnce)
{
    SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                              SDL_CONTROLLER_BUTTON_MAX, 0);  // no rumble support
    players({2});
    g_headless = 0;
    g_frame_period_ms = 0;
    PadSlotState* slots = const_cast<PadSlotState*>(sio_pad_slots());
    slots->rumble_large[0] = 100;
    CaptureStderr();
    sdl_vblank_present();
    sdl_vblank_present();
    const std::string err = GetCapturedStderr();
    // Only the start is compared, because SDL's own error text follows. The slot is counted from 1
    // here, while the code's index is 0.
    EXPECT_EQ(err.rfind("quarrin runtime: controller for slot 1 rejected rumble: ", 0), 0u) << err;
    // The first newline is also the last character, so two frames produced exactly one line.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}
