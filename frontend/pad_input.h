// Host gamepads and keyboard into the five emulated pad slots: the player
// records, opening and closing gamepads for the slots, the readers that turn
// one gamepad into a pad word or stick bytes through the input.ini maps, the
// pad hotkeys, and the per-frame sampling into the serial port. Slot n carries
// player n + 1. Main thread only.
#pragma once
#include <cstdint>

#include "frontend/button_map.h"
#include "frontend/netplay.h"
#include "frontend/sdl_compat.h"

struct PlayerRumble {
    uint8_t small = 0;      // last small-motor value sent
    uint8_t large = 0;      // last large-motor value sent
    uint8_t valid = 0;      // the values above were sent
    uint8_t reported = 0;   // a refused request was already reported
};

struct PlayerInput {
    int32_t device = 0;     // 0 none, 1 keyboard, 2 gamepad
    char guid[40] = {};     // wanted gamepad GUID text; the opened one's once open
    int32_t pad_mode = 1;   // 1 analog, 2 digital (refuses configuration commands)
    int32_t deadzone = 3277;  // 0..32767; 0 or less means controller_deadzone
    sdl3::Gamepad* gamepad = nullptr;
    int32_t instance_id = -1;
    PlayerRumble rumble;
};

extern PlayerInput g_players[5];

// Start-up settings the capture reads.
extern int32_t g_offline_pad_count;          // slots sampled, used within 1..5
extern int32_t controller_anti_deadzone;     // 0..32767
// Pad hotkey codes: 0 none; 1..26 SDL button (code - 1) with Back held;
// 100..111 axis (code - 100) / 2 past +16000 (odd) or -16000 (even) with Back
// held; above 1000 every SDL button whose bit is set in (code - 1000) held.
extern int32_t g_hotkey_pad_save_state_menu;      // 2040: Back + right shoulder
extern int32_t g_hotkey_pad_rewind;               // 1272: Back + right stick
extern int32_t g_hotkey_pad_fast_forward;         // 1528: Back + left shoulder
extern int32_t g_hotkey_pad_fast_forward_toggle;  // 0

// What a mod's presentation policy is asked each frame (48 bytes, twelve u32).
struct PSXModControllerPolicyQuery {
    uint32_t struct_size;      // 48
    uint32_t player;           // 1..5
    uint32_t player_index;     // 0..4
    uint32_t requested_mode;   // 1 analog, 2 digital
    uint32_t requested_mode_copy;
    uint32_t stick_active;     // the left stick is off centre beyond the dead zone
    uint32_t dpad_active;      // a d-pad direction is pressed
    uint32_t buttons;          // the pad word handed in
    uint32_t sticks[4];        // left X, left Y, right X, right Y
};
static_assert(sizeof(PSXModControllerPolicyQuery) == 48, "policy query layout");
typedef uint32_t (*PsxModControllerPolicyFn)(const PSXModControllerPolicyQuery* query);
struct ModControllerPolicy {
    PsxModControllerPolicyFn callback = nullptr;
    int32_t mode = 1;          // 1 analog, 2 digital
    int32_t config_capable = 0;
};
extern ModControllerPolicy g_mod_controller_policy[5];

// Which devices feed a slot.
struct PadSources {
    uint8_t device;      // the slot has a device
    uint8_t keyboard;    // always 1
    uint8_t any_device;  // slot 0 with the any-device switch on
};

// The operations pad_ext_resolve works through (eight pointer-sized slots).
struct PadExtOps {
    void* user;
    int (*guard_active)(void* user);
    int (*capture_local)(void* user, int slot, PsxNetPad* pad);
    int (*source_sample)(void* user, int slot, void* state, int* released);
    void (*source_release)(void* user, int slot, PsxNetPad* pad);
    void (*source_resolve)(void* user, int slot, const void* state, int guard, PsxNetPad* pad);
    void (*mouse_reset)(void* user);
    void (*mouse_fold)(void* user, PsxNetPad* pad);
};

// PSX_DEV_INPUT ("1", "on", "yes", "true", trimmed, any case; read once):
// player 1 listens to every connected gamepad too.
bool dev_any_input_enabled();
// Makes the open gamepads agree with the records and tells the serial port.
void refresh_player_devices();
// Stops rumble on and closes every slot's gamepad.
void close_controller();
// Active-low word that the map's sources give on the gamepad; 0xFFFF without
// one. Analog reading skips the stick axes and presses no d-pad bit for them.
uint16_t controller_pad_buttons(const PsxButtonMapTable& map, sdl3::Gamepad* gamepad, bool analog,
                                int deadzone);
// The player's own four stick bytes (left X, left Y, right X, right Y).
void pad_sticks_for(const PlayerInput& player, int player_number, uint8_t sticks[4]);
// 1 while the pad hotkey code is satisfied on player 1's open gamepad.
int hotkey_pad_binding_down(int code);
// The per-frame entry: every active slot's word, sticks and mode into the serial port.
void sample_pad_into_sio();
// The mode (1 analog, 2 digital) a slot uses this frame; `mode` unless a mod's
// policy decides otherwise.
int controller_policy_resolve_mode(int slot, int player_number, int mode, PadSources sources,
                                   const PlayerInput& player, uint16_t word, const uint8_t sticks[4]);
// Slot 0 from a word alone (the self-check's masher).
void apply_input_override_to_sio(uint16_t word);

extern "C" {

// Two SDL axis values into the two pad stick bytes, with a radial dead zone
// whose edge maps to the anti-dead-zone and full deflection to 32767.
int psx_stick_to_dualshock(int16_t x, int16_t y, int deadzone, int anti_deadzone, uint8_t* out_x,
                           uint8_t* out_y);
// Fills the pad for the slot from its sources; 0 when the slot has no input this frame.
int pad_ext_resolve(const PadExtOps* ops, int slot, PsxNetPad* pad);

}  // extern "C"
