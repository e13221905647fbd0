// Test helpers for host input: SDL virtual gamepads and the keyboard state.
#pragma once
#include <SDL.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace qpad {

enum : uint16_t {
    PAD_SELECT = 0x0001, PAD_START = 0x0008, PAD_UP = 0x0010, PAD_RIGHT = 0x0020, PAD_DOWN = 0x0040,
    PAD_LEFT = 0x0080, PAD_R1 = 0x0800, PAD_CROSS = 0x4000, PAD_CIRCLE = 0x2000,
};

struct Rumble {
    int calls = 0;
    uint16_t low = 0, high = 0;
};

// One virtual gamepad with SDL's standard layout; `vendor` makes its GUID its own.
struct VirtualPad {
    int index = -1;
    SDL_Joystick* joy = nullptr;
    Rumble rumble;

    static int on_rumble(void* user, Uint16 low, Uint16 high)
    {
        Rumble* r = static_cast<Rumble*>(user);
        ++r->calls;
        r->low = low;
        r->high = high;
        return 0;
    }
    void attach(uint16_t vendor)
    {
        SDL_VirtualJoystickDesc d;
        SDL_zero(d);
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        d.naxes = SDL_CONTROLLER_AXIS_MAX;
        d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        d.vendor_id = vendor;
        d.product_id = 0x0001;
        d.name = "Test Pad";
        d.userdata = &rumble;
        d.Rumble = on_rumble;
        index = SDL_JoystickAttachVirtualEx(&d);
        ASSERT_GE(index, 0) << SDL_GetError();
        joy = SDL_JoystickOpen(index);
        ASSERT_NE(joy, nullptr);
    }
    void button(int b, bool down)
    {
        SDL_JoystickSetVirtualButton(joy, b, down ? 1 : 0);
        SDL_GameControllerUpdate();
    }
    void axis(int a, int16_t v)
    {
        SDL_JoystickSetVirtualAxis(joy, a, v);
        SDL_GameControllerUpdate();
    }
    std::string guid() const
    {
        char g[33];
        SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(joy), g, sizeof g);
        return g;
    }
};

// SDL's keyboard state array: nothing but the video subsystem writes it, so a
// test may hold keys by setting its bytes.
inline uint8_t* keyboard_state() { return const_cast<uint8_t*>(SDL_GetKeyboardState(nullptr)); }

}  // namespace qpad
